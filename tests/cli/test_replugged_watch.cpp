// A bench over time: the simulator pulls each instrument out once its update
// has ended and plugs a fresh one in at its place after a gap; watch updates
// every one of them, each once.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "Replugger.h"
#include "app/cli/CliMain.h"
#include "sim/SimBus.h"
#include "sim/SimClock.h"
#include "support/BundleOnInstrument.h"
#include "support/FakeLoopTime.h"
#include "support/FileContents.h"
#include "support/TempFolder.h"

#ifndef GALYX_SAMPLE_BUNDLE_PATH
#error "the sample bundle path is set by the build"
#endif

namespace galyx::test {
namespace {

// Runs the watch command from start to finish on a simulated bench whose clock moves only in
// steps. The afterStaging hook plugs in the first two instruments and creates the replugger; from
// then on each clock move polls it and counts the success lines printed so far. The sixth such
// line presses Ctrl-C, which lets CliMain return. Only then is each instrument made compared with
// the output and with the bundle.
const std::vector<std::uint8_t> kMarker150{0x32, 0x01};

// Searches again one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(ReplugWatch, EveryFreshInstrumentIsUpdatedOnceAndTheUpdatedOnesLeave) {
    const BundleOnInstrument expected(GALYX_SAMPLE_BUNDLE_PATH);
    ASSERT_TRUE(expected.Usable());
    const std::vector<std::uint8_t> archive = ReadBytes(GALYX_SAMPLE_BUNDLE_PATH);
    TempFolder appData("galyx-replug-");
    sim::SteppedSimClock clock{1000};
    sim::SimBus bus{clock};
    FakeLoopTime loopTime{clock};
    FakeInterrupts interrupts;
    std::ostringstream out, err;

    constexpr int kSlots = 2;
    constexpr int kFresh = 4;  // then the bench stops changing instruments
    // Holds a share of every instrument, so those already pulled out can still be inspected after
    // the run.
    std::vector<std::shared_ptr<sim::SimInstrument>> made;
    // Runs parallel to made: slotOf[i] is the port index of made[i], so both must grow together.
    std::vector<int> slotOf;
    // Stays null until the bundle is staged, which is why the clock hook tests it before use.
    std::unique_ptr<sim::Replugger> replugger;
    CliPlatform platform;
    platform.bus = &bus;
    platform.ticks = &clock;
    platform.loopTime = &loopTime;
    platform.localTime = [] { return LocalTime{}; };
    platform.archive = archive;
    platform.appDataFolder = appData.path();
    platform.out = &out;
    platform.err = &err;
    platform.interrupts = &interrupts;
    platform.afterStaging = [&](const BundleManifest& manifest) {
        // The bundle version is held by value because make is also called after this callback has
        // returned, when manifest may be gone.
        auto make = [&, bundle = manifest.bundleVersion](int slot, int) {
            sim::SimConfig config;
            config.version = MakeFirmwareVersion(1, 50);
            config.versionAfterReset = bundle;
            config.location = "usb 1-" + std::to_string(slot + 1);
            // The size is read before the push, so serials run from GLX90001 to GLX90006.
            config.serial = "GLX" + std::to_string(90001 + made.size());
            made.push_back(std::make_shared<sim::SimInstrument>(clock, config));
            slotOf.push_back(slot);
            return made.back();
        };
        for (int slot = 0; slot < kSlots; ++slot) bus.Plug(make(slot, 0));
        replugger = std::make_unique<sim::Replugger>(clock, bus, kSlots, make, 3000);
    };
    // The bench's own thread would poll every 100 ms; here each move of the clock does.
    bool pressed = false;
    loopTime.onAdvance = [&](std::uint32_t now) {
        if (!pressed && now > 3600000) {  // an hour of the bench without every update: give up
            pressed = true;
            ADD_FAILURE() << "not every instrument was updated";
            interrupts.Press();
        }
        if (replugger && replugger->Plugged() < kFresh) replugger->Poll();
        // Two first instruments and four fresh ones make six lines; the later check by name shows
        // that they belong to six different instruments.
        if (!pressed && Count(out.str(), ": updated 1.50 -> 1.62, checked") == kSlots + kFresh) {
            pressed = true;
            interrupts.Press();
        }
    };

    EXPECT_EQ(CliMain({"watch"}, platform), kCliUpdated) << err.str() << out.str();
    ASSERT_TRUE(pressed) << out.str();
    ASSERT_EQ(made.size(), static_cast<std::size_t>(kSlots + kFresh));
    // Each by its own serial number, three at each port.
    for (std::size_t i = 0; i < made.size(); ++i) {
        const std::string name = "usb 1-" + std::to_string(slotOf[i] + 1) + " (" + made[i]->Config().serial + ")";
        EXPECT_EQ(Count(out.str(), name + ": updated 1.50 -> 1.62, checked"), 1u) << name << "\n" << out.str();
    }
    // With six instruments on two ports, three at the first leave three at the second.
    EXPECT_EQ(std::count(slotOf.begin(), slotOf.end(), 0), 3);
    EXPECT_EQ(Count(out.str(), "failed:"), 0u) << out.str();
    EXPECT_NE(err.str().find("6 updated, 0 failed, 0 up to date"), std::string::npos) << err.str();
    for (std::size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE("instrument " + std::to_string(i + 1));
        EXPECT_EQ(expected.Mismatch(*made[i], kMarker150), "");
        EXPECT_TRUE(made[i]->LastClock().has_value());
        EXPECT_TRUE(made[i]->Violations().empty());
        // The last instrument at each port stays plugged in, so only those no longer on the bus
        // must be absent.
        if (bus.Instrument(slotOf[i]) != made[i]) {
            EXPECT_EQ(made[i]->CurrentMode(), sim::SimInstrument::Mode::Absent)
                << "an updated instrument was pulled out before a fresh one took its place";
        }
    }
}

}  // namespace
}  // namespace galyx::test
