// Whole updates through the real controller, workers and simulated instrument,
// on the fake clock: from the Update button to the final message.
#include <fstream>
#include <functional>
#include <iterator>

#include "AppFixture.h"
#include "bundle/DeleteFolderTree.h"
#include "bundle/ZipExtractor.h"
#include "common/FailureCauses.h"
#include "common/Texts.h"
#include "history/History.h"
#include "log/RunLog.h"
#include "programming/HexLoader.h"
#include "support/BundleOnInstrument.h"
#include "support/FileContents.h"
#include "support/TempFolder.h"

#ifndef GALYX_SAMPLE_BUNDLE_PATH
#error "the sample bundle path is set by the build"
#endif

namespace galyx::test {
namespace {

using galyx::test::ReadBytes;
using galyx::test::ReadText;

// What the sample bundle leaves on an instrument that holds it.
const BundleOnInstrument& Bundle() {
    // Built on the first call and kept for the rest of the process, so the tests share one reading
    // of the bundle. It is handed out as const because a change made in one test would reach the
    // others.
    static const BundleOnInstrument bundle(GALYX_SAMPLE_BUNDLE_PATH);
    return bundle;
}

// Drives one real dialog against a fake host, a simulated bus and a fake clock. Tests that need
// other settings call OnDestroy on the fixture's dialog, put a new one into dlg and go on using
// RunUpdate, which reaches the dialog through dlg and not through a stored reference.
class WholeUpdate : public AppFixture {
protected:
    void SetUp() override {
        appData_ = temp_.path();
        // Has to come before the first call of Platform(), which hands archive_ on to the dialog.
        archive_ = ReadBytes(GALYX_SAMPLE_BUNDLE_PATH);
        UpdaterPlatform platform = Platform(host, bus, appData_);
        platform.localTime = GetLocalTimeNow;
        dlg = std::make_unique<CgaLyxUpdaterDlg>(platform);
        // Looks dlg up at each message, so the same sink goes on serving a dialog that a test puts
        // in its place. The state is noted after OnMessage, so an entry in states is the state the
        // event led to, not the one it found.
        host.SetSink([this](std::uint32_t m, std::uintptr_t w, std::intptr_t l) {
            dlg->OnMessage(m, w, l);
            if (m == WM_UPDATE_EVENT) states.push_back(dlg->updateState.load());
        });
        // A failure here is fatal: the test body is then skipped, but TearDown still runs.
        ASSERT_TRUE(dlg->OnInitDialog());
    }
    void TearDown() override {
        // Runs on whichever dialog dlg holds at the end. A test may already have destroyed that
        // same dialog, as the work folder test does, so OnDestroy has to bear a second call.
        dlg->OnDestroy();
    }

    // Presses Update and runs the message loop and the one-second timer until
    // the final box, or until `limitMs` of simulated time have passed.
    void RunUpdate(std::uint32_t limitMs = 120000) {
        // A box left over from an earlier run would end the loop below before its first pass, so
        // tests that call this in a loop clear host.boxes first. Running into the limit is not
        // reported here; the callers notice it because they expect exactly one box.
        dlg->OnBnClickedUpdate();
        const std::uint32_t start = clock.GetTickCount();
        // The unsigned difference stays right when the 32-bit tick count wraps: from 0xFFFFFF00 to
        // 0x00000100 it gives 0x200, or 512 ms. The default limit allows about 120 passes of one
        // second.
        while (host.boxes.empty() && clock.GetTickCount() - start < limitMs) {
            // Time moves only once the push worker has handed over (the timer is
            // armed and EV_RESTARTING has joined it), as it would in real time.
            host.PumpUntil([&] {
                return !host.boxes.empty() || (host.TimerArmed(kUpdateTimerId) && !dlg->pushWorker.joinable());
            });
            // The box can come from a message instead of a tick. Leaving here keeps the clock from
            // moving on after the update has ended.
            if (!host.boxes.empty()) break;
            // The clock moves before the handler runs, so OnTimer sees the second as already gone
            // by. Nothing else delivers the tick in this loop; it is called by hand.
            clock.Advance(1000);
            dlg->OnTimer(kUpdateTimerId);
        }
        // The box may be up before the dialog has finished winding down, so callers get control
        // back once the state is Idle again.
        host.PumpUntil([this] { return dlg->updateState == Idle; });
    }

