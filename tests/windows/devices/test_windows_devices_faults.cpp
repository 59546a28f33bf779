// Faults through the real Windows backend: the console updater's core in
// this process (CliMain) over WindowsDeviceBus, the emulated drivers and the
// fault matrix's compact bundle. The updater's waits run on a stepped clock
// that the instrument shares; every transfer is real, with the backend's own
// 1 s limit and CancelIo. After each move of the clock the host follows the
// instrument onto the bus before the updater looks again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "app/cli/CliMain.h"
#include "reliability/FaultMatrix.h"
#include "support/FakeLoopTime.h"
#include "support/TempFolder.h"
#include "usb/windows/WindowsDeviceBus.h"
#include "windows/devices/DevicesFixture.h"

namespace galyx::devices {
namespace {

using Json = nlohmann::json;
using Mode = sim::SimInstrument::Mode;

// The clean run's request number halfway through `phase`.
int Middle(const std::string& phase) {
    static const std::vector<sim::TranscriptLine> clean = reliability::CleanTranscript();
    std::vector<int> numbers;
    for (const sim::TranscriptLine& line : clean)
        if (reliability::PhaseOf(line) == phase) numbers.push_back(line.number);
    return numbers.empty() ? 0 : numbers[numbers.size() / 2];
}

sim::SimConfig CompactInstrument() {
    sim::SimConfig config = reliability::MatrixInstrument(3000);
    config.returnAfterResetMs = 1500;
    // The stepped clock stands still while a transfer is under way: the erase
    // is done at once, so the query after it is answered at once.
    config.eraseMs = 0;
    return config;
}

class ConsoleFaultsOnDevices : public DevicesTest {
protected:
    ConsoleFaultsOnDevices() {
        platform_.bus = &bus_;
        platform_.ticks = &clock_;
        platform_.loopTime = &loopTime_;
        platform_.localTime = [] { return LocalTime{}; };
        platform_.archive = reliability::MatrixArchive();
        platform_.appDataFolder = appData_.path();
        platform_.out = &out_;
        platform_.err = &err_;
        loopTime_.onAdvance = [this](std::uint32_t) {
            for (auto& device : devices_) EXPECT_TRUE(device->Settle(30000)) << "the host did not follow";
        };
    }

    EmulatedInstrument& PlugCompact(sim::SimFaults faults, int port, const std::wstring& instance) {
        return Plug(CompactInstrument(), faults, port, instance, &clock_);
    }

    // Runs the console updater; its one result.
    Json RunUpdate(int& status) {
        status = CliMain({"update", "--json"}, platform_);
        loopTime_.onAdvance = nullptr;
        Json results;
        try {
            results = Json::parse(out_.str());
        } catch (const Json::exception&) {
            ADD_FAILURE() << "no JSON: " << out_.str() << err_.str();
            return {};
        }
        EXPECT_EQ(results.size(), 1u) << results;
        return results.empty() ? Json() : results[0];
    }

