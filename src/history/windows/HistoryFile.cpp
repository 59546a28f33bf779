// Where the history lives on Windows, and this computer's name.
#include <shlobj.h>
#include <windows.h>

#include "common/Texts.h"
#include "history/History.h"

namespace galyx {

std::filesystem::path QueryHistoryFile() {
    wchar_t buffer[MAX_PATH + 1] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buffer)))
        return {};
    buffer[MAX_PATH] = L'\0';
    return std::filesystem::path(buffer) / (std::string(texts::kWorkFolderName) + "-history.jsonl");
}

std::string HostName() {
    wchar_t name[256] = {};
    // Goes in as the capacity, one less than the array; on success it comes back as the name's
    // length without the terminator, the count both conversions take.
    DWORD size = 255;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
    // A null output only measures: "büro", four wide characters, needs five bytes. Zero means
    // failure and leaves the text empty.
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), text.data(), bytes, nullptr, nullptr);
    return text;
}

}  // namespace galyx