    // The sample bundle on the fixture's clock, in `appData`.
    UpdaterPlatform Platform(FakeWindowHost& window, IDeviceBus& onBus, const std::filesystem::path& appData) {
        UpdaterPlatform platform;
        platform.host = &window;
        platform.ticks = &clock;
        platform.bus = &onBus;
        platform.archive = archive_;
        platform.appDataFolder = appData;
        return platform;
    }

    // A dialog of its own in `appData`, whose file deletions fail for one name.
    UpdaterPlatform PlatformWithUndeletable(FakeWindowHost& window, const std::filesystem::path& appData,
                                            const std::string& undeletable) {
        UpdaterPlatform platform = Platform(window, bus, appData);
        // The name is captured by value because the function lives on in the platform after this
        // call has returned. It compares the file name without its folder, so a file of that name
        // in a sub-folder cannot be deleted either; other files go through the normal deletion.
        platform.removeFile = [undeletable](const std::filesystem::path& file) {
            if (file.filename() == undeletable) return std::make_error_code(std::errc::permission_denied);
            return RemoveFileDefault(file);
        };
        return platform;
    }

    // Members of this class are destroyed before those of the base class, so the folder goes while
    // dlg still exists. The dialog's own clean-up therefore has to be done in TearDown.
    TempFolder temp_{"galyx-update-"};
    std::filesystem::path appData_;
    std::vector<std::uint8_t> archive_;
    // Filled by the sink from SetUp. A test that sets its own sink gets no entries here unless it
    // adds them itself.
    std::vector<int> states;
};

TEST_F(WholeUpdate, SuccessLeavesEveryByteOnTheInstrument) {
    auto instrument = Plug(MakeFirmwareVersion(1, 50));
    RunUpdate();

    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, texts::kSuccess);
    EXPECT_EQ(dlg->updateState, Idle);
    EXPECT_TRUE(dlg->Status().verified) << "it came back with the new firmware";
    // The last step, the check, ends on a tick rather than an event.
    const std::vector<int> order = {PushingFiles, AwaitingBootloader, OpeningBootloader, Programming, Verifying};
    // Several events can leave the state unchanged, so equal neighbours are folded into one: A, A,
    // B, B, C becomes A, B, C. A state that is entered again later would still show up twice and
    // fail the comparison.
    std::vector<int> seen;
    for (int s : states)
        if (seen.empty() || seen.back() != s) seen.push_back(s);
    EXPECT_EQ(seen, order) << "states after each update event";

    // The two bytes hold the minor number first: 0x32 is 50 and 0x01 is 1. That is the version the
    // instrument ran before the update, not the 1.62 of the bundle.
    EXPECT_EQ(Bundle().Mismatch(*instrument, std::vector<std::uint8_t>{0x32, 0x01}), "") << "the marker records 1.50";
    EXPECT_EQ(instrument->Files().size(), dlg->manifest.payloadNames.size() + 1) << "the payload and the marker";
    EXPECT_TRUE(instrument->ResetReceived());
    // The message after the macro is evaluated only when the check fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(instrument->Violations().empty()) << instrument->Violations().front();
    for (int id : {IDC_UPDATE, IDCANCEL_BUTTON}) EXPECT_TRUE(host.enabled[id] && host.visible[id]);
}

TEST_F(WholeUpdate, AQueueThatRefusesPostsLosesNeitherTheEndNorAnyProgress) {
    // Windows refuses posts beyond a thread's quota: progress waits in one
    // message at most, and the events that end a phase are posted until taken.
    // (Whether a post is refused here depends on how fast the test pumps; the
    // refusals themselves are shown in test_posting.)
    host.coalesceProgress = true;
    // The smallest quota that lets messages through at all, which makes a refused post as likely
    // as possible.
    host.postQuota = 1;
    std::uint32_t pushReported = 0;
    std::vector<int> pushBar;
    // Replaces the sink from SetUp. The byte counters are read before the dialog handles
    // EV_START_PROGRAMMING, while they still hold the push, and the bar is read after the dialog
    // has handled the progress message and moved it.
    host.SetSink([&](std::uint32_t m, std::uintptr_t w, std::intptr_t l) {
        // The push's last progress may be counted after the state changed; both counters hold it then.
        if (m == WM_UPDATE_EVENT && w == EV_START_PROGRAMMING) pushReported = dlg->pushedBytes + dlg->programmedBytes;
        dlg->OnMessage(m, w, l);
        if (m == WM_UPDATE_PROGRESS && dlg->updateState == PushingFiles) pushBar.push_back(host.progress);
    });
    Plug(MakeFirmwareVersion(1, 50));
    RunUpdate();
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, texts::kSuccess);
    // The 2 stands for the marker's two bytes, which payloadTotal does not include.
    EXPECT_EQ(pushReported, dlg->manifest.payloadTotal + 2u) << "every byte of the push, the marker's too";
    ASSERT_FALSE(pushBar.empty());
    // Equal neighbours pass, so the bar may stand still between two messages, but a step back
    // fails.
    EXPECT_TRUE(std::is_sorted(pushBar.begin(), pushBar.end()));
    EXPECT_EQ(dlg->programmedBytes, dlg->regionTable.regionTotal);
}

