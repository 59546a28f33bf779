/*
 * Runs the updater dialog against a simulated instrument that fails in a chosen way, and judges
 * what the user is told against what the instrument really holds. A faultless run yields the list
 * of requests; BuildCases picks requests from it and pairs each with a fault, then adds faults
 * tied to no single request. RunCase plays one case through Harness, which owns the clock, bus,
 * instrument and dialog, and can start a second window on the same instrument to see whether it
 * recovers. The bundle sent and the bytes expected come from one static CompactBundle, so they
 * cannot drift apart.
 */
#include "FaultMatrix.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "app/CgaLyxUpdaterDlg.h"
#include "common/Texts.h"
#include "galyx-bundle/ZipWriter.h"
#include "sim/SimBus.h"
#include "sim/SimClock.h"
#include "support/FakeWindowHost.h"
#include "support/TempFolder.h"
#include "usb/CommandChannel.h"

namespace galyx::reliability {
namespace {

// Does not fit in 16 bits, so HexImage has to put an upper-address record before the configuration
// data. The program region ends at 0x10C8 and needs none.
constexpr std::uint32_t kConfigAddress = 0x300000;
constexpr std::uint32_t kProgramAddress = 0x1000;
constexpr std::uint32_t kProgramSize = 200;  // four reports of 56 bytes and one short one
constexpr std::uint32_t kConfigSize = 14;

// A small bundle that still takes every road: a file the instrument already
// has (delete), a one-byte file, an exact multiple of the chunk size, an empty
// file (never sent), and an image for two regions.
struct CompactBundle {
    // Expected contents by file name; the checks compare the instrument with these and not with
    // what was unpacked from the archive.
    std::map<std::string, std::vector<std::uint8_t>> payload;
    std::vector<std::uint8_t> program, config;
    std::vector<std::uint8_t> archive;
};

// Repeatable filler that differs by seed, so data landing in the wrong place shows up. With seed 1
// it starts 1, 8, 15, and byte 8 is 1 + 56 + 1 = 58.
std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 3));
    return v;
}

// One Intel HEX line: count, address, type, data, checksum. The count has two digits, so n must
// stay below 256; data may be null when n is 0.
std::string HexRecord(std::uint8_t type, std::uint16_t address, const std::uint8_t* data, std::size_t n) {
    char buf[16];
    std::string line = ":";
    unsigned sum = static_cast<unsigned>(n) + (address >> 8) + (address & 0xFF) + type;
    std::snprintf(buf, sizeof buf, "%02X%04X%02X", static_cast<unsigned>(n), address, type);
    line += buf;
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", data[i]);
        line += buf;
        sum += data[i];
    }
    // Two's complement of the sum, so that all bytes of the record add up to 0 modulo 256. The end
    // record has sum 1 and gets FF; a sum whose low byte is 0 gives 0x100, which the outer mask
    // turns into 00.
    std::snprintf(buf, sizeof buf, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    return line + buf;
}

std::string HexImage(const std::vector<std::uint8_t>& program, const std::vector<std::uint8_t>& config) {
    std::string text;
    // 200 bytes make twelve records of 16 and a last one of 8.
    for (std::size_t off = 0; off < program.size(); off += 16) {
        const std::size_t n = std::min<std::size_t>(16, program.size() - off);
        text += HexRecord(0, static_cast<std::uint16_t>(kProgramAddress + off), program.data() + off, n);
    }
    // For 0x300000 these are 00 and 30, giving the line :020000040030CA. It applies to the records
    // after it, so it must stand behind the program data and before the configuration data.
    const std::uint8_t upper[2] = {static_cast<std::uint8_t>(kConfigAddress >> 24),
                                   static_cast<std::uint8_t>(kConfigAddress >> 16)};
    text += HexRecord(4, 0, upper, 2);
    // The whole region goes out as a single record, which works because it is only 14 bytes long.
    text += HexRecord(0, static_cast<std::uint16_t>(kConfigAddress & 0xFFFF), config.data(), config.size());
    text += HexRecord(1, 0, nullptr, 0);
    return text;
}

