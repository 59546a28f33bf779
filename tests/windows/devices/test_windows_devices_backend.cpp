// The Windows USB backend against emulated instrument devices: SetupAPI
// discovery of both identities with their locations, the endpoint pipe's
// overlapped transfers with their time limit and CancelIo, and the HID
// bootloader's reports, what a transfer reports when the device leaves, and
// each device listed with its own identity.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "protocol/InstrumentCommands.h"
#include "usb/CommandChannel.h"
#include "usb/DeviceDiscovery.h"
#include "usb/windows/WindowsDeviceBus.h"
#include "windows/devices/DevicesFixture.h"

namespace galyx::devices {
namespace {

std::vector<FoundDevice> Listed(IDeviceBus& bus, DeviceKind kind) { return ListDevices(bus, kind); }

// The emulated instruments' own entries (Wine has HID devices of its own).
std::vector<FoundDevice> Ours(IDeviceBus& bus, DeviceKind kind) {
    std::vector<FoundDevice> ours;
    for (const FoundDevice& d : Listed(bus, kind))
        if (d.location.find("usbroot") != std::string::npos) ours.push_back(d);
    return ours;
}

class WindowsBackendOnDevices : public DevicesTest {
protected:
    WindowsDeviceBus bus_;
};

TEST_F(WindowsBackendOnDevices, EachIdentityIsListedWithItsPortsLocationAndThePathThatOpensIt) {
    Plug(QuickInstrument(), {}, 3, L"GX0003");
    sim::SimConfig waiting = QuickInstrument();
    waiting.startInBootloader = true;
    Plug(waiting, {}, 4, L"GX0004");

    const auto application = Ours(bus_, ApplicationMode);
    ASSERT_EQ(application.size(), 1u);
    EXPECT_EQ(application[0].location, "pciroot(0)#pci(1400)#usbroot(0)#usb(3)");
    EXPECT_EQ(application[0].serial, "GX0003");
    EXPECT_EQ(application[0].path,
              "\\\\?\\root#vid_04d8&pid_fe0b#gx0003#{5354fa28-6d14-4e35-a1f5-75bb54e6030f}"
              "\\MCHP_EP1");

    const auto bootloader = Ours(bus_, Bootloader);
    ASSERT_EQ(bootloader.size(), 1u);
    EXPECT_EQ(bootloader[0].location, "pciroot(0)#pci(1400)#usbroot(0)#usb(4)");
    EXPECT_EQ(bootloader[0].serial, "GX0004") << "the HID node's USB device's";
    EXPECT_EQ(bootloader[0].path,
              "\\\\?\\hid#vid_04d8&pid_003c#gx0004#{4d1e55b2-f16f-11cf-88cb-001111000030}");
}

// A device without a serial number: the USB stack makes up its instance,
// and neither identity reports a serial.
TEST_F(WindowsBackendOnDevices, AnInstanceTheUsbStackMadeUpIsNoSerialNumberInEitherIdentity) {
    Plug(QuickInstrument(), {}, 3, L"5&1F2E3D&0&3");
    sim::SimConfig waiting = QuickInstrument();
    waiting.startInBootloader = true;
    Plug(waiting, {}, 4, L"5&1F2E3D&0&4");
    const auto application = Ours(bus_, ApplicationMode);
    const auto bootloader = Ours(bus_, Bootloader);
    ASSERT_EQ(application.size(), 1u);
    ASSERT_EQ(bootloader.size(), 1u);
    EXPECT_EQ(application[0].serial, "");
    EXPECT_EQ(bootloader[0].serial, "");
    EXPECT_EQ(bootloader[0].location, "pciroot(0)#pci(1400)#usbroot(0)#usb(4)");
}

TEST_F(WindowsBackendOnDevices, AnExchangeGoesThroughThePipeAndAnUnansweredReadEndsAtItsLimit) {
    sim::SimFaults faults;
    faults.silentAfter = 2;  // the second request gets no answer
    Plug(QuickInstrument(), faults, 3, L"GX0003");
    const auto found = Ours(bus_, ApplicationMode);
    ASSERT_EQ(found.size(), 1u);

    CommandChannel channel;
    channel.OpenChannel(bus_, found[0].path, OpenShare::Exclusive);
    ASSERT_TRUE(channel.IsChannelOpen()) << DescribeOpenError(channel.openError);
    FirmwareVersion version = 0;
    ASSERT_TRUE(QueryFirmwareVersion(channel, version)) << DescribeTransferFault(channel.lastFault);
    EXPECT_EQ(version, MakeFirmwareVersion(1, 50));

    EXPECT_FALSE(QueryFirmwareVersion(channel, version));
    EXPECT_EQ(DescribeTransferFault(channel.lastFault), "no answer within 1 s");
    EXPECT_TRUE(channel.IsChannelOpen()) << "a failed exchange leaves the channel open";
    // CancelIo gave the read back: the same handles still carry a request.
    EXPECT_TRUE(channel.SendCommand(2));
}

TEST_F(WindowsBackendOnDevices, TheBootloaderTakesWholeReportsAndAnswersItsQuery) {
    sim::SimConfig waiting = QuickInstrument();
    waiting.startInBootloader = true;
    EmulatedInstrument& device = Plug(waiting, {}, 4, L"GX0004");
    const auto found = Ours(bus_, Bootloader);
    ASSERT_EQ(found.size(), 1u);

    CommandChannel channel;
    channel.OpenChannel(bus_, found[0].path, OpenShare::Shared);
    ASSERT_TRUE(channel.IsChannelOpen()) << DescribeOpenError(channel.openError);
    std::uint8_t query[65] = {0, 2};
    const TransferResult written = channel.WriteReport(query, sizeof query, 1000);
    EXPECT_EQ(written.status, TransferStatus::Completed);
    EXPECT_EQ(written.bytes, 65u) << "a HID write counts the report-id byte";
    std::uint8_t answer[65] = {};
    const TransferResult read = channel.ReadReport(answer, sizeof answer, 1000);
    ASSERT_EQ(read.status, TransferStatus::Completed);
    EXPECT_EQ(read.bytes, 65u);
    EXPECT_EQ(answer[0], 0) << "report id";
    EXPECT_EQ(answer[1], 2) << "the query's echo";
    EXPECT_EQ(answer[2], device.Instrument().Config().bytesPerPacket);
    ASSERT_EQ(device.Instrument().Transcript().size(), 1u);
    EXPECT_EQ(device.Instrument().Transcript()[0].bytes, std::vector<std::uint8_t>(query, query + 65));
}

// A device that leaves the bus while a transfer waits, and the transfers on
// its handles afterwards: each reports the device gone, in both identities.
class RemovedDuringATransfer : public WindowsBackendOnDevices, public ::testing::WithParamInterface<bool> {};

TEST_P(RemovedDuringATransfer, ThePendingReadAndEveryLaterTransferReportTheDeviceGone) {
    const bool bootloader = GetParam();
    sim::SimConfig config = QuickInstrument();
    config.startInBootloader = bootloader;
    EmulatedInstrument& device = Plug(config, {}, 3, L"GX0003");
    const DeviceKind kind = bootloader ? Bootloader : ApplicationMode;
    const auto found = Ours(bus_, kind);
    ASSERT_EQ(found.size(), 1u);
    CommandChannel channel;
    channel.OpenChannel(bus_, found[0].path, bootloader ? OpenShare::Shared : OpenShare::Exclusive);
    ASSERT_TRUE(channel.IsChannelOpen());

    std::thread unplug([&] { device.Instrument().Unplug(); });
    std::uint8_t answer[65] = {};
    // Nothing was asked, so nothing comes but the removal (the limit is a safety net).
    const TransferResult read = channel.ReadReport(answer, sizeof answer, 20000);
    unplug.join();
    EXPECT_EQ(read.status, TransferStatus::Gone);
    ASSERT_TRUE(device.WaitUntilUnplugged(10000));

    std::uint8_t request[65] = {0, 2};
    const TransferResult written = channel.WriteReport(request, bootloader ? 65 : 2, 1000);
    EXPECT_EQ(written.status, TransferStatus::Gone);
    EXPECT_EQ(DescribeTransferFault(channel.lastFault), "the device was disconnected");
    EXPECT_TRUE(Ours(bus_, kind).empty()) << "a device that left is not listed";
}

INSTANTIATE_TEST_SUITE_P(Identity, RemovedDuringATransfer, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Bootloader" : "ApplicationMode";
                         });

// Wine keeps a removed HID device's element in the device set, though not its
// interface: every interface must come with its own device's hardware ID and
// location, and the removed bootloader must not be listed in another's place.
TEST_F(WindowsBackendOnDevices, AfterABootloaderLeavesEveryOtherHidDeviceKeepsItsOwnIdentity) {
    std::vector<BusDevice> before;
    ASSERT_TRUE(bus_.ListDevices(Bootloader, before));
    sim::SimConfig waiting = QuickInstrument();
    waiting.startInBootloader = true;
    EmulatedInstrument& device = Plug(waiting, {}, 4, L"GX0004");
    device.Instrument().Unplug();
    ASSERT_TRUE(device.WaitUntilUnplugged(10000));
    std::vector<BusDevice> after;
    ASSERT_TRUE(bus_.ListDevices(Bootloader, after));
    auto key = [](const BusDevice& d) { return d.hardwareId + "|" + d.location + "|" + d.path; };
    std::vector<std::string> a, b;
    for (const BusDevice& d : before) a.push_back(key(d));
    for (const BusDevice& d : after) b.push_back(key(d));
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(b, a);
}

}  // namespace
}  // namespace galyx::devices
