/*
 * Opens, reads, writes and locks regular files owned by the effective user through POSIX
 * descriptors, and creates folders with owner-only access. Open examines the descriptor it got,
 * not the name, and stores it in handle_ only once its checks have passed; the other methods work
 * on that handle and fail, or give 0 or -1, while it is kNoHandle. Read, ReadAll and Write share
 * the descriptor's file position, while ReadAt leaves it alone.
 */
#include "common/PrivateFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "common/SystemErrorText.h"

namespace galyx {

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

bool Refuse(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

// O_NOFOLLOW in Open makes a link as the last part of the path fail with ELOOP, which gets its own
// wording here.
std::string OpenFailure(const std::filesystem::path& file, int error) {
    const std::string name = DisplayPath(file);
    switch (error) {
        case ELOOP: return name + " is a symbolic link";
        // A FIFO without a reader, a socket, a device without its driver.
        case ENXIO: return name + " is not a regular file";
        case EISDIR: return name + " is a folder, not a file";
        default: return name + " cannot be opened: " + SystemErrorText(std::error_code(error, std::generic_category()));
    }
}

}  // namespace

bool PrivateFile::Open(const std::filesystem::path& file, Mode mode, std::string* why) {
    Close();
    // O_NONBLOCK: a FIFO or a device at this name must not hold the updater up.
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    // Append and Lock create a missing file, Read does not. No mode truncates, so existing content
    // stays, and O_RDWR lets an appended file be read back through the same handle.
    switch (mode) {
        case Mode::Read: flags |= O_RDONLY; break;
        case Mode::Append: flags |= O_RDWR | O_APPEND | O_CREAT; break;
        case Mode::Lock: flags |= O_RDWR | O_CREAT; break;
    }
    int fd;
    do {
        fd = ::open(file.c_str(), flags, kFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Refuse(why, OpenFailure(file, errno));
    struct stat st {};
    std::string problem;
    // Asking the descriptor ties the answers to the file in use, even if its name is given to
    // another one meanwhile. The order matters: `st` means something only after fstat succeeded. A
    // link count of 2 is refused for Append and Lock, since writes would also show under the other
    // name, but Read accepts it.
    if (::fstat(fd, &st) != 0)
        problem = DisplayPath(file) + " cannot be examined: " + SystemErrorText(std::error_code(errno, std::generic_category()));
    else if (!S_ISREG(st.st_mode))
        problem = DisplayPath(file) + " is not a regular file";
    else if (st.st_uid != ::geteuid())
        problem = DisplayPath(file) + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    else if (mode != Mode::Read && st.st_nlink > 1)
        problem = DisplayPath(file) + " has other names (hard links)";
    if (!problem.empty()) {
        ::close(fd);
        return Refuse(why, problem);
    }
    // Writes wait as usual once the file is known to be a plain one.
    const int status = ::fcntl(fd, F_GETFL);
    // Clears this one flag and keeps the others, O_APPEND among them.
    if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    // The umask or an earlier run may have left another mode: 0644 becomes 0600. The mask 07777
    // also covers the setuid, setgid and sticky bits.
    if (mode != Mode::Read && (st.st_mode & 07777) != kFileMode) ::fchmod(fd, kFileMode);
    handle_ = fd;
    return true;
}

void PrivateFile::Close() {
    if (handle_ == kNoHandle) return;
    ::close(static_cast<int>(std::exchange(handle_, kNoHandle)));
}

// 0 can mean an empty file, no open file or a failed fstat, so ReadAll takes it as a first guess
// only.
std::uint64_t PrivateFile::Size() const {
    struct stat st {};
    if (handle_ == kNoHandle || ::fstat(static_cast<int>(handle_), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

bool WriteAll(std::intptr_t handle, std::span<const std::uint8_t> bytes) {
    const int fd = static_cast<int>(handle);
    while (!bytes.empty()) {
        // write may take less than offered: if 4 of 10 bytes go out, the next round offers the
        // last 6. After a failure the earlier part is already in the file.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

bool PrivateFile::Write(std::span<const std::uint8_t> bytes) { return handle_ != kNoHandle && WriteAll(handle_, bytes); }

bool PrivateFile::ReadAll(std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    if (handle_ == kNoHandle) return false;
    const int fd = static_cast<int>(handle_);
    // Back to the start, wherever earlier reads or writes left the position.
    if (::lseek(fd, 0, SEEK_SET) != 0) return false;
    const std::uint64_t expected = Size();
    // One byte beyond the size seen, so a file that grew meanwhile is read whole too.
    std::size_t capacity = static_cast<std::size_t>(expected) + 1;
    std::size_t used = 0;
    for (;;) {
        bytes.resize(capacity);
        const ssize_t n = ::read(fd, bytes.data() + used, capacity - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            bytes.clear();
            return false;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        // A file seen as 100 bytes gets room for 101: one read brings 100, the next brings 0 and
        // ends the loop. If all 101 fill up, the room doubles to 202. It must never be zero here,
        // because a read of length 0 also returns 0 and would pass for the end of the file.
        if (used == capacity) capacity *= 2;
    }
    bytes.resize(used);
    return true;
}

// A single read, repeated only after a signal: it may bring fewer bytes than `into` holds, 0 at
// the end of the file and -1 on failure.
std::int64_t PrivateFile::Read(std::span<std::uint8_t> into) {
    if (handle_ == kNoHandle) return -1;
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(handle_), into.data(), into.size());
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

bool PrivateFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> into) {
    if (handle_ == kNoHandle) return false;
    while (!into.empty()) {
        const ssize_t n = ::pread(static_cast<int>(handle_), into.data(), into.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // The end of the file before `into` is full counts as failure: 10 bytes asked at offset 95
        // of a 100-byte file bring 5, then 0, then false.
        if (n <= 0) return false;
        into = into.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool PrivateFile::Sync() { return handle_ != kNoHandle && ::fsync(static_cast<int>(handle_)) == 0; }

bool PrivateFile::TryLock(bool* busy) {
    if (busy) *busy = false;
    if (handle_ == kNoHandle) return false;
    // LOCK_NB returns at once instead of waiting. The lock belongs to this opening of the file, so
    // a second Open of it in the same process is refused as well.
    if (::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB) == 0) return true;
    if (busy) *busy = errno == EWOULDBLOCK;
    return false;
}

namespace {

// The mode of a folder just made: the umask may have taken bits the owner
// needs. Set on the folder itself, not on whatever its name leads to.
void SetFolderMode(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    ::fchmod(fd, kFolderMode);
    ::close(fd);
}

}  // namespace

std::error_code CreatePrivateFolder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), kFolderMode) == 0) {
        SetFolderMode(folder);
        return {};
    }
    // Saved before lstat can overwrite it.
    const int error = errno;
    struct stat st {};
    // An existing folder counts as success and keeps its mode. lstat does not follow links, so a
    // link to a folder still gives EEXIST.
    if (error == EEXIST && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::error_code(error, std::generic_category());
}

bool CreatePrivateFolders(const std::filesystem::path& folder, std::string* why) {
    if (folder.empty() || !folder.is_absolute()) return Refuse(why, "no absolute folder to create");
    std::filesystem::path level;
    // For /a/b this tries /, /a and /a/b in turn. Levels that exist give EEXIST and keep their
    // mode; only new ones are set to 0700.
    for (const auto& part : folder) {
        level /= part;
        if (::mkdir(level.c_str(), kFolderMode) == 0) {
            SetFolderMode(level);
        } else if (errno != EEXIST) {
            return Refuse(why, DisplayPath(level) + " cannot be created: " +
                                   SystemErrorText(std::error_code(errno, std::generic_category())));
        }
    }
    struct stat st {};
    // EEXIST also comes from a plain file of that name, so the end result is examined. stat
    // follows links: a link to a folder is accepted here, unlike in CreatePrivateFolder.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Refuse(why, DisplayPath(folder) + " is not a folder");
    return true;
}

std::filesystem::path CreatePrivateTempFolder(const std::string& prefix) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return {};
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    // mkdtemp writes the chosen name over the X's in `pattern` and creates the folder with mode
    // 0700, so `pattern` is then the finished path.
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

}  // namespace galyx
