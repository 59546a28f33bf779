// The Win32 host in this process: the dialog of template 102 runs on a thread
// of its own over the core, with no instrument, while the test sends it the
// system's messages and watches what the dialog manager does with them.
#include <gtest/gtest.h>
#include <windows.h>
#undef PostMessage

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/CgaLyxUpdaterDlg.h"
#include "app/win32/Win32Host.h"
#include "bundle/EmbeddedArchive.h"
#include "common/TickSource.h"
#include "support/TempFolder.h"
#include "usb/DeviceBus.h"
#include "windows/WindowProbe.h"

namespace galyx {
namespace {

class NoInstrumentBus final : public IDeviceBus {
public:
    bool ListDevices(DeviceKind, std::vector<BusDevice>& out) override {
        out.clear();
        return true;
    }
    std::unique_ptr<IDeviceHandle> Open(const std::string&, OpenAccess, OpenShare, OpenError* = nullptr) override {
        return nullptr;
    }
};

// WM_CLOSE sent to any window of the dialog's thread: what the default
// handling of SC_CLOSE does.
std::atomic<int> closesSeen{0};

LRESULT CALLBACK WatchCloses(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HC_ACTION && reinterpret_cast<const CWPSTRUCT*>(lparam)->message == WM_CLOSE) ++closesSeen;
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

class Win32HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        UpdaterPlatform platform;
        platform.host = &host;
        platform.ticks = &ticks;
        platform.bus = &bus;
        platform.archive = EmbeddedArchive();
        platform.appDataFolder = appData.path();
        dialog = std::make_unique<CgaLyxUpdaterDlg>(platform);
        ui = std::thread([this] {
            uiThread = GetCurrentThreadId();
            host.Run(*dialog);
        });
        ASSERT_TRUE(test::WaitFor([&] {
            EnumThreadWindows(
                uiThread,
                [](HWND candidate, LPARAM self) -> BOOL {
                    wchar_t cls[16] = {};
                    GetClassNameW(candidate, cls, 16);
                    if (std::wstring(cls) != L"#32770") return TRUE;
                    reinterpret_cast<Win32HostTest*>(self)->window = candidate;
                    return FALSE;
                },
                reinterpret_cast<LPARAM>(this));
            return window != nullptr && IsWindowVisible(window);
        }));
        hook = SetWindowsHookExW(WH_CALLWNDPROC, &WatchCloses, nullptr, uiThread);
        ASSERT_NE(hook, nullptr);
        closesSeen = 0;
    }

    void TearDown() override {
        if (hook) UnhookWindowsHookEx(hook);
        dialog->updateState = Idle;
        if (window && IsWindow(window)) PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
        if (ui.joinable()) ui.join();
    }

    test::TempFolder appData{"galyx-win32-host-"};
    NoInstrumentBus bus;
    SystemTickSource ticks;
    Win32Host host{GetModuleHandleW(nullptr)};
    std::unique_ptr<CgaLyxUpdaterDlg> dialog;
    std::thread ui;
    std::atomic<DWORD> uiThread{0};
    HWND window = nullptr;
    HHOOK hook = nullptr;
};

// The low four bits of a system command are the system's own: a close
// chosen, for example, from the caption's menu arrives as SC_CLOSE | 2.
TEST_F(Win32HostTest, CloseCommandsAreSwallowedOutsideIdleWhateverTheirLowBits) {
    const int busyStates[] = {Probing, PushingFiles, AwaitingBootloader, OpeningBootloader, Programming, Verifying};
    const WPARAM closes[] = {SC_CLOSE, SC_CLOSE | 2, SC_CLOSE | 0xF};
    for (int state : busyStates) {
        dialog->updateState = state;
        for (WPARAM command : closes) {
            const int before = closesSeen;
            SendMessageW(window, WM_SYSCOMMAND, command, 0);
            EXPECT_EQ(closesSeen.load(), before) << "state " << state << ", command " << std::hex << command;
        }
    }
    EXPECT_TRUE(IsWindow(window));

    // In Idle the same command closes the window.
    dialog->updateState = Idle;
    const int before = closesSeen;
    SendMessageW(window, WM_SYSCOMMAND, SC_CLOSE | 2, 0);
    EXPECT_EQ(closesSeen.load(), before + 1);
    ui.join();
    EXPECT_FALSE(IsWindow(window));
}

}  // namespace
}  // namespace galyx
