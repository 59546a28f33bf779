// LinuxUsbBus against emulated devices: libusb talks usbfs to an umockdev
// ioctl handler, hidapi talks to a hidraw node backed by a PTY; both ends are
// answered by the simulated instrument.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "sim/SimClock.h"
#include "sim/SimInstrument.h"
#include "usb/CommandChannel.h"
#include "usb/DeviceDiscovery.h"
#include "usb/linux/LinuxUsbBus.h"
#include "usb_linux/UmockdevInstrument.h"

namespace galyx {
namespace {

using umock::UmockdevInstrument;

// Drives LinuxUsbBus, FindDevices and CommandChannel against an emulated instrument. A test on the
// shared fixture starts it with a configuration or faults, plugs in an identity, opens handles
// through the bus, then checks the transfer results and often what the instrument received. A mode
// change in the simulator does not move the emulated devices, so the tests unplug and plug them
// explicitly. The location tests build their own instruments and buses, and the bootloader fixture
// adds a pair of hidraw handles. Throughout, the testbed must exist before the bus, and handles
// must go before the bus they came from.
constexpr std::uint32_t kShortLimitMs = 50;
// For reads that an answer or another thread should end: long enough that running into the limit
// is not mistaken for the expected result.
constexpr std::uint32_t kLongLimitMs = 10000;

class UmockdevBusTest : public ::testing::Test {
protected:
    // Called by each test rather than from SetUp, because the configuration and faults must be
    // known when the instrument is built.
    void Start(sim::SimConfig config = {}, sim::SimFaults faults = {}) {
        instrument_ = std::make_shared<sim::SimInstrument>(clock_, config, faults);
        // The testbed exists before the bus creates its first libusb context.
        device_ = std::make_unique<UmockdevInstrument>(instrument_);
        bus_ = std::make_unique<LinuxUsbBus>();
    }
    // Takes things down against the order of Start: the channel's handles first, then the bus,
    // then the emulated device under it.
    void TearDown() override {
        ch.Reset();
        bus_.reset();
        device_.reset();
    }

    // Returns an empty string when nothing is found or the search fails. The path is copied out
    // before the list that holds it is freed.
    std::string FirstPath(DeviceKind kind) {
        DeviceEntry* head = nullptr;
        const int count = FindDevices(*bus_, kind, head);
        std::string path = count > 0 ? head->path : "";
        FreeDeviceList(head);
        return path;
    }

    // Needs Start and a plugged application-mode device. The path comes from FindDevices, not
    // ListDevices, because only the former adds the endpoint suffix.
    void OpenChannel() {
        const std::string path = FirstPath(ApplicationMode);
        ASSERT_FALSE(path.empty());
        ch.OpenChannel(*bus_, path, OpenShare::Exclusive);
        ASSERT_TRUE(ch.IsChannelOpen());
    }

    // Only fills in the request and its lengths; Exchange or SendCommand does the sending. The
    // four expected bytes end with the version, minor number at index 2 and major at index 3.
    void PutVersionRequest() {
        ch.commandBuffer[0] = 0x44;
        ch.commandBuffer[1] = 2;
        ch.sendLength = 2;
        ch.expectedLength = 4;
    }

    // Declared first so that it outlives the instrument, which follows this clock.
    sim::FakeSimClock clock_;
    std::shared_ptr<sim::SimInstrument> instrument_;
    std::unique_ptr<UmockdevInstrument> device_;
    std::unique_ptr<LinuxUsbBus> bus_;
    CommandChannel ch;
};

TEST_F(UmockdevBusTest, ListsApplicationModeDeviceInWindowsForm) {
    Start();
    device_->PlugApplicationMode(5);
    std::vector<BusDevice> devices;
    ASSERT_TRUE(bus_->ListDevices(ApplicationMode, devices));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].hardwareId, "USB\\VID_04D8&PID_FE0B&REV_0100");
    // The 5 is the address given when plugging. The port, 3, appears only in the location, which
    // is why the location can identify an instrument whose address has changed.
    EXPECT_EQ(devices[0].path, "usb:1:5");
    EXPECT_EQ(devices[0].location, "usb 1-3");

    DeviceEntry* head = nullptr;
    ASSERT_EQ(FindDevices(*bus_, ApplicationMode, head), 1);
    // FindDevices appends the endpoint name for application mode; the bus itself lists the bare
    // device path.
    EXPECT_EQ(head->path, "usb:1:5\\MCHP_EP1");
    EXPECT_EQ(head->location, "usb 1-3");
    FreeDeviceList(head);
    EXPECT_EQ(FindDevices(*bus_, Bootloader, head), 0);
}

