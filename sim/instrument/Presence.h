#pragma once
#include <cstdint>
#include <optional>

#include "sim/SimInstrument.h"

// Where the instrument is on the bus over time: its mode now, how often it
// has enumerated, and the one change that is scheduled (a restart into the
// bootloader, a return after the reset, a bootloader that vanishes).
namespace galyx::sim {

// True once `after` ms have passed since `since` on a wrapping 32-bit clock.
inline bool Reached(std::uint32_t now, std::uint32_t since, std::uint32_t after) {
    return now - since >= after;
}

class Presence {
public:
    using Mode = SimInstrument::Mode;
    struct Change {
        Mode mode;
        std::uint32_t tick;  // when it happens
    };

    explicit Presence(Mode start) : mode_(start) {}

    Mode CurrentMode() const { return mode_; }
    int Generation() const { return generation_; }

    // Defined here: every transfer of the simulated bus asks for the
    // enumeration, so these stay inline.

    // Shows up as `mode`: a new enumeration, and nothing scheduled any more.
    void Enter(Mode mode) {
        mode_ = mode;
        ++generation_;
        next_.reset();
    }
    // Becomes `mode` `after` ms after `since`, unless something else happens first.
    void Schedule(Mode mode, std::uint32_t since, std::uint32_t after) {
        next_ = mode;
        nextSince_ = since;
        nextAfter_ = after;
    }
    // Whether the scheduled change is due by `now`.
    bool Due(std::uint32_t now) const { return next_ && Reached(now, nextSince_, nextAfter_); }
    // The scheduled change, taken off the schedule (only when Due); the
    // caller enters it at its own tick.
    Change Take() {
        const Change change{*next_, nextSince_ + nextAfter_};
        next_.reset();
        return change;
    }

private:
    Mode mode_;
    int generation_ = 0;
    std::optional<Mode> next_;
    std::uint32_t nextSince_ = 0;
    std::uint32_t nextAfter_ = 0;
};

}  // namespace galyx::sim
