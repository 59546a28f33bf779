// galyx-bundle: builds update bundles for the updater.
//   galyx-bundle sample --seed N -o DIR     writes a sample bundle's files into DIR
//   galyx-bundle build DIR -o bundle.zip    packs DIR into a bundle archive
//   galyx-bundle check bundle.zip [--memory-map TYPE:ADDR:SIZE,...] [--strict]
//                                           checks a bundle the way the updater stages and loads it:
//                                           errors exit 1, warnings only with --strict
//   galyx-bundle --version                  prints the program's name and version
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/ProgramVersion.h"
#ifdef _WIN32
#include "common/windows/DllSearch.h"
#endif
#include "tools/galyx-bundle/Check.h"
#include "tools/galyx-bundle/SampleBundle.h"

namespace {

using Args = std::vector<std::string>;

// Splits "-o X" / "--seed N" style options from positional arguments.
struct Parsed {
    std::vector<std::string> positional;
    std::string output;
    std::string seed;
    // Non-empty when parsing stopped early. The other fields are then incomplete, so callers test
    // this one first.
    std::string bad;
};

Parsed ParseOptions(const Args& args) {
    Parsed p;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Points at the field that takes the next argument, or stays null when the argument is not
        // an option with a value.
        std::string* target = nullptr;
        if (a == "-o" || a == "--output") target = &p.output;
        else if (a == "--seed") target = &p.seed;
        if (target) {
            // The argument after such an option is taken as it is, even if it begins with '-'. If
            // the option is repeated, the last value wins.
            if (i + 1 >= args.size()) {
                p.bad = a + " needs a value";
                return p;
            }
            *target = args[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            p.bad = "unknown option " + a;
            return p;
        } else {
            // A lone "-" also lands here, since the test above wants at least two characters.
            p.positional.push_back(a);
        }
    }
    return p;
}

// Returns the exit status so that callers can write `return Fail(...)`. Failures of sample and
// build give 1, while Usage gives 2 for a missing or unknown command.
int Fail(const std::string& message) {
    std::fprintf(stderr, "galyx-bundle: %s\n", message.c_str());
    return 1;
}

int RunSample(const Args& args) {
    const Parsed p = ParseOptions(args);
    if (!p.bad.empty()) return Fail(p.bad);
    if (p.output.empty() || !p.positional.empty()) return Fail("usage: galyx-bundle sample --seed N -o DIR");
    char* end = nullptr;
    // Without a seed the sample uses 1 and `end` stays null, which is why the next line tests for
    // an empty seed before it reads *end.
    const std::uint64_t seed = p.seed.empty() ? 1 : std::strtoull(p.seed.c_str(), &end, 10);
    // The first test catches text without a number, the second trailing characters: "12x" stops at
    // 'x' and is refused.
    if (!p.seed.empty() && (end == p.seed.c_str() || *end != '\0')) return Fail("--seed takes a decimal number");
    std::string error;
    if (!galyx::tool::WriteSample(seed, p.output, &error)) return Fail(error);
    return 0;
}

int RunBuild(const Args& args) {
    const Parsed p = ParseOptions(args);
    if (!p.bad.empty()) return Fail(p.bad);
    if (p.output.empty() || p.positional.size() != 1) return Fail("usage: galyx-bundle build DIR -o bundle.zip");
    std::vector<std::uint8_t> archive;
    std::string error;
    // The archive is complete in memory before the output is opened, so a failure while reading
    // the folder leaves an existing output file untouched.
    if (!galyx::tool::BuildBundleArchive(p.positional[0], archive, &error)) return Fail(error);
    std::ofstream f(p.output, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
    f.close();
    // Tested after close() so that a failed open, write or flush is caught in one place.
    if (!f) return Fail("cannot write " + p.output);
    return 0;
}

// `run` receives the arguments after the command name, and its result becomes the exit status.
struct Command {
    std::string_view name;
    int (*run)(const Args&);
    std::string_view usage;
};

// Serves both the dispatch in main and the help in Usage, so a new command needs only a row here.
const Command kCommands[] = {
    {"sample", RunSample, "sample --seed N -o DIR     write a sample bundle's files into DIR"},
    {"build", RunBuild, "build DIR -o bundle.zip    pack DIR into a bundle archive"},
    {"check", galyx::tool::RunCheck,
     "check bundle.zip [--memory-map TYPE:ADDR:SIZE,...] [--strict]\n"
     "                           check a bundle with the updater's own staging and loader:\n"
     "                           errors (the update would fail or do other than the bundle says)\n"
     "                           exit 1; warnings (handled, but probably not meant) are printed\n"
     "                           as \"warning: ...\" and exit 0, unless --strict makes them errors;\n"
     "                           --memory-map: the instrument's regions (default: the simulated\n"
     "                           instrument's, against which data outside is only a warning)"},
};

int Usage() {
    std::fprintf(stderr, "usage: galyx-bundle COMMAND ...\n");
    // The precision passes the length, because a string_view need not end in a zero byte.
    for (const Command& c : kCommands) std::fprintf(stderr, "  %.*s\n", static_cast<int>(c.usage.size()), c.usage.data());
    std::fprintf(stderr, "  --version                  print the program's name and version\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    galyx::RestrictDllSearchToSystemFolder();
#endif
    if (argc < 2) return Usage();
    const std::string_view name = argv[1];
    if (name == "--version") {
        std::printf("galyx-bundle %s\n", galyx::kProgramVersion);
        return 0;
    }
    // For "build d -o b.zip" argc is 5 and the command gets "d", "-o" and "b.zip"; with no further
    // arguments the range is empty.
    for (const Command& c : kCommands)
        if (c.name == name) return c.run(Args(argv + 2, argv + argc));
    return Usage();
}
