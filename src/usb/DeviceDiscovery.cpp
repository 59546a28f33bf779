/*
 * Picks out of the bus's listing the devices that carry the wanted vendor and product ids, keeping
 * the bus's order. FindDevices builds a linked list that the caller must free with FreeDeviceList;
 * ListDevices does both and returns copies.
 */
#include "usb/DeviceDiscovery.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace galyx {
namespace {

std::string Lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

int FindDevices(IDeviceBus& bus, int kind, DeviceEntry*& head) {
    head = nullptr;
    const UsbIdentity* identity = IdentityOf(kind);
    if (!identity) return 0;
    // Both sides are lowered because the ids come in upper case: "USB\VID_04D8&PID_FE0B&REV_0100"
    // then contains "vid_04d8&pid_fe0b".
    const std::string wanted = Lowered(MakeHardwareIdMatch(*identity).text);

    std::vector<BusDevice> devices;
    if (!bus.ListDevices(static_cast<DeviceKind>(kind), devices)) return 0;

    int count = 0;
    DeviceEntry* tail = nullptr;
    for (const BusDevice& device : devices) {
        if (Lowered(device.hardwareId).find(wanted) == std::string::npos) continue;
        // Without a path nothing could open the device; callers only open paths.
        if (device.path.empty()) continue;
        auto* entry = new DeviceEntry;
        entry->path = device.path;
        entry->path += identity->pipeSuffix;
        entry->location = Lowered(device.location);
        entry->serial = device.serial;
        (tail ? tail->next : head) = entry;
        // A null `tail` means the list is still empty, so the first entry goes into `head` and
        // later ones are appended.
        tail = entry;
        ++count;
    }
    return count;
}

void FreeDeviceList(DeviceEntry*& head) {
    while (head) {
        DeviceEntry* next = head->next;
        delete head;
        head = next;
    }
}

std::vector<FoundDevice> ListDevices(IDeviceBus& bus, int kind) {
    std::vector<FoundDevice> found;
    DeviceEntry* head = nullptr;
    if (FindDevices(bus, kind, head) <= 0) return found;
    for (const DeviceEntry* e = head; e; e = e->next) found.push_back({e->path, e->location, e->serial});
    FreeDeviceList(head);
    return found;
}

}  // namespace galyx
