#include <algorithm>
#include <system_error>

#include "bundle/FolderTree.h"
#include "bundle/StageBundle.h"

namespace galyx {

namespace {

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The order an NTFS listing gives: by upper-cased name, ties (names that
// differ only in case, possible on Linux) by the exact name.
bool NtfsLess(const FolderEntry& a, const FolderEntry& b) {
    const auto upperLess = [](char x, char y) {
        return static_cast<unsigned char>(UpperAscii(x)) < static_cast<unsigned char>(UpperAscii(y));
    };
    if (std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(), upperLess))
        return true;
    if (std::lexicographical_compare(b.name.begin(), b.name.end(), a.name.begin(), a.name.end(), upperLess))
        return false;
    return a.name < b.name;
}

}  // namespace

bool EnumerationLess(const FolderEntry& a, const FolderEntry& b) { return NtfsLess(a, b); }

void SortInEnumerationOrder(std::vector<FolderEntry>& entries) {
    std::sort(entries.begin(), entries.end(), NtfsLess);
}

std::filesystem::path WithoutTrailingSeparator(const std::filesystem::path& folder) {
    std::filesystem::path::string_type s = folder.native();
    const std::size_t root = folder.root_path().native().size();
    while (s.size() > root && (s.back() == '/' || s.back() == std::filesystem::path::preferred_separator)) s.pop_back();
    return std::filesystem::path(s);
}

std::vector<FolderEntry> ListFolder(const std::filesystem::path& folder, bool* ok) {
    std::vector<FolderEntry> entries;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ok) *ok = !ec;
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
        FolderEntry e;
        const std::u8string name = it->path().filename().u8string();
        e.name.assign(name.begin(), name.end());
        // A link is listed as what it is, never as what it points to. The
        // entry's type comes with the listing where the system gives it, so
        // only the size costs a call of its own.
        const bool link = it->is_symlink(ec);
        if (ec) break;
        e.isDirectory = !link && it->is_directory(ec);
        if (ec) break;
        if (!link && it->is_regular_file(ec)) {
            std::error_code sizeError;
            const std::uintmax_t size = it->file_size(sizeError);
            e.size = sizeError ? 0 : size;
        }
        entries.push_back(std::move(e));
    }
    SortInEnumerationOrder(entries);
    return entries;
}

}  // namespace galyx
