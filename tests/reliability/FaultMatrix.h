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
};

struct CaseOutcome {
    bool ended = false;            // a final message came within the bounds
    bool reportedSuccess = false;  // "successfully updated"
    bool instrumentComplete = false;  // every payload byte, the marker and the flash
    std::string finalMessage;
    std::string problem;  // empty when the case held every rule
};

// The clean run's transcript, numbered as the faults count requests.
std::vector<sim::TranscriptLine> CleanTranscript();

// Phase of a request of the clean run, by its bytes.
std::string PhaseOf(const sim::TranscriptLine& line);

// Every request index x {silent, unplug, short} (when `everyRequest`), or the
// first, middle and last request of each phase; plus the named scenarios.
std::vector<FaultCase> BuildCases(bool everyRequest);

CaseOutcome RunCase(const FaultCase& c);

}  // namespace galyx::reliability
