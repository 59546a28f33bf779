#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "bundle/AppDataFolder.h"
#include "bundle/StageBundle.h"

namespace galyx {

// The start of every run that updates, the window's and the console's: the
// instance lock first, so that a second updater never empties the folder the
// first one is updating from, then the bundle staged into the work folder.
// Null when another updater holds the lock, the lock file may not be used
// (a link, a FIFO, another user's file) or there is no usable folder; then
// nothing was touched, and `lockProblem` (when given) says why.
std::unique_ptr<InstanceLock> LockAndStage(BundleManifest& manifest, IWindowHost& window,
                                           std::span<const std::uint8_t> archive,
                                           const std::filesystem::path& appDataFolder,
                                           const FileRemover& removeFile = {}, std::string* lockProblem = nullptr);

// Whether staging gave an update to run: an image and a version.
inline bool BundleStaged(const BundleManifest& manifest) {
    return !manifest.imagePath.empty() && manifest.bundleVersion != 0;
}

}  // namespace galyx
