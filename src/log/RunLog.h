#pragma once
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "common/LocalTime.h"

namespace galyx {

// The log of every run, kept beside nothing the updater removes, so that
// support can read afterwards what happened. Each line is appended with the
// local date and time in front. Bounded: a log that has reached its limit is
// renamed to NAME.old (replacing an older one) and a new one is begun.
// Writing it never stops or changes an update: every failure is ignored. It
// is written only while it is a regular file of this user (common/PrivateFile.h).
class RunLog {
public:
    static constexpr std::uintmax_t kLimitBytes = 1024 * 1024;

    // An empty `file` writes nothing.
    explicit RunLog(std::filesystem::path file, LocalTimeSource clock = GetLocalTimeNow,
                    std::uintmax_t limitBytes = kLimitBytes);

    // Any thread.
    void Write(const std::string& line);

    const std::filesystem::path& File() const { return file_; }
    // Why the last line was not written (the file is a link, a FIFO, ...);
    // empty when it was.
    std::string Problem() const;

private:
    std::filesystem::path file_;
    LocalTimeSource clock_;
    std::uintmax_t limit_;
    mutable std::mutex mutex_;
    std::string problem_;
};

// Where the log lives: $XDG_STATE_HOME/gaLyxUpdate.log (default
// ~/.local/state) on Linux, %LOCALAPPDATA%\gaLyxUpdate.log on Windows.
// Empty when the folder cannot be determined. Run as root with another
// user's folders (sudo -E), root's own home is taken and `note` says so.
std::filesystem::path QueryLogFile(std::string* note = nullptr);

// The notes of the folder queries worth a line in the log: the non-empty
// ones, each once.
std::vector<std::string> FolderNotes(std::initializer_list<std::string> notes);

// The operating system in a few words, for the first line of a run.
std::string OperatingSystemName();

// "PROGRAM VERSION on OS; bundle X.Y": how each run begins.
std::string RunHeader(const std::string& program, std::uint32_t bundleVersion);

}  // namespace galyx
