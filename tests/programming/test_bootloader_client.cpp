/*
 * Checks the client that programs an instrument through its bootloader, first against a scripted
 * device, then against a simulated one with flash of its own. A full run is unlock, query, erase,
 * query, then for each region its program reports and a complete, and at the end a reset. The
 * first query's answer sizes the region table, the image fills its buffers, and programming sends
 * them. The scripted tests queue their answers before the call and then compare the reports
 * written; the simulated ones also compare the flash, the transcript and the clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "common/Messages.h"
#include "programming/BootloaderClient.h"
#include "programming/HexLoader.h"
#include "programming/test_hex_util.h"
#include "support/StagedDigests.h"
#include "support/TempFolder.h"
#include "sim/SimBus.h"
#include "sim/SimInstrument.h"
#include "support/FakeDeviceHandle.h"
#include "support/FakeWindowHost.h"
#include "usb/CommandChannel.h"

namespace galyx {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::RegionShape;

// ---- reports as the bootloader's report set lays them out ----

Bytes Command(std::uint8_t command) {
    // Byte 0 stays zero and the command stands in byte 1. The rest is zero too, so comparing whole
    // reports also checks the bytes a command does not use.
    Bytes r(kReportSize, 0);
    r[1] = command;
    return r;
}

void PutLe32(Bytes& r, std::size_t at, std::uint32_t v) {
    // The low byte goes first: 0x300000 is stored as 00 00 30 00.
    for (int i = 0; i < 4; ++i) r[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t GetLe32(const Bytes& r, std::size_t at) {
    // The bytes are promoted to int before they are shifted. The top one is cast first because a
    // value of 0x80 or more, shifted by 24, does not fit a signed int.
    return r[at] | r[at + 1] << 8 | r[at + 2] << 16 | static_cast<std::uint32_t>(r[at + 3]) << 24;
}

// Builds an answer with the packet size in byte 2, the family in byte 3, and from byte 4 a record
// of nine bytes for each region: type, address, size. Six records fill bytes 4 to 57. A seventh
// would need bytes up to 66 and run past the report, so callers pass six at most.
Bytes QueryAnswer(int bytesPerPacket, int family, const std::vector<RegionShape>& regions, bool endMark = true) {
    Bytes r(kReportSize, 0);
    r[1] = BL_QUERY_DEVICE;
    r[2] = static_cast<std::uint8_t>(bytesPerPacket);
    r[3] = static_cast<std::uint8_t>(family);
    std::size_t at = 4;
    for (const RegionShape& s : regions) {
        r[at] = s.type;
        PutLe32(r, at + 1, s.address);
        PutLe32(r, at + 5, s.size);
        at += 9;
    }
    // The end mark takes the place of the next record's type, byte 22 after two regions. After six
    // records none is written.
    if (endMark && regions.size() < 6) r[at] = 0xFF;
    return r;
}

// Gives the first parameter of each posted message of one kind, in the order of posting: the event
// code for events, the byte count for progress.
std::vector<std::uintptr_t> PostedOf(test::FakeWindowHost& host, std::uint32_t msg) {
    std::vector<std::uintptr_t> out;
    for (const auto& p : host.posted)
        if (p.msg == msg) out.push_back(p.wparam);
    return out;
}

std::vector<Bytes> WithCommand(const std::vector<Bytes>& reports, std::uint8_t command) {
    std::vector<Bytes> out;
    for (const Bytes& r : reports)
        if (r.size() > 1 && r[1] == command) out.push_back(r);
    return out;
}

std::vector<std::uint8_t> Commands(const std::vector<Bytes>& reports) {
    std::vector<std::uint8_t> out;
    // A report too short to hold a command shows up as 0xEE in the comparison instead of being
    // read past its end.
    for (const Bytes& r : reports) out.push_back(r.size() > 1 ? r[1] : 0xEE);
    return out;
}

class TempDir {
public:
    TempDir() : path_(folder_.path()) {}
    std::filesystem::path Put(const std::string& name, const std::string& text) const {
        // The unnamed stream closes at the end of the statement, so the file is complete when the
        // path is returned. A file already there under that name is replaced, which the test of a
        // changed image relies on.
        std::ofstream(path_ / name, std::ios::binary) << text;
        return path_ / name;
    }

private:
    // Has to stay above path_: members are built in the order of declaration, and path_ is taken
    // from the folder.
    test::TempFolder folder_{"galyx_bl_"};
    std::filesystem::path path_;
};

Bytes Pattern(std::size_t n, unsigned seed) {
    // The standard fixes the output of mt19937, so the same length and seed give the same bytes on
    // every platform, and a test can call Pattern again to get the data it expects.
    std::mt19937 random(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(random());
    return b;
}

// ---- against a scripted device ----

// Records, at each posted event, how many reports had been written by then.
class OrderHost : public test::FakeWindowHost {
public:
    explicit OrderHost(test::FakeDevice& device) : device_(device) {}
    bool PostMessage(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) override {
        // The count is taken before the message is passed on, so it holds the writes finished when
        // the event was posted and none that follow.
        if (msg == WM_UPDATE_EVENT) writesAtEvent.push_back(device_.Written().size());
        return FakeWindowHost::PostMessage(msg, wparam, lparam);
    }
    std::vector<std::size_t> writesAtEvent;

private:
    test::FakeDevice& device_;
};

// Joins a channel, a message host and an update context around one scripted device. Both handles
// come from that device, so a count of zero open handles means that reading and writing were both
// closed.
class ClientOnFake : public ::testing::Test {
protected:
    void SetUp() override {
        ch.writeHandle = device->MakeHandle();
        ch.readHandle = device->MakeHandle();
        context.channel = &ch;
        context.loop = &host;
    }

    // Declared before the host, which keeps a reference to the device and is built from it.
    std::shared_ptr<test::FakeDevice> device = std::make_shared<test::FakeDevice>();
    OrderHost host{*device};
    CommandChannel ch;
    UpdateContext context;
};

TEST_F(ClientOnFake, QueryWritesUnlockThenQueryAndFillsTheTable) {
    device->AnswerRead(QueryAnswer(56, 1, {{1, 0x1000, 120}, {3, 0x300000, 16}}));
    ASSERT_TRUE(QueryDevice(context));
    const std::vector<Bytes> written = device->Written();
    Bytes unlock = Command(BL_UNLOCK_CONFIG);
    unlock[2] = 0;
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], unlock);
    EXPECT_EQ(written[1], Command(BL_QUERY_DEVICE));
    // One read for the whole report of 65 bytes. It is the last transfer, so the last timeout is
    // the one for the answer.
    EXPECT_EQ(device->ReadLengths(), std::vector<std::size_t>{65});
    EXPECT_EQ(device->Timeouts().back(), kQueryAnswerTimeoutMs);

    const RegionTable& t = context.regionTable;
    EXPECT_EQ(t.regionCount, 2);
    EXPECT_EQ(t.bytesPerPacket, 56);
    EXPECT_EQ(t.bytesPerAddress, 1);
    // The sum of both sizes, 120 + 16.
    EXPECT_EQ(t.regionTotal, 136u);
    EXPECT_EQ(t.regions[0].type, 1);
    EXPECT_EQ(t.regions[0].address, 0x1000u);
    EXPECT_EQ(t.regions[1].type, 3);
    EXPECT_EQ(t.regions[1].address, 0x300000u);
    EXPECT_EQ(t.regions[1].size, 16u);
    // The buffers start out as 0xFF, the value of erased flash, so bytes the image leaves out are
    // programmed as if they had stayed erased.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(t.regions[i].bufferSize, t.regions[i].size);
        EXPECT_TRUE(std::all_of(t.regions[i].buffer.get(), t.regions[i].buffer.get() + t.regions[i].bufferSize,
                                [](std::uint8_t b) { return b == 0xFF; }));
    }
    // Slots past the last record are marked unused and hold no buffer, so neither the loader nor
    // programming finds stale data there.
    for (int i = 2; i < kMaxRegions; ++i) {
        EXPECT_EQ(t.regions[i].type, kRegionUnused);
        EXPECT_FALSE(t.regions[i].buffer);
    }
}

// A family number, whether the query may accept it, and the bytes for each address it stands for.
// The last value is not looked at when the family is refused.
struct FamilyCase {
    int family;
    bool accepted;
    int bytesPerAddress;
};

class QueryFamilies : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(QueryFamilies, FamilySetsBytesPerAddressOrEmptiesTheTable) {
    const FamilyCase c = GetParam();
    RegionTable table;
    table.bytesPerAddress = 7;
    // A table from an earlier query must not survive.
    ASSERT_TRUE(ParseQueryAnswer(QueryAnswer(8, 1, {{1, 0, 4}, {1, 4, 4}, {1, 8, 4}}).data(), table));
    // This answer has two regions where the one before had three, so slot 2 shows whether the old
    // table was cleared.
    const Bytes answer = QueryAnswer(32, c.family, {{1, 0x800, 0x40}, {3, 0x2000, 6}});
    EXPECT_EQ(ParseQueryAnswer(answer.data(), table), c.accepted);
    if (c.accepted) {
        EXPECT_EQ(table.bytesPerAddress, c.bytesPerAddress);
        EXPECT_EQ(table.regionCount, 2);
        // Buffers are sized in bytes, the total in addresses: with family 2 the buffers take 128
        // and 12 bytes, while the total stays 0x40 + 6 = 0x46.
        EXPECT_EQ(table.regions[0].bufferSize, 0x40u * c.bytesPerAddress);
        EXPECT_EQ(table.regions[1].bufferSize, 6u * c.bytesPerAddress);
        EXPECT_EQ(table.regionTotal, 0x46u);
    } else {
        EXPECT_EQ(table.regionCount, 0);
    }
    EXPECT_FALSE(table.regions[2].buffer);
    EXPECT_EQ(table.regions[2].type, kRegionUnused);
}

INSTANTIATE_TEST_SUITE_P(Families, QueryFamilies,
                         ::testing::Values(FamilyCase{1, true, 1}, FamilyCase{2, true, 2}, FamilyCase{3, true, 1},
                                           FamilyCase{0, false, 0}, FamilyCase{4, false, 0},
                                           FamilyCase{255, false, 0}));

TEST(ParseQueryAnswer, SixRecordsWithoutEndMarkAllUsedAndNothingAfterByte57Read) {
    std::vector<RegionShape> six;
    // Each record differs in type, address and size, so a wrong offset shows. The sizes 1 to 6 add
    // up to 21.
    for (std::uint32_t i = 0; i < 6; ++i) six.push_back({static_cast<std::uint8_t>(i), 0x100 * i, i + 1});
    Bytes answer = QueryAnswer(16, 1, six, false);
    // Six records end at byte 57. The bytes after it are set to values other than zero, so a
    // parser that went on to a seventh record would not find them empty.
    for (std::size_t i = 58; i < 65; ++i) answer[i] = static_cast<std::uint8_t>(0x10 + i);
    RegionTable table;
    ASSERT_TRUE(ParseQueryAnswer(answer.data(), table));
    EXPECT_EQ(table.regionCount, 6);
    EXPECT_EQ(table.regionTotal, 21u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(table.regions[i].type, i);
        EXPECT_EQ(table.regions[i].address, 0x100u * i);
        EXPECT_EQ(table.regions[i].size, static_cast<std::uint32_t>(i + 1));
    }
}

TEST(ParseQueryAnswer, NoRegionRecordsIsAFailedQuery) {
    RegionTable table;
    // The end mark stands in byte 4, where the first record would be. The unnamed answer lives
    // until the whole expression is done, so the pointer from data() stays valid during the call.
    EXPECT_FALSE(ParseQueryAnswer(QueryAnswer(56, 1, {}).data(), table));
    EXPECT_EQ(table.regionCount, 0);
}

struct PacketCase {
    int bytesPerPacket;
    bool accepted;
};
class PacketSizes : public ::testing::TestWithParam<PacketCase> {};
// The upper bound follows from the report: bytes 0 to 6 hold the command, address and length,
// which leaves 65 - 7 = 58 for data. A size of zero would never move programming forward.
TEST_P(PacketSizes, OnlyOneTo58BytesPerPacketAreUsable) {
    RegionTable table;
    EXPECT_EQ(ParseQueryAnswer(QueryAnswer(GetParam().bytesPerPacket, 1, {{1, 0, 10}}).data(), table),
              GetParam().accepted);
    EXPECT_EQ(table.regionCount, GetParam().accepted ? 1 : 0);
}
INSTANTIATE_TEST_SUITE_P(Sizes, PacketSizes,
                         ::testing::Values(PacketCase{0, false}, PacketCase{1, true}, PacketCase{58, true},
                                           PacketCase{59, false}, PacketCase{255, false}));

struct HugeCase {
    // Becomes part of the test's name, so it has to be unique and may hold only letters, digits
    // and underscores.
    const char* name;
    int family;
    std::vector<RegionShape> regions;
    bool accepted;
};
class HugeRegions : public ::testing::TestWithParam<HugeCase> {};
// The limit applies to the memory all buffers need together, not to the size of one region. With
// family 2 each address takes two bytes, so half the limit plus one is already too much.
TEST_P(HugeRegions, TablesBeyondTheMemoryLimitFailTheQuery) {
    RegionTable table;
    const HugeCase& c = GetParam();
    EXPECT_EQ(ParseQueryAnswer(QueryAnswer(56, c.family, c.regions).data(), table), c.accepted);
    EXPECT_EQ(table.regionCount, c.accepted ? static_cast<int>(c.regions.size()) : 0);
    if (!c.accepted) {
        // A refused table leaves no buffer behind, also not for regions that would have fitted by
        // themselves.
        for (const MemoryRegion& r : table.regions) EXPECT_FALSE(r.buffer);
    }
}
constexpr std::uint32_t kLimit = static_cast<std::uint32_t>(kMaxRegionBytes);
INSTANTIATE_TEST_SUITE_P(
    Sizes, HugeRegions,
    ::testing::Values(HugeCase{"MaxSize", 1, {{1, 0, 0xFFFFFFFFu}}, false},
                      HugeCase{"SumOverLimit", 1, {{1, 0, kLimit / 2}, {1, kLimit, kLimit / 2 + 1}}, false},
                      HugeCase{"TwiceForFamily2", 2, {{1, 0, kLimit / 2 + 1}}, false},
                      HugeCase{"ExactlyTheLimit", 1, {{1, 0, kLimit / 2}, {3, kLimit, kLimit / 2}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientOnFake, WorkedExampleReportsAndProgress) {
    ASSERT_TRUE(ParseQueryAnswer(QueryAnswer(56, 1, {{1, 0x1000, 120}, {3, 0x300000, 16}}).data(), context.regionTable));
    RegionTable& t = context.regionTable;
    t.bytesPerAddress = 1;  // as after the loader
    const Bytes main = Pattern(120, 1), config = Pattern(16, 2);
    std::copy(main.begin(), main.end(), t.regions[0].buffer.get());
    std::copy(config.begin(), config.end(), t.regions[1].buffer.get());
    // The answer after the erase has no regions and would fail as a query. It is enough here
    // because only its arrival counts.
    device->AnswerRead(QueryAnswer(56, 1, {}));

    ASSERT_TRUE(EraseAndProgram(context));

    std::vector<Bytes> want;
    want.push_back(Command(BL_ERASE_DEVICE));
    want.push_back(Command(BL_QUERY_DEVICE));
    Bytes p = Command(BL_PROGRAM_DEVICE);
    // The region of type 3 is second in the table but is sent first. Its data stands at the end of
    // the report: 65 - 16 = 49.
    PutLe32(p, 2, 0x300000);
    p[6] = 16;
    std::copy(config.begin(), config.end(), p.begin() + 49);
    want.push_back(p);
    want.push_back(Command(BL_PROGRAM_COMPLETE));
    Bytes q = Command(BL_PROGRAM_DEVICE);
    PutLe32(q, 2, 0x1000);
    q[6] = 56;
    // 56 data bytes begin at 65 - 56 = 9. The 120 bytes of this region go out as 56, 56 and 8.
    std::copy(main.begin(), main.begin() + 56, q.begin() + 9);
    want.push_back(q);
    PutLe32(q, 2, 0x1000 + 56);
    std::copy(main.begin() + 56, main.begin() + 112, q.begin() + 9);
    want.push_back(q);
    // The report is reused: bytes 9..56 still hold the previous chunk's data.
    PutLe32(q, 2, 0x1000 + 112);
    q[6] = 8;
    // The last 8 bytes begin at 65 - 8 = 57.
    std::copy(main.begin() + 112, main.end(), q.begin() + 57);
    want.push_back(q);
    want.push_back(Command(BL_PROGRAM_COMPLETE));
    EXPECT_EQ(device->Written(), want);

    // Transfers 0 and 1 are the writes of the erase and the query, so number 2 is the read that
    // has to wait until the erase is done.
    EXPECT_EQ(device->Timeouts()[2], kEraseAnswerTimeoutMs);
    const auto progress = PostedOf(host, WM_UPDATE_PROGRESS);
    // One message for each program report, with the number of data bytes it carried. A complete
    // adds nothing, so the sum reaches the total exactly and a progress bar ends full.
    EXPECT_EQ(progress, (std::vector<std::uintptr_t>{16, 56, 56, 8}));
    EXPECT_EQ(std::accumulate(progress.begin(), progress.end(), std::uintptr_t{0}), t.regionTotal);
    for (const Bytes& r : device->Written()) EXPECT_EQ(r.size(), 65u);
}

TEST_F(ClientOnFake, TypeThreeFirstThenTableOrderAndSizeZeroGetsOnlyComplete) {
    ASSERT_TRUE(ParseQueryAnswer(
        QueryAnswer(8, 1, {{1, 0xA000, 10}, {3, 0xB000, 4}, {2, 0xC000, 0}, {3, 0xD000, 3}, {0, 0xE000, 5}}).data(),
        context.regionTable));
    device->AnswerRead(QueryAnswer(8, 1, {}));
    ASSERT_TRUE(EraseAndProgram(context));
    std::vector<std::string> seen;
    for (const Bytes& r : device->Written()) {
        // Writes each program report as address/length in decimal, so the order of all regions can
        // be read from one list.
        if (r[1] == BL_PROGRAM_DEVICE) seen.push_back("P" + std::to_string(GetLe32(r, 2)) + "/" + std::to_string(r[6]));
        if (r[1] == BL_PROGRAM_COMPLETE) seen.push_back("C");
    }
    // The regions of type 3, 0xB000 and 0xD000, come first, then the others in table order. The 10
    // bytes at 0xA000 split into 8 and 2, the second at 40960 + 8. The two Cs in a row close that
    // region and the empty one, which sends no program report.
    const std::vector<std::string> want = {"P45056/4", "C", "P53248/3", "C",       "P40960/8", "P40968/2",
                                           "C",        "C", "P57344/5", "C"};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(PostedOf(host, WM_UPDATE_PROGRESS), (std::vector<std::uintptr_t>{4, 3, 8, 2, 5}));
}

TEST_F(ClientOnFake, FamilyTwoSendsSizeBytesAfterTheLoader) {
    ASSERT_TRUE(ParseQueryAnswer(QueryAnswer(20, 2, {{1, 0x400, 50}}).data(), context.regionTable));
    RegionTable& t = context.regionTable;
    ASSERT_EQ(t.regions[0].bufferSize, 100u);
    const std::string image = test::WriteHexImage({{0x400, Pattern(50, 3)}});
    // The buffer has room for 100 bytes, but after the load the table counts one byte for each
    // address. So 50 bytes are sent, as 20, 20 and 10, and the address moves by the full chunk.
    ASSERT_TRUE(LoadHexText(image.data(), image.size(), t));
    device->AnswerRead(QueryAnswer(20, 2, {}));
    ASSERT_TRUE(EraseAndProgram(context));
    const auto programs = WithCommand(device->Written(), BL_PROGRAM_DEVICE);
    ASSERT_EQ(programs.size(), 3u);
    EXPECT_EQ(GetLe32(programs[0], 2), 0x400u);
    EXPECT_EQ(GetLe32(programs[1], 2), 0x400u + 20);
    EXPECT_EQ(GetLe32(programs[2], 2), 0x400u + 40);
    EXPECT_EQ(programs[2][6], 10);
    const Bytes data = Pattern(50, 3);
    // The last ten bytes stand at 65 - 10 = 55.
    EXPECT_TRUE(std::equal(data.begin() + 40, data.end(), programs[2].begin() + 55));
}

TEST_F(ClientOnFake, WithTwoBytesPerAddressTheAddressStepsByHalfTheChunk) {
    // No image is loaded here, so the table keeps the two bytes for each address that family 2
    // gave it: 15 addresses are 30 bytes, and a chunk of 20 bytes moves the address by 10.
    ASSERT_TRUE(ParseQueryAnswer(QueryAnswer(20, 2, {{1, 0x400, 15}}).data(), context.regionTable));
    ASSERT_TRUE(ProgramRegion(context, 0));
    const auto programs = WithCommand(device->Written(), BL_PROGRAM_DEVICE);
    ASSERT_EQ(programs.size(), 2u);  // 30 bytes: 20 + 10
    EXPECT_EQ(GetLe32(programs[1], 2), 0x400u + 10);
    EXPECT_EQ(programs[1][6], 10);
}

TEST_F(ClientOnFake, AnswerAfterTheEraseChangesNothing) {
    TempDir tmp;
    const Bytes data = Pattern(40, 4);
    context.manifest.imagePath = tmp.Put("i.hex", test::WriteHexImage({{0x1000, data}}));
    // The digest is taken from the finished file. The worker compares it with what it reads and
    // refuses the image when they differ.
    context.manifest.imageDigest = test::DigestOfFile(context.manifest.imagePath);
    device->AnswerRead(QueryAnswer(32, 1, {{1, 0x1000, 40}}));
    // Family 0 would empty the table if this were parsed as a query answer, and its packet size of
    // 8 would change the chunks. The run has to go on with the table of the first answer.
    device->AnswerRead(QueryAnswer(8, 0, {{3, 0, 4}, {1, 0x9000, 999}}));
    FinalizeWorkerProc(&context);
    EXPECT_EQ(PostedOf(host, WM_UPDATE_EVENT), std::vector<std::uintptr_t>{EV_FINISHED});
    const auto programs = WithCommand(device->Written(), BL_PROGRAM_DEVICE);
    ASSERT_EQ(programs.size(), 2u);
    EXPECT_EQ(programs[0][6], 32);
    // The 40 bytes go out as 32 and 8, so the second report is at 0x1000 + 32 = 0x1020.
    EXPECT_EQ(GetLe32(programs[1], 2), 0x1020u);
    EXPECT_EQ(context.regionTable.regionTotal, 40u);
    EXPECT_EQ(context.regionTable.bytesPerPacket, 32);
}

TEST_F(ClientOnFake, FamilyZeroMeansNoEraseFailedAndResetWritten) {
    device->AnswerRead(QueryAnswer(56, 0, {{1, 0x1000, 120}}));
    // Called directly, the worker runs to its end on this thread, so its messages and writes can
    // be checked at once. No image is set, because the query fails before one is needed.
    FinalizeWorkerProc(&context);
    EXPECT_EQ(PostedOf(host, WM_UPDATE_EVENT), std::vector<std::uintptr_t>{EV_FAILED});
    EXPECT_EQ(Commands(device->Written()),
              (std::vector<std::uint8_t>{BL_UNLOCK_CONFIG, BL_QUERY_DEVICE, BL_RESET_DEVICE}));
    // The worker closes the channel itself, also after a failure.
    EXPECT_FALSE(ch.IsChannelOpen());
    EXPECT_EQ(device->OpenHandles(), 0);
}

TEST_F(ClientOnFake, ImageThatDoesNotLoadMeansNoErase) {
    TempDir tmp;
    // The checksum is wrong: the bytes add up to 0x0E, so the record would have to end in F2. The
    // digest is taken from this same file and matches, so it is the loading that fails.
    context.manifest.imagePath = tmp.Put("bad.hex", ":0400000001020304FF\n");
    context.manifest.imageDigest = test::DigestOfFile(context.manifest.imagePath);
    device->AnswerRead(QueryAnswer(56, 1, {{1, 0, 120}}));
    FinalizeWorkerProc(&context);
    EXPECT_EQ(PostedOf(host, WM_UPDATE_EVENT), std::vector<std::uintptr_t>{EV_FAILED});
    // The image is loaded before the erase, so a bad one costs the instrument nothing: its
    // firmware is still there when it restarts.
    EXPECT_EQ(Commands(device->Written()),
              (std::vector<std::uint8_t>{BL_UNLOCK_CONFIG, BL_QUERY_DEVICE, BL_RESET_DEVICE}));
    EXPECT_FALSE(context.regionTable.regions[0].buffer);
}

TEST_F(ClientOnFake, EventIsPostedBeforeTheResetAndBuffersAreFreed) {
    TempDir tmp;
    context.manifest.imagePath = tmp.Put("i.hex", test::WriteHexImage({{0, Pattern(10, 5)}}));
    context.manifest.imageDigest = test::DigestOfFile(context.manifest.imagePath);
    device->AnswerRead(QueryAnswer(56, 1, {{1, 0, 10}}));
    device->AnswerRead(QueryAnswer(56, 1, {}));
    FinalizeWorkerProc(&context);
    const auto written = device->Written();
    ASSERT_EQ(PostedOf(host, WM_UPDATE_EVENT), std::vector<std::uintptr_t>{EV_FINISHED});
    ASSERT_EQ(host.writesAtEvent.size(), 1u);
    // The run writes seven reports, and six of them were out when the event was posted. Only the
    // reset came after it, so whoever handles the event must not take the device as already
    // restarted.
    EXPECT_EQ(host.writesAtEvent[0], written.size() - 1);
    EXPECT_EQ(written.back(), Command(BL_RESET_DEVICE));
    EXPECT_EQ(device->OpenHandles(), 0);
    for (const MemoryRegion& r : context.regionTable.regions) EXPECT_FALSE(r.buffer);
    EXPECT_EQ(context.regionTable.regionTotal, 10u);  // kept after the worker ends
}

// Which transfer of a full run fails, and how.
struct TransferFault {
    const char* name;
    bool read;        // a read, else a write
    int index;        // 0-based among writes or among reads
    bool shortCount;  // completes with fewer than 65 bytes, else fails
};

// Joins the scripted device with a parameter, so each fault runs on a new device and channel.
class TransferFaults : public ClientOnFake, public ::testing::WithParamInterface<TransferFault> {};

TEST_P(TransferFaults, AnyFailedOrShortTransferFailsTheUpdate) {
    const TransferFault f = GetParam();
    TempDir tmp;
    context.manifest.imagePath = tmp.Put("i.hex", test::WriteHexImage({{0, Pattern(100, 6)}}));
    context.manifest.imageDigest = test::DigestOfFile(context.manifest.imagePath);
    // Full run: unlock, query, erase, query, 2 programs, complete, reset.
    const Bytes answer = QueryAnswer(56, 1, {{1, 0, 100}});
    // Every transfer is scripted before the worker starts: one chosen by kind and index goes
    // wrong, the others succeed. A run that stops early leaves the rest of the script unused.
    for (int i = 0; i < 2; ++i) {
        if (f.read && f.index == i) {
            if (f.shortCount)
                device->CompleteRead(answer, 64);
            else
                device->FailRead();
        } else {
            device->AnswerRead(answer);
        }
    }
    for (int i = 0; i < 8; ++i) {
        if (!f.read && f.index == i) {
            if (f.shortCount)
                device->ShortWrite(64);
            else
                device->FailWrite();
        } else {
            device->CompleteWrite();
        }
    }
    FinalizeWorkerProc(&context);
    EXPECT_EQ(PostedOf(host, WM_UPDATE_EVENT), std::vector<std::uintptr_t>{EV_FAILED});
    const auto written = device->Written();
    ASSERT_FALSE(written.empty());
    // The reset is tried after any failure, even when the unlock was the write that failed, and it
    // is sent once.
    EXPECT_EQ(written.back(), Command(BL_RESET_DEVICE));
    EXPECT_EQ(std::count_if(written.begin(), written.end(), [](const Bytes& r) { return r[1] == BL_RESET_DEVICE; }), 1);
    EXPECT_FALSE(ch.IsChannelOpen());
    EXPECT_EQ(device->OpenHandles(), 0);
    for (const MemoryRegion& r : context.regionTable.regions) EXPECT_FALSE(r.buffer);
}

// The faults cover each transfer up to the complete. The reset has no case, because the outcome
// has been posted by the time it is written.
INSTANTIATE_TEST_SUITE_P(
    Faults, TransferFaults,
    ::testing::Values(TransferFault{"UnlockFails", false, 0, false}, TransferFault{"QueryWriteShort", false, 1, true},
                      TransferFault{"QueryReadFails", true, 0, false}, TransferFault{"QueryReadShort", true, 0, true},
                      TransferFault{"EraseFails", false, 2, false}, TransferFault{"EraseQueryShort", false, 3, true},
                      TransferFault{"EraseAnswerFails", true, 1, false},
                      TransferFault{"EraseAnswerShort", true, 1, true},
                      TransferFault{"FirstProgramFails", false, 4, false},
                      TransferFault{"SecondProgramShort", false, 5, true},
                      TransferFault{"CompleteFails", false, 6, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientOnFake, ProgressStopsAtAFailedProgramReport) {
    // 35 bytes at 10 to a report need four reports, and the second one fails.
    ASSERT_TRUE(ParseQueryAnswer(QueryAnswer(10, 1, {{1, 0, 35}}).data(), context.regionTable));
    device->CompleteWrite();
    device->FailWrite();
    EXPECT_FALSE(ProgramRegion(context, 0));
    // Progress is posted only after a report has gone out, so the failed one adds nothing.
    EXPECT_EQ(PostedOf(host, WM_UPDATE_PROGRESS), std::vector<std::uintptr_t>{10});
    // A failed write is recorded too: these two are the report that went through and the one that
    // did not.
    EXPECT_EQ(device->Written().size(), 2u);  // no complete after the failure
}

TEST_F(ClientOnFake, ClosedChannelFailsEveryTransfer) {
    ch.CloseChannel();
    device->AnswerRead(QueryAnswer(56, 1, {{1, 0, 10}}));
    EXPECT_FALSE(QueryDevice(context));
    EXPECT_EQ(context.regionTable.regionCount, 0);
    EXPECT_FALSE(ResetAndClose(ch));
    // Without a channel the worker still posts its event, or the waiting side would never learn
    // that the update ended.
    FinalizeWorkerProc(&context);
    EXPECT_EQ(PostedOf(host, WM_UPDATE_EVENT), std::vector<std::uintptr_t>{EV_FAILED});
    // Not even the reset reaches the device, since that write needs the channel as well.
    EXPECT_TRUE(device->Written().empty());
}

// Closing covers the write and the read handle, and the reset is written before they go.
TEST_F(ClientOnFake, ResetAndCloseEmptiesBothSlots) {
    EXPECT_TRUE(ResetAndClose(ch));
    EXPECT_EQ(device->Written(), std::vector<Bytes>{Command(BL_RESET_DEVICE)});
    EXPECT_FALSE(ch.writeHandle);
    EXPECT_FALSE(ch.readHandle);
}

// ---- against the simulated bootloader ----

class SimRig {
public:
    // Brings the simulated instrument to the point where the worker takes over: plugged in, told
    // to restart, and past the delay after which its bootloader answers. The channel is opened
    // only then, because the device has to be in its bootloader for the commands that follow.
    explicit SimRig(sim::SimConfig config, sim::SimFaults faults = {}) : bus(clock) {
        instrument = std::make_shared<sim::SimInstrument>(clock, std::move(config), faults);
        bus.Plug(instrument);
        // The application firmware's restart request, then the wait for the bootloader.
        const std::uint8_t restart[2] = {0xB0, 2};
        instrument->HandleAppRequest(restart, sizeof restart);
        clock.Advance(instrument->Config().bootloaderDelayMs);
        ch.OpenChannel(bus, "sim:0", OpenShare::Shared);
        context.channel = &ch;
        context.loop = &host;
        // The context shares the simulated clock, so waiting for a timeout takes no real time.
        context.ticks = &clock;
    }

    std::vector<Bytes> Reports() {
        std::vector<Bytes> out;
        // The transcript also holds the restart request to the application firmware; only the
        // lines of the bootloader are kept.
        for (const sim::TranscriptLine& line : instrument->Transcript())
            if (line.bootloader) out.push_back(line.bytes);
        return out;
    }
    void Run(const std::string& image) {
        context.manifest.imagePath = dir.Put("image.hex", image);
        // Taken after the file is written, so that the image passes the worker's check. The worker
        // then runs to its end on the calling thread.
        context.manifest.imageDigest = test::DigestOfFile(context.manifest.imagePath);
        FinalizeWorkerProc(&context);
    }

    // Has to stay above the bus, which is built from it. The clock does not start at zero, and the
    // constructor moves it on, so tests measure times as differences.
    sim::FakeSimClock clock{5000};
    sim::SimBus bus;
    std::shared_ptr<sim::SimInstrument> instrument;
    test::FakeWindowHost host;
    CommandChannel ch;
    UpdateContext context;
    TempDir dir;
};

TEST(ClientOnSim, WorkedExampleOnTheWireAndInFlash) {
    sim::SimConfig config;
    config.bytesPerPacket = 56;
    config.regions = {{1, 0x1000, 120}, {3, 0x300000, 16}};
    SimRig rig(config);
    ASSERT_TRUE(rig.ch.IsChannelOpen());
    const Bytes main = Pattern(120, 7), cfg = Pattern(16, 8);
    rig.Run(test::WriteHexImage({{0x1000, main}, {0x300000, cfg}}));

    EXPECT_EQ(PostedOf(rig.host, WM_UPDATE_EVENT), std::vector<std::uintptr_t>{EV_FINISHED});
    const auto reports = rig.Reports();
    EXPECT_EQ(Commands(reports),
              (std::vector<std::uint8_t>{BL_UNLOCK_CONFIG, BL_QUERY_DEVICE, BL_ERASE_DEVICE, BL_QUERY_DEVICE,
                                         BL_PROGRAM_DEVICE, BL_PROGRAM_COMPLETE, BL_PROGRAM_DEVICE, BL_PROGRAM_DEVICE,
                                         BL_PROGRAM_DEVICE, BL_PROGRAM_COMPLETE, BL_RESET_DEVICE}));
    ASSERT_EQ(reports.size(), 11u);
    const std::size_t sizes[] = {16, 56, 56, 8};
    const std::uint32_t addresses[] = {0x300000, 0x1000, 0x1000 + 56, 0x1000 + 112};
    // Where the program reports stand in the transcript: 0 to 3 are unlock, query, erase and
    // query, 4 is the region of type 3, 5 its complete, and 6 to 8 are the three chunks of the
    // main region.
    const std::size_t at[] = {4, 6, 7, 8};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(reports[at[i]][6], sizes[i]);
        EXPECT_EQ(GetLe32(reports[at[i]], 2), addresses[i]);
    }
    EXPECT_TRUE(std::equal(cfg.begin(), cfg.end(), reports[4].begin() + 49));
    EXPECT_TRUE(std::equal(main.begin() + 112, main.end(), reports[8].begin() + 57));
    // Padding of the short chunk: what the chunk before left there.
    EXPECT_TRUE(std::equal(reports[7].begin() + 7, reports[7].begin() + 57, reports[8].begin() + 7));
    EXPECT_EQ(rig.instrument->Flash(0), main);
    EXPECT_EQ(rig.instrument->Flash(1), cfg);
    const auto progress = PostedOf(rig.host, WM_UPDATE_PROGRESS);
    EXPECT_EQ(std::accumulate(progress.begin(), progress.end(), std::uintptr_t{0}), 136u);
    // gtest evaluates the streamed text only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(rig.instrument->Violations().empty()) << rig.instrument->Violations().front();
    EXPECT_TRUE(rig.instrument->ResetReceived());
    EXPECT_FALSE(rig.ch.IsChannelOpen());
}

TEST(ClientOnSim, WholePhaseOnTheDefaultMemoryMapLeavesFlashEqualToTheImage) {
    SimRig rig(sim::SimConfig{});
    const auto& regions = rig.instrument->Config().regions;
    std::vector<std::pair<std::uint32_t, Bytes>> blocks;
    std::vector<Bytes> expected;
    // Each region gets a seed of its own, so data written to the wrong region would not match.
    unsigned seed = 11;
    for (const sim::SimRegion& r : regions) {
        // Leave a gap in each region that must read back as erased.
        Bytes data = Pattern(r.size, seed++);
        // The gap begins a third of the way in and covers a quarter of the region, 300 bytes at
        // most. A region of 120 bytes would have it at bytes 40 to 69.
        const std::size_t gapAt = r.size / 3, gapLen = std::min<std::size_t>(r.size / 4, 300);
        Bytes want = data;
        std::fill(want.begin() + gapAt, want.begin() + gapAt + gapLen, 0xFF);
        // Only the parts before and after the gap go into the image, while the expected flash has
        // 0xFF between them.
        blocks.push_back({r.address, Bytes(data.begin(), data.begin() + gapAt)});
        blocks.push_back({r.address + static_cast<std::uint32_t>(gapAt + gapLen),
                          Bytes(data.begin() + gapAt + gapLen, data.end())});
        expected.push_back(want);
    }
    rig.Run(test::WriteHexImage(blocks, 32, "\r\n"));
    EXPECT_EQ(PostedOf(rig.host, WM_UPDATE_EVENT), std::vector<std::uintptr_t>{EV_FINISHED});
    for (std::size_t i = 0; i < regions.size(); ++i) EXPECT_EQ(rig.instrument->Flash(static_cast<int>(i)), expected[i]);
    const auto violations = rig.instrument->Violations();
    EXPECT_TRUE(violations.empty()) << violations.front();
    const auto progress = PostedOf(rig.host, WM_UPDATE_PROGRESS);
    // The gaps are sent and counted as well, so progress reaches the full size of the regions and
    // not the size of the image.
    EXPECT_EQ(std::accumulate(progress.begin(), progress.end(), std::uintptr_t{0}), rig.context.regionTable.regionTotal);
    EXPECT_TRUE(rig.instrument->ResetReceived());
    EXPECT_FALSE(rig.ch.IsChannelOpen());
}

// The image is read from the work folder when programming begins and taken
// only while it holds what staging wrote: one swapped in since (flash
// DE AD ...) is not programmed, and nothing is erased.
TEST(ClientOnSim, AnImageThatChangedAfterStagingIsNotProgrammedAndNothingIsErased) {
    for (const bool recovery : {false, true}) {
        SCOPED_TRACE(recovery ? "recovery" : "update");
        sim::SimConfig config;
        config.regions = {{1, 0x1000, 64}};
        SimRig rig(config);
        rig.context.recovery = recovery;
        // The flash is copied before the run, so the comparison at the end shows that nothing was
        // erased or programmed.
        const Bytes before = rig.instrument->Flash(0);
        rig.context.manifest.imagePath = rig.dir.Put("image.hex", test::WriteHexImage({{0x1000, Pattern(64, 3)}}));
        rig.context.manifest.imageDigest = test::DigestOfFile(rig.context.manifest.imagePath);
        // Replaces the file under the same path after its digest was taken. The new content is a
        // well-formed image for the same region, so only the digest can tell the two apart.
        rig.dir.Put("image.hex", test::WriteHexImage({{0x1000, Bytes(64, 0xDE)}}));
        FinalizeWorkerProc(&rig.context);
        EXPECT_EQ(PostedOf(rig.host, WM_UPDATE_EVENT), std::vector<std::uintptr_t>{EV_FAILED});
        EXPECT_EQ(rig.context.failureCause,
                  "The firmware image \"image.hex\" in the work folder changed after it was unpacked.");
        EXPECT_FALSE(rig.instrument->EraseReceived());
        EXPECT_EQ(rig.instrument->Flash(0), before);
        // The image is refused after the query and before the erase, and the instrument is still
        // reset so that it leaves the bootloader.
        EXPECT_EQ(Commands(rig.Reports()),
                  (std::vector<std::uint8_t>{BL_UNLOCK_CONFIG, BL_QUERY_DEVICE, BL_RESET_DEVICE}));
    }
}

// On the normal road data outside every region is dropped, as it always was;
// how many bytes that was is kept for the log.
TEST(ClientOnSim, BytesOutsideEveryRegionAreCountedOnTheNormalRoad) {
    sim::SimConfig config;
    config.regions = {{1, 0x1000, 64}};
    SimRig rig(config);
    const Bytes data = Pattern(64, 4);
    // The region covers 0x1000 to 0x103F. The 24 bytes at 0x8000 and the 10 at zero lie outside it
    // and make the 34 counted below; the update finishes all the same.
    rig.Run(test::WriteHexImage({{0x1000, data}, {0x8000, Pattern(24, 5)}, {0x0, Pattern(10, 6)}}));
    EXPECT_EQ(PostedOf(rig.host, WM_UPDATE_EVENT), std::vector<std::uintptr_t>{EV_FINISHED});
    EXPECT_EQ(rig.context.imageBytesOutside, 34u);
    EXPECT_EQ(rig.instrument->Flash(0), data);

    SimRig whole(config);
    whole.Run(test::WriteHexImage({{0x1000, data}}));
    EXPECT_EQ(whole.context.imageBytesOutside, 0u);
}

TEST(ClientOnSim, WorkerOnItsOwnThreadReportsThroughPostedMessages) {
    sim::SimConfig config;
    config.regions = {{1, 0x2000, 500}};
    SimRig rig(config);
    const Bytes data = Pattern(500, 12);
    rig.context.manifest.imagePath = rig.dir.Put("image.hex", test::WriteHexImage({{0x2000, data}}));
    rig.context.manifest.imageDigest = test::DigestOfFile(rig.context.manifest.imagePath);
    std::uintptr_t progress = 0;
    std::vector<std::uintptr_t> events;
    // Set before the thread starts, so no message can arrive without being counted.
    rig.host.SetSink([&](std::uint32_t msg, std::uintptr_t wparam, std::intptr_t) {
        if (msg == WM_UPDATE_PROGRESS) progress += wparam;
        if (msg == WM_UPDATE_EVENT) events.push_back(wparam);
    });
    rig.context.finalizeWorker = std::thread(FinalizeWorkerProc, &rig.context);
    ASSERT_TRUE(rig.host.PumpUntil([&] { return !events.empty(); }));
    // The event is posted before the reset and the closing of the channel, so the worker may still
    // be running when the loop above ends. The flash and the channel are read only after this
    // join.
    rig.context.finalizeWorker.join();
    // Delivers what was still queued, so a second event or late progress would show in the checks.
    rig.host.Pump();
    EXPECT_EQ(events, std::vector<std::uintptr_t>{EV_FINISHED});
    EXPECT_EQ(progress, 500u);
    EXPECT_EQ(rig.instrument->Flash(0), data);
    EXPECT_FALSE(rig.ch.IsChannelOpen());
}

TEST(ClientOnSim, FamilyTwoFillsTheFirstSizeBytesOfEachRegion) {
    sim::SimConfig config;
    config.family = 2;
    config.bytesPerPacket = 48;
    config.regions = {{1, 0x800, 200}};
    SimRig rig(config);
    const Bytes data = Pattern(200, 9);
    rig.Run(test::WriteHexImage({{0x800, data}}));
    EXPECT_EQ(PostedOf(rig.host, WM_UPDATE_EVENT), std::vector<std::uintptr_t>{EV_FINISHED});
    // The 200 addresses of family 2 hold 400 bytes of flash. Only the first 200 are sent; the rest
    // stays as the erase left it.
    Bytes want(400, 0xFF);
    std::copy(data.begin(), data.end(), want.begin());
    EXPECT_EQ(rig.instrument->Flash(0), want);
}

TEST(ClientOnSim, UnansweredQueryTimesOutAfterFiveSeconds) {
    sim::SimFaults faults;
    faults.silentAfter = 3;  // #1 restart, #2 unlock, #3 query
    SimRig rig(sim::SimConfig{}, faults);
    // Read after the rig is built, because its constructor already moves the clock.
    const std::uint32_t start = rig.clock.GetTickCount();
    rig.Run(test::WriteHexImage({}));
    // The whole run takes exactly the time of one timeout: the simulated clock moves while the
    // answer is awaited, and no second attempt follows.
    EXPECT_EQ(rig.clock.GetTickCount() - start, kQueryAnswerTimeoutMs);
    EXPECT_EQ(PostedOf(rig.host, WM_UPDATE_EVENT), std::vector<std::uintptr_t>{EV_FAILED});
    EXPECT_FALSE(rig.instrument->EraseReceived());
    // The reset is sent although the device has stopped answering, since it needs no answer.
    EXPECT_EQ(Commands(rig.Reports()).back(), BL_RESET_DEVICE);
}

TEST(ClientOnSim, EraseThatNeverCompletesTimesOutAfterThirtySeconds) {
    sim::SimFaults faults;
    faults.eraseNeverCompletes = true;
    SimRig rig(sim::SimConfig{}, faults);
    const std::uint32_t start = rig.clock.GetTickCount();
    // An image without data still loads, so the run gets as far as the erase and fails there.
    rig.Run(test::WriteHexImage({}));
    EXPECT_EQ(rig.clock.GetTickCount() - start, kEraseAnswerTimeoutMs);
    EXPECT_EQ(PostedOf(rig.host, WM_UPDATE_EVENT), std::vector<std::uintptr_t>{EV_FAILED});
    // Without the answer after the erase nothing may be programmed, because the flash could still
    // be busy.
    EXPECT_TRUE(WithCommand(rig.Reports(), BL_PROGRAM_DEVICE).empty());
    EXPECT_EQ(Commands(rig.Reports()).back(), BL_RESET_DEVICE);
    EXPECT_FALSE(rig.ch.IsChannelOpen());
}

class SimPacketSizes : public ::testing::TestWithParam<int> {};
TEST_P(SimPacketSizes, UnusablePacketSizeFailsWithoutErase) {
    sim::SimConfig config;
    // 0 and 59 lie just outside the usable range of 1 to 58, and the instrument reports them in
    // its query answer.
    config.bytesPerPacket = static_cast<std::uint8_t>(GetParam());
    SimRig rig(config);
    rig.Run(test::WriteHexImage({{0x1000, Pattern(64, 10)}}));
    EXPECT_EQ(PostedOf(rig.host, WM_UPDATE_EVENT), std::vector<std::uintptr_t>{EV_FAILED});
    EXPECT_FALSE(rig.instrument->EraseReceived());
    // A refused query still ends with a reset, so the instrument is not left waiting in its
    // bootloader.
    EXPECT_TRUE(rig.instrument->ResetReceived());
}
INSTANTIATE_TEST_SUITE_P(Sizes, SimPacketSizes, ::testing::Values(0, 59));

TEST(ClientOnSim, ShortQueryAnswerFailsTheUpdate) {
    sim::SimFaults faults;
    // Counted like the silent case above: the restart is 1, the unlock 2 and the query 3.
    faults.shortAnswer = 3;
    SimRig rig(sim::SimConfig{}, faults);
    rig.Run(test::WriteHexImage({}));
    EXPECT_EQ(PostedOf(rig.host, WM_UPDATE_EVENT), std::vector<std::uintptr_t>{EV_FAILED});
    EXPECT_FALSE(rig.instrument->EraseReceived());
}

}  // namespace
}  // namespace galyx
