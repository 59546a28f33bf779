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

    // Shows up as `mode`: a new enumeration, and nothing scheduled any more.
    void Enter(Mode mode);
    // Becomes `mode` `after` ms after `since`, unless something else happens first.
    void Schedule(Mode mode, std::uint32_t since, std::uint32_t after);
    // The scheduled change when it is due by `now`, taken off the schedule;
    // the caller enters it at its own tick.
    std::optional<Change> TakeDue(std::uint32_t now);

private:
    Mode mode_;
    int generation_ = 0;
    std::optional<Mode> next_;
    std::uint32_t nextSince_ = 0;
    std::uint32_t nextAfter_ = 0;
};

}  // namespace galyx::sim
