#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
