#pragma once
#include <cstdint>
#include <functional>

namespace galyx {

// The thread an instrument's update runs on and what it offers the update:
// posted messages, a blocking call onto it, and the one-second update timer.
// The window's UI thread is one; the console updater's loop is another. Unless
// a method says otherwise it is called on that thread only.
class IUpdateLoop {
public:
    virtual ~IUpdateLoop() = default;

    // Timer of the update; ticks arrive on the loop's thread as OnTimer.
    // Returns the id, 0 on failure.
    virtual unsigned SetTimer(unsigned id, unsigned periodMs) = 0;
    virtual void KillTimer(unsigned id) = 0;

    // Any thread: queue a message for the update; delivered in order on the
    // loop's thread. False when the loop (the window) no longer exists.
    virtual bool PostMessage(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) = 0;

    // Any thread: true while the loop (the window) exists.
    virtual bool IsWindow() = 0;

    // Any thread: run `fn` on the loop's thread and wait until it has run.
    virtual void SendToUiThread(const std::function<void()>& fn) = 0;
};

// Any thread: posts WM_UPDATE_EVENT with `code` where losing it would leave
// the update busy for good (EV_RESTARTING and the final events). A queue that
// is full for the moment is tried again until it takes the post; false only
// when the loop is gone.
bool PostUpdateEvent(IUpdateLoop& loop, int code);

}  // namespace galyx