TEST_F(UmockdevBusTest, ListsBootloaderAsItsHidrawNode) {
    Start();
    device_->PlugBootloader(6);
    std::vector<BusDevice> devices;
    ASSERT_TRUE(bus_->ListDevices(Bootloader, devices));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].hardwareId, "HID\\VID_04D8&PID_003C&REV_0002");
    EXPECT_EQ(devices[0].path, "/dev/hidraw0");
    EXPECT_EQ(devices[0].location, "usb 1-3") << "the location of the USB device the node belongs to";

    DeviceEntry* head = nullptr;
    ASSERT_EQ(FindDevices(*bus_, Bootloader, head), 1);
    // A hidraw node gets no endpoint suffix, unlike the application-mode path.
    EXPECT_EQ(head->path, "/dev/hidraw0");
    FreeDeviceList(head);
    // The bootloader's USB device is on the bus too, but is not the application identity.
    EXPECT_EQ(FindDevices(*bus_, ApplicationMode, head), 0);
}

// The location of the only device of `kind` on `bus`, lowered as FindDevices gives it.
std::string OnlyLocation(IDeviceBus& bus, DeviceKind kind) {
    DeviceEntry* head = nullptr;
    const int count = FindDevices(bus, kind, head);
    // Any count but one becomes text, such as "(0 devices)", so a failed comparison shows what was
    // found, and `head` is not touched when the list is empty.
    std::string location = count == 1 ? head->location : "(" + std::to_string(count) + " devices)";
    FreeDeviceList(head);
    return location;
}

TEST(UmockdevLocation, AnInstrumentAndItsBootloaderHaveTheLocationOfTheirPort) {
    // Straight on the root hub, behind one hub, behind two.
    for (const char* port : {"4", "2.3", "1.4.2"}) {
        SCOPED_TRACE(port);
        sim::FakeSimClock clock;
        auto instrument = std::make_shared<sim::SimInstrument>(clock, sim::SimConfig{});
        UmockdevInstrument device(instrument, port);
        // Declared after the device, so the bus is destroyed first in each round.
        LinuxUsbBus bus;
        const std::string expected = std::string("usb 1-") + port;
        device.PlugApplicationMode();
        EXPECT_EQ(OnlyLocation(bus, ApplicationMode), expected);
        device.UnplugApplicationMode();
        device.PlugBootloader();
        EXPECT_EQ(OnlyLocation(bus, Bootloader), expected);
        device.UnplugBootloader();
        EXPECT_EQ(OnlyLocation(bus, Bootloader), "(0 devices)");
    }
}

TEST(UmockdevLocation, InstrumentsBehindDifferentHubsHaveDifferentLocations) {
    // The same bus and the same last port number, behind two hubs.
    sim::FakeSimClock clock;
    // Both instruments share one testbed so that a single bus sees them together. It is declared
    // before them and therefore released after them.
    std::unique_ptr<UMockdevTestbed, decltype(&g_object_unref)> testbed(umockdev_testbed_new(),
                                                                        &g_object_unref);
    auto first = std::make_shared<sim::SimInstrument>(clock, sim::SimConfig{});
    auto second = std::make_shared<sim::SimInstrument>(clock, sim::SimConfig{});
    UmockdevInstrument a(first, testbed.get(), "2.3", 0);
    // The hidraw number must differ from the first instrument's, since both nodes live in the same
    // /dev.
    UmockdevInstrument b(second, testbed.get(), "3.3", 1);
    LinuxUsbBus bus;

    // Each entry as (location, path), in the list's order.
    auto listed = [&](DeviceKind kind) {
        std::vector<std::pair<std::string, std::string>> out;
        DeviceEntry* head = nullptr;
        FindDevices(bus, kind, head);
        // The strings are copied here because the entries are freed before the lambda returns.
        for (const DeviceEntry* e = head; e; e = e->next) out.emplace_back(e->location, e->path);
        FreeDeviceList(head);
        return out;
    };
    using Listing = std::vector<std::pair<std::string, std::string>>;

    a.PlugApplicationMode(5);
    b.PlugApplicationMode(7);
    // Both ports end in 3, so a location made from the last port number alone would be the same
    // for the two. The comparison also fixes the order of the list.
    EXPECT_EQ(listed(ApplicationMode),
              (Listing{{"usb 1-2.3", "usb:1:5\\MCHP_EP1"}, {"usb 1-3.3", "usb:1:7\\MCHP_EP1"}}));
    a.UnplugApplicationMode();
    b.UnplugApplicationMode();
    a.PlugBootloader(6);
    b.PlugBootloader(8);
    EXPECT_EQ(listed(Bootloader), (Listing{{"usb 1-2.3", "/dev/hidraw0"}, {"usb 1-3.3", "/dev/hidraw1"}}));
}

