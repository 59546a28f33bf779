// The Windows platform pieces: SetupAPI discovery, the application-data
// folder and its instance lock, the embedded archive, the wire code page.
#include <gtest/gtest.h>

#include <windows.h>
#include <setupapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "bundle/AppDataFolder.h"
#include "bundle/DeleteFolderTree.h"
#include "bundle/StageBundle.h"
#include "bundle/EmbeddedArchive.h"
#include "protocol/CodePage.h"
#include "support/FakeWindowHost.h"
#include "support/FileContents.h"
#include "support/TempFolder.h"
#include "windows/WindowProbe.h"
#include "usb/DeviceDiscovery.h"
#include "usb/windows/WideText.h"
#include "usb/windows/WindowsDeviceBus.h"

namespace galyx {
namespace {

// Wine presents virtual HID devices of other vendors, never ours: the bus
// lists them without error and discovery keeps none of them.
TEST(WindowsDiscovery, FindsNoInstrumentOfEitherIdentityAndReportsNoError) {
    WindowsDeviceBus bus;
    for (DeviceKind kind : {ApplicationMode, Bootloader}) {
        std::vector<BusDevice> listed;
        EXPECT_TRUE(bus.ListDevices(kind, listed)) << kind;
        DeviceEntry* head = reinterpret_cast<DeviceEntry*>(1);
        EXPECT_EQ(FindDevices(bus, kind, head), 0) << kind;
        EXPECT_EQ(head, nullptr);
    }
}

TEST(WindowsDiscovery, ListedHidDevicesCarryAnInterfacePathThatOpens) {
    std::vector<BusDevice> listed;
    ASSERT_TRUE(ListInterfaceClass(*InterfaceClassOf(Bootloader), listed));
    for (const BusDevice& d : listed) {
        EXPECT_FALSE(d.path.empty());
        EXPECT_EQ(d.path.find('\0'), std::string::npos);
        EXPECT_EQ(d.hardwareId.find('\0'), std::string::npos);
    }
}

TEST(WindowsDiscovery, UnknownKindIsRefused) {
    WindowsDeviceBus bus;
    std::vector<BusDevice> listed(1);
    EXPECT_FALSE(bus.ListDevices(static_cast<DeviceKind>(2), listed));
    EXPECT_TRUE(listed.empty());
    DeviceEntry* head = nullptr;
    EXPECT_EQ(FindDevices(bus, 2, head), 0);
}

TEST(WindowsDiscovery, OpeningAMissingDeviceGivesNoHandle) {
    WindowsDeviceBus bus;
    const std::string path = "\\\\?\\usb#vid_04d8&pid_fe0b#none#{5354fa28-6d14-4e35-a1f5-75bb54e6030f}\\MCHP_EP1";
    EXPECT_EQ(bus.Open(path, OpenAccess::Write, OpenShare::Exclusive), nullptr);
    EXPECT_EQ(bus.Open(path, OpenAccess::Read, OpenShare::Shared), nullptr);
}

TEST(WindowsProperties, OnlyTheFirstStringOfAListIsTaken) {
    struct Case {
        std::wstring raw;
        std::wstring first;
    };
    const Case cases[] = {
        {std::wstring(L"USB\\VID_04D8&PID_FE0B&REV_0100\0USB\\VID_04D8&PID_FE0B\0\0", 50), L"USB\\VID_04D8&PID_FE0B&REV_0100"},
        {std::wstring(L"Port_#0001.Hub_#0004\0", 21), L"Port_#0001.Hub_#0004"},
        {std::wstring(L"NoTerminator"), L"NoTerminator"},
        {std::wstring(), L""},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> bytes(c.raw.size() * sizeof(wchar_t));
        if (!bytes.empty()) std::memcpy(bytes.data(), c.raw.data(), bytes.size());
        EXPECT_EQ(FirstString(bytes), c.first);
    }
}

// What each kind of device node's ancestry looks like; the index of the node
// whose location names the USB port.
TEST(WindowsLocation, TheUsbDeviceNodeStandsForThePort) {
    constexpr std::size_t none = std::wstring::npos;
    struct Case {
        const char* what;
        std::vector<std::wstring> ids;
        std::size_t node;
    };
    const Case cases[] = {
        {"application mode: the element is the USB device",
         {L"USB\\VID_04D8&PID_FE0B\\A1B2", L"USB\\ROOT_HUB30\\4&2A1&0&0"},
         0},
        {"application mode on a composite device",
         {L"USB\\VID_04D8&PID_FE0B&MI_00\\6&1F&0&0000", L"USB\\VID_04D8&PID_FE0B\\A1B2",
          L"USB\\ROOT_HUB30\\4&2A1&0&0"},
         1},
        {"bootloader: the HID node's USB parent",
         {L"HID\\VID_04D8&PID_003C\\7&3C&0&0000", L"USB\\VID_04D8&PID_003C\\5&2B&0&3",
          L"USB\\ROOT_HUB30\\4&2A1&0&0"},
         1},
        {"bootloader on a composite device",
         {L"HID\\VID_04D8&PID_003C&MI_00\\8&4D&0&0000", L"USB\\VID_04D8&PID_003C&MI_00\\7&3C&0&0000",
          L"USB\\VID_04D8&PID_003C\\5&2B&0&3", L"USB\\ROOT_HUB30\\4&2A1&0&0"},
         2},
        {"IDs in lower case",
         {L"hid\\vid_04d8&pid_003c&mi_00\\8&4d", L"usb\\vid_04d8&pid_003c&mi_00\\7&3c",
          L"usb\\vid_04d8&pid_003c\\5&2b"},
         2},
        {"the ancestry ends at the HID node", {L"HID\\VID_04D8&PID_003C\\7&3C&0&0000"}, none},
        {"the ancestry ends inside the composite device",
         {L"HID\\VID_04D8&PID_003C&MI_00\\8&4D", L"USB\\VID_04D8&PID_003C&MI_00\\7&3C"},
         none},
        {"no ancestry at all", {}, none},
    };
    for (const Case& c : cases) EXPECT_EQ(UsbPortNode(c.ids), c.node) << c.what;
}

// The serial number is the USB device node's instance only where the USB
// stack took it from the device; an instance the stack made up holds '&'.
TEST(WindowsSerial, OnlyAnInstanceTakenFromTheDeviceIsASerialNumber) {
    struct Case {
        const wchar_t* instanceId;
        const wchar_t* serial;
    };
    const Case cases[] = {
        {L"USB\\VID_04D8&PID_FE0B\\GX0001", L"GX0001"},
        {L"USB\\VID_04D8&PID_003C\\00A1B2C3D4", L"00A1B2C3D4"},
        {L"USB\\VID_04D8&PID_FE0B\\5&2D2A1B3&0&3", L""},
        {L"USB\\VID_04D8&PID_FE0B\\", L""},
        {L"GX0001", L""},
        {L"", L""},
    };
    for (const Case& c : cases) EXPECT_EQ(SerialFromInstanceId(c.instanceId), c.serial) << WideToUtf8(c.instanceId);
}

TEST(WindowsLocation, OnlyInterfacesOfCompositeDevicesAreInterfaceNodes) {
    EXPECT_TRUE(IsCompositeInterface(L"USB\\VID_04D8&PID_FE0B&MI_01\\6&1F&0&0001"));
    EXPECT_TRUE(IsCompositeInterface(L"usb\\vid_04d8&pid_fe0b&mi_01\\6&1f"));
    EXPECT_FALSE(IsCompositeInterface(L"USB\\VID_04D8&PID_FE0B\\MI_01"));
    EXPECT_FALSE(IsCompositeInterface(L"USB\\VID_04D8&PID_FE0B\\A1B2"));
    EXPECT_FALSE(IsCompositeInterface(L""));
}

TEST(WindowsLocation, TheFirstLocationPathIsTaken) {
    // DEVPKEY_Device_LocationPaths as a string list: the USB path, then the ACPI one.
    const std::wstring usbPath = L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)";
    const std::wstring acpiPath = L"ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS02)#USB(3)";
    const std::wstring raw = usbPath + L'\0' + acpiPath + L'\0' + L'\0';
    std::vector<BYTE> bytes(raw.size() * sizeof(wchar_t));
    std::memcpy(bytes.data(), raw.data(), bytes.size());
    EXPECT_EQ(FirstString(bytes), usbPath);
}

// Registry keys a test writes below HKLM, removed again on every way out.
class WrittenKeys {
public:
    ~WrittenKeys() {
        for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) RegDeleteTreeW(HKEY_LOCAL_MACHINE, it->c_str());
    }
    // Sets the default value of `key` (created when missing) to `data` of `type`.
    bool Set(const std::wstring& key, const wchar_t* name, DWORD type, const std::wstring& data) {
        // The topmost level that is not there yet goes again at the end.
        for (std::size_t at = key.find(L'\\'); ; at = key.find(L'\\', at + 1)) {
            const std::wstring level = key.substr(0, at);
            HKEY probe = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, level.c_str(), 0, KEY_READ, &probe) != ERROR_SUCCESS) {
                keys_.push_back(level);
                break;
            }
            RegCloseKey(probe);
            if (at == std::wstring::npos) break;
        }
        HKEY h = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) !=
            ERROR_SUCCESS)
            return false;
        const LONG rc = RegSetValueExW(h, name, 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                                       static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(h);
        return rc == ERROR_SUCCESS;
    }

