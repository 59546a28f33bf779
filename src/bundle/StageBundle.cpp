#include "bundle/StageBundle.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

#include "bundle/DeleteFolderTree.h"
#include "bundle/FolderName.h"
#include "bundle/ZipExtractor.h"
#include "common/Texts.h"

namespace galyx {

namespace {

// The characters iswspace accepts among those a version file holds.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

// wcstol(s, nullptr, 10) with a 32-bit long, independent of the locale:
// leading white space, an optional sign, digits up to the first non-digit;
// no digits give 0 and out-of-range values are clamped.
std::int32_t ParseDecimal(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && IsSpace(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::int64_t magnitude = 0;
    bool any = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        any = true;
        if (magnitude <= std::int64_t{INT32_MAX} + 1) magnitude = magnitude * 10 + (s[i] - '0');
    }
    if (!any) return 0;
    if (negative) return magnitude > std::int64_t{INT32_MAX} + 1 ? INT32_MIN : static_cast<std::int32_t>(-magnitude);
    return magnitude > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(magnitude);
}

bool MatchesHexPattern(const std::string& name) {
    return name.size() >= 4 && EqualsIgnoringCase(std::string_view(name).substr(name.size() - 4), ".hex");
}

std::optional<std::string> ReadText(const std::filesystem::path& file) {
    // A folder of that name cannot be opened as a file (on Linux ifstream would).
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

FirmwareVersion ParseVersionText(const std::string& text) {
    FirmwareVersion version = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = Trim(std::string_view(text).substr(start, end - start));
        start = end + 1;

        const std::size_t eq = line.find('=');
        if (line.empty() || eq == std::string_view::npos) continue;
        const std::string_view key = Trim(line.substr(0, eq));
        const std::string_view value = Trim(line.substr(eq + 1));
        if (key.empty() || value.empty()) continue;

        const std::uint32_t low8 = static_cast<std::uint32_t>(ParseDecimal(value)) & 0xFFu;
        // OR-ed, so a key given twice combines with its earlier value.
        if (EqualsIgnoringCase(key, "major"))
            version |= low8 << 16;
        else if (EqualsIgnoringCase(key, "minor"))
            version |= low8;
    }
    return version;
}

std::string FormatTitle(FirmwareVersion version) {
    char title[96];
    std::snprintf(title, sizeof title, texts::kTitleFormat, static_cast<unsigned>(version >> 16),
                  static_cast<unsigned>(version & 0xFFFFu));
    return title;
}

void StageBundle(BundleManifest& manifest, IWindowHost& window, std::span<const std::uint8_t> archive,
                 const std::filesystem::path& appDataFolder, const FileRemover& remove) {
    // The work folder, ending in a separator. Without an application-data
    // folder it is relative, and the emptying below refuses it.
    manifest.workFolder = appDataFolder.empty() ? std::filesystem::path() : WithTrailingSeparator(appDataFolder);
    manifest.workFolder += texts::kWorkFolderName;
    manifest.workFolder = WithTrailingSeparator(manifest.workFolder);
    std::error_code ec;
    if (manifest.workFolder.is_absolute()) std::filesystem::create_directory(manifest.workFolder, ec);

    try {
        DeleteFolderTree(manifest.workFolder, false, remove);
    } catch (const FileError&) {
        return;
    }

    const std::filesystem::path zipFile = manifest.workFolder / texts::kArchiveFileName;
    {
        std::ofstream out(zipFile, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out.write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
        out.close();
        if (!out) return;
    }

    // Whatever the extractor managed is judged by the steps below.
    ExtractZip(zipFile, manifest.workFolder);

    manifest.imagePath.clear();
    manifest.bundleVersion = 0;
    manifest.payloadNames.clear();
    manifest.payloadTotal = 0;

    const std::optional<std::string> versionText = ReadText(manifest.workFolder / texts::kVersionFileName);
    if (!versionText) return;
    manifest.bundleVersion = ParseVersionText(*versionText);
    window.SetTitle(FormatTitle(manifest.bundleVersion));

    // The first "*.hex" entry, whatever it is.
    bool found = false;
    for (const FolderEntry& e : ListFolder(manifest.workFolder)) {
        if (MatchesHexPattern(e.name)) {
            manifest.imagePath = manifest.workFolder / PathFromName(e.name);
            found = true;
            break;
        }
    }
    if (!found) return;

    bool listed = false;
    const std::vector<FolderEntry> payload = ListFolder(manifest.workFolder / texts::kPayloadFolderName, &listed);
    if (!listed) return;
    for (const FolderEntry& e : payload) {
        if (e.isDirectory) continue;
        manifest.payloadNames.push_back(e.name);
        manifest.payloadTotal += static_cast<std::uint32_t>(e.size);  // low 32 bits, summed modulo 2^32
    }
}

}  // namespace galyx
