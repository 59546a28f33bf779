/*
 * Yields the XDG data folder once CreatePrivateFolders has succeeded on it, otherwise an empty
 * path, on which StageBundle stops.
 */
#include "bundle/AppDataFolder.h"

#include "common/PrivateFile.h"
#include "common/linux/XdgFolder.h"

namespace galyx {

std::filesystem::path QueryAppDataFolder(std::string* note) {
    const std::filesystem::path folder = XdgFolder("XDG_DATA_HOME", std::filesystem::path(".local") / "share", note);
    if (folder.empty() || !CreatePrivateFolders(folder)) return {};
    return folder;
}

}  // namespace galyx
