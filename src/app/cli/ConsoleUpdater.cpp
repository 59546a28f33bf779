// The console updater: the window's core, one UpdateController per
// instrument, several side by side on one loop thread.
#include "app/cli/ConsoleUpdater.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <vector>

#include "app/CgaLyxUpdaterDlg.h"
#include "app/UpdateController.h"
#include "app/cli/HistoryCommand.h"
#include "app/cli/InstrumentHost.h"
#include "bundle/AppDataFolder.h"
#include "bundle/DeleteFolderTree.h"
#include "bundle/StageBundle.h"
#include "common/FailureCauses.h"
#include "common/HeadlessWindowHost.h"
#include "common/ProgramVersion.h"
#include "common/Texts.h"
#include "log/RunLog.h"
#include "programming/HexLoader.h"
#include "protocol/FileService.h"
#include "protocol/InstrumentCommands.h"
#include "usb/DeviceDiscovery.h"

namespace galyx {
namespace {

using Json = nlohmann::ordered_json;

constexpr unsigned kPollTimerId = 1;
constexpr std::uint32_t kPollPeriodMs = 1000;

std::string Lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Duration(std::uint32_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%u:%02u", ms / 60000, (ms / 1000) % 60);
    return text;
}

// Where an update stands, as the report names it (empty before it has begun).
std::string PhaseOf(const UpdateController& c) {
    switch (c.updateState.load()) {
        case PushingFiles: return c.filesPushed ? "waiting for its turn" : "copying files";
        case AwaitingBootloader: return "restarting";
        case OpeningBootloader: return c.recovery ? "" : "restarting";
        case Programming: return "programming";
        case Verifying: return "checking";
        default: return "";
    }
}

constexpr const char* kNoneConnected = "no VARNEX gaLyx device is connected";

// A line of list's table.
std::string ListRow(const std::string& location, const std::string& serial, const std::string& mode,
                    const std::string& version, const std::string& note) {
    char line[200];
    std::snprintf(line, sizeof line, "%-24s %-16s %-12s %-8s %s", location.c_str(), serial.c_str(), mode.c_str(),
                  version.c_str(), note.c_str());
    return line;
}

// How the report names a device: by its location, or by its path where it has
// none, and by its serial number where it has one.
std::string NameOf(const FoundDevice& device) {
    const std::string& where = device.location.empty() ? device.path : device.location;
    return device.serial.empty() ? where : where + " (" + device.serial + ")";
}

// What tells one device on the bus from another in watch: a device swapped in
// at the same port, or one that came back under a new path, is another.
std::string IdentityOf(const FoundDevice& device) {
    return device.location + '\n' + device.serial + '\n' + device.path;
}

Json SerialJson(const std::string& serial) { return serial.empty() ? Json(nullptr) : Json(serial); }

// A work folder of its own for the commands that run beside another updater.
class PrivateFolder {
public:
    PrivateFolder() {
        std::random_device seed;
        std::mt19937_64 rng(seed());
        std::error_code ec;
        const auto base = std::filesystem::temp_directory_path(ec);
        for (int attempt = 0; attempt < 100 && !ec; ++attempt) {
            const auto candidate = base / ("galyx-updater-cli-" + std::to_string(rng() % 1000000000000ULL));
            if (std::filesystem::create_directory(candidate, ec)) {
                path_ = candidate;
                break;
            }
        }
    }
    ~PrivateFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// One instrument of a run.
struct Instrument {
    enum class Result { Pending, Updated, Failed, UpToDate };

    FoundDevice device;
    bool recovery = false;
    std::optional<FirmwareVersion> before;
    Result result = Result::Pending;
    std::string error;
    bool verified = false;
    FirmwareVersion after = 0;
    std::uint32_t startTick = 0;
    std::uint32_t endTick = 0;
    bool started = false;  // handed to its controller
    bool queued = false;   // a recovery waiting for its turn
    bool reported = false;
    // For plain-line progress.
    std::string lastPhase;
    int lastDecile = -1;

    std::unique_ptr<InstrumentHost> host;
    std::unique_ptr<UpdateController> controller;

    std::string Name() const { return NameOf(device); }
    bool Busy() const { return started && result == Result::Pending; }
    bool WorkerMayRun() const {
        return controller && (controller->pushWorker.joinable() || controller->finalizeWorker.joinable());
    }
    // Restarted (or being recovered) and not finished: its bootloader, or the
    // device coming back after its reset, is on the bus.
    bool InBootloaderPhase() const {
        if (!Busy()) return false;
        const int state = controller->updateState;
        return state == AwaitingBootloader || state == OpeningBootloader || state == Programming ||
               state == Verifying;
    }
};

class ConsoleUpdater {
public:
    ConsoleUpdater(const CliPlatform& platform, const BundleManifest& manifest)
        : p_(platform), manifest_(manifest), loop_(*platform.loopTime) {}

