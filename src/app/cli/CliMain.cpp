/*
 * Connects the command line to the console updater: CliMain parses the arguments and either prints
 * the error with the usage text or hands the command on, and ConsolePlatform builds the platform
 * it runs on from the process's standard streams.
 */
#include "app/cli/CliMain.h"

#include <iostream>
#include <ostream>

namespace galyx {

int CliMain(const std::vector<std::string>& args, const CliPlatform& platform) {
    std::string error;
    const std::optional<CliCommand> command = ParseCliCommand(args, error);
    if (!command) {
        *platform.err << platform.programName << ": " << error << "\n\n" << kCliUsage;
        return kCliUsageError;
    }
    return RunConsoleUpdater(*command, platform);
}

// The platform keeps the addresses of the arguments, so the bus, ticks and loop time must outlive
// it.
CliPlatform ConsolePlatform(IDeviceBus& bus, ITickSource& ticks, ILoopTime& loopTime, RunLog* log,
                            IInterruptSource* interrupts) {
    const ConsoleInfo console = PrepareConsole();
    CliPlatform platform;
    platform.bus = &bus;
    platform.ticks = &ticks;
    platform.loopTime = &loopTime;
    platform.log = log;
    platform.out = &std::cout;
    platform.err = &std::cerr;
    platform.outIsTerminal = console.outIsTerminal;
    platform.terminalSize = &QueryTerminalSize;
    platform.inIsTerminal = console.inIsTerminal;
    platform.readLine = []() -> std::optional<std::string> {
        std::string line;
        // Nullopt means the input has ended, which differs from an empty line.
        if (!std::getline(std::cin, line)) return std::nullopt;
        // getline removes only the line feed, so the carriage return of a CRLF ending is dropped
        // here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    };
    platform.interrupts = interrupts;
    return platform;
}

}  // namespace galyx
