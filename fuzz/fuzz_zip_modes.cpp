// Arbitrary archives through the ZIP extractor twice, on one thread and on
// four: the files written (names, kinds, contents) and the report must be the
// same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string>

#include "bundle/ZipExtractor.h"
#include "fuzz/FuzzRoot.h"

namespace fs = std::filesystem;

namespace {

// Relative path -> "d" for a folder, "l" for a link, "f" + contents for a file.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> all;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).string();
        const fs::file_status st = fs::symlink_status(it->path());
        if (fs::is_symlink(st)) {
            all[rel] = "l";
        } else if (fs::is_directory(st)) {
            all[rel] = "d";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            all[rel] = "f" + std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
    }
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& root = galyx::fuzz::FuzzRoot("modes");
    const std::span<const std::uint8_t> archive(data, size);
    std::error_code ec;
    fs::remove_all(root / "one", ec);
    fs::remove_all(root / "many", ec);
    // An archive that is no archive at all leaves no destination behind.
    fs::create_directories(root / "one");
    fs::create_directories(root / "many");

    galyx::ZipExtractReport oneReport, manyReport;
    galyx::ZipExtractOptions one;
    one.threads = 1;
    galyx::ZipExtractOptions many;
    many.threads = 4;
    const bool oneOk = galyx::ExtractZip(archive, root / "one", &oneReport, one);
    const bool manyOk = galyx::ExtractZip(archive, root / "many", &manyReport, many);

    if (oneOk != manyOk || oneReport.extracted != manyReport.extracted || oneReport.problems != manyReport.problems) {
        std::fprintf(stderr, "zip modes: the reports differ\n");
        for (const auto& p : oneReport.problems) std::fprintf(stderr, "  one:  %s\n", p.c_str());
        for (const auto& p : manyReport.problems) std::fprintf(stderr, "  many: %s\n", p.c_str());
        std::abort();
    }
    if (Snapshot(root / "one") != Snapshot(root / "many")) {
        std::fprintf(stderr, "zip modes: the files differ\n");
        std::abort();
    }
    return 0;
}
