#pragma once
#include "app/cli/CliCommandLine.h"
#include "app/cli/ConsoleUpdater.h"

namespace galyx {

// galyx-updater-cli history: the records of platform.historyFile that the
// command's --serial and --since let through, as a table, JSON or CSV on the
// output stream; warnings about lines that are not whole records on the error
// stream. Returns 0 when it showed a record, 2 when there was none to show,
// 3 when the history cannot be read.
int RunHistoryCommand(const CliCommand& command, const CliPlatform& platform);

}  // namespace galyx
