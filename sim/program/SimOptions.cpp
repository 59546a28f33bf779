/*
 * Turns the command line into a SimOptions, and a SimOptions into the configuration and faults of
 * one instrument. Parsing runs left to right and stops at the first error, leaving its text in the
 * caller's string. Options that may concern a single instrument are not applied while parsing:
 * they are stored as pairs of target index and function, with -1 for all instruments.
 * InstrumentSetup later runs the matching ones on copies of the shared settings, so their order on
 * the command line decides which of two conflicting ones holds.
 */
#include "SimOptions.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include "common/MemoryRegion.h"
#include "common/Texts.h"

namespace galyx::sim {

// The defaults quoted here are plain text. A changed default, such as the 3000 that --replug sets
// in ParseSimOptions, has to be changed here as well.
const char* const kSimUsage =
    "usage: galyx-updater-sim [options]\n"
    "       galyx-updater-sim [options] cli COMMAND [cli options]\n"
    "The VARNEX gaLyx firmware updater against a simulated instrument; with \"cli\",\n"
    "the console updater (galyx-updater-cli) against the simulated instruments.\n"
    "\n"
    "  --console                 no window: status, progress and messages on the terminal;\n"
    "                            Update is pressed once; exit 0 updated, 1 failed,\n"
    "                            2 nothing to update, 3 cannot extract update files\n"
    "  --bundle FILE             stage this archive instead of the embedded one\n"
    "  --instrument-version X.Y[,X.Y...]\n"
    "                            firmware versions of the instruments in plug order, the\n"
    "                            last one repeating (default 1.50)\n"
    "  --instruments N           number of instruments on the bus (default 1), at\n"
    "                            the locations usb 1-1, usb 1-2, ...\n"
    "  --no-instrument           no instrument on the bus\n"
    "  --no-location             the bus reports no locations\n"
    "  --no-serial               the instruments have no USB serial number (default:\n"
    "                            GLX00001, GLX00002, ... in plug order)\n"
    "  --latency-ms N            every request or report takes N ms of the clock, as the\n"
    "                            USB frames of a real link do (default 0)\n"
    "  --start-in-bootloader[=N,...]\n"
    "                            the instruments (all, or those numbered from 1) wait in\n"
    "                            their bootloader, as after an update that broke off\n"
    "  --version-after-reset X.Y version reported after the bootloader's reset\n"
    "                            (default: the bundle's)\n"
    "  --return-delay-ms N       the bootloader's reset to application mode (default 2000)\n"
    "  --no-return               the instrument stays away after the bootloader's reset\n"
    "  --open-fails [N:]REASON   opening the instrument fails: access-denied, busy, other\n"
    "  --family N                bootloader device family (default 1)\n"
    "  --packet N                bootloader bytes per packet (default 56)\n"
    "  --memory-map TYPE:ADDR:SIZE,...\n"
    "                            bootloader regions, e.g. 1:0x1000:0x1F000,3:0x300000:0xE\n"
    "  --erase-ms N              time the erase takes (default 1500)\n"
    "  --bootloader-delay-ms N   restart request to bootloader on the bus (default 22000)\n"
    "  --fault [N:]FAULT         inject a fault (repeatable; N: only instrument N, from 1):\n"
    "                            silent-after=N, unplug-after=N, short-answer=N,\n"
    "                            no-bootloader, bootloader-vanishes[=MS],\n"
    "                            version-unanswered, erase-never-completes,\n"
    "                            bootloader-late=MS (this once; a power cycle ends any fault)\n"
    "  --time-scale N            run the clocks and timers N times faster\n"
    "  --state-in DIR            start the instruments from a state written by --state-out:\n"
    "                            file store and flash as left, as after a power cycle\n"
    "  --state-out DIR           write the instruments' file store, flash, firmware and\n"
    "                            transcript to DIR after the run (instrument 1 in DIR,\n"
    "                            instrument N > 1 in DIR/instrument-N)\n"
    "  --app-data DIR            application-data folder to stage in\n"
    "  --replug[=MS]             a bench over time: pull each instrument out once its update\n"
    "                            has ended and plug a fresh one in at its place MS later\n"
    "                            (default 3000)\n"
    "  --close-when-shown        window run: close the window as soon as it is shown (times start-up)\n"
    "  --answer yes|no           console run: the answer to a question box (default yes)\n"
    "  --log FILE                append the run's log to FILE\n"
    "  --history FILE            the history of updates, written and read (default\n"
    "                            $XDG_STATE_HOME/gaLyxUpdate-history.jsonl, as the updater's)\n"
    "  --version                 print the program's name and version\n"
    "  --help                    this text\n";

namespace {

// Accepts a whole text as a number from 0 to `max` and writes `value` only on success. Base 0 lets
// the prefix choose the notation: 0x1F000 is hexadecimal, and a leading zero means octal, so 010
// is 8.
bool ParseUnsigned(const std::string& text, unsigned long long max, unsigned long long& value) {
    // strtoull accepts a sign and negates a minus value in unsigned arithmetic, so a leading sign
    // is turned away before it gets there.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v > max) return false;
    value = v;
    return true;
}

bool ParseVersion(const std::string& text, FirmwareVersion& version) {
    const auto dot = text.find('.');
    if (dot == std::string::npos) return false;
    unsigned long long major = 0, minor = 0;
    if (!ParseUnsigned(text.substr(0, dot), 255, major) || !ParseUnsigned(text.substr(dot + 1), 255, minor))
        return false;
    version = MakeFirmwareVersion(static_cast<unsigned>(major), static_cast<unsigned>(minor));
    return true;
}

std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    // getline reports no empty part after a final separator: "a,b," gives two parts and an empty
    // text none, while "a,,b" gives three with an empty one in the middle. Callers that need at
    // least one part check for it themselves.
    std::istringstream in(text);
    while (std::getline(in, part, sep)) parts.push_back(part);
    return parts;
}

bool ParseMemoryMap(const std::string& text, std::vector<SimRegion>& regions) {
    // The given map replaces the regions already configured rather than adding to them. After a
    // failure the list may be partly filled, so the caller must not go on with it.
    regions.clear();
    for (const std::string& item : Split(text, ',')) {
        const std::vector<std::string> fields = Split(item, ':');
        unsigned long long type = 0, address = 0, size = 0;
        // The type stops at 0xFE because 0xFF is the end-of-records mark in Wire.h. As an example,
        // 1:0x1000:0x1F000 gives type 1, address 4096 and size 126976.
        if (fields.size() != 3 || !ParseUnsigned(fields[0], 0xFE, type) ||
            !ParseUnsigned(fields[1], 0xFFFFFFFFull, address) || !ParseUnsigned(fields[2], 0xFFFFFFFFull, size) ||
            size == 0)
            return false;
        regions.push_back({static_cast<std::uint8_t>(type), static_cast<std::uint32_t>(address),
                           static_cast<std::uint32_t>(size)});
    }
    return !regions.empty() && regions.size() <= static_cast<std::size_t>(kMaxRegions);
}

// Sets only the fields of the fault it names and leaves the others alone, so calls on the same
// SimFaults add up. A fault that takes no value is refused when one is given, and the counted ones
// need a value above 0.
bool ParseFault(const std::string& text, SimFaults& faults) {
    const auto eq = text.find('=');
    // Without "=" `eq` is npos, and substr then takes the whole text as the name.
    const std::string name = text.substr(0, eq);
    const bool hasValue = eq != std::string::npos;
    unsigned long long n = 0;
    // The limit is the largest int, so the narrowing below cannot change the number.
    if (hasValue && !ParseUnsigned(text.substr(eq + 1), std::numeric_limits<int>::max(), n)) return false;
    const int value = static_cast<int>(n);
    if (name == "silent-after" && hasValue && value > 0) {
        faults.silentAfter = value;
    } else if (name == "unplug-after" && hasValue && value > 0) {
        faults.unplugAfter = value;
    } else if (name == "short-answer" && hasValue && value > 0) {
        faults.shortAnswer = value;
    } else if (name == "no-bootloader" && !hasValue) {
        faults.noBootloader = true;
    } else if (name == "bootloader-vanishes") {
        faults.bootloaderVanishes = true;
        // The time is optional here and may be 0; without it vanishAfterMs keeps the value it had.
        if (hasValue) faults.vanishAfterMs = static_cast<std::uint32_t>(value);
    } else if (name == "version-unanswered" && !hasValue) {
        faults.versionUnanswered = true;
    } else if (name == "erase-never-completes" && !hasValue) {
        faults.eraseNeverCompletes = true;
    } else if (name == "bootloader-late" && hasValue && value > 0) {
        faults.lateBootloaderMs = static_cast<std::uint32_t>(value);
    } else {
        return false;
    }
    return true;
}

// "N:REST" -> (N - 1, REST) for an instrument number from 1; (-1, TEXT) without one.
bool SplitTarget(const std::string& text, int& index, std::string& rest) {
    const auto colon = text.find(':');
    index = -1;
    rest = text;
    if (colon == std::string::npos) return true;
    unsigned long long n = 0;
    // Instruments are numbered from 1 for the user and from 0 inside, so "2:busy" gives index 1
    // and "busy". Zero is refused because it would turn into -1, the mark for all instruments.
    if (!ParseUnsigned(text.substr(0, colon), 64, n) || n == 0) return false;
    index = static_cast<int>(n) - 1;
    rest = text.substr(colon + 1);
    return true;
}

// Gives both the failure and the text that goes with it. The two reasons without a text clear it,
// so nothing is left over from an earlier use of the string.
bool ParseOpenFailure(const std::string& text, OpenFailure& failure, std::string& systemText) {
    if (text == "access-denied") {
        failure = OpenFailure::AccessDenied;
        systemText = texts::kUdevRuleAdvice;  // as the Linux backend words it
    } else if (text == "busy") {
        failure = OpenFailure::Busy;
        systemText.clear();
    } else if (text == "other") {
        failure = OpenFailure::Other;
        systemText.clear();
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::filesystem::path InstrumentStateFolder(const std::filesystem::path& dir, int index) {
    // Index 0 uses the folder itself and index 1 gets "instrument-2" inside it.
    return index == 0 ? dir : dir / ("instrument-" + std::to_string(index + 1));
}

std::string SimSerial(int index) {
    char text[16];
    // Index 0 gives GLX00001; the zeros pad the number to five digits.
    std::snprintf(text, sizeof text, "GLX%05d", index + 1);
    return text;
}

// Builds the setup in layers: the shared settings first, then what depends on the index, then the
// per-instrument changes. These must come last, as they are meant to override the shared values,
// and among themselves the later one wins.
std::pair<SimConfig, SimFaults> InstrumentSetup(const SimOptions& options, int index, FirmwareVersion bundleVersion) {
    SimConfig config = options.config;
    SimFaults faults = options.faults;
    // With versions 1.50 and 1.60, index 0 gets 1.50 and index 1 and above get 1.60. The test for
    // an empty list is needed because size() - 1 would wrap around to a huge number.
    if (!options.versions.empty())
        config.version = options.versions[std::min<std::size_t>(static_cast<std::size_t>(index), options.versions.size() - 1)];
    // A version of 0 means that the option was not given, which is why the parser refuses 0 as a
    // value for it.
    config.versionAfterReset = options.versionAfterReset != 0 ? options.versionAfterReset : bundleVersion;
    config.location = options.noLocation ? "" : "usb 1-" + std::to_string(index + 1);
    config.serial = options.noSerial ? "" : SimSerial(index);
    for (const auto& [target, apply] : options.perInstrument)
        if (target < 0 || target == index) apply(config, faults);
    return {config, faults};
}

std::optional<SimOptions> ParseSimOptions(int argc, const char* const* argv, std::string& error) {
    SimOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the following argument as the option's value and moves `i` onto it, so the loop
        // does not read it again as an option. It takes whatever stands there, even a text that
        // starts with dashes.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        // Returns nullopt so that "return bad(v)" sets the error and leaves the parser in one
        // step.
        auto bad = [&](const std::string& v) {
            error = "bad value for " + arg + ": " + v;
            return std::nullopt;
        };
        std::string v;
        unsigned long long n = 0;
        // Tested before any option name, so everything after "cli" is passed on unread, even a
        // text such as --help. The simulator's own options therefore have to stand before it.
        if (options.cli) {
            options.cliArgs.push_back(arg);
            continue;
        }
        if (arg == "cli") {
            options.cli = true;
        } else if (arg == "--help" || arg == "-h") {
            // Parsing goes on after this, so a bad option further along still ends in an error
            // rather than the help.
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--console") {
            options.console = true;
        } else if (arg == "--close-when-shown") {
            options.closeWhenShown = true;
        } else if (arg == "--no-instrument") {
            // Writes the same field as --instruments, so the later of the two on the command line
            // holds.
            options.instruments = 0;
        } else if (arg == "--bundle") {
            if (!value(v)) return std::nullopt;
            options.bundle = v;
        } else if (arg == "--instrument-version") {
            if (!value(v)) return std::nullopt;
            // A repeated option replaces the earlier list instead of extending it.
            options.versions.clear();
            for (const std::string& item : Split(v, ',')) {
                FirmwareVersion version = 0;
                if (!ParseVersion(item, version)) return bad(v);
                options.versions.push_back(version);
            }
            if (options.versions.empty()) return bad(v);
        } else if (arg == "--replug" || arg.rfind("--replug=", 0) == 0) {
            options.replugGapMs = 3000;
            // An argument longer than the bare name is the "=" form: --replug=500 leaves "500" and
            // overrides the 3000 set above. With nothing after "=" the empty text is refused.
            if (arg.size() > std::strlen("--replug")) {
                v = arg.substr(arg.find('=') + 1);
                if (!ParseUnsigned(v, 3600000, n)) return bad(v);
                options.replugGapMs = static_cast<std::uint32_t>(n);
            }
        } else if (arg == "--no-location") {
            options.noLocation = true;
        } else if (arg == "--no-serial") {
            options.noSerial = true;
        } else if (arg == "--latency-ms") {
            if (!value(v)) return std::nullopt;
            if (!ParseUnsigned(v, 1000, n)) return bad(v);
            options.latencyMs = static_cast<std::uint32_t>(n);
        } else if (arg == "--start-in-bootloader" || arg.rfind("--start-in-bootloader=", 0) == 0) {
            auto start = [](SimConfig& c, SimFaults&) { c.startInBootloader = true; };
            if (arg.size() == std::strlen("--start-in-bootloader")) {
                options.perInstrument.emplace_back(-1, start);
            } else {
                v = arg.substr(arg.find('=') + 1);
                for (const std::string& item : Split(v, ',')) {
                    if (!ParseUnsigned(item, 64, n) || n == 0) return bad(v);
                    // --start-in-bootloader=1,3 adds two entries, for indices 0 and 2; the form
                    // without numbers adds a single entry with -1.
                    options.perInstrument.emplace_back(static_cast<int>(n) - 1, start);
                }
            }
        } else if (arg == "--version-after-reset") {
            if (!value(v)) return std::nullopt;
            if (!ParseVersion(v, options.versionAfterReset) || options.versionAfterReset == 0) return bad(v);
        } else if (arg == "--return-delay-ms") {
            if (!value(v)) return std::nullopt;
            if (!ParseUnsigned(v, 0xFFFFFFFFull, n)) return bad(v);
            options.config.returnAfterResetMs = static_cast<std::uint32_t>(n);
        } else if (arg == "--no-return") {
            options.config.returnAfterReset = false;
        } else if (arg == "--open-fails") {
            if (!value(v)) return std::nullopt;
            int target = -1;
            std::string reason;
            OpenFailure failure = OpenFailure::None;
            std::string text;
            if (!SplitTarget(v, target, reason) || !ParseOpenFailure(reason, failure, text)) return bad(v);
            // Captures by value, because these locals are gone by the time InstrumentSetup runs
            // the function.
            options.perInstrument.emplace_back(target, [failure, text](SimConfig& c, SimFaults&) {
                c.openFailure = failure;
                c.openFailureText = text;
            });
        } else if (arg == "--answer") {
            if (!value(v)) return std::nullopt;
            if (v != "yes" && v != "no") return bad(v);
            options.answerYes = v == "yes";
        } else if (arg == "--log") {
            if (!value(v)) return std::nullopt;
            options.logFile = v;
        } else if (arg == "--history") {
            if (!value(v)) return std::nullopt;
            options.historyFile = v;
        } else if (arg == "--instruments") {
            if (!value(v)) return std::nullopt;
            if (!ParseUnsigned(v, 64, n)) return bad(v);
            options.instruments = static_cast<int>(n);
        } else if (arg == "--family") {
            if (!value(v)) return std::nullopt;
            if (!ParseUnsigned(v, 255, n)) return bad(v);
            options.config.family = static_cast<std::uint8_t>(n);
        } else if (arg == "--packet") {
            if (!value(v)) return std::nullopt;
            if (!ParseUnsigned(v, 255, n) || n == 0) return bad(v);
            options.config.bytesPerPacket = static_cast<std::uint8_t>(n);
        } else if (arg == "--memory-map") {
            if (!value(v)) return std::nullopt;
            if (!ParseMemoryMap(v, options.config.regions)) return bad(v);
        } else if (arg == "--erase-ms") {
            if (!value(v)) return std::nullopt;
            if (!ParseUnsigned(v, 0xFFFFFFFFull, n)) return bad(v);
            options.config.eraseMs = static_cast<std::uint32_t>(n);
        } else if (arg == "--bootloader-delay-ms") {
            if (!value(v)) return std::nullopt;
            if (!ParseUnsigned(v, 0xFFFFFFFFull, n)) return bad(v);
            options.config.bootloaderDelayMs = static_cast<std::uint32_t>(n);
        } else if (arg == "--fault") {
            if (!value(v)) return std::nullopt;
            int target = -1;
            std::string fault;
            // The fault is parsed here into a scratch object just to find errors while they can
            // still be reported. The stored function parses the same text again on the
            // instrument's own faults, which sets only that fault and so lets several --fault
            // options combine.
            SimFaults parsed;
            if (!SplitTarget(v, target, fault) || !ParseFault(fault, parsed)) return bad(v);
            options.perInstrument.emplace_back(target, [fault](SimConfig&, SimFaults& f) { ParseFault(fault, f); });
        } else if (arg == "--time-scale") {
            if (!value(v)) return std::nullopt;
            char* end = nullptr;
            const double scale = std::strtod(v.c_str(), &end);
            // Written as !(scale > 0) so that NaN, which fails every comparison, is refused along
            // with zero and negative numbers. The upper limit also keeps out infinity, which
            // strtod accepts.
            if (end == v.c_str() || *end != '\0' || !(scale > 0) || scale > 1e6) return bad(v);
            options.timeScale = scale;
        } else if (arg == "--state-in") {
            if (!value(v)) return std::nullopt;
            options.stateIn = v;
        } else if (arg == "--state-out") {
            if (!value(v)) return std::nullopt;
            options.stateOut = v;
        } else if (arg == "--app-data") {
            if (!value(v)) return std::nullopt;
            options.appData = v;
        } else {
            // Names must match exactly, so a misspelt option or a stray word ends the parse here.
            error = "unknown option: " + arg;
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace galyx::sim
