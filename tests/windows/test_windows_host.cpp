// The Win32 host in this process: the dialog of template 102 runs on a thread
// of its own over the core, while the test sends it the system's messages and
// watches what the dialog manager does with them, and reads the icons of the
// message boxes it shows over the simulated bus.
#include <gtest/gtest.h>
#include <windows.h>
#undef PostMessage

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/CgaLyxUpdaterDlg.h"
#include "app/win32/Win32Host.h"
#include "bundle/EmbeddedArchive.h"
#include "common/Messages.h"
#include "common/Texts.h"
#include "common/TickSource.h"
#include "log/RunLog.h"
#include "sim/SimBus.h"
#include "sim/SimClock.h"
#include "support/TempFolder.h"
#include "usb/DeviceBus.h"
#include "windows/HostedDialog.h"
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

// What the host asked of the shutdown-block reason, passed on to the system.
struct BlockCall {
    bool create;  // ShutdownBlockReasonCreate; else ShutdownBlockReasonDestroy
    HWND hwnd;
    std::wstring reason;
    bool succeeded;
};
std::mutex blockMutex;
std::vector<BlockCall> blockCalls;

std::vector<BlockCall> BlockCalls() {
    std::lock_guard<std::mutex> lock(blockMutex);
    return blockCalls;
}

BOOL WINAPI RecordCreate(HWND hwnd, LPCWSTR reason) {
    const BOOL ok = ShutdownBlockReasonCreate(hwnd, reason);
    const DWORD error = GetLastError();
    {
        std::lock_guard<std::mutex> lock(blockMutex);
        blockCalls.push_back({true, hwnd, reason ? reason : L"", ok != FALSE});
    }
    SetLastError(error);
    return ok;
}

BOOL WINAPI RecordDestroy(HWND hwnd) {
    const BOOL ok = ShutdownBlockReasonDestroy(hwnd);
    const DWORD error = GetLastError();
    {
        std::lock_guard<std::mutex> lock(blockMutex);
        blockCalls.push_back({false, hwnd, L"", ok != FALSE});
    }
    SetLastError(error);
    return ok;
}

// ShutdownBlockReasonQuery where the system has it (Wine 8 does not export it).
using QueryBlockReason = BOOL(WINAPI*)(HWND, LPWSTR, DWORD*);
QueryBlockReason FindQueryBlockReason() {
    const FARPROC proc = GetProcAddress(GetModuleHandleW(L"user32.dll"), "ShutdownBlockReasonQuery");
    return reinterpret_cast<QueryBlockReason>(reinterpret_cast<void*>(proc));
}

using test::HostedDialog;

class Win32HostTest : public HostedDialog {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(blockMutex);
            blockCalls.clear();
        }
        host.shutdownBlock = {&RecordCreate, &RecordDestroy};
        StartDialog(bus, ticks, &log);
        if (HasFatalFailure()) return;
        hook = SetWindowsHookExW(WH_CALLWNDPROC, &WatchCloses, nullptr, uiThread);
        ASSERT_NE(hook, nullptr);
        closesSeen = 0;
    }

    void TearDown() override {
        if (hook) UnhookWindowsHookEx(hook);
        HostedDialog::TearDown();
    }

    RunLog log{appData.path() / "run.log"};
    NoInstrumentBus bus;
    SystemTickSource ticks;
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

// A shutdown or log-off asks every top-level window first; outside Idle the
// dialog says no, whatever kind of ending is asked for.
TEST_F(Win32HostTest, EndingTheSessionIsRefusedOutsideIdle) {
    const int busyStates[] = {Probing,           PushingFiles, AwaitingBootloader,
                              OpeningBootloader, Programming,  Verifying};
    const LPARAM endings[] = {0 /* shutdown or restart */, ENDSESSION_LOGOFF};
    for (int state : busyStates) {
        dialog->updateState = state;
        for (LPARAM ending : endings) {
            EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, ending), FALSE)
                << "state " << state << ", ending " << std::hex << ending;
        }
    }
    dialog->updateState = Idle;
    for (LPARAM ending : endings)
        EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, ending), TRUE) << ending;
    EXPECT_TRUE(IsWindow(window));
}

