/*
 * Runs CliMain in process against simulated instruments, so that a test can drive a whole command
 * and then look inside each device. A test describes its instruments with Add() and calls Run();
 * the afterStaging hook turns the descriptions into instruments and plugs them into the bus. Bus,
 * loop time and instruments share one clock, so their ticks can be compared. Between the runs of
 * one test the platform, the clock and the plugged instruments stay as they are, while the
 * captured text starts anew.
 */
#pragma once
// The console updater on the simulated bus and the fake clock: instruments
// plugged in once the bundle is staged, a run's output captured.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "app/cli/CliMain.h"
#include "bundle/AppDataFolder.h"
#include "common/Texts.h"
#include "sim/SimBus.h"
#include "sim/SimClock.h"
#include "sim/SimInstrument.h"
#include "support/BundleOnInstrument.h"
#include "support/FakeLoopTime.h"
#include "support/FileContents.h"
#include "support/TempFolder.h"

#ifndef GALYX_SAMPLE_BUNDLE_PATH
#error "the sample bundle path is set by the build"
#endif

namespace galyx::test {

using Json = nlohmann::json;
using Mode = sim::SimInstrument::Mode;

inline const BundleOnInstrument& Expected() {
    static const BundleOnInstrument bundle(GALYX_SAMPLE_BUNDLE_PATH);
    return bundle;
}

inline const std::vector<std::uint8_t> kMarker150{0x32, 0x01};

class ConsoleUpdaterTest : public ::testing::Test {
protected:
    ConsoleUpdaterTest() {
        archive_ = ReadBytes(GALYX_SAMPLE_BUNDLE_PATH);
        platform.bus = &bus;
        platform.ticks = &clock;
        platform.loopTime = &loopTime;
        platform.localTime = [] { return LocalTime{}; };
        platform.archive = archive_;
        platform.appDataFolder = appData_.path();
        platform.out = &out;
        platform.err = &err;
        platform.interrupts = &interrupts;
        platform.afterStaging = [this](const BundleManifest& manifest) {
            for (auto& [config, faults] : toPlug) {
                // Zero means the test set no version to come back with, so the instrument returns
                // from its reset with the bundle's: 1.50 becomes 1.62 with the sample bundle. A
                // value set by the test is kept.
                if (config.versionAfterReset == 0) config.versionAfterReset = manifest.bundleVersion;
                instruments.push_back(std::make_shared<sim::SimInstrument>(clock, config, faults));
                bus.Plug(instruments.back());
            }
            // Emptied so that a second Run() in the same test does not plug the same instruments
            // in twice.
            toPlug.clear();
        };
    }

    // An instrument at "usb 1-N" (N = its number from 1), plugged in once the bundle is staged.
    sim::SimConfig& Add(FirmwareVersion version, sim::SimFaults faults = {}) {
        sim::SimConfig config;
        config.version = version;
        config.location = "usb 1-" + std::to_string(toPlug.size() + instruments.size() + 1);
        toPlug.emplace_back(config, faults);
        // The reference points into a vector: set its fields before the next Add(), which may move
        // the elements, and before the run, which empties it.
        return toPlug.back().first;
    }

    int Run(const std::vector<std::string>& args) {
        out.str("");
        err.str("");
        return CliMain(args, platform);
    }

    Json OutJson() {
        try {
            return Json::parse(out.str());
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not JSON: " << e.what() << "\n" << out.str();
            return Json();
        }
    }

    static const Json* ByLocation(const Json& results, const std::string& location) {
        for (const Json& r : results)
            if (r.at("location") == location) return &r;
        return nullptr;
    }

    void ExpectNoViolations() {
        for (const auto& i : instruments) {
            for (const std::string& v : i->Violations()) ADD_FAILURE() << i->Config().location << ": " << v;
        }
    }

    TempFolder appData_{"galyx-cli-"};
    std::vector<std::uint8_t> archive_;
    sim::SteppedSimClock clock{1000};
    sim::SimBus bus{clock};
    FakeLoopTime loopTime{clock};
    FakeInterrupts interrupts;
    std::ostringstream out, err;
    CliPlatform platform;
    std::vector<std::pair<sim::SimConfig, sim::SimFaults>> toPlug;
    std::vector<std::shared_ptr<sim::SimInstrument>> instruments;
};

}  // namespace galyx::test
