#include "app/cli/CliMain.h"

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

}  // namespace galyx