// Built on first use and kept until the program ends, so references into it stay valid for every
// harness and check.
const CompactBundle& Bundle() {
    static const CompactBundle bundle = [] {
        CompactBundle b;
        b.payload["A.BIN"] = Bytes(120, 1);
        b.payload["B.BIN"] = Bytes(1, 2);
        b.payload["C.BIN"] = Bytes(100, 3);
        b.payload["Z.BIN"] = {};
        b.program = Bytes(kProgramSize, 4);
        b.config = Bytes(kConfigSize, 5);
        tool::ZipWriter zip;
        const std::string version = "Major=1\r\nMinor=62\r\n";
        // Has to agree with versionAfterReset in InstrumentConfig and with the version Mismatch
        // looks for, all 1.62.
        zip.AddFile("version.txt", std::vector<std::uint8_t>(version.begin(), version.end()));
        const std::string hex = HexImage(b.program, b.config);
        zip.AddFile("firmware.hex", std::vector<std::uint8_t>(hex.begin(), hex.end()));
        zip.AddDirectory("gaLyxFiles");
        for (const auto& [name, data] : b.payload) zip.AddFile("gaLyxFiles/" + name, data);
        b.archive = zip.Finish();
        return b;
    }();
    return bundle;
}

// The instrument starts at 1.50, older than the bundle. The order of the regions matters: the
// checks read program memory as Flash(0) and configuration as Flash(1).
sim::SimConfig InstrumentConfig(std::uint32_t bootloaderDelayMs) {
    sim::SimConfig config;
    config.version = MakeFirmwareVersion(1, 50);
    config.versionAfterReset = MakeFirmwareVersion(1, 62);
    config.regions = {{1, kProgramAddress, kProgramSize}, {3, kConfigAddress, kConfigSize}};
    config.bootloaderDelayMs = bootloaderDelayMs;
    config.eraseMs = 800;
    return config;
}

// Names the first difference from the bundle, or returns an empty string when there is none. With
// `running` set, the instrument must also have left its bootloader and run the new version.
std::string Mismatch(sim::SimInstrument& instrument, bool running) {
    const CompactBundle& b = Bundle();
    auto files = instrument.Files();
    for (const auto& [name, data] : b.payload) {
        // The empty file is never sent, so its absence is no difference.
        if (data.empty()) continue;
        if (!files.count(name)) return "missing " + name;
        if (files[name] != data) return name + " differs";
    }
    // The bytes are 50 and 1, the numbers of the version the instrument starts with (1, 50), not
    // those of the bundle (1, 62). A missing file reads as empty here and so differs too.
    if (files["FWV.txt"] != std::vector<std::uint8_t>{0x32, 0x01}) return "FWV.txt differs";
    const auto program = instrument.Flash(0);
    const auto config = instrument.Flash(1);
    // The size is tested first because std::equal takes the length from the bundle and would
    // otherwise read past the end of a shorter flash.
    if (program.size() < kProgramSize || !std::equal(b.program.begin(), b.program.end(), program.begin()))
        return "program flash differs";
    if (config.size() < kConfigSize || !std::equal(b.config.begin(), b.config.end(), config.begin()))
        return "configuration flash differs";
    if (running) {
        if (instrument.CurrentMode() != sim::SimInstrument::Mode::Application) return "not in application mode";
        if (instrument.RunningVersion() != MakeFirmwareVersion(1, 62)) return "not running 1.62";
    }
    return "";
}

// The data checks of Mismatch as a yes or no. Mode and version are left out, so an instrument
// still in its bootloader with everything written counts as complete.
bool InstrumentComplete(sim::SimInstrument& instrument) {
    const CompactBundle& b = Bundle();
    auto files = instrument.Files();
    for (const auto& [name, data] : b.payload) {
        if (data.empty()) continue;
        if (!files.count(name) || files[name] != data) return false;
    }
    if (files["FWV.txt"] != std::vector<std::uint8_t>{0x32, 0x01}) return false;
    const auto program = instrument.Flash(0);
    const auto config = instrument.Flash(1);
    return program.size() >= kProgramSize && std::equal(b.program.begin(), b.program.end(), program.begin()) &&
           config.size() >= kConfigSize && std::equal(b.config.begin(), b.config.end(), config.begin());
}

struct Harness {
    explicit Harness(const FaultCase& c) : clock(5000), bus(clock) {
        instrument = std::make_shared<sim::SimInstrument>(clock, InstrumentConfig(c.bootloaderDelayMs), c.faults);
        // 40 bytes against the 120 in the bundle, so an old copy left in place is seen as a
        // difference.
        instrument->PutFile("A.BIN", std::vector<std::uint8_t>(40, 0xEE));  // an older copy to replace
        bus.Plug(instrument);
        // Must be set before NewDialog, which passes it on to the platform.
        appData = temp.path();
        NewDialog();
        // The sink looks up dlg at each message, so it serves the second window as well. No
        // message may be delivered between CloseDialog and NewDialog, while dlg is null.
        host.SetSink([this, c](std::uint32_t m, std::uintptr_t w, std::intptr_t l) {
            // The second instrument appears just before the dialog handles the start of the push.
            // The test on `second` keeps it to one, also when another run follows.
            if (c.plugSecondInstrument && m == WM_UPDATE_EVENT && w == EV_START_PUSH && !second) {
                second = std::make_shared<sim::SimInstrument>(clock, InstrumentConfig(22000));
                bus.Plug(second);
            }
            dlg->OnMessage(m, w, l);
        });
    }
    ~Harness() { CloseDialog(); }

