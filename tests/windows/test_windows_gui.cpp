// Smoke test of the real program under a display: start galyx-updater.exe,
// find its window, press Update with no instrument, close the warning, press
// Enter for the same warning, close it, press Escape, and check the work
// folder is gone. The program is another process, so its windows are looked
// for repeatedly, each wait bounded by a generous limit.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/Texts.h"
#include "usb/windows/WideText.h"
#include "windows/WindowProbe.h"

namespace galyx {
namespace {

constexpr DWORD kLimitMs = 30000;

using test::FindMessageBox;
using test::TextOf;

template <typename Pred>
bool WaitFor(Pred pred) {
    return test::WaitFor(pred, kLimitMs, 20);
}

std::filesystem::path WorkFolder() {
    wchar_t appData[MAX_PATH] = {};
    SHGetSpecialFolderPathW(nullptr, appData, CSIDL_APPDATA, FALSE);
    return std::filesystem::path(appData) / texts::kWorkFolderName;
}

class UpdaterWindow : public ::testing::Test {
protected:
    void SetUp() override {
        std::wstring command = L"\"" + Utf8ToWide(GALYX_UPDATER_EXE) + L"\"";
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
            << GALYX_UPDATER_EXE;
    }
    void TearDown() override {
        if (pi.hProcess && WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(pi.hProcess, 1);  // only the test's own child, after a failure
            WaitForSingleObject(pi.hProcess, kLimitMs);
        }
        if (pi.hProcess) CloseHandle(pi.hProcess);
        if (pi.hThread) CloseHandle(pi.hThread);
    }

    // Presses a key in the dialog the way the keyboard does: to the control
    // holding the focus, through the dialog manager's message loop.
    void PressKey(HWND dialog, WPARAM key) {
        GUITHREADINFO gui = {};
        gui.cbSize = sizeof gui;
        HWND target = dialog;
        if (GetGUIThreadInfo(pi.dwThreadId, &gui) && gui.hwndFocus) target = gui.hwndFocus;
        PostMessageW(target, WM_KEYDOWN, key, 1);
        PostMessageW(target, WM_KEYUP, key, 0xC0000001);
    }

    void ExpectNoDevicesWarningThenClose(HWND dialog) {
        HWND box = nullptr;
        ASSERT_TRUE(WaitFor([&] { return (box = FindMessageBox(pi.dwProcessId)) != nullptr; }));
        EXPECT_EQ(GetWindow(box, GW_OWNER), dialog);
        EXPECT_EQ(TextOf(GetDlgItem(box, 0xFFFF)), Utf8ToWide(texts::kNoDevices));
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        ASSERT_TRUE(WaitFor([&] { return !::IsWindow(box); }));
        // Back in Idle: both buttons usable again.
        ASSERT_TRUE(WaitFor([&] { return IsWindowEnabled(GetDlgItem(dialog, 1003)) && IsWindowEnabled(GetDlgItem(dialog, IDCANCEL)); }));
    }

    // The control holding the program's keyboard focus.
    HWND Focus() {
        GUITHREADINFO gui = {};
        gui.cbSize = sizeof gui;
        return GetGUIThreadInfo(pi.dwThreadId, &gui) ? gui.hwndFocus : nullptr;
    }

    PROCESS_INFORMATION pi = {};
};

// Whether a push button shows the default-button border.
bool HasDefaultBorder(HWND button) {
    return (GetWindowLongPtrW(button, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
}

TEST_F(UpdaterWindow, ShowsTheTemplateWarnsWithoutInstrumentAndCleansUpOnEscape) {
    const std::wstring title = L"VARNEX gaLyx Firmware Updater - Version 1.62";
    HWND dialog = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (dialog = FindWindowW(L"#32770", title.c_str())) != nullptr; }));
    ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(dialog) != FALSE; }));

    // Template 102 as staged: texts, visibility, frame styles.
    struct Control {
        int id;
        const char* text;
        bool visible;
    };
    const Control controls[] = {
        {IDCANCEL, texts::kExitButton, true},   {1000, "", false},
        {1001, texts::kStatusPlaceholder, false}, {1002, texts::kAttention, false},
        {1003, texts::kUpdateButton, true},
    };
    for (const Control& c : controls) {
        HWND control = GetDlgItem(dialog, c.id);
        ASSERT_NE(control, nullptr) << c.id;
        EXPECT_EQ(TextOf(control), Utf8ToWide(c.text)) << c.id;
        EXPECT_EQ(IsWindowVisible(control) != FALSE, c.visible) << c.id;
    }
    const LONG_PTR style = GetWindowLongPtrW(dialog, GWL_STYLE);
    EXPECT_EQ(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME), 0);
    EXPECT_NE(style & WS_SYSMENU, 0);
    EXPECT_NE(GetWindowLongPtrW(dialog, GWL_EXSTYLE) & WS_EX_APPWINDOW, 0);
    wchar_t cls[64] = {};
    GetClassNameW(GetDlgItem(dialog, 1000), cls, 64);
    EXPECT_STREQ(cls, L"msctls_progress32");
    EXPECT_TRUE(std::filesystem::exists(WorkFolder() / texts::kArchiveFileName));

    // The Update button, then Enter: both end in the no-instrument warning.
    PostMessageW(GetDlgItem(dialog, 1003), BM_CLICK, 0, 0);
    ExpectNoDevicesWarningThenClose(dialog);
    PressKey(dialog, VK_RETURN);
    ExpectNoDevicesWarningThenClose(dialog);

    PressKey(dialog, VK_ESCAPE);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, kLimitMs), WAIT_OBJECT_0);
    EXPECT_FALSE(std::filesystem::exists(WorkFolder()));
}

