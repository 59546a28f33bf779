/*
 * Stands in for a window where there is none: messages and timers go to the shared loop, and the
 * bar's position and the final message are kept as plain values. Changed tells the listener when
 * one of them moves.
 */
#include "app/cli/InstrumentHost.h"

#include <algorithm>

#include "common/Messages.h"

namespace galyx {

InstrumentHost::InstrumentHost(ConsoleLoop& loop, Deliver deliver, Tick tick)
    : loop_(loop), deliver_(std::move(deliver)), tick_(std::move(tick)) {}

void InstrumentHost::Changed() {
    if (onChange) onChange();
}

void InstrumentHost::SetControlText(int id, const std::string&) {
    if (id == IDC_STATUS) Changed();  // a new phase
}

void InstrumentHost::SetProgressRange(int low, int high) {
    low_ = low;
    // Keeps the range valid for std::clamp, which needs low <= high: 50 to 20 becomes 50 to 50.
    high_ = std::max(low, high);
}

void InstrumentHost::SetProgressPos(int pos) {
    const int clamped = std::clamp(pos, low_, high_);
    // A repeated position stops here, so it causes no redraw.
    if (clamped == percent) return;
    percent = clamped;
    Changed();
}

void InstrumentHost::ShowMessageBox(const std::string&, unsigned, const std::string&) {
    // The outcome and its cause are the controller's; the report reads them there.
    finished = true;
    Changed();
}

unsigned InstrumentHost::SetTimer(unsigned id, unsigned periodMs) {
    if (id == 0) return 0;
    // Keyed by this object as well as the id, so two instruments can use the same timer id.
    loop_.SetTimer(this, id, periodMs, [this, id] { tick_(id); });
    return id;
}

void InstrumentHost::KillTimer(unsigned id) { loop_.KillTimer(this, id); }

bool InstrumentHost::PostMessage(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) {
    if (msg == WM_UPDATE_PROGRESS) {
        // At most one progress message waits; it carries every byte reported meanwhile.
        return progress_.AddAndPost(wparam, [&] {
            // The total is taken when the task runs, not when it is posted: 512 and 1024 bytes
            // reported before then arrive as one message of 1536.
            return loop_.Post([this, lparam] { deliver_(WM_UPDATE_PROGRESS, progress_.Take(), lparam); });
        });
    }
    return loop_.Post([this, msg, wparam, lparam] { deliver_(msg, wparam, lparam); });
}

bool InstrumentHost::IsWindow() { return !loop_.Closed(); }

void InstrumentHost::SendToUiThread(const std::function<void()>& fn) { loop_.SendAndWait(fn); }

}  // namespace galyx
