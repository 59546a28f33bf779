/*
 * Simulates a USB instrument whose place on the bus depends on the clock. Nothing runs in the
 * background: calls that depend on the mode first let Update carry out the changes that have come
 * due. A request is then recorded in the transcript, which gives it its number, handled by the
 * application or bootloader part, and last has its answer altered by the injected faults. The
 * outcome of a request can take the instrument off the bus and schedule its return, and on a
 * scheduled return to application mode the version held by the bootloader part becomes the running
 * one.
 */
#include "sim/SimInstrument.h"

#include <algorithm>

#include "sim/instrument/AppFirmware.h"
#include "sim/instrument/Bootloader.h"
#include "sim/instrument/Presence.h"
#include "sim/instrument/StateFile.h"
#include "sim/instrument/TranscriptLog.h"
#include "sim/instrument/Wire.h"

// The instrument as one thread-safe object: every method takes its lock and
// hands the request to the part whose job it is (sim/instrument/); what one
// part's outcome means for its presence on the bus is decided here.
namespace galyx::sim {

struct SimInstrument::Impl {
    Impl(const SimConfig& c, const SimFaults& f)
        : config(c),
          faults(f),
          presence(c.startInBootloader ? Mode::Bootloader : Mode::Application),
          app(c.version),
          boot(c, f) {}

    // References to the owner's config_ and faults_, not copies: when PowerCycle clears the
    // faults, the bootloader part sees it too.
    const SimConfig& config;
    const SimFaults& faults;
    Presence presence;
    TranscriptLog transcript;
    AppFirmware app;
    Bootloader boot;

    // Changes presence at `tick`; every change is a new enumeration.
    void Enter(Mode m, std::uint32_t tick) {
        presence.Enter(m);
        if (m == Mode::Application) {
            app.Store().CloseAll();
        } else if (m == Mode::Bootloader) {
            // Forgets what the host said in the last session; the flash and whether its firmware
            // can run stay as they were.
            boot.StartSession();
            if (faults.bootloaderVanishes) presence.Schedule(Mode::Absent, tick, faults.vanishAfterMs);
        }
    }
    // Carries out every scheduled change that is due by `now`, each at its own tick.
    void Update(std::uint32_t now) {
        // A loop, because Enter may schedule a further change that is already due. With the
        // bootloader due at tick 22000 and a vanish after 3000 ms, one call at 30000 brings it up
        // and takes it away again; passing due.tick instead of `now` puts that departure at 25000.
        while (presence.Due(now)) {
            const Presence::Change due = presence.Take();
            Enter(due.mode, due.tick);
            // Enter leaves the running version alone, so PlugBack keeps it, while PowerCycle and
            // ReadState call Run themselves.
            if (due.mode == Mode::Application) app.Run(boot.HeldVersion());
        }
    }
    // Unplugged: absent, with nothing scheduled to bring it back.
    void LeaveForGood(std::uint32_t now) { Enter(Mode::Absent, now); }

    std::optional<Bytes> App(int n, const std::uint8_t* d, std::size_t length, std::uint32_t now) {
        AppFirmware::Outcome outcome = app.Handle(transcript, n, d, length);
        if (outcome.restart) {
            // Absent comes first and the return is scheduled after it: Enter(Absent) alone is what
            // LeaveForGood uses to end with nothing scheduled.
            Enter(Mode::Absent, now);
            if (!faults.noBootloader)
                presence.Schedule(
                    Mode::Bootloader, now,
                    faults.lateBootloaderMs != 0 ? faults.lateBootloaderMs : config.bootloaderDelayMs);
        }
        return std::move(outcome.answer);
    }

