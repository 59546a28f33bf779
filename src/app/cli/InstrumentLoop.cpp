/*
 * Gives one controller its own view of the shared loop: what it posts comes back through deliver_,
 * its timers through tick_, both run by the loop.
 */
#include "app/cli/InstrumentLoop.h"

#include "common/Messages.h"

namespace galyx {

InstrumentLoop::InstrumentLoop(ConsoleLoop& loop, Deliver deliver, Tick tick)
    : loop_(loop), deliver_(std::move(deliver)), tick_(std::move(tick)) {}

unsigned InstrumentLoop::SetTimer(unsigned id, unsigned periodMs) {
    // An id of 0 sets no timer, and the 0 returned says so.
    if (id == 0) return 0;
    loop_.SetTimer(this, id, periodMs, [this, id] { tick_(id); });
    return id;
}

void InstrumentLoop::KillTimer(unsigned id) { loop_.KillTimer(this, id); }

bool InstrumentLoop::PostMessage(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) {
    if (msg == WM_UPDATE_PROGRESS) {
        // At most one progress message waits; it carries every byte reported meanwhile.
        return progress_.AddAndPost(wparam, [&] {
            // The task holds `this`, so the object must outlive the tasks it has posted. Take runs
            // at delivery, so bytes added since the post are included.
            return loop_.Post([this, lparam] { deliver_(WM_UPDATE_PROGRESS, progress_.Take(), lparam); });
        });
    }
    return loop_.Post([this, msg, wparam, lparam] { deliver_(msg, wparam, lparam); });
}

bool InstrumentLoop::IsWindow() { return !loop_.Closed(); }

void InstrumentLoop::SendToUiThread(const std::function<void()>& fn) { loop_.SendAndWait(fn); }

}  // namespace galyx
