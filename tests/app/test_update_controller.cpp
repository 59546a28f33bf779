/*
 * Drives the dialog through the later states of an update on a fake clock, and checks the boxes,
 * controls, progress and requests that result. BootloaderWait covers the time from the restart
 * request until the bootloader is opened; CheckedOutcome covers the time from EV_FINISHED until
 * the instrument is back or the wait runs out. In both, a step moves the clock, calls OnTimer and
 * then pumps the host, because what a tick posts takes effect only on delivery. The remaining
 * tests call the event, progress and closing handlers directly in a chosen state.
 */
#include <algorithm>
#include <climits>
#include <functional>

#include "AppFixture.h"
#include "common/FailureCauses.h"
#include "common/Texts.h"
#include "protocol/InstrumentCommands.h"

namespace galyx::test {
namespace {

// The wait between the two phases, driven tick by tick on the fake clock.
// EV_START_PROGRAMMING is held back so no finalize worker starts.
class BootloaderWait : public AppFixture {
protected:
    // Puts the test between the host and the dialog. The found and failed events are timed and
    // then passed on, while the start of programming is timed and dropped. Pumping does not move
    // the clock, so the recorded times are those of the tick that posted the event.
    void SetUp() override {
        host.SetSink([this](std::uint32_t m, std::uintptr_t w, std::intptr_t l) {
            if (m == WM_UPDATE_EVENT && w == EV_START_PROGRAMMING) {
                programmingStartedAt = clock.GetTickCount();
                return;
            }
            if (m == WM_UPDATE_EVENT && w == EV_BOOTLOADER_FOUND) foundAt = clock.GetTickCount();
            if (m == WM_UPDATE_EVENT && w == EV_FAILED) failedAt = clock.GetTickCount();
            dlg->OnMessage(m, w, l);
        });
    }

    // Where the push worker leaves things: instrument restarting, timer armed.
    void StartWait(sim::SimConfig config, sim::SimFaults faults = {}) {
        instrument = Plug(MakeFirmwareVersion(1, 50), faults, config);
        const std::uint8_t restart[2] = {0xB0, 0x02};
        instrument->HandleAppRequest(restart, 2);
        dlg->updateState = AwaitingBootloader;
        dlg->restartSent = true;
        // The test keeps its own copy of the start, so that later spans are measured from the
        // beginning of the whole wait, whatever the dialog does with phaseStartTick.
        waitStart = dlg->phaseStartTick = clock.GetTickCount();
        dlg->timerId = host.SetTimer(kUpdateTimerId, kUpdateTimerPeriodMs);
        dlg->OnUpdateEvent(EV_RESTARTING, 0);
    }

    // Ticks every `stepMs` while the timer runs, at most `limitMs`.
    void RunTicks(std::uint32_t stepMs, std::uint32_t limitMs = 60000) {
        // The timer being stopped is what ends a wait, whether in success or failure. The limit
        // keeps a timer that is never stopped from looping forever.
        for (std::uint32_t t = 0; t < limitMs && host.TimerArmed(kUpdateTimerId); t += stepMs) {
            // The order matters: the tick must see the new time, and the event it posts must be
            // handled before the next tick.
            clock.Advance(stepMs);
            dlg->OnTimer(kUpdateTimerId);
            host.Pump();
        }
    }

