// The work folder's removal and preparation on Windows: a reparse point (a
// junction or a symbolic link) is never entered, only removed as the link it
// is, and the folder being emptied is held open so it cannot be renamed away
// meanwhile. Each name is asked for its attributes by name as well as by
// handle: Wine shows a link only to the query by name.
#include <windows.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bundle/FolderName.h"
#include "bundle/FolderTree.h"
#include "common/PrivateFile.h"
#include "common/SystemErrorText.h"

namespace galyx {

namespace {

struct Entry {
    FolderEntry entry;
    DWORD attributes = 0;
};

bool IsLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
bool IsRealFolder(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(attributes);
}

// A handle on a real folder, held while it is emptied; none for a link or
// anything that is not a folder.
class FolderHandle {
public:
    explicit FolderHandle(const std::filesystem::path& folder) {
        if (!IsRealFolder(GetFileAttributesW(folder.c_str()))) return;
        // No FILE_SHARE_DELETE: nobody renames or replaces it while it is open.
        handle_ = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        BY_HANDLE_FILE_INFORMATION info = {};
        if (handle_ != INVALID_HANDLE_VALUE &&
            (!GetFileInformationByHandle(handle_, &info) || !IsRealFolder(info.dwFileAttributes)))
            Close();
    }
    ~FolderHandle() { Close(); }
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    void Close() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The entries of `prefix` (a folder path ending in a separator) in
// enumeration order, with their attributes as the listing gives them.
std::vector<Entry> ListWithAttributes(const std::filesystem::path& prefix) {
    std::vector<Entry> entries;
    WIN32_FIND_DATAW data = {};
    const std::filesystem::path pattern = prefix.native() + L"*";
    const HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return entries;
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        Entry e;
        const std::u8string utf8 = std::filesystem::path(name).u8string();
        e.entry.name.assign(utf8.begin(), utf8.end());
        e.attributes = data.dwFileAttributes;
        e.entry.isDirectory = IsRealFolder(e.attributes);
        entries.push_back(std::move(e));
    } while (FindNextFileW(find, &data));
    FindClose(find);
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return EnumerationLess(a.entry, b.entry); });
    return entries;
}

std::error_code LastError() { return std::error_code(static_cast<int>(GetLastError()), std::system_category()); }

void EmptyFolder(const std::filesystem::path& prefix, const FileRemover& remove) {
    const FolderHandle held(WithoutTrailingSeparator(prefix));
    if (!held.valid()) return;  // not there, not readable, or a link: treated as empty
    std::vector<Entry> files;
    std::vector<Entry> subFolders;
    for (Entry& e : ListWithAttributes(prefix)) (e.entry.isDirectory ? subFolders : files).push_back(std::move(e));

    for (const Entry& e : subFolders) {
        std::filesystem::path full = prefix;
        full += PathFromName(e.entry.name);
        EmptyFolder(WithTrailingSeparator(full), remove);
        RemoveDirectoryW(full.c_str());  // one that still holds something stays, silently
    }

    for (const Entry& e : files) {
        std::filesystem::path full = prefix;
        full += PathFromName(e.entry.name);
        if (IsLink(e.attributes) && (e.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            // A junction or a folder link: removing it removes the link, not
            // what it leads to.
            RemoveDirectoryW(full.c_str());
            continue;
        }
        std::error_code ec;
        if (remove)
            ec = remove(full);
        else if (!DeleteFileW(full.c_str()))
            ec = LastError();
        if (ec) throw FileError(full, ec);
    }
}

}  // namespace

void DeleteTreeBelow(const std::filesystem::path& folder, bool removeFolder, const FileRemover& remove) {
    const std::filesystem::path target = WithoutTrailingSeparator(folder);
    if (!IsRealFolder(GetFileAttributesW(target.c_str()))) return;  // missing, a link or a file
    EmptyFolder(WithTrailingSeparator(folder), remove);
    if (removeFolder && IsRealFolder(GetFileAttributesW(target.c_str()))) RemoveDirectoryW(target.c_str());
}

bool PrepareWorkFolder(const std::filesystem::path& folder, std::string* why) {
    const std::filesystem::path target = WithoutTrailingSeparator(folder);
    const std::string name = DisplayPath(target);
    const auto refuse = [&](std::string text) {
        if (why) *why = std::move(text);
        return false;
    };
    if (!CreateDirectoryW(target.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return refuse("the work folder " + name + " cannot be created: " + SystemErrorText(LastError()));
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && IsLink(attributes))
        return refuse("the work folder " + name + " is a link (a reparse point)");
    if (!IsRealFolder(attributes)) return refuse("the work folder " + name + " is not a folder");
    if (!FolderHandle(target).valid()) return refuse("the work folder " + name + " cannot be opened as a folder");
    return true;
}

}  // namespace galyx
