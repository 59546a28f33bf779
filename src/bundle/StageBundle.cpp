#include "bundle/StageBundle.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>

#include "bundle/DeleteFolderTree.h"
#include "bundle/FolderName.h"
#include "bundle/NewFile.h"
#include "bundle/ZipExtractor.h"
#include "common/CText.h"
#include "common/PrivateFile.h"
#include "common/Texts.h"

namespace galyx {

namespace {

using ctext::Trim;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

bool MatchesHexPattern(const std::string& name) {
    return name.size() >= 4 && EqualsIgnoringCase(std::string_view(name).substr(name.size() - 4), ".hex");
}

std::optional<std::string> ReadText(const std::filesystem::path& file) {
    // Only a regular file: a folder of that name is no version file.
    PrivateFile in;
    std::vector<std::uint8_t> bytes;
    if (!in.Open(file, PrivateFile::Mode::Read) || !in.ReadAll(bytes)) return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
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

        const std::uint32_t low8 = static_cast<std::uint32_t>(ctext::ParseLong(value, 10)) & 0xFFu;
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
                 const std::filesystem::path& appDataFolder, const FileRemover& remove,
                 const ZipExtractOptions& extract) {
    // The work folder, ending in a separator. Without an application-data
    // folder it is relative, and the emptying below refuses it.
    manifest.workFolder = appDataFolder.empty() ? std::filesystem::path() : WithTrailingSeparator(appDataFolder);
    manifest.workFolder += texts::kWorkFolderName;
    manifest.workFolder = WithTrailingSeparator(manifest.workFolder);
    manifest.stagingProblem.clear();
    const auto stop = [&manifest](std::string why) { manifest.stagingProblem = std::move(why); };

    // A work folder that is a link, or not this user's, is never emptied or written into.
    if (!manifest.workFolder.is_absolute()) return stop("no application-data folder");
    std::string why;
    if (!PrepareWorkFolder(manifest.workFolder, &why)) return stop(why);

    try {
        DeleteFolderTree(manifest.workFolder, false, remove);
    } catch (const FileError& error) {
        return stop(error.what());
    }

    // Created new in the folder just emptied: never written through a link.
    const std::filesystem::path zipFile = manifest.workFolder / texts::kArchiveFileName;
    {
        NewFile out;
        if (NewFile::Create(zipFile, out) != NewFile::Result::Created)
            return stop(DisplayPath(zipFile) + " cannot be created");
        const bool written = out.Write(archive);
        if (!out.Close() || !written) return stop(DisplayPath(zipFile) + " cannot be written");
    }

    // Whatever the extractor managed is judged by the steps below. It reads
    // the bytes just written to data.zip from memory rather than back from disk.
    ZipExtractReport extracted;
    ExtractZip(archive, manifest.workFolder, &extracted, extract);

    manifest.imagePath.clear();
    manifest.bundleVersion = 0;
    manifest.payloadNames.clear();
    manifest.payloadTotal = 0;
    manifest.imageDigest.reset();
    manifest.payloadDigests.clear();

    const std::optional<std::string> versionText = ReadText(manifest.workFolder / texts::kVersionFileName);
    if (!versionText) return stop("no version.txt was unpacked");
    manifest.bundleVersion = ParseVersionText(*versionText);
    window.SetTitle(FormatTitle(manifest.bundleVersion));

    // What the extractor wrote, by the name the listing gives back.
    std::map<std::filesystem::path::string_type, StagedDigest> written;
    for (const ExtractedFile& f : extracted.files) written[SameFileKey(f.path)] = StagedDigest{f.size, f.crc32};
    const auto digestOf = [&written](const std::filesystem::path& relative) -> std::optional<StagedDigest> {
        const auto found = written.find(SameFileKey(relative));
        if (found == written.end()) return std::nullopt;
        return found->second;
    };

    // The first "*.hex" entry, whatever it is.
    bool found = false;
    for (const FolderEntry& e : ListFolder(manifest.workFolder)) {
        if (MatchesHexPattern(e.name)) {
            manifest.imagePath = manifest.workFolder / PathFromName(e.name);
            manifest.imageDigest = digestOf(PathFromName(e.name));
            found = true;
            break;
        }
    }
    if (!found) return stop("no firmware image was unpacked");

    bool listed = false;
    const std::vector<FolderEntry> payload = ListFolder(manifest.workFolder / texts::kPayloadFolderName, &listed);
    if (!listed) return;
    for (const FolderEntry& e : payload) {
        if (e.isDirectory) continue;
        manifest.payloadNames.push_back(e.name);
        manifest.payloadTotal += static_cast<std::uint32_t>(e.size);  // low 32 bits, summed modulo 2^32
        manifest.payloadDigests.push_back(digestOf(std::filesystem::path(texts::kPayloadFolderName) / PathFromName(e.name)));
    }
}

}  // namespace galyx