    // A window of its own for each run, as a user starting the updater again gets.
    void NewDialog() {
        UpdaterPlatform platform;
        platform.host = &host;
        platform.ticks = &clock;
        platform.bus = &bus;
        platform.archive = Bundle().archive;
        // Both windows of a case get the same folder, so the second one finds whatever the first
        // left there.
        platform.appDataFolder = appData;
        platform.localTime = [] { return LocalTime{}; };
        dlg = std::make_unique<CgaLyxUpdaterDlg>(platform);
    }
    // Workers are joined before the dialog is torn down, since they may still be using it. A
    // repeated call does nothing, which lets the destructor follow an explicit close.
    void CloseDialog() {
        if (!dlg) return;
        dlg->JoinWorkers();
        dlg->OnDestroy();
        dlg.reset();
    }

    // Update pressed, then the message loop and the one-second timer until the
    // final box or the simulated bound; false when it hung.
    bool Drive() {
        dlg->OnBnClickedUpdate();
        const std::uint32_t start = clock.GetTickCount();
        bool hung = false;
        // The unsigned difference stays right even if the tick count wraps around during the
        // update.
        while (host.boxes.empty() && clock.GetTickCount() - start < kBoundMs) {
            if (!host.PumpUntil([&] {
                    // Time may move only once the push worker has been joined and the timer is
                    // armed; advancing earlier would let simulated time run while the push is
                    // still at work.
                    return !host.boxes.empty() || (host.TimerArmed(kUpdateTimerId) && !dlg->pushWorker.joinable());
                })) {
                hung = true;
                break;
            }
            if (!host.boxes.empty()) break;
            clock.Advance(1000);
            dlg->OnTimer(kUpdateTimerId);
        }
        // The box can appear before the dialog is back in Idle. The result is not used here,
        // because RunCase checks the state itself.
        host.PumpUntil([this] { return dlg->updateState == Idle; });
        dlg->JoinWorkers();
        // Also true when the time bound ran out without a box, so callers must look at host.boxes
        // as well.
        return !hung;
    }
    // Longest an update may take on the simulated clock: the push, the two
    // waits, programming with every bounded transfer timing out, the check
    // after the reset, and some slack.
    static constexpr std::uint32_t kBoundMs = 31000 + 15000 + 5000 + 30000 + 30000 + 5000 + 600000;

    // Members are destroyed from the bottom up: the dialog goes first, while the bus, host and
    // clock it was given still exist. The clock stands before the bus, which is constructed from
    // it.
    test::TempFolder temp{"galyx-matrix-"};
    sim::FakeSimClock clock;
    test::FakeWindowHost host;
    sim::SimBus bus;
    std::shared_ptr<sim::SimInstrument> instrument, second;
    std::filesystem::path appData;
    std::unique_ptr<CgaLyxUpdaterDlg> dlg;
};


}  // namespace

// Labels a request for grouping and reporting. In application mode the command is the first byte,
// in the bootloader the second.
std::string PhaseOf(const sim::TranscriptLine& line) {
    if (line.bytes.empty()) return "empty";
    if (!line.bootloader) {
        switch (line.bytes[0]) {
            case 0x44: return "version";
            case 0xA0: return "push";
            case 0xB0: return "restart";
            case 0x47: return "clock";
            default: return "other";
        }
    }
    if (line.bytes.size() < 2) return "report";
    switch (line.bytes[1]) {
        case 3: return "unlock";
        case 2: return "query";
        case 4: return "erase";
        case 5: return "program";
        case 6: return "complete";
        case 8: return "reset";
        default: return "report";
    }
}

