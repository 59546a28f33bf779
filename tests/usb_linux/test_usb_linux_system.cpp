// The backend on the machine as it is: whatever USB support it has, listing
// must succeed quietly and opening nonsense must fail cleanly.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <vector>

#include "usb/DeviceDiscovery.h"
#include "usb/linux/LinuxUsbBus.h"
#include "usb/SystemDeviceBus.h"

namespace galyx {
namespace {

// Checks the parts of the Linux backend that need no emulated device. The first tests go through
// bus objects, made by the factory or directly, and assume nothing about which devices the host
// has attached. The others call the free functions that parse paths, build port locations and
// format hardware ids, and compare them with fixed expectations. No state is shared: a test that
// needs a bus makes its own.
TEST(LinuxUsbBusSystem, ListingBothIdentitiesSucceedsWithoutUsbSupport) {
    auto bus = CreateSystemDeviceBus();
    ASSERT_NE(bus, nullptr);
    for (DeviceKind kind : {ApplicationMode, Bootloader}) {
        // Seeded so that a listing which returns true but leaves the caller's vector as it was
        // gets caught.
        std::vector<BusDevice> devices{{"stale", "stale", "stale", "stale"}};
        EXPECT_TRUE(bus->ListDevices(kind, devices)) << kind;
        for (const BusDevice& d : devices) EXPECT_NE(d.path, "stale");
    }
    DeviceEntry* head = nullptr;
    const int found = FindDevices(*bus, ApplicationMode, head);
    // A real instrument may be attached, so only the sign is checked.
    EXPECT_GE(found, 0);
    FreeDeviceList(head);
}

TEST(LinuxUsbBusSystem, UnknownKindIsAnEnumerationError) {
    LinuxUsbBus bus;
    std::vector<BusDevice> devices;
    // False means the listing itself failed; finding nothing is true with an empty vector.
    EXPECT_FALSE(bus.ListDevices(static_cast<DeviceKind>(2), devices));
}

TEST(LinuxUsbBusSystem, OpeningAbsentPathsFails) {
    LinuxUsbBus bus;
    // Bus 250 is within the range the parser accepts, so these opens must fail because the device
    // is absent, not because of the path's form.
    for (const char* path : {"usb:250:250\\MCHP_EP1", "usb:250:250", "/dev/hidraw-none", ""}) {
        EXPECT_EQ(bus.Open(path, OpenAccess::Write, OpenShare::Exclusive), nullptr) << path;
        EXPECT_EQ(bus.Open(path, OpenAccess::Read, OpenShare::Shared), nullptr) << path;
    }
}

// The numbers are compared only when `ok` is set; the zeros in rejected rows promise nothing about
// the outputs after a failure.
struct PathCase {
    const char* text;
    bool ok;
    int bus;
    int address;
};

TEST(LinuxUsbBusSystem, ParsesOnlyWellFormedUsbPaths) {
    // Bus 255 passes and 256 does not. The endpoint suffix is optional, but only MCHP_EP1 is
    // taken, and text left over after the address, as in "2x", rejects the path.
    const PathCase cases[] = {
        {"usb:1:2", true, 1, 2},          {"usb:3:17\\MCHP_EP1", true, 3, 17}, {"usb:255:0", true, 255, 0},
        {"usb:256:1", false, 0, 0},       {"usb:1", false, 0, 0},              {"usb:1:2x", false, 0, 0},
        {"/dev/hidraw0", false, 0, 0},    {"usb:-1:2", false, 0, 0},           {"usb:1:2\\MCHP_EP2", false, 0, 0},
    };
    for (const PathCase& c : cases) {
        int bus = 0, address = 0;
        EXPECT_EQ(ParseUsbPath(c.text, bus, address), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(bus, c.bus) << c.text;
            EXPECT_EQ(address, c.address) << c.text;
        }
    }
}

TEST(LinuxUsbBusSystem, LocationsTakeTheKernelsNameOfThePort) {
    struct Case {
        int bus;
        std::vector<std::uint8_t> ports;
        const char* location;
    };
    const Case cases[] = {
        {1, {4}, "usb 1-4"},
        {1, {2, 3}, "usb 1-2.3"},
        {12, {1, 10, 255}, "usb 12-1.10.255"},
        {3, {1, 2, 3, 4, 5, 6, 7}, "usb 3-1.2.3.4.5.6.7"},
        {1, {}, ""},                        // a root hub has no port
        {1, {2, 0}, ""},                    // ports count from 1
        {0, {1}, ""},                       // so do buses
        {1, {1, 2, 3, 4, 5, 6, 7, 1}, ""},  // deeper than USB allows
    };
    for (const Case& c : cases) {
        // For the root hub row data() may be null, so the count has to be looked at first.
        EXPECT_EQ(UsbPortLocation(c.bus, c.ports.data(), static_cast<int>(c.ports.size())), c.location)
            << c.location;
    }
}

TEST(LinuxUsbBusSystem, LocationsFromUdevAttributesMatchTheOnesFromLibusb) {
    struct Case {
        const char* busnum;
        const char* devpath;
        const char* location;
    };
    const Case cases[] = {
        {"1", "4", "usb 1-4"},
        {"1", "2.3", "usb 1-2.3"},
        {"12", "1.10.255", "usb 12-1.10.255"},
        {"1", "0", ""},
        {"1", "", ""},
        {"1", "2.", ""},
        {"1", ".2", ""},
        {"1", "2..3", ""},
        {"x", "2", ""},
        {"1", "2.3a", ""},
        {"1", "256", ""},
        {"1", "1.2.3.4.5.6.7.8", ""},
        {nullptr, "2", ""},
        {"1", nullptr, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UsbPortLocation(c.busnum, c.devpath), c.location)
            << (c.busnum ? c.busnum : "(none)") << " " << (c.devpath ? c.devpath : "(none)");
    }
    const std::uint8_t ports[] = {2, 3};
    // Both overloads must agree to the letter, because locations are compared as text to recognise
    // a port across modes.
    EXPECT_EQ(UsbPortLocation("1", "2.3"), UsbPortLocation(1, ports, 2));
}

TEST(LinuxUsbBusSystem, HardwareIdsTakeTheWindowsFormAndMatchDiscovery) {
    const std::string app = MakeHardwareId("USB", 0x04d8, 0xfe0b, 0x0100);
    EXPECT_EQ(app, "USB\\VID_04D8&PID_FE0B&REV_0100");
    EXPECT_EQ(MakeHardwareId("HID", 0x04d8, 0x003c, 0x0a1b), "HID\\VID_04D8&PID_003C&REV_0A1B");
    // FindDevices lowers the text before its substring match.
    std::string lowered = app;
    // The cast matters: tolower is undefined for negative char values.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(lowered.find(kApplicationModeHardwareId), std::string::npos);
}

}  // namespace
}  // namespace galyx
