#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "usb/DeviceBus.h"
#include "usb/UsbIdentity.h"  // MakeHardwareId

namespace galyx {

// The USB bus as Linux shows it. Application mode goes through libusb-1.0
// (interface 0, endpoints 0x01 OUT and 0x81 IN); the bootloader through
// hidapi's hidraw backend.
//
// Paths: application mode "usb:BUS:ADDR" (decimal bus number and device
// address; FindDevices' "\MCHP_EP1" suffix is accepted and ignored), the
// bootloader the hidraw node, e.g. "/dev/hidraw0".
//
// Locations: the kernel's name of the USB port, "usb BUS-PORT.PORT...", e.g.
// "usb 1-2.3". The bootloader's hidraw node takes the location of the USB
// device it belongs to (through udev), so an instrument has the same location
// in both identities.
//
// Serial numbers: the kernel's copy of the device's iSerialNumber (sysfs
// "serial"), for the bootloader hidapi's, else its USB device's.
//
// A machine without USB support (no usbfs, libusb cannot start) lists no
// devices (ListDevices returns true with an empty list) and UnusableReason
// says why. Nothing is printed.
class LinuxUsbBus final : public IDeviceBus {
public:
    LinuxUsbBus();
    ~LinuxUsbBus() override;
    LinuxUsbBus(const LinuxUsbBus&) = delete;
    LinuxUsbBus& operator=(const LinuxUsbBus&) = delete;

    bool ListDevices(DeviceKind kind, std::vector<BusDevice>& out) override;
    std::unique_ptr<IDeviceHandle> Open(const std::string& path, OpenAccess access, OpenShare share,
                                        OpenError* error = nullptr) override;
    std::string UnusableReason() override;

    struct UsbDevice;  // one opened application-mode device, shared by its two handles

private:
    bool ListUsbDevices(std::vector<BusDevice>& out);
    bool ListHidDevices(std::vector<BusDevice>& out);
    std::unique_ptr<IDeviceHandle> OpenUsb(const std::string& path, OpenAccess access, OpenError& error);
    std::unique_ptr<IDeviceHandle> OpenHid(const std::string& path, OpenError& error);

    std::mutex mutex_;
    // Open application-mode devices by path, so Write and Read share one claim.
    std::map<std::string, std::weak_ptr<UsbDevice>> open_;
};

// Parses "usb:BUS:ADDR" (with or without the pipe suffix); false when it is not one.
bool ParseUsbPath(const std::string& path, int& bus, int& address);
// "usb BUS-PORT.PORT..." from a bus number and the port numbers from the root
// hub down, e.g. "usb 1-2.3"; empty when there are no ports (a root hub) or a
// number is out of range.
std::string UsbPortLocation(int bus, const std::uint8_t* ports, int depth);
// The same text from a USB device's udev attributes busnum ("1") and devpath
// ("2.3"); empty when either is missing or malformed.
std::string UsbPortLocation(const char* busnum, const char* devpath);

}  // namespace galyx