// The update leaves Idle when its bootloader is seen and returns when it
// finishes: the reason is set for the dialog in between, and cleared after.
TEST_F(Win32HostTest, AnUpdateHoldsAShutdownBlockReasonUntilItIsBackInIdle) {
    const std::wstring reason = L"Updating the VARNEX gaLyx device \u2014 do not turn off the computer";
    const QueryBlockReason query = FindQueryBlockReason();
    if (!query)
        std::cout << "[note] this system has no ShutdownBlockReasonQuery; the reason is seen only as it is "
                     "passed\n";
    EXPECT_TRUE(BlockCalls().empty());

    for (int update = 1; update <= 2; ++update) {
        SCOPED_TRACE(update);
        SendMessageW(window, WM_UPDATE_EVENT, EV_BOOTLOADER_FOUND, 0);
        ASSERT_EQ(dialog->updateState.load(), OpeningBootloader);
        std::vector<BlockCall> calls = BlockCalls();
        ASSERT_EQ(calls.size(), 2u * update - 1);
        EXPECT_TRUE(calls.back().create);
        EXPECT_EQ(calls.back().hwnd, window);
        EXPECT_EQ(calls.back().reason, reason);
        EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, 0), FALSE);
        if (query) {
            wchar_t shown[MAX_STR_BLOCKREASON] = {};
            DWORD length = MAX_STR_BLOCKREASON;
            EXPECT_TRUE(query(window, shown, &length));
            EXPECT_EQ(std::wstring(shown), reason);
        }
        if (!calls.back().succeeded) {
            // Refused all the same; the log says that no reason could be set.
            std::ifstream in(log.File(), std::ios::binary);
            const std::string logged{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            EXPECT_NE(logged.find("no shutdown-block reason: "), std::string::npos) << logged;
        }

        SendMessageW(window, WM_UPDATE_EVENT, EV_FINISHED, 0);
        ASSERT_EQ(dialog->updateState.load(), Idle);
        calls = BlockCalls();
        ASSERT_EQ(calls.size(), 2u * update);
        EXPECT_FALSE(calls.back().create);
        EXPECT_EQ(calls.back().hwnd, window);
        EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, 0), TRUE);
        if (query) {
            wchar_t shown[MAX_STR_BLOCKREASON] = {};
            DWORD length = MAX_STR_BLOCKREASON;
            EXPECT_FALSE(query(window, shown, &length));
        }
    }
}

// A firmware image swapped in the work folder after it was unpacked is an
// ordinary failed update: the error box with the cause below its first line,
// and the instrument untouched.
class Win32HostChangedImageTest : public HostedDialog {
protected:
    sim::FakeSimClock clock;
    sim::SimBus bus{clock};
};

HICON IconOf(HWND box);

TEST_F(Win32HostChangedImageTest, IsAFailedUpdateWithItsCause) {
    sim::SimConfig config;
    config.version = MakeFirmwareVersion(1, 50);
    auto instrument = std::make_shared<sim::SimInstrument>(clock, config);
    bus.Plug(instrument);
    StartDialog(bus, clock, nullptr);
    ASSERT_FALSE(HasFatalFailure());
    // The window is shown once staging is done; the manifest stays as it is from then on.
    const std::filesystem::path image = dialog->manifest.imagePath;
    std::ofstream(image, std::ios::binary | std::ios::trunc)
        << ":10100000DEADBEEFDEADBEEFDEADBEEFDEADBEEF00\n:00000001FF\n";

    PostMessageW(GetDlgItem(window, IDC_UPDATE), BM_CLICK, 0, 0);
    HWND box = nullptr;
    ASSERT_TRUE(test::WaitFor([&] { return (box = test::FindMessageBox(GetCurrentProcessId())) != nullptr; }));
    const std::string cause = "The firmware image \"" + image.filename().string() +
                              "\" in the work folder changed after it was unpacked.";
    EXPECT_EQ(test::TextOf(GetDlgItem(box, 0xFFFF)), Utf8ToWide(std::string(texts::kError) + "\n\n" + cause));
    EXPECT_EQ(IconOf(box), LoadIconW(nullptr, IDI_ERROR));
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    ASSERT_TRUE(test::WaitFor([&] {
        return dialog->updateState.load() == Idle && IsWindowEnabled(GetDlgItem(window, IDC_UPDATE));
    }));
    EXPECT_TRUE(instrument->Files().empty());
    EXPECT_FALSE(instrument->EraseReceived());
}

// The icon a message box shows. The system's icons are shared within a
// process, so the box's handle is the one LoadIcon gives this test.
HICON IconOf(HWND box) {
    for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        wchar_t cls[16] = {};
        GetClassNameW(child, cls, 16);
        if (std::wstring(cls) == L"Static" && (GetWindowLongPtrW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON)
            return reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0));
    }
    return nullptr;
}

