// galyx-bundle check: the sample bundle passes; what would make the update fail
// or do other than the bundle says is an error, what the updater handles but a
// release engineer probably did not mean is a warning, each on a line of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tools/galyx-bundle/Check.h"
#include "tools/galyx-bundle/SampleBundle.h"
#include "tools/galyx-bundle/ZipWriter.h"

namespace galyx::tool {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Files = std::map<std::string, Bytes>;  // relative path -> contents; "x/" is a folder

// Copies byte for byte, so line ends such as \r\n and raw UTF-8 bytes reach the archive as the
// test wrote them.
Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One Intel HEX record with its checksum.
std::string Record(unsigned type, unsigned address, const Bytes& data) {
    // The checksum covers the count, both address bytes, the type and the data. Carries above the
    // low byte do no harm, since the result is masked at the end.
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    char text[16];
    std::snprintf(text, sizeof text, ":%02X%04X%02X", static_cast<unsigned>(data.size()), address & 0xFFFF, type);
    std::string line = text;
    for (std::uint8_t b : data) {
        std::snprintf(text, sizeof text, "%02X", b);
        line += text;
        sum += b;
    }
    // The two's complement makes all bytes of the record add up to 0 modulo 256. For Linear(0) the
    // sum is 2 + 4 = 6, so the record is :020000040000FA.
    std::snprintf(text, sizeof text, "%02X\n", (0u - sum) & 0xFFu);
    return line + text;
}
// A type 04 record gives the upper 16 bits of the addresses that follow, high byte first: 0x30
// puts the next data at 0x300000.
std::string Linear(unsigned upper) { return Record(4, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)}); }
// The address is the lower 16 bits alone; a Linear record before it supplies the rest. The byte
// count is written as two digits, so keep n at 255 or below.
std::string Data(unsigned address, std::size_t n, std::uint8_t fill = 0x5A) { return Record(0, address, Bytes(n, fill)); }
// The checksum is FF because the type, 1, is the one byte that is not zero.
const std::string kEnd = ":00000001FF\n";

// Line 1 linear 0, line 2 data in program memory, line 3 linear 0x30,
// line 4 the configuration bytes, line 5 the end record.
std::string GoodImage() { return Linear(0) + Data(0x1000, 16) + Linear(0x30) + Data(0x0000, 14) + kEnd; }

// The baseline that the defect tables alter: version 1.62, 16 + 14 = 30 image bytes and two
// payload files of 120 + 3 = 123 bytes. It has to stay free of errors and warnings, or the tables
// would report findings that their rows do not expect.
Files GoodFiles() {
    return {
        {"version.txt", ToBytes("Major=1\r\nMinor=62\r\n")},
        {"firmware.hex", ToBytes(GoodImage())},
        {"gaLyxFiles/", {}},
        {"gaLyxFiles/A.BMP", Bytes(120, 0x11)},
        {"gaLyxFiles/LANG_EN.TXT", ToBytes("abc")},
    };
}

// Entries go in by the map's byte order, upper case before lower case. Store keeps the contents
// uncompressed, which DamagedEntryIsNamed needs to find its text inside the finished archive.
Bytes Pack(const Files& files) {
    ZipWriter w;
    for (const auto& [name, data] : files) {
        if (!name.empty() && name.back() == '/')
            w.AddDirectory(name);
        else
            w.AddFile(name, data, ZipWriter::Method::Store);
    }
    return w.Finish();
}

// Without a map the checker assumes the simulated instrument's.
BundleCheck Check(const Bytes& archive, const std::optional<std::vector<CheckRegion>>& map = std::nullopt) {
    return CheckBundle(archive, map);
}

// Ends each line with a newline; used both for failure messages and to search a whole report at
// once.
std::string Joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

