#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "common/TickSource.h"

namespace galyx::sim {

// The simulated instrument's sense of time; also the updater's tick source,
// so one clock drives both. Wait() is how a time limit passes.
class ISimClock : public ITickSource {
public:
    virtual void Wait(std::uint32_t ms) = 0;
    // A wait that `wake` may end early. Called with `lock` held (it guards
    // whatever the waiter looks at afterwards); it is released while waiting.
    // A clock whose Wait takes no real time simply passes the time.
    virtual void WaitOrWake(std::uint32_t ms, std::unique_lock<std::mutex>& lock,
                            std::condition_variable& wake) {
        (void)wake;
        lock.unlock();
        Wait(ms);
        lock.lock();
    }
};

// Test clock: Wait() advances it at once, so time limits take no real time.
class FakeSimClock final : public ISimClock {
public:
    explicit FakeSimClock(std::uint32_t start = 0) : now_(start) {}
    std::uint32_t GetTickCount() override { return now_.load(); }
    void Wait(std::uint32_t ms) override { now_.fetch_add(ms); }
    void Advance(std::uint32_t ms) { now_.fetch_add(ms); }
    void Set(std::uint32_t value) { now_.store(value); }

private:
    std::atomic<std::uint32_t> now_;
};

// Test clock for several threads at once (instruments updated side by side):
// a thread's Wait() blocks until the clock reaches its deadline, and the clock
// moves on only when a driver says every other thread waits, straight to the
// earliest deadline, so waits that overlap in time overlap here too. The
// driver thread's own waits move it on at once, as FakeSimClock does.
class SteppedSimClock final : public ISimClock {
public:
    explicit SteppedSimClock(std::uint32_t start = 0) : now_(start) {}

    std::uint32_t GetTickCount() override { return now_.load(); }
    void Wait(std::uint32_t ms) override;

    // The driver: the thread that calls it becomes the driver.
    void MakeDriver() { driver_ = std::this_thread::get_id(); }
    // Threads blocked in Wait right now.
    int Blocked();
    // Moves the clock to `tick` and releases every waiter whose deadline it
    // reaches; with `toEarliest`, to the earliest waiter's deadline when that
    // comes before `tick`.
    void Advance(std::uint32_t tick, bool toEarliest);
    // Called (outside the clock's lock) each time a thread starts waiting.
    void SetWaitNotifier(std::function<void()> notify);

private:
    struct Waiter {
        std::uint32_t deadline;
        bool released;
    };
    std::atomic<std::uint32_t> now_;
    std::thread::id driver_;
    std::mutex mutex_;
    std::condition_variable released_;
    std::list<Waiter> waiters_;
    std::function<void()> notify_;
};

// Real time, optionally `scale` times faster.
class RealSimClock final : public ISimClock {
public:
    explicit RealSimClock(double scale = 1.0) : ticks_(scale), scale_(scale > 0 ? scale : 1.0) {}
    std::uint32_t GetTickCount() override { return ticks_.GetTickCount(); }
    void Wait(std::uint32_t ms) override {
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms / scale_));
    }
    void WaitOrWake(std::uint32_t ms, std::unique_lock<std::mutex>& lock,
                    std::condition_variable& wake) override {
        wake.wait_for(lock, std::chrono::duration<double, std::milli>(ms / scale_));
    }

private:
    SystemTickSource ticks_;
    double scale_;
};

}  // namespace galyx::sim