private:
    std::vector<std::wstring> keys_;
};

const std::wstring kEnum = L"SYSTEM\\CurrentControlSet\\Enum\\";
// A device property as the registry keeps it: below the device's key, by
// the key's format GUID and property id, with the property type in the value type.
std::wstring PropertyKey(const std::wstring& device, const wchar_t* guid, unsigned id) {
    wchar_t pid[8];
    swprintf(pid, 8, L"%04X", id);
    return kEnum + device + L"\\Properties\\" + guid + L"\\" + pid;
}
constexpr const wchar_t* kDevicePropertiesGuid = L"{4340a6c5-93fa-4706-972c-7b648008a5a7}";  // DEVPKEY_Device_Parent is 8
constexpr const wchar_t* kLocationPathsGuid = L"{a45c254e-df1c-4efd-8020-67d146a850e0}";    // LocationPaths is 37
constexpr DWORD kPropertyString = 0xFFFF0000u | 0x12u;
constexpr DWORD kPropertyStringList = 0xFFFF0000u | 0x2012u;

// The location comes from the USB device node above a HID node and the
// interface node of a composite device, found through SetupAPI's parent
// property (the configuration manager is not imported). Wine keeps device
// properties in the registry, so the ancestry is written there for one of
// the HID devices it presents.
TEST(WindowsLocation, TheUsbDeviceAboveTheHidNodeGivesItsLocationPath) {
    const GUID hid = *InterfaceClassOf(Bootloader);
    HDEVINFO set = SetupDiGetClassDevsW(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    // The device that owns the first interface, as discovery pairs them: the
    // set may also hold a removed device without one (Wine keeps it).
    SP_DEVICE_INTERFACE_DATA iface = {};
    iface.cbSize = sizeof iface;
    SP_DEVINFO_DATA element = {};
    element.cbSize = sizeof element;
    DWORD required = 0;
    wchar_t id[512] = {};
    bool any = SetupDiEnumDeviceInterfaces(set, nullptr, &hid, 0, &iface);
    if (any) {
        SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &required, nullptr);
        std::vector<BYTE> detail(required + sizeof(wchar_t), 0);
        auto* data = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detail.data());
        data->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        any = required >= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) &&
              SetupDiGetDeviceInterfaceDetailW(set, &iface, data, required, nullptr, &element) &&
              SetupDiGetDeviceInstanceIdW(set, &element, id, 512, nullptr);
    }
    SetupDiDestroyDeviceInfoList(set);
    if (!any) GTEST_SKIP() << "no HID device here to hang an ancestry on";

    const std::wstring interfaceNode = L"USB\\VID_04D8&PID_003C&MI_00\\GALYXTEST1";
    const std::wstring usbNode = L"USB\\VID_04D8&PID_003C\\GALYXTEST2";
    const std::wstring path = L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(7)";
    {
        WrittenKeys keys;
        ASSERT_TRUE(keys.Set(kEnum + interfaceNode, L"ClassGUID", REG_SZ, L"{36FC9E60-C465-11CF-8056-444553540000}"));
        ASSERT_TRUE(keys.Set(kEnum + usbNode, L"ClassGUID", REG_SZ, L"{36FC9E60-C465-11CF-8056-444553540000}"));
        ASSERT_TRUE(keys.Set(PropertyKey(id, kDevicePropertiesGuid, 8), nullptr, kPropertyString, interfaceNode));
        ASSERT_TRUE(keys.Set(PropertyKey(interfaceNode, kDevicePropertiesGuid, 8), nullptr, kPropertyString, usbNode));
        ASSERT_TRUE(keys.Set(PropertyKey(usbNode, kLocationPathsGuid, 37), nullptr, kPropertyStringList,
                             path + L'\0' + L"ACPI(_SB_)#ACPI(PCI0)#USB(7)" + L'\0'));
        std::vector<BusDevice> listed;
        ASSERT_TRUE(ListInterfaceClass(hid, listed));
        const auto located = std::count_if(listed.begin(), listed.end(),
                                           [&](const BusDevice& d) { return d.location == WideToUtf8(path); });
        EXPECT_EQ(located, 1) << "the first location path of the USB device node";
    }
    // Without the ancestry, no device has that location any more.
    std::vector<BusDevice> listed;
    ASSERT_TRUE(ListInterfaceClass(hid, listed));
    for (const BusDevice& d : listed) EXPECT_NE(d.location, WideToUtf8(path));
}

