/*
 * Carries out file and folder operations on Win32 handles, with new files and folders taking the
 * access rules of the folder they lie in. Open looks at the name, opens it without following a
 * link, then examines the handle, and stores it in handle_ only once these checks have passed. The
 * other methods work on that handle and fail, or give 0 or -1, while it is kNoHandle. ReadFile and
 * WriteFile count bytes in 32 bits, so longer transfers go in chunks of at most 1 GiB.
 */
#include "common/PrivateFile.h"

#include <windows.h>

#include <algorithm>
#include <random>
#include <system_error>
#include <utility>

#include "common/SystemErrorText.h"

namespace galyx {

namespace {

HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

bool Refuse(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

// Describes the calling thread's last error, which a later system call may replace.
std::string LastErrorText() {
    return SystemErrorText(std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

// What makes a name unfit for a file of the updater's own, from its attributes.
std::string AttributeProblem(const std::filesystem::path& file, DWORD attributes) {
    // Tested first, because a link to a folder carries both attributes and is to be reported as a
    // link.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return DisplayPath(file) + " is a link (a reparse point)";
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return DisplayPath(file) + " is a folder, not a file";
    return {};
}

}  // namespace

bool PrivateFile::Open(const std::filesystem::path& file, Mode mode, std::string* why) {
    Close();
    DWORD access = GENERIC_READ;
    // A virus scanner or a sync tool may hold the file open meanwhile; what is
    // read is checked by the caller where it matters (common/StagedFile.h).
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    DWORD disposition = OPEN_EXISTING;
    switch (mode) {
        case Mode::Read: break;
        // FILE_APPEND_DATA without FILE_WRITE_DATA sends each write to the end of the file,
        // wherever the position is. FILE_READ_DATA lets the log be read back through the same
        // handle.
        case Mode::Append:
            // Other runs append to the same log and may rename it meanwhile.
            access = FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
            share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
            disposition = OPEN_ALWAYS;
            break;
        case Mode::Lock:
            // Shared, so a second instance reaches LockFileEx and is refused there.
            access = GENERIC_READ | GENERIC_WRITE;
            // Without FILE_SHARE_DELETE the file cannot be deleted or renamed while it is open.
            // Otherwise a second instance could create a new file under the name and lock that
            // one.
            share = FILE_SHARE_READ | FILE_SHARE_WRITE;
            disposition = OPEN_ALWAYS;
            break;
    }
    // Asked by name first as well: Wine shows a link only to a query by name.
    const DWORD named = GetFileAttributesW(file.c_str());
    // A name that does not exist is no problem yet: CreateFileW then creates the file or reports
    // the error, depending on the mode.
    if (named != INVALID_FILE_ATTRIBUTES) {
        const std::string problem = AttributeProblem(file, named);
        if (!problem.empty()) return Refuse(why, problem);
    }
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target, so the attributes
    // read from the handle below still show it.
    const HANDLE h = CreateFileW(file.c_str(), access, share, nullptr, disposition,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Refuse(why, DisplayPath(file) + " cannot be opened: " + LastErrorText());
    std::string problem;
    BY_HANDLE_FILE_INFORMATION info = {};
    // The name may lead to another file since the first look, so the handle is asked again. `info`
    // is filled only when GetFileInformationByHandle succeeds, which the order of the branches
    // respects.
    if (GetFileType(h) != FILE_TYPE_DISK)
        problem = DisplayPath(file) + " is not a regular file";
    else if (!GetFileInformationByHandle(h, &info))
        problem = DisplayPath(file) + " cannot be examined: " + LastErrorText();
    else
        problem = AttributeProblem(file, info.dwFileAttributes);
    // `info` is valid only while `problem` is empty, hence that test first. A file with two names
    // is refused for Append and Lock, but not for Read.
    if (problem.empty() && mode != Mode::Read && info.nNumberOfLinks > 1)
        problem = DisplayPath(file) + " has other names (hard links)";
    if (!problem.empty()) {
        CloseHandle(h);
        return Refuse(why, problem);
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return true;
}

void PrivateFile::Close() {
    if (handle_ == kNoHandle) return;
    // kNoHandle is stored as the old handle is passed on, so a second Close returns at once.
    CloseHandle(AsHandle(std::exchange(handle_, kNoHandle)));
}

// 0 can mean an empty file, no open file or a failed query; ReadAll uses it only to choose its
// first buffer size.
std::uint64_t PrivateFile::Size() const {
    LARGE_INTEGER size = {};
    if (handle_ == kNoHandle || !GetFileSizeEx(AsHandle(handle_), &size)) return 0;
    return static_cast<std::uint64_t>(size.QuadPart);
}

bool WriteAll(std::intptr_t handle, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // A plain cast would keep only the low 32 bits, turning 4 GiB into 0. With the cap, 2.5
        // GiB goes out as 1, 1 and 0.5 GiB.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        // A success that wrote nothing counts as failure too, or the loop would never end.
        if (!WriteFile(AsHandle(handle), bytes.data(), chunk, &written, nullptr) || written == 0) return false;
        bytes = bytes.subspan(written);
    }
    return true;
}

bool PrivateFile::Write(std::span<const std::uint8_t> bytes) { return handle_ != kNoHandle && WriteAll(handle_, bytes); }

bool PrivateFile::ReadAll(std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    if (handle_ == kNoHandle) return false;
    LARGE_INTEGER start = {};
    // Back to the start, so earlier reads or writes do not shorten the result.
    if (!SetFilePointerEx(AsHandle(handle_), start, nullptr, FILE_BEGIN)) return false;
    // One byte beyond the size seen, so a file that grew meanwhile is read whole too.
    std::size_t capacity = static_cast<std::size_t>(Size()) + 1;
    std::size_t used = 0;
    for (;;) {
        bytes.resize(capacity);
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(capacity - used, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(AsHandle(handle_), bytes.data() + used, chunk, &got, nullptr)) {
            bytes.clear();
            return false;
        }
        // At the end of the file ReadFile succeeds with 0 bytes; this is how the loop ends
        // normally.
        if (got == 0) break;
        used += got;
        // A file seen as 100 bytes starts with room for 101. If it has grown and fills them, the
        // room doubles to 202, so the next read never asks for 0 bytes and mistakes the answer for
        // the end.
        if (used == capacity) capacity *= 2;
    }
    bytes.resize(used);
    return true;
}

// One read of at most 1 GiB, from the current position on: fewer bytes than asked for may come, 0
// at the end of the file and -1 on failure.
std::int64_t PrivateFile::Read(std::span<std::uint8_t> into) {
    if (handle_ == kNoHandle) return -1;
    DWORD got = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 30));
    if (!ReadFile(AsHandle(handle_), into.data(), chunk, &got, nullptr)) return -1;
    return got;
}

bool PrivateFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> into) {
    if (handle_ == kNoHandle) return false;
    while (!into.empty()) {
        // The 64-bit offset is split in two halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
        // The handle was opened without FILE_FLAG_OVERLAPPED, so the call still waits for the
        // data, and it moves the file position: a later Read goes on after these bytes.
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 30));
        // Running out of file before `into` is full is a failure; the bytes read so far stay in
        // `into`.
        if (!ReadFile(AsHandle(handle_), into.data(), chunk, &got, &at) || got == 0) return false;
        into = into.subspan(got);
        offset += got;
    }
    return true;
}

