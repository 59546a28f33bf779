// A whole recovery through the real Linux backends: the dialog on the fake
// window host and the fake clock, libusb and hidapi against umockdev-emulated
// devices that the simulated instrument answers. The instrument waits in its
// bootloader when Update is pressed; after its reset it comes back in
// application mode at the same port.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "app/CgaLyxUpdaterDlg.h"
#include "common/Texts.h"
#include "sim/SimClock.h"
#include "sim/SimInstrument.h"
#include "support/BundleOnInstrument.h"
#include "support/FakeWindowHost.h"
#include "support/FileContents.h"
#include "support/TempFolder.h"
#include "usb/linux/LinuxUsbBus.h"
#include "usb_linux/UmockdevInstrument.h"

#ifndef GALYX_SAMPLE_BUNDLE_PATH
#error "the sample bundle path is set by the build"
#endif

namespace galyx {
namespace {

using test::FakeWindowHost;
using umock::UmockdevInstrument;

// Simulated time the update may take; far more than programming and the check need.
constexpr std::uint32_t kLimitMs = 120000;
// Programming runs on its worker against the emulated bootloader in real
// time; this only stops a broken test from hanging.
constexpr std::chrono::seconds kProgrammingGuard{120};

using test::ReadBytes;

LocalTime FixedTime() {
    LocalTime t;
    t.year = 2014, t.month = 12, t.day = 1, t.dayOfWeek = 1, t.hour = 17, t.minute = 5, t.second = 9;
    return t;
}

class UmockdevRecovery : public ::testing::Test {
protected:
    void SetUp() override {
        archive_ = ReadBytes(GALYX_SAMPLE_BUNDLE_PATH);
        ASSERT_FALSE(archive_.empty());
        UpdaterPlatform platform;
        platform.host = &host_;
        platform.ticks = &clock_;
        platform.bus = &bus_;
        platform.archive = archive_;
        platform.appDataFolder = temp_.path();
        platform.localTime = FixedTime;
        dlg_ = std::make_unique<CgaLyxUpdaterDlg>(platform);
        host_.SetSink(
            [this](std::uint32_t m, std::uintptr_t w, std::intptr_t l) { dlg_->OnMessage(m, w, l); });
        ASSERT_TRUE(dlg_->OnInitDialog());
    }
    void TearDown() override {
        if (dlg_) dlg_->OnDestroy();
    }

    // An instrument at `port` of the shared testbed (hidraw node `hidraw`), in
    // application mode at `version` unless it waits in its bootloader; after
    // a reset it comes back with the bundle's firmware.
    std::shared_ptr<sim::SimInstrument> Instrument(const std::string& port, int hidraw, bool inBootloader,
                                                   FirmwareVersion version = MakeFirmwareVersion(1, 50)) {
        sim::SimConfig config;
        config.version = version;
        config.versionAfterReset = dlg_->manifest.bundleVersion;
        config.startInBootloader = inBootloader;
        auto instrument = std::make_shared<sim::SimInstrument>(clock_, config);
        devices_.push_back(std::make_unique<UmockdevInstrument>(instrument, testbed_.get(), port, hidraw));
        return instrument;
    }

    // Presses Update, answers the question with Yes, lets programming run,
    // then drives the one-second timer until the final box. Before Update and
    // before each tick `follow` brings the emulated devices in line with the
    // instruments.
    void RunRecovery(const std::function<void()>& follow) {
        follow();
        dlg_->OnBnClickedUpdate();
        ASSERT_TRUE(host_.PumpUntil([&] { return !host_.boxes.empty() || dlg_->updateState == Verifying; },
                                    kProgrammingGuard));
        const std::uint32_t start = clock_.GetTickCount();
        while (host_.boxes.empty() && clock_.GetTickCount() - start < kLimitMs) {
            clock_.Advance(1000);
            follow();
            dlg_->OnTimer(kUpdateTimerId);
            host_.Pump();
        }
        ASSERT_TRUE(host_.PumpUntil([&] { return dlg_->updateState == Idle; }));
    }

