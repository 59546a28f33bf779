#include "log/RunLog.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "common/FailureCauses.h"
#include "common/PrivateFile.h"
#include "common/ProgramVersion.h"

namespace galyx {

RunLog::RunLog(std::filesystem::path file, LocalTimeSource clock, std::uintmax_t limitBytes)
    : file_(std::move(file)), clock_(clock ? std::move(clock) : LocalTimeSource(&GetLocalTimeNow)), limit_(limitBytes) {}

void RunLog::Write(const std::string& line) {
    if (file_.empty()) return;
    const LocalTime t = clock_();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a regular file of this user, never through a link or into a FIFO;
    // anything else is not written, and Problem() says why.
    PrivateFile out;
    if (!CreatePrivateFolders(file_.parent_path(), &problem_) ||
        !out.Open(file_, PrivateFile::Mode::Append, &problem_))
        return;
    if (out.Size() >= limit_) {
        out.Close();
        std::filesystem::path old = file_;
        old += ".old";
        // Renaming over an existing file fails on Windows, so the old one goes
        // first; neither call follows a link of either name.
        std::error_code ec;
        std::filesystem::remove(old, ec);
        std::filesystem::rename(file_, old, ec);
        if (!out.Open(file_, PrivateFile::Mode::Append, &problem_)) return;
    }
    problem_.clear();
    // One write per line, so lines of runs side by side do not mix.
    out.Write(std::string(stamp) + line + '\n');
}

std::string RunLog::Problem() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return problem_;
}

std::vector<std::string> FolderNotes(std::initializer_list<std::string> notes) {
    std::vector<std::string> kept;
    for (const std::string& note : notes)
        if (!note.empty() && std::find(kept.begin(), kept.end(), note) == kept.end()) kept.push_back(note);
    return kept;
}

std::string RunHeader(const std::string& program, std::uint32_t bundleVersion) {
    return program + " " + kProgramVersion + " on " + OperatingSystemName() + "; bundle " +
           causes::VersionText(bundleVersion);
}

}  // namespace galyx