TEST_F(UmockdevBusTest, VersionExchangeThroughTheCommandChannel) {
    sim::SimConfig config;
    config.version = MakeFirmwareVersion(2, 7);
    Start(config);
    device_->PlugApplicationMode();
    OpenChannel();
    PutVersionRequest();
    ASSERT_TRUE(ch.Exchange());
    // The minor number comes first: version 2.7 arrives as 7, then 2.
    EXPECT_EQ(ch.answerBuffer[2], 7);
    EXPECT_EQ(ch.answerBuffer[3], 2);
    const auto requests = device_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Just the two bytes of sendLength went out, not the whole command buffer.
    EXPECT_EQ(requests[0], (std::vector<std::uint8_t>{0x44, 0x02}));
}

TEST_F(UmockdevBusTest, SilentInstrumentTimesOutAndLeavesTheBufferAlone) {
    sim::SimFaults faults;
    // With this fault even the first request stays unanswered.
    faults.silentAfter = 1;
    Start({}, faults);
    device_->PlugApplicationMode();
    OpenChannel();
    PutVersionRequest();
    // Sent without Exchange so that the test can do the read itself, with its own buffer and a
    // short limit.
    ASSERT_TRUE(ch.SendCommand(2));
    std::uint8_t answer[64];
    std::memset(answer, 0xA5, sizeof answer);
    const TransferResult r = ch.readHandle->Read(answer, 4, kShortLimitMs);
    EXPECT_EQ(r.status, TransferStatus::TimedOut);
    EXPECT_EQ(r.bytes, 0u);
    // Checks all 64 bytes, not only the four asked for, so a stray write further on is noticed
    // too.
    EXPECT_TRUE(std::all_of(answer, answer + 64, [](std::uint8_t b) { return b == 0xA5; }));
    // The timed-out transfer was discarded; the handle still works.
    EXPECT_EQ(ch.writeHandle->Write(ch.commandBuffer, 2, kShortLimitMs).status,
              TransferStatus::Completed);
    EXPECT_TRUE(ch.IsChannelOpen());
}

TEST_F(UmockdevBusTest, ShortAnswerIsCompletedWithItsCountAndFailsTheExchange) {
    sim::SimFaults faults;
    faults.shortAnswer = 1;
    Start({}, faults);
    device_->PlugApplicationMode();
    OpenChannel();
    PutVersionRequest();
    // The fill value tells bytes that arrived from bytes that were never stored.
    std::memset(ch.answerBuffer, 0xEE, sizeof ch.answerBuffer);
    // The instrument sends three bytes where expectedLength is 4. The exchange counts that as a
    // failure even though the transfer itself completes.
    EXPECT_FALSE(ch.Exchange());
    // Only the three bytes that came were stored.
    EXPECT_NE(ch.answerBuffer[2], 0xEE);
    EXPECT_EQ(ch.answerBuffer[3], 0xEE);

    // The fault covers one answer only, so the second request gets its full four bytes, which
    // shows that a short answer leaves the channel usable.
    PutVersionRequest();
    ASSERT_TRUE(ch.SendCommand(2));
    std::uint8_t answer[8] = {};
    const TransferResult r = ch.readHandle->Read(answer, 4, kShortLimitMs);
    EXPECT_EQ(r.status, TransferStatus::Completed);
    EXPECT_EQ(r.bytes, 4u);
}

TEST_F(UmockdevBusTest, AnswerLongerThanAskedFailsWithoutTouchingTheBuffer) {
    Start();
    device_->PlugApplicationMode();
    OpenChannel();
    // Five bytes against a read of four.
    device_->OverrideNextAnswer({1, 2, 3, 4, 5});
    PutVersionRequest();
    ASSERT_TRUE(ch.SendCommand(2));
    // Larger than the read asks for, so a fifth byte would land inside the array and be seen by
    // the check below.
    std::uint8_t answer[8];
    std::memset(answer, 0x5A, sizeof answer);
    const TransferResult r = ch.readHandle->Read(answer, 4, kShortLimitMs);
    EXPECT_EQ(r.status, TransferStatus::Failed);
    // Not even the first four bytes may be delivered: an overlong answer is refused whole.
    EXPECT_TRUE(std::all_of(answer, answer + 8, [](std::uint8_t b) { return b == 0x5A; }));
}

