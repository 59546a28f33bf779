#pragma once
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "usb/DeviceBus.h"

namespace galyx {

// The USB bus as SetupAPI shows it. Application mode is the vendor driver's
// interface class, opened exclusively on its endpoint pipe; the bootloader is
// the system HID class, opened shared.
//
// Locations: the first location path of the USB device node, e.g.
// "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)" (its location information,
// "Port_#0003.Hub_#0002", where the system gives no path). The bootloader's
// HID node has no location of its own that names the port, so it takes its
// USB device's: an instrument has the same location in both identities.
// Serial numbers likewise come from the USB device node, in both identities.
class WindowsDeviceBus final : public IDeviceBus {
public:
    bool ListDevices(DeviceKind kind, std::vector<BusDevice>& out) override;
    std::unique_ptr<IDeviceHandle> Open(const std::string& path, OpenAccess access, OpenShare share,
                                        OpenError* error = nullptr) override;
};

// The device-interface class of an identity; null for an unknown kind.
const GUID* InterfaceClassOf(DeviceKind kind);

// Lists the present devices exposing `interfaceClass` the way ListDevices
// does; exposed so the tests can ask for classes that Wine does present.
bool ListInterfaceClass(const GUID& interfaceClass, std::vector<BusDevice>& out);

// Why CreateFileW refused a device, from its error code.
OpenError OpenErrorFrom(DWORD error);

// The first string of a REG_MULTI_SZ / REG_SZ property as read (bytes).
std::wstring FirstString(const std::vector<BYTE>& property);

// The serial number in a USB device node's instance ID: its last part
// ("GX0001" of "USB\VID_04D8&PID_FE0B\GX0001") when the USB stack took it
// from the device, empty when the stack made one up (it holds an '&').
std::wstring SerialFromInstanceId(const std::wstring& instanceId);

// True when a device-instance ID names one interface of a composite USB
// device ("USB\VID_04D8&PID_FE0B&MI_00\..."), not the device itself.
bool IsCompositeInterface(const std::wstring& deviceId);

// Which node of a device's ancestry stands for its USB port. `ids` are the
// device-instance IDs from the interface's device element upward (the
// element, its parent, its parent's parent, ...). A HID node ("HID\...")
// is a child of its USB device, and the interface node of a composite
// device sits between them; both are passed over. Npos when `ids` ends
// before such a node.
std::size_t UsbPortNode(const std::vector<std::wstring>& ids);

}  // namespace galyx