    // Declared first: the testbed exists before the bus lists anything, and
    // goes after every device plugged into it.
    std::unique_ptr<UMockdevTestbed, decltype(&g_object_unref)> testbed_{umockdev_testbed_new(),
                                                                         &g_object_unref};
    sim::FakeSimClock clock_{1000};
    FakeWindowHost host_;
    LinuxUsbBus bus_;
    test::TempFolder temp_{"galyx-umockdev-recovery-"};
    std::vector<std::uint8_t> archive_;
    std::vector<std::unique_ptr<UmockdevInstrument>> devices_;
    std::unique_ptr<CgaLyxUpdaterDlg> dlg_;
};

TEST_F(UmockdevRecovery, AnInstrumentWaitingInItsBootloaderIsProgrammedAndComesBack) {
    auto instrument = Instrument("2", 0, true);
    UmockdevInstrument& device = *devices_.back();
    RunRecovery([&] { device.Follow(); });

    EXPECT_EQ(host_.questions, std::vector<std::string>{texts::kRecoveryQuestion});
    ASSERT_EQ(host_.boxes.size(), 1u);
    EXPECT_EQ(host_.boxes[0].text, texts::kSuccess);
    EXPECT_EQ(host_.boxes[0].kind, MB_ICONINFORMATION_KIND);
    EXPECT_EQ(dlg_->bootloaderLocation, "usb 1-2") << "the hidraw node's location is its USB device's port";
    EXPECT_TRUE(dlg_->Status().verified) << "it answered after the reset";
    EXPECT_EQ(dlg_->Status().versionAfter, dlg_->manifest.bundleVersion);

    EXPECT_EQ(test::BundleOnInstrument(GALYX_SAMPLE_BUNDLE_PATH).FlashMismatch(*instrument), "");
    EXPECT_TRUE(instrument->ResetReceived());
    EXPECT_TRUE(instrument->Files().empty()) << "recovery copies no files";
    EXPECT_EQ(instrument->RunningVersion(), dlg_->manifest.bundleVersion);
    EXPECT_TRUE(instrument->Violations().empty()) << instrument->Violations().front();
    // In application mode only the check's version query and then the clock went over the wire.
    const std::vector<std::vector<std::uint8_t>> requests = {
        {0x44, 0x02}, {0x47, 0x02, 0x0E, 0x0C, 0x01, 0x02, 0x11, 0x05, 0x09}};
    EXPECT_EQ(device.Requests(), requests);
    EXPECT_FALSE(dlg_->Link().IsChannelOpen());
}

TEST_F(UmockdevRecovery, TheCheckTakesTheInstrumentAtTheBootloadersPortNotANeighbour) {
    // A neighbour on an earlier port, with old firmware, appears as ours comes
    // back: by order alone it would be taken, and its 1.50 would fail the update.
    auto ours = Instrument("2", 0, true);
    auto neighbour = Instrument("1", 1, false);
    UmockdevInstrument& ourDevice = *devices_[0];
    UmockdevInstrument& neighbourDevice = *devices_[1];
    bool neighbourPlugged = false;
    RunRecovery([&] {
        ourDevice.Follow();
        if (!neighbourPlugged && ours->CurrentMode() == sim::SimInstrument::Mode::Application) {
            neighbourDevice.PlugApplicationMode(9);
            neighbourPlugged = true;
        }
    });

    ASSERT_TRUE(neighbourPlugged);
    ASSERT_EQ(host_.boxes.size(), 1u);
    EXPECT_EQ(host_.boxes[0].text, texts::kSuccess) << host_.boxes[0].detail;
    EXPECT_TRUE(dlg_->Status().verified);
    EXPECT_TRUE(neighbourDevice.Requests().empty()) << "the neighbour was never asked";
    EXPECT_EQ(ourDevice.Requests().size(), 2u);
}

}  // namespace
}  // namespace galyx