TEST_F(UmockdevBusTest, DeviceVanishingDuringAReadReportsGone) {
    sim::SimFaults faults;
    faults.silentAfter = 1;
    Start({}, faults);
    device_->PlugApplicationMode();
    OpenChannel();
    TransferResult result;
    std::uint8_t answer[64] = {};
    // Read blocks, so it runs on its own thread while this one removes the device. No request was
    // sent, so no answer can end it early.
    std::thread reader([&] { result = ch.readHandle->Read(answer, 4, kLongLimitMs); });
    // Without this wait the device could vanish before the read was submitted, and the test would
    // not cover a transfer in flight.
    ASSERT_TRUE(device_->WaitForPendingReads(1));
    device_->UnplugApplicationMode();
    // `result` is written by the reader thread and may be looked at only after the join.
    reader.join();
    EXPECT_EQ(result.status, TransferStatus::Gone);
    EXPECT_EQ(ch.writeHandle->Write(ch.commandBuffer, 2, kShortLimitMs).status, TransferStatus::Gone);
    std::vector<BusDevice> devices;
    // A device that has gone is not an enumeration error: the listing succeeds and is empty.
    EXPECT_TRUE(bus_->ListDevices(ApplicationMode, devices));
    EXPECT_TRUE(devices.empty());
}

TEST_F(UmockdevBusTest, CancelFromAnotherThreadEndsAPendingRead) {
    Start();
    device_->PlugApplicationMode();
    OpenChannel();
    TransferResult result;
    std::uint8_t answer[64] = {};
    std::thread reader([&] { result = ch.readHandle->Read(answer, 4, kLongLimitMs); });
    ASSERT_TRUE(device_->WaitForPendingReads(1));
    // The wait above makes sure that Cancel meets a read already pending at the device.
    ch.readHandle->Cancel();
    reader.join();
    EXPECT_EQ(result.status, TransferStatus::Cancelled);
    // The cancellation completed; the pipe carries the next exchange normally.
    PutVersionRequest();
    // If the cancelled read were still queued, it could swallow this answer.
    EXPECT_TRUE(ch.Exchange());
}

TEST_F(UmockdevBusTest, EachDirectionOpensOnlyOnce) {
    Start();
    device_->PlugApplicationMode();
    const std::string path = FirstPath(ApplicationMode);
    auto writer = bus_->Open(path, OpenAccess::Write, OpenShare::Exclusive);
    ASSERT_NE(writer, nullptr);
    // The write direction is taken until `writer` is released.
    EXPECT_EQ(bus_->Open(path, OpenAccess::Write, OpenShare::Exclusive), nullptr);
    // Exclusive applies to each direction separately, so a reader can be opened beside the writer.
    auto reader = bus_->Open(path, OpenAccess::Read, OpenShare::Exclusive);
    ASSERT_NE(reader, nullptr);
    writer.reset();
    // Releasing the handle gives its direction back at once.
    writer = bus_->Open(path, OpenAccess::Write, OpenShare::Exclusive);
    EXPECT_NE(writer, nullptr);
    // A handle only moves data its own way.
    std::uint8_t byte = 0;
    EXPECT_EQ(reader->Write(&byte, 1, kShortLimitMs).status, TransferStatus::Failed);
    EXPECT_EQ(writer->Read(&byte, 1, kShortLimitMs).status, TransferStatus::Failed);
}

TEST_F(UmockdevBusTest, RestartRequestLeadsToTheBootloaderIdentity) {
    sim::SimConfig config;
    // Simulated milliseconds: Advance passes all 22 seconds without real waiting.
    config.bootloaderDelayMs = 22000;
    Start(config);
    device_->PlugApplicationMode();
    OpenChannel();
    ch.commandBuffer[0] = 0xB0;
    ch.commandBuffer[1] = 2;
    ASSERT_TRUE(ch.SendCommand(2));
    // Closed before the device is unplugged below, so no handle is left on a device that has gone.
    ch.CloseChannel();
    clock_.Advance(config.bootloaderDelayMs);
    ASSERT_EQ(instrument_->CurrentMode(), sim::SimInstrument::Mode::Bootloader);
    // The simulator has changed mode, but the emulated bus still shows the old identity until it
    // is swapped here.
    device_->UnplugApplicationMode();
    device_->PlugBootloader();

    DeviceEntry* head = nullptr;
    EXPECT_EQ(FindDevices(*bus_, ApplicationMode, head), 0);
    ASSERT_EQ(FindDevices(*bus_, Bootloader, head), 1);
    EXPECT_EQ(head->path, "/dev/hidraw0");
    FreeDeviceList(head);
}