    std::shared_ptr<sim::SimInstrument> instrument;
    std::uint32_t waitStart = 0;
    // Optional, so that an event that never came differs from one that came at tick 0.
    std::optional<std::uint32_t> foundAt, programmingStartedAt, failedAt;
};

TEST_F(BootloaderWait, BootloaderSeenAt25sIsOpenedTenSecondsLater) {
    sim::SimConfig config;
    config.bootloaderDelayMs = 25000;
    StartWait(config);
    RunTicks(1000);

    ASSERT_TRUE(foundAt);
    EXPECT_EQ(*foundAt - waitStart, 25000u);
    ASSERT_TRUE(programmingStartedAt);
    // Seen at 25 s plus the ten seconds of settling gives 35 s. Steps of 1000 ms hit both moments
    // exactly, so the comparison can be exact.
    EXPECT_EQ(*programmingStartedAt - waitStart, 35000u);
    EXPECT_FALSE(failedAt);
    EXPECT_FALSE(host.TimerArmed(kUpdateTimerId));
    EXPECT_EQ(dlg->timerId, 0u);
    EXPECT_TRUE(dlg->Link().IsChannelOpen());
    // The event that starts programming never reaches the dialog, so the text is still that of the
    // wait.
    EXPECT_EQ(host.texts[IDC_STATUS], texts::kStatusRestarting);

    // The bar fills over 20 s, drops to 0 when the bootloader is seen, then fills over 10 s.
    const auto& h = host.progressHistory;
    EXPECT_NE(std::find(h.begin(), h.end(), 95), h.end()) << "19 s shows 95";
    EXPECT_EQ(std::count(h.begin(), h.end(), 0), 1);
    // 9 of 10 seconds is 90 %. The next tick opens the bootloader and does not move the bar on to
    // 100, so 90 stays the last value.
    EXPECT_EQ(h.back(), 90) << "9 s into the second wait shows 90";
}

TEST_F(BootloaderWait, BootloaderThatNeverAppearsFailsOnTheFirstTickAtOrAfter31s) {
    sim::SimFaults faults;
    faults.noBootloader = true;
    StartWait({}, faults);
    // The step does not divide the limit on purpose: tick 23 comes at 29900 ms, still inside the
    // 31000, and tick 24 at 31200 ms is the first one past it.
    RunTicks(1300);
    ASSERT_TRUE(failedAt);
    EXPECT_EQ(*failedAt - waitStart, 1300u * 24) << "the first tick at or after 31000 ms";
    EXPECT_FALSE(host.TimerArmed(kUpdateTimerId));
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, texts::kError);
    EXPECT_EQ(host.boxes[0].kind, MB_ICONERROR_KIND);
    EXPECT_EQ(host.boxes[0].detail, causes::NoBootloader(true, ""));
    EXPECT_EQ(dlg->updateState, Idle);
}

TEST_F(BootloaderWait, BootloaderSeenThenGoneFailsFifteenSecondsAfterItWasSeen) {
    sim::SimConfig config;
    config.bootloaderDelayMs = 22000;
    sim::SimFaults faults;
    faults.bootloaderVanishes = true;
    // The bootloader is gone long before the ten seconds of settling are over, so there is nothing
    // to open then. Seen at 22 s, the wait fails at 37 s.
    faults.vanishAfterMs = 3000;
    StartWait(config, faults);
    RunTicks(1000);
    ASSERT_TRUE(foundAt);
    ASSERT_TRUE(failedAt);
    EXPECT_EQ(*failedAt - *foundAt, 15000u);
    EXPECT_FALSE(programmingStartedAt);
    EXPECT_FALSE(host.TimerArmed(kUpdateTimerId));
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].detail, causes::BootloaderGone());
}

TEST_F(BootloaderWait, AWrapOfTheTickCounterChangesNothing) {
    // The counter wraps on the fifth tick: four ticks bring it to UINT32_MAX - 500, the fifth to
    // 499.
    clock.Set(UINT32_MAX - 4500);
    sim::SimConfig config;
    config.bootloaderDelayMs = 25000;
    StartWait(config);
    RunTicks(1000);
    ASSERT_TRUE(foundAt);
    // Unsigned subtraction gives the true span across the wrap: the bootloader is found at tick
    // 20499, which is 25000 after the start modulo 2^32. Comparing the ticks themselves would put
    // the event before its start.
    EXPECT_EQ(static_cast<std::uint32_t>(*foundAt - waitStart), 25000u);
    ASSERT_TRUE(programmingStartedAt);
    EXPECT_EQ(static_cast<std::uint32_t>(*programmingStartedAt - waitStart), 35000u);
}

TEST_F(AppFixture, TicksOutsideTheWaitStatesDoNothing) {
    Plug(MakeFirmwareVersion(1, 50));
    for (int state : {Idle, Probing, PushingFiles, Programming}) {
        dlg->updateState = state;
        host.ClearLog();
        // With an older instrument plugged in and 25 s gone, a tick that probed or moved the bar
        // in one of these states would leave a trace in the log.
        clock.Advance(25000);
        dlg->OnTimer(kUpdateTimerId);
        EXPECT_TRUE(host.LogCopy().empty()) << "state " << state;
        EXPECT_TRUE(host.posted.empty());
        EXPECT_EQ(dlg->updateState, state);
    }
}

// An unknown code is dropped without touching a control or the state, so it cannot end an update
// that is under way.
TEST_F(AppFixture, UnknownEventCodesDoNothing) {
    for (std::uintptr_t code : {3u, 7u, 200u}) {
        dlg->updateState = Probing;
        host.ClearLog();
        dlg->OnUpdateEvent(code, 0);
        EXPECT_TRUE(host.LogCopy().empty()) << code;
        EXPECT_EQ(dlg->updateState, Probing);
    }
}

