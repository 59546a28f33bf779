/*
 * Owns one newly created file through a Win32 handle: Create opens it, Write sends bytes to it,
 * and Close or the destructor releases it. The handle is kept as an integer, with kNoHandle
 * marking an object that owns nothing.
 */
#include "bundle/NewFile.h"

#include <windows.h>

#include <utility>

#include "common/PrivateFile.h"

namespace galyx {

namespace {
HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

NewFile::~NewFile() { Close(); }

NewFile::NewFile(NewFile&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        // Without this, the handle already held would leak when overwritten below.
        Close();
        handle_ = std::exchange(other.handle_, kNoHandle);
    }
    return *this;
}

NewFile::Result NewFile::Create(const std::filesystem::path& file, NewFile& out) {
    out.Close();
    // CREATE_NEW fails for any existing name, a link included; the file is
    // not shared while it is being written.
    const HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) ? Result::Exists : Result::Failed;
    }
    out.handle_ = reinterpret_cast<std::intptr_t>(h);
    return Result::Created;
}

bool NewFile::Write(std::span<const std::uint8_t> bytes) { return handle_ != kNoHandle && WriteAll(handle_, bytes); }

bool NewFile::Close() {
    if (handle_ == kNoHandle) return true;
    // The member is cleared before CloseHandle runs, so a second Close, such as the destructor's,
    // just returns true.
    return CloseHandle(AsHandle(std::exchange(handle_, kNoHandle))) != 0;
}

}  // namespace galyx
