#pragma once
// Emulated instruments for a test: each a simulated instrument on a clock of
// real time (the programs under test keep real time too), plugged into the
// prefix at a port of its own, unplugged when the test ends.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "sim/SimClock.h"
#include "sim/SimInstrument.h"
#include "usb/windows/WideText.h"
#include "windows/devices/DeviceNodes.h"
#include "windows/devices/EmulatedInstrument.h"

namespace galyx::devices {

// The INF paths as Windows writes them: SetupAPI splits them at backslashes.
inline std::wstring WindowsPath(std::wstring path) {
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    return path;
}

inline DriverFiles TestDrivers() {
    return {WindowsPath(GALYX_APPLICATION_INF), WindowsPath(GALYX_BOOTLOADER_INF)};
}

// Restarts and resets take a few seconds, as on a real instrument; the
// updater's own waits (20 s to the first look for the bootloader) are longer.
inline sim::SimConfig QuickInstrument() {
    sim::SimConfig config;
    config.bootloaderDelayMs = 3000;
    config.returnAfterResetMs = 1500;
    config.eraseMs = 500;
    return config;
}

class DevicesTest : public ::testing::Test {
protected:
    void SetUp() override { RemoveEmulatedNodes(); }
    void TearDown() override {
        for (auto& device : devices_) device->Stop();
        for (auto& device : devices_) {
            for (const std::string& p : device->Problems()) ADD_FAILURE() << "host: " << p;
            if (HasFailure()) {
                for (const std::string& line : device->Journal()) std::cerr << "host: " << line << '\n';
            }
        }
        devices_.clear();
    }

    // Plugs in an instrument at `port` and waits until its first identity is
    // on the bus. Its time passes on `clock` (default: real time).
    EmulatedInstrument& Plug(sim::SimConfig config, sim::SimFaults faults, int port,
                             const std::wstring& instance, sim::ISimClock* clock = nullptr) {
        // The instance the USB stack takes from the device is its serial
        // number; one it makes up (with '&') stands for a device without one.
        config.serial = instance.find(L'&') == std::wstring::npos ? WideToUtf8(instance) : std::string();
        auto instrument = std::make_shared<sim::SimInstrument>(clock ? *clock : clock_, config, faults);
        devices_.push_back(
            std::make_unique<EmulatedInstrument>(instrument, PortIdentity(port, instance), TestDrivers()));
        EmulatedInstrument& device = *devices_.back();
        std::string error;
        EXPECT_TRUE(device.Start(error)) << error;
        const auto mode = config.startInBootloader ? sim::SimInstrument::Mode::Bootloader
                                                   : sim::SimInstrument::Mode::Application;
        EXPECT_TRUE(device.WaitForPlugs(mode, 1, 30000)) << "the instrument was not plugged in";
        return device;
    }

    sim::RealSimClock clock_;
    std::vector<std::unique_ptr<EmulatedInstrument>> devices_;
};

}  // namespace galyx::devices