// The yardstick for BuildCases: the requests of an update in which nothing fails. It is empty if
// the dialog does not start, and then only the named scenarios remain.
std::vector<sim::TranscriptLine> CleanTranscript() {
    FaultCase clean;
    clean.kind = "clean";
    Harness h(clean);
    if (!h.dlg->OnInitDialog()) return {};
    h.dlg->OnBnClickedUpdate();
    const std::uint32_t start = h.clock.GetTickCount();
    while (h.host.boxes.empty() && h.clock.GetTickCount() - start < Harness::kBoundMs) {
        h.host.PumpUntil([&] {
            return !h.host.boxes.empty() || (h.host.TimerArmed(kUpdateTimerId) && !h.dlg->pushWorker.joinable());
        });
        if (!h.host.boxes.empty()) break;
        h.clock.Advance(1000);
        h.dlg->OnTimer(kUpdateTimerId);
    }
    // Joined before the transcript is read, so that no worker is still adding to it.
    h.dlg->JoinWorkers();
    return h.instrument->Transcript();
}

std::vector<FaultCase> BuildCases(bool everyRequest) {
    const auto transcript = CleanTranscript();
    std::vector<int> picked;
    if (everyRequest) {
        for (const auto& line : transcript) picked.push_back(line.number);
    } else {
        // First, middle and last request of each run of one phase.
        std::size_t i = 0;
        while (i < transcript.size()) {
            std::size_t j = i;
            const std::string phase = PhaseOf(transcript[i]);
            while (j + 1 < transcript.size() && PhaseOf(transcript[j + 1]) == phase) ++j;
            // A run at indices 10 to 14 gives 10, 12 and 14. A run of one gives the same index
            // three times, and the search drops the repeats.
            for (std::size_t k : {i, (i + j) / 2, j})
                if (std::find(picked.begin(), picked.end(), transcript[k].number) == picked.end())
                    picked.push_back(transcript[k].number);
            i = j + 1;
        }
    }

    std::vector<FaultCase> cases;
    for (int n : picked) {
        // Relies on transcript numbers counting from 1 without gaps.
        const std::string phase = PhaseOf(transcript[n - 1]);
        // Three cases for each picked request: ten requests make 30 cases, and the nine scenarios
        // below bring them to 39.
        for (const char* kind : {"silent", "unplug", "short"}) {
            FaultCase c;
            c.kind = kind;
            c.phase = phase;
            c.request = n;
            if (c.kind == "silent") c.faults.silentAfter = n;
            if (c.kind == "unplug") c.faults.unplugAfter = n;
            if (c.kind == "short") c.faults.shortAnswer = n;
            cases.push_back(c);
        }
    }
    auto scenario = [&](const char* name, const char* phase, auto&& set) {
        FaultCase c;
        c.kind = name;
        c.phase = phase;
        set(c);
        cases.push_back(c);
    };
    scenario("no-bootloader", "wait", [](FaultCase& c) { c.faults.noBootloader = true; });
    scenario("bootloader-at-19s", "wait", [](FaultCase& c) { c.faults.lateBootloaderMs = 19000; });
    scenario("bootloader-at-25s", "wait", [](FaultCase& c) { c.faults.lateBootloaderMs = 25000; });
    scenario("bootloader-at-32s", "wait", [](FaultCase& c) { c.faults.lateBootloaderMs = 32000; });
    // Late on every restart: a power cycle boots the old firmware and the next
    // restart is late again; Update pressed while it waits in its bootloader
    // (recovery) is the way.
    scenario("bootloader-always-at-32s", "wait", [](FaultCase& c) {
        c.bootloaderDelayMs = 32000;
        c.powerCycle = false;
    });
    scenario("bootloader-vanishes", "wait", [](FaultCase& c) { c.faults.bootloaderVanishes = true; });
    scenario("erase-never-completes", "erase", [](FaultCase& c) { c.faults.eraseNeverCompletes = true; });
    scenario("version-unanswered", "version", [](FaultCase& c) { c.faults.versionUnanswered = true; });
    scenario("second-instrument", "push", [](FaultCase& c) { c.plugSecondInstrument = true; });
    return cases;
}

