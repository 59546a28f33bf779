#include "bundle/EntryName.h"

#include <string_view>

namespace galyx {

namespace {

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
    return true;
}

// Windows' device names, which open the device whatever folder they stand in
// and whatever extension follows them. The superscript digits count as digits
// there (in UTF-8, and as the single bytes of a name stored without the
// UTF-8 flag and read in the ANSI code page).
bool IsReservedDeviceName(std::string_view component) {
    // "NUL.txt" and "NUL .txt" are NUL as well.
    std::string_view base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    for (const char* name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (EqualsIgnoringCase(base, name)) return true;
    if (base.size() < 4) return false;
    const std::string_view stem = base.substr(0, 3);
    if (!EqualsIgnoringCase(stem, "COM") && !EqualsIgnoringCase(stem, "LPT")) return false;
    const std::string_view digit = base.substr(3);
    if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
    for (const char* superscript : {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3", "\xB9", "\xB2", "\xB3"})  // ¹ ² ³
        if (digit == superscript) return true;
    return false;
}

}  // namespace

std::optional<std::string> CheckEntryName(const std::string& name, std::vector<std::string>& parts) {
    parts.clear();
    if (name.empty()) return "empty name";
    if (name.find('\0') != std::string::npos) return "name holds a NUL byte";
    if (name.front() == '/') return "absolute path";
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return "drive letter";
    if (name.find(':') != std::string::npos) return "':' in the name (a drive letter or a data stream on Windows)";
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        start = end + 1;
        if (part == "..") {
            parts.clear();
            return "\"..\" in path";
        }
        if (part.empty() || part == ".") continue;
        if (IsReservedDeviceName(part)) {
            parts.clear();
            return "\"" + part + "\" is a reserved device name on Windows";
        }
        if (part.back() == '.' || part.back() == ' ') {
            parts.clear();
            return "\"" + part + "\" ends in a dot or a space, which Windows drops";
        }
        parts.push_back(part);
    }
    if (parts.empty()) return "empty name";
    return std::nullopt;
}

}  // namespace galyx