// Makes `link` a symbolic link to the folder `target` the way a program of
// the host system would; Wine shows it to Windows programs as a reparse
// point. False where that cannot be done (not under Wine).
bool MakeFolderLink(const std::filesystem::path& target, const std::filesystem::path& link) {
    using ToUnix = char*(CDECL*)(LPCWSTR);
    const auto toUnix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!toUnix) return false;
    char* unixTarget = toUnix(target.c_str());
    char* unixLink = toUnix(link.c_str());
    bool made = false;
    if (unixTarget && unixLink) {
        std::wstring command = L"Z:\\bin\\ln -s \"" + Utf8ToWide(unixTarget) + L"\" \"" + Utf8ToWide(unixLink) + L"\"";
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            WaitForSingleObject(pi.hProcess, 30000);
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
        }
        // A host program: its end may not be a Windows process's to wait for.
        made = test::WaitFor(
            [&] {
                const DWORD attributes = GetFileAttributesW(link.c_str());
                return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
            },
            5000, 20);
    }
    HeapFree(GetProcessHeap(), 0, unixTarget);
    HeapFree(GetProcessHeap(), 0, unixLink);
    return made;
}

class WindowsLinks : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(outside / "old");
        std::ofstream(outside / "thesis.odt") << "years of work";
        std::ofstream(outside / "old" / "notes.txt") << "notes";
        std::filesystem::create_directories(appData);
    }
    void ExpectOutsideUntouched() {
        EXPECT_EQ(test::ReadText(outside / "thesis.odt"), "years of work");
        EXPECT_EQ(test::ReadText(outside / "old" / "notes.txt"), "notes");
    }
    test::TempFolder temp{"galyx-links-"};
    const std::filesystem::path outside = temp.path() / "Documents";
    const std::filesystem::path appData = temp.path() / "AppData";
    const std::filesystem::path work = appData / "gaLyxUpdate";
};

