/*
 * Holds at most one pending mode change, since scheduling again overwrites it, and hands it over
 * once due, stamped with its planned tick rather than the polling time.
 */
#include "sim/instrument/Presence.h"

namespace galyx::sim {

void Presence::Enter(Mode mode) {
    mode_ = mode;
    ++generation_;
    next_.reset();
}

void Presence::Schedule(Mode mode, std::uint32_t since, std::uint32_t after) {
    next_ = mode;
    nextSince_ = since;
    nextAfter_ = after;
}

std::optional<Presence::Change> Presence::TakeDue(std::uint32_t now) {
    if (!next_ || !Reached(now, nextSince_, nextAfter_)) return std::nullopt;
    const Change change{*next_, nextSince_ + nextAfter_};
    next_.reset();
    return change;
}

}  // namespace galyx::sim
