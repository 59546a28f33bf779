/*
 * Checks a bundle archive without an instrument, by running the updater's own staging and image
 * loader on it and reporting what they would refuse, drop or ignore. RunCheck parses the arguments
 * and reads the archive, CheckBundle stages it in a scratch folder, and FormatCheck turns the
 * result into printed lines. In between, the image, version, entry-name and payload checks append
 * to one shared BundleCheck, so a finding in one does not stop the others. Staging comes first,
 * because the later checks look at the folder it fills, and the extraction report must exist
 * before entry names are compared. FormatCheck's order of lines matters to RunCheck, which picks
 * the stream for each line by its index.
 */
#include "tools/galyx-bundle/Check.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "bundle/FolderName.h"
#include "bundle/StageBundle.h"
#include "bundle/ZipExtractor.h"
#include "common/HeadlessWindowHost.h"
#include "common/MemoryRegion.h"
#include "common/PrivateFile.h"
#include "common/Texts.h"
#include "common/WindowHost.h"
#include "programming/HexLoader.h"
#include "protocol/CodePage.h"
#include "protocol/FileService.h"

namespace galyx::tool {

namespace {

namespace fs = std::filesystem;

constexpr const char* kCheckUsage = "usage: galyx-bundle check bundle.zip [--memory-map TYPE:ADDR:SIZE,...] [--strict]";

// Largest memory map the checker builds buffers for.
constexpr std::uint64_t kMaxMapBytes = 256ull * 1024 * 1024;
// The version marker the push writes after the payload.
constexpr std::uint64_t kMarkerBytes = 2;

// A fresh folder below the system's temporary folder, removed with everything
// in it when the check ends.
class ScratchFolder {
public:
    // A new folder of the user's alone (mkdtemp on Linux), as the console updater's.
    ScratchFolder() : path_(CreatePrivateTempFolder("galyx-check")) {}
    // The error_code overload keeps a failed removal from throwing out of the destructor; whatever
    // could not be deleted then stays behind.
    ~ScratchFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    // Not copyable: the destructor of a copy would delete the folder while the other object still
    // uses it.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& Path() const { return path_; }

private:
    // Empty when the folder could not be created; CheckBundle tests for that before it stages
    // anything.
    fs::path path_;
};

// Changes A to Z only and ignores the locale, so bytes of multi-byte UTF-8 characters pass through
// unchanged.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The "*.hex" test of staging: the name ends in ".hex" in any letter case.
bool IsHexName(const std::string& name) {
    static constexpr char kExt[] = ".hex";
    // Also keeps name.size() - 4 below from wrapping around. A name that is just ".hex" has length
    // 4 and counts as a match.
    if (name.size() < 4) return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (LowerAscii(name[name.size() - 4 + i]) != kExt[i]) return false;
    return true;
}

// A fixed set of characters instead of std::isspace, which depends on the locale and must not be
// given negative char values.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Returns a view into the caller's text, so the result is valid only as long as that text is. Text
// of nothing but spaces gives an empty view.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

// The text line by line as the loaders read it: split at '\n', trimmed, numbered from 1.
class Lines {
public:
    // Keeps a view, not a copy: the text must outlive this object and the lines it hands out.
    explicit Lines(std::string_view text) : text_(text) {}
    // Sets `line` and advances, or returns false at the end and leaves `line` as it was. Blank
    // lines are returned too, so that the numbering stays true to the file. A final '\n' adds no
    // extra line: "a\nb\n" gives two lines, the same as "a\nb".
    bool Next(std::string_view& line) {
        if (start_ >= text_.size()) return false;
        std::size_t stop = text_.find('\n', start_);
        if (stop == std::string_view::npos) stop = text_.size();
        line = Trim(text_.substr(start_, stop - start_));
        // For a last line without '\n' this is one past the size, which the >= test at the top of
        // the next call takes as the end.
        start_ = stop + 1;
        ++number_;
        return true;
    }
    // The number of the line Next returned last; 0 before the first call.
    int Number() const { return number_; }

private:
    std::string_view text_;
    std::size_t start_ = 0;
    int number_ = 0;
};

// Counts characters by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. A two-byte
// letter such as "é" (C3 A9) counts once, for its C3.
std::size_t Utf8Length(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string HexNumber(std::uint64_t v) {
    // Large enough for any value: "0x", at most 16 digits and the terminator take 19 characters.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
    return text;
}

// Binary mode keeps line ends and bytes as they are in the file. An empty file gives an empty
// string; nullopt means the file could not be opened.
std::optional<std::string> ReadWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Accepts the whole text as one number up to `max`, or returns false and leaves `value` alone.
// Base 0 lets strtoull choose by prefix: "4096" and "0x1000" are equal, and a leading 0 means
// octal, so "010" is 8.
bool ParseNumber(const std::string& text, std::uint64_t max, std::uint64_t& value) {
    // strtoull itself would skip leading space and accept a sign, turning "-1" into the largest
    // unsigned value, so these are refused beforehand.
    if (text.empty() || text[0] == '-' || text[0] == '+' || IsSpace(text[0])) return false;
    // strtoull reports overflow only through errno and does not clear it on success, so an old
    // value has to be reset first.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v > max) return false;
    value = v;
    return true;
}

// Splits at each separator and keeps empty parts; an empty text gives no parts at all.
std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) parts.push_back(part);
    // getline reports no empty part after a trailing separator, so it is added here. "1:2:" thus
    // gives three parts, the last one empty, and ParseNumber then refuses that part instead of the
    // mistake going unnoticed.
    if (!text.empty() && text.back() == sep) parts.emplace_back();
    return parts;
}

// Region table of the memory map, buffers 0xFF-filled, one byte per address.
void BuildRegionTable(const std::vector<CheckRegion>& map, RegionTable& table) {
    table.regionCount = 0;
    table.regionTotal = 0;
    table.bytesPerAddress = 1;
    for (const CheckRegion& r : map) {
        // The table has room for kMaxRegions. ParseMemoryMap refuses longer maps, but a caller of
        // CheckBundle can pass a map that never went through it.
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
    // Stays that of the first record while later records extend the run, so the message points to
    // where the gap begins.
    int line = 0;  // of the run's first record
    // 64 bits wide, because a run that reaches the top of the 32-bit address space ends at
    // 0x100000000.
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // one past the last byte
};

// What the loader's reading of an image finds besides the records it uses.
struct ImageWalk {
    std::vector<DroppedRun> dropped;
    std::uint64_t placedBytes = 0;     // data bytes that land in a region
    // Keyed by type so that a file with hundreds of such records yields one warning for each type
    // instead of one per record.
    std::map<std::uint32_t, std::pair<int, int>> ignoredTypes;  // record type -> (first line, count)
    bool endRecord = false;
    int endLine = 0;
    // 0 when there is none; real lines are numbered from 1.
    int firstLineAfterEnd = 0;  // a line with something on it after the end record
};

// Loads the image into `table` as the updater does, noting on the way every
// record it drops or ignores.
bool LoadAndWalk(const fs::path& image, RegionTable& table, HexLoadError& error, ImageWalk& walk) {
    // Called by LoadHexImage while it reads, so what it notes reflects the loader's own decisions,
    // `placed` above all. It holds `walk` by reference, which is fine because it is used only
    // within this function.
    const HexRecordVisitor visit = [&walk](const HexRecordSeen& r) {
        switch (r.type) {
            case 0:
                // An empty data record must not open a run: with start equal to end, the last
                // address printed by CheckImage would lie before the first.
                if (r.count == 0) return;
                if (r.placed) {
                    walk.placedBytes += r.count;
                } else if (!walk.dropped.empty() && walk.dropped.back().end == r.address) {
                    // Joins the previous run only when this record starts exactly where that one
                    // ended. Dropped records of 16 bytes at 0x100 and 0x110 become one run from
                    // 0x100 to 0x120; a third at 0x130 opens a new run.
                    walk.dropped.back().end += r.count;
                } else {
                    walk.dropped.push_back({r.line, r.address, std::uint64_t{r.address} + r.count});
                }
                return;
            case 1:
                walk.endRecord = true;
                walk.endLine = r.line;
                return;
            // The loader uses this type for addressing, so it is neither data to count nor an
            // ignored record.
            case 4:
                return;
            default: {
                auto [it, added] = walk.ignoredTypes.try_emplace(r.type, r.line, 0);
                ++it->second.second;
            }
        }
    };
    // A refused image returns here with `error` set by the loader; `walk` then covers only part of
    // the file, and CheckImage does not look at it.
    if (!LoadHexImage(image, table, &error, nullptr, &visit)) return false;
    // The loader stops reading at the end record.
    if (walk.endRecord) {
        // Needs a second reading of the file, since the visitor never sees anything beyond the end
        // record. If that reading fails, the finding is left out and the image still counts as
        // loaded.
        if (const std::optional<std::string> text = ReadWhole(image)) {
            Lines lines(*text);
            for (std::string_view line; lines.Next(line);) {
                // Blank lines after the end record are tolerated; only the first line with text is
                // reported.
                if (lines.Number() > walk.endLine && !line.empty()) {
                    walk.firstLineAfterEnd = lines.Number();
                    break;
                }
            }
        }
    }
    return true;
}

// Counts regular files at every depth below the folder. The error_code forms avoid exceptions: a
// folder that cannot be opened gives 0, and an error on the way ends the count with what was found
// so far.
std::size_t CountFilesBelow(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) ++n;
    return n;
}

std::string Plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Loads the image into a table built for this call and turns the findings into messages. `name` is
// used for display only. `mapGiven` decides how serious dropped data is: an error against the
// caller's own map, a warning against the default one.
void CheckImage(const fs::path& image, const std::string& name, const std::vector<CheckRegion>& memoryMap,
                bool mapGiven, BundleCheck& check) {
    RegionTable table;
    BuildRegionTable(memoryMap, table);
    HexLoadError error;
    ImageWalk walk;
    if (!LoadAndWalk(image, table, error, walk)) {
        // The loader gives a line number above 0 when the fault belongs to a line; otherwise the
        // message names only the file.
        if (error.line > 0)
            check.errors.push_back(name + " line " + std::to_string(error.line) + ": " + error.reason +
                                   "; the updater refuses the image");
        else
            check.errors.push_back(name + ": " + error.reason + "; the updater refuses the image");
        return;
    }
    check.imageBytes = walk.placedBytes;
    for (const DroppedRun& run : walk.dropped) {
        // `end` is one past the last byte, so the printed range uses end - 1: a run from 0x100 to
        // 0x120 is shown as 32 bytes at 0x100-0x11F.
        const std::string where = name + " line " + std::to_string(run.line) + ": " +
                                  std::to_string(run.end - run.start) + " bytes at " + HexNumber(run.start) + "-" +
                                  HexNumber(run.end - 1);
        if (mapGiven)
            check.errors.push_back(where + " lie outside every region of the memory map; the updater drops them");
        else
            check.warnings.push_back(where +
                                     " lie outside every region of the simulated instrument's memory map; the "
                                     "updater drops them (give the instrument's regions with --memory-map)");
    }
    // The map is ordered by record type; copying it to a vector allows sorting by first line, so
    // the warnings follow the order of the file.
    std::vector<std::pair<std::uint32_t, std::pair<int, int>>> ignored(walk.ignoredTypes.begin(), walk.ignoredTypes.end());
    std::sort(ignored.begin(), ignored.end(), [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
    for (const auto& [type, where] : ignored) {
        char typeText[8];
        std::snprintf(typeText, sizeof typeText, "%02X", static_cast<unsigned>(type & 0xFF));
        check.warnings.push_back(name + " line " + std::to_string(where.first) + ": " +
                                 Plural(static_cast<std::size_t>(where.second), "record", "records") + " of type " +
                                 typeText + "; the updater ignores them (it uses types 00, 01 and 04)");
    }
    // The two warnings exclude each other: LoadAndWalk looks for trailing text only after it has
    // seen an end record.
    if (!walk.endRecord)
        check.warnings.push_back(name + ": no end record (type 01); the image may be cut short");
    else if (walk.firstLineAfterEnd > 0)
        check.warnings.push_back(name + " line " + std::to_string(walk.firstLineAfterEnd) +
                                 ": text after the end record; the updater ignores it");
    // Independent of the warnings above: an image with valid records, all of them outside the
    // regions, gets this one as well as its dropped runs.
    if (walk.placedBytes == 0)
        check.warnings.push_back(name + ": no data in the memory map; the update would erase the instrument and "
                                        "program nothing");
}

// version.txt lines that give a version, but probably not the one meant.
void CheckVersionLines(const std::string& text, BundleCheck& check) {
    const std::string file = texts::kVersionFileName;
    // rfind with position 0 tests for a prefix. The mark is not trimmed as space, so it stays part
    // of the first key, which then matches neither name below.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        check.warnings.push_back(file + ": begins with a UTF-8 byte-order mark, which hides the key on its first line");
    std::map<std::string, std::pair<int, std::uint32_t>> seen;  // "Major"/"Minor" -> (line, value so far)
    Lines lines(text);
    for (std::string_view line; lines.Next(line);) {
        const int lineNumber = lines.Number();
        const std::size_t eq = line.find('=');
        // Lines without '=' and lines with an empty key or value give no version, so they are
        // passed over without a warning.
        if (line.empty() || eq == std::string_view::npos) continue;
        const std::string_view key = Trim(line.substr(0, eq));
        const std::string_view value = Trim(line.substr(eq + 1));
        if (key.empty() || value.empty()) continue;
        std::string lower(key);
        for (char& c : lower) c = LowerAscii(c);
        if (lower != "major" && lower != "minor") continue;
        const std::string name = lower == "major" ? "Major" : "Minor";
        // Passes this single line through the updater's own parser to learn what it makes of the
        // value. The major number sits in the upper 16 bits of a version and the minor in the
        // lower, hence the shift for major alone.
        const std::uint32_t read = ParseVersionText(lower + "=" + std::string(value)) >> (lower == "major" ? 16 : 0);
        const std::string where = file + " line " + std::to_string(lineNumber) + ": ";
        // True when the value is at most three digits and the parser read exactly that number.
        // "007" passes, as both sides are 7; "0x2" does not, because of the x. The length and
        // digit tests come first and keep std::stoul from throwing.
        const bool plain = value.size() <= 3 && std::all_of(value.begin(), value.end(),
                                                             [](char c) { return c >= '0' && c <= '9'; }) &&
                           std::stoul(std::string(value)) == read;
        if (!plain)
            check.warnings.push_back(where + name + "=" + std::string(value) + " is read as " + std::to_string(read) +
                                     " (a decimal number from 0 to 255 is read as written)");
        const auto it = seen.find(name);
        if (it != seen.end()) {
            // Carries the running result, so a third line is combined with the first two. Minor=1
            // followed by Minor=2 gives 1 | 2 = 3, not 2. The line number stays that of the first.
            const std::uint32_t combined = it->second.second | read;
            check.warnings.push_back(where + name + " given again (first on line " + std::to_string(it->second.first) +
                                     "); the values are OR-ed: " + std::to_string(it->second.second) + " | " +
                                     std::to_string(read) + " = " + std::to_string(combined));
            it->second.second = combined;
        } else {
            seen[name] = {lineNumber, read};
        }
    }
    // Skipped for version 0, which CheckBundle already reports as an error. The second letter
    // tells the names apart: 'a' in Major, 'i' in Minor.
    for (const char* name : {"Major", "Minor"})
        if (!seen.count(name) && check.version != 0)
            check.warnings.push_back(file + ": no " + name + "= line; the " + (name[1] == 'a' ? "major" : "minor") +
                                     " number is 0");
}

// Folds ASCII letters only, so names that differ in the case of an accented letter are not
// recognised as equal.
std::string UpperAscii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// What the archive's own list of entries shows: names given twice, payload
// names that are one file on Windows.
void CheckEntryNames(const std::vector<std::string>& names, BundleCheck& check) {
    // With the slash, so that a folder whose name merely begins with the payload folder's name
    // does not match.
    const std::string payload = std::string(texts::kPayloadFolderName) + "/";
    std::map<std::string, std::size_t> count;
    std::map<std::string, std::set<std::string>> byUpperCase;  // payload file names by their upper-cased form
    for (const std::string& raw : names) {
        // "./a" and "a" extract to the same place, so leading "./" is removed before counting. An
        // entry that was only "./" becomes empty and is skipped, which also makes name.back()
        // below valid.
        std::string name = raw;
        while (name.rfind("./", 0) == 0) name.erase(0, 2);
        if (name.empty()) continue;
        ++count[name];
        // Takes only files directly in the payload folder: the size test leaves out the folder's
        // own entry, and a further '/' marks something in a sub-folder.
        if (name.rfind(payload, 0) == 0 && name.size() > payload.size() &&
            name.find('/', payload.size()) == std::string::npos)
            byUpperCase[UpperAscii(name.substr(payload.size()))].insert(name);
    }
    // Folder entries, which end in '/', may be repeated without harm, since no content is
    // replaced.
    for (const auto& [name, n] : count)
        if (n > 1 && name.back() != '/')
            check.warnings.push_back(name + ": " + std::to_string(n) +
                                     " entries of this name in the archive; the updater takes the last one");
    for (const auto& [upper, group] : byUpperCase) {
        // The group is a set, so an entry given twice under the same spelling counts once here and
        // is reported only by the loop above. A group of two means two different spellings.
        if (group.size() < 2) continue;
        std::string list;
        for (const std::string& n : group) list += (list.empty() ? "" : ", ") + n;
        check.warnings.push_back(list + ": names that differ only in letter case; on Windows they are one file, and "
                                        "only one of them is sent");
    }
}

// Whatever staging put at the top of the work folder that the updater never reads.
void CheckTopLevel(const fs::path& workFolder, BundleCheck& check) {
    for (const FolderEntry& e : ListFolder(workFolder)) {
        if (e.name == texts::kArchiveFileName || e.name == texts::kVersionFileName ||
            e.name == texts::kPayloadFolderName || IsHexName(e.name))
            continue;
        check.warnings.push_back(e.name + (e.isDirectory ? "/" : "") +
                                 ": at the top of the archive; extracted, then never used by the updater");
    }
}

void CheckPayload(const fs::path& workFolder, BundleCheck& check) {
    const std::string folderName = texts::kPayloadFolderName;
    std::error_code ec;
    // Looks at the entry itself without following a link. If nothing is there, exists() is false
    // and the ListFolder call below settles the matter.
    const fs::file_status status = fs::symlink_status(workFolder / folderName, ec);
    if (fs::exists(status) && !fs::is_directory(status)) {
        check.warnings.push_back(folderName + ": a file, not a folder; the update sends no data files");
        return;
    }
    // Tells a folder that could not be listed from one that is empty, as both give no entries.
    bool listed = false;
    const std::vector<FolderEntry> entries = ListFolder(workFolder / folderName, &listed);
    if (!listed) return;  // no payload folder: the update sends no data files
    for (const FolderEntry& e : entries) {
        const std::string shown = folderName + "/" + e.name;
        if (e.isDirectory) {
            const std::size_t files = CountFilesBelow(workFolder / folderName / PathFromName(e.name));
            check.warnings.push_back(shown + "/: a sub-folder (" + Plural(files, "file", "files") +
                                     "); the updater never sends files from sub-folders");
            continue;
        }
        // A bad name is reported but the entry is not skipped, so one file can get several
        // findings and still counts towards the totals.
        const bool representable = IsRepresentable(e.name);
        if (!representable)
            check.errors.push_back(shown + ": the name has characters outside the instrument's 8-bit code page");
        // The limit applies to the name as sent, so its length is measured in the wire encoding. A
        // name that has no such form is measured in UTF-8 characters instead.
        const std::size_t chars = representable ? ToWireText(e.name).size() : Utf8Length(e.name);
        if (chars > static_cast<std::size_t>(kMaxPatternChars))
            check.errors.push_back(shown + ": the name has " + std::to_string(chars) +
                                   " characters; the instrument's file names have at most " +
                                   std::to_string(kMaxPatternChars));
        if (UpperAscii(e.name) == UpperAscii(texts::kMarkerFileName))
            check.warnings.push_back(shown + ": the updater writes its own " + texts::kMarkerFileName +
                                     " (the version marker) after the payload, over this file");
        else if (!e.name.empty() && e.name.front() == '.')
            check.warnings.push_back(shown + ": a hidden file; the updater sends it like any other");
        // Skipped before the totals are updated, so payloadFiles and the estimate cover only files
        // that are really sent.
        if (e.size == 0) {
            check.warnings.push_back(shown +
                                     ": an empty file; the updater never sends it, so the instrument keeps any "
                                     "older file of that name");
            continue;
        }
        ++check.payloadFiles;
        check.payloadBytes += e.size;
        check.exchanges += ExchangesForNewFile(e.size);
    }
}

}  // namespace

// Two regions, the first covering 0x1000 to 0x1FFFF and the second 14 bytes from 0x300000 to
// 0x30000D.
std::vector<CheckRegion> DefaultMemoryMap() { return {{1, 0x1000, 0x1F000}, {3, 0x300000, 14}}; }

// Clears `regions` and fills it item by item, so after a failure it may hold the items before the
// bad one; use it only when this returns true. `error` may be null.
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
        // The sum is taken in 64 bits and cannot wrap. Exactly 0x100000000 is allowed: a region of
        // size 1 at 0xFFFFFFFF ends there.
        if (address + size > 0x100000000ull) return fail("memory map item \"" + item + "\" runs past 4 GiB");
        total += size;
        // Checked before the region is stored, so a map that passes never makes BuildRegionTable
        // allocate more than this limit. Being checked at each item, the total also cannot
        // overflow.
        if (total > kMaxMapBytes) return fail("memory map larger than 256 MiB");
        regions.push_back({static_cast<std::uint8_t>(type), static_cast<std::uint32_t>(address),
                           static_cast<std::uint32_t>(size)});
    }
    if (regions.empty()) return fail("empty memory map");
    if (regions.size() > static_cast<std::size_t>(kMaxRegions))
        return fail("more than " + std::to_string(kMaxRegions) + " regions in the memory map");
    return true;
}