TEST_F(WholeUpdate, ALostFileEndsInTheErrorMessageWithoutRestarting) {
    sim::SimFaults faults;
    faults.silentAfter = 40;  // in the middle of the first file
    auto instrument = Plug(MakeFirmwareVersion(1, 50), faults);
    RunUpdate();
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, texts::kError);
    // Counting 0xB0 requests is how these tests see whether a restart was asked for. Zero shows
    // that the failed push ended the update before that step.
    EXPECT_EQ(CountRequests(*instrument, 0xB0), 0) << "an instrument missing data keeps its old firmware";
    EXPECT_FALSE(instrument->EraseReceived());
}

// Changes one setting and leaves the others at their defaults. Callers pass the result to Plug as
// it is or change the regions first.
sim::SimConfig WaitingInItsBootloader() {
    sim::SimConfig config;
    config.startInBootloader = true;
    return config;
}

TEST_F(WholeUpdate, RecoveryProgramsAnInstrumentWaitingInItsBootloader) {
    auto instrument = Plug(MakeFirmwareVersion(1, 50), {}, WaitingInItsBootloader());
    RunUpdate();
    // The host answers yes unless a test sets answerYes to false, so this run goes on after its
    // single question.
    EXPECT_EQ(host.questions, std::vector<std::string>{texts::kRecoveryQuestion});
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, texts::kSuccess);
    EXPECT_TRUE(dlg->Status().verified);
    EXPECT_EQ(host.texts[IDC_STATUS], texts::kStatusChecking);
    EXPECT_TRUE(instrument->Files().empty()) << "recovery copies no files";
    // Compares the flash alone. The full Mismatch used in the success test also covers the files,
    // and recovery copies none.
    EXPECT_EQ(Bundle().FlashMismatch(*instrument), "");
    EXPECT_EQ(instrument->RunningVersion(), MakeFirmwareVersion(1, 62));
    EXPECT_TRUE(instrument->Violations().empty()) << instrument->Violations().front();
}

TEST_F(WholeUpdate, RecoveryDeclinedOpensNothing) {
    auto instrument = Plug(MakeFirmwareVersion(1, 50), {}, WaitingInItsBootloader());
    host.answerYes = false;
    // Pressed directly and not through RunUpdate, because a declined question ends without a box
    // and RunUpdate would wait for one.
    dlg->OnBnClickedUpdate();
    host.Pump();
    EXPECT_EQ(host.questions.size(), 1u);
    EXPECT_TRUE(host.boxes.empty());
    EXPECT_EQ(dlg->updateState, Idle);
    EXPECT_TRUE(instrument->Transcript().empty());
    EXPECT_FALSE(dlg->Link().IsChannelOpen());
    for (int id : {IDC_UPDATE, IDCANCEL_BUTTON}) EXPECT_TRUE(host.enabled[id]);
}

