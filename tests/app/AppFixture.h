#pragma once
// A dialog wired to a fake window host, a fake clock and a simulated bus.
#include <gtest/gtest.h>

#include <memory>

#include "app/CgaLyxUpdaterDlg.h"
#include "sim/SimBus.h"
#include "sim/SimClock.h"
#include "sim/SimInstrument.h"
#include "support/FakeWindowHost.h"
#include "usb/CommandChannel.h"

namespace galyx::test {

class AppFixture : public ::testing::Test {
protected:
    AppFixture() {
        UpdaterPlatform platform;
        platform.host = &host;
        platform.ticks = &clock;
        platform.bus = &bus;
        platform.localTime = [] {
            LocalTime t;
            t.year = 2014, t.month = 12, t.day = 1, t.dayOfWeek = 1, t.hour = 17, t.minute = 5, t.second = 9;
            return t;
        };
        dlg = std::make_unique<CgaLyxUpdaterDlg>(platform);
        dlg->manifest.bundleVersion = MakeFirmwareVersion(1, 62);
        host.SetSink([this](std::uint32_t m, std::uintptr_t w, std::intptr_t l) { dlg->OnMessage(m, w, l); });
    }
    ~AppFixture() override { dlg->JoinWorkers(); }

    // An instrument at `version`; unless the config says otherwise it comes
    // back after its reset with the bundle's firmware, as a programmed one does.
    std::shared_ptr<sim::SimInstrument> Plug(FirmwareVersion version, sim::SimFaults faults = {},
                                             sim::SimConfig config = {}) {
        config.version = version;
        if (config.versionAfterReset == 0) config.versionAfterReset = MakeFirmwareVersion(1, 62);
        auto instrument = std::make_shared<sim::SimInstrument>(clock, config, faults);
        bus.Plug(instrument);
        return instrument;
    }

    // Requests the instrument received whose first byte is `command`.
    static int CountRequests(sim::SimInstrument& instrument, std::uint8_t command) {
        int n = 0;
        for (const auto& line : instrument.Transcript())
            if (!line.bytes.empty() && line.bytes[0] == command) ++n;
        return n;
    }

    sim::FakeSimClock clock{1000};
    FakeWindowHost host;
    sim::SimBus bus{clock};
    std::unique_ptr<CgaLyxUpdaterDlg> dlg;
};

}  // namespace galyx::test
