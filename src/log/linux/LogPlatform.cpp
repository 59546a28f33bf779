/*
 * Finds the log's path under the state folder, and describes the system by joining the
 * distribution's name with the kernel's, doing without either when it cannot be read.
 */
#include <sys/utsname.h>

#include <fstream>
#include <string>

#include "common/Texts.h"
#include "common/linux/XdgFolder.h"
#include "log/RunLog.h"

namespace galyx {

std::filesystem::path QueryLogFile(std::string* note) {
    const std::filesystem::path folder = XdgFolder("XDG_STATE_HOME", std::filesystem::path(".local") / "state", note);
    if (folder.empty()) return {};
    return folder / (std::string(texts::kWorkFolderName) + ".log");
}

std::string OperatingSystemName() {
    std::string name;
    std::ifstream release("/etc/os-release");
    for (std::string line; std::getline(release, line);) {
        // Matches only at the start of a line; the loop runs on, so a later match replaces an
        // earlier one.
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        name = line.substr(12);
        // The length check keeps a lone quote from counting as both ends.
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    }
    utsname u{};
    if (::uname(&u) == 0) {
        const std::string kernel = std::string(u.sysname) + " " + u.release + " " + u.machine;
        name = name.empty() ? kernel : name + " (" + kernel + ")";
    }
    return name.empty() ? std::string("Linux") : name;
}

}  // namespace galyx
