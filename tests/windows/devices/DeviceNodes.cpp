/*
 * Creates, prepares, finds and removes device nodes through SetupAPI. PlugNode takes a node
 * through creation, properties, registration and driver installation, and each step relies on the
 * ones before it. UnplugNode removes a node by its instance ID; PlugNode and RemoveEmulatedNodes
 * also use it to clear leftovers. PrepareChildNode registers a node without installing a driver,
 * and HasInterface looks for a present interface that belongs to a node. Device information sets
 * live no longer than one call, so what carries over between calls is the system's own record of
 * the nodes.
 */
#include "windows/devices/DeviceNodes.h"

#include <setupapi.h>
#include <windows.h>

// In this order: initguid.h makes devpkey.h define the property keys used here.
// clang-format off
#include <initguid.h>
#include <devpkey.h>
// clang-format on

#include <cwctype>
#include <vector>

#include "common/SystemErrorText.h"

// Not declared in every SDK's setupapi.h.
extern "C" WINSETUPAPI BOOL WINAPI SetupDiSetDevicePropertyW(HDEVINFO set, PSP_DEVINFO_DATA device,
                                                             const DEVPROPKEY* key, DEVPROPTYPE type,
                                                             const BYTE* buffer, DWORD size, DWORD flags);

namespace galyx::devices {
namespace {

// The USB device class, as the nodes of a USB hub's children are filed.
constexpr GUID kNoClass = {};
constexpr GUID kUsbClass = {0x36fc9e60, 0xc465, 0x11cf, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// Call this directly after the failing function, because another system call may replace the
// thread's last error. The result reads like "hardware ID: " followed by the system's message.
std::string LastError(const char* what) {
    const std::error_code code(static_cast<int>(GetLastError()), std::system_category());
    return std::string(what) + ": " + SystemErrorText(code);
}

// Owns one device information set, so every early return in the functions below releases it.
// Copying is deleted because two owners would destroy the same handle twice.
class InfoSet {
public:
    // Without a class the set accepts devices of any setup class. A failed creation leaves
    // INVALID_HANDLE_VALUE, which the destructor skips.
    InfoSet() : set_(SetupDiCreateDeviceInfoList(nullptr, nullptr)) {}
    ~InfoSet() {
        if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
    }
    InfoSet(const InfoSet&) = delete;
    InfoSet& operator=(const InfoSet&) = delete;
    HDEVINFO get() const { return set_; }

private:
    HDEVINFO set_;
};

// A REG_MULTI_SZ / DEVPROP_TYPE_STRING_LIST of one string.
std::vector<BYTE> MultiString(const std::wstring& text) {
    // The first terminator ends the string, the second ends the list: "AB" becomes four wide
    // characters, 8 bytes on Windows.
    std::wstring list = text;
    list.push_back(L'\0');
    list.push_back(L'\0');
    const auto* bytes = reinterpret_cast<const BYTE*>(list.data());
    return std::vector<BYTE>(bytes, bytes + list.size() * sizeof(wchar_t));
}

// The terminator is part of the value, hence size() + 1: "AB" becomes 6 bytes on Windows.
std::vector<BYTE> SingleString(const std::wstring& text) {
    const auto* bytes = reinterpret_cast<const BYTE*>(text.c_str());
    return std::vector<BYTE>(bytes, bytes + (text.size() + 1) * sizeof(wchar_t));
}

// An empty path leaves the property untouched and counts as success.
bool SetLocation(HDEVINFO set, SP_DEVINFO_DATA& device, const std::wstring& path, std::string& error) {
    if (path.empty()) return true;
    const std::vector<BYTE> value = MultiString(path);
    if (!SetupDiSetDevicePropertyW(set, &device, &DEVPKEY_Device_LocationPaths, DEVPROP_TYPE_STRING_LIST,
                                   value.data(), static_cast<DWORD>(value.size()), 0)) {
        error = LastError("location path");
        return false;
    }
    return true;
}

}  // namespace

// An ID without a backslash is returned whole; one that ends in a backslash gives an empty string.
std::wstring LastPart(const std::wstring& instanceId) {
    const std::size_t slash = instanceId.rfind(L'\\');
    return slash == std::wstring::npos ? instanceId : instanceId.substr(slash + 1);
}

// Stops at the first step that fails and names it in `error`. A node that was already registered
// by then stays; the next call with the same ID finds it and replaces it.
bool PlugNode(const NodeSpec& node, std::string& error) {
    InfoSet set;
    if (set.get() == INVALID_HANDLE_VALUE) {
        error = LastError("device list");
        return false;
    }
    SP_DEVINFO_DATA device = {};
    // SetupAPI checks the size field, so it is set before the structure is first passed.
    device.cbSize = sizeof device;
    // With flags of 0 the name is taken as the complete instance ID; the system generates no part
    // of it.
    if (!SetupDiCreateDeviceInfoW(set.get(), node.instanceId.c_str(), &kUsbClass, nullptr, nullptr, 0,
                                  &device)) {
        // Left behind by a run that ended early: it goes first.
        if (GetLastError() != ERROR_DEVINST_ALREADY_EXISTS || !UnplugNode(node.instanceId, error) ||
            !SetupDiCreateDeviceInfoW(set.get(), node.instanceId.c_str(), &kUsbClass, nullptr, nullptr, 0,
                                      &device)) {
            // When the removal was what failed, UnplugNode has already given the reason, and that
            // text is kept.
            if (error.empty()) error = LastError("create the node");
            return false;
        }
    }
    // Hardware IDs are stored as a list of strings, the location information below as a single
    // one. The driver search further down matches this ID against the INF, so it must be set
    // first.
    const std::vector<BYTE> hardwareId = MultiString(node.hardwareId);
    if (!SetupDiSetDeviceRegistryPropertyW(set.get(), &device, SPDRP_HARDWAREID, hardwareId.data(),
                                           static_cast<DWORD>(hardwareId.size()))) {
        error = LastError("hardware ID");
        return false;
    }
    if (!node.locationInformation.empty()) {
        const std::vector<BYTE> info = SingleString(node.locationInformation);
        if (!SetupDiSetDeviceRegistryPropertyW(set.get(), &device, SPDRP_LOCATION_INFORMATION, info.data(),
                                               static_cast<DWORD>(info.size()))) {
            error = LastError("location information");
            return false;
        }
    }
    if (!SetLocation(set.get(), device, node.locationPath, error)) return false;
    if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set.get(), &device)) {
        error = LastError("register the node");
        return false;
    }

