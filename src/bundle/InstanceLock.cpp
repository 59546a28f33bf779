/*
 * Opens the lock file, then tries to lock it, and returns an object owning that file only when
 * both succeed.
 */
#include "bundle/AppDataFolder.h"

#include "common/Texts.h"

namespace galyx {

std::unique_ptr<InstanceLock> InstanceLock::Acquire(const std::filesystem::path& appDataFolder, std::string* why) {
    // Joined to an empty folder, the bare file name would resolve against the current directory.
    if (appDataFolder.empty()) {
        if (why) *why = "no application-data folder";
        return nullptr;
    }
    // std::make_unique cannot reach the private constructor.
    std::unique_ptr<InstanceLock> lock(new InstanceLock);
    if (!lock->file_.Open(appDataFolder / texts::kLockFileName, PrivateFile::Mode::Lock, why)) return nullptr;
    bool busy = false;
    if (!lock->file_.TryLock(&busy)) {
        if (why) *why = busy ? kAnotherUpdaterRuns : "the lock " + DisplayPath(appDataFolder / texts::kLockFileName) +
                                                       " cannot be taken";
        return nullptr;
    }
    return lock;
}

}  // namespace galyx