// Problems with the bundle end up in the returned BundleCheck. That result holds only text and
// numbers, no paths into the scratch folder, which is deleted on return.
BundleCheck CheckBundle(std::span<const std::uint8_t> archive, const std::optional<std::vector<CheckRegion>>& memoryMap) {
    BundleCheck check;
    ScratchFolder scratch;
    if (scratch.Path().empty()) {
        check.errors.push_back("cannot create a scratch folder to stage the bundle in");
        return check;
    }
    const fs::path appData = scratch.Path() / "app-data";
    std::error_code ec;
    fs::create_directory(appData, ec);

    BundleManifest manifest;
    // Stands in for the updater's window, so staging runs without a display. Its titleSet flag is
    // read below as the sign that the version file was found and read.
    HeadlessWindowHost window;
    StageBundle(manifest, window, archive, appData);
    const fs::path workFolder = manifest.workFolder;

    // Staging takes whatever the extractor managed; name what it could not.
    ZipExtractReport extract;
    // A second extraction into a folder of its own, made for its report: the problems met and the
    // entry names, which CheckEntryNames needs later.
    if (!ExtractZip(archive, scratch.Path() / "extract-check", &extract)) {
        if (extract.problems.empty()) check.errors.push_back("the archive cannot be read as a ZIP archive");
        for (const std::string& p : extract.problems) {
            // An entry's problem begins with its name; the others are the archive's.
            const bool ofAnEntry = std::any_of(extract.names.begin(), extract.names.end(),
                                               [&](const std::string& n) { return p.rfind(n + ": ", 0) == 0; });
            check.errors.push_back((ofAnEntry ? "archive entry not extracted: " : "the archive cannot be extracted: ") + p);
        }
    }

    const std::string versionFile = texts::kVersionFileName;
    check.version = manifest.bundleVersion;
    if (!window.titleSet) {
        check.errors.push_back(versionFile + ": missing at the top of the archive or unreadable");
    } else {
        if (manifest.bundleVersion == 0)
            check.errors.push_back(versionFile +
                                   ": no version (Major= and Minor= lines give 0.0); the updater refuses version 0");
        // Read from the staged copy, so the line checks see the same file the version came from.
        // If it cannot be opened, only these extra warnings are lost.
        if (const std::optional<std::string> text = ReadWhole(workFolder / versionFile))
            CheckVersionLines(*text, check);
    }

    std::vector<FolderEntry> images;
    // Folders are collected as well, so that one named like an image is reported as such below.
    for (const FolderEntry& e : ListFolder(workFolder))
        if (IsHexName(e.name)) images.push_back(e);
    if (images.empty()) {
        check.errors.push_back("no firmware image: no *.hex file at the top of the archive");
    } else {
        // The first entry in ListFolder's order is treated as the updater's choice. With several
        // images the check still goes on with this one, after the error.
        check.imageName = images.front().name;
        if (images.size() > 1) {
            std::string names;
            for (const FolderEntry& e : images) names += (names.empty() ? "" : ", ") + e.name;
            check.errors.push_back(std::to_string(images.size()) + " *.hex files at the top of the archive (" + names +
                                   "); the updater takes " + check.imageName + " alone, keep exactly one");
        }
        if (images.front().isDirectory)
            check.errors.push_back(check.imageName + ": a folder, not a firmware image");
        else
            CheckImage(workFolder / PathFromName(check.imageName), check.imageName,
                       memoryMap ? *memoryMap : DefaultMemoryMap(), memoryMap.has_value(), check);
    }

    CheckEntryNames(extract.names, check);
    CheckTopLevel(workFolder, check);
    CheckPayload(workFolder, check);
    // The marker is sent even when there is no payload, so the estimate is never without its
    // exchanges.
    check.exchanges += ExchangesForNewFile(kMarkerBytes);
    // The + 1 is the marker, which is replaced like the files. With 3 files, 2 * 4 = 8 exchanges
    // are added to those of a first push.
    check.exchangesReplacing = check.exchanges + 2 * (check.payloadFiles + 1);  // listing read and delete each
    return check;
}

