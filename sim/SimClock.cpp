/*
 * Lets several threads wait on one simulated clock: each queues a deadline and blocks until the
 * driver advances time far enough to release it, while the driver's own waits advance time
 * directly.
 */
#include "sim/SimClock.h"

namespace galyx::sim {
namespace {

// Signed difference, so a deadline past the counter's wrap still compares correctly.
bool Reached(std::uint32_t now, std::uint32_t deadline) { return static_cast<std::int32_t>(now - deadline) >= 0; }

}  // namespace

void SteppedSimClock::Wait(std::uint32_t ms) {
    if (ms == 0) return;
    if (std::this_thread::get_id() == driver_) {
        Advance(now_.load() + ms, false);
        return;
    }
    std::function<void()> notify;
    std::unique_lock<std::mutex> lock(mutex_);
    auto me = waiters_.insert(waiters_.end(), Waiter{now_.load() + ms, false});
    notify = notify_;
    lock.unlock();
    // Called once the waiter is queued and the lock is free, so the callback can use Blocked and
    // count this thread.
    if (notify) notify();
    lock.lock();
    released_.wait(lock, [&] { return me->released; });
    waiters_.erase(me);
}

int SteppedSimClock::Blocked() {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const Waiter& w : waiters_)
        if (!w.released) ++n;
    return n;
}

void SteppedSimClock::Advance(std::uint32_t tick, bool toEarliest) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::uint32_t target = tick;
        if (toEarliest) {
            for (const Waiter& w : waiters_)
                if (!w.released && static_cast<std::int32_t>(w.deadline - target) < 0) target = w.deadline;
        }
        // Time never moves backwards, but waiters already due are still released below.
        if (static_cast<std::int32_t>(target - now_.load()) > 0) now_.store(target);
        // Released here, not when the thread wakes: the driver counts it as running from now on.
        for (Waiter& w : waiters_)
            if (Reached(now_.load(), w.deadline)) w.released = true;
    }
    released_.notify_all();
}

void SteppedSimClock::SetWaitNotifier(std::function<void()> notify) {
    std::lock_guard<std::mutex> lock(mutex_);
    notify_ = std::move(notify);
}

}  // namespace galyx::sim