TEST_F(WholeUpdate, RecoveryRefusesADeviceThatDoesNotHoldTheImage) {
    // Another maker's device with the same id: its regions do not hold our image.
    struct Case {
        const char* name;
        std::vector<sim::SimRegion> regions;
    };
    // The empty table is a case of its own: a check that merely walks the reported regions and
    // looks for a bad one would find nothing wrong with it.
    const std::vector<Case> cases = {{"too small", {{1, 0x1000, 0x100}}}, {"no regions at all", {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.boxes.clear();
        host.questions.clear();
        // A new bus for each case keeps the device of the previous case out of sight of this one.
        sim::SimBus ownBus{clock};
        // The old dialog has to let go first. Both use appData_, and make_unique builds the new
        // dialog before the old one is deleted; with the folder still held, OnInitDialog would
        // fail as it does for a second instance.
        dlg->OnDestroy();
        dlg = std::make_unique<CgaLyxUpdaterDlg>(Platform(host, ownBus, appData_));
        ASSERT_TRUE(dlg->OnInitDialog());
        sim::SimConfig config = WaitingInItsBootloader();
        config.regions = c.regions;
        auto device = std::make_shared<sim::SimInstrument>(clock, config);
        ownBus.Plug(device);
        RunUpdate();
        ASSERT_EQ(host.boxes.size(), 1u);
        EXPECT_EQ(host.boxes[0].text, texts::kError);
        // The first line of the detail is the cause, and further lines may follow. Without a line
        // break find returns npos and substr takes the whole text.
        EXPECT_EQ(host.boxes[0].detail.substr(0, host.boxes[0].detail.find('\n')),
                  "The device in its bootloader does not match this firmware; nothing was changed.");
        EXPECT_FALSE(device->EraseReceived());
        EXPECT_FALSE(device->ResetReceived()) << "a device found not to be ours gets nothing more";
    }
}

TEST_F(WholeUpdate, AnInstrumentThatNeedsTheUpdateGoesBeforeRecovery) {
    // The waiting device is plugged in first, so the test also shows that the choice does not
    // simply go to the first device on the bus.
    auto waiting = Plug(MakeFirmwareVersion(1, 50), {}, WaitingInItsBootloader());
    auto running = Plug(MakeFirmwareVersion(1, 50));
    RunUpdate();
    EXPECT_TRUE(host.questions.empty());
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, texts::kSuccess);
    EXPECT_EQ(running->Files().count("FWV.txt"), 1u);
}

// Another device with the same ids waits in its bootloader while the
// instrument's own never comes: the window must not program the other one.
TEST_F(WholeUpdate, ADeviceWaitingInItsBootloaderIsNeverTakenForTheInstrument) {
    for (const bool locations : {true, false}) {
        SCOPED_TRACE(locations ? "with locations" : "without locations");
        host.boxes.clear();
        host.questions.clear();
        sim::SimBus ownBus{clock};
        if (!locations) ownBus.ReportNoLocations();
        dlg->OnDestroy();
        dlg = std::make_unique<CgaLyxUpdaterDlg>(Platform(host, ownBus, appData_));
        ASSERT_TRUE(dlg->OnInitDialog());
        sim::SimFaults never;
        // The instrument takes its restart but does not appear in its bootloader, which leaves the
        // other device as the one bootloader on the bus.
        never.noBootloader = true;
        sim::SimConfig config;
        config.version = MakeFirmwareVersion(1, 50);
        auto instrument = std::make_shared<sim::SimInstrument>(clock, config, never);
        ownBus.Plug(instrument);
        auto other = std::make_shared<sim::SimInstrument>(clock, WaitingInItsBootloader());
        // The plug order decides the name expected below: as the second device it is found at usb
        // 1-2, or as sim:1 when the bus reports no locations.
        ownBus.Plug(other);
        RunUpdate();
        EXPECT_TRUE(host.questions.empty()) << "an instrument to update goes first";
        ASSERT_EQ(host.boxes.size(), 1u);
        EXPECT_EQ(host.boxes[0].text, texts::kError);
        const std::string name = locations ? "\"usb 1-2\"" : "\"sim:1\"";
        // The 31 seconds are simulated and lie well within the 120 seconds that RunUpdate allows.
        EXPECT_NE(host.boxes[0].detail.find("did not come back in its bootloader within 31 s"), std::string::npos)
            << host.boxes[0].detail;
        EXPECT_NE(host.boxes[0].detail.find("waits in its bootloader at " + name + "; it was not touched."),
                  std::string::npos)
            << host.boxes[0].detail;
        EXPECT_TRUE(other->Transcript().empty()) << "the other device received no report at all";
        EXPECT_FALSE(instrument->EraseReceived());
    }
}

// Stop requests that land between a worker's last look and the next step.
TEST_F(WholeUpdate, AStopJustBeforeProgrammingLetsNoEraseBegin) {
    auto instrument = Plug(MakeFirmwareVersion(1, 50));
    host.SetSink([this](std::uint32_t m, std::uintptr_t w, std::intptr_t l) {
        // The stop is set after the event was posted but before the dialog handles it, so the
        // worker that posted it cannot have seen it. The check has to be made again on the way
        // into programming.
        if (m == WM_UPDATE_EVENT && w == EV_START_PROGRAMMING) dlg->RequestStop(StopNow);
        dlg->OnMessage(m, w, l);
    });
    RunUpdate();
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, texts::kError);
    EXPECT_EQ(host.boxes[0].detail.substr(0, host.boxes[0].detail.find('\n')),
              "Stopped by the user before the erase; the device keeps its old firmware.");
    EXPECT_FALSE(instrument->EraseReceived());
}