// A work folder that is a link (a junction to the user's documents, say) is
// never emptied: staging refuses it, and removal leaves it alone.
TEST_F(WindowsLinks, AWorkFolderThatIsALinkIsRefusedAndWhatItLeadsToStays) {
    if (!MakeFolderLink(outside, work)) GTEST_SKIP() << "no folder link can be made here";
    test::FakeWindowHost host;
    BundleManifest manifest;
    StageBundle(manifest, host, EmbeddedArchive(), appData);
    EXPECT_TRUE(manifest.imagePath.empty());
    EXPECT_NE(manifest.stagingProblem.find("is a link"), std::string::npos) << manifest.stagingProblem;
    EXPECT_NO_THROW(DeleteFolderTree(work, true));
    ExpectOutsideUntouched();
    EXPECT_FALSE(std::filesystem::exists(outside / "data.zip"));
}

// A link inside the work folder is removed as a link, never entered.
TEST_F(WindowsLinks, ALinkInsideTheWorkFolderIsNeverEntered) {
    std::filesystem::create_directories(work / "gaLyxFiles");
    std::ofstream(work / "gaLyxFiles" / "A.BMP") << "a";
    if (!MakeFolderLink(outside, work / "gaLyxFiles" / "link")) GTEST_SKIP() << "no folder link can be made here";
    EXPECT_NO_THROW(DeleteFolderTree(work, false));
    ExpectOutsideUntouched();
    EXPECT_FALSE(std::filesystem::exists(work / "gaLyxFiles" / "A.BMP"));
}