// Problems of the first run go to `problem`, those of the second to `notMended`. Each early return
// leaves the later fields at their defaults.
CaseOutcome RunCase(const FaultCase& c, bool secondRun) {
    CaseOutcome out;
    Harness h(c);
    if (!h.dlg->OnInitDialog()) {
        out.problem = "the bundle did not stage";
        return out;
    }
    const bool hung = !h.Drive();
    const std::size_t requestsAtEnd = h.instrument->Transcript().size();

    out.ended = !hung && !h.host.boxes.empty();
    if (!out.ended) {
        out.problem = hung ? "no final message (hung)" : "no final message within the bounded waits";
        return out;
    }
    out.finalMessage = h.host.boxes.back().text;
    out.reportedSuccess = out.finalMessage == texts::kSuccess;
    out.instrumentComplete = InstrumentComplete(*h.instrument);

    // Only the first failing check is reported. An error for a complete instrument is accepted
    // when the fault is tied to a request, as the last answer can be lost after all data has
    // arrived; the named scenarios get no such allowance.
    if (h.host.boxes.size() != 1) out.problem = "more than one final message";
    else if (out.reportedSuccess && !out.instrumentComplete) out.problem = "success reported for an incomplete instrument";
    else if (!out.reportedSuccess && out.finalMessage != texts::kError && out.finalMessage != texts::kNoDevices)
        out.problem = "unexpected final message: " + out.finalMessage;
    else if (!out.reportedSuccess && out.instrumentComplete && c.faults.shortAnswer == 0 && c.faults.silentAfter == 0 &&
             c.faults.unplugAfter == 0)
        out.problem = "error reported for a complete instrument without any fault";
    else if (h.dlg->updateState != Idle) out.problem = "not back in Idle";
    else if (h.host.TimerArmed(kUpdateTimerId)) out.problem = "update timer still running";
    else if (h.dlg->timerId != 0) out.problem = "timer id left set";
    else if (h.dlg->Link().IsChannelOpen()) out.problem = "channel left open";
    if (!out.problem.empty()) return out;

    // Nothing the updater sends after its verdict may contradict it: an
    // instrument whose data did not all arrive must not be restarted or erased.
    const auto transcript = h.instrument->Transcript();
    if (transcript.size() != requestsAtEnd) out.problem = "requests after the final message";
    if (!out.reportedSuccess) {
        bool dataComplete = true;
        auto files = h.instrument->Files();
        for (const auto& [name, data] : Bundle().payload)
            if (!data.empty() && (!files.count(name) || files[name] != data)) dataComplete = false;
        // Bootloader lines are excluded because their first byte is not the command.
        const bool restarted = std::any_of(transcript.begin(), transcript.end(), [](const sim::TranscriptLine& l) {
            return !l.bootloader && !l.bytes.empty() && l.bytes[0] == 0xB0;
        });
        if (!dataComplete && restarted) out.problem = "restarted into the bootloader with data missing";
    }
    if (h.second && !h.second->Transcript().empty()) out.problem = "the second instrument was touched";
    const auto violations = h.instrument->Violations();
    // Fills in only when nothing else was found, while the checks above overwrite one another and
    // the last one wins.
    if (out.problem.empty() && !violations.empty()) out.problem = "wire violation: " + violations.front();
    if (!out.problem.empty() || !secondRun) return out;

    // Turned off and on, and the updater started once more: whatever broke the
    // first run, the instrument must end exactly as the bundle says.
    out.secondRun = true;
    // The old window must be gone before the instrument is switched off and a new dialog takes its
    // place.
    h.CloseDialog();
    if (c.powerCycle) {
        h.instrument->PowerCycle();
    } else {
        // Longer than the 32 seconds that the scenario without a power cycle needs for its
        // bootloader to appear.
        h.clock.Advance(60000);  // the user comes back to it a minute later
    }
    // A box left from the first run would end Drive's loop at once and be taken for the second
    // message; old questions would count as an offer of recovery.
    h.host.boxes.clear();
    h.host.questions.clear();
    h.host.answerYes = true;
    h.NewDialog();
    if (!h.dlg->OnInitDialog()) {
        out.notMended = "the second run did not start";
        return out;
    }
    const bool secondHung = !h.Drive();
    out.recoveryOffered = !h.host.questions.empty();
    out.secondMessage = h.host.boxes.empty() ? std::string() : h.host.boxes.back().text;
    if (secondHung) {
        out.notMended = "the second run hung";
    } else if (out.secondMessage != texts::kSuccess && out.secondMessage != texts::kUpToDate) {
        out.notMended = "the second run ended with: " + (out.secondMessage.empty() ? "no message" : out.secondMessage);
    } else {
        out.notMended = Mismatch(*h.instrument, true);
    }
    // The first run returned early on any violation, so one found here comes from the second.
    if (out.notMended.empty() && !h.instrument->Violations().empty())
        out.notMended = "wire violation: " + h.instrument->Violations().front();
    return out;
}

std::string MismatchWithBundle(sim::SimInstrument& instrument, bool running) { return Mismatch(instrument, running); }

// Refers to the static bundle, so callers may keep the reference.
const std::vector<std::uint8_t>& MatrixArchive() { return Bundle().archive; }

sim::SimConfig MatrixInstrument(std::uint32_t bootloaderDelayMs) { return InstrumentConfig(bootloaderDelayMs); }

}  // namespace galyx::reliability
