/*
 * Checks how a bus enumeration becomes a linked list of the devices with the wanted identity.
 * Fixed tables cover the matching, path and location rules, and a simulated bus covers instruments
 * that change from application to bootloader mode. The search sets the head pointer and returns
 * the count; the list then belongs to the caller until it is freed, so tests copy or check what
 * they need first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/SimBus.h"
#include "usb/DeviceDiscovery.h"

namespace galyx {
namespace {

// A bus that reports a fixed enumeration, possibly ending in an error.
class TableBus final : public IDeviceBus {
public:
    std::vector<BusDevice> application;
    std::vector<BusDevice> bootloader;
    bool fails = false;  // the enumeration breaks off after reporting its devices
    // Counts the enumerations, so a test can show that the bus was not asked at all.
    int listings = 0;

    // Replaces the contents of out and fills it even when the result is false, so a caller sees
    // devices together with a failure. Any kind other than ApplicationMode gets the bootloader
    // table.
    bool ListDevices(DeviceKind kind, std::vector<BusDevice>& out) override {
        ++listings;
        out = kind == ApplicationMode ? application : bootloader;
        return !fails;
    }
    // Discovery works from the listing alone, so no test here needs a handle.
    std::unique_ptr<IDeviceHandle> Open(const std::string&, OpenAccess, OpenShare, OpenError* = nullptr) override {
        return nullptr;
    }
};

// Copies the nodes with a null next pointer, so the copies stay usable after the list is freed.
// The list itself is not freed, and a null head gives an empty result.
std::vector<DeviceEntry> Collect(DeviceEntry* head) {
    std::vector<DeviceEntry> entries;
    for (DeviceEntry* e = head; e; e = e->next) entries.push_back({e->path, e->location, e->serial, nullptr});
    return entries;
}

// Both ids carry a revision at the end, which the expected matches below have to tolerate.
constexpr const char* kApp = "USB\\VID_04D8&PID_FE0B&REV_0100";
constexpr const char* kBoot = "HID\\VID_04D8&PID_003C&REV_0002";

struct DiscoveryCase {
    const char* name;
    int kind;
    std::vector<BusDevice> application;
    std::vector<BusDevice> bootloader;
    // The devices in the tables are still reported before the enumeration fails.
    bool enumerationFails;
    std::vector<std::string> paths;      // expected, in order
    std::vector<std::string> locations;  // expected, in order
};

class FindDevicesTable : public ::testing::TestWithParam<DiscoveryCase> {};

TEST_P(FindDevicesTable, ListsMatchingDevicesInEnumerationOrder) {
    const DiscoveryCase& c = GetParam();
    TableBus bus;
    bus.application = c.application;
    bus.bootloader = c.bootloader;
    bus.fails = c.enumerationFails;
    DeviceEntry stale;
    DeviceEntry* head = &stale;  // must be overwritten on every path
    const int count = FindDevices(bus, c.kind, head);
    // Stops the test at once if head was left alone, since the code below would otherwise pass a
    // stack object to FreeDeviceList.
    ASSERT_NE(head, &stale);

    EXPECT_EQ(count, static_cast<int>(c.paths.size()));
    const std::vector<DeviceEntry> entries = Collect(head);
    // Must end the test on a mismatch, because the loop indexes the expected vectors by the number
    // of entries found.
    ASSERT_EQ(entries.size(), c.paths.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].path, c.paths[i]) << i;
        EXPECT_EQ(entries[i].location, c.locations[i]) << i;
    }
    if (c.paths.empty()) {
        EXPECT_EQ(head, nullptr);
    }
    FreeDeviceList(head);
    EXPECT_EQ(head, nullptr);
}

// Application paths gain the suffix \MCHP_EP1, so p1 becomes p1\MCHP_EP1, while bootloader paths
// stay as reported. Locations are lowered: Port_#0001.Hub_#0003 becomes port_#0001.hub_#0003. The
// order is that of the enumeration, so z-last-plugged stays ahead of a-first-plugged. A device
// with an empty path is left out rather than listed as the bare suffix, and a failed enumeration
// discards even the two matches it reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindDevicesTable,
    ::testing::Values(
        DiscoveryCase{"NoDevice", ApplicationMode, {}, {}, false, {}, {}},
        DiscoveryCase{"UpperCaseIdWithRevisionMatches",
                      ApplicationMode,
                      {{kApp, "Port_#0001.Hub_#0003", "\\\\?\\usb#VID_04D8&PID_FE0B#A1", {}}},
                      {},
                      false,
                      {"\\\\?\\usb#VID_04D8&PID_FE0B#A1\\MCHP_EP1"},
                      {"port_#0001.hub_#0003"}},
        DiscoveryCase{"NonMatchingDeviceSkipped",
                      ApplicationMode,
                      {{kApp, "A", "p1", {}}, {"USB\\VID_1234&PID_5678", "B", "p2", {}}, {kApp, "C", "p3", {}}},
                      {},
                      false,
                      {"p1\\MCHP_EP1", "p3\\MCHP_EP1"},
                      {"a", "c"}},
        DiscoveryCase{"EnumerationErrorAfterMatchesGivesNothing",
                      ApplicationMode,
                      {{kApp, "A", "p1", {}}, {kApp, "B", "p2", {}}},
                      {},
                      true,
                      {},
                      {}},
        DiscoveryCase{"TwoDevicesInEnumerationOrder",
                      Bootloader,
                      {},
                      {{kBoot, "Second", "z-last-plugged", {}}, {kBoot, "First", "a-first-plugged", {}}},
                      false,
                      {"z-last-plugged", "a-first-plugged"},
                      {"second", "first"}},
        DiscoveryCase{
            "BootloaderPathIsPlain", Bootloader, {}, {{kBoot, "", "hid-path", {}}}, false, {"hid-path"}, {""}},
        DiscoveryCase{
            "OtherIdentityNotListed", Bootloader, {{kApp, "A", "p1", {}}}, {{kApp, "A", "p1", {}}}, false, {}, {}},
        DiscoveryCase{"DeviceWithoutPathSkipped",
                      ApplicationMode,
                      {{kApp, "A", "", {}}, {kApp, "B", "p2", {}}},
                      {},
                      false,
                      {"p2\\MCHP_EP1"},
                      {"b"}}),
    [](const ::testing::TestParamInfo<DiscoveryCase>& info) { return std::string(info.param.name); });

TEST(FindDevices, TheSerialNumberComesThroughAsReported) {
    TableBus bus;
    bus.application = {{kApp, "A", "p1", "GLX00007"}, {kApp, "B", "p2", {}}};
    // This form returns a vector, so there is no list to free. A device without a serial number
    // stays in the result with an empty one.
    const std::vector<FoundDevice> found = ListDevices(bus, ApplicationMode);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].serial, "GLX00007") << "kept as the device gives it, not lowered";
    EXPECT_EQ(found[1].serial, "");
}

TEST(FindDevices, KindTwoListsNothing) {
    TableBus bus;
    bus.application = {{kApp, "A", "p1", {}}};
    bus.bootloader = {{kBoot, "A", "p1", {}}};
    DeviceEntry* head = nullptr;
    // Both tables hold a matching device, so treating an unknown kind as one of the two modes
    // would give 1 here. The kind is rejected before the bus is asked, as the zero listings show.
    EXPECT_EQ(FindDevices(bus, 2, head), 0);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(FindDevices(bus, -1, head), 0);
    EXPECT_EQ(bus.listings, 0);
}

TEST(FindDevices, FreeDeviceListOnEmptyHead) {
    DeviceEntry* head = nullptr;
    FreeDeviceList(head);
    EXPECT_EQ(head, nullptr);
}

// Over the simulated bus: each identity is listed on its own, foreign devices
// of the class are skipped, and a failed enumeration yields nothing.
TEST(FindDevices, SimulatedBusListsEachIdentityApart) {
    sim::FakeSimClock clock;
    sim::SimBus bus(clock);
    sim::SimConfig config;
    // The clock is advanced by the same 100 ms below, which completes the change to the
    // bootloader.
    config.bootloaderDelayMs = 100;
    bus.Plug(std::make_shared<sim::SimInstrument>(clock, config));
    bus.PlugForeign(ApplicationMode, "USB\\VID_04D8&PID_000A&REV_0001");
    bus.Plug(std::make_shared<sim::SimInstrument>(clock, config));
    const std::uint8_t restart[] = {0xB0, 2};
    // Instruments are numbered without the foreign device: the third device plugged in is
    // instrument 1, and its path is sim:1.
    bus.Instrument(1)->HandleAppRequest(restart, sizeof restart);
    clock.Advance(100);

    DeviceEntry* head = nullptr;
    ASSERT_EQ(FindDevices(bus, ApplicationMode, head), 1);
    EXPECT_EQ(head->path, "sim:0\\MCHP_EP1");
    EXPECT_EQ(head->location, "usb 1-1");
    // FindDevices overwrites head without freeing what it pointed to, so each list has to be
    // released before head is used again.
    FreeDeviceList(head);

    ASSERT_EQ(FindDevices(bus, Bootloader, head), 1);
    EXPECT_EQ(head->path, "sim:1");
    FreeDeviceList(head);

    bus.FailNextListing();
    EXPECT_EQ(FindDevices(bus, ApplicationMode, head), 0);
    EXPECT_EQ(head, nullptr);
    // The scripted failure applies to one listing only; the next one finds the remaining
    // application device again.
    EXPECT_EQ(FindDevices(bus, ApplicationMode, head), 1);
    FreeDeviceList(head);
}

TEST(FindDevices, SimulatedInstrumentsKeepTheirLocationInBothModes) {
    sim::FakeSimClock clock;
    sim::SimBus bus(clock);
    sim::SimConfig config;
    config.bootloaderDelayMs = 100;
    bus.Plug(std::make_shared<sim::SimInstrument>(clock, config));
    // The revision differs from the one in kBoot, yet the device is expected in the bootloader
    // list: the revision takes no part in the match.
    bus.PlugForeign(Bootloader, "HID\\VID_04D8&PID_003C&REV_0001");
    // Changing the config after the first Plug affects only the second instrument; the first still
    // reports usb 1-1.
    config.location = "USB 3-1.2";
    bus.Plug(std::make_shared<sim::SimInstrument>(clock, config));

    // Copies the location texts before freeing the list, so each call leaves nothing behind and
    // the results can be compared later.
    auto locations = [&](DeviceKind kind) {
        std::vector<std::string> out;
        DeviceEntry* head = nullptr;
        FindDevices(bus, kind, head);
        for (const DeviceEntry* e = head; e; e = e->next) out.push_back(e->location);
        FreeDeviceList(head);
        return out;
    };
    using Texts = std::vector<std::string>;
    // The foreign device matches the bootloader's identity; it is on another bus.
    EXPECT_EQ(locations(Bootloader), Texts{"usb 2-1"});
    EXPECT_EQ(locations(ApplicationMode), (Texts{"usb 1-1", "usb 3-1.2"}));
    const std::uint8_t restart[] = {0xB0, 2};
    bus.Instrument(0)->HandleAppRequest(restart, sizeof restart);
    bus.Instrument(1)->HandleAppRequest(restart, sizeof restart);
    // A single step covers both restarts, as both were requested at the same simulated time with
    // the same delay.
    clock.Advance(100);
    EXPECT_EQ(locations(ApplicationMode), Texts{});
    // The foreign device stands between the two instruments because the listing follows the order
    // of plugging in, not the order in which devices entered bootloader mode.
    EXPECT_EQ(locations(Bootloader), (Texts{"usb 1-1", "usb 2-1", "usb 3-1.2"}));
}

}  // namespace
}  // namespace galyx
