#pragma once
#include <cwctype>
#include <filesystem>
#include <string>

namespace galyx {

// Folder entry names travel as UTF-8 bytes (FolderEntry::name); on Linux they
// are the file system's bytes unchanged.
inline std::filesystem::path PathFromName(const std::string& name) {
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

// `folder` with exactly the separator it had, or one appended when it had none.
inline std::filesystem::path WithTrailingSeparator(const std::filesystem::path& folder) {
    std::filesystem::path p = folder;
    const auto& s = p.native();
    if (s.empty() || (s.back() != '/' && s.back() != std::filesystem::path::preferred_separator))
        p += std::filesystem::path::preferred_separator;
    return p;
}

// A path as the file system tells it apart from others: on Windows names
// that differ only in letter case are one file.
inline std::filesystem::path::string_type SameFileKey(const std::filesystem::path& path) {
    std::filesystem::path::string_type key = path.lexically_normal().native();
#ifdef _WIN32
    for (auto& c : key) c = static_cast<wchar_t>(std::towupper(c));
#endif
    return key;
}

}  // namespace galyx
