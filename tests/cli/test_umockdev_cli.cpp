// The console updater through the real Linux backends: `update --all` of two
// instruments side by side, libusb and hidapi against umockdev-emulated
// devices that the simulated instruments answer, with the fault matrix's
// compact bundle. The loop runs on the stepped clock; after every move of it
// the emulated devices follow the instruments (restart, bootloader, reset,
// back in application mode at the same port).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/cli/CliMain.h"
#include "reliability/FaultMatrix.h"
#include "sim/SimClock.h"
#include "sim/SimInstrument.h"
#include "support/FakeLoopTime.h"
#include "support/TempFolder.h"
#include "usb/linux/LinuxUsbBus.h"
#include "usb_linux/UmockdevInstrument.h"

namespace galyx {
namespace {

using Json = nlohmann::json;
using umock::UmockdevInstrument;

class UmockdevConsoleUpdater : public ::testing::Test {
protected:
    UmockdevConsoleUpdater() {
        platform_.bus = &bus_;
        platform_.ticks = &clock_;
        platform_.loopTime = &loopTime_;
        platform_.localTime = [] { return LocalTime{}; };
        platform_.archive = reliability::MatrixArchive();
        platform_.appDataFolder = appData_.path();
        platform_.out = &out_;
        platform_.err = &err_;
        // Once the bundle is staged: instruments at ports 1 and 2 of bus 1,
        // each at addresses of its own.
        platform_.afterStaging = [this](const BundleManifest& manifest) {
            for (int i = 0; i < 2; ++i) {
                sim::SimConfig config = reliability::MatrixInstrument();
                config.versionAfterReset = manifest.bundleVersion;
                config.serial = "GLX0000" + std::to_string(i + 1);
                if (setup_) setup_(i, config, faults_[i]);
                instruments_.push_back(std::make_shared<sim::SimInstrument>(clock_, config, faults_[i]));
                devices_.push_back(std::make_unique<UmockdevInstrument>(instruments_.back(), testbed_.get(),
                                                                        std::to_string(i + 1), i));
            }
            Follow();
        };
        loopTime_.onAdvance = [this](std::uint32_t) { Follow(); };
    }

    void Follow() {
        for (std::size_t i = 0; i < devices_.size(); ++i) {
            const int base = 10 + 20 * static_cast<int>(i);
            devices_[i]->Follow(base, base + 10);
        }
    }

