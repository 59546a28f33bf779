#pragma once
// Whole updates through the real controller and workers against a simulated
// instrument with one fault injected, on the fake clock. Shared by the
// reduced matrix in the test suite and the full `fault-matrix` program.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/SimInstrument.h"

namespace galyx::reliability {

struct FaultCase {
    std::string kind;   // "silent", "unplug", "short", or a named scenario
    std::string phase;  // where the fault strikes
    int request = 0;    // transcript number it strikes at (0 for scenarios)
    sim::SimFaults faults;
    std::uint32_t bootloaderDelayMs = 22000;
    bool plugSecondInstrument = false;  // another instrument arrives mid-push
    // The run after the fault follows a power cycle; without, the instrument is
    // left as the first run left it (the way for one whose bootloader is late
    // on every restart).
    bool powerCycle = true;
};

struct CaseOutcome {
    bool ended = false;            // a final message came within the bounds
    bool reportedSuccess = false;  // "successfully updated"
    bool instrumentComplete = false;  // every payload byte, the marker and the flash
    std::string finalMessage;
    std::string problem;  // empty when the case held every rule

    // After the instrument was turned off and on and the updater run once
    // more (Yes to recovery when asked): what that run ended with, and what
    // keeps the instrument from holding the bundle exactly (empty: nothing).
    bool secondRun = false;
    bool recoveryOffered = false;
    std::string secondMessage;
    std::string notMended;
};

// The clean run's transcript, numbered as the faults count requests.
std::vector<sim::TranscriptLine> CleanTranscript();

// Phase of a request of the clean run, by its bytes.
std::string PhaseOf(const sim::TranscriptLine& line);

// Every request index x {silent, unplug, short} (when `everyRequest`), or the
// first, middle and last request of each phase; plus the named scenarios.
std::vector<FaultCase> BuildCases(bool everyRequest);

// One update with the fault; with `secondRun`, the power cycle and the run after it.
CaseOutcome RunCase(const FaultCase& c, bool secondRun = true);

// Two instruments updated at once by the console updater (update --all),
// the fault on the first; then that one power-cycled and `update` or
// `recover` run again for it alone. Both must end exactly as the bundle
// says, and the second run must not touch the healthy one.
CaseOutcome RunPairCase(const FaultCase& c);

// The instrument's memory against the bundle: empty when every payload file,
// the marker and the flash are as the bundle says, and (with `running`) it
// runs the bundle's firmware in application mode.
std::string MismatchWithBundle(sim::SimInstrument& instrument, bool running = true);

// The compact bundle the matrix updates with.
const std::vector<std::uint8_t>& MatrixArchive();
sim::SimConfig MatrixInstrument(std::uint32_t bootloaderDelayMs = 22000);

}  // namespace galyx::reliability
