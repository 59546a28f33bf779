#include "tools/galyx-bundle/Check.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <system_error>

#include "bundle/FolderName.h"
#include "bundle/StageBundle.h"
#include "bundle/ZipExtractor.h"
#include "common/HeadlessWindowHost.h"
#include "common/MemoryRegion.h"
#include "common/Texts.h"
#include "common/WindowHost.h"
#include "programming/HexLoader.h"
#include "protocol/CodePage.h"
#include "protocol/FileService.h"

namespace galyx::tool {

namespace {

namespace fs = std::filesystem;

// Largest memory map the checker builds buffers for.
constexpr std::uint64_t kMaxMapBytes = 256ull * 1024 * 1024;
// The version marker the push writes after the payload.
constexpr std::uint64_t kMarkerBytes = 2;

// A fresh folder below the system's temporary folder, removed with everything
// in it when the check ends.
class ScratchFolder {
public:
    ScratchFolder() {
        std::error_code ec;
        const fs::path base = fs::temp_directory_path(ec);
        std::random_device seed;
        std::mt19937_64 rng((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            char name[40];
            std::snprintf(name, sizeof name, "galyx-check-%016llx", static_cast<unsigned long long>(rng()));
            const fs::path candidate = base / name;
            if (fs::create_directory(candidate, ec) && !ec) path_ = candidate;
        }
    }
    ~ScratchFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The "*.hex" test of staging: the name ends in ".hex" in any letter case.
bool IsHexName(const std::string& name) {
    static constexpr char kExt[] = ".hex";
    if (name.size() < 4) return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (LowerAscii(name[name.size() - 4 + i]) != kExt[i]) return false;
    return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

// A field cut as the loader cuts it: shortened at the end of the text, empty
// when it begins past it.
std::string_view Cut(std::string_view text, std::size_t pos, std::size_t count) {
    if (pos >= text.size()) return {};
    return text.substr(pos, count);
}

// Base-16 conversion of a field (the loader's wcstol: an empty field is 0).
std::uint32_t Hex(std::string_view field) {
    const std::string s(field);
    return static_cast<std::uint32_t>(std::strtoul(s.c_str(), nullptr, 16));
}

std::size_t Utf8Length(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string HexNumber(std::uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
    return text;
}

std::optional<std::string> ReadWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool ParseNumber(const std::string& text, std::uint64_t max, std::uint64_t& value) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || IsSpace(text[0])) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v > max) return false;
    value = v;
    return true;
}

std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) parts.push_back(part);
    if (!text.empty() && text.back() == sep) parts.emplace_back();
    return parts;
}

// Region table of the memory map, buffers 0xFF-filled, one byte per address.
void BuildRegionTable(const std::vector<CheckRegion>& map, RegionTable& table) {
    table.regionCount = 0;
    table.regionTotal = 0;
    table.bytesPerAddress = 1;
    for (const CheckRegion& r : map) {
        if (table.regionCount >= kMaxRegions) break;
        MemoryRegion& region = table.regions[table.regionCount++];
        region.type = r.type;
        region.address = r.address;
        region.size = r.size;
        region.buffer = std::make_unique<std::uint8_t[]>(r.size);
        std::memset(region.buffer.get(), 0xFF, r.size);
        region.bufferSize = r.size;
        table.regionTotal += r.size;
    }
}

// Data records the loader drops because their first byte lies in no region,
// merged into runs of consecutive addresses.
struct DroppedRun {
    int line = 0;  // of the run's first record
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // one past the last byte
};

// Walks an image the loader has accepted, record by record in its terms, up
// to the end record. `placedBytes` gets the data bytes that land in a region.
std::vector<DroppedRun> FindDroppedData(const std::string& text, const std::vector<CheckRegion>& map,
                                        std::uint64_t& placedBytes) {
    std::vector<DroppedRun> runs;
    placedBytes = 0;
    std::uint32_t upper = 0;
    int lineNumber = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t stop = text.find('\n', start);
        if (stop == std::string::npos) stop = text.size();
        const std::string_view line = Trim(std::string_view(text).substr(start, stop - start));
        start = stop + 1;
        ++lineNumber;
        if (line.empty() || line.front() != ':') break;  // the loader would have refused it
        const std::string_view record = line.substr(1);
        if (record.empty()) continue;
        const std::size_t length = record.size();
        const std::uint32_t count = Hex(Cut(record, 0, 2));
        const std::uint32_t address = Hex(Cut(record, 2, 4));
        const std::uint32_t type = Hex(Cut(record, 6, 2));
        const std::string_view data = length > 10 ? record.substr(8, length - 10) : std::string_view();
        if (type == 1) break;
        if (type == 4) {
            upper = Hex(data);
            continue;
        }
        if (type != 0 || count == 0) continue;
        const std::uint32_t full = (upper << 16) | address;
        bool inside = false;
        for (const CheckRegion& r : map) {
            const std::uint32_t lo = r.address;
            const std::uint32_t hi = r.address + r.size;
            if (lo <= full && full < hi) {
                inside = true;
                break;
            }
        }
        if (inside) {
            placedBytes += count;
        } else if (!runs.empty() && runs.back().end == full) {
            runs.back().end += count;
        } else {
            runs.push_back({lineNumber, full, std::uint64_t{full} + count});
        }
    }
    return runs;
}