    sim::SteppedSimClock clock_{1000};
    test::FakeLoopTime loopTime_{clock_};
    WindowsDeviceBus bus_;
    test::TempFolder appData_{"galyx-devices-faults-"};
    std::ostringstream out_, err_;
    CliPlatform platform_;
};

struct FaultRoad {
    const char* name;
    sim::SimFaults faults;
    const char* errorBegins;  // the cause's start: the step
    const char* errorEnds;    // its end: how the transfer failed
    bool erased;              // the instrument's firmware was erased
};

class FaultThroughTheBackend : public ConsoleFaultsOnDevices,
                               public ::testing::WithParamInterface<FaultRoad> {};

TEST_P(FaultThroughTheBackend, TheUpdateFailsWithTheStepAndHowAndTheInstrumentIsLeftAsTheCauseSays) {
    const FaultRoad& road = GetParam();
    EmulatedInstrument& device = PlugCompact(road.faults, 3, L"GX0003");
    int status = -1;
    const Json result = RunUpdate(status);
    EXPECT_EQ(status, kCliFailed) << err_.str();
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result.at("result"), "failed");
    ASSERT_TRUE(result.at("error").is_string()) << result;
    const std::string error = result.at("error");
    EXPECT_EQ(error.rfind(road.errorBegins, 0), 0u) << error;
    EXPECT_TRUE(error.size() >= std::string(road.errorEnds).size() &&
                error.compare(error.size() - std::string(road.errorEnds).size(), std::string::npos,
                              road.errorEnds) == 0)
        << error;
    EXPECT_EQ(device.Instrument().EraseReceived(), road.erased);
    EXPECT_EQ(device.Instrument().HeldVersion(), MakeFirmwareVersion(1, 50)) << "the old firmware's version";
    for (const std::string& v : device.Instrument().Violations()) ADD_FAILURE() << v;
}

sim::SimFaults Silent(int from) {
    sim::SimFaults f;
    f.silentAfter = from;
    return f;
}
sim::SimFaults Unplugged(int after) {
    sim::SimFaults f;
    f.unplugAfter = after;
    return f;
}
sim::SimFaults NoBootloader() {
    sim::SimFaults f;
    f.noBootloader = true;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Road, FaultThroughTheBackend,
    ::testing::Values(FaultRoad{"NoAnswerDuringThePush", Silent(Middle("push")), "Copying \"",
                                ": no answer within 1 s.", false},
                      FaultRoad{"RemovedDuringThePush", Unplugged(Middle("push")), "Copying \"",
                                ": the device was disconnected.", false},
                      FaultRoad{"RemovedDuringProgramming", Unplugged(Middle("program")),
                                "Programming the memory region at 0x", ": the device was disconnected.",
                                true},
                      FaultRoad{"NoBootloader", NoBootloader(),
                                "The device did not come back in its bootloader within 31 s",
                                "of the restart request.", false}),
    [](const ::testing::TestParamInfo<FaultRoad>& info) { return std::string(info.param.name); });

bool RestartSent(sim::SimInstrument& instrument) {
    for (const sim::TranscriptLine& line : instrument.Transcript()) {
        if (!line.bootloader && !line.bytes.empty() && line.bytes[0] == 0xB0) return true;
    }
    return false;
}

// Another device's bootloader turns up at another port while the instrument
// restarts, and the instrument's own never comes: the instrument fails as
// one whose bootloader did not come, and the other device is sent nothing.
TEST_F(ConsoleFaultsOnDevices, ABootloaderAtAnotherPortIsNeverTakenForTheInstruments) {
    sim::SimFaults never;
    never.noBootloader = true;
    EmulatedInstrument& instrument = PlugCompact(never, 3, L"GX0003");
    EmulatedInstrument* other = nullptr;
    loopTime_.onAdvance = [&](std::uint32_t) {
        EXPECT_TRUE(instrument.Settle(30000));
        if (!other && RestartSent(instrument.Instrument())) {
            sim::SimConfig waiting = CompactInstrument();
            waiting.startInBootloader = true;
            other = &Plug(waiting, {}, 4, L"GX0004", &clock_);
        }
        if (other) {
            EXPECT_TRUE(other->Settle(30000));
        }
    };
    int status = -1;
    const Json result = RunUpdate(status);
    EXPECT_EQ(status, kCliFailed) << err_.str();
    ASSERT_NE(other, nullptr) << "the instrument was never restarted";
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result.at("result"), "failed");
    const std::string error = result.at("error").is_string() ? std::string(result.at("error")) : "";
    EXPECT_EQ(error.rfind("The device did not come back in its bootloader within 31 s", 0), 0u) << error;
    EXPECT_TRUE(other->Instrument().Transcript().empty()) << "the other device received a report";
    EXPECT_EQ(other->Instrument().CurrentMode(), Mode::Bootloader);
    EXPECT_NE(err_.str().find("waits in its bootloader"), std::string::npos) << err_.str();
    EXPECT_FALSE(instrument.Instrument().EraseReceived());
}

// Another program holds the instrument: its driver lets the updater open it
// and refuses the first transfer as busy. That is the instrument in use, as
// when the open is refused, not an instrument that does not answer.
TEST_F(ConsoleFaultsOnDevices, AnInstrumentBusyAtItsFirstTransferIsInUseByAnotherProgram) {
    EmulatedInstrument& device = PlugCompact({}, 3, L"GX0003");
    device.RefuseApplicationTransfers(static_cast<LONG>(0x80000011L));  // STATUS_DEVICE_BUSY
    int status = -1;
    const Json result = RunUpdate(status);
    EXPECT_EQ(status, kCliFailed) << err_.str();
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result.at("result"), "failed");
    EXPECT_EQ(result.at("error"), "it cannot be opened: another program is using it.");
    EXPECT_TRUE(device.Instrument().Transcript().empty()) << "nothing reached the instrument";
}

}  // namespace
}  // namespace galyx::devices
