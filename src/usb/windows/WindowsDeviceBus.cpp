#include "usb/windows/WindowsDeviceBus.h"

#include <setupapi.h>

// In this order: initguid.h makes devpkey.h define the property keys used here.
// clang-format off
#include <initguid.h>
#include <devpkey.h>
// clang-format on

#include <cwctype>

#include "common/SystemErrorText.h"
#include "usb/windows/OverlappedHandle.h"
#include "usb/windows/WideText.h"

namespace galyx {

namespace {

// {5354FA28-6D14-4E35-A1F5-75BB54E6030F}: the vendor driver's interface.
constexpr GUID kApplicationClass = {0x5354FA28, 0x6D14, 0x4E35, {0xA1, 0xF5, 0x75, 0xBB, 0x54, 0xE6, 0x03, 0x0F}};
// {4D1E55B2-F16F-11CF-88CB-001111000030}: the system's HID interface class.
constexpr GUID kHidClass = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// Releases the device information set on every way out.
class InfoSet {
public:
    explicit InfoSet(HDEVINFO set) : set_(set) {}
    ~InfoSet() {
        if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
    }
    InfoSet(const InfoSet&) = delete;
    InfoSet& operator=(const InfoSet&) = delete;
    HDEVINFO get() const { return set_; }
    bool valid() const { return set_ != INVALID_HANDLE_VALUE; }

private:
    HDEVINFO set_;
};

// Size query, then the read; a property that cannot be read is empty text.
std::wstring ReadTextProperty(HDEVINFO set, SP_DEVINFO_DATA& element, DWORD property) {
    DWORD required = 0;
    DWORD type = 0;
    SetupDiGetDeviceRegistryPropertyW(set, &element, property, &type, nullptr, 0, &required);
    if (required == 0) return {};
    // Two spare NULs, so a property stored without its terminator still ends.
    std::vector<BYTE> buffer(required + 2 * sizeof(wchar_t), 0);
    if (!SetupDiGetDeviceRegistryPropertyW(set, &element, property, &type, buffer.data(), required, nullptr)) {
        return {};
    }
    return FirstString(buffer);
}

// Size query, allocate, read with cbSize set to the fixed part's size. The
// same call names the device element that owns the interface.
std::wstring ReadInterfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& iface, SP_DEVINFO_DATA& owner) {
    DWORD required = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &required, nullptr);
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return {};
    std::vector<BYTE> buffer(required + sizeof(wchar_t), 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, required, nullptr, &owner)) return {};
    return std::wstring(detail->DevicePath);
}

// How far above the device element its USB device node may be: HID node,
// interface of a composite device, USB device.
constexpr int kMaxAncestry = 3;

// Everything below is SetupAPI's: the configuration manager's DLL is not one
// of the system's known DLLs, so importing it would let a file of that name
// beside the program be loaded instead.

std::wstring InstanceId(HDEVINFO set, SP_DEVINFO_DATA& element) {
    DWORD required = 0;
    SetupDiGetDeviceInstanceIdW(set, &element, nullptr, 0, &required);
    if (required == 0) return {};
    std::vector<wchar_t> id(required + 1, L'\0');
    if (!SetupDiGetDeviceInstanceIdW(set, &element, id.data(), required, nullptr)) return {};
    return std::wstring(id.data());
}

// A text property of a device element: size query, then the read; empty text
// when it cannot be read. Two spare NULs end a text stored without its terminator.
std::wstring ReadDeviceProperty(HDEVINFO set, SP_DEVINFO_DATA& element, const DEVPROPKEY& key) {
    DEVPROPTYPE type = 0;
    DWORD size = 0;
    SetupDiGetDevicePropertyW(set, &element, &key, &type, nullptr, 0, &size, 0);
    if (size == 0) return {};
    std::vector<BYTE> buffer(size + 2 * sizeof(wchar_t), 0);
    if (!SetupDiGetDevicePropertyW(set, &element, &key, &type, buffer.data(), size, nullptr, 0)) return {};
    if (type != DEVPROP_TYPE_STRING_LIST && type != DEVPROP_TYPE_STRING) return {};
    return FirstString(buffer);
}

// One node of a device's ancestry: the set that holds it and its element.
struct Node {
    HDEVINFO set;
    SP_DEVINFO_DATA element;
};

// Where a device element is plugged in and which device it is, both read
// from its USB device node.
struct UsbPort {
    std::wstring location;
    std::wstring serial;
};

// The location of the USB port a device element is plugged into, read from
// its USB device node (the element itself when no such node is found), and
// the serial number in that node's instance ID (none without such a node).
UsbPort ReadUsbPort(HDEVINFO set, const SP_DEVINFO_DATA& element) {
    // The parents are opened into a set of their own, released on return.
    InfoSet parents(SetupDiCreateDeviceInfoList(nullptr, nullptr));
    std::vector<Node> nodes = {{set, element}};
    std::vector<std::wstring> ids = {InstanceId(set, nodes.back().element)};
    for (int depth = 0; depth < kMaxAncestry && parents.valid(); ++depth) {
        Node child = nodes.back();
        const std::wstring parentId = ReadDeviceProperty(child.set, child.element, DEVPKEY_Device_Parent);
        if (parentId.empty()) break;
        Node parent{parents.get(), {}};
        parent.element.cbSize = sizeof parent.element;
        if (!SetupDiOpenDeviceInfoW(parents.get(), parentId.c_str(), nullptr, 0, &parent.element)) break;
        nodes.push_back(parent);
        ids.push_back(parentId);
    }
    const std::size_t index = UsbPortNode(ids);
    Node node = index == std::wstring::npos ? nodes.front() : nodes[index];
    UsbPort port;
    port.location = ReadDeviceProperty(node.set, node.element, DEVPKEY_Device_LocationPaths);
    if (port.location.empty()) port.location = ReadTextProperty(node.set, node.element, SPDRP_LOCATION_INFORMATION);
    if (index != std::wstring::npos) port.serial = SerialFromInstanceId(ids[index]);
    return port;
}

bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix) {
    std::size_t i = 0;
    for (; prefix[i] != L'\0'; ++i) {
        if (i >= text.size() || std::towupper(text[i]) != std::towupper(prefix[i])) return false;
    }
    return true;
}

}  // namespace

std::wstring SerialFromInstanceId(const std::wstring& instanceId) {
    const std::size_t slash = instanceId.rfind(L'\\');
    if (slash == std::wstring::npos) return {};
    const std::wstring last = instanceId.substr(slash + 1);
    // The USB hub driver makes up an instance of its own, with '&' in it,
    // for a device without a usable serial number.
    if (last.empty() || last.find(L'&') != std::wstring::npos) return {};
    return last;
}

bool IsCompositeInterface(const std::wstring& deviceId) {
    std::wstring upper = deviceId;
    for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
    return upper.find(L"&MI_") != std::wstring::npos;
}

std::size_t UsbPortNode(const std::vector<std::wstring>& ids) {
    if (ids.empty()) return std::wstring::npos;
    std::size_t index = StartsWithNoCase(ids[0], L"HID\\") ? 1 : 0;
    while (index < ids.size() && IsCompositeInterface(ids[index])) ++index;
    return index < ids.size() ? index : std::wstring::npos;
}

std::wstring FirstString(const std::vector<BYTE>& property) {
    const auto* text = reinterpret_cast<const wchar_t*>(property.data());
    const std::size_t units = property.size() / sizeof(wchar_t);
    std::size_t length = 0;
    while (length < units && text[length] != L'\0') ++length;
    return std::wstring(text, length);
}

const GUID* InterfaceClassOf(DeviceKind kind) {
    switch (kind) {
        case ApplicationMode:
            return &kApplicationClass;
        case Bootloader:
            return &kHidClass;
    }
    return nullptr;
}

bool ListInterfaceClass(const GUID& interfaceClass, std::vector<BusDevice>& out) {
    out.clear();
    InfoSet set(SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set.valid()) return false;

    // Each interface with the device element that owns it. Pairing them by
    // their index in the set goes wrong wherever a device has no present
    // interface of the class (Wine keeps a removed HID device in the set) or
    // more than one: another device's hardware ID and location would come
    // with the path.
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA iface = {};
        iface.cbSize = sizeof iface;
        if (!SetupDiEnumDeviceInterfaces(set.get(), nullptr, &interfaceClass, index, &iface)) {
            const DWORD error = GetLastError();
            if (error == ERROR_NO_MORE_ITEMS) return true;
            out.clear();
            return false;
        }
        SP_DEVINFO_DATA element = {};
        element.cbSize = sizeof element;
        BusDevice device;
        const std::wstring path = ReadInterfacePath(set.get(), iface, element);
        // Without its path and owner nothing could open or name the device.
        if (!path.empty()) {
            const UsbPort port = ReadUsbPort(set.get(), element);
            device.hardwareId = WideToUtf8(ReadTextProperty(set.get(), element, SPDRP_HARDWAREID));
            device.location = WideToUtf8(port.location);
            device.serial = WideToUtf8(port.serial);
            device.path = WideToUtf8(path);
        }
        out.push_back(std::move(device));
    }
}

bool WindowsDeviceBus::ListDevices(DeviceKind kind, std::vector<BusDevice>& out) {
    const GUID* interfaceClass = InterfaceClassOf(kind);
    if (!interfaceClass) {
        out.clear();
        return false;
    }
    return ListInterfaceClass(*interfaceClass, out);
}

OpenError OpenErrorFrom(DWORD error) {
    switch (error) {
        // An exclusive handle that someone else holds shows as one of these.
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return {OpenFailure::Busy, {}};
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DEVICE_NOT_CONNECTED:
            return {OpenFailure::NotFound, {}};
        default:
            return {OpenFailure::Other,
                    SystemErrorText(std::error_code(static_cast<int>(error), std::system_category()))};
    }
}

std::unique_ptr<IDeviceHandle> WindowsDeviceBus::Open(const std::string& path, OpenAccess access, OpenShare share,
                                                      OpenError* error) {
    const DWORD rights = access == OpenAccess::Write ? GENERIC_WRITE : GENERIC_READ;
    // Application mode: no sharing, as described. The bootloader's HID handle
    // is shared for reading and writing; it is opened for overlapped
    // transfers as well, so that its reads keep their time limits.
    const DWORD shareMode = share == OpenShare::Exclusive ? 0 : (FILE_SHARE_READ | FILE_SHARE_WRITE);
    std::unique_ptr<IDeviceHandle> handle = OverlappedHandle::Open(Utf8ToWide(path), rights, shareMode);
    if (error) *error = handle ? OpenError{} : OpenErrorFrom(GetLastError());
    return handle;
}

}  // namespace galyx
