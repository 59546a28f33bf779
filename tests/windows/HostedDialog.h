#pragma once
// The Win32 host in the test's own process: the dialog of template 102 over
// the core, run by the host on a UI thread of its own, so that the test can
// send it the system's messages and look at its windows directly.
#include <gtest/gtest.h>
#include <windows.h>
#undef PostMessage

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "app/CgaLyxUpdaterDlg.h"
#include "app/win32/Win32Host.h"
#include "bundle/EmbeddedArchive.h"
#include "support/TempFolder.h"
#include "windows/WindowProbe.h"

namespace galyx::test {

class HostedDialog : public ::testing::Test {
protected:
    void StartDialog(IDeviceBus& bus, ITickSource& ticks, RunLog* log) {
        UpdaterPlatform platform;
        platform.host = &host;
        platform.ticks = &ticks;
        platform.bus = &bus;
        platform.archive = EmbeddedArchive();
        platform.appDataFolder = appData.path();
        platform.log = log;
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
                    reinterpret_cast<HostedDialog*>(self)->window = candidate;
                    return FALSE;
                },
                reinterpret_cast<LPARAM>(this));
            return window != nullptr && IsWindowVisible(window);
        }));
    }

    void TearDown() override {
        if (dialog) dialog->updateState = Idle;
        if (window && IsWindow(window)) PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
        if (ui.joinable()) ui.join();
        // Before the derived fixture's bus and clock go: the core still holds their handles.
        dialog.reset();
    }

    test::TempFolder appData{"galyx-win32-host-"};
    Win32Host host{GetModuleHandleW(nullptr)};
    std::unique_ptr<CgaLyxUpdaterDlg> dialog;
    std::thread ui;
    std::atomic<DWORD> uiThread{0};
    HWND window = nullptr;
};

}  // namespace galyx::test