// After the last report: the check that the instrument came back with the
// new firmware, tick by tick on the fake clock.
class CheckedOutcome : public AppFixture {
protected:
    // Where the finalize worker leaves things: programmed, reset, EV_FINISHED posted.
    void Finish(const std::string& bootloaderLocation = "") {
        dlg->bootloaderLocation = bootloaderLocation;
        // EV_FINISHED leads to the check only in Programming; in another state the same event ends
        // the update at once. The location is set before it because the check goes by it.
        dlg->updateState = Programming;
        dlg->OnUpdateEvent(EV_FINISHED, 0);
        finishedAt = clock.GetTickCount();
    }
    void Tick(std::uint32_t ms = 1000) {
        clock.Advance(ms);
        dlg->OnTimer(kUpdateTimerId);
        host.Pump();
    }
    std::shared_ptr<sim::SimInstrument> PlugAt(FirmwareVersion version, const std::string& location) {
        sim::SimConfig config;
        config.location = location;
        return Plug(version, {}, config);
    }
    // The tick from which the 30 s of the check are counted; handling the event does not move the
    // clock.
    std::uint32_t finishedAt = 0;
};

TEST_F(CheckedOutcome, BackWithTheBundleVersionIsSuccessAndGetsTheClock) {
    Finish();
    EXPECT_EQ(dlg->updateState, Verifying);
    EXPECT_EQ(host.texts[IDC_STATUS], texts::kStatusChecking);
    EXPECT_TRUE(host.TimerArmed(kUpdateTimerId));
    Tick();
    EXPECT_TRUE(host.boxes.empty()) << "nothing there yet";

    auto instrument = Plug(MakeFirmwareVersion(1, 62));
    std::size_t requestsWhenBoxShown = 0;
    // The box and the requests are recorded by different fakes, so their order is caught by noting
    // the transcript's length at the moment the box appears.
    host.onMessageBox = [&](const FakeWindowHost::Box&) { requestsWhenBoxShown = instrument->Transcript().size(); };
    Tick();
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, texts::kSuccess);
    EXPECT_EQ(host.boxes[0].kind, MB_ICONINFORMATION_KIND);
    EXPECT_EQ(dlg->updateState, Idle);
    EXPECT_TRUE(dlg->Status().verified);
    EXPECT_EQ(dlg->Status().versionAfter, MakeFirmwareVersion(1, 62));
    EXPECT_FALSE(host.TimerArmed(kUpdateTimerId));
    EXPECT_FALSE(dlg->Link().IsChannelOpen());
    const auto transcript = instrument->Transcript();
    ASSERT_EQ(transcript.size(), requestsWhenBoxShown + 1) << "the clock request comes after the box";
    const std::vector<std::uint8_t> clockRequest = {0x47, 0x02, 0x0E, 0x0C, 0x01, 0x02, 0x11, 0x05, 0x09};
    EXPECT_EQ(transcript.back().bytes, clockRequest);
}

TEST_F(CheckedOutcome, BackWithAnotherVersionIsAnErrorWithItsCause) {
    Finish();
    auto instrument = Plug(MakeFirmwareVersion(1, 50));
    // One tick settles it: an instrument that answers with the wrong version ends the check
    // immediately, without using up the rest of the 30 s.
    Tick();
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, texts::kError);
    EXPECT_EQ(host.boxes[0].detail, "The device restarted with firmware 1.50 instead of 1.62.");
    EXPECT_EQ(dlg->updateState, Idle);
    EXPECT_EQ(dlg->Status().outcome, UpdateController::Outcome::Failed);
    EXPECT_EQ(CountRequests(*instrument, 0x47), 0) << "no clock for an instrument that did not take the update";
    EXPECT_FALSE(dlg->Link().IsChannelOpen());
}

TEST_F(CheckedOutcome, NothingWithin30sIsSuccessNotConfirmed) {
    Finish();
    // The loop ends at the first box; the 60 s bound only keeps a check that never finishes from
    // hanging the test.
    while (host.boxes.empty() && clock.GetTickCount() - finishedAt < 60000) {
        Tick(1300);
        if (clock.GetTickCount() - finishedAt < 30000) {
            ASSERT_TRUE(host.boxes.empty());
            // The bar fills over 30000 ms, so 300 ms are one percent: the first tick at 1300 ms
            // shows 4, and the one at 29900 ms already rounds to 100 although the check is still
            // running.
            EXPECT_EQ(host.progress, RoundHalfAway((clock.GetTickCount() - finishedAt) / 300.0));
        }
    }
    EXPECT_EQ(clock.GetTickCount() - finishedAt, 1300u * 24) << "the first tick at or after 30000 ms";
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, texts::kSuccess);
    // Silence is not taken as failure, since programming itself had finished. The outcome is
    // Updated, and only this flag tells that the new version was never read back.
    EXPECT_FALSE(dlg->Status().verified);
    EXPECT_EQ(dlg->Status().outcome, UpdateController::Outcome::Updated);
    EXPECT_FALSE(host.TimerArmed(kUpdateTimerId));
}