// Puts an archive on disk for the command line tests, since RunCheck takes a path where
// CheckBundle takes bytes.
class TempFile {
public:
    explicit TempFile(const Bytes& data) {
        path_ = fs::temp_directory_path() / ("galyx-check-test-" + std::to_string(std::random_device{}()) + ".zip");
        // The stream is closed when the constructor ends, so the file is complete before a test
        // passes its path on.
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    ~TempFile() {
        // The overload with an error code does not throw on a failed removal, which would end the
        // program from a destructor.
        std::error_code ec;
        fs::remove(path_, ec);
    }
    std::string Path() const { return path_.string(); }

private:
    fs::path path_;
};

// --- passing bundles --------------------------------------------------------

TEST(BundleCheck, SampleBundlePassesWithItsSizeAndEstimate) {
    const auto sample = MakeSampleFiles(1162);
    Files files(sample.begin(), sample.end());
    // The sample is a list of files, so the folder's own entry is added here, as in GoodFiles.
    files["gaLyxFiles/"] = {};
    const BundleCheck check = Check(Pack(files));

    // With true, warnings count as failures too, as they do under --strict.
    EXPECT_TRUE(check.Passed(true)) << Joined(check.errors) << Joined(check.warnings);
    // The major number sits above the low 16 bits: 1 << 16 is 0x10000, and minor 62 is 0x3E.
    EXPECT_EQ(check.version, 0x1003Eu);
    EXPECT_EQ(check.imageName, "firmware.hex");
    EXPECT_GT(check.imageBytes, 0u);

    std::size_t count = 0;
    // Starts with the two-byte version marker that the updater writes after the payload; the loop
    // adds the payload files.
    std::uint64_t bytes = 0, exchanges = ExchangesForNewFile(2);
    for (const auto& [name, data] : sample) {
        if (name.rfind("gaLyxFiles/", 0) != 0) continue;
        ++count;
        bytes += data.size();
        // Content goes out in writes of at most 50 bytes, rounded up, plus 4 further exchanges per
        // file. For 120 bytes that is 169 / 50 = 3 writes, so 7 exchanges.
        exchanges += (data.size() + 49) / 50 + 4;
    }
    EXPECT_EQ(check.payloadFiles, count);
    EXPECT_EQ(check.payloadBytes, bytes);
    EXPECT_EQ(check.exchanges, exchanges);
    // 2 ms for each exchange.
    EXPECT_DOUBLE_EQ(check.EstimatedSeconds(), static_cast<double>(exchanges) * 0.002);
}

TEST(BundleCheck, BuiltSampleArchivePassesOnTheCommandLine) {
    std::ostringstream out, err;
    // The path comes from the build, so this reads an archive made beforehand, not one packed by
    // the test. An empty error stream shows that there were no warnings either.
    EXPECT_EQ(RunCheck({GALYX_SAMPLE_BUNDLE_PATH}, out, err), 0) << err.str();
    EXPECT_EQ(err.str(), "");
    EXPECT_NE(out.str().find("version 1.62, image firmware.hex"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("payload: "), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("estimated push: "), std::string::npos) << out.str();
}

TEST(BundleCheck, EstimateCountsTheFileServicesExchanges) {
    Files files = GoodFiles();
    // Without the baseline's two files, the totals below come from the four chosen sizes alone.
    // These lie on both sides of the 50-byte limit of a write.
    files.erase("gaLyxFiles/A.BMP");
    files.erase("gaLyxFiles/LANG_EN.TXT");
    files["gaLyxFiles/S1.BIN"] = Bytes(1, 1);    // 1 write + 4
    files["gaLyxFiles/S50.BIN"] = Bytes(50, 1);  // 1 write + 4
    files["gaLyxFiles/S51.BIN"] = Bytes(51, 1);  // 2 writes + 4
    files["gaLyxFiles/S120.BIN"] = Bytes(120, 1);  // 3 writes + 4
    const BundleCheck check = Check(Pack(files));

    ASSERT_TRUE(check.Passed(true)) << Joined(check.errors) << Joined(check.warnings);
    EXPECT_EQ(check.payloadFiles, 4u);
    // 1 + 50 + 51 + 120.
    EXPECT_EQ(check.payloadBytes, 222u);
    EXPECT_EQ(check.exchanges, 5u + 5u + 6u + 7u + 5u);  // and the two-byte marker
    // Replacing an existing file costs 2 exchanges more. Five files are written, the four of the
    // payload and the marker, so 28 becomes 38.
    EXPECT_EQ(check.exchangesReplacing, check.exchanges + 2u * 5u);
    // 28 exchanges of 2 ms; the summary below rounds this to 0.1 s.
    EXPECT_DOUBLE_EQ(check.EstimatedSeconds(), 0.056);
    // The 16 program bytes and 14 configuration bytes of GoodImage; records of other types add
    // nothing.
    EXPECT_EQ(check.imageBytes, 30u);

    const std::string summary = Joined(FormatCheck(check, "b.zip"));
    EXPECT_NE(summary.find("payload: 4 files, 222 bytes"), std::string::npos) << summary;
    EXPECT_NE(summary.find("28 exchanges, about 0.1 s at 2 ms per request and answer"), std::string::npos) << summary;
}

TEST(BundleCheck, BundleWithoutPayloadFolderPasses) {
    Files files = GoodFiles();
    // Erasing invalidates the iterator, so the loop goes on from the one that erase returns. The
    // prefix also matches the folder's own entry.
    for (auto it = files.begin(); it != files.end();)
        it = it->first.rfind("gaLyxFiles/", 0) == 0 ? files.erase(it) : std::next(it);
    const BundleCheck check = Check(Pack(files));
    EXPECT_TRUE(check.Passed(true)) << Joined(check.errors) << Joined(check.warnings);
    EXPECT_EQ(check.payloadFiles, 0u);
    // Even with no payload the version marker is still written, so the estimate does not drop to
    // zero.
    EXPECT_EQ(check.exchanges, ExchangesForNewFile(2));
}

// --- one defect at a time ----------------------------------------------------

struct Defect {
    // Shown by SCOPED_TRACE when the row fails, so it should tell the rows apart.
    const char* what;
    // Edits a fresh copy of GoodFiles, so a row may remove or replace entries without touching the
    // next row.
    std::function<void(Files&)> apply;
    // Compared by position and as a part of the message. The number of entries must match too, so
    // a side effect of the change has to be listed as well.
    std::vector<const char*> errors;    // each expected error, or a part of it, in order
    std::vector<const char*> warnings;  // the same for the warnings
    // Data outside the regions is an error when the map was given and a warning when the checker
    // had to assume one.
    bool giveMap = false;               // check with the simulated instrument's map given as --memory-map
};

// Errors: the update would fail, or do other than the bundle says.
const Defect kErrors[] = {
    {"no version.txt", [](Files& f) { f.erase("version.txt"); },
     {"version.txt: missing at the top of the archive or unreadable"}, {}},
    {"version.txt in a folder only", [](Files& f) {
         // Copied before the original is erased. The new folder at the top brings a warning of its
         // own, which the row lists next to the error.
         f["sub/version.txt"] = f["version.txt"];
         f["sub/"] = {};
         f.erase("version.txt");
     }, {"version.txt: missing"}, {"sub/: at the top of the archive; extracted, then never used by the updater"}},
    {"version 0", [](Files& f) { f["version.txt"] = ToBytes("Major=0\nMinor=0\n"); },
     {"version.txt: no version (Major= and Minor= lines give 0.0); the updater refuses version 0"}, {}},
    {"no version lines", [](Files& f) { f["version.txt"] = ToBytes("Version 1.62\n"); }, {"version.txt: no version"}, {}},
    {"no image", [](Files& f) { f.erase("firmware.hex"); },
     {"no firmware image: no *.hex file at the top of the archive"}, {}},
    {"image only in a folder", [](Files& f) {
         // The image is still in the archive, but a *.hex file inside a folder does not count as
         // the firmware image.
         f["fw/firmware.hex"] = f["firmware.hex"];
         f["fw/"] = {};
         f.erase("firmware.hex");
     }, {"no firmware image"}, {"fw/: at the top of the archive"}},
    {"two images", [](Files& f) { f["OLD.HEX"] = f["firmware.hex"]; },
     {"2 *.hex files at the top of the archive (firmware.hex, OLD.HEX); the updater takes firmware.hex alone"}, {}},
    {"image is a folder", [](Files& f) {
         // The file goes first, so that the name exists as a folder alone.
         f.erase("firmware.hex");
         f["firmware.hex/"] = {};
     }, {"firmware.hex: a folder, not a firmware image"}, {}},
    {"bad checksum", [](Files& f) {
         std::string image = GoodImage();
         const std::size_t line3 = image.find('\n', image.find('\n') + 1) + 1;
         // Choosing between two digits makes sure that the character really changes, whatever the
         // checksum was.
         image[line3 - 2] = image[line3 - 2] == '0' ? '1' : '0';  // last checksum digit of line 2
         f["firmware.hex"] = ToBytes(image);
     }, {"firmware.hex line 2: checksum mismatch; the updater refuses the image"}, {}},
    {"wrong data length", [](Files& f) {
         // The record is :04100000, four bytes of 5A and the checksum; characters 1 and 2 hold the
         // count.
         std::string rec = Data(0x1000, 4);
         rec.replace(1, 2, "05");  // announces 5 bytes, carries 4; fix the checksum for the new count
         unsigned sum = 0;
         // Adds the digit pairs from the count to the last data byte. The record has 20 characters
         // with its newline, so the bound stops the loop at index 15, before the checksum at 17.
         for (std::size_t i = 1; i + 3 < rec.size(); i += 2) sum += std::stoul(rec.substr(i, 2), nullptr, 16);
         char cs[3];
         std::snprintf(cs, sizeof cs, "%02X", (0u - sum) & 0xFFu);
         // The new sum is 5 + 0x10 + 4 * 0x5A = 0x17D, which gives checksum 83. With a stale
         // checksum the row could meet the checksum error instead of the length error it is for.
         rec.replace(rec.size() - 3, 2, cs);
         f["firmware.hex"] = ToBytes(Linear(0) + rec + kEnd);
     }, {"firmware.hex line 2: data length does not match the byte count"}, {}},
    {"blank line before the end", [](Files& f) { f["firmware.hex"] = ToBytes(Linear(0) + Data(0x1000, 8) + "\n" + kEnd); },
     {"firmware.hex line 3: line does not begin with ':'"}, {}},
    {"record past its region", [](Files& f) { f["firmware.hex"] = ToBytes(Linear(1) + Data(0xFFF8, 16) + kEnd); },
     {"firmware.hex line 2: data record runs past the end of its region"}, {}},
    {"data below program memory", [](Files& f) {
         // Program memory begins at 0x1000, so the second data record ends well below it while the
         // first one is kept.
         f["firmware.hex"] = ToBytes(Linear(0) + Data(0x1000, 16) + Data(0x0800, 16) + kEnd);
     }, {"firmware.hex line 3: 16 bytes at 0x800-0x80F lie outside every region of the memory map; the updater drops them"},
     {}, true},
    {"data beyond the configuration", [](Files& f) {
         // Upper half 0x31 puts the data at 0x310000, past the 14 configuration bytes at 0x300000.
         f["firmware.hex"] = ToBytes(Linear(0) + Data(0x1000, 16) + Linear(0x31) + Data(0x0000, 8) + kEnd);
     }, {"firmware.hex line 4: 8 bytes at 0x310000-0x310007 lie outside every region"}, {}, true},
    {"adjacent dropped records", [](Files& f) {
         // 0x20000 is the first address after program memory (0x1000 + 0x1F000). The two records
         // of 16 bytes touch, so they are expected as one finding of 32 bytes, named by the line
         // of the first.
         f["firmware.hex"] = ToBytes(Linear(2) + Data(0x0000, 16) + Data(0x0010, 16) + Linear(0) + Data(0x1000, 4) + kEnd);
     }, {"firmware.hex line 2: 32 bytes at 0x20000-0x2001F lie outside every region"}, {}, true},
    {"long payload name", [](Files& f) { f["gaLyxFiles/LANGUAGE_EN.TXT"] = ToBytes("x"); },
     {"gaLyxFiles/LANGUAGE_EN.TXT: the name has 15 characters; the instrument's file names have at most 12"}, {}},
    {"name outside the code page", [](Files& f) { f["gaLyxFiles/\xE6\x97\xA5.TXT"] = ToBytes("x"); },
     {"gaLyxFiles/\xE6\x97\xA5.TXT: the name has characters outside the instrument's 8-bit code page"}, {}},
    // Names Windows reads otherwise: the updater refuses to extract them on any system.
    {"a drive letter inside a payload name", [](Files& f) { f["gaLyxFiles/Z:A.BMP"] = ToBytes("x"); },
     {"archive entry not extracted: gaLyxFiles/Z:A.BMP: ':' in the name"}, {}},
    {"a data stream of a payload file", [](Files& f) { f["gaLyxFiles/A.BMP:extra"] = ToBytes("x"); },
     {"archive entry not extracted: gaLyxFiles/A.BMP:extra: ':' in the name"}, {}},
    {"a device name as a payload file", [](Files& f) { f["gaLyxFiles/NUL.TXT"] = ToBytes("x"); },
     {"archive entry not extracted: gaLyxFiles/NUL.TXT: \"NUL.TXT\" is a reserved device name on Windows"}, {}},
    {"a device name as a folder", [](Files& f) { f["COM1/B.BMP"] = ToBytes("x"); },
     {"archive entry not extracted: COM1/B.BMP: \"COM1\" is a reserved device name on Windows"}, {}},
    {"a payload name ending in a dot", [](Files& f) { f["gaLyxFiles/A.BMP."] = ToBytes("x"); },
     {"archive entry not extracted: gaLyxFiles/A.BMP.: \"A.BMP.\" ends in a dot or a space, which Windows drops"}, {}},
    {"a payload name ending in a space", [](Files& f) { f["gaLyxFiles/LANG_EN.TXT "] = ToBytes("x"); },
     {"archive entry not extracted: gaLyxFiles/LANG_EN.TXT : \"LANG_EN.TXT \" ends in a dot or a space"}, {}},
};

// Warnings: legal, the updater handles it, but probably not what was meant.
const Defect kWarnings[] = {
    {"empty payload file", [](Files& f) { f["gaLyxFiles/EMPTY.BMP"] = {}; }, {},
     {"gaLyxFiles/EMPTY.BMP: an empty file; the updater never sends it, so the instrument keeps any older file of "
      "that name"}},
    {"payload sub-folder", [](Files& f) {
         // One warning is expected for the folder with the number of its files, not one for each
         // file.
         f["gaLyxFiles/EXTRA/"] = {};
         f["gaLyxFiles/EXTRA/B.BMP"] = ToBytes("b");
         f["gaLyxFiles/EXTRA/C.BMP"] = ToBytes("c");
     }, {}, {"gaLyxFiles/EXTRA/: a sub-folder (2 files); the updater never sends files from sub-folders"}},
    {"data outside the simulated instrument's map, no map given", [](Files& f) {
         // The same image as in the error row for data below program memory. Without a given map
         // the finding is a warning, and its text points to --memory-map.
         f["firmware.hex"] = ToBytes(Linear(0) + Data(0x1000, 16) + Data(0x0800, 16) + kEnd);
     }, {},
     {"firmware.hex line 3: 16 bytes at 0x800-0x80F lie outside every region of the simulated instrument's memory "
      "map; the updater drops them (give the instrument's regions with --memory-map)"}},
    {"a file at the top", [](Files& f) { f["readme.txt"] = ToBytes("notes"); }, {},
     {"readme.txt: at the top of the archive; extracted, then never used by the updater"}},
    {"names that differ only in case", [](Files& f) { f["gaLyxFiles/a.bmp"] = ToBytes("lower"); }, {},
     {"gaLyxFiles/A.BMP, gaLyxFiles/a.bmp: names that differ only in letter case; on Windows they are one file"}},
    {"a hidden payload file", [](Files& f) { f["gaLyxFiles/.DS_Store"] = ToBytes("junk"); }, {},
     {"gaLyxFiles/.DS_Store: a hidden file; the updater sends it like any other"}},
    {"a payload file named like the version marker", [](Files& f) { f["gaLyxFiles/fwv.txt"] = ToBytes("12"); }, {},
     {"gaLyxFiles/fwv.txt: the updater writes its own FWV.txt (the version marker) after the payload, over this "
      "file"}},
    {"payload folder is a file", [](Files& f) {
         // Takes out the folder's own entry along with its files, so that the name is free for a
         // plain file.
         for (auto it = f.begin(); it != f.end();)
             it = it->first.rfind("gaLyxFiles/", 0) == 0 ? f.erase(it) : std::next(it);
         f["gaLyxFiles"] = ToBytes("not a folder");
     }, {}, {"gaLyxFiles: a file, not a folder; the update sends no data files"}},
    {"a number the version file does not read as written",
     [](Files& f) { f["version.txt"] = ToBytes("Major=1\nMinor=300\n"); }, {},
     {"version.txt line 2: Minor=300 is read as 44 (a decimal number from 0 to 255 is read as written)"}},
    {"a key given twice", [](Files& f) { f["version.txt"] = ToBytes("Major=1\nMinor=62\nMajor=2\n"); }, {},
     {"version.txt line 3: Major given again (first on line 1); the values are OR-ed: 1 | 2 = 3"}},
    {"a byte-order mark hiding the major number",
     [](Files& f) { f["version.txt"] = ToBytes("\xEF\xBB\xBFMajor=1\r\nMinor=62\r\n"); }, {},
     {"version.txt: begins with a UTF-8 byte-order mark, which hides the key on its first line",
      "version.txt: no Major= line; the major number is 0"}},
    {"no minor number", [](Files& f) { f["version.txt"] = ToBytes("Major=2\n"); }, {},
     {"version.txt: no Minor= line; the minor number is 0"}},
    {"records the loader ignores", [](Files& f) {
         f["firmware.hex"] = ToBytes(Linear(0) + Record(5, 0, {0, 0, 0x10, 0}) + Data(0x1000, 16) +
                                     Record(3, 0, {0, 0, 0, 0}) + Record(5, 0, {0, 0, 0, 0}) + kEnd);
     }, {},
     {"firmware.hex line 2: 2 records of type 05; the updater ignores them (it uses types 00, 01 and 04)",
      "firmware.hex line 4: 1 record of type 03"}},
    {"no end record", [](Files& f) { f["firmware.hex"] = ToBytes(Linear(0) + Data(0x1000, 16)); }, {},
     {"firmware.hex: no end record (type 01); the image may be cut short"}},
    {"text after the end record", [](Files& f) { f["firmware.hex"] = ToBytes(GoodImage() + "\n" + Data(0x1000, 4)); },
     {}, {"firmware.hex line 7: text after the end record; the updater ignores it"}},
    {"an image without data", [](Files& f) { f["firmware.hex"] = ToBytes(kEnd); }, {},
     {"firmware.hex: no data in the memory map; the update would erase the instrument and program nothing"}},
};

// Checks number, order and wording, where an expected text may be just a part of the message.
void ExpectFindings(const char* kind, const std::vector<std::string>& found, const std::vector<const char*>& expected) {
    // A wrong number does not stop the comparison. The loop therefore runs to the shorter list, so
    // that neither is read past its end.
    EXPECT_EQ(found.size(), expected.size()) << kind << ":\n" << Joined(found);
    for (std::size_t i = 0; i < std::min(found.size(), expected.size()); ++i)
        EXPECT_NE(found[i].find(expected[i]), std::string::npos) << kind << " " << i << ": " << found[i];
}

// Runs each row of a table on its own bundle, so findings of one defect cannot mix with those of
// another.
void CheckDefects(const Defect* begin, const Defect* end) {
    for (const Defect* d = begin; d != end; ++d) {
        SCOPED_TRACE(d->what);
        Files files = GoodFiles();
        d->apply(files);
        const BundleCheck check =
            d->giveMap ? Check(Pack(files), DefaultMemoryMap()) : Check(Pack(files));
        ExpectFindings("errors", check.errors, d->errors);
        ExpectFindings("warnings", check.warnings, d->warnings);
        // Warnings do not matter here; a row passes exactly when it expects no error.
        EXPECT_EQ(check.Passed(), d->errors.empty());
        // Holds for both tables because each row expects at least one finding, and in strict mode
        // a warning is enough to fail.
        EXPECT_FALSE(check.Passed(true));
    }
}

// Some rows expect a warning beside their error, where the change also leaves something unused at
// the top of the archive.
TEST(BundleCheck, EachErrorIsNamedOnItsOwn) { CheckDefects(std::begin(kErrors), std::end(kErrors)); }

// No row of this table expects an error, so CheckDefects also requires that each of these bundles
// passes without strict mode.
TEST(BundleCheck, EachWarningIsNamedOnItsOwnAndPasses) { CheckDefects(std::begin(kWarnings), std::end(kWarnings)); }

TEST(BundleCheck, TheSameEntryTwiceIsAWarning) {
    ZipWriter w;
    // Written out here instead of calling Pack, because a Files map cannot hold the same name
    // twice.
    for (const auto& [name, data] : GoodFiles()) {
        if (name.back() == '/')
            w.AddDirectory(name);
        else
            w.AddFile(name, data, ZipWriter::Method::Store);
    }
    // Has another size than the first A.BMP, so the byte count below shows which of the two was
    // taken.
    w.AddFile("gaLyxFiles/A.BMP", Bytes(60, 0x22), ZipWriter::Method::Store);
    const BundleCheck check = Check(w.Finish());
    EXPECT_TRUE(check.errors.empty()) << Joined(check.errors);
    EXPECT_EQ(check.warnings, std::vector<std::string>{
                                  "gaLyxFiles/A.BMP: 2 entries of this name in the archive; the updater takes the last one"});
    // The later entry's 60 bytes and the 3 of LANG_EN.TXT; with the first entry it would be 123.
    EXPECT_EQ(check.payloadBytes, 60u + 3u);
}

TEST(BundleCheck, CyrillicNamesFitTheCodePage) {
    Files files = GoodFiles();
    // Nine characters but 14 bytes in UTF-8. The name passes the limit of 12 because characters
    // are counted, not bytes.
    files["gaLyxFiles/\xD0\xA2\xD0\x95\xD0\x9A\xD0\xA1\xD0\xA2.TXT"] = ToBytes("x");  // "ТЕКСТ.TXT"
    const BundleCheck check = Check(Pack(files));
    EXPECT_TRUE(check.Passed(true)) << Joined(check.errors) << Joined(check.warnings);
    // The two files of the baseline and the new one.
    EXPECT_EQ(check.payloadFiles, 3u);
}

TEST(BundleCheck, DamagedEntryIsNamed) {
    Files files = GoodFiles();
    // The name is in upper case and the text in lower case, so the search below hits the contents
    // and not the entry's name.
    files["gaLyxFiles/DAMAGED.BIN"] = ToBytes("0123456789-this-entry-gets-damaged");
    Bytes archive = Pack(files);
    const std::string marker = "this-entry-gets-damaged";
    // Works because Pack stores contents uncompressed; in a compressed entry the text would not
    // appear as such.
    const auto at = std::search(archive.begin(), archive.end(), marker.begin(), marker.end());
    // Has to stop the test when the text is not found, since the next step writes through the
    // iterator. Flipping one bit there leaves the length alone but breaks the entry's checksum.
    ASSERT_NE(at, archive.end());
    *at ^= 0x01;
    const BundleCheck check = Check(archive);
    // ASSERT, because errors[0] is read next. The count also shows that the damage is reported
    // once and the rest of the bundle still passes.
    ASSERT_EQ(check.errors.size(), 1u) << Joined(check.errors);
    EXPECT_NE(check.errors[0].find("archive entry not extracted: gaLyxFiles/DAMAGED.BIN"), std::string::npos)
        << Joined(check.errors);
}

TEST(BundleCheck, NotAnArchiveNamesEveryMissingPiece) {
    // The checker does not stop at the unreadable archive: it goes on with nothing extracted and
    // reports the missing version and image too.
    const BundleCheck check = Check(ToBytes("this is not a zip archive"));
    const std::string all = Joined(check.errors);
    EXPECT_NE(all.find("the archive cannot be extracted: not a ZIP archive"), std::string::npos) << all;
    EXPECT_NE(all.find("version.txt: missing"), std::string::npos) << all;
    EXPECT_NE(all.find("no firmware image"), std::string::npos) << all;
}

TEST(BundleCheck, MemoryMapDecidesWhatIsDropped) {
    Files files = GoodFiles();
    // Program memory just big enough for the image's 16 bytes; no configuration region.
    const std::vector<CheckRegion> map = {{1, 0x1000, 0x10}};
    const BundleCheck check = Check(Pack(files), map);
    ASSERT_EQ(check.errors.size(), 1u) << Joined(check.errors);
    // 14 bytes from 0x300000 end at 0x30000D. This is an error and not a warning because the map
    // was given.
    EXPECT_NE(check.errors[0].find("line 4: 14 bytes at 0x300000-0x30000D lie outside every region of the memory map"),
              std::string::npos)
        << check.errors[0];
}

// --- the command line ---------------------------------------------------------

TEST(BundleCheckCommand, ErrorsAndWarningsOneLineEachAndExitOne) {
    Files files = GoodFiles();
    // The missing Minor= line adds no warning of its own here; the total below counts a single
    // warning, the one for the empty file.
    files["version.txt"] = ToBytes("Major=0\n");
    files["gaLyxFiles/EMPTY.BMP"] = {};
    // 17 characters with the extension, against a limit of 12.
    files["gaLyxFiles/TOO_LONG_NAME.BMP"] = ToBytes("x");
    const TempFile zip(Pack(files));
    std::ostringstream out, err;
    EXPECT_EQ(RunCheck({zip.Path()}, out, err), 1);
    // A failed check leaves the standard output empty; the summary is printed for a bundle that
    // passes.
    EXPECT_EQ(out.str(), "");
    // The full text is compared, so this fixes the order too: errors come before warnings,
    // although EMPTY.BMP precedes TOO_LONG_NAME.BMP in the archive. The line with the totals comes
    // last.
    const std::string expected = zip.Path() + ": error: version.txt: no version (Major= and Minor= lines give 0.0); "
                                 "the updater refuses version 0\n" +
                                 zip.Path() + ": error: gaLyxFiles/TOO_LONG_NAME.BMP: the name has 17 characters; the "
                                 "instrument's file names have at most 12\n" +
                                 zip.Path() + ": warning: gaLyxFiles/EMPTY.BMP: an empty file; the updater never sends "
                                 "it, so the instrument keeps any older file of that name\n" +
                                 zip.Path() + ": 2 errors, 1 warning\n";
    EXPECT_EQ(err.str(), expected);
}

// The bundle of the release engineer's report: legal, and the update succeeds.
Files OnlyWarnings() {
    // Adds two defects to the baseline, both of files that are not sent, so the payload totals
    // stay at 2 files and 123 bytes.
    Files files = GoodFiles();
    files["gaLyxFiles/EMPTY.BMP"] = {};
    files["gaLyxFiles/EXTRA/"] = {};
    files["gaLyxFiles/EXTRA/B.BMP"] = ToBytes("b");
    return files;
}

TEST(BundleCheckCommand, WarningsAlonePassUnlessStrict) {
    const TempFile zip(Pack(OnlyWarnings()));
    // Shared by both runs: strict mode leaves the warnings as they are and changes the exit code
    // and the closing line.
    const std::string warnings =
        zip.Path() + ": warning: gaLyxFiles/EMPTY.BMP: an empty file; the updater never sends it, so the instrument "
                     "keeps any older file of that name\n" +
        zip.Path() + ": warning: gaLyxFiles/EXTRA/: a sub-folder (1 file); the updater never sends files from "
                     "sub-folders\n";
    {
        std::ostringstream out, err;
        EXPECT_EQ(RunCheck({zip.Path()}, out, err), 0);
        // An exact match, so a passing run prints no line with totals after its warnings.
        EXPECT_EQ(err.str(), warnings);
        EXPECT_NE(out.str().find("version 1.62, image firmware.hex"), std::string::npos) << out.str();
        // The empty file and the one in the sub-folder are not counted, as neither would be sent.
        EXPECT_NE(out.str().find("payload: 2 files, 123 bytes"), std::string::npos) << out.str();
    }
    {
        std::ostringstream out, err;
        // The option stands before the path here and after it in the memory map test; both orders
        // are accepted.
        EXPECT_EQ(RunCheck({"--strict", zip.Path()}, out, err), 1);
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(), warnings + zip.Path() + ": 0 errors, 2 warnings (--strict: warnings count as errors)\n");
    }
}

TEST(BundleCheckCommand, MemoryMapOptionIsUsed) {
    const TempFile zip(Pack(GoodFiles()));
    std::ostringstream out1, err1, out2, err2, out3, err3;
    // These are the regions of the default map written out, so the baseline image fits and nothing
    // is reported.
    EXPECT_EQ(RunCheck({zip.Path(), "--memory-map", "1:0x1000:0x1F000,3:0x300000:14"}, out1, err1), 0) << err1.str();
    EXPECT_EQ(err1.str(), "");
    EXPECT_EQ(RunCheck({zip.Path(), "--memory-map", "1:0x1000:0x1F000"}, out2, err2), 1);
    EXPECT_NE(err2.str().find("error: firmware.hex line 4: 14 bytes at 0x300000-0x30000D lie outside every region of "
                              "the memory map"),
              std::string::npos)
        << err2.str();
    // Outside the simulated instrument's map, without a map given: a warning.
    Files files = GoodFiles();
    // Upper half 0x40 gives 0x400000 to 0x400007, outside both default regions; the data at 0x1000
    // stays valid.
    files["firmware.hex"] = ToBytes(Linear(0) + Data(0x1000, 16) + Linear(0x40) + Data(0, 8) + kEnd);
    const TempFile outside(Pack(files));
    EXPECT_EQ(RunCheck({outside.Path()}, out3, err3), 0);
    EXPECT_NE(err3.str().find("warning: firmware.hex line 4: 8 bytes at 0x400000-0x400007 lie outside every region of "
                              "the simulated instrument's memory map"),
              std::string::npos)
        << err3.str();
}

// Exit code 2 means that no check took place, unlike 1, which reports findings in a bundle that
// was read.
TEST(BundleCheckCommand, UsageErrorsExitTwo) {
    const TempFile zip(Pack(GoodFiles()));
    // In order: no archive, two archives, an option without its value, a region with two fields,
    // an unknown option and a file that does not exist.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {zip.Path(), zip.Path()},
        {zip.Path(), "--memory-map"},
        {zip.Path(), "--memory-map", "1:0x1000"},
        {zip.Path(), "--frobnicate"},
        {(fs::temp_directory_path() / "galyx-no-such-bundle.zip").string()},
    };
    for (const auto& args : cases) {
        std::ostringstream out, err;
        EXPECT_EQ(RunCheck(args, out, err), 2) << Joined(args);
        // An exit code alone is not enough; the user must also be told something on the error
        // stream.
        EXPECT_FALSE(err.str().empty()) << Joined(args);
    }
}

