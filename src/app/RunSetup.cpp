/*
 * Takes the instance lock on the application-data folder, stages the bundle only while holding it,
 * and hands the lock's ownership to the caller.
 */
#include "app/RunSetup.h"

namespace galyx {

std::unique_ptr<InstanceLock> LockAndStage(BundleManifest& manifest, IWindowHost& window,
                                           std::span<const std::uint8_t> archive,
                                           const std::filesystem::path& appDataFolder, const FileRemover& removeFile,
                                           std::string* lockProblem) {
    // Cleared before any early return, so BundleStaged is false for a manifest reused after a
    // refused lock.
    manifest.imagePath.clear();
    if (appDataFolder.empty() || !appDataFolder.is_absolute()) {
        if (lockProblem) *lockProblem = "no application-data folder";
        return nullptr;
    }
    std::unique_ptr<InstanceLock> lock = InstanceLock::Acquire(appDataFolder, lockProblem);
    if (lock) StageBundle(manifest, window, archive, appDataFolder, removeFile);
    return lock;
}

}  // namespace galyx