    int List(bool json);
    int Update(const CliCommand& command);
    int Watch(bool json);
    int Recover(const CliCommand& command);

    void Interrupt();

private:
    std::ostream& Out() { return *p_.out; }
    std::ostream& Err() { return *p_.err; }
    void Note(const std::string& line) {
        if (p_.log) p_.log->Write(line);
    }

    Instrument& NewInstrument(const FoundDevice& device);
    // Opens and asks the instrument for its version; false with the result set when it cannot be used.
    bool Query(Instrument& instrument);
    void Start(Instrument& instrument);
    void StartRecovery(Instrument& instrument);
    // After every task and tick: collect outcomes, release held restarts, redraw.
    void Step();
    void Collect(Instrument& instrument);
    void ReleaseHeldRestart();
    // The run begins: what waits in its bootloader now is no instrument's of this run.
    void RecordWaiting();
    // Names each device in its bootloader that no instrument of this run owns.
    void ReportUnowned();
    // No USB at all: says so; true when the command cannot run.
    bool UsbUnusable();
    bool AnyBusy() const;
    int RunningWorkers() const;
    void RunUntilDone(const std::function<bool()>& more = {});
    // Runs `body` with Ctrl-C handled: each press is taken on the loop.
    void CatchingInterrupts(const std::function<void()>& body);

    // The report.
    std::string ResultText(const Instrument& instrument) const;
    void Render();
    void RenderPlain(Instrument& instrument, std::ostream& to);
    void RenderLive();
    Json ResultJson(const Instrument& instrument) const;
    void ReportLeftOver();