    // The driver from this INF only, as a driver update names one.
    SP_DEVINSTALL_PARAMS_W params = {};
    params.cbSize = sizeof params;
    // The current parameters are read first so that the change below keeps the other settings.
    if (!SetupDiGetDeviceInstallParamsW(set.get(), &device, &params)) {
        error = LastError("install parameters");
        return false;
    }
    // With this flag DriverPath names one INF file instead of a directory to search.
    params.Flags |= DI_ENUMSINGLEINF;
    // Copies at most MAX_PATH - 1 characters and always terminates, to fit the fixed array.
    lstrcpynW(params.DriverPath, node.inf.c_str(), MAX_PATH);
    if (!SetupDiSetDeviceInstallParamsW(set.get(), &device, &params)) {
        error = LastError("install parameters");
        return false;
    }
    // The last three steps build on each other: this lists the INF's drivers that match the node,
    // the next selects the best of them, and the install step uses that selection.
    if (!SetupDiBuildDriverInfoList(set.get(), &device, SPDIT_COMPATDRIVER)) {
        error = LastError("driver list");
        return false;
    }
    if (!SetupDiCallClassInstaller(DIF_SELECTBESTCOMPATDRV, set.get(), &device)) {
        error = LastError("select the driver");
        return false;
    }
    if (!SetupDiCallClassInstaller(DIF_INSTALLDEVICE, set.get(), &device)) {
        error = LastError("install the driver");
        return false;
    }
    return true;
}

