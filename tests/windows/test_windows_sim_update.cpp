// A whole update through the native dialog: galyx-updater-sim.exe (the
// Windows program's window and core, wired to a simulated instrument) is
// started at a raised time scale, Update is pressed, and the test follows the
// busy view to the success box. This exercises the Win32 host's posted
// messages, its timer and the workers' calls into the UI thread on Windows.
// The simulated push runs at no latency and posts some twenty thousand
// progress messages faster than the dialog handles them under Wine; the time
// scale is kept low enough that the dialog has caught up long before the
// bootloader wait's 20 s (scaled) are over, as it always has with a real link.
// The roads that leave the normal update follow: the question box offered for
// an instrument waiting in its bootloader, both answers, and the error box with
// the cause of a failure as its second paragraph.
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

// galyx-updater-sim.exe in its native dialog, started with extra options;
// a test that fails midway ends the child it started.
class SimDialog : public ::testing::Test {
protected:
    void TearDown() override {
        if (pi.hProcess && WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(pi.hProcess, 1);
            WaitForSingleObject(pi.hProcess, kLimitMs);
        }
        if (pi.hProcess) CloseHandle(pi.hProcess);
        if (pi.hThread) CloseHandle(pi.hThread);
    }

    // Starts the program and waits for its dialog to show.
    void Start(const std::wstring& options) {
        std::wstring command = L"\"" + Utf8ToWide(GALYX_SIM_EXE) + L"\" --time-scale 5 --app-data \"" +
                               (root / "appdata").wstring() + L"\" --state-out \"" + state.wstring() +
                               L"\" " + options;
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        ASSERT_TRUE(
            CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
        ASSERT_TRUE(WaitFor([&] {
            return (dialog = FindWindowW(L"#32770", L"VARNEX gaLyx Firmware Updater - Version 1.62")) !=
                   nullptr;
        }));
        ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(dialog) != FALSE; }));
    }

    HWND Update() const { return GetDlgItem(dialog, 1003); }
    HWND Exit() const { return GetDlgItem(dialog, IDCANCEL); }

    // Presses Update and waits for the recovery question.
    HWND PressUpdateForTheQuestion() {
        PostMessageW(Update(), BM_CLICK, 0, 0);
        HWND box = nullptr;
        EXPECT_TRUE(WaitFor([&] { return (box = FindMessageBox(pi.dwProcessId)) != nullptr; }));
        return box;
    }

    // Answers the box and waits until it is gone.
    static void Answer(HWND box, int button) {
        PostMessageW(box, WM_COMMAND, static_cast<WPARAM>(button), 0);
        EXPECT_TRUE(WaitFor([&] { return !::IsWindow(box); }));
    }

    // Back in Idle: the Update button is shown and usable again.
    bool WaitForIdle() {
        return WaitFor([&] {
            return IsWindowVisible(Update()) && IsWindowEnabled(Update()) && IsWindowEnabled(Exit());
        });
    }

    // Closes the dialog in Idle and returns the program's exit code.
    DWORD CloseAndWait() {
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, kLimitMs), WAIT_OBJECT_0);
        DWORD exitCode = 99;
        GetExitCodeProcess(pi.hProcess, &exitCode);
        return exitCode;
    }

    const test::TempFolder folder{"galyx-win-sim-roads-"};
    const std::filesystem::path root = folder.path();
    const std::filesystem::path state = root / "state";
    PROCESS_INFORMATION pi = {};
    HWND dialog = nullptr;
};