    const CliPlatform& p_;
    const BundleManifest& manifest_;
    ConsoleLoop loop_;
    InstrumentClaims claims_;  // which device is whose, for every instrument of the run; outlives them
    std::vector<std::unique_ptr<Instrument>> instruments_;
    bool json_ = false;
    bool serialize_ = false;          // bootloader phases one at a time
    std::deque<Instrument*> recoveryQueue_;  // serialized recoveries not yet begun
    int interrupts_ = 0;
    std::size_t liveLines_ = 0;
    // watch
    bool watching_ = false;
    std::set<std::string> settled_;  // handled and still plugged in
    int updatedCount_ = 0, failedCount_ = 0, upToDateCount_ = 0;
};

Instrument& ConsoleUpdater::NewInstrument(const FoundDevice& device) {
    auto instrument = std::make_unique<Instrument>();
    Instrument& inst = *instrument;
    inst.device = device;
    inst.startTick = p_.ticks->GetTickCount();
    inst.host = std::make_unique<InstrumentHost>(
        loop_, [&inst](std::uint32_t m, std::uintptr_t w, std::intptr_t l) { inst.controller->OnMessage(m, w, l); },
        [&inst](unsigned id) { inst.controller->OnTimer(id); });
    ControllerPlatform platform;
    platform.host = inst.host.get();
    platform.ticks = p_.ticks;
    platform.bus = p_.bus;
    platform.localTime = p_.localTime;
    platform.log = p_.log;
    platform.logPrefix = inst.Name() + ": ";
    platform.claims = &claims_;
    inst.controller = std::make_unique<UpdateController>(platform);
    inst.controller->manifest = manifest_;
    inst.host->SetProgressRange(0, 100);
    inst.host->onChange = [this] { Render(); };
    instruments_.push_back(std::move(instrument));
    return inst;
}

bool ConsoleUpdater::Query(Instrument& inst) {
    CommandChannel& link = inst.controller->Link();
    link.OpenChannel(*p_.bus, inst.device.path, OpenShare::Exclusive);
    if (!link.IsChannelOpen()) {
        inst.result = Instrument::Result::Failed;
        inst.error = "it cannot be opened: " + DescribeOpenError(link.openError) + ".";
        link.CloseChannel();
        return false;
    }
    FirmwareVersion version = 0;
    if (!QueryFirmwareVersion(link, version)) {
        inst.result = Instrument::Result::Failed;
        inst.error = "it does not answer its version query: " + DescribeTransferFault(link.lastFault) + ".";
        link.CloseChannel();
        return false;
    }
    inst.before = version;
    if (NeedsUpdate(version, manifest_.bundleVersion)) return true;
    inst.result = Instrument::Result::UpToDate;
    link.CloseChannel();
    return false;
}

void ConsoleUpdater::Start(Instrument& inst) {
    UpdateController& c = *inst.controller;
    c.instrumentVersion = *inst.before;
    c.instrumentLocation = inst.device.location;
    c.instrumentSerial = inst.device.serial;
    c.holdRestart = serialize_;
    inst.started = true;
    inst.startTick = p_.ticks->GetTickCount();
    c.StartUpdate();
}

void ConsoleUpdater::StartRecovery(Instrument& inst) {
    inst.recovery = true;
    inst.queued = false;
    inst.started = true;
    inst.startTick = p_.ticks->GetTickCount();
    inst.controller->StartRecovery(inst.device);
}

bool ConsoleUpdater::AnyBusy() const {
    return std::any_of(instruments_.begin(), instruments_.end(), [](const auto& i) { return i->Busy(); });
}

int ConsoleUpdater::RunningWorkers() const {
    return static_cast<int>(
        std::count_if(instruments_.begin(), instruments_.end(), [](const auto& i) { return i->WorkerMayRun(); }));
}

void ConsoleUpdater::Collect(Instrument& inst) {
    if (!inst.Busy() || !inst.host->finished || inst.controller->updateState != Idle) return;
    UpdateController& c = *inst.controller;
    c.JoinWorkers();
    inst.endTick = p_.ticks->GetTickCount();
    if (c.outcome == UpdateController::Outcome::Updated) {
        inst.result = Instrument::Result::Updated;
        inst.verified = c.verified;
        // Back under a new path: the same instrument, not a newcomer.
        if (c.verified) settled_.insert(IdentityOf(c.returned));
        inst.after = c.verified ? c.versionAfter : 0;
    } else {
        inst.result = Instrument::Result::Failed;
        inst.error = c.failureCause.empty() ? std::string(texts::kError) : c.failureCause;
        if (c.versionAfter != 0) inst.after = c.versionAfter;
    }
}

void ConsoleUpdater::ReleaseHeldRestart() {
    // One instrument at a time between its restart and its check: a new
    // bootloader (or a device back from its reset) can then only be its own.
    if (interrupts_ > 0) return;
    if (std::any_of(instruments_.begin(), instruments_.end(), [](const auto& i) { return i->InBootloaderPhase(); }))
        return;
    for (auto& inst : instruments_) {
        if (inst->Busy() && inst->controller->filesPushed) {
            inst->controller->ReleaseRestart();
            return;
        }
    }
    if (!recoveryQueue_.empty()) {
        Instrument* next = recoveryQueue_.front();
        recoveryQueue_.pop_front();
        StartRecovery(*next);
    }
}

void ConsoleUpdater::RecordWaiting() { claims_.RecordPresent(ListDevices(*p_.bus, Bootloader)); }

void ConsoleUpdater::ReportUnowned() {
    for (const FoundDevice& d : claims_.Unowned(ListDevices(*p_.bus, Bootloader))) {
        const std::string where = d.location.empty() ? std::string() : " --location \"" + d.location + "\"";
        Note("still waits in its bootloader, not this run's: " + NameOf(d));
        Err() << "a device waits in its bootloader at " << NameOf(d)
              << " that is none of this run's instruments and was not touched; if it is a VARNEX gaLyx, "
              << p_.programName << " recover" << where << " installs the firmware\n";
    }
}

bool ConsoleUpdater::UsbUnusable() {
    const std::string reason = p_.bus->UnusableReason();
    if (reason.empty()) return false;
    const std::string text = std::string(texts::kUsbUnusablePrefix) + reason + ".";
    Note(text);
    Err() << text << '\n';
    return true;
}

void ConsoleUpdater::Step() {
    for (auto& inst : instruments_) Collect(*inst);
    if (serialize_) ReleaseHeldRestart();
    Render();
}

void ConsoleUpdater::RunUntilDone(const std::function<bool()>& more) {
    loop_.Run(
        [&] {
            Step();
            return !AnyBusy() && recoveryQueue_.empty() && !(more && more());
        },
        [this] { return RunningWorkers(); });
}

void ConsoleUpdater::CatchingInterrupts(const std::function<void()>& body) {
    if (p_.interrupts) p_.interrupts->Start([this] { loop_.Post([this] { Interrupt(); }); });
    body();
    if (p_.interrupts) p_.interrupts->Stop();
}

void ConsoleUpdater::Interrupt() {
    ++interrupts_;
    if (interrupts_ == 1) {
        Err() << "stopping: an instrument still copying files stops before its restart and keeps its old firmware; "
                 "one restarting or in its bootloader is programmed to the end (Ctrl-C again to stop at once)\n";
        Note("interrupted: stopping before the next restart");
        for (auto& inst : instruments_)
            if (inst->Busy()) inst->controller->RequestStop(StopBeforeRestart);
        for (Instrument* queued : recoveryQueue_) {
            queued->queued = false;
            queued->result = Instrument::Result::Failed;  // a recovery that never began
            queued->error = "not begun: stopped by the user";
        }
        recoveryQueue_.clear();
    } else {
        Err() << "stopping at once, after the transfers under way\n";
        Note("interrupted again: stopping at once");
        for (auto& inst : instruments_)
            if (inst->Busy()) inst->controller->RequestStop(StopNow);
    }
}

// ---- the report -------------------------------------------------------------

std::string ConsoleUpdater::ResultText(const Instrument& inst) const {
    const std::string took = " (" + Duration(inst.endTick - inst.startTick) + ")";
    switch (inst.result) {
        case Instrument::Result::UpToDate:
            return "up to date (" + causes::VersionText(*inst.before) + ")";
        case Instrument::Result::Updated: {
            const std::string from = inst.before ? causes::VersionText(*inst.before) : std::string("bootloader");
            if (inst.verified) return "updated " + from + " -> " + causes::VersionText(inst.after) + ", checked" + took;
            return "updated " + from + ", not confirmed: it did not answer after its reset" + took;
        }
        case Instrument::Result::Failed:
            return "failed: " + inst.error + (inst.endTick ? took : std::string());
        case Instrument::Result::Pending:
            break;
    }
    return "";
}

void ConsoleUpdater::RenderPlain(Instrument& inst, std::ostream& to) {
    const std::string& name = inst.Name();
    if (inst.result != Instrument::Result::Pending) {
        if (inst.reported) return;
        inst.reported = true;
        to << name << ": " << ResultText(inst);
        if (watching_) {
            to << "  [" << updatedCount_ << " updated, " << failedCount_ << " failed, " << upToDateCount_
               << " up to date]";
        }
        to << '\n' << std::flush;
        return;
    }
    if (!inst.started) {
        if (inst.queued && inst.lastPhase.empty()) {
            inst.lastPhase = "waiting for its turn";
            to << name << ": " << inst.lastPhase << '\n' << std::flush;
        }
        return;
    }
    const std::string phase = PhaseOf(*inst.controller);
    if (phase.empty()) return;
    const int decile = inst.host->percent / 10;
    if (phase != inst.lastPhase) {
        inst.lastPhase = phase;
        inst.lastDecile = decile;
        to << name << ": " << phase << '\n' << std::flush;
        return;
    }
    // Every tenth passed, also when progress comes in one lump.
    for (int d = inst.lastDecile + 1; d <= decile; ++d) to << name << ": " << phase << ' ' << d * 10 << "%\n";
    if (decile > inst.lastDecile) to << std::flush;
    inst.lastDecile = std::max(inst.lastDecile, decile);
}

void ConsoleUpdater::RenderLive() {
    // One line per instrument, drawn again in place.
    std::ostream& to = Out();
    if (liveLines_ > 0) to << "\x1b[" << liveLines_ << "F";
    std::size_t lines = 0;
    for (auto& inst : instruments_) {
        if (!inst->started && !inst->queued && inst->result == Instrument::Result::Pending) continue;
        to << "\x1b[2K" << inst->Name() << "  ";
        if (inst->result != Instrument::Result::Pending) {
            to << ResultText(*inst);
        } else {
            const std::string phase = inst->queued ? "waiting for its turn" : PhaseOf(*inst->controller);
            char progress[64];
            std::snprintf(progress, sizeof progress, "%-20s %3d%%  %s", phase.c_str(), inst->host->percent,
                          Duration(p_.ticks->GetTickCount() - inst->startTick).c_str());
            to << progress;
        }
        to << '\n';
        ++lines;
    }
    liveLines_ = lines;
    to << std::flush;
}

void ConsoleUpdater::Render() {
    if (watching_) {
        // A bench runs for hours: finished instruments get their line and leave.
        for (auto& inst : instruments_) {
            if (inst->result == Instrument::Result::Pending || inst->reported) continue;
            if (inst->result == Instrument::Result::Updated) ++updatedCount_;
            if (inst->result == Instrument::Result::Failed) ++failedCount_;
            if (inst->result == Instrument::Result::UpToDate) ++upToDateCount_;
            if (json_) {
                inst->reported = true;
                Out() << ResultJson(*inst).dump() << '\n' << std::flush;
            } else {
                RenderPlain(*inst, Out());
            }
        }
        for (auto& inst : instruments_)
            if (inst->result == Instrument::Result::Pending) RenderPlain(*inst, Err());
        return;
    }
    if (json_) {
        for (auto& inst : instruments_)
            if (inst->result == Instrument::Result::Pending) RenderPlain(*inst, Err());
        return;
    }
    if (p_.outIsTerminal) {
        RenderLive();
        return;
    }
    for (auto& inst : instruments_) RenderPlain(*inst, Out());
}

Json ConsoleUpdater::ResultJson(const Instrument& inst) const {
    Json o;
    o["location"] = inst.device.location;
    o["serial"] = SerialJson(inst.device.serial);
    o["version_before"] = inst.before ? Json(causes::VersionText(*inst.before)) : Json(nullptr);
    o["version_after"] = inst.after != 0 ? Json(causes::VersionText(inst.after)) : Json(nullptr);
    switch (inst.result) {
        case Instrument::Result::Updated: o["result"] = "updated"; break;
        case Instrument::Result::UpToDate: o["result"] = "up-to-date"; break;
        default: o["result"] = "failed"; break;
    }
    o["verified"] = inst.verified;
    o["error"] = inst.result == Instrument::Result::Failed ? Json(inst.error) : Json(nullptr);
    return o;
}

void ConsoleUpdater::ReportLeftOver() {
    for (const auto& inst : instruments_) {
        // Restarted (or found in its bootloader) and not back in application
        // mode: it waits in its bootloader for recover.
        const bool left = inst->result == Instrument::Result::Failed && inst->started && inst->after == 0 &&
                          (inst->controller->restartSent || inst->recovery);
        if (!left) continue;
        const std::string& location = inst->device.location;
        Err() << "may wait in its bootloader: " << inst->Name()
              << "; " << p_.programName << " recover" << (location.empty() ? "" : " --location \"" + location + "\"")
              << " installs the firmware\n";
    }
}

// ---- the commands -------------------------------------------------------------

int ConsoleUpdater::List(bool json) {
    if (UsbUnusable()) return kCliCannotStart;
    Json all = Json::array();
    const std::string bundle = causes::VersionText(manifest_.bundleVersion);
    std::vector<std::string> lines;
    // One device: its object in the JSON and its line in the table.
    auto add = [&](const FoundDevice& device, const char* mode, std::optional<FirmwareVersion> version,
                   std::optional<bool> needs, const std::string& versionColumn, const char* note) {
        Json o;
        o["location"] = device.location;
        o["serial"] = SerialJson(device.serial);
        o["mode"] = mode;
        o["version"] = version ? Json(causes::VersionText(*version)) : Json(nullptr);
        o["needs_update"] = needs ? Json(*needs) : Json(nullptr);
        o["bundle"] = bundle;
        all.push_back(o);
        lines.push_back(ListRow(device.location.empty() ? "-" : device.location,
                                device.serial.empty() ? "-" : device.serial, mode, versionColumn, note));
    };
    for (const FoundDevice& device : ListDevices(*p_.bus, ApplicationMode)) {
        CommandChannel link;
        link.OpenChannel(*p_.bus, device.path, OpenShare::Exclusive);
        FirmwareVersion version = 0;
        const bool answered = link.IsChannelOpen() && QueryFirmwareVersion(link, version);
        link.CloseChannel();
        if (!answered) {
            add(device, "application", std::nullopt, std::nullopt, "?", "does not answer");
            continue;
        }
        const bool needs = NeedsUpdate(version, manifest_.bundleVersion);
        add(device, "application", version, needs, causes::VersionText(version),
            needs ? "needs the update" : "up to date");
    }
    for (const FoundDevice& device : ListDevices(*p_.bus, Bootloader))
        add(device, "bootloader", std::nullopt, std::nullopt, "-",
            "waits in its bootloader (recover installs the firmware)");
    const bool found = !lines.empty();
    if (json) {
        Out() << all.dump(2) << '\n';
    } else if (!found) {
        Out() << kNoneConnected << '\n';
    } else {
        Out() << ListRow("LOCATION", "SERIAL", "MODE", "VERSION", "BUNDLE " + bundle) << '\n';
        for (const std::string& line : lines) Out() << line << '\n';
    }
    return found ? kCliUpdated : kCliNothingToDo;
}

int ConsoleUpdater::Update(const CliCommand& command) {
    json_ = command.json;
    if (UsbUnusable()) return kCliCannotStart;
    RecordWaiting();
    // A bench may start the command before the instrument is plugged in.
    if (command.waitSeconds > 0 && ListDevices(*p_.bus, ApplicationMode).empty()) {
        Err() << "waiting up to " << command.waitSeconds << " s for an instrument\n";
        const std::uint32_t since = p_.ticks->GetTickCount();
        bool appeared = false;
        loop_.SetTimer(this, kPollTimerId, kPollPeriodMs, [&] {
            appeared = !ListDevices(*p_.bus, ApplicationMode).empty();
        });
        loop_.Run(
            [&] {
                return appeared || interrupts_ > 0 || p_.ticks->GetTickCount() - since >= command.waitSeconds * 1000u;
            },
            [] { return 0; });
        loop_.KillTimer(this, kPollTimerId);
        if (interrupts_ > 0) return kCliFailed;
    }

    const std::vector<FoundDevice> present = ListDevices(*p_.bus, ApplicationMode);
    const std::vector<FoundDevice> presentBootloaders = ListDevices(*p_.bus, Bootloader);
    RecordWaiting();
    std::vector<Instrument*> chosen;
    for (const FoundDevice& device : present) {
        if (command.location && Lowered(*command.location) != device.location) continue;
        Instrument& inst = NewInstrument(device);
        if (!Query(inst)) continue;
        chosen.push_back(&inst);
        if (!command.all && !command.location) break;  // the first that needs it, as the window takes
    }
    if (command.location && instruments_.empty()) {
        Err() << "no instrument in application mode at \"" << *command.location << "\"\n";
        return kCliNothingToDo;
    }
    // Several instruments restart side by side only when each one's bootloader
    // can be told from the others' by its location.
    serialize_ = chosen.size() > 1 && std::any_of(chosen.begin(), chosen.end(), [&](const Instrument* i) {
                     return !LocationUsable(i->device.location, present, presentBootloaders);
                 });
    for (Instrument* inst : chosen) Start(*inst);
    if (serialize_) Note("locations do not tell the instruments apart: their bootloader phases run one at a time");
    const bool waiting = !presentBootloaders.empty();
    CatchingInterrupts([this] { RunUntilDone(); });
    Step();

    if (json_) {
        Json results = Json::array();
        for (const auto& inst : instruments_) results.push_back(ResultJson(*inst));
        Out() << results.dump(2) << '\n';
    }
    ReportLeftOver();
    if (!instruments_.empty()) ReportUnowned();
    if (instruments_.empty()) {
        Err() << kNoneConnected
              << (waiting ? "; a device waits in its bootloader: " + p_.programName + " recover installs the firmware"
                          : std::string())
              << '\n';
        return kCliNothingToDo;
    }
    if (interrupts_ > 0) return kCliFailed;
    const bool anyChosenFailed = std::any_of(chosen.begin(), chosen.end(), [](const Instrument* i) {
        return i->result != Instrument::Result::Updated;
    });
    // Instruments that could not be asked count when they were meant: all of
    // them, or the one named; the window's way passes them over.
    const bool meant = command.all || command.location;
    const bool anyUnreachable = std::any_of(instruments_.begin(), instruments_.end(), [](const auto& i) {
        return i->result == Instrument::Result::Failed && !i->started;
    });
    if (anyChosenFailed || (anyUnreachable && (meant || chosen.empty()))) return kCliFailed;
    return chosen.empty() ? kCliNothingToDo : kCliUpdated;
}

int ConsoleUpdater::Recover(const CliCommand& command) {
    if (UsbUnusable()) return kCliCannotStart;
    std::vector<FoundDevice> waiting = ListDevices(*p_.bus, Bootloader);
    if (command.location) {
        const std::string wanted = Lowered(*command.location);
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                     [&](const FoundDevice& p) { return p.location != wanted; }),
                      waiting.end());
    }
    if (waiting.empty()) {
        Err() << "no device waits in its bootloader" << (command.location ? " at \"" + *command.location + "\"" : "")
              << '\n';
        return kCliNothingToDo;
    }
    if (!command.yes && !p_.inIsTerminal) {
        Err() << "galyx-updater-cli: recover asks before it installs anything; standard input is not a terminal, "
                 "so give --yes\n"
              << kCliUsage;
        return kCliUsageError;
    }
    std::vector<Instrument*> chosen;
    for (const FoundDevice& device : waiting) {
        if (!command.yes) {
            Out() << "Install the firmware on the device in its bootloader at " << NameOf(device) << "? [y/N] "
                  << std::flush;
            const std::optional<std::string> answer = p_.readLine ? p_.readLine() : std::nullopt;
            const std::string a = answer ? Lowered(*answer) : "";
            if (a != "y" && a != "yes") continue;
        }
        chosen.push_back(&NewInstrument(device));
    }
    if (chosen.empty()) return kCliNothingToDo;
    const std::vector<FoundDevice> present = ListDevices(*p_.bus, Bootloader);
    const std::vector<FoundDevice> presentApp = ListDevices(*p_.bus, ApplicationMode);
    // The check after the reset finds each instrument by its location; without
    // one that tells them apart they are programmed one at a time.
    serialize_ = chosen.size() > 1 && std::any_of(chosen.begin(), chosen.end(), [&](const Instrument* i) {
                     return !LocationUsable(i->device.location, presentApp, present);
                 });
    for (Instrument* inst : chosen) {
        if (serialize_) {
            recoveryQueue_.push_back(inst);
            inst->queued = true;  // its line shows it waiting
        } else {
            StartRecovery(*inst);
        }
    }
    CatchingInterrupts([this] { RunUntilDone(); });
    Step();
    ReportLeftOver();
    const bool anyFailed = std::any_of(chosen.begin(), chosen.end(), [](const Instrument* i) {
        return i->result != Instrument::Result::Updated;
    });
    return anyFailed || interrupts_ > 0 ? kCliFailed : kCliUpdated;
}

int ConsoleUpdater::Watch(bool json) {
    json_ = json;
    watching_ = true;
    if (UsbUnusable()) return kCliCannotStart;
    RecordWaiting();
    Err() << "watching for VARNEX gaLyx instruments; Ctrl-C ends\n";
    auto poll = [&] {
        const std::vector<FoundDevice> app = ListDevices(*p_.bus, ApplicationMode);
        const std::vector<FoundDevice> boot = ListDevices(*p_.bus, Bootloader);
        std::set<std::string> here;
        for (const FoundDevice& d : app) here.insert(IdentityOf(d));
        for (const FoundDevice& d : boot) here.insert(IdentityOf(d));
        // Unplugged: handled again when it comes back.
        std::erase_if(settled_, [&](const std::string& key) { return here.count(key) == 0; });
        if (interrupts_ > 0) return;
        for (const FoundDevice& device : app) {
            const std::string key = IdentityOf(device);
            if (settled_.count(key)) continue;
            const auto busy = [&](auto&& test) {
                return std::any_of(instruments_.begin(), instruments_.end(),
                                   [&](const auto& i) { return i->Busy() && test(*i); });
            };
            if (busy([&](const Instrument& i) { return IdentityOf(i.device) == key; })) continue;
            // It may be an instrument in progress coming back from its reset:
            // it waits until that one's check has decided.
            if (busy([&](const Instrument& i) {
                    return device.location.empty() ? i.InBootloaderPhase()
                                                   : i.device.location == device.location;
                }))
                continue;
            settled_.insert(key);
            // Once locations fail to tell instruments apart, restarts wait their turn.
            if (!LocationUsable(device.location, app, boot) ||
                busy([&](const Instrument& i) { return i.device.location == device.location; }))
                serialize_ = true;
            Instrument& inst = NewInstrument(device);
            if (!Query(inst)) continue;
            Start(inst);
        }
    };
    CatchingInterrupts([&] {
        poll();
        loop_.SetTimer(this, kPollTimerId, kPollPeriodMs, poll);
        loop_.Run(
            [&] {
                Step();
                // Finished instruments have been reported: let them go.
                for (auto it = instruments_.begin(); it != instruments_.end();) {
                    if ((*it)->reported && !(*it)->WorkerMayRun() && !(*it)->Busy()) {
                        loop_.KillTimer((*it)->host.get(), kUpdateTimerId);
                        it = instruments_.erase(it);
                    } else {
                        ++it;
                    }
                }
                return interrupts_ > 0 && !AnyBusy();
            },
            [this] { return RunningWorkers(); });
    });
    loop_.KillTimer(this, kPollTimerId);
    ReportUnowned();
    Err() << updatedCount_ << " updated, " << failedCount_ << " failed, " << upToDateCount_ << " up to date\n";
    return failedCount_ > 0 ? kCliFailed : kCliUpdated;
}

// ---- info and the set-up ----------------------------------------------------

int Info(const CliPlatform& p, const BundleManifest& manifest, bool json) {
    std::vector<AddressRange> ranges;
    HexLoadError error;
    const bool loaded = HexDataRanges(manifest.imagePath, ranges, &error);
    std::uint64_t exchanges = ExchangesForNewFile(2);  // the version marker
    std::vector<std::pair<std::string, std::uint64_t>> files;
    for (const std::string& name : manifest.payloadNames) {
        std::error_code ec;
        const std::u8string u8(name.begin(), name.end());
        const std::uint64_t size =
            std::filesystem::file_size(manifest.workFolder / texts::kPayloadFolderName / std::filesystem::path(u8), ec);
        files.emplace_back(name, ec ? 0 : size);
        exchanges += ExchangesForNewFile(ec ? 0 : size);
    }
    const double seconds = static_cast<double>(exchanges) * kMillisecondsPerExchange / 1000.0;
    const std::u8string image = manifest.imagePath.filename().u8string();
    auto hex = [](std::uint64_t v) {
        char text[24];
        std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
        return std::string(text);
    };
    if (json) {
        Json o;
        o["bundle"] = causes::VersionText(manifest.bundleVersion);
        o["image"] = std::string(image.begin(), image.end());
        Json r = Json::array();
        for (const AddressRange& range : ranges) r.push_back({{"start", hex(range.start)}, {"end", hex(range.end)}});
        o["ranges"] = r;
        Json f = Json::array();
        for (const auto& [name, size] : files) f.push_back({{"name", name}, {"size", size}});
        o["files"] = f;
        o["payload_bytes"] = manifest.payloadTotal;
        o["exchanges"] = exchanges;
        o["estimated_push_seconds"] = std::round(seconds * 10) / 10;
        *p.out << o.dump(2) << '\n';
    } else {
        std::ostream& out = *p.out;
        out << "bundle      " << causes::VersionText(manifest.bundleVersion) << '\n';
        out << "image       " << std::string(image.begin(), image.end()) << '\n';
        for (const AddressRange& range : ranges)
            out << "  data      " << hex(range.start) << " - " << hex(range.end - 1) << " ("
                << (range.end - range.start) << " bytes)\n";
        if (!loaded)
            out << "  the image does not load: line " << error.line << ": " << error.reason << '\n';
        out << "files       " << files.size() << ", " << manifest.payloadTotal << " bytes\n";
        for (const auto& [name, size] : files) out << "  " << name << "  " << size << '\n';
        char estimate[128];
        std::snprintf(estimate, sizeof estimate, "push        about %.1f s (%llu requests and answers at %.0f ms each)",
                      seconds, static_cast<unsigned long long>(exchanges), kMillisecondsPerExchange);
        out << estimate << '\n';
    }
    return loaded ? kCliUpdated : kCliFailed;
}

}  // namespace

