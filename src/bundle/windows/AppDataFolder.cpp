#include "bundle/AppDataFolder.h"

#include <windows.h>
#include <shlobj.h>

namespace galyx {

std::filesystem::path QueryAppDataFolder(std::string*) {
    // The roaming application-data folder, not created when missing.
    wchar_t buffer[MAX_PATH + 1] = {};
    if (!SHGetSpecialFolderPathW(nullptr, buffer, CSIDL_APPDATA, FALSE)) return {};
    buffer[MAX_PATH] = L'\0';
    return std::filesystem::path(buffer);
}

}  // namespace galyx
