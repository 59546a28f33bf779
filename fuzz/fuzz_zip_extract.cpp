// Arbitrary archives through the ZIP extractor. The destination sits three
// levels below a private root, so an entry that climbs out with ".." or an
// absolute path shows up as a new name somewhere in the root; links are
// refused outright.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "bundle/ZipExtractor.h"
#include "fuzz/FuzzRoot.h"

namespace fs = std::filesystem;

namespace {

// Every path below the root, as lstat sees it (links not followed).
std::set<fs::path> Snapshot(const fs::path& root) {
    std::set<fs::path> all;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none);
         it != fs::recursive_directory_iterator(); ++it)
        all.insert(it->path());
    return all;
}

void Check(bool condition, const char* what, const fs::path& path) {
    if (condition) return;
    std::fprintf(stderr, "zip fuzz: %s: %s\n", what, path.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& root = galyx::fuzz::FuzzRoot("zip");
    const fs::path zip = root / "in.zip";
    const fs::path destination = root / "a" / "b" / "dest";
    std::error_code ec;
    fs::remove_all(root / "a", ec);
    fs::create_directories(destination);
    {
        std::ofstream out(zip, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const std::set<fs::path> before = Snapshot(root);

    galyx::ZipExtractReport report;
    const bool ok = galyx::ExtractZip(zip, destination, &report);
    if (ok && report.extracted != report.entries) std::abort();

    const fs::path canonicalDest = fs::canonical(destination);
    for (const fs::path& p : Snapshot(root)) {
        if (before.count(p)) continue;
        const auto rel = p.lexically_relative(destination);
        Check(!rel.empty() && *rel.begin() != "..", "written outside the destination", p);
        Check(!fs::is_symlink(fs::symlink_status(p)), "symbolic link created", p);
        Check(fs::weakly_canonical(p).native().rfind(canonicalDest.native(), 0) == 0, "resolves outside", p);
    }
    fs::remove_all(root / "a", ec);
    fs::remove(zip, ec);
    return 0;
}