std::size_t CountFilesBelow(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) ++n;
    return n;
}

void CheckImage(const fs::path& image, const std::string& name, const std::vector<CheckRegion>& memoryMap,
                BundleCheck& check) {
    RegionTable table;
    BuildRegionTable(memoryMap, table);
    HexLoadError error;
    if (!LoadHexImage(image, table, &error)) {
        if (error.line > 0)
            check.problems.push_back(name + " line " + std::to_string(error.line) + ": " + error.reason +
                                     "; the updater refuses the image");
        else
            check.problems.push_back(name + ": " + error.reason + "; the updater refuses the image");
        return;
    }
    const std::optional<std::string> text = ReadWhole(image);
    if (!text) return;
    for (const DroppedRun& run : FindDroppedData(*text, memoryMap, check.imageBytes))
        check.problems.push_back(name + " line " + std::to_string(run.line) + ": " +
                                 std::to_string(run.end - run.start) + " bytes at " + HexNumber(run.start) + "-" +
                                 HexNumber(run.end - 1) +
                                 " lie outside every region of the memory map; the updater drops them");
}

void CheckPayload(const fs::path& workFolder, BundleCheck& check) {
    const std::string folderName = texts::kPayloadFolderName;
    bool listed = false;
    const std::vector<FolderEntry> entries = ListFolder(workFolder / folderName, &listed);
    if (!listed) return;  // no payload folder: the update sends no data files
    for (const FolderEntry& e : entries) {
        const std::string shown = folderName + "/" + e.name;
        if (e.isDirectory) {
            const std::size_t files = CountFilesBelow(workFolder / folderName / PathFromName(e.name));
            check.problems.push_back(shown + "/: a sub-folder (" + std::to_string(files) +
                                     (files == 1 ? " file" : " files") +
                                     "); the updater never sends files from sub-folders");
            continue;
        }
        const bool representable = IsRepresentable(e.name);
        if (!representable)
            check.problems.push_back(shown + ": the name has characters outside the instrument's 8-bit code page");
        const std::size_t chars = representable ? ToWireText(e.name).size() : Utf8Length(e.name);
        if (chars > static_cast<std::size_t>(kMaxPatternChars))
            check.problems.push_back(shown + ": the name has " + std::to_string(chars) +
                                     " characters; the instrument's file names have at most " +
                                     std::to_string(kMaxPatternChars));
        if (e.size == 0) {
            check.problems.push_back(shown + ": an empty file; the updater never sends an empty file");
            continue;
        }
        ++check.payloadFiles;
        check.payloadBytes += e.size;
        check.exchanges += ExchangesForFile(e.size);
    }
}

}  // namespace

std::vector<CheckRegion> DefaultMemoryMap() { return {{1, 0x1000, 0x1F000}, {3, 0x300000, 14}}; }

bool ParseMemoryMap(const std::string& text, std::vector<CheckRegion>& regions, std::string* error) {
    const auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    regions.clear();
    std::uint64_t total = 0;
    for (const std::string& item : Split(text, ',')) {
        const std::vector<std::string> fields = Split(item, ':');
        std::uint64_t type = 0, address = 0, size = 0;
        if (fields.size() != 3 || !ParseNumber(fields[0], 0xFE, type) || !ParseNumber(fields[1], 0xFFFFFFFF, address) ||
            !ParseNumber(fields[2], 0xFFFFFFFF, size))
            return fail("memory map item \"" + item + "\" is not TYPE:ADDR:SIZE");
        if (size == 0) return fail("memory map item \"" + item + "\" has size 0");
        if (address + size > 0x100000000ull) return fail("memory map item \"" + item + "\" runs past 4 GiB");
        total += size;
        if (total > kMaxMapBytes) return fail("memory map larger than 256 MiB");
        regions.push_back({static_cast<std::uint8_t>(type), static_cast<std::uint32_t>(address),
                           static_cast<std::uint32_t>(size)});
    }
    if (regions.empty()) return fail("empty memory map");
    if (regions.size() > static_cast<std::size_t>(kMaxRegions))
        return fail("more than " + std::to_string(kMaxRegions) + " regions in the memory map");
    return true;
}

std::uint64_t ExchangesForFile(std::uint64_t size) {
    if (size == 0) return 0;  // never sent
    const std::uint64_t writes = (size + kChunkBytes - 1) / kChunkBytes;
    return writes + 4;  // find, close of the listing, create, final close
}

