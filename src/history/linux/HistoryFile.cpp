// Where the history lives on Linux, and this computer's name.
#include <unistd.h>

#include "common/Texts.h"
#include "common/linux/XdgFolder.h"
#include "history/History.h"

namespace galyx {

std::filesystem::path QueryHistoryFile() {
    // Beside the log: run as root with another user's folders (sudo -E), in
    // root's own home, as the log is.
    const std::filesystem::path folder = XdgFolder("XDG_STATE_HOME", std::filesystem::path(".local") / "state");
    if (folder.empty()) return {};
    return folder / (std::string(texts::kWorkFolderName) + "-history.jsonl");
}

std::string HostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace galyx
