// The console window host: exit codes, what it prints, and its message loop
// serving workers until it closes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "app/console/ConsoleHost.h"
#include "common/Messages.h"
#include "common/Texts.h"
#include "sim/SimBus.h"
#include "sim/SimClock.h"
#include "support/FileContents.h"

namespace galyx {
namespace {

namespace fs = std::filesystem;

// Checks the console host from its parts up to a whole run: the exit code for a final message, the
// progress output in its pipe and terminal forms, and a start-up, update and exit with a dialog on
// a simulated bus without instruments. The host writes to a string stream and is told whether that
// is a terminal, so the exact text can be compared. Once Run has returned the host counts as
// closed, and calls from a worker thread must then come to nothing.
TEST(ConsoleHostExitCode, FollowsTheFinalMessage) {
    const std::pair<const char*, int> cases[] = {
        {texts::kSuccess, 0}, {texts::kError, 1}, {texts::kNoDevices, 2}, {texts::kUpToDate, 2},
        {texts::kCannotExtract, 3}, {"Cannot delete /x/y", -1}, {"", -1}};
    for (const auto& [text, code] : cases) EXPECT_EQ(ConsoleHost::ExitCodeFor(text), code) << text;
}

TEST(ConsoleHostOutput, PipeGetsALinePerTenPercentOnlyWhileTheBarIsShown) {
    std::ostringstream out;
    ConsoleHost host(out, false);
    host.SetProgressRange(0, 100);
    host.SetProgressPos(50);  // hidden: nothing printed
    host.ShowControl(IDC_PROGRESS, true);
    // These 101 positions give 11 lines, one each for 0, 10 and so on to 100; a step such as 50 to
    // 51 prints nothing.
    for (int p = 0; p <= 100; ++p) host.SetProgressPos(p);
    host.SetProgressPos(250);  // clamped: still 100
    EXPECT_EQ(host.GetProgressPos(), 100);
    host.SetProgressPos(0);    // a reset prints again
    std::string expected;
    for (int p = 0; p <= 100; p += 10) expected += "  progress " + std::to_string(p) + "%\n";
    expected += "  progress 0%\n";
    EXPECT_EQ(out.str(), expected);
}

TEST(ConsoleHostOutput, TerminalRedrawsOneLineAndEndsItBeforeText) {
    std::ostringstream out;
    ConsoleHost host(out, true);
    host.SetProgressRange(0, 100);
    host.ShowControl(IDC_PROGRESS, true);
    host.SetProgressPos(25);
    host.SetProgressPos(25);  // unchanged: no redraw
    host.SetProgressPos(100);
    host.SetControlText(IDC_STATUS, texts::kStatusRestarting);
    // The bar has 40 cells: 25 % fills 10 and leaves 30 blank. The carriage return in front
    // redraws the same line, and the newline comes only when other text follows.
    const std::string bar25 = "\r[" + std::string(10, '#') + std::string(30, ' ') + "] 25%";
    const std::string bar100 = "\r[" + std::string(40, '#') + "] 100%";
    EXPECT_EQ(out.str(), bar25 + bar100 + "\n" + texts::kStatusRestarting + "\n");
}

using galyx::test::ReadBytes;

TEST(ConsoleHostRun, NoInstrumentRunsStartUpUpdateAndExit) {
    const fs::path appData = fs::temp_directory_path() / ("galyx-conhost-" + std::to_string(getpid()));
    fs::remove_all(appData);
    fs::create_directories(appData);
    const std::vector<std::uint8_t> archive = ReadBytes(GALYX_SAMPLE_BUNDLE_PATH);
    ASSERT_FALSE(archive.empty());
    sim::FakeSimClock clock;
    // Nothing is plugged into this bus, which leads to the kNoDevices message and its exit code.
    sim::SimBus bus(clock);
    std::ostringstream out;
    ConsoleHost host(out, false);
    UpdaterPlatform platform;
    platform.host = &host;
    platform.ticks = &clock;
    platform.bus = &bus;
    platform.archive = archive;
    platform.appDataFolder = appData;
    bool afterInitRan = false;
    int code = -1;
    {
        // The inner scope destroys the dialog before the checks on the output and the work folder,
        // so they see what remains after it.
        CgaLyxUpdaterDlg dlg(platform);
        code = host.Run(dlg, [&] {
            afterInitRan = true;
            EXPECT_TRUE(fs::exists(appData / texts::kWorkFolderName));
        });
        EXPECT_EQ(dlg.updateState.load(), Idle);
    }
    EXPECT_TRUE(afterInitRan);
    EXPECT_EQ(code, ConsoleHost::kExitNothingToDo);
    EXPECT_EQ(out.str(), std::string("VARNEX gaLyx Firmware Updater - Version 1.62\n[warning] ") + texts::kNoDevices + "\n");
    EXPECT_FALSE(host.IsWindow());
    EXPECT_FALSE(fs::exists(appData / texts::kWorkFolderName));

    // Closed: workers find no window; a send returns without running.
    bool ran = false;
    std::thread worker([&] {
        EXPECT_FALSE(host.PostMessage(WM_UPDATE_EVENT, EV_FAILED, 0));
        host.SendToUiThread([&] { ran = true; });
        EXPECT_EQ(host.SetTimer(kUpdateTimerId, kUpdateTimerPeriodMs), 0u);
    });
    // Joined before `ran` is read, so the plain bool needs no lock.
    worker.join();
    EXPECT_FALSE(ran);
    fs::remove_all(appData);
}

}  // namespace
}  // namespace galyx