TEST_F(WholeUpdate, AStopBeforeAHeldRestartIsTakenNeverRestartsTheInstrument) {
    auto instrument = Plug(MakeFirmwareVersion(1, 50));
    // With the restart held, the update pauses between the pushed files and the restart request,
    // which is the gap this test puts the stop into.
    dlg->holdRestart = true;
    host.SetSink([this](std::uint32_t m, std::uintptr_t w, std::intptr_t l) {
        // The worker looked for a stop before it posted; the stop comes after.
        if (m == WM_UPDATE_EVENT && w == EV_FILES_PUSHED) dlg->RequestStop(StopBeforeRestart);
        dlg->OnMessage(m, w, l);
    });
    RunUpdate();
    // The release comes after the stopped update has ended. Pumping once more gives a late restart
    // or a second box the chance to show before the checks below.
    dlg->ReleaseRestart();
    host.Pump();
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].detail.substr(0, host.boxes[0].detail.find('\n')),
              "Stopped by the user before the restart; the device keeps its old firmware.");
    EXPECT_EQ(CountRequests(*instrument, 0xB0), 0) << "no restart request";
    EXPECT_EQ(instrument->CurrentMode(), sim::SimInstrument::Mode::Application);
}

// What is on the bus before the instrument comes back is noted before its
// reset goes out: one that is back before the check begins is still it.
TEST_F(WholeUpdate, AnInstrumentBackBeforeTheCheckBeginsIsStillConfirmed) {
    for (const bool locations : {true, false}) {
        SCOPED_TRACE(locations ? "with locations" : "without locations");
        host.boxes.clear();
        sim::SimBus ownBus{clock};
        if (!locations) ownBus.ReportNoLocations();
        dlg->OnDestroy();
        dlg = std::make_unique<CgaLyxUpdaterDlg>(Platform(host, ownBus, appData_));
        host.SetSink([&](std::uint32_t m, std::uintptr_t w, std::intptr_t l) {
            if (m == WM_UPDATE_EVENT && w == EV_FINISHED) {
                // The order matters: the join makes sure the reset has been sent, so the 5000 ms
                // count from the reset. Advancing first could leave the instrument still away when
                // the check begins.
                dlg->JoinWorkers();  // the reset is in
                clock.Advance(5000);  // and the instrument is back
            }
            dlg->OnMessage(m, w, l);
        });
        ASSERT_TRUE(dlg->OnInitDialog());
        sim::SimConfig config;
        config.version = MakeFirmwareVersion(1, 50);
        // Without this the test would not control which version the instrument reports when it
        // returns; the check confirms the update by finding 1.62.
        config.versionAfterReset = MakeFirmwareVersion(1, 62);
        auto instrument = std::make_shared<sim::SimInstrument>(clock, config);
        ownBus.Plug(instrument);
        RunUpdate();
        ASSERT_EQ(host.boxes.size(), 1u);
        EXPECT_EQ(host.boxes[0].text, texts::kSuccess);
        EXPECT_TRUE(dlg->Status().verified);
    }
}

