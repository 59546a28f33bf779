// How the history file is opened: as one of the updater's own files
// (common/PrivateFile.h), the same way as the log and the lock: a regular
// file of this user only, never through a link or reparse point, never
// waiting on a pipe or a device, 0600 whatever the umask.
#include "history/HistoryFile.h"

#include <cstdint>
#include <system_error>

#include "common/PrivateFile.h"

namespace galyx {
namespace history_file {

bool AppendLine(const std::filesystem::path& file, std::string_view line, std::string& error) {
    if (!CreatePrivateFolders(file.parent_path(), &error)) return false;
    PrivateFile f;
    if (!f.Open(file, PrivateFile::Mode::Append, &error)) return false;
    std::string bytes;
    const std::uint64_t size = f.Size();
    std::uint8_t last = '\n';
    if (size > 0 && f.ReadAt(size - 1, std::span<std::uint8_t>(&last, 1)) && last != '\n')
        bytes += '\n';  // end the cut line
    bytes.append(line);
    if (!f.Write(bytes)) {
        error = "not every byte was written";
        return false;
    }
    if (!f.Sync()) {
        error = "it could not be flushed to the disk";
        return false;
    }
    return true;
}

HistoryRead ReadPieces(const std::filesystem::path& file, const std::function<void(std::string_view)>& piece,
                       std::string& error) {
    PrivateFile f;
    if (!f.Open(file, PrivateFile::Mode::Read, &error)) {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(file, ec)) ? HistoryRead::Failed
                                                                                  : HistoryRead::Missing;
    }
    std::uint8_t buffer[65536];
    for (;;) {
        const std::int64_t n = f.Read(buffer);
        if (n < 0) {
            error = "it could not be read";
            return HistoryRead::Failed;
        }
        if (n == 0) return HistoryRead::Read;
        piece(std::string_view(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n)));
    }
}

}  // namespace history_file
}  // namespace galyx
