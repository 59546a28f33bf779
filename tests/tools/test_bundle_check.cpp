// galyx-bundle check: the sample bundle passes; each defect the updater would
// reject, drop or pass over is named on a line of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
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

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One Intel HEX record with its checksum.
std::string Record(unsigned type, unsigned address, const Bytes& data) {
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    char text[16];
    std::snprintf(text, sizeof text, ":%02X%04X%02X", static_cast<unsigned>(data.size()), address & 0xFFFF, type);
    std::string line = text;
    for (std::uint8_t b : data) {
        std::snprintf(text, sizeof text, "%02X", b);
        line += text;
        sum += b;
    }
    std::snprintf(text, sizeof text, "%02X\n", (0u - sum) & 0xFFu);
    return line + text;
}
std::string Linear(unsigned upper) { return Record(4, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)}); }
std::string Data(unsigned address, std::size_t n, std::uint8_t fill = 0x5A) { return Record(0, address, Bytes(n, fill)); }
const std::string kEnd = ":00000001FF\n";

// Line 1 linear 0, line 2 data in program memory, line 3 linear 0x30,
// line 4 the configuration bytes, line 5 the end record.
std::string GoodImage() { return Linear(0) + Data(0x1000, 16) + Linear(0x30) + Data(0x0000, 14) + kEnd; }

Files GoodFiles() {
    return {
        {"version.txt", ToBytes("Major=1\r\nMinor=62\r\n")},
        {"firmware.hex", ToBytes(GoodImage())},
        {"gaLyxFiles/", {}},
        {"gaLyxFiles/A.BMP", Bytes(120, 0x11)},
        {"gaLyxFiles/LANG_EN.TXT", ToBytes("abc")},
    };
}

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

