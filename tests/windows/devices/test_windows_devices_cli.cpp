// The unmodified galyx-updater-cli.exe against two emulated instruments:
// `update --all` updates both side by side through the real Windows backend,
// ties each bootloader to its instrument by location, checks each at its own
// port, and leaves both holding the embedded bundle byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "support/BundleOnInstrument.h"
#include "usb/windows/WideText.h"
#include "windows/devices/DevicesFixture.h"
#include "windows/devices/ProgramRun.h"

namespace galyx::devices {
namespace {

using Json = nlohmann::json;
using Mode = sim::SimInstrument::Mode;

constexpr DWORD kLimitMs = 300000;  // a guard against a hang only

// Built on first use and kept for the rest of the run. The test asserts Usable() before it starts
// the program, so a bad bundle fails there and not as a mismatch after the update.
const test::BundleOnInstrument& Bundle() {
    static const test::BundleOnInstrument bundle(GALYX_EMBEDDED_BUNDLE_PATH);
    return bundle;
}

class ConsoleOnDevices : public DevicesTest {};

TEST_F(ConsoleOnDevices, UpdateAllUpdatesTwoInstrumentsSideBySideEachCheckedAtItsOwnPort) {
    ASSERT_TRUE(Bundle().Usable());
    sim::SimConfig config = QuickInstrument();
    // Differs from the 1.50 expected as version_before, so the version_after check can tell a
    // fresh query from a repeated old value.
    config.versionAfterReset = MakeFirmwareVersion(1, 62);
    EmulatedInstrument* devices[] = {&Plug(config, {}, 1, L"GX0001"), &Plug(config, {}, 2, L"GX0002")};

    ProgramRun cli;
    ASSERT_TRUE(cli.Start(Utf8ToWide(GALYX_CLI_EXE), L"update --all --json", true));
    EXPECT_EQ(cli.Wait(kLimitMs), 0u) << cli.Errors();

    Json results;
    // Standard output has to be one JSON document and nothing else. A parse error stops the test
    // here, with both outputs shown.
    ASSERT_NO_THROW(results = Json::parse(cli.Output())) << cli.Output() << cli.Errors();
    ASSERT_EQ(results.size(), 2u) << results;
    std::vector<std::string> locations, serials;
    for (const Json& r : results) {
        locations.push_back(r.at("location"));
        serials.push_back(r.at("serial"));
        EXPECT_EQ(r.at("result"), "updated") << r;
        EXPECT_EQ(r.at("version_before"), "1.50");
        EXPECT_EQ(r.at("version_after"), "1.62");
        EXPECT_EQ(r.at("verified"), true) << "each came back at its own port and was asked";
    }
    // Sorted because the order of the results is not part of what is checked.
    std::sort(locations.begin(), locations.end());
    EXPECT_EQ(locations, (std::vector<std::string>{"pciroot(0)#pci(1400)#usbroot(0)#usb(1)",
                                                   "pciroot(0)#pci(1400)#usbroot(0)#usb(2)"}));
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{"GX0001", "GX0002"})) << "each told by its serial number";

    // Start values that any recorded tick replaces: the latest restart is a maximum over both
    // instruments, the earliest reset a minimum.
    std::uint32_t lastRestart = 0, firstReset = UINT32_MAX;
    for (EmulatedInstrument* device : devices) {
        sim::SimInstrument& instrument = device->Instrument();
        EXPECT_EQ(Bundle().Mismatch(instrument, std::vector<std::uint8_t>{0x32, 0x01}), "")
            << WideToUtf8(device->Ident().instance);
        EXPECT_TRUE(instrument.LastClock().has_value()) << "the clock went to the instrument that came back";
        for (const std::string& v : instrument.Violations())
            ADD_FAILURE() << WideToUtf8(device->Ident().instance) << v;
        // One stay in the bootloader, and two plugs as application: the first from Plug, the
        // second after the reset.
        EXPECT_EQ(device->Plugs(Mode::Bootloader), 1);
        EXPECT_EQ(device->Plugs(Mode::Application), 2) << "back after the reset";
        for (const auto& line : instrument.Transcript()) {
            if (!line.bootloader && line.bytes.size() == 2 && line.bytes[0] == 0xB0)
                lastRestart = std::max(lastRestart, line.tick);
            // A bootloader report starts with its report id, so the command is the second byte;
            // the size is checked before it is read.
            if (line.bootloader && line.bytes.size() > 1 && line.bytes[1] == 8)
                firstReset = std::min(firstReset, line.tick);
        }
    }
    // Fails if the instruments were updated one after the other. Restarts at ticks 100 and 140
    // with resets at 900 and 950 give 140 < 900; a second restart at 1000 would come after the
    // first reset at 900.
    EXPECT_LT(lastRestart, firstReset) << "both were in their bootloaders before either was reset";
}

}  // namespace
}  // namespace galyx::devices
