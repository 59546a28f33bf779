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

// The instrument's memory against the bundle: empty when every payload file,
// the marker, the flash and the running firmware are as the bundle says.
std::string MismatchWithBundle(sim::SimInstrument& instrument);

// The compact bundle the matrix updates with.
const std::vector<std::uint8_t>& MatrixArchive();
sim::SimConfig MatrixInstrument(std::uint32_t bootloaderDelayMs = 22000);

}  // namespace galyx::reliability
