/*
 * Checks how Intel HEX text and files are loaded into the buffers of a region table. A
 * parameterised table of small texts covers record parsing, region matching and reported error
 * lines, and single tests cover state left in the table after success or failure. The file tests
 * write their input into a temporary folder owned by the fixture, then go through LoadHexImage or
 * HexDataRanges. The last group has srec_cat build images from random bytes and compares the
 * loaded buffers with srec_cat's own binary read-back. The checks rely on buffers starting as
 * 0xFF, so a stray write shows up as a difference.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "programming/HexLoader.h"
#include "programming/test_hex_util.h"
#include "support/TempFolder.h"

namespace galyx {
namespace {

using test::HexRecord;
using test::MakeTable;
using test::RegionShape;

// Bytes expected at one place after a load. The region is an index into the case's regions and the
// offset counts from the start of that region's buffer, so {1, 0x10, ...} for a region at 0x20000
// means address 0x20010.
struct Write {
    int region;
    std::uint32_t offset;
    std::vector<std::uint8_t> bytes;
};

// One row of the table test. The expected writes are compared for failing rows too, because
// records ahead of the bad line have already been copied.
struct LoadCase {
    const char* name;
    std::string text;
    std::vector<RegionShape> regions;
    bool loads;
    // Counted from 1, and skipped lines count as well.
    int failLine;                 // when it does not load
    std::vector<Write> expected;  // every other buffer byte stays 0xFF
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// LoadCase. It makes a failure show the case name instead of a dump of the struct.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// Covers addresses 0x1000 up to but not including 0x1100, which the boundary cases below depend
// on.
const std::vector<RegionShape> kOneRegion = {{1, 0x1000, 0x100}};
// None of these bytes is 0xFF, so each one that is copied stands out from the untouched fill.
const std::vector<std::uint8_t> kFour = {0xDE, 0xAD, 0xBE, 0xEF};
// Has no line feed, so that each case can choose its own line ending.
const std::string kEnd = ":00000001FF";

// Several rows carry a correct checksum so that just one thing is wrong. In
// DataShorterThanCountFails the bytes 04 10 00 00 01 02 03 sum to 0x1A and E6 completes them to
// 0x100, leaving the count as the fault. BadChecksumFails sums to 0x12, which needs EE, but holds
// EF. For signed digits, "-2" adds as -2: 0x01 + 0x10 - 2 = 0x0F, hence F1, and the stored byte is
// 0xFE.
std::vector<LoadCase> LoadCases() {
    const std::string data1000 = HexRecord(0, 0x1000, kFour);
    // Some rows cut this string: dropping the last character makes room for CR LF, and dropping
    // the first removes the colon.
    const std::string eof = kEnd + "\n";
    // Region fit is decided on the whole record: four bytes at 0x10FC end at 0x1100 and fit, while
    // at 0x10FD they end at 0x1101 and fail the load. A start outside the regions is no error, the
    // record is just dropped. In the overlap row, 0x1010 lies in all three regions and goes to the
    // first entry alone. In OtherTypesIgnored the type 2 record would move the base if it were
    // honoured, but the data still lands at 0x20010.
    return {
        {"EmptyFile", "", kOneRegion, true, 0, {}},
        {"EndRecordOnly", eof, kOneRegion, true, 0, {}},
        {"NoEndRecord", data1000 + "\n", kOneRegion, true, 0, {{0, 0, kFour}}},
        {"NoEndRecordNoFinalLineFeed", data1000, kOneRegion, true, 0, {{0, 0, kFour}}},
        {"BlankLineBeforeEndFails", data1000 + "\n\n" + eof, kOneRegion, false, 2, {{0, 0, kFour}}},
        {"WhiteSpaceLineBeforeEndFails", data1000 + "\n \t \r\n" + eof, kOneRegion, false, 2, {{0, 0, kFour}}},
        {"BlankLineAfterEndIgnored", data1000 + "\n" + eof + "\n\n", kOneRegion, true, 0, {{0, 0, kFour}}},
        {"GarbageAfterEndNeverRead", eof + "garbage\n" + HexRecord(0, 0x1000, kFour) + "\n", kOneRegion, true, 0, {}},
        {"CrLfLineEnds", data1000 + "\r\n" + eof.substr(0, eof.size() - 1) + "\r\n", kOneRegion, true, 0, {{0, 0, kFour}}},
        {"SpacesAndTabsAround", " \t" + data1000 + "\t \r\n\v\f " + kEnd + " \n", kOneRegion, true, 0, {{0, 0, kFour}}},
        {"LoneColonSkipped", ":\n  :  \n" + data1000 + "\n" + eof, kOneRegion, true, 0, {{0, 0, kFour}}},
        // From the format's usual worked example (checksum 0x40), and the same in lower case.
        {"UpperCaseDigits", ":10010000214601360121470136007EFE09D2190140\n", {{1, 0x100, 0x10}}, true, 0,
         {{0, 0, {0x21, 0x46, 0x01, 0x36, 0x01, 0x21, 0x47, 0x01, 0x36, 0x00, 0x7E, 0xFE, 0x09, 0xD2, 0x19, 0x01}}}},
        {"LowerCaseDigits", ":10010000214601360121470136007efe09d2190140\n", {{1, 0x100, 0x10}}, true, 0,
         {{0, 0, {0x21, 0x46, 0x01, 0x36, 0x01, 0x21, 0x47, 0x01, 0x36, 0x00, 0x7E, 0xFE, 0x09, 0xD2, 0x19, 0x01}}}},
        {"CountZeroWritesNothing", ":00100000F0\n" + eof, kOneRegion, true, 0, {}},
        {"OtherTypesIgnored",
         HexRecord(4, 0, {0x00, 0x02}) + "\n" + HexRecord(2, 0, {0x10, 0x00}) + "\n" + HexRecord(3, 0, {0, 0, 0x12, 0x34}) + "\n" +
             HexRecord(5, 0, {0, 0, 0x12, 0x34}) + "\n" + HexRecord(0, 0x0010, kFour) + "\n" + eof,
         {{1, 0x20000, 0x100}}, true, 0, {{0, 0x10, kFour}}},
        {"StartOutsideEveryRegionDropped", HexRecord(0, 0x1000, std::vector<std::uint8_t>(16, 0x11)) + "\n" + eof,
         {{1, 0x1008, 0x10}}, true, 0, {}},
        {"EndingExactlyAtRegionEndCopied", HexRecord(0, 0x10FC, kFour) + "\n" + eof, kOneRegion, true, 0, {{0, 0xFC, kFour}}},
        {"OneByteBeyondRegionEndFails", HexRecord(0, 0x10FD, kFour) + "\n" + eof, kOneRegion, false, 1, {}},
        {"OverlappingFirstInTableOrderWins", HexRecord(0, 0x1010, kFour) + "\n" + HexRecord(0, 0x1000, kFour) + "\n" + eof,
         {{1, 0x1010, 0x10}, {1, 0x1000, 0x100}, {1, 0x1010, 0x10}}, true, 0, {{0, 0, kFour}, {1, 0, kFour}}},
        {"EmptyTableDropsEverything", data1000 + "\n" + eof, {}, true, 0, {}},
        {"BadChecksumFails", data1000 + "\n" + ":0400000401020304EF\n" + eof, kOneRegion, false, 2, {{0, 0, kFour}}},
        {"ChecksumFieldMissingFails", ":0410000001020304\n", kOneRegion, false, 1, {}},
        {"DataShorterThanCountFails", ":04100000010203E6\n", kOneRegion, false, 1, {}},
        {"DataLongerThanCountFails", ":0310000001020304E3\n", kOneRegion, false, 1, {}},
        {"NoColonFails", data1000 + "\n" + eof.substr(1), kOneRegion, false, 2, {{0, 0, kFour}}},
        {"ErrorLineNumberCountsSkippedLines", ":\n" + data1000 + "\r\n:\n" + HexRecord(0, 0x1004, kFour).substr(0, 12) + "00\n",
         kOneRegion, false, 4, {{0, 0, kFour}}},
        // The worked example: upper 0002 then address 0010.
        {"ExtendedLinearAddress", ":020000040002F8\n" + HexRecord(0, 0x0010, kFour) + "\n" + eof,
         {{1, 0x1000, 0x100}, {1, 0x20000, 0x100}}, true, 0, {{1, 0x10, kFour}}},
        {"ExtendedLinearAppliesUntilReplaced",
         ":020000040002F8\n" + HexRecord(0, 0x0010, kFour) + "\n:020000040000FA\n" + HexRecord(0, 0x1000, kFour) + "\n" + eof,
         {{1, 0x1000, 0x100}, {1, 0x20000, 0x100}}, true, 0, {{0, 0, kFour}, {1, 0x10, kFour}}},
        // Numbers convert as wcstol base 16 does: a 0x prefix is taken, a sign is taken.
        {"ZeroXPrefixInExtendedAddress", ":030000040x0002F7\n" + HexRecord(0, 0x0010, kFour) + "\n" + eof,
         {{1, 0x20000, 0x100}}, true, 0, {{0, 0x10, kFour}}},
        {"NegativeCountFailsLength", ":-100000001\n", kOneRegion, false, 1, {}},
        {"SignedDataByteKeepsLowEightBits", ":01100000-2F1\n", kOneRegion, true, 0, {{0, 0, {0xFE}}}},
        {"LeadingSpaceInAPairIsSkipped", ":01100000 5EA\n", kOneRegion, true, 0, {{0, 0, {0x05}}}},
        {"OddLengthPairsReachIntoTheChecksum", ":00000001FF0\n", kOneRegion, false, 1, {}},
    };
}

class LoadHexTextTable : public ::testing::TestWithParam<LoadCase> {};

// Loads one row's text into a fresh table, then compares whole buffers, so bytes written in the
// wrong place fail as surely as missing ones.
TEST_P(LoadHexTextTable, LoadsAsExpected) {
    const LoadCase& c = GetParam();
    RegionTable table = MakeTable(c.regions, 1);
    HexLoadError error;
    const bool loaded = LoadHexText(c.text.data(), c.text.size(), table, &error);
    EXPECT_EQ(loaded, c.loads) << error.reason;
    if (!c.loads) {
        EXPECT_EQ(error.line, c.failLine) << error.reason;
        EXPECT_FALSE(error.reason.empty());
    }
    // Runs after failed loads too, which pins down what was copied before the bad line.
    for (std::size_t r = 0; r < c.regions.size(); ++r) {
        std::vector<std::uint8_t> want(table.regions[r].bufferSize, 0xFF);
        for (const Write& w : c.expected)
            if (w.region == static_cast<int>(r)) std::copy(w.bytes.begin(), w.bytes.end(), want.begin() + w.offset);
        const std::vector<std::uint8_t> got(table.regions[r].buffer.get(), table.regions[r].buffer.get() + table.regions[r].bufferSize);
        EXPECT_EQ(got, want) << "region " << r;
    }
}

// GoogleTest requires these names to be unique and made of letters, digits and underscores, so a
// new case name has to follow that.
INSTANTIATE_TEST_SUITE_P(Cases, LoadHexTextTable, ::testing::ValuesIn(LoadCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoadHexText, LinesAfterTheEndRecordAreNotRead) {
    // Malformed text after the end record would fail if it were read.
    RegionTable table = MakeTable(kOneRegion, 1);
    // The text after the end record breaks the format in two ways: one line has no colon and the
    // other has no valid digits.
    const std::string text = HexRecord(0, 0x1000, kFour) + "\n" + kEnd + "\nnot a record\n:zz\n";
    EXPECT_TRUE(LoadHexText(text.data(), text.size(), table));
}

TEST(LoadHexText, BytesPerAddressIsOneAfterLoadEvenWhenQuerySaidTwo) {
    // Family 2: buffers of 2 x size, but records are placed by byte address.
    RegionTable table = MakeTable({{1, 0x800, 0x100}}, 2);
    // Guards the premise of the test: the buffer is 0x200 bytes for a region of size 0x100, so it
    // has room that the region's addresses do not cover.
    ASSERT_EQ(table.regions[0].bufferSize, 0x200u);
    // The second record ends at 0x08FC + 4 = 0x0900, exactly the region's end.
    const std::string text = HexRecord(0, 0x0800, kFour) + "\n" + HexRecord(0, 0x08FC, kFour) + "\n" + kEnd + "\n";
    ASSERT_TRUE(LoadHexText(text.data(), text.size(), table));
    EXPECT_EQ(table.bytesPerAddress, 1);
    std::vector<std::uint8_t> want(0x200, 0xFF);
    std::copy(kFour.begin(), kFour.end(), want.begin());
    // Offset 0xFC is 0x08FC - 0x0800 unscaled; with two bytes per address it would have been
    // 0x1F8.
    std::copy(kFour.begin(), kFour.end(), want.begin() + 0xFC);
    EXPECT_EQ(std::vector<std::uint8_t>(table.regions[0].buffer.get(), table.regions[0].buffer.get() + 0x200), want);

    // A record beyond size bytes (but inside the 2 x size buffer) does not fit the region.
    RegionTable again = MakeTable({{1, 0x800, 0x100}}, 2);
    // Ends at 0x0901, one past the region, although offset 0xFD + 4 = 0x101 is well inside the
    // 0x200 byte buffer. The limit is therefore the region size, not the buffer size.
    const std::string beyond = HexRecord(0, 0x08FD, kFour) + "\n";
    EXPECT_FALSE(LoadHexText(beyond.data(), beyond.size(), again));
    // The value becomes 1 even though the load failed.
    EXPECT_EQ(again.bytesPerAddress, 1);
}

TEST(LoadHexText, BytesCopiedBeforeAFailureStay) {
    RegionTable table = MakeTable(kOneRegion, 1);
    const std::string text = HexRecord(0, 0x1000, kFour) + "\n:0400100001020304FF\n";
    EXPECT_FALSE(LoadHexText(text.data(), text.size(), table));
    EXPECT_EQ(std::vector<std::uint8_t>(table.regions[0].buffer.get(), table.regions[0].buffer.get() + 4), kFour);
}

TEST(LoadHexText, RegionWrappingThe32BitRangeHoldsNothing) {
    // (address + size) wraps in 32 bits, so no address satisfies the test; nothing may be written.
    RegionTable table;
    table.regionCount = 1;
    table.regions[0].type = 1;
    // 0xFFFFFF00 + 0x200 wraps to 0x100, so the computed end lies below the start.
    table.regions[0].address = 0xFFFFFF00u;
    table.regions[0].size = 0x200;
    // Much smaller than the declared size, and filled by hand because this table is not built with
    // MakeTable.
    table.regions[0].buffer.reset(new std::uint8_t[16]);
    table.regions[0].bufferSize = 16;
    std::fill_n(table.regions[0].buffer.get(), 16, 0xFF);
    // Upper half FFFF with address FF00 gives 0xFFFFFF00, the region's own start. Even that
    // address does not match, so the record is dropped and the load still succeeds.
    const std::string text = ":02000004FFFFFC\n" + HexRecord(0, 0xFF00, kFour) + "\n";
    EXPECT_TRUE(LoadHexText(text.data(), text.size(), table));
    EXPECT_EQ(table.regions[0].buffer[0], 0xFF);
}

// The record's address matches the region, so the load gets as far as needing the buffer. It must
// report the record's line instead of dropping the data.
TEST(LoadHexText, EntryWithoutBufferFailsInsteadOfWriting) {
    RegionTable table;
    table.regionCount = 1;
    table.regions[0].type = 1;
    table.regions[0].address = 0x1000;
    table.regions[0].size = 0x100;
    const std::string text = HexRecord(0, 0x1000, kFour) + "\n";
    HexLoadError error;
    EXPECT_FALSE(LoadHexText(text.data(), text.size(), table, &error));
    EXPECT_EQ(error.line, 1);
}

// ---- from files ----

class HexFiles : public ::testing::Test {
protected:
    // Binary mode keeps CR LF as given. The stream is a temporary that closes at the end of its
    // statement, so the bytes are on disk before the path is returned.
    std::filesystem::path Put(const std::string& name, const std::string& bytes) {
        const auto p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    static std::vector<std::uint8_t> Slurp(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Must be declared before dir_, which is initialised from it; members are built in declaration
    // order.
    test::TempFolder folder_{"galyx_hex_"};
    const std::filesystem::path dir_ = folder_.path();
};

// The table starts at two bytes per address so that a change would show. A file that cannot be
// opened leaves it at 2, and the error line is 0 because no line was reached.
TEST_F(HexFiles, MissingFileFailsAndChangesNothing) {
    RegionTable table = MakeTable(kOneRegion, 2);
    HexLoadError error;
    EXPECT_FALSE(LoadHexImage(dir_ / "absent.hex", table, &error));
    EXPECT_EQ(table.bytesPerAddress, 2);
    EXPECT_EQ(error.line, 0);
    for (std::size_t i = 0; i < table.regions[0].bufferSize; ++i) ASSERT_EQ(table.regions[0].buffer[i], 0xFF);
}

TEST_F(HexFiles, FolderIsNotAnImage) {
    RegionTable table = MakeTable(kOneRegion, 2);
    EXPECT_FALSE(LoadHexImage(dir_, table));
    EXPECT_EQ(table.bytesPerAddress, 2);
}

TEST_F(HexFiles, FileWithCrLfLoadsLikeText) {
    const std::string text = HexRecord(0, 0x1000, kFour) + "\r\n" + HexRecord(0, 0x1080, kFour) + "\r\n" + kEnd + "\r\n";
    RegionTable fromFile = MakeTable(kOneRegion, 2);
    ASSERT_TRUE(LoadHexImage(Put("a.hex", text), fromFile));
    EXPECT_EQ(fromFile.bytesPerAddress, 1);
    RegionTable fromText = MakeTable(kOneRegion, 1);
    ASSERT_TRUE(LoadHexText(text.data(), text.size(), fromText));
    // Compares the first 0x100 bytes only: the table made with 2 has a buffer twice as long as the
    // other one.
    EXPECT_EQ(0, std::memcmp(fromFile.regions[0].buffer.get(), fromText.regions[0].buffer.get(), 0x100));
    EXPECT_EQ(fromFile.regions[0].buffer[0x80], 0xDE);
}

TEST_F(HexFiles, DataRangesAreMergedRunsInAddressOrder) {
    // Out of order, touching, overlapping, and across an extended linear address.
    const std::string text = HexRecord(0, 0x1010, std::vector<std::uint8_t>(16, 1)) + "\n" +
                             HexRecord(0, 0x1000, std::vector<std::uint8_t>(16, 2)) + "\n" +
                             HexRecord(0, 0x1018, std::vector<std::uint8_t>(16, 3)) + "\n" +
                             HexRecord(0, 0x2000, std::vector<std::uint8_t>(4, 4)) + "\n" +
                             HexRecord(4, 0, {0x00, 0x30}) + "\n" + HexRecord(0, 0x0000, std::vector<std::uint8_t>(14, 5)) +
                             "\n" + kEnd + "\n";
    // Ends are exclusive. The first three records cover 0x1010-0x1020, 0x1000-0x1010 and
    // 0x1018-0x1028, which join into 0x1000-0x1028. The last has upper half 0x0030, so its 14
    // bytes run from 0x300000 to 0x30000E.
    std::vector<AddressRange> ranges;
    ASSERT_TRUE(HexDataRanges(Put("r.hex", text), ranges));
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[0].start, 0x1000u);
    EXPECT_EQ(ranges[0].end, 0x1028u);
    EXPECT_EQ(ranges[1].start, 0x2000u);
    EXPECT_EQ(ranges[1].end, 0x2004u);
    EXPECT_EQ(ranges[2].start, 0x300000u);
    EXPECT_EQ(ranges[2].end, 0x30000Eu);

    // The same rules as loading: a record the loader refuses fails with its line.
    HexLoadError error;
    EXPECT_FALSE(HexDataRanges(Put("bad.hex", HexRecord(0, 0x1000, kFour) + "\nXYZ\n"), ranges, &error));
    EXPECT_EQ(error.line, 2);
}

TEST_F(HexFiles, DroppedDataIsCounted) {
    const std::string text = HexRecord(0, 0x1000, kFour) + "\n" + HexRecord(0, 0x9000, kFour) + "\n" + kEnd + "\n";
    RegionTable table = MakeTable(kOneRegion, 1);
    // Starts at a nonzero value to prove that the count is set and not added to: adding would give
    // 11, not 4.
    std::uint64_t dropped = 7;
    ASSERT_TRUE(LoadHexImage(Put("d.hex", text), table, nullptr, &dropped));
    EXPECT_EQ(dropped, kFour.size()) << "the record outside every region";
}

// Unlike a missing file, an empty one counts as loaded and switches the table to one byte per
// address.
TEST_F(HexFiles, EmptyFileLoads) {
    RegionTable table = MakeTable(kOneRegion, 2);
    EXPECT_TRUE(LoadHexImage(Put("e.hex", ""), table));
    EXPECT_EQ(table.bytesPerAddress, 1);
}

TEST_F(HexFiles, ErrorLineFromFile) {
    RegionTable table = MakeTable(kOneRegion, 1);
    HexLoadError error;
    EXPECT_FALSE(LoadHexImage(Put("b.hex", kEnd.substr(1) + "\n"), table, &error));
    EXPECT_EQ(error.line, 1);
}

// ---- against images made by srec_cat ----

bool HaveSrecCat() { return std::system("srec_cat --version >/dev/null 2>&1") == 0; }

struct Chunk {
    std::uint32_t address;
    std::uint32_t length;
};

struct SrecCase {
    const char* name;
    int blockSize;  // 0: srec_cat's default
    std::vector<Chunk> chunks;
};

// HexFiles already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SrecCatImages : public HexFiles, public ::testing::WithParamInterface<SrecCase> {};

TEST_P(SrecCatImages, LoadsTheSameBytesSrecCatReadsBack) {
    if (!HaveSrecCat()) GTEST_SKIP() << "srec_cat not on PATH";
    const SrecCase& c = GetParam();
    // Seeded from the case alone, so a failing case repeats with the same bytes on each run.
    std::mt19937 random(static_cast<unsigned>(c.blockSize * 7919 + c.chunks.size()));
    std::string command = "srec_cat";
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
        std::string bin(c.chunks[i].length, '\0');
        for (char& ch : bin) ch = static_cast<char>(random() & 0xFF);
        const auto p = Put("in" + std::to_string(i) + ".bin", bin);
        command += " '" + p.string() + "' -Binary -offset " + std::to_string(c.chunks[i].address);
    }
    const auto hex = dir_ / "out.hex";
    command += " -o '" + hex.string() + "' -Intel";
    // A block size of 0 leaves the option out.
    if (c.blockSize) command += " -Output_Block_Size=" + std::to_string(c.blockSize);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const auto back = dir_ / "back.bin";
    // Converts the image back to binary, where a byte's file offset is its address. That is why
    // the comparison below indexes the reference by chunk address.
    ASSERT_EQ(std::system(("srec_cat '" + hex.string() + "' -Intel -o '" + back.string() + "' -Binary").c_str()), 0);
    const std::vector<std::uint8_t> reference = Slurp(back);

    // One region per chunk, plus one in a gap that must stay untouched.
    std::vector<RegionShape> shapes;
    // Keeps region i in step with chunk i, which the checks below rely on.
    for (const Chunk& ch : c.chunks) shapes.push_back({1, ch.address, ch.length});
    // Lies above the chunks of each case, the highest of which ends at 0x110000. It goes last, so
    // its index equals the number of chunks.
    shapes.push_back({2, 0x00F00000, 64});
    RegionTable table = MakeTable(shapes, 2);
    HexLoadError error;
    ASSERT_TRUE(LoadHexImage(hex, table, &error)) << "line " << error.line << ": " << error.reason;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
        // Stops before the iterators below could run past the end of a short read-back.
        ASSERT_LE(c.chunks[i].address + c.chunks[i].length, reference.size());
        const std::vector<std::uint8_t> want(reference.begin() + c.chunks[i].address,
                                             reference.begin() + c.chunks[i].address + c.chunks[i].length);
        // Takes only the chunk's length, since the buffer is twice that size.
        const std::vector<std::uint8_t> got(table.regions[i].buffer.get(), table.regions[i].buffer.get() + c.chunks[i].length);
        EXPECT_EQ(got, want) << "chunk " << i;
    }
    for (std::size_t k = 0; k < 64; ++k) ASSERT_EQ(table.regions[c.chunks.size()].buffer[k], 0xFF);
}

// Sizes and addresses are chosen to hit edges: 3000 and 777 bytes leave a short last record for
// their block sizes (777 = 24 x 32 + 9). The chunks at 0x1F000 and 0x1FFF0 both cross 0x20000, so
// the upper address half changes inside a chunk, and 0x30007 starts at an odd address.
INSTANTIATE_TEST_SUITE_P(
    Images, SrecCatImages,
    ::testing::Values(SrecCase{"Block16Low", 16, {{0x1000, 3000}}},
                      SrecCase{"Block32TwoChunks", 32, {{0x0100, 777}, {0x8000, 4096}}},
                      SrecCase{"Block64Above64K", 64, {{0x1F000, 0x3000}}},
                      SrecCase{"Default_AcrossSegments", 0, {{0x0400, 100}, {0x1FFF0, 0x40}, {0x30007, 1000}}},
                      SrecCase{"Block16Megabyte", 16, {{0x10000, 0x100000}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace galyx
