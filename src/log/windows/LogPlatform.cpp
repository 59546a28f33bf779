/*
 * Puts the log in the user's local application data folder and describes the system by its version
 * numbers, falling back to an empty path or the bare name "Windows".
 */
#include <windows.h>
#include <shlobj.h>

#include <string>

#include "common/Texts.h"
#include "log/RunLog.h"

namespace galyx {

std::filesystem::path QueryLogFile(std::string*) {
    wchar_t buffer[MAX_PATH + 1] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buffer))) return {};
    buffer[MAX_PATH] = L'\0';
    return std::filesystem::path(buffer) / (std::string(texts::kWorkFolderName) + ".log");
}

std::string OperatingSystemName() {
    // GetVersionEx reports what the manifest allows; the kernel's own call does not.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW info = {};
    // The call tells by this size which structure it was given, so it must be set first.
    info.dwOSVersionInfoSize = sizeof info;
    // ntdll is mapped into every process, so its handle is taken without loading it and needs no
    // release.
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
        auto get = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
        if (get && get(&info) == 0) {
            return "Windows " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
                   std::to_string(info.dwBuildNumber);
        }
    }
    return "Windows";
}

}  // namespace galyx
