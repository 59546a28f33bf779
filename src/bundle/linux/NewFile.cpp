#include "bundle/NewFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/PrivateFile.h"

namespace galyx {

NewFile::~NewFile() { Close(); }

NewFile::NewFile(NewFile&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, kNoHandle);
    }
    return *this;
}

NewFile::Result NewFile::Create(const std::filesystem::path& file, NewFile& out) {
    out.Close();
    // O_EXCL also refuses a link of that name, dangling or not. Only the
    // owner may read the staged files, whatever the umask.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? Result::Exists : Result::Failed;
    ::fchmod(fd, 0600);
    out.handle_ = fd;
    return Result::Created;
}

bool NewFile::Write(std::span<const std::uint8_t> bytes) { return handle_ != kNoHandle && WriteAll(handle_, bytes); }

bool NewFile::Close() {
    if (handle_ == kNoHandle) return true;
    const int fd = static_cast<int>(std::exchange(handle_, kNoHandle));
    // After a failed close the descriptor is gone on Linux: never retried.
    return ::close(fd) == 0;
}

}  // namespace galyx
