#pragma once
// One function per command of galyx-updater-cli, each on the run's fleet and
// report; the bundle is staged and, for the commands that update, the lock held.
#include "app/cli/CliCommandLine.h"
#include "app/cli/ConsoleUpdater.h"
#include "common/BundleManifest.h"

namespace galyx {

class Fleet;
class Report;

struct CommandRun {
    const CliPlatform& platform;
    const BundleManifest& manifest;
    Fleet& fleet;
    Report& report;
};

// No USB at all: says why; true when the command cannot run.
bool UsbUnusable(const CliPlatform& platform);

int ListCommand(CommandRun& run, bool json);
int UpdateCommand(CommandRun& run, const CliCommand& command);
int RecoverCommand(CommandRun& run, const CliCommand& command);
int WatchCommand(CommandRun& run, bool json);
int InfoCommand(const CliPlatform& platform, const BundleManifest& manifest, bool json);

// What the console says when nothing is connected.
inline constexpr const char* kNoneConnected = "no VARNEX gaLyx device is connected";

}  // namespace galyx
