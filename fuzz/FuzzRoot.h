#pragma once
// A private folder for a fuzz target that writes files, made once per process
// and removed at its exit.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace galyx::fuzz {

// `tag` names the folder ("zip" gives galyx-fuzz-zip-XXXXXX); the first call's tag counts.
inline const std::filesystem::path& FuzzRoot(const char* tag) {
    static const std::filesystem::path root = [tag] {
        // Memory-backed when available: every run writes and removes a small tree.
        std::string pattern = std::filesystem::is_directory("/dev/shm")
                                  ? std::string("/dev/shm")
                                  : std::filesystem::temp_directory_path().string();
        pattern += std::string("/galyx-fuzz-") + tag + "-XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        return std::filesystem::path(pattern);
    }();
    // Registered once the root exists, so it runs before the root is destroyed.
    static const bool cleanup = [] {
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        });
        return true;
    }();
    (void)cleanup;
    return root;
}

}  // namespace galyx::fuzz