TEST(WindowsAppData, IsTheShellsRoamingFolder) {
    wchar_t expected[MAX_PATH] = {};
    ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, expected, CSIDL_APPDATA, FALSE));
    const std::filesystem::path folder = QueryAppDataFolder();
    EXPECT_EQ(folder, std::filesystem::path(expected));
    EXPECT_TRUE(folder.is_absolute());
}

TEST(WindowsInstanceLock, ASecondInstanceIsRefusedUntilTheFirstEnds) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "galyx-lock-test";
    std::filesystem::create_directories(folder);
    {
        auto first = InstanceLock::Acquire(folder);
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(std::filesystem::exists(folder / "gaLyxUpdate.lock"));
        EXPECT_EQ(InstanceLock::Acquire(folder), nullptr);
    }
    EXPECT_NE(InstanceLock::Acquire(folder), nullptr);
    EXPECT_EQ(InstanceLock::Acquire({}), nullptr);
    std::filesystem::remove_all(folder);
}

// This test binary links the bundle resource: it reads back byte for byte.
TEST(WindowsEmbeddedArchive, IsTheBundleFileAsBuilt) {
    const auto archive = EmbeddedArchive();
    std::ifstream in(std::filesystem::path(Utf8ToWide(GALYX_TEST_BUNDLE_PATH)), std::ios::binary);
    ASSERT_TRUE(in) << GALYX_TEST_BUNDLE_PATH;
    const std::vector<std::uint8_t> expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(std::vector<std::uint8_t>(archive.begin(), archive.end()), expected);
}

TEST(WindowsCodePage, MatchesTheFixedCyrillicPage) {
    struct Case {
        const char* utf8;
        std::string wire;
        bool exact;
    };
    const Case cases[] = {
        {"LOGO.BMP", "LOGO.BMP", true},
        {"\xD0\x9F\xD1\x80\xD0\xB8", "\xCF\xF0\xE8", true},  // При
        {"\xE2\x82\xAC", "\x88", true},                      // euro sign
        {"a\xE6\xBC\xA2" "b", "a?b", false},                 // a CJK character has no form
        {"\xF0\x9F\x98\x80", "?", false},                    // one '?' for a surrogate pair
        {"\xC3\xA9", "?", false},                            // é is not in 1251
        {"", "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToWireText(c.utf8), c.wire) << c.utf8;
        EXPECT_EQ(IsRepresentable(c.utf8), c.exact) << c.utf8;
        if (c.exact) {
            EXPECT_EQ(FromWireText(c.wire), c.utf8);
        }
    }
}

}  // namespace
}  // namespace galyx
