// Builds a large bundle for the staging comparison: the sample bundle's
// version.txt and firmware.hex, and display data files drawn by the sample
// generator with one seed after another until the payload holds at least
// TARGET_MB megabytes. Same archive layout as galyx-bundle build.
//   make_bundle_cli OUT.zip TARGET_MB [SEED]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/galyx-bundle/SampleBundle.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s OUT.zip TARGET_MB [SEED]\n", argv[0]);
        return 2;
    }
    const std::uint64_t target = std::strtoull(argv[2], nullptr, 10) * 1024 * 1024;
    const std::uint64_t seed = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 1162;

    const fs::path dir = fs::path(std::string(argv[1]) + ".d");
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir / "gaLyxFiles");

    std::uint64_t total = 0;
    for (std::uint64_t round = 0; total < target; ++round) {
        for (const auto& [name, data] : galyx::tool::MakeSampleFiles(seed + round)) {
            fs::path out;
            const std::string prefix = "gaLyxFiles/";
            if (name.rfind(prefix, 0) == 0) {
                // A name per round: BTN001.BMP -> BTN001_R03.BMP.
                std::string base = name.substr(prefix.size());
                const std::size_t dot = base.rfind('.');
                const std::string tag = "_R" + std::to_string(round);
                base = dot == std::string::npos ? base + tag : base.substr(0, dot) + tag + base.substr(dot);
                out = dir / "gaLyxFiles" / base;
                total += data.size();
            } else if (round == 0) {
                out = dir / name;  // version.txt, firmware.hex
            } else {
                continue;
            }
            std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                       static_cast<std::streamsize>(data.size()));
        }
    }

    std::vector<std::uint8_t> archive;
    std::string error;
    if (!galyx::tool::BuildBundleArchive(dir, archive, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    fs::remove_all(dir, ec);
    std::ofstream(argv[1], std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
    std::printf("%s: %llu payload bytes, %zu archive bytes\n", argv[1], static_cast<unsigned long long>(total),
                archive.size());
    return 0;
}
