#pragma once
// How the history's file is opened. Every open of the file goes through
// these two functions, on the updater's own-file rules (common/PrivateFile.h):
// a regular file of this user only, never through a symbolic link or reparse
// point, never waiting on a pipe or a device; 0600 whatever the umask.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "history/History.h"

namespace galyx::history_file {

// Appends `line` (ending in a line feed) with one write, preceded by a line
// feed when the file's last line was cut short; then flushes the file to the
// disk. Makes the file's folder (0700) when it is missing.
bool AppendLine(const std::filesystem::path& file, std::string_view line, std::string& error);

// Hands the file's bytes to `piece`, in order.
HistoryRead ReadPieces(const std::filesystem::path& file, const std::function<void(std::string_view)>& piece,
                       std::string& error);

}  // namespace galyx::history_file