// FlushFileBuffers needs write access, so this gives false on a file opened with Mode::Read.
bool PrivateFile::Sync() { return handle_ != kNoHandle && FlushFileBuffers(AsHandle(handle_)); }

bool PrivateFile::TryLock(bool* busy) {
    if (busy) *busy = false;
    if (handle_ == kNoHandle) return false;
    // Zeroed, it sets the start of the range to offset 0; the call below locks the single byte
    // there. A range may lie beyond the end of the file, so an empty lock file works too.
    OVERLAPPED whole = {};
    if (LockFileEx(AsHandle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole))
        return true;
    // Tells a lock held elsewhere from other failures, for which `busy` stays false.
    if (busy) *busy = GetLastError() == ERROR_LOCK_VIOLATION;
    return false;
}

std::error_code CreatePrivateFolder(const std::filesystem::path& folder) {
    // The folder takes the access rules of the user's profile it lies in.
    if (CreateDirectoryW(folder.c_str(), nullptr)) return {};
    // Taken before GetFileAttributesW can replace it.
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    // An existing folder counts as success, but a link to one does not: the caller then gets
    // ERROR_ALREADY_EXISTS.
    if (error == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return {};
    return std::error_code(static_cast<int>(error), std::system_category());
}

bool CreatePrivateFolders(const std::filesystem::path& folder, std::string* why) {
    // The folders take the access rules of the user's profile they lie in.
    if (folder.empty() || !folder.is_absolute()) return Refuse(why, "no absolute folder to create");
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // This check alone decides, whatever create_directories reported: folders that were there
    // already are a success, a plain file of that name is not.
    if (!std::filesystem::is_directory(folder, ec)) return Refuse(why, DisplayPath(folder) + " is not a folder");
    return true;
}

std::filesystem::path CreatePrivateTempFolder(const std::string& prefix) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return {};
    std::mt19937_64 rng(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The remainder keeps the number to at most 12 digits.
        const std::filesystem::path candidate = base / (prefix + "-" + std::to_string(rng() % 1000000000000ULL));
        // CreateDirectoryW fails for a name that exists, a link included.
        if (CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
        // Only a taken name is worth another number; a missing or write-protected base folder
        // would fail the same way 100 times.
        if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
    }
    return {};
}

}  // namespace galyx