TEST_F(SimDialog, AnInstrumentInItsBootloaderIsOfferedWithAQuestionAndNoLeavesItAlone) {
    Start(L"--start-in-bootloader");
    HWND box = PressUpdateForTheQuestion();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(GetWindow(box, GW_OWNER), dialog);
    EXPECT_EQ(TextOf(box), Utf8ToWide(texts::kMessageCaption));
    EXPECT_EQ(TextOf(GetDlgItem(box, 0xFFFF)), Utf8ToWide(texts::kRecoveryQuestion));
    EXPECT_NE(GetDlgItem(box, IDYES), nullptr);
    EXPECT_NE(GetDlgItem(box, IDNO), nullptr);
    EXPECT_EQ(GetDlgItem(box, IDOK), nullptr);
    EXPECT_EQ(GetDlgItem(box, IDCANCEL), nullptr);
    EXPECT_FALSE(IsWindowEnabled(Update()));
    EXPECT_FALSE(IsWindowEnabled(Exit()));

    Answer(box, IDNO);
    ASSERT_TRUE(WaitForIdle());
    // The answer is taken on the dialog's thread before the buttons come back:
    // had anything followed it, it would be showing now.
    EXPECT_EQ(FindMessageBox(pi.dwProcessId), nullptr);
    for (int id : {1000, 1001, 1002}) EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, id))) << id;

    EXPECT_EQ(CloseAndWait(), 0u);
    EXPECT_TRUE(ReadAll(state / "transcript.txt").empty()) << "nothing was sent to the bootloader";
    EXPECT_TRUE(ReadAll(state / "violations.txt").empty());
}

TEST_F(SimDialog, YesProgramsTheBootloaderChecksTheOutcomeAndEndsInTheSuccessBox) {
    Start(L"--start-in-bootloader");
    HWND question = PressUpdateForTheQuestion();
    ASSERT_NE(question, nullptr);
    Answer(question, IDYES);

    std::set<std::wstring> statusSeen;
    HWND box = nullptr;
    ASSERT_TRUE(WaitFor([&] {
        HWND status = GetDlgItem(dialog, 1001);
        if (IsWindowVisible(status)) statusSeen.insert(TextOf(status));
        return (box = FindMessageBox(pi.dwProcessId)) != nullptr;
    }));
    EXPECT_EQ(TextOf(GetDlgItem(box, 0xFFFF)), Utf8ToWide(texts::kSuccess));
    EXPECT_TRUE(statusSeen.count(Utf8ToWide(texts::kStatusFinalizing))) << "programming was shown";
    EXPECT_TRUE(statusSeen.count(Utf8ToWide(texts::kStatusChecking))) << "the check was shown";
    EXPECT_FALSE(statusSeen.count(Utf8ToWide(texts::kStatusRestarting)))
        << "no wait for a bootloader already there";

    Answer(box, IDOK);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(CloseAndWait(), 0u);
    EXPECT_FALSE(ReadAll(state / "transcript.txt").empty());
    EXPECT_TRUE(ReadAll(state / "violations.txt").empty());
}

// The instrument comes back from its reset with the old firmware: the error
// box gives the cause as a paragraph of its own, and the log file's path after
// it when a log is kept.
class SimDialogFailure : public SimDialog, public ::testing::WithParamInterface<bool> {};

TEST_P(SimDialogFailure, TheErrorBoxGivesTheCauseAsItsSecondParagraph) {
    const bool withLog = GetParam();
    const std::filesystem::path logFile = root / "gaLyxUpdate.log";
    Start(L"--start-in-bootloader --version-after-reset 1.50" +
          (withLog ? L" --log \"" + logFile.wstring() + L"\"" : std::wstring()));
    HWND question = PressUpdateForTheQuestion();
    ASSERT_NE(question, nullptr);
    Answer(question, IDYES);

    HWND box = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (box = FindMessageBox(pi.dwProcessId)) != nullptr; }));
    std::wstring expected =
        Utf8ToWide(texts::kError) + L"\n\n" + L"The device restarted with firmware 1.50 instead of 1.62.";
    if (withLog) expected += L"\n\nLog file: " + logFile.wstring();
    EXPECT_EQ(TextOf(GetDlgItem(box, 0xFFFF)), expected);
    EXPECT_EQ(GetWindow(box, GW_OWNER), dialog);
    EXPECT_NE(GetDlgItem(box, IDOK), nullptr);

    Answer(box, IDOK);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(CloseAndWait(), 1u);
    EXPECT_EQ(std::filesystem::exists(logFile), withLog);
}

INSTANTIATE_TEST_SUITE_P(Log, SimDialogFailure, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithLog" : "WithoutLog";
                         });

}  // namespace
}  // namespace galyx
