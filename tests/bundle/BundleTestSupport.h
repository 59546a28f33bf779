#pragma once
// Helpers shared by the bundle tests: a temporary folder per test, whole-file
// reads and writes, and running the archivers found on PATH.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bundle/ZipExtractor.h"
#include "support/FileContents.h"

namespace galyx::test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A fresh folder below the system's temp folder (mkdtemp where there is
// one), removed with everything in it.
class TempFolder {
public:
    TempFolder() {
#ifdef _WIN32
        for (unsigned n = static_cast<unsigned>(std::random_device{}());; ++n) {
            path_ = fs::temp_directory_path() / ("galyx-bundle-" + std::to_string(n));
            if (fs::create_directory(path_)) break;
        }
#else
        std::string pattern = (fs::temp_directory_path() / "galyx-bundle-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
#endif
    }
    ~TempFolder() {
        std::error_code ec;
        // Undo any immutable flag a test set before removing.
        std::system(("chattr -R -i '" + path_.string() + "' >/dev/null 2>&1").c_str());
        fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& p) const { return path_ / p; }

private:
    fs::path path_;
};

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline void WriteBytes(const fs::path& file, const Bytes& data) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}
inline void WriteText(const fs::path& file, const std::string& text) { WriteBytes(file, ToBytes(text)); }

using galyx::test::ReadBytes;

// Every plain file below `root` by relative path, with its contents; folders
// as "name/" with no contents. Links are listed as "name@".
inline std::map<std::string, Bytes> Snapshot(const fs::path& root) {
    std::map<std::string, Bytes> tree;
    if (!fs::exists(fs::symlink_status(root))) return tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        const auto st = it->symlink_status();
        if (fs::is_symlink(st))
            tree[rel + "@"] = {};
        else if (fs::is_directory(st))
            tree[rel + "/"] = {};
        else
            tree[rel] = ReadBytes(it->path());
    }
    return tree;
}

inline bool OnPath(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command in `folder`; true when it exited with 0.
inline bool RunIn(const fs::path& folder, const std::string& command) {
    const std::string line = "cd '" + folder.string() + "' && " + command + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
}

// Deterministic filler that deflate cannot shrink much.
inline Bytes NoiseBytes(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    for (auto& x : b) {
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<std::uint8_t>(seed >> 24);
    }
    return b;
}

// The extractor's ways of working that must give the same result: on the
// caller's thread alone and with helpers.
struct ExtractMode {
    std::string name;
    ZipExtractOptions options;
};
inline std::vector<ExtractMode> ExtractModes(const std::vector<unsigned>& threadCounts = {1, kMaxExtractThreads}) {
    std::vector<ExtractMode> modes;
    for (const unsigned threads : threadCounts) {
        ExtractMode m;
        m.name = std::to_string(threads) + (threads == 1 ? "_thread" : "_threads");
        m.options.threads = threads;
        modes.push_back(m);
    }
    return modes;
}
inline std::string ModeName(const ::testing::TestParamInfo<ExtractMode>& info) { return info.param.name; }

}  // namespace galyx::test
