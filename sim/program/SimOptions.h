#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "sim/SimInstrument.h"

namespace galyx::sim {

// What galyx-updater-sim was asked to do.
struct SimOptions {
    bool console = false;
    std::optional<std::filesystem::path> bundle;  // else the embedded sample
    int instruments = 1;
    SimConfig config;
    SimFaults faults;
    double timeScale = 1.0;
    std::optional<std::filesystem::path> stateOut;
    std::optional<std::filesystem::path> appData;
    bool closeWhenShown = false;  // window run only: end as soon as it is shown (start-up timing)
    bool help = false;
    bool version = false;  // print the program's name and version, nothing else
};

// Parses the command line; nullopt with `error` set on a bad option.
std::optional<SimOptions> ParseSimOptions(int argc, const char* const* argv, std::string& error);

extern const char* const kSimUsage;

}  // namespace galyx::sim