// The default-button border follows the focus: once Tab has put it on Exit,
// pressing Update and coming back to Idle leaves it on the Update button,
// which has the focus again, and not on Exit.
TEST_F(UpdaterWindow, TheDefaultButtonBorderFollowsTheFocusBackToUpdate) {
    HWND dialog = nullptr;
    ASSERT_TRUE(WaitFor([&] {
        return (dialog = FindWindowW(L"#32770", L"VARNEX gaLyx Firmware Updater - Version 1.62")) != nullptr;
    }));
    HWND update = GetDlgItem(dialog, 1003);
    HWND exit = GetDlgItem(dialog, IDCANCEL);
    ASSERT_TRUE(WaitFor([&] { return Focus() == update; }));
    EXPECT_FALSE(HasDefaultBorder(exit));

    PressKey(dialog, VK_TAB);
    ASSERT_TRUE(WaitFor([&] { return Focus() == exit; }));
    EXPECT_TRUE(HasDefaultBorder(exit));  // the dialog manager moved it with the focus

    PostMessageW(update, BM_CLICK, 0, 0);
    ExpectNoDevicesWarningThenClose(dialog);
    ASSERT_TRUE(WaitFor([&] { return Focus() == update; }));
    EXPECT_FALSE(HasDefaultBorder(exit));
    EXPECT_TRUE(HasDefaultBorder(update));
    // The dialog's own default command is still IDOK: Enter elsewhere is OnOK.
    const LRESULT defId = SendMessageW(dialog, DM_GETDEFID, 0, 0);
    EXPECT_EQ(HIWORD(defId), DC_HASDEFID);
    EXPECT_EQ(LOWORD(defId), IDOK);

    PressKey(dialog, VK_ESCAPE);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, kLimitMs), WAIT_OBJECT_0);
}

// A file of the work folder that cannot be deleted is named in a box when the
// window closes, with the system's reason in the user's language. (This test
// also runs under the Cyrillic code page 1251.)
TEST_F(UpdaterWindow, AFileThatCannotBeDeletedIsNamedWithTheSystemsReason) {
    if (const char* page = std::getenv("GALYX_EXPECT_ACP")) {
        ASSERT_EQ(GetACP(), std::strtoul(page, nullptr, 10)) << "the environment did not select the code page";
    }
    HWND dialog = nullptr;
    ASSERT_TRUE(WaitFor([&] {
        return (dialog = FindWindowW(L"#32770", L"VARNEX gaLyx Firmware Updater - Version 1.62")) != nullptr;
    }));
    const std::filesystem::path file = WorkFolder() / L"\u041E\u0442\u0447\u0451\u0442.bin";  // Отчёт.bin
    // Whatever happens below, the next test finds no undeletable file.
    struct Cleanup {
        std::filesystem::path file;
        ~Cleanup() {
            SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
            std::error_code ec;
            std::filesystem::remove_all(file.parent_path(), ec);
        }
    } cleanup{file};
    { std::ofstream(file) << "x"; }
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);

    HWND box = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (box = FindMessageBox(pi.dwProcessId)) != nullptr; }));
    const std::wstring text = TextOf(GetDlgItem(box, 0xFFFF));
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, kLimitMs), WAIT_OBJECT_0);

    // The system's own text for the refusal, as a Windows program shows it.
    wchar_t* reason = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, ERROR_ACCESS_DENIED, 0, reinterpret_cast<wchar_t*>(&reason), 0, nullptr);
    ASSERT_GT(n, 0u);
    std::wstring expected(reason, n);
    LocalFree(reason);
    while (!expected.empty() && (expected.back() == L'\n' || expected.back() == L'\r' || expected.back() == L'.'))
        expected.pop_back();
    EXPECT_EQ(text, L"Cannot delete " + file.wstring() + L": " + expected);
    EXPECT_EQ(text.find(L'\xFFFD'), std::wstring::npos);
}

TEST_F(UpdaterWindow, CloseBoxEndsTheProgramWhileIdle) {
    HWND dialog = nullptr;
    ASSERT_TRUE(WaitFor([&] {
        return (dialog = FindWindowW(L"#32770", L"VARNEX gaLyx Firmware Updater - Version 1.62")) != nullptr;
    }));
    PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, kLimitMs), WAIT_OBJECT_0);
    EXPECT_FALSE(std::filesystem::exists(WorkFolder()));
}

}  // namespace
}  // namespace galyx