std::vector<std::string> FormatCheck(const BundleCheck& check, const std::string& archiveName, bool strict) {
    std::vector<std::string> lines;
    // Findings come first, one line each, and RunCheck relies on this: it takes the first
    // errors.size() + warnings.size() lines as findings.
    for (const std::string& e : check.errors) lines.push_back(archiveName + ": error: " + e);
    for (const std::string& w : check.warnings) lines.push_back(archiveName + ": warning: " + w);
    // A failed check ends with the count and gets no summary or estimate. Warnings alone lead here
    // only with `strict`.
    if (!check.Passed(strict)) {
        std::string count = Plural(check.errors.size(), "error", "errors");
        if (!check.warnings.empty()) count += ", " + Plural(check.warnings.size(), "warning", "warnings");
        if (strict && !check.warnings.empty()) count += " (--strict: warnings count as errors)";
        lines.push_back(archiveName + ": " + count);
        return lines;
    }
    char text[320];
    // Splits the version into its halves: 0x00020005 is printed as 2.5. snprintf cuts the line to
    // the buffer, so a very long archive name shortens the text but cannot overrun it.
    std::snprintf(text, sizeof text, "%s: version %u.%u, image %s (%llu bytes in the memory map)", archiveName.c_str(),
                  static_cast<unsigned>(check.version >> 16), static_cast<unsigned>(check.version & 0xFFFFu),
                  check.imageName.c_str(), static_cast<unsigned long long>(check.imageBytes));
    lines.push_back(text);
    std::snprintf(text, sizeof text, "payload: %zu files, %llu bytes", check.payloadFiles,
                  static_cast<unsigned long long>(check.payloadBytes));
    lines.push_back(text);
    // The same calculation as EstimatedSeconds, with the count for an instrument that has to
    // delete old files first.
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

// Expects only what follows the "check" command, since the first argument that is not an option is
// taken as the archive. The streams are parameters, so the output can be captured.
int RunCheck(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::string archiveName;
    std::optional<std::vector<CheckRegion>> map;
    bool strict = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--memory-map") {
            if (i + 1 >= args.size()) {
                err << "galyx-bundle: --memory-map needs a value\n";
                return 2;
            }
            std::string why;
            // Replaces an earlier map, so the last --memory-map given counts. Having a value at
            // all is what later makes data outside the regions an error.
            map.emplace();
            // The increment consumes the value, so the loop does not take it for the archive name.
            if (!ParseMemoryMap(args[++i], *map, &why)) {
                err << "galyx-bundle: " << why << "\n";
                return 2;
            }
        } else if (a == "--strict") {
            strict = true;
        } else if (a.size() > 1 && a[0] == '-') {
            err << "galyx-bundle: unknown option " << a << "\n" << kCheckUsage << "\n";
            return 2;
        } else if (archiveName.empty()) {
            archiveName = a;
        } else {
            err << kCheckUsage << "\n";
            return 2;
        }
    }
    if (archiveName.empty()) {
        err << kCheckUsage << "\n";
        return 2;
    }
    const std::optional<std::string> bytes = ReadWhole(fs::path(archiveName));
    if (!bytes) {
        err << "galyx-bundle: cannot read " << archiveName << "\n";
        return 2;
    }
    // The span only views `bytes`, which has to stay alive until CheckBundle returns.
    const BundleCheck check = CheckBundle(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), map);
    // Errors and warnings go to the error stream, a passing bundle's summary to the output.
    const std::vector<std::string> lines = FormatCheck(check, archiveName, strict);
    const std::size_t findings = check.errors.size() + check.warnings.size();
    // Findings go to `err` even when the bundle passes. The lines after them are the count when it
    // failed, also for `err`, or the summary for `out`.
    for (std::size_t i = 0; i < lines.size(); ++i)
        (i < findings || !check.Passed(strict) ? err : out) << lines[i] << "\n";
    return check.Passed(strict) ? 0 : 1;
}

}  // namespace galyx::tool
