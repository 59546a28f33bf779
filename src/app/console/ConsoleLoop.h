#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/TickSource.h"

namespace galyx {

// The time the console updater's loop keeps. The real one waits on the clock
// (a simulator's clock may run faster); a test's moves a fake clock on by
// itself whenever nothing but time can change anything.
class ILoopTime {
public:
    virtual ~ILoopTime() = default;
    virtual std::uint32_t Now() = 0;
    // Waits until the tick `due` (none: no timer is armed) or until woken.
    // Called with `lock` held and nothing queued; `runningWorkers`: worker
    // threads that may be running.
    virtual void WaitUntil(std::optional<std::uint32_t> due, int runningWorkers, std::unique_lock<std::mutex>& lock,
                           std::condition_variable& wake) = 0;
};

// Waits in real time on `ticks`, which runs `scale` times faster than the wall clock.
class RealLoopTime final : public ILoopTime {
public:
    explicit RealLoopTime(ITickSource& ticks, double scale = 1.0) : ticks_(ticks), scale_(scale > 0 ? scale : 1.0) {}
    std::uint32_t Now() override { return ticks_.GetTickCount(); }
    void WaitUntil(std::optional<std::uint32_t> due, int runningWorkers, std::unique_lock<std::mutex>& lock,
                   std::condition_variable& wake) override;

private:
    ITickSource& ticks_;
    double scale_;
};

// The console updater's UI thread: the controllers of every instrument run
// their handlers here, one at a time, as a window's would on its thread.
// Posted tasks come first, in order; timers tick when the queue is empty, as
// window timers do.
class ConsoleLoop {
public:
    explicit ConsoleLoop(ILoopTime& time);
    ~ConsoleLoop();
    ConsoleLoop(const ConsoleLoop&) = delete;
    ConsoleLoop& operator=(const ConsoleLoop&) = delete;

    // Any thread: queues a task; false once the loop is closed.
    bool Post(std::function<void()> task);
    // Any thread: runs `fn` on the loop and waits for it (inline on the loop thread).
    void SendAndWait(const std::function<void()>& fn);
    // Any thread: a periodic timer of `owner` (re-arming replaces it).
    void SetTimer(const void* owner, unsigned id, std::uint32_t periodMs, std::function<void()> tick);
    void KillTimer(const void* owner, unsigned id);

    // Runs on the calling thread (which becomes the loop thread) until
    // `step()` (called after every task and tick) returns true.
    // `runningWorkers()` tells a test's clock how many worker threads may be
    // running, so that it moves on only when all of them wait on it.
    void Run(const std::function<bool()>& step, const std::function<int()>& runningWorkers);
    // Stops taking work: posts fail, sends return at once.
    void Close();

    bool OnLoopThread() const { return std::this_thread::get_id() == loopThread_; }
    std::uint32_t Now() { return time_.Now(); }
    bool Closed();

private:
    struct Timer {
        std::uint32_t period;
        std::uint32_t due;
        std::function<void()> tick;
    };
    ILoopTime& time_;
    std::thread::id loopThread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::map<std::pair<const void*, unsigned>, Timer> timers_;
    bool closed_ = false;
};

}  // namespace galyx