TEST_F(WholeUpdate, TheWindowWritesEachEndedUpdateIntoTheHistory) {
    TempFolder state("galyx-window-history-");
    UpdaterPlatform platform = Platform(host, bus, appData_);
    // Kept in a folder apart from appData_, so the history does not depend on the work folder or
    // its clean-up.
    platform.historyFile = state.path() / "gaLyxUpdate-history.jsonl";
    platform.programName = "galyx-updater";
    dlg->OnDestroy();
    dlg = std::make_unique<CgaLyxUpdaterDlg>(platform);
    ASSERT_TRUE(dlg->OnInitDialog());
    sim::SimConfig config;
    config.serial = "GLX00042";
    Plug(MakeFirmwareVersion(1, 50), {}, config);
    RunUpdate();
    ASSERT_EQ(host.boxes.size(), 1u);
    std::vector<HistoryRecord> records;
    std::string error;
    // The second callback drops what it is given. The return value and the number of records
    // decide whether the file was read as expected.
    ASSERT_EQ(ReadHistory(platform.historyFile, [&](const HistoryRecord& r) { records.push_back(r); },
                          [](std::size_t, const std::string&) {}, error),
              HistoryRead::Read)
        << error;
    ASSERT_EQ(records.size(), 1u);
    const HistoryRecord& r = records[0];
    EXPECT_EQ(r.program, "galyx-updater");
    EXPECT_EQ(r.serial, "GLX00042");
    EXPECT_EQ(r.location, "usb 1-1");
    EXPECT_EQ(r.versionBefore, "1.50");
    EXPECT_EQ(r.versionAfter, "1.62");
    EXPECT_EQ(r.result, "updated");
    EXPECT_TRUE(r.verified);
    EXPECT_EQ(r.state, "application");
    // A lower bound and not an exact figure, because the length depends on how many one-second
    // ticks the run needs.
    EXPECT_GT(r.durationSeconds, 20.0);
}

TEST_F(WholeUpdate, EveryRunIsLoggedAndTheErrorBoxPointsToTheLog) {
    const std::filesystem::path logFile = appData_ / "state" / "gaLyxUpdate.log";
    RunLog log(logFile);
    // The dialog works in a sub-folder while the log lies in appData_ / "state", so the path in
    // the error box has to come from the log itself and cannot be derived from the dialog's own
    // folder.
    UpdaterPlatform platform = Platform(host, bus, appData_ / "second");
    platform.log = &log;
    dlg->OnDestroy();
    std::filesystem::create_directories(platform.appDataFolder);
    dlg = std::make_unique<CgaLyxUpdaterDlg>(platform);
    ASSERT_TRUE(dlg->OnInitDialog());
    sim::SimFaults faults;
    faults.silentAfter = 40;
    Plug(MakeFirmwareVersion(1, 50), faults);
    RunUpdate();

    ASSERT_EQ(host.boxes.size(), 1u);
    const std::string& detail = host.boxes[0].detail;
    const std::string cause = detail.substr(0, detail.find('\n'));
    // Searching backwards from position 0 can match only at the very start, so this tests how the
    // cause begins.
    EXPECT_EQ(cause.rfind("Copying \"", 0), 0u) << detail;
    EXPECT_NE(detail.find("Log file: " + logFile.string()), std::string::npos) << detail;

    std::ifstream in(logFile);
    std::vector<std::string> lines;
    // Cuts the first 20 characters of each line. A shorter line makes substr throw
    // std::out_of_range, which fails the test.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(20));  // without the stamp
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], RunHeader("galyx-updater", MakeFirmwareVersion(1, 62)));
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.find("firmware 1.50, to be updated") != std::string::npos; }),
              lines.end());
    EXPECT_EQ(lines.back(), "failed: " + cause);
}

