#include "log/RunLog.h"

#include <cstdio>
#include <fstream>
#include <system_error>

#include "common/FailureCauses.h"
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
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    const std::uintmax_t size = std::filesystem::file_size(file_, ec);
    if (!ec && size >= limit_) {
        std::filesystem::path old = file_;
        old += ".old";
        // Renaming over an existing file fails on Windows, so the old one goes first.
        std::filesystem::remove(old, ec);
        std::filesystem::rename(file_, old, ec);
    }
    std::ofstream out(file_, std::ios::binary | std::ios::app);
    out << stamp << line << '\n';
}

std::string RunHeader(const std::string& program, std::uint32_t bundleVersion) {
    return program + " " + kProgramVersion + " on " + OperatingSystemName() + "; bundle " +
           causes::VersionText(bundleVersion);
}

}  // namespace galyx
