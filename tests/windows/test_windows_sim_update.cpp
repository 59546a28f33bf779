// A whole update through the native dialog: galyx-updater-sim.exe (the
// Windows program's window and core, wired to a simulated instrument) is
// started at a raised time scale, Update is pressed, and the test follows the
// busy view to the success box. This exercises the Win32 host's posted
// messages, its timer and the workers' calls into the UI thread on Windows.
// The simulated push runs at no latency and posts some twenty thousand
// progress messages faster than the dialog handles them under Wine; the time
// scale is kept low enough that the dialog has caught up long before the
// bootloader wait's 20 s (scaled) are over, as it always has with a real link.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "common/Texts.h"
#include "support/TempFolder.h"
#include "usb/windows/WideText.h"
#include "windows/WindowProbe.h"

namespace galyx {
namespace {

constexpr DWORD kLimitMs = 60000;

using test::FindMessageBox;
using test::TextOf;

template <typename Pred>
bool WaitFor(Pred pred) {
    return test::WaitFor(pred, kLimitMs, 5);
}

std::vector<char> ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SimulatedUpdateOnWindows, TheNativeDialogRunsAWholeUpdateToSuccess) {
    const test::TempFolder folder("galyx-win-sim-update-");
    const std::filesystem::path root = folder.path();
    const std::filesystem::path state = root / "state";

    std::wstring command = L"\"" + Utf8ToWide(GALYX_SIM_EXE) + L"\" --time-scale 5 --app-data \"" +
                           (root / "appdata").wstring() + L"\" --state-out \"" + state.wstring() + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));

    const std::wstring title = L"VARNEX gaLyx Firmware Updater - Version 1.62";
    HWND dialog = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (dialog = FindWindowW(L"#32770", title.c_str())) != nullptr; }));
    ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(dialog) != FALSE; }));
    PostMessageW(GetDlgItem(dialog, 1003), BM_CLICK, 0, 0);

    // Follow the status line until the final box appears.
    std::set<std::wstring> statusSeen;
    HWND box = nullptr;
    bool buttonsHiddenDuringUpdate = false;
    ASSERT_TRUE(WaitFor([&] {
        HWND status = GetDlgItem(dialog, 1001);
        if (IsWindowVisible(status)) {
            statusSeen.insert(TextOf(status));
            if (!IsWindowVisible(GetDlgItem(dialog, 1003)) && !IsWindowVisible(GetDlgItem(dialog, IDCANCEL)))
                buttonsHiddenDuringUpdate = true;
        }
        return (box = FindMessageBox(pi.dwProcessId)) != nullptr;
    }));
    EXPECT_EQ(TextOf(GetDlgItem(box, 0xFFFF)), Utf8ToWide(texts::kSuccess));
    EXPECT_TRUE(buttonsHiddenDuringUpdate);
    EXPECT_TRUE(statusSeen.count(Utf8ToWide(texts::kStatusRestarting))) << "the wait for the bootloader was shown";
    EXPECT_TRUE(statusSeen.count(Utf8ToWide(texts::kStatusFinalizing))) << "programming was shown";

    PostMessageW(box, WM_COMMAND, IDOK, 0);
    ASSERT_TRUE(WaitFor([&] { return IsWindowEnabled(GetDlgItem(dialog, 1003)) && IsWindowVisible(GetDlgItem(dialog, 1003)); }));
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, kLimitMs), WAIT_OBJECT_0);
    DWORD exitCode = 99;
    GetExitCodeProcess(pi.hProcess, &exitCode);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    EXPECT_EQ(exitCode, 0u);

    EXPECT_EQ(ReadAll(state / "files" / "FWV.txt"), (std::vector<char>{0x32, 0x01}));
    EXPECT_TRUE(ReadAll(state / "violations.txt").empty());
    EXPECT_FALSE(std::filesystem::exists(root / "appdata" / texts::kWorkFolderName));
}

}  // namespace
}  // namespace galyx