    std::optional<BootAnswer> Boot(int n, const std::uint8_t* d, std::size_t length, std::uint32_t now) {
        Bootloader::Outcome outcome = boot.Handle(transcript, n, d, length, now);
        if (outcome.reset) {
            // Validity is read at the reset, not at the return: with two regions erased and only
            // one completed, the bootloader is what comes back.
            Enter(Mode::Absent, now);
            // Without a firmware that can run, the bootloader starts again.
            if (config.returnAfterReset)
                presence.Schedule(boot.FirmwareValid() ? Mode::Application : Mode::Bootloader, now,
                                  config.returnAfterResetMs);
        }
        return std::move(outcome.answer);
    }
};

// config_ and faults_ are declared before impl_, so they exist when Impl takes its references. The
// mutex makes the object neither copyable nor movable, which keeps those references valid.
SimInstrument::SimInstrument(ISimClock& clock, SimConfig config, SimFaults faults)
    : clock_(clock),
      config_(std::move(config)),
      faults_(faults),
      impl_(std::make_shared<Impl>(config_, faults_)) {}

SimInstrument::Mode SimInstrument::CurrentMode() {
    std::lock_guard lock(mutex_);
    impl_->Update(clock_.GetTickCount());
    return impl_->presence.CurrentMode();
}

int SimInstrument::Generation() {
    std::lock_guard lock(mutex_);
    impl_->Update(clock_.GetTickCount());
    return impl_->presence.Generation();
}

// Faults are applied after the request is handled, so a request whose answer is dropped has still
// taken effect. Numbers start at 1, so a shortAnswer or unplugAfter of 0 matches no request;
// silentAfter needs its own test for 0 because it is compared with >=.
std::optional<std::vector<std::uint8_t>> SimInstrument::HandleAppRequest(const std::uint8_t* data,
                                                                         std::size_t length) {
    std::lock_guard lock(mutex_);
    Impl& s = *impl_;
    const std::uint32_t now = clock_.GetTickCount();
    s.Update(now);
    if (s.presence.CurrentMode() != Mode::Application) return std::nullopt;  // nothing on the bus receives it
    // Recorded before it is handled, so that violations can carry its number. A request that
    // arrives in another mode has already returned and gets no number.
    const int n = s.transcript.Record(data, length, now, false);
    std::optional<Bytes> answer = s.App(n, data, length, now);
    if (answer && length >= 1 && data[0] == wire::kGetVersion && faults_.versionUnanswered) answer.reset();
    if (answer && n == faults_.shortAnswer && !answer->empty()) answer->pop_back();
    if (faults_.silentAfter && n >= faults_.silentAfter) answer.reset();
    if (n == faults_.unplugAfter) {
        s.LeaveForGood(now);
        answer.reset();
    }
    return answer;
}

// Numbers run on across the modes: after 10 application requests the first report is 11, and a
// shortAnswer of 11 cuts the answer to that report. Only the bytes are cut; readyTick stays.
std::optional<SimInstrument::BootAnswer> SimInstrument::HandleBootloaderReport(const std::uint8_t* data,
                                                                               std::size_t length) {
    std::lock_guard lock(mutex_);
    Impl& s = *impl_;
    const std::uint32_t now = clock_.GetTickCount();
    s.Update(now);
    if (s.presence.CurrentMode() != Mode::Bootloader) return std::nullopt;
    const int n = s.transcript.Record(data, length, now, true);
    std::optional<BootAnswer> answer = s.Boot(n, data, length, now);
    if (answer && n == faults_.shortAnswer && !answer->report.empty()) answer->report.pop_back();
    if (faults_.silentAfter && n >= faults_.silentAfter) answer.reset();
    if (n == faults_.unplugAfter) {
        s.LeaveForGood(now);
        answer.reset();
    }
    return answer;
}

void SimInstrument::PowerCycle() {
    std::lock_guard lock(mutex_);
    // Whatever hung it is gone with the power.
    faults_ = SimFaults{};
    Impl& s = *impl_;
    // The faults have to be cleared before this, or bootloaderVanishes would schedule a new
    // departure as the bootloader starts.
    s.Enter(s.boot.FirmwareValid() ? Mode::Application : Mode::Bootloader, clock_.GetTickCount());
    if (s.boot.FirmwareValid()) s.app.Run(s.boot.HeldVersion());
}

// Needs no Update: passing time does not change this, only the host's reports and ReadState do.
bool SimInstrument::FirmwareValid() {
    std::lock_guard lock(mutex_);
    return impl_->boot.FirmwareValid();
}

FirmwareVersion SimInstrument::HeldVersion() {
    std::lock_guard lock(mutex_);
    return impl_->boot.HeldVersion();
}

void SimInstrument::Unplug() {
    std::lock_guard lock(mutex_);
    impl_->LeaveForGood(clock_.GetTickCount());
}

void SimInstrument::PlugBack() {
    std::lock_guard lock(mutex_);
    impl_->Enter(Mode::Application, clock_.GetTickCount());
}

std::map<std::string, std::vector<std::uint8_t>> SimInstrument::Files() {
    std::lock_guard lock(mutex_);
    const std::vector<FileStore::Entry>& files = impl_->app.Store().Entries();
    return {files.begin(), files.end()};
}

void SimInstrument::PutFile(const std::string& name, std::vector<std::uint8_t> contents) {
    std::lock_guard lock(mutex_);
    impl_->app.Store().Put(name, std::move(contents));
}

// The index follows the order of the configured regions; one out of range gives an empty vector.
std::vector<std::uint8_t> SimInstrument::Flash(int regionIndex) {
    std::lock_guard lock(mutex_);
    const std::vector<Bytes>& flash = impl_->boot.Flash();
    if (regionIndex < 0 || static_cast<std::size_t>(regionIndex) >= flash.size()) return {};
    return flash[static_cast<std::size_t>(regionIndex)];
}

std::vector<TranscriptLine> SimInstrument::Transcript() {
    std::lock_guard lock(mutex_);
    return impl_->transcript.Lines();
}

std::vector<std::string> SimInstrument::Violations() {
    std::lock_guard lock(mutex_);
    return impl_->transcript.Violations();
}

FirmwareVersion SimInstrument::RunningVersion() {
    std::lock_guard lock(mutex_);
    // A scheduled return to application mode may be due, and it can change the version.
    impl_->Update(clock_.GetTickCount());
    return impl_->app.Running();
}

bool SimInstrument::ResetReceived() {
    std::lock_guard lock(mutex_);
    return impl_->boot.ResetReceived();
}

bool SimInstrument::EraseReceived() {
    std::lock_guard lock(mutex_);
    return impl_->boot.EraseReceived();
}

std::optional<std::vector<std::uint8_t>> SimInstrument::LastClock() {
    std::lock_guard lock(mutex_);
    return impl_->app.LastClock();
}

// The copies are taken under one lock, so they belong to the same moment; the disk is written
// after its release, so requests do not wait for it. The regions need no lock, as config_ does not
// change after construction.
bool SimInstrument::WriteState(const std::filesystem::path& dir) {
    InstrumentState state;
    {
        std::lock_guard lock(mutex_);
        Impl& s = *impl_;
        state.files = s.app.Store().Entries();
        state.flash = s.boot.Flash();
        state.transcript = s.transcript.Lines();
        state.violations = s.transcript.Violations();
        state.held = s.boot.HeldVersion();
        state.firmwareValid = s.boot.FirmwareValid();
    }
    return WriteStateFolder(dir, config_.regions, state);
}

// Reads the disk before taking the lock, and changes nothing when no state is found. Files are
// merged in: those in the store that the saved state does not name stay.
bool SimInstrument::ReadState(const std::filesystem::path& dir) {
    std::optional<SavedState> saved = ReadStateFolder(dir, config_.regions);
    if (!saved) return false;
    std::lock_guard lock(mutex_);
    Impl& s = *impl_;
    for (auto& [name, contents] : saved->files) s.app.Store().Restore(name, std::move(contents));
    std::vector<Bytes>& flash = s.boot.Flash();
    for (std::size_t i = 0; i < flash.size() && i < saved->flash.size(); ++i) {
        // A region without saved bytes keeps its flash. The copy below stops at the shorter side:
        // 10 saved bytes for a 14-byte region leave the last 4 as they were.
        if (!saved->flash[i]) continue;
        const Bytes& bytes = *saved->flash[i];
        std::copy_n(bytes.begin(), std::min(bytes.size(), flash[i].size()), flash[i].begin());
    }
    // Has to come before Enter, whose mode is chosen from this validity.
    s.boot.Hold(saved->held, saved->firmwareValid);
    // As after a power cycle.
    s.Enter(s.boot.FirmwareValid() ? Mode::Application : Mode::Bootloader, clock_.GetTickCount());
    s.app.Run(s.boot.HeldVersion());
    return true;
}

}  // namespace galyx::sim
