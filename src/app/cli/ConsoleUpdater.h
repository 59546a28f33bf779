#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/cli/CliCommandLine.h"
#include "app/cli/LiveDisplay.h"
#include "app/console/ConsoleLoop.h"
#include "common/BundleManifest.h"
#include "common/LocalTime.h"
#include "common/TickSource.h"

namespace galyx {

class IDeviceBus;
class RunLog;

// Ctrl-C (and the console's close) as the platform reports it.
class IInterruptSource {
public:
    virtual ~IInterruptSource() = default;
    // From now on `onInterrupt` is called, on any thread, once per interrupt.
    virtual void Start(std::function<void()> onInterrupt) = 0;
    // No call of `onInterrupt` is made after this returns.
    virtual void Stop() = 0;
};

// What the console updater needs from the platform.
struct CliPlatform {
    IDeviceBus* bus = nullptr;
    ITickSource* ticks = nullptr;
    ILoopTime* loopTime = nullptr;  // how the loop waits: real time, or a test's fake clock
    LocalTimeSource localTime;      // defaults to the system's local time
    std::span<const std::uint8_t> archive;
    std::filesystem::path appDataFolder;  // where the work folder and the instance lock live
    RunLog* log = nullptr;
    std::filesystem::path historyFile;  // the record of every update (QueryHistoryFile)
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
    bool outIsTerminal = false;  // progress redrawn in place
    std::function<TerminalSize()> terminalSize;  // the terminal's size now, for the live display
    bool inIsTerminal = false;   // recover may ask
    std::function<std::optional<std::string>()> readLine;  // one line of standard input; nullopt at its end
    IInterruptSource* interrupts = nullptr;                // may be null: Ctrl-C is not handled
    std::string programName = "galyx-updater-cli";
    // What the folder queries had to say (root with another user's HOME), for the log.
    std::vector<std::string> folderNotes;
    // Runs once the bundle is staged (the simulator plugs its instruments in then).
    std::function<void(const BundleManifest&)> afterStaging;
};

// Runs one command of galyx-updater-cli on the calling thread and returns
// its exit status (CliExit).
int RunConsoleUpdater(const CliCommand& command, const CliPlatform& platform);

}  // namespace galyx
