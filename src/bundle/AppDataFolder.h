#pragma once
#include <filesystem>
#include <cstdint>
#include <memory>

namespace galyx {

// The per-user application-data folder: %APPDATA% on Windows; on Linux
// $XDG_DATA_HOME when absolute, else ~/.local/share, created with mode 0700
// when missing. Empty when it cannot be determined.
std::filesystem::path QueryAppDataFolder();

// Exclusive lock on `appDataFolder`/gaLyxUpdate.lock for the process's
// lifetime, so a second instance never empties a folder the first one uses.
class InstanceLock {
public:
    static std::unique_ptr<InstanceLock> Acquire(const std::filesystem::path& appDataFolder);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    InstanceLock() = default;
    std::intptr_t handle_ = -1;
};

}  // namespace galyx
