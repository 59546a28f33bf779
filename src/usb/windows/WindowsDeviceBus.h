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

}  // namespace galyx