// What the push and the programming read from the work folder is compared
// with what staging wrote; a file that changed since (replaced by another
// user, rewritten by a virus scanner or a sync tool) fails the update as an
// ordinary failed update, before anything on the instrument is changed.
TEST_F(WholeUpdate, AFileChangedAfterStagingFailsTheUpdateBeforeTheInstrumentIsTouched) {
    struct Case {
        const char* what;
        // File and cause are functions of the manifest because the paths and names are known only
        // once the dialog of that case has unpacked the bundle.
        std::function<std::filesystem::path(const BundleManifest&)> file;
        std::string contents;
        std::function<std::string(const BundleManifest&)> cause;
    };
    const auto image = [](const BundleManifest& m) { return m.imagePath; };
    const auto firstPayload = [](const BundleManifest& m) {
        // The payload names are UTF-8. Going through u8string tells path so; a plain std::string
        // would be read in the system's own code page on Windows and could name another file.
        return m.workFolder / texts::kPayloadFolderName /
               std::filesystem::path(std::u8string(m.payloadNames[0].begin(), m.payloadNames[0].end()));
    };
    // The swapped image is well-formed Intel HEX: 16 bytes for address 0x1000, and its bytes
    // before the checksum add up to 0xD00, whose low byte is 0, so the checksum 00 is right. It
    // has to be refused for differing from the staged file, not for being malformed.
    const std::vector<Case> cases = {
        {"the image swapped for another", image, ":10100000DEADBEEFDEADBEEFDEADBEEFDEADBEEF00\n:00000001FF\n",
         [](const BundleManifest& m) { return causes::ImageChanged(m.imagePath.filename().string()); }},
        {"a payload file emptied", firstPayload, "",
         [](const BundleManifest& m) { return causes::FileChanged(m.payloadNames[0]); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.boxes.clear();
        sim::SimBus ownBus{clock};
        dlg->OnDestroy();
        dlg = std::make_unique<CgaLyxUpdaterDlg>(Platform(host, ownBus, appData_));
        ASSERT_TRUE(dlg->OnInitDialog());
        // The second case uses payloadNames[0], which must not be reached with an empty list.
        ASSERT_FALSE(dlg->manifest.payloadNames.empty());
        auto instrument = std::make_shared<sim::SimInstrument>(clock, [] {
            sim::SimConfig config;
            config.version = MakeFirmwareVersion(1, 50);
            return config;
        }());
        ownBus.Plug(instrument);
        // A copy taken before the update, so that the comparison at the end has something
        // independent to hold against the flash.
        const std::vector<std::uint8_t> flashBefore = instrument->Flash(0);
        // Has to stand between OnInitDialog, which writes the file, and RunUpdate, which reads it.
        // The temporary stream closes at the end of the statement, so the new contents are in the
        // file by then; with an empty string, truncating alone leaves zero bytes.
        std::ofstream(c.file(dlg->manifest), std::ios::binary | std::ios::trunc) << c.contents;

        RunUpdate();
        ASSERT_EQ(host.boxes.size(), 1u);
        EXPECT_EQ(host.boxes[0].text, texts::kError);
        EXPECT_EQ(host.boxes[0].detail.substr(0, host.boxes[0].detail.find('\n')), c.cause(dlg->manifest));
        // The comparison above takes its expected text from the same causes functions as the
        // program may use, so the wording is checked here against a literal.
        EXPECT_NE(c.cause(dlg->manifest).find("in the work folder changed after it was unpacked"), std::string::npos);
        EXPECT_EQ(dlg->Status().outcome, UpdateController::Outcome::Failed);
        EXPECT_TRUE(instrument->Files().empty()) << "no file was copied";
        EXPECT_EQ(CountRequests(*instrument, 0xB0), 0) << "no restart";
        EXPECT_FALSE(instrument->EraseReceived());
        EXPECT_EQ(instrument->Flash(0), flashBefore);
        EXPECT_EQ(instrument->RunningVersion(), MakeFirmwareVersion(1, 50));
    }
}

// Data of the image outside every region the bootloader reports is dropped on
// the normal road, as it always was; the log now says how many bytes were
// not programmed.
TEST_F(WholeUpdate, TheLogCountsTheImageBytesThatWereNotProgrammed) {
    const std::filesystem::path logFile = appData_ / "state" / "gaLyxUpdate.log";
    RunLog log(logFile);
    UpdaterPlatform platform = Platform(host, bus, appData_);
    platform.log = &log;
    dlg->OnDestroy();
    dlg = std::make_unique<CgaLyxUpdaterDlg>(platform);
    ASSERT_TRUE(dlg->OnInitDialog());
    sim::SimConfig config;
    // Recovery refuses a device whose regions cannot hold the image, but an instrument that was
    // updated from its running application is programmed as far as its regions reach and the
    // update succeeds.
    config.regions = {{1, 0x1000, 0x40}, {3, 0x300000, 14}};  // far less program memory than the image fills
    Plug(MakeFirmwareVersion(1, 50), {}, config);
    RunUpdate();
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, texts::kSuccess);
    // Makes sure something really was left out; otherwise the search below would look for a
    // message about 0 bytes.
    ASSERT_GT(dlg->imageBytesOutside, 0u);
    // The log is still open at this point, so the line is found only if it has already been
    // written through to the file.
    const std::string logged = ReadText(logFile);
    EXPECT_NE(logged.find(std::to_string(dlg->imageBytesOutside) +
                          " bytes of the firmware image lie outside every memory region the bootloader reports "
                          "and were not programmed"),
              std::string::npos)
        << logged;
}

TEST_F(WholeUpdate, TheWorkFolderIsRemovedWhenTheWindowCloses) {
    // A copy of the path, so it stays valid whatever OnDestroy does to the manifest.
    const auto work = dlg->manifest.workFolder;
    EXPECT_TRUE(std::filesystem::exists(work / "data.zip"));
    dlg->OnDestroy();
    EXPECT_FALSE(std::filesystem::exists(work));
    EXPECT_TRUE(std::filesystem::exists(appData_ / "gaLyxUpdate.lock")) << "the lock lives beside the folder";
}

TEST_F(WholeUpdate, ASecondInstanceLeavesTheFirstOnesFolderAlone) {
    // A host of its own keeps the second dialog's box and its end apart from those of the first.
    FakeWindowHost secondHost;
    CgaLyxUpdaterDlg second(Platform(secondHost, bus, appData_));
    const auto staged = dlg->manifest.workFolder / "data.zip";
    const auto before = std::filesystem::last_write_time(staged);

    EXPECT_FALSE(second.OnInitDialog());
    ASSERT_EQ(secondHost.boxes.size(), 1u);
    EXPECT_EQ(secondHost.boxes[0].text, texts::kCannotExtract);
    EXPECT_EQ(secondHost.boxes[0].kind, MB_ICONERROR_KIND);
    EXPECT_TRUE(secondHost.ended);
    // Closing after the failed start is part of the test: the clean-up must not remove a folder
    // that this instance did not get hold of.
    second.OnDestroy();
    // Fatal on failure, because last_write_time in the next line throws when the file is gone. The
    // unchanged time then shows that the file was not deleted and written anew.
    ASSERT_TRUE(std::filesystem::exists(staged)) << "the first instance's folder was emptied";
    EXPECT_EQ(std::filesystem::last_write_time(staged), before);
    EXPECT_TRUE(std::filesystem::exists(dlg->manifest.imagePath));
}

TEST_F(WholeUpdate, ALeftoverThatCannotBeDeletedStopsTheStart) {
    TempFolder folder("galyx-leftover-");
    FakeWindowHost window;
    const auto work = folder.path() / "gaLyxUpdate";
    // The folder has to exist with its leftover before the dialog starts, as staging clears it
    // before it unpacks.
    std::filesystem::create_directories(work);
    std::ofstream(work / "stale.bin") << "from an earlier run";

    // Declared after the folder and the window, so the dialog is destroyed before both of them.
    CgaLyxUpdaterDlg dialog(PlatformWithUndeletable(window, folder.path(), "stale.bin"));
    EXPECT_FALSE(dialog.OnInitDialog());
    ASSERT_EQ(window.boxes.size(), 1u);
    EXPECT_EQ(window.boxes[0].text, texts::kCannotExtract);
    EXPECT_TRUE(window.ended);
    EXPECT_FALSE(std::filesystem::exists(work / "data.zip")) << "staging stopped at the leftover";
}

TEST_F(WholeUpdate, AFileThatCannotBeDeletedAtTheEndIsNamedInABox) {
    TempFolder folder("galyx-undeletable-");
    FakeWindowHost window;
    // The blocked name belongs to a file that staging itself writes, so the start succeeds in the
    // empty folder and the deletion first fails at the end.
    CgaLyxUpdaterDlg dialog(PlatformWithUndeletable(window, folder.path(), "version.txt"));
    ASSERT_TRUE(dialog.OnInitDialog());
    const auto work = dialog.manifest.workFolder;

    dialog.OnDestroy();
    ASSERT_EQ(window.boxes.size(), 1u);
    EXPECT_EQ(window.boxes[0].kind, MB_ICONERROR_KIND);
    // The box has to give the full path, so the user can find the file that was left behind.
    EXPECT_NE(window.boxes[0].text.find((work / "version.txt").string()), std::string::npos) << window.boxes[0].text;
    EXPECT_TRUE(std::filesystem::exists(work / "version.txt"));
    EXPECT_FALSE(std::filesystem::exists(work / "gaLyxFiles")) << "sub-folders go first, before the failing file";
}

}  // namespace
}  // namespace galyx::test
