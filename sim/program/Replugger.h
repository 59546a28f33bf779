#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "sim/SimBus.h"
#include "sim/SimClock.h"
#include "sim/SimInstrument.h"

namespace galyx::sim {

// A bench over time: each instrument is pulled out once its update has ended
// (it came back after its reset and the updater set its clock, the update's
// last step) and, after a gap, a fresh one is plugged in at its place: the
// same port, a new instrument. Runs on a thread of its own on the
// instruments' clock until it is stopped.
class Replugger {
public:
    // `fresh(slot, count)` makes the instrument for `slot` (its index on the
    // bus); `count` numbers the fresh ones from 1 across all slots.
    using MakeInstrument = std::function<std::shared_ptr<SimInstrument>(int slot, int count)>;

    // Looks after the instruments at bus indices 0 .. slots - 1.
    Replugger(ISimClock& clock, SimBus& bus, int slots, MakeInstrument fresh, std::uint32_t gapMs);
    ~Replugger();
    Replugger(const Replugger&) = delete;
    Replugger& operator=(const Replugger&) = delete;

    // Polls every kPollMs of the clock on a thread of its own, until Stop.
    void Start();
    void Stop();
    // Fresh instruments plugged in so far.
    int Plugged() const { return plugged_.load(); }
    // One look at every slot, at the clock's time now (the thread's step).
    void Poll();

    static constexpr std::uint32_t kPollMs = 100;

private:
    struct Slot {
        bool out = false;            // pulled out, waiting for the gap to pass
        std::uint32_t pulledAt = 0;  // clock reading when it was pulled out
    };
    static bool UpdateEnded(SimInstrument& instrument);

    ISimClock& clock_;
    SimBus& bus_;
    MakeInstrument fresh_;
    std::uint32_t gapMs_;
    std::vector<Slot> slots_;
    std::atomic<bool> stop_{false};
    std::atomic<int> plugged_{0};
    std::thread thread_;
};

}  // namespace galyx::sim
