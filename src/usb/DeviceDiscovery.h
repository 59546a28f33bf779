#pragma once
#include <string>
#include <vector>

#include "usb/DeviceBus.h"
#include "usb/UsbIdentity.h"

namespace galyx {

// One found device; the list belongs to the caller of FindDevices.
struct DeviceEntry {
    std::string path;      // interface path as reported, plus the identity's suffix
    std::string location;  // lowered location text
    std::string serial;    // the device's serial number as reported; empty when none
    DeviceEntry* next = nullptr;
};

// Number of matching devices and their list in enumeration order; 0 and no
// list when none matched, `kind` is not 0 or 1, or enumeration failed.
int FindDevices(IDeviceBus& bus, int kind, DeviceEntry*& head);
void FreeDeviceList(DeviceEntry*& head);

// A found device, copied out of the list.
struct FoundDevice {
    std::string path;
    std::string location;
    std::string serial;
};
// FindDevices for a caller that keeps no list: the same devices in the same order.
std::vector<FoundDevice> ListDevices(IDeviceBus& bus, int kind);

}  // namespace galyx
