#pragma once
#include <filesystem>
#include <cstdint>
#include <memory>
#include <string>

#include "common/PrivateFile.h"

namespace galyx {

// The per-user application-data folder: %APPDATA% on Windows; on Linux
// $XDG_DATA_HOME when absolute, else ~/.local/share, created with mode 0700
// when missing. Empty when it cannot be determined. Run as root with another
// user's folders (sudo -E), root's own home is taken and `note` says so.
std::filesystem::path QueryAppDataFolder(std::string* note = nullptr);

// Exclusive lock on `appDataFolder`/gaLyxUpdate.lock for the process's
// lifetime, so a second instance never empties a folder the first one uses.
// The lock file is one of the updater's own (common/PrivateFile.h): a link,
// a FIFO or another user's file at its name is refused, not used.
class InstanceLock {
public:
    // Null when the lock is not taken; `why` then says why: another updater
    // holds it (kAnotherUpdaterRuns), or what is wrong with the file.
    static std::unique_ptr<InstanceLock> Acquire(const std::filesystem::path& appDataFolder,
                                                 std::string* why = nullptr);
    static constexpr const char* kAnotherUpdaterRuns = "another updater is running";

private:
    InstanceLock() = default;
    PrivateFile file_;
};

}  // namespace galyx
