/*
 * Tests staging from start to end: an archive is unpacked into a work folder below the application
 * data folder, and a manifest and the window title are filled from what came out. The steps run in
 * a fixed order (clear the work folder, write data.zip, extract, read version.txt, set the title,
 * find the image, list the payload), and many tests break one step and check that the earlier
 * results stand while the later ones are missing. Small archives are built in memory with
 * ZipWriter, and a sample bundle is read from disk. The version parser and the title format are
 * tested on their own first.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "bundle/BundleTestSupport.h"
#include "bundle/StageBundle.h"
#include "programming/HexLoader.h"
#include "support/FakeWindowHost.h"
#include "tools/galyx-bundle/SampleBundle.h"
#include "tools/galyx-bundle/ZipWriter.h"

namespace galyx {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::TempFolder;
using test::ToBytes;
using tool::ZipWriter;

// The expected value holds the major number from bit 16 up and the minor number in the low byte:
// 1.62 is 1 << 16 | 62, or 0x1003E.
struct VersionCase {
    const char* text;
    FirmwareVersion expected;
};

class VersionText : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionText, Parses) { EXPECT_EQ(ParseVersionText(GetParam().text), GetParam().expected); }

// Each number is cut to its low 8 bits before it is OR-ed into the result: 300 is 0x12C and leaves
// 0x2C, or 44. Because of the OR, a repeated key merges its values and does not replace them: 1 |
// 2 gives major 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionText,
    ::testing::Values(VersionCase{"Major=1\r\nMinor=62", 0x1003E},            // no line end after the last line
                      VersionCase{"Major=1\nMinor=62\n", 0x1003E},            // LF line ends
                      VersionCase{"  major = 2 \r\n", 0x20000},               // blanks around key, '=' and value
                      VersionCase{"\tMAJOR\t=\t3\t\r\nmInOr=4", 0x30004},     // tabs, any letter case
                      VersionCase{"Minor=300", 44},                           // low 8 bits
                      VersionCase{"Minor=-1", 255},                           // -1 as 32 bits
                      VersionCase{"Minor=7abc", 7},                           // stops at the first non-digit
                      VersionCase{"Minor=abc", 0},                            // no digits
                      VersionCase{"Minor=+9", 9},                             // optional sign
                      VersionCase{"Minor=- 9", 0},                            // the sign must touch the digits
                      VersionCase{"Major=1\r\nMajor=2", 0x30000},             // OR-ed
                      VersionCase{"Major 1\nMajor=\n=1\nMinor=5", 5},         // no '=', empty value, empty key
                      VersionCase{"\xEF\xBB\xBFMajor=1\r\nMinor=2", 2},       // a BOM is no white space
                      VersionCase{"Major=99999999999999999999", 0xFF0000},    // clamped to INT32_MAX: low byte 0xFF
                      VersionCase{"Major=-99999999999999999999", 0},          // clamped to INT32_MIN: low byte 0
                      VersionCase{"Minor=2147483648", 0xFF},                  // just past INT32_MAX
                      VersionCase{"Minor=-2147483649", 0},                    // just past INT32_MIN
                      VersionCase{"Minor=0x10", 0},                           // decimal only
                      VersionCase{"Revision=9\nMajor=1=2\n", 0x10000},        // other keys; value up to its end
                      VersionCase{"Major=1\v\f\r\n\r\n\n", 0x10000},          // the whole white-space set
                      VersionCase{"", 0}));

TEST(FormatTitle, MajorAndMinorWithoutLeadingZeros) {
    EXPECT_EQ(FormatTitle(0x1003E), "VARNEX gaLyx Firmware Updater - Version 1.62");
    // A minor number of 5 reads "1.5", not "1.05".
    EXPECT_EQ(FormatTitle(0x10005), "VARNEX gaLyx Firmware Updater - Version 1.5");
    EXPECT_EQ(FormatTitle(0), "VARNEX gaLyx Firmware Updater - Version 0.0");
    EXPECT_EQ(FormatTitle(0xFF00FF), "VARNEX gaLyx Firmware Updater - Version 255.255");
}

class StageBundleTest : public ::testing::Test {
protected:
    fs::path AppData() const { return tmp_ / "appdata"; }
    // StageBundle appends this folder name itself; SetUp creates only its parent, so a test that
    // needs leftovers writes them here first.
    fs::path Work() const { return tmp_ / "appdata" / "gaLyxUpdate"; }

    void SetUp() override { fs::create_directories(AppData()); }

    // Keeps a copy of the archive for comparison with data.zip. The manifest and the host are
    // members too, so a second call within a test meets the values of the first and has to replace
    // them.
    void Stage(const Bytes& archive, const FileRemover& remove = RemoveFileDefault) {
        archive_ = archive;
        StageBundle(manifest_, host_, archive_, AppData(), remove);
    }

    // A bundle as a release has it; `extra` entries are added after it.
    static ZipWriter GoodBundle() {
        // The four payload files add up to 1000 + 234 + 56 + 7 = 1297 bytes. The image holds
        // nothing but the Intel HEX end-of-file record, as staging only looks for the file.
        ZipWriter w;
        w.AddFile("version.txt", ToBytes("Major=1\r\nMinor=62\r\n"));
        w.AddFile("firmware.hex", ToBytes(":00000001FF\r\n"));
        w.AddDirectory("gaLyxFiles");
        w.AddFile("gaLyxFiles/SCR001.BMP", Bytes(1000, 1));
        w.AddFile("gaLyxFiles/btn002.bmp", Bytes(234, 2));
        w.AddFile("gaLyxFiles/LANG_EN.TXT", Bytes(56, 3));
        w.AddFile("gaLyxFiles/LANGA.TXT", Bytes(7, 4));
        return w;
    }

    // Leaves out workFolder, which is filled in even when staging ends early.
    void ExpectEmptyManifest() {
        EXPECT_TRUE(manifest_.imagePath.empty());
        EXPECT_EQ(manifest_.bundleVersion, 0u);
        EXPECT_TRUE(manifest_.payloadNames.empty());
        EXPECT_EQ(manifest_.payloadTotal, 0u);
    }

    TempFolder tmp_;
    test::FakeWindowHost host_;
    BundleManifest manifest_;
    Bytes archive_;
};

TEST_F(StageBundleTest, GoodBundle) {
    Stage(GoodBundle().Finish());
    // Joining with "" adds a trailing separator, and paths with and without one compare as
    // different, so this checks that the separator is there.
    EXPECT_EQ(manifest_.workFolder, Work() / "");
    EXPECT_EQ(manifest_.imagePath, Work() / "firmware.hex");
    EXPECT_EQ(manifest_.bundleVersion, 0x1003Eu);
    EXPECT_EQ(host_.title, "VARNEX gaLyx Firmware Updater - Version 1.62");
    // NTFS order: upper-cased names, so "LANGA" before "LANG_EN".
    EXPECT_EQ(manifest_.payloadNames,
              (std::vector<std::string>{"btn002.bmp", "LANGA.TXT", "LANG_EN.TXT", "SCR001.BMP"}));
    EXPECT_EQ(manifest_.payloadTotal, 1000u + 234u + 56u + 7u);
    EXPECT_EQ(test::ReadBytes(Work() / "data.zip"), archive_);
    EXPECT_EQ(test::ReadBytes(Work() / "gaLyxFiles" / "SCR001.BMP"), Bytes(1000, 1));
}

TEST_F(StageBundleTest, AppDataFolderWithTrailingSeparator) {
    archive_ = GoodBundle().Finish();
    StageBundle(manifest_, host_, archive_, AppData() / "");
    EXPECT_EQ(manifest_.workFolder, Work() / "");
    EXPECT_EQ(manifest_.imagePath, Work() / "firmware.hex");
}

TEST_F(StageBundleTest, SampleBundle) {
    const Bytes sample = test::ReadBytes(GALYX_SAMPLE_BUNDLE_PATH);
    ASSERT_FALSE(sample.empty());
    Stage(sample);
    EXPECT_EQ(manifest_.bundleVersion, 0x1003Eu);
    EXPECT_EQ(manifest_.imagePath, Work() / "firmware.hex");
    EXPECT_EQ(manifest_.payloadNames.size(), 100u);
    // Added up from the sizes on disk, independently of the manifest's own total.
    std::uint32_t total = 0;
    for (const auto& n : manifest_.payloadNames) {
        EXPECT_LE(n.size(), 12u) << n;
        total += static_cast<std::uint32_t>(fs::file_size(Work() / "gaLyxFiles" / n));
    }
    EXPECT_EQ(manifest_.payloadTotal, total);
    EXPECT_EQ(test::ReadBytes(Work() / "data.zip"), sample);

    // The image fits the simulated instrument's default memory map.
    RegionTable table;
    // Address and size of each region: the first runs from 0x1000 up to 0x20000, the second is a
    // config region of 14 bytes.
    const std::pair<std::uint32_t, std::uint32_t> map[] = {{0x1000, 0x1F000}, {0x300000, 14}};
    for (int i = 0; i < 2; ++i) {
        MemoryRegion& r = table.regions[i];
        r.type = i == 0 ? 1 : kRegionTypeConfig;
        r.address = map[i].first;
        r.size = map[i].second;
        r.bufferSize = r.size;
        r.buffer = std::make_unique<std::uint8_t[]>(r.size);
        // 0xFF marks bytes the image did not write; the last check of this test relies on it.
        std::fill_n(r.buffer.get(), r.size, 0xFF);
    }
    table.regionCount = 2;
    HexLoadError error;
    EXPECT_TRUE(LoadHexImage(manifest_.imagePath, table, &error)) << error.line << ": " << error.reason;
    // The second byte of the config region has changed, so the image carries data for that region
    // and the loader put it there.
    EXPECT_NE(table.regions[1].buffer[1], 0xFF);
}

TEST_F(StageBundleTest, NoVersionFileEndsStagingWithTheTitleUnchanged) {
    ZipWriter w;
    w.AddFile("firmware.hex", ToBytes(":00000001FF\r\n"));
    w.AddFile("gaLyxFiles/A", ToBytes("a"));
    Stage(w.Finish());
    ExpectEmptyManifest();
    EXPECT_TRUE(host_.title.empty());
    // Extraction comes before the version is read, so the files are on disk although the manifest
    // names none of them.
    EXPECT_TRUE(fs::exists(Work() / "firmware.hex"));
}

TEST_F(StageBundleTest, AFolderNamedVersionTxtCannotBeOpened) {
    ZipWriter w;
    // The name exists but cannot be read as a file; the outcome is the same as with no version
    // file.
    w.AddDirectory("version.txt");
    w.AddFile("firmware.hex", ToBytes(""));
    Stage(w.Finish());
    ExpectEmptyManifest();
    EXPECT_TRUE(host_.title.empty());
}

// The counterpart of a missing version file: one that opens but has neither key counts as version
// 0, and staging goes on to the image and the payload.
TEST_F(StageBundleTest, VersionFileWithoutAVersionStillSetsTheTitle) {
    ZipWriter w;
    w.AddFile("version.txt", ToBytes("Build=7\r\n"));
    w.AddFile("fw.hex", ToBytes(""));
    w.AddFile("gaLyxFiles/A", ToBytes("a"));
    Stage(w.Finish());
    EXPECT_EQ(manifest_.bundleVersion, 0u);
    EXPECT_EQ(host_.title, "VARNEX gaLyx Firmware Updater - Version 0.0");
    EXPECT_EQ(manifest_.imagePath, Work() / "fw.hex");
    EXPECT_EQ(manifest_.payloadNames, std::vector<std::string>{"A"});
}

TEST_F(StageBundleTest, NoImageEndsStagingBeforeThePayload) {
    ZipWriter w;
    w.AddFile("version.txt", ToBytes("Major=1\nMinor=5"));
    // Does not end in .hex, so no image is found. Version and title are set by then, while the
    // payload, present in the archive, is never listed.
    w.AddFile("firmware.bin", ToBytes("x"));
    w.AddFile("gaLyxFiles/A", ToBytes("a"));
    Stage(w.Finish());
    EXPECT_TRUE(manifest_.imagePath.empty());
    EXPECT_EQ(manifest_.bundleVersion, 0x10005u);
    EXPECT_EQ(host_.title, "VARNEX gaLyx Firmware Updater - Version 1.5");
    EXPECT_TRUE(manifest_.payloadNames.empty());
}

TEST_F(StageBundleTest, FirstOfTwoImagesInListingOrder) {
    ZipWriter w;
    w.AddFile("version.txt", ToBytes("Major=1"));
    // Added first but not chosen: the listing order decides, not the order in the archive. The
    // extension matches in upper case too.
    w.AddFile("zeta.hex", ToBytes(""));
    w.AddFile("Alpha.HEX", ToBytes(""));
    Stage(w.Finish());
    EXPECT_EQ(manifest_.imagePath, Work() / "Alpha.HEX");
}

TEST_F(StageBundleTest, AFolderNamedLikeAnImageCanBeTheImage) {
    ZipWriter w;
    w.AddFile("version.txt", ToBytes("Major=1"));
    // The search goes by name and does not ask whether the entry is a file, so this folder wins
    // over b.hex, which sorts after it.
    w.AddDirectory("a.hex");
    w.AddFile("b.hex", ToBytes(""));
    Stage(w.Finish());
    EXPECT_EQ(manifest_.imagePath, Work() / "a.hex");
}

TEST_F(StageBundleTest, EmptyOrMissingPayloadFolderIsUsable) {
    // Both rounds share one work folder. The round without the folder comes second, so it also
    // depends on the first round's gaLyxFiles being cleared away.
    for (const bool withFolder : {true, false}) {
        SCOPED_TRACE(withFolder);
        ZipWriter w;
        w.AddFile("version.txt", ToBytes("Major=1"));
        w.AddFile("f.hex", ToBytes(""));
        if (withFolder) w.AddDirectory("gaLyxFiles");
        Stage(w.Finish());
        EXPECT_EQ(manifest_.imagePath, Work() / "f.hex");
        EXPECT_EQ(manifest_.bundleVersion, 0x10000u);
        EXPECT_TRUE(manifest_.payloadNames.empty());
        EXPECT_EQ(manifest_.payloadTotal, 0u);
    }
}

TEST_F(StageBundleTest, SubFolderInThePayloadIsNotListed) {
    ZipWriter w = GoodBundle();
    w.AddFile("gaLyxFiles/SUB/INNER.BMP", Bytes(5000, 9));
    w.AddDirectory("gaLyxFiles/EMPTY");
    Stage(w.Finish());
    EXPECT_EQ(manifest_.payloadNames,
              (std::vector<std::string>{"btn002.bmp", "LANGA.TXT", "LANG_EN.TXT", "SCR001.BMP"}));
    // The same total as for the plain good bundle: the 5000 bytes in SUB are not counted.
    EXPECT_EQ(manifest_.payloadTotal, 1297u);
}

TEST_F(StageBundleTest, LeftoversOfAnEarlierRunAreRemoved) {
    test::WriteText(Work() / "old.hex", "old");
    // If it were left behind, it would appear as a fifth payload name.
    test::WriteText(Work() / "gaLyxFiles" / "OLD.BMP", "old");
    test::WriteText(Work() / "junk" / "deep" / "x", "x");
    Stage(GoodBundle().Finish());
    EXPECT_FALSE(fs::exists(Work() / "old.hex"));
    EXPECT_FALSE(fs::exists(Work() / "junk"));
    EXPECT_EQ(manifest_.imagePath, Work() / "firmware.hex");
    EXPECT_EQ(manifest_.payloadNames.size(), 4u);
}

TEST_F(StageBundleTest, LeftoverThatCannotBeDeletedEndsStaging) {
    test::WriteText(Work() / "stuck.txt", "stuck");
    // Refuses just the one leftover and removes the others as usual. The failure must end staging
    // without an exception reaching the caller.
    Stage(GoodBundle().Finish(), [&](const fs::path& p) -> std::error_code {
        if (p == Work() / "stuck.txt") return std::make_error_code(std::errc::permission_denied);
        return RemoveFileDefault(p);
    });
    ExpectEmptyManifest();
    EXPECT_TRUE(host_.title.empty());
    // The work folder is cleared before the archive is written, so a failed clearing leaves no
    // data.zip.
    EXPECT_FALSE(fs::exists(Work() / "data.zip"));
}

TEST_F(StageBundleTest, ImmutableLeftoverOnTheRealFileSystem) {
    test::WriteText(Work() / "stuck.txt", "stuck");
    if (!test::RunIn(Work(), "chattr +i stuck.txt")) GTEST_SKIP() << "chattr +i does not work here";
    Stage(GoodBundle().Finish());
    // Cleared before the checks, so that the temporary folder can be removed afterwards.
    test::RunIn(Work(), "chattr -i stuck.txt");
    ExpectEmptyManifest();
    EXPECT_FALSE(fs::exists(Work() / "data.zip"));
}

TEST_F(StageBundleTest, EmptyArchiveGivesAnEmptyManifest) {
    Stage({});
    ExpectEmptyManifest();
    EXPECT_TRUE(host_.title.empty());
    // The archive is written out before it is unpacked, so even an empty one leaves its file;
    // file_size would throw if there were none.
    EXPECT_EQ(fs::file_size(Work() / "data.zip"), 0u);
}

TEST_F(StageBundleTest, NoApplicationDataFolderTouchesNothing) {
    const fs::path before = fs::current_path();
    // With no application data folder the work folder becomes the relative path "gaLyxUpdate/".
    // Running inside the temporary folder means that anything created under that name would be
    // found by the last check.
    fs::current_path(tmp_.path());
    archive_ = GoodBundle().Finish();
    StageBundle(manifest_, host_, archive_, fs::path());
    fs::current_path(before);
    ExpectEmptyManifest();
    EXPECT_EQ(manifest_.workFolder, fs::path("gaLyxUpdate") / "");
    EXPECT_FALSE(fs::exists(tmp_ / "gaLyxUpdate"));
}

TEST_F(StageBundleTest, TheSameWorkFolderWhateverTheThreadsAndTheInflater) {
    const Bytes sample = test::ReadBytes(GALYX_SAMPLE_BUNDLE_PATH);
    ASSERT_FALSE(sample.empty());
    // The files the sample bundle is built from, and the folder they need.
    std::map<std::string, Bytes> expected;
    // Describes the complete work folder: the sample files, the entry for their folder in
    // Snapshot's form with a trailing slash, and the archive itself. A missing file or one too
    // many therefore fails the comparison.
    for (const auto& [name, data] : tool::MakeSampleFiles(1162)) expected[name] = data;
    expected["gaLyxFiles/"] = {};
    expected["data.zip"] = sample;

    std::optional<BundleManifest> first;
    // All modes stage into the same work folder, so each run must first clear away the tree of the
    // one before.
    for (const test::ExtractMode& mode : test::ExtractModes({1, 2, 8, 16})) {
        SCOPED_TRACE(mode.name);
        BundleManifest manifest;
        StageBundle(manifest, host_, sample, AppData(), RemoveFileDefault, mode.options);
        std::map<std::string, Bytes> tree;  // with '/' between names on every platform
        for (auto& [name, data] : test::Snapshot(Work())) tree[fs::path(name).generic_string()] = std::move(data);
        // Compared as a bool so that a mismatch does not print the contents of all the files.
        EXPECT_TRUE(tree == expected);
        // The first mode sets the reference that the manifests of the other thread counts must
        // match field by field.
        if (!first) {
            first = manifest;
            EXPECT_EQ(manifest.payloadNames.size(), 100u);
            continue;
        }
        EXPECT_EQ(manifest.imagePath, first->imagePath);
        EXPECT_EQ(manifest.bundleVersion, first->bundleVersion);
        EXPECT_EQ(manifest.payloadNames, first->payloadNames);
        EXPECT_EQ(manifest.payloadTotal, first->payloadTotal);
    }
}

}  // namespace
}  // namespace galyx