    // Declared first: the testbed exists before the bus lists anything, and
    // goes after every device plugged into it.
    std::unique_ptr<UMockdevTestbed, decltype(&g_object_unref)> testbed_{umockdev_testbed_new(),
                                                                         &g_object_unref};
    sim::SteppedSimClock clock_{1000};
    test::FakeLoopTime loopTime_{clock_};
    LinuxUsbBus bus_;
    test::TempFolder appData_{"galyx-umockdev-cli-"};
    std::ostringstream out_, err_;
    CliPlatform platform_;
    std::vector<std::shared_ptr<sim::SimInstrument>> instruments_;
    std::vector<std::unique_ptr<UmockdevInstrument>> devices_;
    // Changes instrument N's (from 0) configuration and faults before it is plugged in.
    std::function<void(int, sim::SimConfig&, sim::SimFaults&)> setup_;
    sim::SimFaults faults_[2];
};

TEST_F(UmockdevConsoleUpdater, TwoInstrumentsAreUpdatedSideBySideAndEachIsCheckedAtItsOwnPort) {
    const int status = CliMain({"update", "--all", "--json"}, platform_);
    loopTime_.onAdvance = nullptr;
    EXPECT_EQ(status, kCliUpdated) << err_.str();

    Json results;
    ASSERT_NO_THROW(results = Json::parse(out_.str())) << out_.str();
    ASSERT_EQ(results.size(), 2u) << results;
    std::vector<std::string> locations;
    for (const Json& r : results) {
        locations.push_back(r.at("location"));
        EXPECT_EQ(r.at("serial"), r.at("location") == "usb 1-1" ? "GLX00001" : "GLX00002")
            << "the serial number read through libusb's device and kept through the check";
        EXPECT_EQ(r.at("result"), "updated") << r;
        EXPECT_EQ(r.at("version_before"), "1.50");
        EXPECT_EQ(r.at("version_after"), "1.62");
        EXPECT_EQ(r.at("verified"), true) << "each came back at its own port and was asked";
    }
    std::sort(locations.begin(), locations.end());
    EXPECT_EQ(locations, (std::vector<std::string>{"usb 1-1", "usb 1-2"}));

    for (std::size_t i = 0; i < instruments_.size(); ++i) {
        sim::SimInstrument& instrument = *instruments_[i];
        EXPECT_EQ(reliability::MismatchWithBundle(instrument), "") << devices_[i]->Location();
        EXPECT_TRUE(instrument.LastClock().has_value()) << "the clock went to the instrument that came back";
        for (const std::string& v : instrument.Violations())
            ADD_FAILURE() << devices_[i]->Location() << ": " << v;
    }
    // Side by side: both were in their bootloaders before either was reset.
    std::uint32_t lastRestart = 0, firstReset = UINT32_MAX;
    for (const auto& instrument : instruments_) {
        for (const auto& line : instrument->Transcript()) {
            if (!line.bootloader && line.bytes.size() == 2 && line.bytes[0] == 0xB0)
                lastRestart = std::max(lastRestart, line.tick);
            if (line.bootloader && line.bytes.size() > 1 && line.bytes[1] == 8)
                firstReset = std::min(firstReset, line.tick);
        }
    }
    EXPECT_LT(lastRestart, firstReset);
}

// Another device with the instrument's ids waits in its bootloader at the next
// port, and the instrument's own bootloader never comes: through libusb and
// hidapi, the update fails and the other device receives no report at all.
TEST_F(UmockdevConsoleUpdater, ABootloaderAtAnotherPortIsNeverProgrammed) {
    setup_ = [](int i, sim::SimConfig& config, sim::SimFaults& faults) {
        if (i == 0) faults.noBootloader = true;
        if (i == 1) config.startInBootloader = true;
    };
    const int status = CliMain({"update", "--json"}, platform_);
    loopTime_.onAdvance = nullptr;
    EXPECT_EQ(status, kCliFailed) << err_.str();
    Json results;
    ASSERT_NO_THROW(results = Json::parse(out_.str())) << out_.str();
    ASSERT_EQ(results.size(), 1u) << results;
    EXPECT_EQ(results[0].at("location"), "usb 1-1");
    EXPECT_EQ(results[0].at("result"), "failed");
    EXPECT_NE(results[0].at("error").get<std::string>().find("within 31 s"), std::string::npos) << results[0];
    EXPECT_TRUE(instruments_[1]->Transcript().empty()) << "the waiting device received a report";
    EXPECT_FALSE(instruments_[0]->EraseReceived());
    EXPECT_NE(err_.str().find("waits in its bootloader at usb 1-2 (GLX00002)"), std::string::npos) << err_.str();
}

TEST_F(UmockdevConsoleUpdater, ListShowsTheSerialNumbersOfBothIdentities) {
    setup_ = [](int i, sim::SimConfig& config, sim::SimFaults&) {
        if (i == 1) config.startInBootloader = true;
    };
    EXPECT_EQ(CliMain({"list", "--json"}, platform_), kCliUpdated) << err_.str();
    Json list;
    ASSERT_NO_THROW(list = Json::parse(out_.str())) << out_.str();
    ASSERT_EQ(list.size(), 2u) << list;
    EXPECT_EQ(list[0].at("mode"), "application");
    EXPECT_EQ(list[0].at("serial"), "GLX00001");
    EXPECT_EQ(list[1].at("mode"), "bootloader");
    EXPECT_EQ(list[1].at("serial"), "GLX00002") << "hidapi's serial of the bootloader";
}

}  // namespace
}  // namespace galyx
