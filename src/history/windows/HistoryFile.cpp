#include "history/HistoryFile.h"

#include <shlobj.h>
#include <windows.h>

#include "common/SystemErrorText.h"
#include "common/Texts.h"

namespace galyx {
namespace history_file {
namespace {

std::string LastError() {
    return SystemErrorText(std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// Opens the file itself, never what a reparse point (a link or a junction)
// leads to, and makes sure that it is a plain file on a disk.
HANDLE OpenRegular(const std::filesystem::path& file, DWORD access, DWORD disposition, std::string& error,
                   bool* missing = nullptr) {
    HANDLE h = CreateFileW(file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (missing) *missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
        error = SystemErrorText(std::error_code(static_cast<int>(code), std::system_category()));
        return INVALID_HANDLE_VALUE;
    }
    BY_HANDLE_FILE_INFORMATION info = {};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(h);
        error = "it is not a regular file";
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

}  // namespace

bool AppendLine(const std::filesystem::path& file, std::string_view line, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    Handle f;
    // Append access only: every write goes to the end of the file.
    f.h = OpenRegular(file, FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                      OPEN_ALWAYS, error);
    if (f.h == INVALID_HANDLE_VALUE) return false;
    std::string bytes;
    LARGE_INTEGER size = {};
    if (GetFileSizeEx(f.h, &size) && size.QuadPart > 0) {
        OVERLAPPED at = {};
        const ULONGLONG lastByte = static_cast<ULONGLONG>(size.QuadPart - 1);
        at.Offset = static_cast<DWORD>(lastByte & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(lastByte >> 32);
        char last = '\n';
        DWORD got = 0;
        if (ReadFile(f.h, &last, 1, &got, &at) && got == 1 && last != '\n')
            bytes += '\n';  // end the cut line
    }
    bytes.append(line);
    DWORD written = 0;
    if (!WriteFile(f.h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size()) {
        error = written != bytes.size() && GetLastError() == ERROR_SUCCESS ? "not every byte was written"
                                                                           : LastError();
        return false;
    }
    if (!FlushFileBuffers(f.h)) {
        error = LastError();
        return false;
    }
    return true;
}

HistoryRead ReadPieces(const std::filesystem::path& file, const std::function<void(std::string_view)>& piece,
                       std::string& error) {
    Handle f;
    bool missing = false;
    f.h = OpenRegular(file, GENERIC_READ, OPEN_EXISTING, error, &missing);
    if (f.h == INVALID_HANDLE_VALUE) return missing ? HistoryRead::Missing : HistoryRead::Failed;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(f.h, buffer, sizeof buffer, &got, nullptr)) {
            error = LastError();
            return HistoryRead::Failed;
        }
        if (got == 0) return HistoryRead::Read;
        piece(std::string_view(buffer, got));
    }
}

}  // namespace history_file

std::filesystem::path QueryHistoryFile() {
    wchar_t buffer[MAX_PATH + 1] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buffer)))
        return {};
    buffer[MAX_PATH] = L'\0';
    return std::filesystem::path(buffer) / (std::string(texts::kWorkFolderName) + "-history.jsonl");
}

std::string HostName() {
    wchar_t name[256] = {};
    DWORD size = 255;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), text.data(), bytes, nullptr, nullptr);
    return text;
}

}  // namespace galyx
