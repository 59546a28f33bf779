// The fault matrix for the console updater: two instruments side by side, a
// fault on one of them, on the stepped clock.
#include <nlohmann/json.hpp>

#include <sstream>

#include "FaultMatrix.h"
#include "app/cli/CliMain.h"
#include "sim/SimBus.h"
#include "sim/SimClock.h"
#include "support/FakeLoopTime.h"
#include "support/TempFolder.h"

namespace galyx::reliability {

// Runs the console updater twice over two simulated instruments that share one bus and one stepped
// clock. The first run updates both with the fault on "usb 1-1"; its JSON is compared with each
// instrument's memory, with the exit code and with the wire violations. The first broken rule goes
// into `problem` and ends the case with `secondRun` still false. Otherwise the faulty instrument
// is restarted or left waiting, and a second run addressed to it alone fills `notMended` if
// anything still differs from the bundle.
CaseOutcome RunPairCase(const FaultCase& c) {
    CaseOutcome out;
    test::TempFolder appData("galyx-pair-");
    sim::SteppedSimClock clock(5000);
    sim::SimBus bus(clock);
    test::FakeLoopTime loopTime(clock);
    std::ostringstream text, errors;
    CliPlatform platform;
    platform.bus = &bus;
    platform.ticks = &clock;
    platform.loopTime = &loopTime;
    platform.localTime = [] { return LocalTime{}; };
    platform.archive = MatrixArchive();
    platform.appDataFolder = appData.path();
    platform.out = &text;
    platform.err = &errors;

    std::shared_ptr<sim::SimInstrument> faulty, healthy;
    platform.afterStaging = [&](const BundleManifest&) {
        // The same platform serves both runs, so a later call of this hook must keep the
        // instruments, or the second run would meet fresh ones instead of what the fault left
        // behind.
        if (faulty) return;
        sim::SimConfig config = MatrixInstrument(c.bootloaderDelayMs);
        config.location = "usb 1-1";
        faulty = std::make_shared<sim::SimInstrument>(clock, config, c.faults);
        config = MatrixInstrument();
        config.location = "usb 1-2";
        healthy = std::make_shared<sim::SimInstrument>(clock, config);
        for (auto* instrument : {&faulty, &healthy}) {
            (*instrument)->PutFile("A.BIN", std::vector<std::uint8_t>(40, 0xEE));  // an older copy to replace
            bus.Plug(*instrument);
        }
    };

    const int first = CliMain({"update", "--all", "--json"}, platform);
    nlohmann::json results;
    try {
        results = nlohmann::json::parse(text.str());
    } catch (const std::exception&) {
        out.problem = "the first run printed no JSON (exit " + std::to_string(first) + ")";
        return out;
    }
    out.ended = true;
    for (const auto& r : results) {
        const bool isFaulty = r.at("location") == "usb 1-1";
        const bool updated = r.at("result") == "updated";
        // Stays false when the results hold no entry for the faulty location.
        if (isFaulty) out.reportedSuccess = updated;
        // Updated means every byte taken; whether it came back is `verified`.
        if (updated && MismatchWithBundle(isFaulty ? *faulty : *healthy, false) != "")
            out.problem = std::string(isFaulty ? "the faulty" : "the healthy") + " instrument reported updated but is not";
    }
    out.instrumentComplete = MismatchWithBundle(*faulty, false).empty();
    if (out.problem.empty() && MismatchWithBundle(*healthy) != "")
        out.problem = "the healthy instrument was not updated: " + MismatchWithBundle(*healthy);
    // The healthy instrument has passed by now, so the exit code depends on the faulty one alone:
    // kCliUpdated exactly when that one was reported updated.
    if (out.problem.empty() && (first == kCliUpdated) != out.reportedSuccess)
        out.problem = "exit " + std::to_string(first) + " does not match the outcome";
    for (const auto& i : {faulty, healthy})
        if (out.problem.empty() && !i->Violations().empty()) out.problem = "wire violation: " + i->Violations().front();
    if (!out.problem.empty()) return out;

    // The faulty one turned off and on, and the updater run for it alone.
    out.secondRun = true;
    // A transcript that has not grown by the end proves that the second run sent the healthy
    // instrument no request.
    const std::size_t healthyRequests = healthy->Transcript().size();
    if (c.powerCycle) {
        faulty->PowerCycle();
    } else {
        clock.Advance(clock.GetTickCount() + 60000, false);  // the user comes back to it a minute later
    }
    // Read only after the restart or the wait, since either can change the mode; it decides
    // between `recover` and `update`.
    const bool inBootloader = faulty->CurrentMode() == sim::SimInstrument::Mode::Bootloader;
    out.recoveryOffered = inBootloader;
    // Drops the first run's JSON so that a failure message quotes the second run only.
    text.str("");
    const int second = inBootloader ? CliMain({"recover", "--location", "usb 1-1", "--yes"}, platform)
                                    : CliMain({"update", "--location", "usb 1-1"}, platform);
    out.secondMessage = "exit " + std::to_string(second);
    // Nothing to do is as good as updated here, because the memory comparison below still has to
    // find the whole bundle in place and the firmware running.
    if (second != kCliUpdated && second != kCliNothingToDo) {
        out.notMended = "the second run ended with exit " + std::to_string(second) + ": " + text.str();
    } else if (const std::string m = MismatchWithBundle(*faulty); !m.empty()) {
        out.notMended = "the faulty instrument: " + m;
    } else if (const std::string m = MismatchWithBundle(*healthy); !m.empty()) {
        out.notMended = "the healthy instrument: " + m;
    } else if (healthy->Transcript().size() != healthyRequests) {
        out.notMended = "the second run touched the healthy instrument";
    } else if (!faulty->Violations().empty()) {
        out.notMended = "wire violation: " + faulty->Violations().front();
    }
    return out;
}

}  // namespace galyx::reliability
