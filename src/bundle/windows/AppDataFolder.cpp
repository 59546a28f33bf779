#include "bundle/AppDataFolder.h"

#include <windows.h>
#include <shlobj.h>

#include "common/Texts.h"

namespace galyx {

std::filesystem::path QueryAppDataFolder() {
    // The roaming application-data folder, not created when missing.
    wchar_t buffer[MAX_PATH + 1] = {};
    if (!SHGetSpecialFolderPathW(nullptr, buffer, CSIDL_APPDATA, FALSE)) return {};
    buffer[MAX_PATH] = L'\0';
    return std::filesystem::path(buffer);
}

std::unique_ptr<InstanceLock> InstanceLock::Acquire(const std::filesystem::path& appDataFolder) {
    if (appDataFolder.empty()) return nullptr;
    const std::filesystem::path lockPath = appDataFolder / texts::kLockFileName;
    // Shared open so a second instance reaches LockFileEx and is refused there.
    HANDLE file = CreateFileW(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    OVERLAPPED whole = {};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
        CloseHandle(file);
        return nullptr;
    }
    std::unique_ptr<InstanceLock> lock(new InstanceLock);
    lock->handle_ = reinterpret_cast<std::intptr_t>(file);
    return lock;
}

InstanceLock::~InstanceLock() {
    // Closing the handle releases the lock.
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace galyx