TEST_F(CheckedOutcome, OnlyTheInstrumentAtTheBootloadersLocationCounts) {
    // At 1.50 this instrument would turn the result into an error if it were asked, so the success
    // below depends on the location being respected.
    auto other = PlugAt(MakeFirmwareVersion(1, 50), "usb 1-3");
    Finish("usb 1-2");
    Tick();
    EXPECT_TRUE(host.boxes.empty());
    auto ours = PlugAt(MakeFirmwareVersion(1, 62), "usb 1-2");
    Tick();
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, texts::kSuccess);
    EXPECT_TRUE(other->Transcript().empty()) << "an instrument at another place is never asked";
    EXPECT_EQ(CountRequests(*ours, 0x47), 1);
}

TEST_F(CheckedOutcome, WithoutALocationAnInstrumentThereAllAlongDoesNotCount) {
    // It must be plugged in before Finish: with no location to go by, what is already on the bus
    // at that moment is left out, and only a newcomer counts as the instrument returning.
    auto before = Plug(MakeFirmwareVersion(1, 50));
    Finish();
    Tick();
    Tick();
    EXPECT_TRUE(host.boxes.empty());
    EXPECT_TRUE(before->Transcript().empty());
    Plug(MakeFirmwareVersion(1, 62));
    Tick();
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, texts::kSuccess);
}

TEST_F(AppFixture, FinishedInAnotherStateStillSetsTheClockWithoutABox) {
    auto instrument = Plug(MakeFirmwareVersion(1, 50));
    dlg->updateState = Probing;
    // Run for its side effect: it leaves the channel open on this instrument, so that there is one
    // for the clock request to go through.
    ASSERT_TRUE(dlg->ProbeDevices().posted);
    dlg->updateState = AwaitingBootloader;
    dlg->OnUpdateEvent(EV_FINISHED, 0);
    EXPECT_TRUE(host.boxes.empty());
    EXPECT_EQ(dlg->updateState, Idle);
    EXPECT_EQ(CountRequests(*instrument, 0x47), 1);
}

