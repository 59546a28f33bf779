#include "bundle/AppDataFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/Texts.h"
#include "common/linux/XdgFolder.h"

namespace galyx {

namespace {

// Creates each missing level of an absolute path with mode 0700 (existing
// levels are left as they are). False when a level cannot be made.
bool CreatePrivateFolders(const std::filesystem::path& folder) {
    std::filesystem::path level;
    for (const auto& part : folder) {
        level /= part;
        if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::filesystem::path QueryAppDataFolder() {
    const std::filesystem::path folder = XdgFolder("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
    if (folder.empty() || !CreatePrivateFolders(folder)) return {};
    return folder;
}

std::unique_ptr<InstanceLock> InstanceLock::Acquire(const std::filesystem::path& appDataFolder) {
    if (appDataFolder.empty()) return nullptr;
    const std::filesystem::path lockPath = appDataFolder / texts::kLockFileName;
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<InstanceLock> lock(new InstanceLock);
    lock->handle_ = fd;
    return lock;
}

InstanceLock::~InstanceLock() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace galyx
