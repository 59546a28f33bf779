/*
 * Tests how the dialog chooses a device, using simulated instruments on a bus and a window host
 * that records what it is told. A test plugs instruments in, sets updateState and calls
 * ProbeDevices, or presses Update to see the boxes as well. The state decides what is looked for:
 * Probing compares instruments with the bundle version, AwaitingBootloader only reports a
 * bootloader, and OpeningBootloader opens it. Outcomes are read from the returned result, the
 * posted events and the instruments' transcripts, which show who was really spoken to. No test
 * here pumps the host, so a posted event is recorded and goes no further.
 */
#include <algorithm>
#include <vector>

#include "AppFixture.h"
#include "common/Texts.h"
#include "support/FakeDeviceHandle.h"

namespace galyx::test {
namespace {

using Probe = AppFixture;

// Reduces the host's log to the button and box lines in their original order. A box line is cut to
// the bare word, so a test can check when the box came without repeating its text.
std::vector<std::string> ButtonSteps(FakeWindowHost& host) {
    std::vector<std::string> steps;
    for (const auto& line : host.LogCopy())
        if (line.rfind("enable:", 0) == 0 || line.rfind("disable:", 0) == 0 || line.rfind("box:", 0) == 0)
            steps.push_back(line.rfind("box:", 0) == 0 ? "box" : line);
    return steps;
}

TEST_F(Probe, NoInstrumentShowsTheNoDevicesWarningAndReturnsToIdle) {
    dlg->OnBnClickedUpdate();
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, texts::kNoDevices);
    EXPECT_EQ(host.boxes[0].kind, MB_ICONWARNING_KIND);
    EXPECT_EQ(dlg->updateState, Idle);
    EXPECT_FALSE(dlg->Link().IsChannelOpen());
    // The box sits between disabling and enabling: both buttons are locked while it is shown and
    // released only afterwards.
    const std::vector<std::string> expected = {"disable:1003", "disable:2", "box", "enable:1003", "enable:2"};
    EXPECT_EQ(ButtonSteps(host), expected);
}

TEST_F(Probe, WithoutUsableUsbTheWarningSaysWhy) {
    bus.MakeUnusable("/dev/bus/usb does not exist");
    dlg->OnBnClickedUpdate();
    ASSERT_EQ(host.boxes.size(), 1u);
    // The bus's reason is placed after the colon and the full stop is added here, so the reason
    // itself is given without one.
    EXPECT_EQ(host.boxes[0].text, "USB cannot be used on this computer: /dev/bus/usb does not exist.");
    EXPECT_EQ(host.boxes[0].kind, MB_ICONWARNING_KIND);
    EXPECT_EQ(dlg->updateState, Idle);
    for (int id : {IDC_UPDATE, IDCANCEL_BUTTON}) EXPECT_TRUE(host.enabled[id]);
}

TEST_F(Probe, InstrumentsAtTheBundleVersionAreUpToDate) {
    // Kept outside the loop because instruments stay plugged in between passes: the first pass
    // adds one, the second adds one more, giving counts of 1 and 2.
    int plugged = 0;
    for (int instruments : {1, 2}) {
        SCOPED_TRACE(instruments);
        for (; plugged < instruments; ++plugged) Plug(MakeFirmwareVersion(1, 62));
        host.boxes.clear();
        // A direct call needs the state set by hand, since a probe in Idle does nothing and would
        // report a count of 0.
        dlg->updateState = Probing;
        const ProbeResult result = dlg->ProbeDevices();
        EXPECT_FALSE(result.posted);
        EXPECT_EQ(result.count, instruments);
        EXPECT_FALSE(dlg->Link().IsChannelOpen());

        // The same instruments are now checked through the button, which starts from Idle, so the
        // state left by the direct call is put back first.
        dlg->updateState = Idle;
        dlg->OnBnClickedUpdate();
        ASSERT_EQ(host.boxes.size(), 1u);
        EXPECT_EQ(host.boxes[0].text, texts::kUpToDate);
        EXPECT_EQ(host.boxes[0].kind, MB_ICONINFORMATION_KIND);
    }
}

// An up-to-date instrument does not end the search: 1.62 is asked and passed over, then 1.50 is
// asked and chosen. Both therefore see exactly one version request.
TEST_F(Probe, FirstUpToDateSecondOlderChoosesTheSecond) {
    auto first = Plug(MakeFirmwareVersion(1, 62));
    auto second = Plug(MakeFirmwareVersion(1, 50));
    dlg->updateState = Probing;
    const ProbeResult result = dlg->ProbeDevices();
    EXPECT_TRUE(result.posted);
    EXPECT_EQ(CountRequests(*first, 0x44), 1);
    EXPECT_EQ(CountRequests(*second, 0x44), 1);
    EXPECT_EQ(dlg->instrumentVersion, MakeFirmwareVersion(1, 50));
    EXPECT_TRUE(dlg->Link().IsChannelOpen());
    ASSERT_EQ(host.posted.size(), 1u);
    EXPECT_EQ(host.posted[0].msg, WM_UPDATE_EVENT);
    EXPECT_EQ(host.posted[0].wparam, static_cast<std::uintptr_t>(EV_START_PUSH));
    // The channel is left on the second instrument: a request reaches it.
    dlg->Link().commandBuffer[0] = 0x44;
    dlg->Link().commandBuffer[1] = 2;
    dlg->Link().sendLength = 2;
    dlg->Link().expectedLength = 4;
    EXPECT_TRUE(dlg->Link().Exchange());
    // The probe's own request was the first and this exchange is the second. A channel still open
    // on the first instrument would leave this count at 1.
    EXPECT_EQ(CountRequests(*second, 0x44), 2);
}

// The search ends at the first instrument that needs the update. The second is not even asked for
// its version, which its empty transcript proves.
TEST_F(Probe, OnlyTheFirstOfTwoOlderInstrumentsIsTouched) {
    auto first = Plug(MakeFirmwareVersion(1, 10));
    auto second = Plug(MakeFirmwareVersion(1, 20));
    dlg->updateState = Probing;
    EXPECT_TRUE(dlg->ProbeDevices().posted);
    EXPECT_EQ(dlg->instrumentVersion, MakeFirmwareVersion(1, 10));
    EXPECT_EQ(first->Transcript().size(), 1u);
    EXPECT_TRUE(second->Transcript().empty());
}

// With this bundle version a higher instrument version does not count as up to date: 2.5 is above
// 1.0 and is chosen all the same.
TEST_F(Probe, BundleVersionOnePointZeroChoosesANewerInstrument) {
    dlg->manifest.bundleVersion = kVersion1_0;
    Plug(MakeFirmwareVersion(2, 5));
    dlg->updateState = Probing;
    EXPECT_TRUE(dlg->ProbeDevices().posted);
    EXPECT_EQ(dlg->instrumentVersion, MakeFirmwareVersion(2, 5));
}

TEST_F(Probe, AnInstrumentThatDoesNotAnswerItsVersionIsPassedOver) {
    sim::SimFaults mute;
    mute.versionUnanswered = true;
    auto silent = Plug(MakeFirmwareVersion(1, 10), mute);

    dlg->updateState = Probing;
    ProbeResult result = dlg->ProbeDevices();
    EXPECT_FALSE(result.posted);
    EXPECT_EQ(result.count, 0) << "an instrument that never answered does not count as found";
    EXPECT_FALSE(dlg->Link().IsChannelOpen());

    // The silent instrument stays plugged in, so the second probe has to get past it. The state
    // needs no reset, because a probe that finds nothing leaves it at Probing.
    auto good = Plug(MakeFirmwareVersion(1, 30));
    result = dlg->ProbeDevices();
    EXPECT_TRUE(result.posted);
    EXPECT_EQ(dlg->instrumentVersion, MakeFirmwareVersion(1, 30));
    EXPECT_EQ(CountRequests(*good, 0x44), 1);
}

TEST_F(Probe, AShortVersionAnswerIsNotReadAsAVersion) {
    // A stale answer from the first instrument must not become the second's version.
    Plug(MakeFirmwareVersion(1, 62));
    sim::SimFaults shortAnswer;
    shortAnswer.shortAnswer = 1;
    // At 1.10 this instrument would be chosen if its version were read. Its cut answer leaves it
    // both unchosen and uncounted, so the count of 1 below is the first instrument alone.
    Plug(MakeFirmwareVersion(1, 10), shortAnswer);
    dlg->updateState = Probing;
    const ProbeResult result = dlg->ProbeDevices();
    EXPECT_FALSE(result.posted);
    EXPECT_EQ(result.count, 1);
}

// The count and the posted flag are separate fields of the result, so even 255 instruments cannot
// be read as an event having been posted.
TEST_F(Probe, ManyUpToDateInstrumentsAreNeverMistakenForAPostedEvent) {
    for (int i = 0; i < 255; ++i) Plug(MakeFirmwareVersion(1, 62));
    dlg->updateState = Probing;
    const ProbeResult result = dlg->ProbeDevices();
    EXPECT_FALSE(result.posted);
    EXPECT_EQ(result.count, 255);
    EXPECT_TRUE(host.posted.empty());
}

TEST_F(Probe, EnterStartsAnUpdateOnlyInIdle) {
    Plug(MakeFirmwareVersion(1, 50));
    for (int state : {PushingFiles, AwaitingBootloader, Probing, Programming, OpeningBootloader}) {
        dlg->updateState = state;
        dlg->OnOK();
        EXPECT_TRUE(host.posted.empty()) << "state " << state;
        EXPECT_TRUE(host.boxes.empty());
        EXPECT_FALSE(host.ended);
    }
    dlg->updateState = Idle;
    dlg->OnOK();
    // Enter takes the same path as the Update button. The probe has posted EV_START_PUSH, but
    // nothing delivers it here, so the state is still Probing.
    EXPECT_EQ(dlg->updateState, Probing);
    ASSERT_EQ(host.posted.size(), 1u);
    EXPECT_EQ(host.posted[0].wparam, static_cast<std::uintptr_t>(EV_START_PUSH));
    EXPECT_FALSE(host.ended) << "Enter never closes the dialog";
}

// The three states in which a probe acts are Probing, AwaitingBootloader and OpeningBootloader.
// The instrument is older than the bundle, so a probe that ignored the state would choose it and
// leave a trace.
TEST_F(Probe, ProbeOutsideItsThreeStatesTouchesNothing) {
    auto instrument = Plug(MakeFirmwareVersion(1, 10));
    for (int state : {Idle, PushingFiles, Programming}) {
        dlg->updateState = state;
        const ProbeResult result = dlg->ProbeDevices();
        EXPECT_FALSE(result.posted);
        EXPECT_EQ(result.count, 0);
    }
    EXPECT_TRUE(instrument->Transcript().empty());
    EXPECT_TRUE(host.posted.empty());
    EXPECT_FALSE(dlg->Link().IsChannelOpen());
}

TEST_F(Probe, InstrumentsThatCannotBeOpenedAreNamedWithTheReason) {
    struct Case {
        OpenFailure failure;
        std::string text;
        std::string message;
    };
    // Text supplied with the failure is shown as it is. When it is empty, the kind of failure
    // picks the wording, so Busy and Other still give a reason.
    const std::vector<Case> cases = {
        {OpenFailure::AccessDenied, "permission denied (install the udev rule)",
         "A VARNEX gaLyx device is connected but cannot be opened: permission denied (install the udev rule)."},
        {OpenFailure::Busy, "", "A VARNEX gaLyx device is connected but cannot be opened: another program is using it."},
        {OpenFailure::Other, "", "A VARNEX gaLyx device is connected but cannot be opened: the system refused to open it."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Each case gets its own bus, window and dialog, so boxes and instruments from the case
        // before cannot count. The dialog is declared last and so destroyed first, while the bus
        // and window it points to still exist.
        sim::SimBus ownBus{clock};
        FakeWindowHost window;
        UpdaterPlatform platform;
        platform.host = &window;
        platform.ticks = &clock;
        platform.bus = &ownBus;
        CgaLyxUpdaterDlg dialog(platform);
        // OnInitDialog is not called and the platform carries no archive, so the version to
        // compare with has to be set by hand.
        dialog.manifest.bundleVersion = MakeFirmwareVersion(1, 62);
        sim::SimConfig config;
        config.openFailure = c.failure;
        config.openFailureText = c.text;
        auto instrument = std::make_shared<sim::SimInstrument>(clock, config);
        ownBus.Plug(instrument);
        dialog.OnBnClickedUpdate();
        ASSERT_EQ(window.boxes.size(), 1u);
        EXPECT_EQ(window.boxes[0].text, c.message);
        EXPECT_EQ(window.boxes[0].kind, MB_ICONWARNING_KIND);
        EXPECT_EQ(dialog.updateState, Idle);
        EXPECT_TRUE(window.enabled[IDC_UPDATE] && window.enabled[IDCANCEL_BUTTON]);
        EXPECT_TRUE(instrument->Transcript().empty());
    }
}

// A bus whose one instrument opens but refuses its first transfer as busy,
// as a driver that cannot refuse the open of a device another program holds.
class BusyAtFirstTransferBus final : public IDeviceBus {
public:
    // Member initializers run before the constructor's body, so the device already exists here
    // although it is declared at the end of the class.
    BusyAtFirstTransferBus() { device->FailWrite(TransferStatus::Busy); }
    bool ListDevices(DeviceKind kind, std::vector<BusDevice>& out) override {
        out.clear();
        // The instrument is listed for application mode only; a search for any other kind gets an
        // empty list and still succeeds.
        if (kind == ApplicationMode) out.push_back({"USB\\VID_04D8&PID_FE0B&REV_0100", "usb 1-1", "busy:1", ""});
        return true;
    }
    std::unique_ptr<IDeviceHandle> Open(const std::string&, OpenAccess, OpenShare, OpenError* error) override {
        // Opening succeeds and clears the error, so the only sign that the device is in use is the
        // Busy status of the first write.
        if (error) *error = {};
        return device->MakeHandle();
    }
    // Public so that a test can read the writes and open handles after the dialog has finished
    // with the device.
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
};

TEST_F(Probe, AnInstrumentRefusingItsFirstTransferAsBusyIsNamedAsInUse) {
    BusyAtFirstTransferBus busy;
    FakeWindowHost window;
    UpdaterPlatform platform;
    platform.host = &window;
    platform.ticks = &clock;
    platform.bus = &busy;
    CgaLyxUpdaterDlg dialog(platform);
    dialog.manifest.bundleVersion = MakeFirmwareVersion(1, 62);
    dialog.OnBnClickedUpdate();
    ASSERT_EQ(window.boxes.size(), 1u);
    EXPECT_EQ(window.boxes[0].text,
              "A VARNEX gaLyx device is connected but cannot be opened: another program is using it.");
    EXPECT_EQ(window.boxes[0].kind, MB_ICONWARNING_KIND);
    EXPECT_EQ(dialog.updateState, Idle);
    // A refused write is recorded too, so a count of 1 also shows that the request was not tried
    // again.
    EXPECT_EQ(busy.device->Written().size(), 1u) << "only the refused version request";
    EXPECT_EQ(busy.device->OpenHandles(), 0) << "the channel was closed";
}

TEST_F(Probe, OneInstrumentThatAnswersOutweighsOneThatCannotBeOpened) {
    sim::SimConfig locked;
    locked.openFailure = OpenFailure::Busy;
    // This one is older than the bundle but locked. Since the other instrument answers and is up
    // to date, the user gets that message and not the warning about a device in use.
    Plug(MakeFirmwareVersion(1, 50), {}, locked);
    Plug(MakeFirmwareVersion(1, 62));
    dlg->OnBnClickedUpdate();
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, texts::kUpToDate);
}

// Adds instruments that have already restarted into their bootloader, for the two states that look
// for one.
class BootloaderProbe : public AppFixture {
protected:
    // An instrument that went through the restart request and is now its bootloader.
    std::shared_ptr<sim::SimInstrument> PlugBootloader(const std::string& location = "") {
        sim::SimConfig config;
        config.location = location;
        auto instrument = Plug(MakeFirmwareVersion(1, 50), {}, config);
        const std::uint8_t restart[2] = {0xB0, 0x02};
        // The request goes straight to the simulator and not through the dialog, yet it is entered
        // in the transcript. In the tests below a transcript of size 1 therefore means that the
        // dialog sent this device nothing.
        instrument->HandleAppRequest(restart, 2);
        // The simulator changes mode only once its delay has passed on the shared fake clock.
        clock.Advance(instrument->Config().bootloaderDelayMs);
        EXPECT_EQ(instrument->CurrentMode(), sim::SimInstrument::Mode::Bootloader);
        return instrument;
    }
};

// Noticing and opening are separate steps: this state posts EV_BOOTLOADER_FOUND and leaves the
// opening to OpeningBootloader.
TEST_F(BootloaderProbe, AwaitingBootloaderOnlyNotices) {
    Plug(MakeFirmwareVersion(1, 10));  // still in application mode: ignored
    dlg->updateState = AwaitingBootloader;
    EXPECT_FALSE(dlg->ProbeDevices().posted);
    EXPECT_TRUE(host.posted.empty());

    PlugBootloader();
    EXPECT_TRUE(dlg->ProbeDevices().posted);
    EXPECT_FALSE(dlg->Link().IsChannelOpen()) << "nothing is opened while only watching for the bootloader";
    ASSERT_EQ(host.posted.size(), 1u);
    EXPECT_EQ(host.posted[0].wparam, static_cast<std::uintptr_t>(EV_BOOTLOADER_FOUND));
}

TEST_F(BootloaderProbe, TwoNewBootloadersWithoutLocationsAreNeitherOpened) {
    auto app = Plug(MakeFirmwareVersion(1, 10));
    // Without locations nothing tells the two bootloaders apart. Picking either would be a guess
    // that could program the wrong device, so both are left alone.
    bus.ReportNoLocations();
    auto first = PlugBootloader();
    auto second = PlugBootloader();
    for (int state : {AwaitingBootloader, OpeningBootloader}) {
        dlg->updateState = state;
        EXPECT_FALSE(dlg->ProbeDevices().posted) << state;
    }
    EXPECT_FALSE(dlg->Link().IsChannelOpen());
    EXPECT_TRUE(host.posted.empty());
    EXPECT_EQ(first->Transcript().size(), 1u) << "only the restart request";
    EXPECT_EQ(second->Transcript().size(), 1u);
    EXPECT_TRUE(app->Transcript().empty());
}

TEST_F(BootloaderProbe, TheBootloaderAtTheInstrumentsLocationIsTaken) {
    auto ours = Plug(MakeFirmwareVersion(1, 50), {}, [] {
        sim::SimConfig c;
        c.location = "usb 1-2";
        return c;
    }());
    dlg->instrumentLocation = "usb 1-2";
    dlg->atHandOver();  // what the push worker does just before the restart request
    // Plugged in after the hand-over, so it cannot be ruled out as a bootloader that was already
    // waiting. Only its location tells it from the right one.
    auto other = PlugBootloader("usb 1-1");
    const std::uint8_t restart[2] = {0xB0, 0x02};
    ours->HandleAppRequest(restart, 2);
    clock.Advance(ours->Config().bootloaderDelayMs);
    dlg->updateState = OpeningBootloader;
    ASSERT_TRUE(dlg->ProbeDevices().posted);
    EXPECT_EQ(dlg->bootloaderLocation, "usb 1-2");
    std::uint8_t query[65] = {0, 2};
    ASSERT_EQ(dlg->Link().writeHandle->Write(query, 65, 1000).status, TransferStatus::Completed);
    EXPECT_EQ(other->Transcript().size(), 1u);
    // The restart request and the query just written make 2 here, while the other bootloader stays
    // at its restart request alone.
    EXPECT_EQ(ours->Transcript().size(), 2u);
}

TEST_F(BootloaderProbe, ABootloaderAtAnotherLocationIsNeverTaken) {
    Plug(MakeFirmwareVersion(1, 50));  // the instrument, at usb 1-1
    dlg->instrumentLocation = "usb 1-1";
    dlg->atHandOver();
    // This is the only bootloader on the bus and it is new since the hand-over, but being the sole
    // candidate is not enough when its location differs from the instrument's.
    auto other = PlugBootloader("usb 1-2");
    for (int state : {AwaitingBootloader, OpeningBootloader}) {
        dlg->updateState = state;
        EXPECT_FALSE(dlg->ProbeDevices().posted) << state;
    }
    EXPECT_FALSE(dlg->Link().IsChannelOpen());
    EXPECT_EQ(other->Transcript().size(), 1u) << "the other device received nothing";
}

TEST_F(BootloaderProbe, ABootloaderWaitingAtUpdateIsNeverTakenForTheInstrument) {
    bus.ReportNoLocations();
    auto waiting = PlugBootloader();
    Plug(MakeFirmwareVersion(1, 50));
    // The waiting bootloader is already on the bus at this moment, and that alone excludes it, as
    // no locations are reported. Calling this before PlugBootloader would make it look new.
    dlg->atHandOver();
    for (int state : {AwaitingBootloader, OpeningBootloader}) {
        dlg->updateState = state;
        EXPECT_FALSE(dlg->ProbeDevices().posted) << state;
    }
    EXPECT_EQ(waiting->Transcript().size(), 1u);
}

}  // namespace
}  // namespace galyx::test