// --- memory map text -----------------------------------------------------------

TEST(BundleCheckMemoryMap, ParsesItems) {
    std::vector<CheckRegion> regions;
    std::string error;
    // Mixes notations on purpose: 3145728 is 0x300000 in decimal. ASSERT keeps the checks below
    // from indexing a list that was not filled.
    ASSERT_TRUE(ParseMemoryMap("1:0x1000:0x1F000,3:3145728:14", regions, &error)) << error;
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0].type, 1);
    EXPECT_EQ(regions[0].address, 0x1000u);
    EXPECT_EQ(regions[0].size, 0x1F000u);
    EXPECT_EQ(regions[1].type, 3);
    EXPECT_EQ(regions[1].address, 0x300000u);
    EXPECT_EQ(regions[1].size, 14u);
}

TEST(BundleCheckMemoryMap, RefusesMalformedMaps) {
    // Each text is meant to break one rule. The seven regions, for example, are single bytes at
    // addresses 0 to 6 that do not overlap, and 0xFFFFFFF0 + 0x20 passes the 32-bit limit by 0x10.
    const char* const bad[] = {
        "",                              // nothing
        "1:0x1000",                      // two fields
        "1:0x1000:0x10:7",               // four fields
        "1:0x1000:0",                    // size 0
        "x:0x1000:0x10",                 // not a number
        "255:0:16",                      // 0xFF marks an unused entry
        "1:-16:16",                      // sign
        "1:0xFFFFFFF0:0x20",             // wraps past 4 GiB
        "1:0:0x20000000",                // larger than the checker builds
        "1:0:1,1:1:1,1:2:1,1:3:1,1:4:1,1:5:1,1:6:1",  // seven regions
        "1:0x1000:0x10,",                // empty last item
    };
    for (const char* text : bad) {
        // New for each text, so a message left by an earlier one cannot satisfy the check below.
        std::vector<CheckRegion> regions;
        std::string error;
        EXPECT_FALSE(ParseMemoryMap(text, regions, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

// Other tests rest on these numbers. The defect tables place data at 0x800, 0x20000 and 0x310000,
// just outside the regions checked here, so a change to the default map has to be carried over to
// them.
TEST(BundleCheckMemoryMap, DefaultIsTheSimulatedInstruments) {
    const std::vector<CheckRegion> map = DefaultMemoryMap();
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map[0].type, 1);
    EXPECT_EQ(map[0].address, 0x1000u);
    EXPECT_EQ(map[0].size, 0x1F000u);
    EXPECT_EQ(map[1].type, 3);
    EXPECT_EQ(map[1].address, 0x300000u);
    EXPECT_EQ(map[1].size, 14u);
}

}  // namespace
}  // namespace galyx::tool