struct ExpectedBox {
    LPCWSTR icon;  // IDI_*
    std::string text;
    int answer;
};

struct BoxRoad {
    const char* name;
    sim::SimConfig instrument;
    std::vector<ExpectedBox> boxes;  // in the order shown
};

void PrintTo(const BoxRoad& road, std::ostream* os) { *os << road.name; }

sim::SimConfig WaitingInBootloader(unsigned versionAfterReset) {
    sim::SimConfig config;
    config.startInBootloader = true;
    config.versionAfterReset = MakeFirmwareVersion(1, versionAfterReset);
    return config;
}

sim::SimConfig Busy() {
    sim::SimConfig config;
    config.openFailure = OpenFailure::Busy;
    return config;
}

class Win32HostBoxesTest : public HostedDialog, public ::testing::WithParamInterface<BoxRoad> {
protected:
    // On the fake clock programming passes at once; the check after it waits
    // until the test moves the clock past the instrument's return.
    sim::FakeSimClock clock;
    sim::SimBus bus{clock};
};

TEST_P(Win32HostBoxesTest, EachBoxOfTheRoadHasItsIconTextAndButtons) {
    const BoxRoad& road = GetParam();
    const auto instrument = std::make_shared<sim::SimInstrument>(clock, road.instrument);
    bus.Plug(instrument);
    StartDialog(bus, clock, nullptr);
    ASSERT_FALSE(HasFatalFailure());

    PostMessageW(GetDlgItem(window, IDC_UPDATE), BM_CLICK, 0, 0);
    bool advanced = false;
    for (const ExpectedBox& expected : road.boxes) {
        HWND box = nullptr;
        ASSERT_TRUE(test::WaitFor([&] {
            // The check begins as the worker posts its outcome, just before
            // it sends the reset: the clock moves only once the reset is in,
            // so that the instrument's return falls inside the move.
            if (!advanced && dialog->updateState.load() == Verifying && instrument->ResetReceived()) {
                clock.Advance(road.instrument.returnAfterResetMs);
                advanced = true;
            }
            return (box = test::FindMessageBox(GetCurrentProcessId())) != nullptr;
        })) << expected.text;
        EXPECT_EQ(GetWindow(box, GW_OWNER), window);
        EXPECT_EQ(test::TextOf(GetDlgItem(box, 0xFFFF)), Utf8ToWide(expected.text));
        EXPECT_EQ(IconOf(box), LoadIconW(nullptr, expected.icon)) << expected.text;
        const bool question = expected.icon == IDI_QUESTION;
        for (int button : {IDOK, IDYES, IDNO})
            EXPECT_EQ(GetDlgItem(box, button) != nullptr, button == IDOK ? !question : question) << button;
        PostMessageW(box, WM_COMMAND, static_cast<WPARAM>(expected.answer), 0);
        ASSERT_TRUE(test::WaitFor([&] { return !IsWindow(box); }));
    }
    ASSERT_TRUE(test::WaitFor([&] {
        return dialog->updateState.load() == Idle && IsWindowEnabled(GetDlgItem(window, IDC_UPDATE));
    }));
    EXPECT_EQ(test::FindMessageBox(GetCurrentProcessId()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, Win32HostBoxesTest,
    ::testing::Values(
        BoxRoad{
            "RecoveryDeclined", WaitingInBootloader(62), {{IDI_QUESTION, texts::kRecoveryQuestion, IDNO}}},
        BoxRoad{"RecoveryUpdated",
                WaitingInBootloader(62),
                {{IDI_QUESTION, texts::kRecoveryQuestion, IDYES}, {IDI_INFORMATION, texts::kSuccess, IDOK}}},
        BoxRoad{"RecoveryFailed",
                WaitingInBootloader(50),
                {{IDI_QUESTION, texts::kRecoveryQuestion, IDYES},
                 {IDI_ERROR,
                  std::string(texts::kError) + "\n\nThe device restarted with firmware 1.50 instead of 1.62.",
                  IDOK}}},
        BoxRoad{"CannotBeOpened",
                Busy(),
                {{IDI_WARNING,
                  "A VARNEX gaLyx device is connected but cannot be opened: another program is using it.",
                  IDOK}}}),
    [](const ::testing::TestParamInfo<BoxRoad>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace galyx
