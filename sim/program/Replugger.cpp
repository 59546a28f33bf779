/*
 * Walks each slot between two states: plugged in until its update has ended, then out until the
 * gap has passed. The polling thread and Stop share only the atomic stop flag, and Stop joins the
 * thread.
 */
#include "Replugger.h"

#include <algorithm>

namespace galyx::sim {

Replugger::Replugger(ISimClock& clock, SimBus& bus, int slots, MakeInstrument fresh, std::uint32_t gapMs)
    : clock_(clock),
      bus_(bus),
      fresh_(std::move(fresh)),
      gapMs_(gapMs),
      slots_(static_cast<std::size_t>(std::max(slots, 0))) {}

Replugger::~Replugger() { Stop(); }

void Replugger::Start() {
    // Assigning to a thread that is still joinable would end the program, so an earlier run is
    // joined first.
    Stop();
    stop_ = false;
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            clock_.Wait(kPollMs);
            Poll();
        }
    });
}

void Replugger::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

bool Replugger::UpdateEnded(SimInstrument& instrument) {
    return instrument.ResetReceived() && instrument.CurrentMode() == SimInstrument::Mode::Application &&
           instrument.LastClock().has_value();
}

void Replugger::Poll() {
    const std::uint32_t now = clock_.GetTickCount();
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const int index = static_cast<int>(i);
        Slot& slot = slots_[i];
        if (!slot.out) {
            const std::shared_ptr<SimInstrument> instrument = bus_.Instrument(index);
            if (!instrument || !UpdateEnded(*instrument)) continue;
            instrument->Unplug();
            slot.out = true;
            // The replacement comes in a later Poll even with a gap of 0. Unsigned subtraction
            // keeps the elapsed time right when the clock wraps.
            slot.pulledAt = now;
        } else if (now - slot.pulledAt >= gapMs_) {
            bus_.Replace(index, fresh_(index, plugged_.load() + 1));
            ++plugged_;
            slot.out = false;
        }
    }
}

}  // namespace galyx::sim