BundleCheck CheckBundle(std::span<const std::uint8_t> archive, const std::vector<CheckRegion>& memoryMap) {
    BundleCheck check;
    ScratchFolder scratch;
    if (scratch.Path().empty()) {
        check.problems.push_back("cannot create a scratch folder to stage the bundle in");
        return check;
    }
    const fs::path appData = scratch.Path() / "app-data";
    std::error_code ec;
    fs::create_directory(appData, ec);

    BundleManifest manifest;
    HeadlessWindowHost window;
    StageBundle(manifest, window, archive, appData);
    const fs::path workFolder = manifest.workFolder;

    // Staging takes whatever the extractor managed; name what it could not.
    ZipExtractReport extract;
    if (!ExtractZip(workFolder / texts::kArchiveFileName, scratch.Path() / "extract-check", &extract)) {
        if (extract.problems.empty()) check.problems.push_back("the archive cannot be read as a ZIP archive");
        for (const std::string& p : extract.problems) check.problems.push_back("archive entry not extracted: " + p);
    }

    const std::string versionFile = texts::kVersionFileName;
    check.version = manifest.bundleVersion;
    if (!window.titleSet)
        check.problems.push_back(versionFile + ": missing at the top of the archive or unreadable");
    else if (manifest.bundleVersion == 0)
        check.problems.push_back(versionFile +
                                 ": no version (Major= and Minor= lines give 0.0); the updater refuses version 0");

    std::vector<FolderEntry> images;
    for (const FolderEntry& e : ListFolder(workFolder))
        if (IsHexName(e.name)) images.push_back(e);
    if (images.empty()) {
        check.problems.push_back("no firmware image: no *.hex file at the top of the archive");
    } else {
        check.imageName = images.front().name;
        if (images.size() > 1) {
            std::string names;
            for (const FolderEntry& e : images) names += (names.empty() ? "" : ", ") + e.name;
            check.problems.push_back(std::to_string(images.size()) + " *.hex files at the top of the archive (" +
                                     names + "); the updater takes " + check.imageName + " alone, keep exactly one");
        }
        if (images.front().isDirectory)
            check.problems.push_back(check.imageName + ": a folder, not a firmware image");
        else
            CheckImage(workFolder / PathFromName(check.imageName), check.imageName, memoryMap, check);
    }

    CheckPayload(workFolder, check);
    check.exchanges += ExchangesForFile(kMarkerBytes);
    check.exchangesReplacing = check.exchanges + 2 * (check.payloadFiles + 1);  // listing read and delete each
    return check;
}

std::vector<std::string> FormatCheck(const BundleCheck& check, const std::string& archiveName) {
    std::vector<std::string> lines;
    if (!check.Passed()) {
        for (const std::string& p : check.problems) lines.push_back(archiveName + ": " + p);
        lines.push_back(archiveName + ": " + std::to_string(check.problems.size()) +
                        (check.problems.size() == 1 ? " problem" : " problems"));
        return lines;
    }
    char text[320];
    std::snprintf(text, sizeof text, "%s: version %u.%u, image %s (%llu bytes in the memory map)", archiveName.c_str(),
                  static_cast<unsigned>(check.version >> 16), static_cast<unsigned>(check.version & 0xFFFFu),
                  check.imageName.c_str(), static_cast<unsigned long long>(check.imageBytes));
    lines.push_back(text);
    std::snprintf(text, sizeof text, "payload: %zu files, %llu bytes", check.payloadFiles,
                  static_cast<unsigned long long>(check.payloadBytes));
    lines.push_back(text);
    const double replacing = static_cast<double>(check.exchangesReplacing) * kMillisecondsPerExchange / 1000.0;
    std::snprintf(text, sizeof text,
                  "estimated push: %llu exchanges, about %.1f s at %.0f ms per request and answer "
                  "(%.1f s when the instrument already has every file)",
                  static_cast<unsigned long long>(check.exchanges), check.EstimatedSeconds(), kMillisecondsPerExchange,
                  replacing);
    lines.push_back(text);
    return lines;
}

int RunCheck(const std::vector<std::string>& args) { return RunCheck(args, std::cout, std::cerr); }

int RunCheck(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    static constexpr const char* kUsage = "usage: galyx-bundle check bundle.zip [--memory-map TYPE:ADDR:SIZE,...]";
    std::string archiveName;
    std::vector<CheckRegion> map = DefaultMemoryMap();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--memory-map") {
            if (i + 1 >= args.size()) {
                err << "galyx-bundle: --memory-map needs a value\n";
                return 2;
            }
            std::string why;
            if (!ParseMemoryMap(args[++i], map, &why)) {
                err << "galyx-bundle: " << why << "\n";
                return 2;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            err << "galyx-bundle: unknown option " << a << "\n" << kUsage << "\n";
            return 2;
        } else if (archiveName.empty()) {
            archiveName = a;
        } else {
            err << kUsage << "\n";
            return 2;
        }
    }
    if (archiveName.empty()) {
        err << kUsage << "\n";
        return 2;
    }
    const std::optional<std::string> bytes = ReadWhole(fs::path(archiveName));
    if (!bytes) {
        err << "galyx-bundle: cannot read " << archiveName << "\n";
        return 2;
    }
    const BundleCheck check = CheckBundle(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), map);
    std::ostream& to = check.Passed() ? out : err;
    for (const std::string& line : FormatCheck(check, archiveName)) to << line << "\n";
    return check.Passed() ? 0 : 1;
}

}  // namespace galyx::tool
