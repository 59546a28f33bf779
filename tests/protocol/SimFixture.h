/*
 * Sets up tests that talk to a simulated instrument through a real command channel. A test calls
 * Plug first, which creates the instrument and opens the channel; Sent then reads back what went
 * over the wire. After the test the channel is reset and each violation the instrument noted
 * becomes a failure.
 */
#pragma once
// The simulated instrument on its bus with a fake clock, the channel opened
// onto it as the probe does.
#include <gtest/gtest.h>

#include <memory>

#include "sim/SimBus.h"
#include "sim/SimClock.h"
#include "sim/SimInstrument.h"
#include "usb/CommandChannel.h"

namespace galyx::testing {

class SimChannelTest : public ::testing::Test {
protected:
    void TearDown() override {
        ch.Reset();
        if (instrument) {
            for (const std::string& v : instrument->Violations()) ADD_FAILURE() << "instrument: " << v;
        }
    }

    // The bus index forms the path, so index 0 opens "sim:0". A failed assertion leaves only this
    // method, not the test that called it.
    void Plug(sim::SimFaults faults = {}, sim::SimConfig config = {}) {
        instrument = std::make_shared<sim::SimInstrument>(clock, config, faults);
        const int index = bus.Plug(instrument);
        const std::string path = "sim:" + std::to_string(index);
        ch.OpenChannel(bus, path, OpenShare::Exclusive);
        ASSERT_TRUE(ch.IsChannelOpen());
    }

    std::vector<std::vector<std::uint8_t>> Sent() {
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& line : instrument->Transcript()) out.push_back(line.bytes);
        return out;
    }

    CommandChannel ch;
    sim::FakeSimClock clock;
    sim::SimBus bus{clock};
    std::shared_ptr<sim::SimInstrument> instrument;
};

}  // namespace galyx::testing
