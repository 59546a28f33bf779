#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/SimInstrument.h"

namespace galyx::sim {

// What galyx-updater-sim was asked to do.
struct SimOptions {
    bool console = false;
    std::optional<std::filesystem::path> bundle;  // else the embedded sample
    int instruments = 1;
    SimConfig config;  // every instrument's, before the per-instrument settings below
    SimFaults faults;
    // Versions in plug order; the last one also serves the instruments after it.
    std::vector<FirmwareVersion> versions;
    // Settings for one instrument (its index from 0) or, with index -1, for all.
    std::vector<std::pair<int, std::function<void(SimConfig&, SimFaults&)>>> perInstrument;
    // Version reported after the bootloader's reset; 0: the bundle's.
    FirmwareVersion versionAfterReset = 0;
    bool noLocation = false;     // the bus reports no locations
    bool noSerial = false;       // the instruments report no serial number
    std::uint32_t latencyMs = 0;  // per request or report written
    bool answerYes = true;       // console run: the answer to a question box
    std::optional<std::filesystem::path> logFile;
    std::optional<std::filesystem::path> historyFile;  // else where the console updater keeps it
    // After "cli": the console updater's own command line.
    bool cli = false;
    std::vector<std::string> cliArgs;
    double timeScale = 1.0;
    std::optional<std::filesystem::path> stateIn;
    std::optional<std::filesystem::path> stateOut;
    std::optional<std::filesystem::path> appData;
    // Each instrument is pulled out once its update has ended and a fresh one
    // plugged in at its place this many ms later (a bench over time).
    std::optional<std::uint32_t> replugGapMs;
    bool closeWhenShown = false;  // window run only: end as soon as it is shown (start-up timing)
    bool help = false;
    bool version = false;  // print the program's name and version, nothing else
};

// The configuration of instrument `index` (from 0), for a bundle of `bundleVersion`.
std::pair<SimConfig, SimFaults> InstrumentSetup(const SimOptions& options, int index, FirmwareVersion bundleVersion);

// The serial number instrument `index` (from 0) reports: GLX00001, GLX00002, ...
std::string SimSerial(int index);

// Where instrument `index` (from 0) keeps its state under a --state-in/--state-out folder.
std::filesystem::path InstrumentStateFolder(const std::filesystem::path& dir, int index);

// Parses the command line; nullopt with `error` set on a bad option.
std::optional<SimOptions> ParseSimOptions(int argc, const char* const* argv, std::string& error);

extern const char* const kSimUsage;

}  // namespace galyx::sim
