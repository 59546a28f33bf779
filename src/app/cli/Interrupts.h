#pragma once
#include <memory>

#include "app/cli/ConsoleUpdater.h"

namespace galyx {

// Ctrl-C of this process's console: SIGINT and SIGTERM on Linux, the console's
// control events on Windows.
std::unique_ptr<IInterruptSource> CreateConsoleInterrupts();

}  // namespace galyx