TEST_F(AppFixture, EveryEndShowsAndEnablesBothButtons) {
    struct End {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<End> ends = {
        {"failed", [&] { dlg->updateState = Programming; dlg->OnUpdateEvent(EV_FAILED, 0); }},
        {"finished outside programming", [&] { dlg->updateState = AwaitingBootloader; dlg->OnUpdateEvent(EV_FINISHED, 0); }},
        {"checked outcome ran out", [&] {
             dlg->updateState = Programming;
             dlg->OnUpdateEvent(EV_FINISHED, 0);
             // Exactly the limit: the check gives up at 30000 ms and not only after it, so a
             // single tick is enough.
             clock.Advance(30000);
             dlg->OnTimer(kUpdateTimerId);
         }},
    };
    for (const End& end : ends) {
        SCOPED_TRACE(end.name);
        // Both buttons are first disabled and hidden, so that each end has to bring them back
        // itself and cannot pass on what the previous one left.
        for (int id : {IDC_UPDATE, IDCANCEL_BUTTON}) {
            host.EnableControl(id, false);
            host.ShowControl(id, false);
        }
        end.run();
        for (int id : {IDC_UPDATE, IDCANCEL_BUTTON}) {
            EXPECT_TRUE(host.enabled[id]);
            EXPECT_TRUE(host.visible[id]);
        }
        for (int id : {IDC_STATUS, IDC_PROGRESS, IDC_ATTENTION}) EXPECT_FALSE(host.visible[id]);
        EXPECT_EQ(dlg->updateState, Idle);
    }
}

TEST_F(AppFixture, BusyAndIdleViewsChangeTheControlsInOrder) {
    dlg->updateState = Programming;
    host.ClearLog();
    dlg->OnUpdateEvent(EV_FAILED, 0);
    std::vector<std::string> views;
    for (const auto& line : host.LogCopy())
        if (line.rfind("show:", 0) == 0 || line.rfind("hide:", 0) == 0 || line.rfind("enable:", 0) == 0)
            views.push_back(line);
    // The progress controls are hidden before the buttons return, and each button is enabled
    // before it is shown, so it never appears greyed out.
    const std::vector<std::string> idle = {"hide:1001",   "hide:1000", "hide:1002", "enable:1003",
                                           "show:1003",   "enable:2",  "show:2"};
    EXPECT_EQ(views, idle);
}

struct ProgressCase {
    int state;
    std::uint32_t total;
    // One progress message per entry; the bar is checked only after the last one, against their
    // sum. For example, 16 + 56 + 56 + 8 makes the full 136.
    std::vector<std::uint32_t> bytes;
    int expected;
};

TEST_F(AppFixture, ProgressIsARoundedPercentageOfTheRightTotal) {
    const std::vector<ProgressCase> cases = {
        {PushingFiles, 8, {1}, 13},            // 12.5 % shows 13
        {PushingFiles, 200, {100, 100, 2}, 100},  // the marker's two bytes overshoot: still 100
        {PushingFiles, 0, {50}, 0},            // no denominator
        {PushingFiles, 1000, {995}, 100},      // 99.5 % shows 100
        {Programming, 136, {16, 56, 56, 8}, 100},
        {AwaitingBootloader, 400, {1}, 0},     // counted against the programming total
    };
    for (const auto& c : cases) {
        dlg->pushedBytes = dlg->programmedBytes = 0;
        // Only the total that belongs to the state is filled in and the other is zero. A
        // percentage taken of the wrong total would have no denominator and show 0.
        dlg->manifest.payloadTotal = c.state == PushingFiles ? c.total : 0;
        dlg->regionTable.regionTotal = c.state == PushingFiles ? 0 : c.total;
        // The bar is written only when its value changes, so a value left by the case before could
        // pass for the result of this one.
        host.SetProgressPos(0);
        dlg->updateState = c.state;
        for (std::uint32_t b : c.bytes) dlg->OnUpdateProgress(b, 0);
        EXPECT_EQ(host.progress, c.expected) << "state " << c.state << " total " << c.total;
    }
}

TEST_F(AppFixture, TheBarIsSetOnlyWhenTheRoundedValueChanges) {
    dlg->updateState = PushingFiles;
    dlg->manifest.payloadTotal = 100000;
    host.progressHistory.clear();
    // One message is 0.05 %, so the tenth reaches 0.5 % and moves the bar to 1. All 2000 make
    // 100000 bytes, and the bar passes through 1 to 100; the 0 it starts at is not set again.
    for (int i = 0; i < 2000; ++i) dlg->OnUpdateProgress(50, 0);
    // 2000 messages, but the bar moves only once per whole percent.
    EXPECT_EQ(host.progressHistory.size(), 100u);
    EXPECT_EQ(host.progress, 100);
}

TEST(RoundHalfAway, HalvesGoAwayFromZero) {
    // Adding 0.5 and cutting off would turn -2.5 into -2, hence the negative cases. The last value
    // does not fit an int, where a plain conversion is undefined, so it has to stop at INT_MAX.
    const std::pair<double, int> cases[] = {{12.5, 13}, {99.5, 100}, {0.49, 0}, {0.5, 1}, {-0.5, -1},
                                            {-1.4, -1}, {-2.5, -3},  {7.0, 7},  {1e12, INT_MAX}};
    for (auto [x, expected] : cases) EXPECT_EQ(RoundHalfAway(x), expected) << x;
}

TEST_F(AppFixture, ClosingWorksOnlyInIdle) {
    for (int state : {Probing, PushingFiles, AwaitingBootloader, OpeningBootloader, Programming, Verifying}) {
        dlg->updateState = state;
        dlg->OnBnClickedCancel();
        EXPECT_FALSE(host.ended) << state;
        // False means that the command is swallowed. The close command needs this check of its own
        // because it does not come through the Cancel button.
        EXPECT_FALSE(dlg->OnSysCommand(SC_CLOSE_COMMAND)) << state;
        EXPECT_TRUE(dlg->OnSysCommand(0xF020)) << "other system commands pass, state " << state;
    }
    dlg->updateState = Idle;
    // True only lets the command pass; the dialog is ended by the Cancel handler called next.
    EXPECT_TRUE(dlg->OnSysCommand(SC_CLOSE_COMMAND));
    dlg->OnBnClickedCancel();
    EXPECT_TRUE(host.ended);
    EXPECT_EQ(host.endResult, IDCANCEL_BUTTON);
}

}  // namespace
}  // namespace galyx::test