BundleCheck Check(const Bytes& archive, const std::vector<CheckRegion>& map = DefaultMemoryMap()) {
    return CheckBundle(archive, map);
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

class TempFile {
public:
    explicit TempFile(const Bytes& data) {
        path_ = fs::temp_directory_path() / ("galyx-check-test-" + std::to_string(std::random_device{}()) + ".zip");
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    ~TempFile() {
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
    files["gaLyxFiles/"] = {};
    const BundleCheck check = Check(Pack(files));

    EXPECT_TRUE(check.Passed()) << Joined(check.problems);
    EXPECT_EQ(check.version, 0x1003Eu);
    EXPECT_EQ(check.imageName, "firmware.hex");
    EXPECT_GT(check.imageBytes, 0u);

    std::size_t count = 0;
    std::uint64_t bytes = 0, exchanges = ExchangesForFile(2);
    for (const auto& [name, data] : sample) {
        if (name.rfind("gaLyxFiles/", 0) != 0) continue;
        ++count;
        bytes += data.size();
        exchanges += (data.size() + 49) / 50 + 4;
    }
    EXPECT_EQ(check.payloadFiles, count);
    EXPECT_EQ(check.payloadBytes, bytes);
    EXPECT_EQ(check.exchanges, exchanges);
    EXPECT_DOUBLE_EQ(check.EstimatedSeconds(), static_cast<double>(exchanges) * 0.002);
}

TEST(BundleCheck, BuiltSampleArchivePassesOnTheCommandLine) {
    std::ostringstream out, err;
    EXPECT_EQ(RunCheck({GALYX_SAMPLE_BUNDLE_PATH}, out, err), 0) << err.str();
    EXPECT_EQ(err.str(), "");
    EXPECT_NE(out.str().find("version 1.62, image firmware.hex"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("payload: "), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("estimated push: "), std::string::npos) << out.str();
}

TEST(BundleCheck, EstimateCountsTheFileServicesExchanges) {
    Files files = GoodFiles();
    files.erase("gaLyxFiles/A.BMP");
    files.erase("gaLyxFiles/LANG_EN.TXT");
    files["gaLyxFiles/S1.BIN"] = Bytes(1, 1);    // 1 write + 4
    files["gaLyxFiles/S50.BIN"] = Bytes(50, 1);  // 1 write + 4
    files["gaLyxFiles/S51.BIN"] = Bytes(51, 1);  // 2 writes + 4
    files["gaLyxFiles/S120.BIN"] = Bytes(120, 1);  // 3 writes + 4
    const BundleCheck check = Check(Pack(files));

    ASSERT_TRUE(check.Passed()) << Joined(check.problems);
    EXPECT_EQ(check.payloadFiles, 4u);
    EXPECT_EQ(check.payloadBytes, 222u);
    EXPECT_EQ(check.exchanges, 5u + 5u + 6u + 7u + 5u);  // and the two-byte marker
    EXPECT_EQ(check.exchangesReplacing, check.exchanges + 2u * 5u);
    EXPECT_DOUBLE_EQ(check.EstimatedSeconds(), 0.056);
    EXPECT_EQ(check.imageBytes, 30u);

    const std::string summary = Joined(FormatCheck(check, "b.zip"));
    EXPECT_NE(summary.find("payload: 4 files, 222 bytes"), std::string::npos) << summary;
    EXPECT_NE(summary.find("28 exchanges, about 0.1 s at 2 ms per request and answer"), std::string::npos) << summary;
}

TEST(BundleCheck, BundleWithoutPayloadFolderPasses) {
    Files files = GoodFiles();
    for (auto it = files.begin(); it != files.end();)
        it = it->first.rfind("gaLyxFiles/", 0) == 0 ? files.erase(it) : std::next(it);
    const BundleCheck check = Check(Pack(files));
    EXPECT_TRUE(check.Passed()) << Joined(check.problems);
    EXPECT_EQ(check.payloadFiles, 0u);
    EXPECT_EQ(check.exchanges, ExchangesForFile(2));
}

// --- one defect at a time ----------------------------------------------------

struct Defect {
    const char* what;
    std::function<void(Files&)> apply;
    const char* expected;  // the problem line, or a part of it
};

const Defect kDefects[] = {
    {"no version.txt", [](Files& f) { f.erase("version.txt"); },
     "version.txt: missing at the top of the archive or unreadable"},
    {"version.txt in a folder only", [](Files& f) {
         f["sub/version.txt"] = f["version.txt"];
         f["sub/"] = {};
         f.erase("version.txt");
     }, "version.txt: missing"},
    {"version 0", [](Files& f) { f["version.txt"] = ToBytes("Major=0\nMinor=0\n"); },
     "version.txt: no version (Major= and Minor= lines give 0.0)"},
    {"no version lines", [](Files& f) { f["version.txt"] = ToBytes("Version 1.62\n"); }, "version.txt: no version"},
    {"no image", [](Files& f) { f.erase("firmware.hex"); }, "no firmware image: no *.hex file at the top of the archive"},
    {"image only in a folder", [](Files& f) {
         f["fw/firmware.hex"] = f["firmware.hex"];
         f["fw/"] = {};
         f.erase("firmware.hex");
     }, "no firmware image"},
    {"two images", [](Files& f) { f["OLD.HEX"] = f["firmware.hex"]; },
     "2 *.hex files at the top of the archive (firmware.hex, OLD.HEX); the updater takes firmware.hex alone"},
    {"image is a folder", [](Files& f) {
         f.erase("firmware.hex");
         f["firmware.hex/"] = {};
     }, "firmware.hex: a folder, not a firmware image"},
    {"bad checksum", [](Files& f) {
         std::string image = GoodImage();
         const std::size_t line3 = image.find('\n', image.find('\n') + 1) + 1;
         image[line3 - 2] = image[line3 - 2] == '0' ? '1' : '0';  // last checksum digit of line 2
         f["firmware.hex"] = ToBytes(image);
     }, "firmware.hex line 2: checksum mismatch; the updater refuses the image"},
    {"wrong data length", [](Files& f) {
         std::string rec = Data(0x1000, 4);
         rec.replace(1, 2, "05");  // announces 5 bytes, carries 4; fix the checksum for the new count
         unsigned sum = 0;
         for (std::size_t i = 1; i + 3 < rec.size(); i += 2) sum += std::stoul(rec.substr(i, 2), nullptr, 16);
         char cs[3];
         std::snprintf(cs, sizeof cs, "%02X", (0u - sum) & 0xFFu);
         rec.replace(rec.size() - 3, 2, cs);
         f["firmware.hex"] = ToBytes(Linear(0) + rec + kEnd);
     }, "firmware.hex line 2: data length does not match the byte count"},
    {"blank line before the end", [](Files& f) { f["firmware.hex"] = ToBytes(Linear(0) + Data(0x1000, 8) + "\n" + kEnd); },
     "firmware.hex line 3: line does not begin with ':'"},
    {"record past its region", [](Files& f) { f["firmware.hex"] = ToBytes(Linear(1) + Data(0xFFF8, 16) + kEnd); },
     "firmware.hex line 2: data record runs past the end of its region"},
    {"data below program memory", [](Files& f) {
         f["firmware.hex"] = ToBytes(Linear(0) + Data(0x1000, 16) + Data(0x0800, 16) + kEnd);
     }, "firmware.hex line 3: 16 bytes at 0x800-0x80F lie outside every region of the memory map; the updater drops them"},
    {"data beyond the configuration", [](Files& f) {
         f["firmware.hex"] = ToBytes(Linear(0) + Data(0x1000, 16) + Linear(0x31) + Data(0x0000, 8) + kEnd);
     }, "firmware.hex line 4: 8 bytes at 0x310000-0x310007 lie outside every region"},
    {"adjacent dropped records", [](Files& f) {
         f["firmware.hex"] = ToBytes(Linear(2) + Data(0x0000, 16) + Data(0x0010, 16) + Linear(0) + Data(0x1000, 4) + kEnd);
     }, "firmware.hex line 2: 32 bytes at 0x20000-0x2001F lie outside every region"},
    {"long payload name", [](Files& f) { f["gaLyxFiles/LANGUAGE_EN.TXT"] = ToBytes("x"); },
     "gaLyxFiles/LANGUAGE_EN.TXT: the name has 15 characters; the instrument's file names have at most 12"},
    {"name outside the code page", [](Files& f) { f["gaLyxFiles/\xE6\x97\xA5.TXT"] = ToBytes("x"); },
     "gaLyxFiles/\xE6\x97\xA5.TXT: the name has characters outside the instrument's 8-bit code page"},
    {"empty payload file", [](Files& f) { f["gaLyxFiles/EMPTY.BMP"] = {}; },
     "gaLyxFiles/EMPTY.BMP: an empty file; the updater never sends an empty file"},
    {"payload sub-folder", [](Files& f) {
         f["gaLyxFiles/EXTRA/"] = {};
         f["gaLyxFiles/EXTRA/B.BMP"] = ToBytes("b");
         f["gaLyxFiles/EXTRA/C.BMP"] = ToBytes("c");
     }, "gaLyxFiles/EXTRA/: a sub-folder (2 files); the updater never sends files from sub-folders"},
};

TEST(BundleCheck, EachDefectIsNamedOnItsOwn) {
    for (const Defect& d : kDefects) {
        SCOPED_TRACE(d.what);
        Files files = GoodFiles();
        d.apply(files);
        const BundleCheck check = Check(Pack(files));
        EXPECT_EQ(check.problems.size(), 1u) << Joined(check.problems);
        if (check.problems.empty()) continue;
        EXPECT_NE(check.problems[0].find(d.expected), std::string::npos) << check.problems[0];
    }
}

TEST(BundleCheck, CyrillicNamesFitTheCodePage) {
    Files files = GoodFiles();
    files["gaLyxFiles/\xD0\xA2\xD0\x95\xD0\x9A\xD0\xA1\xD0\xA2.TXT"] = ToBytes("x");  // "ТЕКСТ.TXT"
    const BundleCheck check = Check(Pack(files));
    EXPECT_TRUE(check.Passed()) << Joined(check.problems);
    EXPECT_EQ(check.payloadFiles, 3u);
}

TEST(BundleCheck, DamagedEntryIsNamed) {
    Files files = GoodFiles();
    files["gaLyxFiles/DAMAGED.BIN"] = ToBytes("0123456789-this-entry-gets-damaged");
    Bytes archive = Pack(files);
    const std::string marker = "this-entry-gets-damaged";
    const auto at = std::search(archive.begin(), archive.end(), marker.begin(), marker.end());
    ASSERT_NE(at, archive.end());
    *at ^= 0x01;
    const BundleCheck check = Check(archive);
    ASSERT_FALSE(check.Passed());
    EXPECT_NE(check.problems[0].find("archive entry not extracted: gaLyxFiles/DAMAGED.BIN"), std::string::npos)
        << Joined(check.problems);
}

TEST(BundleCheck, NotAnArchiveNamesEveryMissingPiece) {
    const BundleCheck check = Check(ToBytes("this is not a zip archive"));
    const std::string all = Joined(check.problems);
    EXPECT_NE(all.find("archive"), std::string::npos) << all;
    EXPECT_NE(all.find("version.txt: missing"), std::string::npos) << all;
    EXPECT_NE(all.find("no firmware image"), std::string::npos) << all;
}

TEST(BundleCheck, MemoryMapDecidesWhatIsDropped) {
    Files files = GoodFiles();
    // Program memory just big enough for the image's 16 bytes; no configuration region.
    const std::vector<CheckRegion> map = {{1, 0x1000, 0x10}};
    const BundleCheck check = Check(Pack(files), map);
    ASSERT_EQ(check.problems.size(), 1u) << Joined(check.problems);
    EXPECT_NE(check.problems[0].find("line 4: 14 bytes at 0x300000-0x30000D lie outside"), std::string::npos)
        << check.problems[0];
}

// --- the command line ---------------------------------------------------------

TEST(BundleCheckCommand, SeveralProblemsOneLineEachAndExitOne) {
    Files files = GoodFiles();
    files["version.txt"] = ToBytes("Major=0\n");
    files["gaLyxFiles/EMPTY.BMP"] = {};
    files["gaLyxFiles/TOO_LONG_NAME.BMP"] = ToBytes("x");
    const TempFile zip(Pack(files));
    std::ostringstream out, err;
    EXPECT_EQ(RunCheck({zip.Path()}, out, err), 1);
    EXPECT_EQ(out.str(), "");
    const std::string expected = zip.Path() + ": version.txt: no version (Major= and Minor= lines give 0.0); "
                                 "the updater refuses version 0\n" +
                                 zip.Path() + ": gaLyxFiles/EMPTY.BMP: an empty file; the updater never sends an "
                                 "empty file\n" +
                                 zip.Path() + ": gaLyxFiles/TOO_LONG_NAME.BMP: the name has 17 characters; the "
                                 "instrument's file names have at most 12\n" +
                                 zip.Path() + ": 3 problems\n";
    EXPECT_EQ(err.str(), expected);
}

TEST(BundleCheckCommand, MemoryMapOptionIsUsed) {
    const TempFile zip(Pack(GoodFiles()));
    std::ostringstream out1, err1, out2, err2;
    EXPECT_EQ(RunCheck({zip.Path(), "--memory-map", "1:0x1000:0x1F000,3:0x300000:14"}, out1, err1), 0) << err1.str();
    EXPECT_EQ(RunCheck({zip.Path(), "--memory-map", "1:0x1000:0x1F000"}, out2, err2), 1);
    EXPECT_NE(err2.str().find("14 bytes at 0x300000-0x30000D lie outside"), std::string::npos) << err2.str();
}

TEST(BundleCheckCommand, UsageErrorsExitTwo) {
    const TempFile zip(Pack(GoodFiles()));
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
        EXPECT_FALSE(err.str().empty()) << Joined(args);
    }
}

// --- memory map text -----------------------------------------------------------

TEST(BundleCheckMemoryMap, ParsesItems) {
    std::vector<CheckRegion> regions;
    std::string error;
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
        std::vector<CheckRegion> regions;
        std::string error;
        EXPECT_FALSE(ParseMemoryMap(text, regions, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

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
