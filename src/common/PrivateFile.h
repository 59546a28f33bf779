#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace galyx {

// A file the updater keeps for itself (the instance lock, the log, the
// history) or reads back from its work folder. It is opened only when it is
// a regular file of this user: never through a link (O_NOFOLLOW; on Windows
// a reparse point is refused), never waiting (a FIFO or a device of that
// name is refused, not opened), and a file it creates or writes gets mode
// 0600 whatever the umask. One owner at a time; the destructor closes.
class PrivateFile {
public:
    enum class Mode {
        Read,    // an existing file, read only
        Append,  // created when missing; read, and every write goes to the end
        Lock,    // created when missing, read and write, for TryLock
    };

    PrivateFile() = default;
    ~PrivateFile();
    PrivateFile(PrivateFile&& other) noexcept;
    PrivateFile& operator=(PrivateFile&& other) noexcept;
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;

    // False, with why it was refused in `why` ("... is a symbolic link"),
    // when the file is not opened.
    bool Open(const std::filesystem::path& file, Mode mode, std::string* why = nullptr);
    bool IsOpen() const { return handle_ != kNoHandle; }
    void Close();

    // The file's size now; 0 when it cannot be told.
    std::uint64_t Size() const;
    // Writes all of `bytes` (at the end in Append mode); false on a failed write.
    bool Write(std::span<const std::uint8_t> bytes);
    bool Write(std::string_view text);
    // Reads the whole file from its start; false when it cannot be read whole.
    bool ReadAll(std::vector<std::uint8_t>& bytes);
    // Reads on from where the last read ended: the bytes read (0 at the end),
    // or -1 on a failure.
    std::int64_t Read(std::span<std::uint8_t> into);
    // Reads exactly into.size() bytes at `offset`; false otherwise.
    bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> into);
    // Flushes what was written to the disk.
    bool Sync();
    // An exclusive lock for as long as the file is open; false when another
    // process holds it (`busy` then true) or it cannot be taken.
    bool TryLock(bool* busy = nullptr);

private:
    static constexpr std::intptr_t kNoHandle = -1;
    std::intptr_t handle_ = kNoHandle;
};

// Writes all of `bytes` to the open system file `handle` (a descriptor on
// Linux, a HANDLE on Windows), however many writes it takes; false on the
// first failed write.
bool WriteAll(std::intptr_t handle, std::span<const std::uint8_t> bytes);

// Creates the one folder `folder` with mode 0700 whatever the umask; an
// existing folder (not a link to one) is fine. The system's error otherwise.
std::error_code CreatePrivateFolder(const std::filesystem::path& folder);

// Creates each missing level of the absolute path `folder` with mode 0700
// whatever the umask (levels that exist are left as they are). False, with
// the reason in `why`, when a level cannot be made or the result is not a
// folder.
bool CreatePrivateFolders(const std::filesystem::path& folder, std::string* why = nullptr);

// A new folder of its own below the system's temporary folder (mkdtemp on
// Linux, so mode 0700 and a name nobody could have taken first); empty when
// none can be made.
std::filesystem::path CreatePrivateTempFolder(const std::string& prefix);

// `file` as UTF-8, for messages.
std::string DisplayPath(const std::filesystem::path& file);

}  // namespace galyx
