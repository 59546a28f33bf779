/*
 * Drives a simulated USB instrument through its two personalities, the application firmware and
 * the bootloader, and checks its answers, stored state and list of recorded protocol violations.
 * Small builders produce raw requests and reports, which the fixture hands straight to the
 * instrument or sends through a simulated bus and a command channel. Requests and reports share
 * one running number, so the "#n" in an expected violation counts what the test has sent so far,
 * including what the fixture's helpers sent. The fixture's clock moves only by explicit advances
 * and simulated waits, which makes delays exact to the millisecond. One test at the end uses a
 * real clock and a second thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/SimBus.h"
#include "support/FileContents.h"
#include "support/TempFolder.h"
#include "usb/CommandChannel.h"
#include "usb/DeviceDiscovery.h"

namespace galyx::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Mode = SimInstrument::Mode;

// --- requests as the host's tables lay them out ---

Bytes Named(std::uint8_t sub, const std::string& name) {
    // Byte 1 holds the length of the whole request: three leading bytes, the name and the closing
    // NUL. "A.TXT" gives 5 + 4 = 9. The cast keeps only the low eight bits, so names must stay
    // below 252 characters.
    Bytes r{0xA0, static_cast<std::uint8_t>(name.size() + 4), sub};
    r.insert(r.end(), name.begin(), name.end());
    r.push_back(0);
    return r;
}
Bytes Find(const std::string& pattern) { return Named(0xA8, pattern); }
Bytes Create(const std::string& name) { return Named(0xA2, name); }
Bytes Delete(const std::string& name) { return Named(0xA7, name); }
Bytes ReadNext() { return {0xA0, 3, 0xA1}; }
Bytes Close() { return {0xA0, 3, 0xA4}; }
Bytes WriteChunk(const std::string& data) {
    // Unlike a name, the data has no closing NUL, so the length is data plus 3: a full chunk of 50
    // bytes carries 53.
    Bytes r{0xA0, static_cast<std::uint8_t>(data.size() + 3), 0xA5};
    r.insert(r.end(), data.begin(), data.end());
    return r;
}
Bytes Version() { return {0x44, 2}; }
Bytes Restart() { return {0xB0, 2}; }

Bytes Report(std::uint8_t command) {
    // A report has a fixed size of 65 bytes: the report id 0 in byte 0, the command in byte 1 and
    // zeros as padding. Tests that want a faulty report change single bytes of this one.
    Bytes r(65, 0);
    r[1] = command;
    return r;
}
// Builds a programming report: the address in bytes 2 to 5, lowest byte first, and the data length
// in byte 6. The data is aligned to the end of the report, so two bytes land in bytes 63 and 64,
// and the full 56 start at byte 9. More than 58 bytes would overwrite the length.
Bytes Program(std::uint32_t address, const Bytes& data) {
    Bytes r = Report(5);
    for (int i = 0; i < 4; ++i) r[2 + i] = static_cast<std::uint8_t>(address >> (8 * i));
    r[6] = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), r.end() - static_cast<std::ptrdiff_t>(data.size()));
    return r;
}

class SimInstrumentTest : public ::testing::Test {
protected:

    // Must run before the other helpers, which dereference the instrument without a check. Calling
    // it again puts a fresh instrument in the fixture while the clock keeps its time.
    SimInstrument& Make(SimConfig config = {}, SimFaults faults = {}) {
        instrument = std::make_shared<SimInstrument>(clock, std::move(config), faults);
        bus.Plug(instrument);
        return *instrument;
    }

    // Bypasses bus and channel, so the answer comes back at once and no timeout is involved. An
    // empty optional means that the instrument stayed silent.
    std::optional<Bytes> App(const Bytes& request) {
        return instrument->HandleAppRequest(request.data(), request.size());
    }
    // The counterpart of App for bootloader reports. The result also carries the tick at which the
    // answer becomes readable, which lets a test look at the timing without waiting for it.
    std::optional<SimInstrument::BootAnswer> Boot(const Bytes& report) {
        return instrument->HandleBootloaderReport(report.data(), report.size());
    }
    // Whole listing of `pattern` read back as the file service does.
    std::string List(const std::string& pattern) {
        // The answer to the find carries the listing's length in bytes 2 and 3, low byte first;
        // 120 arrives as 120, 0.
        auto found = App(Find(pattern));
        EXPECT_TRUE(found && found->size() == 4u);
        std::size_t remaining = found ? ((*found)[2] | ((*found)[3] << 8)) : 0;
        std::string listing;
        // The announced length decides when to stop, because one read too many is recorded as a
        // violation. An empty listing therefore goes straight to the close. Each answer has two
        // leading bytes that do not count towards the length.
        while (remaining > 0) {
            auto chunk = App(ReadNext());
            EXPECT_EQ(chunk->size(), std::min<std::size_t>(remaining, 50) + 2);
            listing.append(chunk->begin() + 2, chunk->end());
            remaining -= chunk->size() - 2;
        }
        EXPECT_EQ(App(Close()), (Bytes{0xA0, 2}));
        return listing;
    }
    // Splits the contents into chunks of at most 50 bytes, the largest the instrument accepts
    // without a violation: 120 bytes go out as 50, 50 and 20. Empty contents send only the create
    // and the close. Each request takes a number, so a file of up to 50 bytes uses three.
    void Store(const std::string& name, const std::string& contents) {
        EXPECT_EQ(App(Create(name)), (Bytes{0xA0, 3, 0}));
        for (std::size_t at = 0; at < contents.size(); at += 50) {
            EXPECT_EQ(App(WriteChunk(contents.substr(at, 50))), (Bytes{0xA0, 2}));
        }
        EXPECT_EQ(App(Close()), (Bytes{0xA0, 2}));
    }
    // The restart takes one request number, so the first report after this is #2 in a test that
    // sent nothing before. The assertion leaves only this helper when it fails; the calling test
    // carries on.
    void EnterBootloader() {
        App(Restart());
        clock.Advance(instrument->Config().bootloaderDelayMs);
        ASSERT_EQ(instrument->CurrentMode(), Mode::Bootloader);
    }
    // Restart, unlock, query and a finished erase: ready for programming.
    void EraseInBootloader() {
        // Uses up numbers 1 to 4 on a new instrument, so the first programming report is #5. The
        // order matters: an erase before the unlock or the query is recorded, and so is
        // programming while the erase runs.
        EnterBootloader();
        Boot(Report(3));
        Boot(Report(2));
        Boot(Report(4));
        clock.Advance(instrument->Config().eraseMs);
    }
    // Opens the channel the way the probe does, on the first device of `kind`.
    bool OpenChannel(DeviceKind kind) {
        DeviceEntry* head = nullptr;
        if (FindDevices(bus, kind, head) < 1) return false;
        const OpenShare share = kind == ApplicationMode ? OpenShare::Exclusive : OpenShare::Shared;
        ch.OpenChannel(bus, head->path, share);
        // The list is released only after the open, since the path is read from its first entry.
        FreeDeviceList(head);
        return ch.IsChannelOpen();
    }
    bool ExchangeOnChannel(const Bytes& request, int expected) {
        // There is no bounds check here, so the request has to fit the channel's command buffer.
        // The expected length is the full answer including its two leading bytes, for example 4
        // for the version.
        std::copy(request.begin(), request.end(), ch.commandBuffer);
        ch.sendLength = static_cast<int>(request.size());
        ch.expectedLength = expected;
        return ch.Exchange();
    }

    // Declaration order matters: the bus is built from the clock, and members are destroyed in
    // reverse, so the channel goes first while bus and clock still exist. The start value of 1000
    // is the tick that the first transcript entry shows.
    FakeSimClock clock{1000};
    SimBus bus{clock};
    std::shared_ptr<SimInstrument> instrument;
    CommandChannel ch;
};

// --- application firmware ---

TEST_F(SimInstrumentTest, VersionAnswerCarriesMinorThenMajor) {
    Make();
    // Firmware 1.50 is answered as 50 and then 1, after the command and the answer's total length
    // of 4.
    EXPECT_EQ(App(Version()), (Bytes{0x44, 4, 50, 1}));
    EXPECT_TRUE(instrument->Violations().empty());
}

TEST_F(SimInstrumentTest, ClockKeepsTheSevenDateBytes) {
    Make();
    // Byte 1 is 2 although nine bytes are sent: in this request it does not count the date bytes.
    // The month is the second of the seven, here 0x0C for 12.
    const Bytes clockRequest{0x47, 0x02, 0x0E, 0x0C, 0x01, 0x02, 0x11, 0x05, 0x09};
    EXPECT_EQ(App(clockRequest), (Bytes{0x47, 2}));
    EXPECT_EQ(instrument->LastClock(), (Bytes{0x0E, 0x0C, 0x01, 0x02, 0x11, 0x05, 0x09}));
    EXPECT_TRUE(instrument->Violations().empty());
}

TEST_F(SimInstrumentTest, StoreWritesListsAndReplacesFiles) {
    Make();
    // 120 bytes need three chunks, so this also checks that the pieces are joined in order.
    const std::string big(120, 'x');
    Store("LAYOUT.BIN", big);
    Store("fwv.txt", "\x01\x32");
    Store("NOEXT", "n");
    EXPECT_EQ(instrument->Files().at("LAYOUT.BIN"), Bytes(big.begin(), big.end()));

    EXPECT_EQ(List("layout.bin"), "LAYOUT.BIN");
    // Names are separated by line feeds with none after the last, and they come in the order of
    // storing, not alphabetically. Patterns ignore case, and "*.*" as well as "NOEXT.*" match a
    // name without a dot.
    EXPECT_EQ(List("*.*"), "LAYOUT.BIN\nfwv.txt\nNOEXT");
    EXPECT_EQ(List("*.TXT"), "fwv.txt");
    EXPECT_EQ(List("L?YOUT.*"), "LAYOUT.BIN");
    EXPECT_EQ(List("NOEXT.*"), "NOEXT");
    EXPECT_EQ(List("MISSING.TXT"), "");

    // A create of an existing name (in any case) starts it afresh.
    Store("Layout.bin", "new");
    // Still three files: the new spelling replaces the old name instead of adding a second entry,
    // and the listing below shows that the file keeps its place.
    EXPECT_EQ(instrument->Files().size(), 3u);
    EXPECT_EQ(instrument->Files().at("Layout.bin"), (Bytes{'n', 'e', 'w'}));

    EXPECT_EQ(App(Delete("FWV.TXT")), (Bytes{0xA0, 2}));
    EXPECT_EQ(List("*.*"), "Layout.bin\nNOEXT");
    EXPECT_TRUE(instrument->Violations().empty());
}

TEST_F(SimInstrumentTest, ListingIsReadInChunksOfFifty) {
    Make();
    // Nine 12-character names and "A.B": 120 listing bytes with the line feeds.
    for (int i = 0; i < 9; ++i) instrument->PutFile("FILENAM" + std::to_string(i) + ".TXT", {});
    instrument->PutFile("A.B", {});
    // 9 x 12 + 3 name bytes and 9 line feeds make 120. They are read as 50, 50 and 20, and two
    // leading bytes each give answers of 52, 52 and 22.
    EXPECT_EQ(App(Find("*.*")), (Bytes{0xA0, 4, 120, 0}));
    EXPECT_EQ(App(ReadNext())->size(), 52u);
    EXPECT_EQ(App(ReadNext())->size(), 52u);
    const Bytes last = *App(ReadNext());
    EXPECT_EQ(last.size(), 22u);
    EXPECT_EQ(std::string(last.end() - 3, last.end()), "A.B");
    EXPECT_EQ(App(Close()), (Bytes{0xA0, 2}));
    EXPECT_TRUE(instrument->Violations().empty());
}

// --- strictness ---

TEST_F(SimInstrumentTest, WrongLengthByteIsRecorded) {
    Make();
    App(Create("A.TXT"));
    Bytes chunk = WriteChunk(std::string(50, 'd'));
    // Only the length byte is spoiled; the 50 data bytes are within the limit, so exactly one
    // violation is expected.
    chunk[1] = 40;
    EXPECT_EQ(App(chunk), (Bytes{0xA0, 2}));  // answered as a device would
    EXPECT_EQ(instrument->Violations(),
              (std::vector<std::string>{"#2 FILE_WRITE: byte 1 is 40, expected 53"}));
}

TEST_F(SimInstrumentTest, ChunkOfFiftyOneBytesIsRecorded) {
    Make();
    App(Create("A.TXT"));
    // The builder sets a matching length byte of 54, which leaves the data limit as the only rule
    // broken.
    App(WriteChunk(std::string(51, 'd')));
    EXPECT_EQ(instrument->Violations(),
              (std::vector<std::string>{"#2 FILE_WRITE: 51 data bytes, expected 1 to 50"}));
}

TEST_F(SimInstrumentTest, ClockRequestMustCarryTwoInByteOne) {
    Make();
    // Each request breaks one rule: byte 1, then the month 0x0D, then a missing last byte.
    App({0x47, 0x09, 0x0E, 0x0C, 0x01, 0x02, 0x11, 0x05, 0x09});
    App({0x47, 0x02, 0x0E, 0x0D, 0x01, 0x02, 0x11, 0x05, 0x09});
    App({0x47, 0x02, 0x0E, 0x0C, 0x01, 0x02, 0x11, 0x05});
    EXPECT_EQ(instrument->Violations(),
              (std::vector<std::string>{"#1 CMD_SET_CLOCK: byte 1 is 9, expected 2",
                                        "#2 CMD_SET_CLOCK: month is 13, expected 1 to 12",
                                        "#3 CMD_SET_CLOCK: 8 bytes sent, expected 9"}));
}

TEST_F(SimInstrumentTest, NameRulesAreChecked) {
    Make();
    App(Find("ABCDEFGHI.TXT"));  // 13 characters
    App(Close());
    Bytes noNul = Find("A.TXT");
    noNul.pop_back();
    // The length is corrected after the NUL is removed; otherwise a wrong length byte would be
    // recorded too. The close in between is request #2, which is why this find is reported as #3.
    noNul[1] = static_cast<std::uint8_t>(noNul.size());
    App(noNul);
    App(Close());
    EXPECT_EQ(instrument->Violations(),
              (std::vector<std::string>{"#1 FILE_FIND: name has 13 characters, at most 12",
                                        "#3 FILE_FIND: name not followed by NUL"}));
}

TEST_F(SimInstrumentTest, GarbageGetsNoAnswer) {
    Make();
    EXPECT_EQ(App({0x12, 2}), std::nullopt);
    EXPECT_EQ(App({0xA0, 3, 0x99}), std::nullopt);
    EXPECT_EQ(App({0x44}), std::nullopt);
    EXPECT_EQ(instrument->Violations(),
              (std::vector<std::string>{"#1 request: unknown command code 0x12",
                                        "#2 CMD_FILE: unknown sub-command 0x99",
                                        "#3 request: 1 bytes sent, at least 2 expected"}));
    // Rejected requests are numbered and kept in the transcript like valid ones, even one too
    // short to hold a length byte.
    EXPECT_EQ(instrument->Transcript().size(), 3u);
}

TEST_F(SimInstrumentTest, OrderOfFileRequestsIsChecked) {
    Make();
    EXPECT_EQ(App(ReadNext()), (Bytes{0xA0, 2}));       // no listing
    EXPECT_EQ(App(WriteChunk("x")), (Bytes{0xA0, 2}));  // no file
    // This is #3 and breaks no rule. The open file already shows up in the listing of the next
    // request, whose 5 bytes are the name "A.TXT"; the first read takes all of them, so the second
    // is the violation.
    App(Create("A.TXT"));
    App(Find("A.TXT"));  // file still open
    App(ReadNext());     // listing of 5 bytes
    App(ReadNext());     // nothing left
    App(Close());
    EXPECT_EQ(instrument->Violations(),
              (std::vector<std::string>{"#1 FILE_READ_NEXT: no listing open", "#2 FILE_WRITE: no file open",
                                        "#4 FILE_FIND: a file is still open, no FILE_CLOSE",
                                        "#6 FILE_READ_NEXT: no listing bytes left"}));
}

TEST_F(SimInstrumentTest, RestartRequestMustBeTwoBytes) {
    Make();
    // One request can break several rules. Both violations then carry the same number, the one
    // about the size first.
    EXPECT_EQ(App({0xB0, 3, 0}), std::nullopt);
    EXPECT_EQ(instrument->Violations(),
              (std::vector<std::string>{"#1 CMD_RESTART_BOOTLOADER: 3 bytes sent, expected 2",
                                        "#1 CMD_RESTART_BOOTLOADER: byte 1 is 3, expected 2"}));
}

// --- bootloader ---

TEST_F(SimInstrumentTest, QueryAnswerLaysOutTheRegions) {
    Make();
    EnterBootloader();
    Boot(Report(3));
    auto answer = Boot(Report(2));
    ASSERT_TRUE(answer);
    // The head holds the packet size 56 in byte 2 and the family in byte 3. From byte 4 on come
    // records of nine bytes: the type, then the address and the size with four bytes each, lowest
    // first. 0x00, 0xF0, 0x01, 0 is thus 0x1F000. After the last record, 0xFF ends the list; here
    // that is byte 4 + 2 x 9 = 22.
    Bytes expected(65, 0);
    const Bytes head{0, 2, 56,   1,    1,    0x00, 0x10, 0, 0, 0x00, 0xF0, 0x01,
                     0, 3, 0x00, 0x00, 0x30, 0,    14,   0, 0, 0,    0xFF};
    std::copy(head.begin(), head.end(), expected.begin());
    EXPECT_EQ(answer->report, expected);
    EXPECT_EQ(answer->readyTick, clock.GetTickCount());
}

TEST_F(SimInstrumentTest, SixRegionsLeaveNoEndMarker) {
    SimConfig config;
    config.family = 2;
    config.regions.clear();
    // Six records fill bytes 4 to 57, so byte 58 is the place where an end marker would stand. The
    // addresses are spaced 0x100 apart with a size of 4, so no two regions overlap.
    for (std::uint8_t i = 0; i < 6; ++i) config.regions.push_back({i, 0x100u * i, 4});
    Make(config);
    EnterBootloader();
    const Bytes report = Boot(Report(2))->report;
    EXPECT_EQ(report[3], 2);
    EXPECT_EQ(report[4 + 9 * 5], 5);             // sixth record's type
    EXPECT_EQ(report[58], 0);                    // no 0xFF after six records
    EXPECT_EQ(instrument->Flash(0).size(), 8u);  // family 2: two bytes per address
}

TEST_F(SimInstrumentTest, ProgrammingWritesFlashInsideARegion) {
    Make();
    EraseInBootloader();
    // The 14 bytes fill the small region exactly. The later write ends on the last byte of the
    // large one, so both upper limits are checked from the inside.
    Boot(Program(0x300000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
    Boot(Report(6));
    Boot(Program(0x1000 + 0x1F000 - 2, {0xAA, 0xBB}));
    Boot(Report(6));
    EXPECT_EQ(instrument->Flash(1), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
    const Bytes main = instrument->Flash(0);
    EXPECT_EQ(main[main.size() - 2], 0xAA);
    // A byte that was not programmed keeps the erased value 0xFF.
    EXPECT_EQ(main[0], 0xFF);
    EXPECT_TRUE(instrument->Violations().empty());
    EXPECT_TRUE(instrument->EraseReceived());
}

TEST_F(SimInstrumentTest, ProgramOutsideARegionIsRecorded) {
    Make();
    EraseInBootloader();
    // The region ends before 0x30000E, and five bytes from 0x30000A need 0x30000E as well. Nothing
    // of such a packet is written, not even the four bytes that would fit, as the check of the
    // flash at the end shows.
    Boot(Program(0x300000 + 10, {1, 2, 3, 4, 5}));  // one byte past the end
    Boot(Program(0x800, {1}));
    EXPECT_EQ(instrument->Violations(),
              (std::vector<std::string>{"#5 BL_PROGRAM_DEVICE: 5 bytes at 0x30000A outside every region",
                                        "#6 BL_PROGRAM_DEVICE: 1 bytes at 0x800 outside every region"}));
    EXPECT_EQ(instrument->Flash(1), Bytes(14, 0xFF));
}

TEST_F(SimInstrumentTest, BootloaderOrderAndLayoutAreChecked) {
    Make();
    EnterBootloader();
    // The violations do not stop the erase from starting, and the clock stands still in this test,
    // so the programming report further down still meets a running erase. That report is also one
    // byte too large and records two violations.
    Boot(Report(4));     // erase before unlock and query
    Boot(Bytes(64, 0));  // short report
    Bytes badId = Report(2);
    badId[0] = 1;
    Boot(badId);
    Boot(Program(0x1000, Bytes(57, 0)));  // more than bytesPerPacket, during the erase
    Bytes unlock = Report(3);
    unlock[2] = 1;
    Boot(unlock);
    EXPECT_EQ(instrument->Violations(),
              (std::vector<std::string>{
                  "#2 BL_ERASE_DEVICE: before BL_UNLOCK_CONFIG", "#2 BL_ERASE_DEVICE: before BL_QUERY_DEVICE",
                  "#3 report: length 64, expected 65", "#4 report: report id 1, expected 0",
                  "#5 BL_PROGRAM_DEVICE: while the erase is still running",
                  "#5 BL_PROGRAM_DEVICE: 57 data bytes, at most 56 per packet",
                  "#6 BL_UNLOCK_CONFIG: byte 2 is 1, expected 0"}));
}

TEST_F(SimInstrumentTest, ProgramBeforeEraseIsRecorded) {
    Make();
    EnterBootloader();
    // Unlock and query are missing as well, but only the missing erase is recorded for a
    // programming report.
    Boot(Program(0x1000, {0x0F}));
    EXPECT_EQ(instrument->Violations(),
              (std::vector<std::string>{"#2 BL_PROGRAM_DEVICE: before BL_ERASE_DEVICE"}));
}

TEST_F(SimInstrumentTest, QueryAfterEraseIsReadyOnlyWhenTheEraseEnds) {
    Make();
    EnterBootloader();
    Boot(Report(3));
    Boot(Report(2));
    const std::uint32_t eraseTick = clock.GetTickCount();
    Boot(Report(4));
    clock.Advance(100);
    // The answer is prepared at once but dated to the end of the erase, counted from the erase and
    // not from the query. After 100 + 1400 ms the erase is over, and a query is ready immediately.
    EXPECT_EQ(Boot(Report(2))->readyTick, eraseTick + 1500);
    clock.Advance(1400);
    EXPECT_EQ(Boot(Report(2))->readyTick, clock.GetTickCount());
}

TEST_F(SimInstrumentTest, BusReadWaitsForTheEraseOnTheClock) {
    Make();
    EnterBootloader();
    ASSERT_TRUE(OpenChannel(Bootloader));
    const Bytes unlock = Report(3), query = Report(2), erase = Report(4);
    std::uint8_t answer[65];
    // Reports written through the handle produce answers that wait for a read. The first query is
    // answered without delay because no erase is running yet.
    ch.writeHandle->Write(unlock.data(), 65, 1000);
    ch.writeHandle->Write(query.data(), 65, 1000);
    EXPECT_EQ(ch.readHandle->Read(answer, 65, 1000).status, TransferStatus::Completed);
    ch.writeHandle->Write(erase.data(), 65, 1000);
    ch.writeHandle->Write(query.data(), 65, 1000);

    std::uint32_t start = clock.GetTickCount();
    // A read that times out leaves the pending answer in place. It uses 1000 of the 1500 ms, and
    // the second read gets the same answer 500 ms later.
    EXPECT_EQ(ch.readHandle->Read(answer, 65, 1000).status, TransferStatus::TimedOut);
    EXPECT_EQ(clock.GetTickCount() - start, 1000u);
    start = clock.GetTickCount();
    const TransferResult r = ch.readHandle->Read(answer, 65, 1000);
    EXPECT_EQ(r.status, TransferStatus::Completed);
    EXPECT_EQ(r.bytes, 65u);
    EXPECT_EQ(clock.GetTickCount() - start, 500u);  // the rest of the 1500 ms erase
}

TEST_F(SimInstrumentTest, RestartBringsTheBootloaderAfterItsDelay) {
    Make();
    ASSERT_TRUE(OpenChannel(ApplicationMode));
    const int generation = instrument->Generation();
    ch.commandBuffer[0] = 0xB0;
    ch.commandBuffer[1] = 2;
    EXPECT_TRUE(ch.SendCommand(2));
    EXPECT_EQ(instrument->CurrentMode(), Mode::Absent);
    // The generation changes when the device leaves, and a channel opened before that does not
    // work any more. The failed exchange takes no time on the clock, or the exact check at 22000
    // ms below would see the bootloader too early.
    EXPECT_NE(instrument->Generation(), generation);
    EXPECT_FALSE(ExchangeOnChannel(Version(), 4));  // the old pipe is gone

    DeviceEntry* head = nullptr;
    clock.Advance(22000 - 1);
    EXPECT_EQ(FindDevices(bus, Bootloader, head), 0);
    clock.Advance(1);
    ASSERT_EQ(FindDevices(bus, Bootloader, head), 1);
    // The bootloader is opened by its bare path, while the application is reached through a pipe
    // name appended to it. After the restart that pipe name can no longer be opened.
    EXPECT_EQ(head->path, "sim:0");
    FreeDeviceList(head);
    EXPECT_EQ(FindDevices(bus, ApplicationMode, head), 0);
    EXPECT_EQ(bus.Open("sim:0\\MCHP_EP1", OpenAccess::Write, OpenShare::Exclusive), nullptr);
}

TEST_F(SimInstrumentTest, ResetReturnsToApplicationWithTheNewVersionOnceProgrammed) {
    SimConfig config;
    config.versionAfterReset = MakeFirmwareVersion(2, 3);
    Make(config);
    EraseInBootloader();
    // Report 6 closes one region, and the firmware counts as valid only when every region has been
    // closed after the erase. No data has to be programmed for that.
    for (std::size_t i = 0; i < config.regions.size(); ++i) Boot(Report(6));  // each region complete
    EXPECT_TRUE(instrument->FirmwareValid());
    Boot(Report(8));
    EXPECT_TRUE(instrument->ResetReceived());
    EXPECT_EQ(instrument->CurrentMode(), Mode::Absent);
    clock.Advance(1999);
    EXPECT_EQ(instrument->CurrentMode(), Mode::Absent);
    clock.Advance(1);
    EXPECT_EQ(instrument->CurrentMode(), Mode::Application);
    EXPECT_EQ(App(Version()), (Bytes{0x44, 4, 3, 2}));
}

TEST_F(SimInstrumentTest, WhatAResetLeavesDependsOnTheFirmwareInFlash) {
    // One row for each state of the flash at the moment of the reset. The version is compared only
    // when the application comes back, so the bootloader rows leave it at 0. The completes count
    // refers to the two regions of the default configuration.
    struct Case {
        const char* name;
        int completes;  // -1: no erase at all
        Mode after;
        FirmwareVersion version;
    };
    const Case cases[] = {
        {"reset without an erase: the old firmware runs", -1, Mode::Application, MakeFirmwareVersion(1, 50)},
        {"erased, nothing programmed: the bootloader again", 0, Mode::Bootloader, 0},
        {"one region of two: the bootloader again", 1, Mode::Bootloader, 0},
        {"every region: the new firmware", 2, Mode::Application, MakeFirmwareVersion(1, 62)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimConfig config;
        config.versionAfterReset = MakeFirmwareVersion(1, 62);
        // Each case needs an instrument with untouched flash; the clock is shared and simply runs
        // on.
        Make(config);
        if (c.completes < 0) {
            EnterBootloader();
        } else {
            EraseInBootloader();
            for (int i = 0; i < c.completes; ++i) Boot(Report(6));
        }
        Boot(Report(8));
        clock.Advance(config.returnAfterResetMs);
        EXPECT_EQ(instrument->CurrentMode(), c.after);
        if (c.after == Mode::Application) {
            EXPECT_EQ(App(Version()), (Bytes{0x44, 4, static_cast<std::uint8_t>(VersionMinor(c.version)),
                                             static_cast<std::uint8_t>(VersionMajor(c.version))}));
        }
    }
}

TEST_F(SimInstrumentTest, APowerCycleKeepsMemoryClearsFaultsAndStartsWhereTheFlashSays) {
    SimFaults silent;
    // The count includes the request it names, so with 1 already the first request gets no answer.
    silent.silentAfter = 1;
    SimConfig config;
    config.versionAfterReset = MakeFirmwareVersion(1, 62);
    Make(config, silent);
    instrument->PutFile("KEEP.BIN", Bytes{1, 2, 3});
    EXPECT_FALSE(App(Version())) << "hung";
    instrument->PowerCycle();
    EXPECT_EQ(App(Version()), (Bytes{0x44, 4, 50, 1})) << "answers again, old firmware";
    EXPECT_EQ(instrument->Files().count("KEEP.BIN"), 1u);

    // Erased and cut off before programming: it comes back in its bootloader.
    EraseInBootloader();
    // Closing one region of two leaves the firmware incomplete, so the power cycle ends in the
    // bootloader. The mode changes at once, without advancing the clock, and no restart request is
    // needed before the next reports.
    Boot(Report(6));
    instrument->PowerCycle();
    EXPECT_EQ(instrument->CurrentMode(), Mode::Bootloader);
    EXPECT_EQ(instrument->Files().count("KEEP.BIN"), 1u);
    Boot(Report(3));
    Boot(Report(2));
    // The second attempt repeats the whole sequence from the unlock on and closes both regions,
    // after which the power cycle starts the new version 1.62.
    Boot(Report(4));
    clock.Advance(instrument->Config().eraseMs);
    Boot(Report(6));
    Boot(Report(6));
    instrument->PowerCycle();
    EXPECT_EQ(instrument->CurrentMode(), Mode::Application);
    EXPECT_EQ(App(Version()), (Bytes{0x44, 4, 62, 1}));
}

TEST_F(SimInstrumentTest, ResetWithoutReturnStaysAway) {
    SimConfig config;
    config.returnAfterReset = false;
    Make(config);
    EnterBootloader();
    Boot(Report(8));
    // Far beyond the 2000 ms after which a reset normally brings the device back.
    clock.Advance(100000);
    EXPECT_EQ(instrument->CurrentMode(), Mode::Absent);
}

// --- faults ---

TEST_F(SimInstrumentTest, SilentAfterStillRecords) {
    SimFaults faults;
    faults.silentAfter = 2;
    Make({}, faults);
    EXPECT_TRUE(App(Version()));
    EXPECT_EQ(App(Version()), std::nullopt);
    EXPECT_EQ(App(Find("*.*")), std::nullopt);
    // Silence affects only the answers: the requests are still recorded, including the two that
    // got none.
    EXPECT_EQ(instrument->Transcript().size(), 3u);
}

TEST_F(SimInstrumentTest, UnplugAfterLeavesForGood) {
    SimFaults faults;
    faults.unplugAfter = 2;
    Make({}, faults);
    ASSERT_TRUE(OpenChannel(ApplicationMode));
    EXPECT_TRUE(ExchangeOnChannel(Version(), 4));
    // The second request makes the device leave. It still enters the transcript, whereas the write
    // on the dead handle afterwards does not, so the count at the end is 2.
    EXPECT_FALSE(ExchangeOnChannel(Version(), 4));
    std::uint8_t buffer[4];
    EXPECT_EQ(ch.readHandle->Read(buffer, 4, 1000).status, TransferStatus::Gone);
    EXPECT_EQ(ch.writeHandle->Write(buffer, 2, 1000).status, TransferStatus::Gone);
    clock.Advance(1000000);
    EXPECT_EQ(instrument->CurrentMode(), Mode::Absent);
    std::vector<BusDevice> listed;
    // Listing succeeds with an empty result; an absent device is not an error of the bus.
    EXPECT_TRUE(bus.ListDevices(ApplicationMode, listed));
    EXPECT_TRUE(listed.empty());
    EXPECT_EQ(instrument->Transcript().size(), 2u);
}

TEST_F(SimInstrumentTest, ShortAnswerFailsTheExchange) {
    SimFaults faults;
    faults.shortAnswer = 2;
    Make({}, faults);
    ASSERT_TRUE(OpenChannel(ApplicationMode));
    EXPECT_TRUE(ExchangeOnChannel(Version(), 4));
    // The first exchange left a complete version answer in the buffer. Overwriting it shows which
    // bytes the short answer really delivered. The fault hits only this one answer, so the third
    // exchange succeeds again.
    std::fill(std::begin(ch.answerBuffer), std::end(ch.answerBuffer), 0xEE);
    EXPECT_FALSE(ExchangeOnChannel(Version(), 4));
    EXPECT_EQ(ch.answerBuffer[2], 50);    // the three bytes that came
    EXPECT_EQ(ch.answerBuffer[3], 0xEE);  // the missing one left as it was
    EXPECT_TRUE(ExchangeOnChannel(Version(), 4));
}

TEST_F(SimInstrumentTest, UnansweredVersionTimesOutOnTheClock) {
    SimFaults faults;
    faults.versionUnanswered = true;
    Make({}, faults);
    ASSERT_TRUE(OpenChannel(ApplicationMode));
    const std::uint32_t start = clock.GetTickCount();
    EXPECT_FALSE(ExchangeOnChannel(Version(), 4));
    // The exchange fails only after the full 1000 ms timeout. The channel stays open, so a caller
    // can go on with other requests.
    EXPECT_EQ(clock.GetTickCount() - start, 1000u);
    EXPECT_TRUE(ch.IsChannelOpen());
    EXPECT_TRUE(ExchangeOnChannel(Close(), 2));  // other requests are answered
}

TEST_F(SimInstrumentTest, NoBootloaderNeverComesBack) {
    SimFaults faults;
    faults.noBootloader = true;
    Make({}, faults);
    App(Restart());
    // Well past the 22000 ms after which the bootloader would normally appear.
    clock.Advance(60000);
    EXPECT_EQ(instrument->CurrentMode(), Mode::Absent);
}

TEST_F(SimInstrumentTest, BootloaderVanishesAfterItsTime) {
    SimFaults faults;
    faults.bootloaderVanishes = true;
    faults.vanishAfterMs = 3000;
    Make({}, faults);
    // The clock stops exactly when the bootloader appears, and the time until it vanishes counts
    // from there, not from the restart request.
    EnterBootloader();
    ASSERT_TRUE(OpenChannel(Bootloader));
    clock.Advance(2999);
    EXPECT_EQ(instrument->CurrentMode(), Mode::Bootloader);
    clock.Advance(1);
    EXPECT_EQ(instrument->CurrentMode(), Mode::Absent);
    const Bytes query = Report(2);
    EXPECT_EQ(ch.writeHandle->Write(query.data(), 65, 1000).status, TransferStatus::Gone);
    clock.Advance(100000);
    EXPECT_EQ(instrument->CurrentMode(), Mode::Absent);
}

TEST_F(SimInstrumentTest, EraseThatNeverCompletesLeavesTheQueryUnanswered) {
    SimFaults faults;
    faults.eraseNeverCompletes = true;
    Make({}, faults);
    EnterBootloader();
    Boot(Report(3));
    // The fault takes effect with the erase; a query before it is answered normally.
    EXPECT_TRUE(Boot(Report(2)));
    Boot(Report(4));
    clock.Advance(100000);
    EXPECT_EQ(Boot(Report(2)), std::nullopt);
}

TEST_F(SimInstrumentTest, LateBootloaderFollowsItsConfiguredDelay) {
    SimConfig config;
    config.bootloaderDelayMs = 35000;
    Make(config);
    App(Restart());
    // One millisecond short of the delay and then exactly on it, to pin down both sides of the
    // limit.
    clock.Advance(34999);
    EXPECT_EQ(instrument->CurrentMode(), Mode::Absent);
    clock.Advance(1);
    EXPECT_EQ(instrument->CurrentMode(), Mode::Bootloader);
}

// --- transcript and state ---

TEST_F(SimInstrumentTest, TranscriptNumbersRequestsAndReportsTogether) {
    Make();
    App(Version());
    App(Restart());
    clock.Advance(22000);
    Boot(Report(3));
    const auto transcript = instrument->Transcript();
    ASSERT_EQ(transcript.size(), 3u);
    EXPECT_EQ(transcript[0].number, 1);
    EXPECT_EQ(transcript[0].tick, 1000u);
    EXPECT_EQ(transcript[0].bytes, Version());
    EXPECT_FALSE(transcript[1].bootloader);
    EXPECT_EQ(transcript[2].number, 3);
    // Start value 1000 plus the 22000 ms advance. Handing over a request takes no time on this
    // clock.
    EXPECT_EQ(transcript[2].tick, 23000u);
    EXPECT_TRUE(transcript[2].bootloader);
}

using galyx::test::ReadText;

TEST_F(SimInstrumentTest, WriteStateLeavesStoreFlashTranscriptAndViolations) {
    Make();
    Store("FWV.txt", "\x01\x32");
    // Creating, writing and closing the file used numbers 1 to 3, so this faulty version request
    // is #4 in the violations file.
    App({0x44, 3, 0});
    EraseInBootloader();
    Boot(Program(0x1000, {0x12, 0x34}));

    const test::TempFolder folder("galyx-sim-state-");
    const auto dir = folder.path() / "state";
    ASSERT_TRUE(instrument->WriteState(dir));
    EXPECT_EQ(ReadText(dir / "files" / "FWV.txt"), "\x01\x32");
    // Each region gets its own file, named by its type and its start address in hex. It covers the
    // whole region, with 0xFF where nothing was programmed.
    const std::string flash = ReadText(dir / "flash-1-1000.bin");
    ASSERT_EQ(flash.size(), 0x1F000u);
    EXPECT_EQ(flash.substr(0, 3), "\x12\x34\xFF");
    EXPECT_EQ(ReadText(dir / "flash-3-300000.bin"), std::string(14, '\xFF'));
    const std::string transcript = ReadText(dir / "transcript.txt");
    // Cuts out the first two lines by looking for the second line feed. Each line is the request's
    // number and its bytes in hex; 0b is 11, the length of the create request for the 7-character
    // name.
    EXPECT_EQ(transcript.substr(0, transcript.find('\n', transcript.find('\n') + 1) + 1),
              "1 a0 0b a2 46 57 56 2e 74 78 74 00\n2 a0 05 a5 01 32\n");
    EXPECT_EQ(ReadText(dir / "violations.txt"),
              "#4 CMD_GET_VERSION: 3 bytes sent, expected 2\n#4 CMD_GET_VERSION: byte 1 is 3, expected 2\n");
}

// --- the bus ---

TEST_F(SimInstrumentTest, ApplicationPipeOpensOncePerDirection) {
    Make();
    // Reading and writing are separate handles, and each direction can be held once at a time.
    auto write = bus.Open("sim:0\\MCHP_EP1", OpenAccess::Write, OpenShare::Exclusive);
    auto read = bus.Open("sim:0\\MCHP_EP1", OpenAccess::Read, OpenShare::Exclusive);
    ASSERT_TRUE(write && read);
    EXPECT_EQ(bus.Open("sim:0\\MCHP_EP1", OpenAccess::Write, OpenShare::Exclusive), nullptr);
    EXPECT_EQ(bus.Open("sim:0\\MCHP_EP1", OpenAccess::Read, OpenShare::Exclusive), nullptr);
    EXPECT_EQ(bus.Open("sim:0", OpenAccess::Read, OpenShare::Shared), nullptr);  // not a bootloader
    EXPECT_EQ(bus.Open("sim:1\\MCHP_EP1", OpenAccess::Write, OpenShare::Exclusive), nullptr);
    // Releasing the handle frees its direction again.
    write.reset();
    EXPECT_NE(bus.Open("sim:0\\MCHP_EP1", OpenAccess::Write, OpenShare::Exclusive), nullptr);
}

TEST_F(SimInstrumentTest, ReadReturnsWhatFitsAndRejectsOverflow) {
    Make();
    auto write = bus.Open("sim:0\\MCHP_EP1", OpenAccess::Write, OpenShare::Exclusive);
    auto read = bus.Open("sim:0\\MCHP_EP1", OpenAccess::Read, OpenShare::Exclusive);
    const Bytes version = Version();
    std::uint8_t buffer[8] = {};
    write->Write(version.data(), version.size(), 1000);
    // An answer larger than the read fails the transfer and is used up by it. Two requests and
    // three reads show this: the second read gets the second answer, and the third finds nothing
    // and waits for its own timeout of 700 ms.
    EXPECT_EQ(read->Read(buffer, 2, 1000).status, TransferStatus::Failed);  // 4-byte answer, 2 asked
    write->Write(version.data(), version.size(), 1000);
    const TransferResult r = read->Read(buffer, 8, 1000);
    EXPECT_EQ(r.status, TransferStatus::Completed);
    EXPECT_EQ(r.bytes, 4u);
    const std::uint32_t start = clock.GetTickCount();
    EXPECT_EQ(read->Read(buffer, 4, 700).status, TransferStatus::TimedOut);
    EXPECT_EQ(clock.GetTickCount() - start, 700u);
}

TEST_F(SimInstrumentTest, ForeignDevicesAreListedButNotOpened) {
    Make();
    bus.PlugForeign(ApplicationMode, "USB\\VID_04D8&PID_0001");
    std::vector<BusDevice> listed;
    ASSERT_TRUE(bus.ListDevices(ApplicationMode, listed));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].hardwareId, SimBus::kApplicationHardwareId);
    EXPECT_EQ(listed[1].hardwareId, "USB\\VID_04D8&PID_0001");
    EXPECT_EQ(bus.Open(listed[1].path, OpenAccess::Write, OpenShare::Exclusive), nullptr);
    DeviceEntry* head = nullptr;
    // The raw listing shows both devices, but the search returns only the one whose hardware id
    // belongs to the instrument.
    EXPECT_EQ(FindDevices(bus, ApplicationMode, head), 1);
    FreeDeviceList(head);
}

TEST(SimBusRealClock, CancelEndsAPendingRead) {
    RealSimClock clock;
    SimBus bus(clock);
    bus.Plug(std::make_shared<SimInstrument>(clock, SimConfig{}));
    auto read = bus.Open("sim:0\\MCHP_EP1", OpenAccess::Read, OpenShare::Exclusive);
    ASSERT_TRUE(read);
    std::atomic<bool> done{false};
    // Starts with a value other than the expected one, so the check proves that the reader stored
    // its result. The flag is set after the status, and the status is read only after the join, so
    // the two threads do not race on it.
    TransferStatus status = TransferStatus::Completed;
    std::thread reader([&] {
        std::uint8_t buffer[4];
        // No request is sent, so no answer can end this read, and the timeout of ten minutes is
        // far longer than the test. Only the cancel brings the reader back.
        status = read->Read(buffer, 4, 600000).status;
        done = true;
    });
    // A cancel reaches only a read already waiting, so repeat it until the reader is back.
    while (!done) {
        read->Cancel();
        std::this_thread::yield();
    }
    reader.join();
    EXPECT_EQ(status, TransferStatus::Cancelled);
}

}  // namespace
}  // namespace galyx::sim