// Tests here call StartBootloader in place of Start. It leaves a writer and a reader on the same
// hidraw node, both opened shared.
class UmockdevBootloaderTest : public UmockdevBusTest {
protected:
    void StartBootloader() {
        Start();
        // Bring the instrument into its bootloader the way the update does.
        const std::uint8_t restart[] = {0xB0, 2};
        // Handed straight to the simulator, so no application-mode device has to be plugged in or
        // opened first.
        instrument_->HandleAppRequest(restart, sizeof restart);
        clock_.Advance(instrument_->Config().bootloaderDelayMs);
        ASSERT_EQ(instrument_->CurrentMode(), sim::SimInstrument::Mode::Bootloader);
        device_->PlugBootloader();
        const std::string path = FirstPath(Bootloader);
        ASSERT_FALSE(path.empty());
        writer_ = bus_->Open(path, OpenAccess::Write, OpenShare::Shared);
        reader_ = bus_->Open(path, OpenAccess::Read, OpenShare::Shared);
        ASSERT_NE(writer_, nullptr);
        ASSERT_NE(reader_, nullptr);
    }
    // The handles go before the base class destroys the bus and the emulated device.
    void TearDown() override {
        writer_.reset();
        reader_.reset();
        UmockdevBusTest::TearDown();
    }
    std::unique_ptr<IDeviceHandle> writer_;
    std::unique_ptr<IDeviceHandle> reader_;
};

TEST_F(UmockdevBootloaderTest, QueryReportGetsA65ByteAnswerWithReportIdZero) {
    StartBootloader();
    // One report id byte, zero, followed by 64 bytes of report, so the command sits at index 1.
    std::uint8_t query[65] = {};
    query[1] = 2;  // BL_QUERY_DEVICE
    const TransferResult w = writer_->Write(query, sizeof query, 1000);
    ASSERT_EQ(w.status, TransferStatus::Completed);
    EXPECT_EQ(w.bytes, 65u);

    std::uint8_t answer[65];
    std::memset(answer, 0xCC, sizeof answer);
    const TransferResult r = reader_->Read(answer, sizeof answer, kLongLimitMs);
    ASSERT_EQ(r.status, TransferStatus::Completed);
    ASSERT_EQ(r.bytes, 65u);
    const sim::SimConfig& config = instrument_->Config();
    // The answer also counts 65 bytes with the id in front, which shifts the report's own fields
    // by one: its second byte is at index 2.
    EXPECT_EQ(answer[0], 0);
    EXPECT_EQ(answer[2], config.bytesPerPacket);
    EXPECT_EQ(answer[3], config.family);
    ASSERT_FALSE(config.regions.empty());
    EXPECT_EQ(answer[4], config.regions[0].type);
    std::uint32_t address = 0;
    // The address is little-endian at indexes 5 to 8: bytes 00 20 00 00 give 0x2000.
    for (int i = 0; i < 4; ++i) address |= static_cast<std::uint32_t>(answer[5 + i]) << (8 * i);
    EXPECT_EQ(address, config.regions[0].address);
    // The instrument received the report exactly as written.
    const auto transcript = instrument_->Transcript();
    ASSERT_FALSE(transcript.empty());
    EXPECT_EQ(transcript.back().bytes, std::vector<std::uint8_t>(query, query + 65));
}

TEST_F(UmockdevBootloaderTest, UnansweredReadTimesOutOrIsCancelled) {
    StartBootloader();
    std::uint8_t answer[65] = {};
    // No query was written, so the node has nothing to deliver.
    EXPECT_EQ(reader_->Read(answer, sizeof answer, kShortLimitMs).status, TransferStatus::TimedOut);

    TransferResult result;
    std::thread waiter([&] { result = reader_->Read(answer, sizeof answer, kLongLimitMs); });
    // Nothing waits for the read to be pending here, so Cancelled is expected whether Cancel comes
    // before the read or during it.
    reader_->Cancel();
    waiter.join();
    EXPECT_EQ(result.status, TransferStatus::Cancelled);
}

}  // namespace
}  // namespace galyx