bool UnplugNode(const std::wstring& instanceId, std::string& error) {
    InfoSet set;
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof device;
    // Any failure to open is taken to mean that there is no such node; `error` is left as it was.
    if (!SetupDiOpenDeviceInfoW(set.get(), instanceId.c_str(), nullptr, 0, &device)) return true;
    if (!SetupDiCallClassInstaller(DIF_REMOVE, set.get(), &device)) {
        error = LastError("remove the node");
        return false;
    }
    return true;
}

// A node that already exists is reused and its properties are written again, so the call can be
// repeated for the same ID. An empty location or parent is skipped.
bool PrepareChildNode(const std::wstring& instanceId, const std::wstring& locationPath,
                      const std::wstring& parentInstanceId, std::string& error) {
    InfoSet set;
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof device;
    if (!SetupDiOpenDeviceInfoW(set.get(), instanceId.c_str(), nullptr, 0, &device)) {
        if (!SetupDiCreateDeviceInfoW(set.get(), instanceId.c_str(), &kNoClass, nullptr, nullptr, 0,
                                      &device) ||
            !SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set.get(), &device)) {
            error = LastError("create the child node");
            return false;
        }
    }
    if (!SetLocation(set.get(), device, locationPath, error)) return false;
    if (!parentInstanceId.empty()) {
        const std::vector<BYTE> parent = SingleString(parentInstanceId);
        if (!SetupDiSetDevicePropertyW(set.get(), &device, &DEVPKEY_Device_Parent, DEVPROP_TYPE_STRING,
                                       parent.data(), static_cast<DWORD>(parent.size()), 0)) {
            error = LastError("parent");
            return false;
        }
    }
    return true;
}

void RemoveEmulatedNodes() {
    // DIGCF_PRESENT is left out, so nodes that are registered but not present are listed too.
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, L"ROOT", nullptr, DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE) return;
    std::vector<std::wstring> ours;
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        wchar_t id[512] = {};
        if (!SetupDiGetDeviceInstanceIdW(set, &device, id, 512, nullptr)) continue;
        std::wstring upper = id;
        for (wchar_t& c : upper) c = static_cast<wchar_t>(towupper(c));
        // Searching backwards from position 0 tests for a prefix only:
        // ROOT\VID_04D8&PID_FE0B\GX0001 matches, USB\VID_04D8&PID_FE0B\GX0001 does not. The
        // upper-case copy serves the comparison; the ID is kept as the system spelled it.
        if (upper.rfind(L"ROOT\\VID_04D8&", 0) == 0) ours.push_back(id);
    }
    SetupDiDestroyDeviceInfoList(set);
    std::string ignored;
    // Removal starts only after the enumeration is over and its set closed, so the list does not
    // change while it is walked. A node that cannot be removed does not stop the others.
    for (const std::wstring& id : ours) UnplugNode(id, ignored);
}

// Goes through the present interfaces of the class and compares the instance ID of each one's
// owner. An interface whose details cannot be read is passed over.
bool HasInterface(const GUID& interfaceClass, const std::wstring& instanceId) {
    HDEVINFO set =
        SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return false;
    bool found = false;
    SP_DEVICE_INTERFACE_DATA iface = {};
    iface.cbSize = sizeof iface;
    for (DWORD i = 0; !found && SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, i, &iface); ++i) {
        SP_DEVINFO_DATA owner = {};
        owner.cbSize = sizeof owner;
        DWORD required = 0;
        // This call has no buffer and is expected to fail; it only reports the size needed.
        SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &required, nullptr);
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        std::vector<BYTE> buffer(required, 0);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        // This is the size of the fixed structure, not of the buffer, which also holds the path;
        // SetupAPI rejects other values.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, required, nullptr, &owner)) continue;
        wchar_t id[512] = {};
        // Instance IDs are compared without regard to case, as Windows treats them.
        if (SetupDiGetDeviceInstanceIdW(set, &owner, id, 512, nullptr) &&
            lstrcmpiW(id, instanceId.c_str()) == 0)
            found = true;
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

}  // namespace galyx::devices
