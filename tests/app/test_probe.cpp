#include <algorithm>

#include "AppFixture.h"
#include "common/Texts.h"

namespace galyx::test {
namespace {

using Probe = AppFixture;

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
    EXPECT_EQ(UpdateState, Idle);
    EXPECT_FALSE(IsChannelOpen());
    const std::vector<std::string> expected = {"disable:1003", "disable:2", "box", "enable:1003", "enable:2"};
    EXPECT_EQ(ButtonSteps(host), expected);
}

TEST_F(Probe, InstrumentsAtTheBundleVersionAreUpToDate) {
    int plugged = 0;
    for (int instruments : {1, 2}) {
        SCOPED_TRACE(instruments);
        for (; plugged < instruments; ++plugged) Plug(MakeFirmwareVersion(1, 62));
        host.boxes.clear();
        UpdateState = Probing;
        const ProbeResult result = dlg->ProbeDevices();
        EXPECT_FALSE(result.posted);
        EXPECT_EQ(result.count, instruments);
        EXPECT_FALSE(IsChannelOpen());

        UpdateState = Idle;
        dlg->OnBnClickedUpdate();
        ASSERT_EQ(host.boxes.size(), 1u);
        EXPECT_EQ(host.boxes[0].text, texts::kUpToDate);
        EXPECT_EQ(host.boxes[0].kind, MB_ICONINFORMATION_KIND);
    }
}

TEST_F(Probe, FirstUpToDateSecondOlderChoosesTheSecond) {
    auto first = Plug(MakeFirmwareVersion(1, 62));
    auto second = Plug(MakeFirmwareVersion(1, 50));
    UpdateState = Probing;
    const ProbeResult result = dlg->ProbeDevices();
    EXPECT_TRUE(result.posted);
    EXPECT_EQ(CountRequests(*first, 0x44), 1);
    EXPECT_EQ(CountRequests(*second, 0x44), 1);
    EXPECT_EQ(dlg->instrumentVersion, MakeFirmwareVersion(1, 50));
    EXPECT_TRUE(IsChannelOpen());
    ASSERT_EQ(host.posted.size(), 1u);
    EXPECT_EQ(host.posted[0].msg, WM_UPDATE_EVENT);
    EXPECT_EQ(host.posted[0].wparam, static_cast<std::uintptr_t>(EV_START_PUSH));
    // The channel is left on the second instrument: a request reaches it.
    Channel().commandBuffer[0] = 0x44;
    Channel().commandBuffer[1] = 2;
    Channel().sendLength = 2;
    Channel().expectedLength = 4;
    EXPECT_TRUE(Exchange());
    EXPECT_EQ(CountRequests(*second, 0x44), 2);
}

TEST_F(Probe, OnlyTheFirstOfTwoOlderInstrumentsIsTouched) {
    auto first = Plug(MakeFirmwareVersion(1, 10));
    auto second = Plug(MakeFirmwareVersion(1, 20));
    UpdateState = Probing;
    EXPECT_TRUE(dlg->ProbeDevices().posted);
    EXPECT_EQ(dlg->instrumentVersion, MakeFirmwareVersion(1, 10));
    EXPECT_EQ(first->Transcript().size(), 1u);
    EXPECT_TRUE(second->Transcript().empty());
}

TEST_F(Probe, BundleVersionOnePointZeroChoosesANewerInstrument) {
    dlg->manifest.bundleVersion = kVersion1_0;
    Plug(MakeFirmwareVersion(2, 5));
    UpdateState = Probing;
    EXPECT_TRUE(dlg->ProbeDevices().posted);
    EXPECT_EQ(dlg->instrumentVersion, MakeFirmwareVersion(2, 5));
}

TEST_F(Probe, AnInstrumentThatDoesNotAnswerItsVersionIsPassedOver) {
    sim::SimFaults mute;
    mute.versionUnanswered = true;
    auto silent = Plug(MakeFirmwareVersion(1, 10), mute);

    UpdateState = Probing;
    ProbeResult result = dlg->ProbeDevices();
    EXPECT_FALSE(result.posted);
    EXPECT_EQ(result.count, 0) << "an instrument that never answered does not count as found";
    EXPECT_FALSE(IsChannelOpen());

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
    Plug(MakeFirmwareVersion(1, 10), shortAnswer);
    UpdateState = Probing;
    const ProbeResult result = dlg->ProbeDevices();
    EXPECT_FALSE(result.posted);
    EXPECT_EQ(result.count, 1);
}

TEST_F(Probe, ManyUpToDateInstrumentsAreNeverMistakenForAPostedEvent) {
    for (int i = 0; i < 255; ++i) Plug(MakeFirmwareVersion(1, 62));
    UpdateState = Probing;
    const ProbeResult result = dlg->ProbeDevices();
    EXPECT_FALSE(result.posted);
    EXPECT_EQ(result.count, 255);
    EXPECT_TRUE(host.posted.empty());
}

TEST_F(Probe, EnterStartsAnUpdateOnlyInIdle) {
    Plug(MakeFirmwareVersion(1, 50));
    for (int state : {PushingFiles, AwaitingBootloader, Probing, Programming, OpeningBootloader}) {
        UpdateState = state;
        dlg->OnOK();
        EXPECT_TRUE(host.posted.empty()) << "state " << state;
        EXPECT_TRUE(host.boxes.empty());
        EXPECT_FALSE(host.ended);
    }
    UpdateState = Idle;
    dlg->OnOK();
    EXPECT_EQ(UpdateState, Probing);
    ASSERT_EQ(host.posted.size(), 1u);
    EXPECT_EQ(host.posted[0].wparam, static_cast<std::uintptr_t>(EV_START_PUSH));
    EXPECT_FALSE(host.ended) << "Enter never closes the dialog";
}

TEST_F(Probe, ProbeOutsideItsThreeStatesTouchesNothing) {
    auto instrument = Plug(MakeFirmwareVersion(1, 10));
    for (int state : {Idle, PushingFiles, Programming}) {
        UpdateState = state;
        const ProbeResult result = dlg->ProbeDevices();
        EXPECT_FALSE(result.posted);
        EXPECT_EQ(result.count, 0);
    }
    EXPECT_TRUE(instrument->Transcript().empty());
    EXPECT_TRUE(host.posted.empty());
    EXPECT_FALSE(IsChannelOpen());
}

class BootloaderProbe : public AppFixture {
protected:
    // An instrument that went through the restart request and is now its bootloader.
    std::shared_ptr<sim::SimInstrument> PlugBootloader() {
        auto instrument = Plug(MakeFirmwareVersion(1, 50));
        const std::uint8_t restart[2] = {0xB0, 0x02};
        instrument->HandleAppRequest(restart, 2);
        clock.Advance(instrument->Config().bootloaderDelayMs);
        EXPECT_EQ(instrument->CurrentMode(), sim::SimInstrument::Mode::Bootloader);
        return instrument;
    }
};

TEST_F(BootloaderProbe, AwaitingBootloaderOnlyNotices) {
    Plug(MakeFirmwareVersion(1, 10));  // still in application mode: ignored
    UpdateState = AwaitingBootloader;
    EXPECT_FALSE(dlg->ProbeDevices().posted);
    EXPECT_TRUE(host.posted.empty());

    PlugBootloader();
    EXPECT_TRUE(dlg->ProbeDevices().posted);
    EXPECT_FALSE(IsChannelOpen()) << "nothing is opened while only watching for the bootloader";
    ASSERT_EQ(host.posted.size(), 1u);
    EXPECT_EQ(host.posted[0].wparam, static_cast<std::uintptr_t>(EV_BOOTLOADER_FOUND));
}

TEST_F(BootloaderProbe, OpeningBootloaderOpensTheFirstBootloader) {
    auto app = Plug(MakeFirmwareVersion(1, 10));
    auto first = PlugBootloader();
    auto second = PlugBootloader();
    UpdateState = OpeningBootloader;
    EXPECT_TRUE(dlg->ProbeDevices().posted);
    EXPECT_TRUE(IsChannelOpen());
    ASSERT_EQ(host.posted.size(), 1u);
    EXPECT_EQ(host.posted[0].wparam, static_cast<std::uintptr_t>(EV_START_PROGRAMMING));

    std::uint8_t query[65] = {0, 2};
    ASSERT_EQ(Channel().writeHandle->Write(query, 65, 1000).status, TransferStatus::Completed);
    EXPECT_EQ(first->Transcript().size(), 2u) << "restart request + the query";
    EXPECT_EQ(second->Transcript().size(), 1u);
    EXPECT_TRUE(app->Transcript().empty());
}

}  // namespace
}  // namespace galyx::test
