#pragma once
// The console updater's loop on a stepped clock: the clock moves on only when
// every worker waits on it and nothing is queued, then straight to the next
// timer or wake-up, so the waits of several updates pass in no real time and
// interleave as they would in real time.
#include <cstdint>
#include <functional>

#include "app/console/ConsoleLoop.h"
#include "app/cli/ConsoleUpdater.h"
#include "sim/SimClock.h"

namespace galyx::test {

class FakeLoopTime final : public ILoopTime {
public:
    // The thread that makes it runs the loop: its own waits move the clock.
    explicit FakeLoopTime(sim::SteppedSimClock& clock) : clock_(clock) { clock_.MakeDriver(); }

    // Told after every move of the clock (a test plugs an instrument in, or presses Ctrl-C, at a given time).
    std::function<void(std::uint32_t now)> onAdvance;

    std::uint32_t Now() override { return clock_.GetTickCount(); }
    void WaitUntil(std::optional<std::uint32_t> due, int runningWorkers, std::unique_lock<std::mutex>& lock,
                   std::condition_variable& wake) override {
        if (!notifierSet_) {
            // A worker that starts waiting wakes the loop to look again.
            std::mutex* loopMutex = lock.mutex();
            clock_.SetWaitNotifier([loopMutex, &wake] {
                std::lock_guard<std::mutex> relock(*loopMutex);
                wake.notify_all();
            });
            notifierSet_ = true;
        }
        const int blocked = clock_.Blocked();
        if (blocked < runningWorkers || (!due && blocked == 0)) {
            wake.wait(lock);  // a worker runs: it will post or wait on the clock
            return;
        }
        // Without a timer, up to the earliest waiter.
        clock_.Advance(due ? *due : clock_.GetTickCount() + 0x7FFFFFFFu, true);
        if (onAdvance) {
            lock.unlock();
            onAdvance(clock_.GetTickCount());
            lock.lock();
        }
    }

private:
    sim::SteppedSimClock& clock_;
    bool notifierSet_ = false;
};

// Ctrl-C pressed by the test.
class FakeInterrupts final : public IInterruptSource {
public:
    void Start(std::function<void()> onInterrupt) override { handler_ = std::move(onInterrupt); }
    void Stop() override { handler_ = nullptr; }
    bool Press() {
        if (!handler_) return false;
        handler_();
        return true;
    }

private:
    std::function<void()> handler_;
};

}  // namespace galyx::test
