#pragma once
#include <optional>
#include <string>
#include <vector>

namespace galyx {

// What galyx-updater-cli was asked to do.
struct CliCommand {
    enum class Verb { List, Update, Watch, Recover, Info, History, Help, Version } verb = Verb::Help;
    bool all = false;                    // update --all
    std::optional<std::string> location;  // update/recover --location LOC
    unsigned waitSeconds = 0;            // update --wait SECONDS
    bool json = false;
    bool yes = false;  // recover --yes
    // history
    std::optional<std::string> serial;  // --serial S
    std::optional<std::string> since;   // --since DATE, as given (checked to be a date)
    bool csv = false;                   // --csv
};

// The arguments after the program's name; nullopt with a one-line `error`
// for a usage error.
std::optional<CliCommand> ParseCliCommand(const std::vector<std::string>& args, std::string& error);

extern const char* const kCliUsage;

// The console updater's exit status.
enum CliExit : int {
    kCliUpdated = 0,       // every chosen instrument updated (or the command did its job)
    kCliFailed = 1,        // at least one failed
    kCliNothingToDo = 2,   // no instrument, or all up to date
    kCliCannotStart = 3,   // cannot extract update files, another updater is running, or the history cannot be read
    kCliUsageError = 64,
};

}  // namespace galyx
