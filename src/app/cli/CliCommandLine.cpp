/*
 * Parses the console updater's arguments into a CliCommand, or into a one-line error. The first
 * argument picks the verb, AllowedFor tells which options go with it, and one loop reads the rest,
 * checking each value as it comes. Options that exclude each other are compared after the loop,
 * when all have been seen. Nothing is carried out here; the usage text describes the same verbs
 * and options and has to change along with the parser.
 */
#include "app/cli/CliCommandLine.h"

#include <cerrno>
#include <cstdlib>

#include "history/History.h"

namespace galyx {

// The exit statuses at the end repeat the CliExit values, so a change to either needs the other.
const char* const kCliUsage =
    "usage: galyx-updater-cli list [--json]\n"
    "       galyx-updater-cli update [--all | --location LOC] [--wait SECONDS] [--json]\n"
    "       galyx-updater-cli watch [--json]\n"
    "       galyx-updater-cli recover [--all | --location LOC] [--yes]\n"
    "       galyx-updater-cli info [--json]\n"
    "       galyx-updater-cli history [--serial S] [--since DATE] [--json | --csv]\n"
    "       galyx-updater-cli --help | --version\n"
    "\n"
    "Updates VARNEX gaLyx instruments with the firmware and display files this\n"
    "program carries.\n"
    "\n"
    "Commands:\n"
    "  list      every connected instrument: location, mode, firmware version, and\n"
    "            whether it needs this bundle\n"
    "  update    the first instrument that needs the update, as the window does;\n"
    "            --all: every one that needs it, all at once; --location LOC: that one\n"
    "  watch     keep running and update every instrument that needs it as soon as it\n"
    "            is connected, until Ctrl-C\n"
    "  recover   install the firmware on instruments waiting in their bootloader;\n"
    "            --all: every one that waits (as without --location)\n"
    "  info      the bundle: version, image, its address ranges, the files, the push time\n"
    "  history   every update recorded on this computer: when, which instrument, its\n"
    "            versions and the result\n"
    "\n"
    "Options:\n"
    "  --all             update every instrument that needs it, in parallel; recover:\n"
    "                    every instrument that waits in its bootloader\n"
    "  --location LOC    only the instrument at this USB location (as list shows it)\n"
    "  --wait SECONDS    with no instrument connected yet, wait this long for one\n"
    "  --json            print JSON on standard output (progress goes to standard error)\n"
    "  --yes             recover without asking\n"
    "  --serial S        history: only the instrument with serial number S\n"
    "  --since DATE      history: from DATE on (2026-12-18 or 2026-12-18T14:30)\n"
    "  --csv             history: CSV for a spreadsheet, with a header row\n"
    "  --help            this text\n"
    "  --version         the program's version\n"
    "\n"
    "Exit status: 0 every chosen instrument updated, 1 at least one failed, 2 nothing\n"
    "to do (no instrument, or all up to date), 3 cannot extract update files or another\n"
    "updater is running or the history cannot be read, 64 usage error.\n";

namespace {

// Which options a verb accepts. `history` covers three at once: --serial, --since and --csv.
struct Allowed {
    bool all = false, location = false, wait = false, json = false, yes = false, history = false;
};

// The braces fill the fields by position: all, location, wait, json, yes, history. A shorter list
// leaves the rest false, so a new field belongs at the end, or every row here must be adjusted.
Allowed AllowedFor(CliCommand::Verb verb) {
    switch (verb) {
        case CliCommand::Verb::List:
        case CliCommand::Verb::Info:
        case CliCommand::Verb::Watch: return {false, false, false, true, false};
        case CliCommand::Verb::Update: return {true, true, true, true, false};
        case CliCommand::Verb::Recover: return {true, true, false, false, true};
        case CliCommand::Verb::History: return {false, false, false, true, false, true};
        // Help and Version take no options and return from the parser before this is asked.
        default: return {};
    }
}

}  // namespace

// `error` is written only when parsing fails; on success the caller's string keeps what it held.
std::optional<CliCommand> ParseCliCommand(const std::vector<std::string>& args, std::string& error) {
    CliCommand command;
    if (args.empty()) {
        error = "no command given";
        return std::nullopt;
    }
    const std::string& verb = args[0];
    if (verb == "--help" || verb == "-h" || verb == "help") {
        command.verb = CliCommand::Verb::Help;
    } else if (verb == "--version") {
        command.verb = CliCommand::Verb::Version;
    } else if (verb == "list") {
        command.verb = CliCommand::Verb::List;
    } else if (verb == "update") {
        command.verb = CliCommand::Verb::Update;
    } else if (verb == "watch") {
        command.verb = CliCommand::Verb::Watch;
    } else if (verb == "recover") {
        command.verb = CliCommand::Verb::Recover;
    } else if (verb == "info") {
        command.verb = CliCommand::Verb::Info;
    } else if (verb == "history") {
        command.verb = CliCommand::Verb::History;
    } else {
        error = "unknown command: " + verb;
        return std::nullopt;
    }
    // These two end the parse here, so even a valid option after them, as in "--help --json", is a
    // usage error.
    if (command.verb == CliCommand::Verb::Help || command.verb == CliCommand::Verb::Version) {
        if (args.size() > 1) {
            error = "unexpected argument: " + args[1];
            return std::nullopt;
        }
        return command;
    }

    const Allowed allowed = AllowedFor(command.verb);
    // The index also moves inside `value`, which consumes the following argument for options
    // written as two words.
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> inlineValue;
        // Splits at the first '=' only, so "--location=a=b" gives the value "a=b". "--location="
        // gives a value that is present but empty, which is why the text options test for
        // emptiness themselves.
        if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
            inlineValue = arg.substr(arg.find('=') + 1);
            arg = arg.substr(0, arg.find('='));
        }
        // Prefers the inline value, else takes the next argument as it stands, even one that
        // begins with dashes. It sets `error` itself, so callers only return.
        auto value = [&](std::string& out) {
            if (inlineValue) {
                out = *inlineValue;
            } else if (i + 1 < args.size()) {
                out = args[++i];
            } else {
                error = arg + " needs a value";
                return false;
            }
            return true;
        };
        // Returns nullopt, so a branch can report the error and leave the parser in one statement.
        // `arg` has lost any inline value by now, so the message names just the option.
        auto notHere = [&] {
            error = arg + " does not go with " + verb;
            return std::nullopt;
        };
        // A flag takes no value: "--all=yes" matches none of the flag branches and ends as an
        // unknown option.
        const bool flag = !inlineValue;
        if (arg == "--all" && flag) {
            if (!allowed.all) return notHere();
            command.all = true;
        } else if (arg == "--json" && flag) {
            if (!allowed.json) return notHere();
            command.json = true;
        } else if (arg == "--csv" && flag) {
            if (!allowed.history) return notHere();
            command.csv = true;
        } else if (arg == "--serial") {
            // Whether the option fits the verb is settled before its value is read, so "list
            // --serial" is told that it does not belong rather than that a value is missing.
            if (!allowed.history) return notHere();
            std::string v;
            if (!value(v)) return std::nullopt;
            if (v.empty()) {
                error = "--serial needs a serial number";
                return std::nullopt;
            }
            command.serial = v;
        } else if (arg == "--since") {
            if (!allowed.history) return notHere();
            std::string v;
            if (!value(v)) return std::nullopt;
            // The parse serves only as a check; the text is stored as given and its result is
            // dropped.
            if (!HistorySince::Parse(v)) {
                error = "--since needs a date, YYYY-MM-DD with an optional THH:MM[:SS] and offset: " + v;
                return std::nullopt;
            }
            command.since = v;
        } else if (arg == "--yes" && flag) {
            if (!allowed.yes) return notHere();
            command.yes = true;
        } else if (arg == "--location") {
            if (!allowed.location) return notHere();
            std::string v;
            if (!value(v)) return std::nullopt;
            if (v.empty()) {
                error = "--location needs a location";
                return std::nullopt;
            }
            command.location = v;
        } else if (arg == "--wait") {
            if (!allowed.wait) return notHere();
            std::string v;
            if (!value(v)) return std::nullopt;
            char* end = nullptr;
            errno = 0;
            const unsigned long seconds = std::strtoul(v.c_str(), &end, 10);
            // strtoul accepts a minus sign and negates in unsigned arithmetic, so a leading one is
            // refused here. A leftover at `end` rejects "10s", errno catches a number too large
            // for the type, and the last test admits 86400 but not 86401. The empty string needs
            // its own test because strtoul turns it into 0 without an error.
            if (v.empty() || v[0] == '-' || *end != '\0' || errno != 0 || seconds > 86400) {
                error = "--wait needs a number of seconds (0 to 86400): " + v;
                return std::nullopt;
            }
            // The limit of 86400 makes the narrowing lossless.
            command.waitSeconds = static_cast<unsigned>(seconds);
        } else {
            // Quotes the argument as typed, inline value included; no value was consumed on this
            // path, so `i` still points at it.
            error = "unknown option for " + verb + ": " + args[i];
            return std::nullopt;
        }
    }
    // Checked after the loop so that the order of the two options does not matter. Repeating a
    // single option is accepted, and its last value wins.
    if (command.all && command.location) {
        error = "--all and --location exclude each other";
        return std::nullopt;
    }
    if (command.json && command.csv) {
        error = "--json and --csv exclude each other";
        return std::nullopt;
    }
    return command;
}

}  // namespace galyx
