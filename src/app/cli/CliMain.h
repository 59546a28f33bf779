#pragma once
#include <string>
#include <vector>

#include "app/cli/ConsoleUpdater.h"

namespace galyx {

// galyx-updater-cli's main after the platform's own start: parses `args`
// (without the program's name), reports a usage error with a one-line reason
// and the usage on the error stream, and runs the command on `platform`.
int CliMain(const std::vector<std::string>& args, const CliPlatform& platform);

// A platform on this process's console: standard output and error, the
// terminal as PrepareConsole finds it, lines read from standard input.
CliPlatform ConsolePlatform(IDeviceBus& bus, ITickSource& ticks, ILoopTime& loopTime, RunLog* log,
                            IInterruptSource* interrupts);

// How the console presents itself to the program.
struct ConsoleInfo {
    bool outIsTerminal = false;  // standard output is a terminal that takes redraws in place
    bool inIsTerminal = false;
};
// Readies the console (UTF-8 output, redraws where they work) and tells what it is.
ConsoleInfo PrepareConsole();

// The size of the terminal that standard output goes to, as it is now (it
// follows a resize); 80x24 where it cannot be told.
TerminalSize QueryTerminalSize();

}  // namespace galyx