int RunConsoleUpdater(const CliCommand& command, const CliPlatform& p) {
    using Verb = CliCommand::Verb;
    if (command.verb == Verb::Help) {
        *p.out << kCliUsage;
        return kCliUpdated;
    }
    if (command.verb == Verb::Version) {
        *p.out << p.programName << ' ' << kProgramVersion << '\n';
        return kCliUpdated;
    }
    // The record needs neither the bundle nor the lock.
    if (command.verb == Verb::History) return RunHistoryCommand(command, p);

    // Updating takes the instance lock and the work folder, as the window does;
    // looking (list, info) works beside a running updater in a folder of its own.
    const bool updates = command.verb == Verb::Update || command.verb == Verb::Watch || command.verb == Verb::Recover;
    std::unique_ptr<InstanceLock> lock;
    std::optional<PrivateFolder> privateFolder;
    std::filesystem::path appData = p.appDataFolder;
    if (updates) {
        if (!appData.empty() && appData.is_absolute()) lock = InstanceLock::Acquire(appData);
        if (!lock) {
            *p.err << p.programName << ": another updater is running\n";
            if (p.log) p.log->Write(RunHeader(p.programName, 0) + ": another updater is running");
            return kCliCannotStart;
        }
    } else {
        privateFolder.emplace();
        appData = privateFolder->path();
    }
    BundleManifest manifest;
    HeadlessWindowHost window;
    if (!appData.empty()) StageBundle(manifest, window, p.archive, appData);
    if (manifest.imagePath.empty() || manifest.bundleVersion == 0) {
        *p.err << texts::kCannotExtract << '\n';
        if (!manifest.workFolder.empty()) {
            try {
                DeleteFolderTree(manifest.workFolder, true);
            } catch (const FileError&) {
            }
        }
        return kCliCannotStart;
    }
    if (p.log && updates) p.log->Write(RunHeader(p.programName, manifest.bundleVersion));
    if (p.afterStaging) p.afterStaging(manifest);

    int code = kCliFailed;
    if (command.verb == Verb::Info) {
        code = Info(p, manifest, command.json);
    } else {
        ConsoleUpdater updater(p, manifest);
        switch (command.verb) {
            case Verb::List: code = updater.List(command.json); break;
            case Verb::Update: code = updater.Update(command); break;
            case Verb::Watch: code = updater.Watch(command.json); break;
            case Verb::Recover: code = updater.Recover(command); break;
            default: break;
        }
    }
    try {
        DeleteFolderTree(manifest.workFolder, true);
    } catch (const FileError& error) {
        *p.err << error.what() << '\n';
    }
    return code;
}

}  // namespace galyx
