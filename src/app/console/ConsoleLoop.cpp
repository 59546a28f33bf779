/*
 * Runs queued tasks and periodic timers one at a time on the thread that calls Run. Other threads
 * hand in work through Post, SendAndWait and SetTimer, which change the queue or the timer map
 * under mutex_ and then signal wake_. Each pass of Run takes one task or one due tick, and sleeps
 * in ILoopTime::WaitUntil when there is neither. Close is final, since closed_ is not reset.
 */
#include "app/console/ConsoleLoop.h"

#include <chrono>
#include <memory>

namespace galyx {

namespace {

// Tick `a` comes before tick `b` on a wrapping 32-bit clock.
bool Before(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }

}  // namespace

void RealLoopTime::WaitUntil(std::optional<std::uint32_t> due, int, std::unique_lock<std::mutex>& lock,
                             std::condition_variable& wake) {
    if (!due) {
        wake.wait(lock);
        return;
    }
    // The unsigned difference stays right across the wrap: now 0xFFFFFFF0 and due 0x10 are 32
    // ticks apart. With scale 10, 1000 ticks are waited out in 100 ms of wall time.
    const std::uint32_t now = ticks_.GetTickCount();
    if (!Before(now, *due)) return;
    wake.wait_for(lock, std::chrono::duration<double, std::milli>((*due - now) / scale_));
}

ConsoleLoop::ConsoleLoop(ILoopTime& time) : time_(time), loopThread_(std::this_thread::get_id()) {}

ConsoleLoop::~ConsoleLoop() { Close(); }

bool ConsoleLoop::Post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return false;
        queue_.push_back(std::move(task));
    }
    wake_.notify_all();
    return true;
}

void ConsoleLoop::SendAndWait(const std::function<void()>& fn) {
    if (OnLoopThread()) {
        fn();
        return;
    }
    auto done = std::make_shared<bool>(false);
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) return;
    queue_.push_back([this, &fn, done] {
        fn();
        std::lock_guard<std::mutex> relock(mutex_);
        *done = true;
        wake_.notify_all();
    });
    wake_.notify_all();
    // A closed loop drops the task, as a destroyed window drops a sent message.
    wake_.wait(lock, [&] { return *done || closed_; });
}

void ConsoleLoop::SetTimer(const void* owner, unsigned id, std::uint32_t periodMs, std::function<void()> tick) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        // A zero period becomes one tick, so that re-arming moves the due time on.
        const std::uint32_t period = periodMs == 0 ? 1 : periodMs;
        timers_[{owner, id}] = Timer{period, time_.Now() + period, std::move(tick)};
    }
    wake_.notify_all();
}

void ConsoleLoop::KillTimer(const void* owner, unsigned id) {
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.erase({owner, id});
}

bool ConsoleLoop::Closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

void ConsoleLoop::Run(const std::function<bool()>& step, const std::function<int()>& runningWorkers) {
    loopThread_ = std::this_thread::get_id();
    while (!step()) {
        std::function<void()> work;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!closed_ && queue_.empty()) {
                auto next = timers_.begin();
                for (auto it = timers_.begin(); it != timers_.end(); ++it)
                    if (Before(it->second.due, next->second.due)) next = it;
                std::optional<std::uint32_t> due;
                if (next != timers_.end()) {
                    if (!Before(time_.Now(), next->second.due)) {
                        // Re-armed from the present, not from the old due time, so missed ticks
                        // are not made up: period 100, due 1000, now 1250 gives one tick and the
                        // next at 1350.
                        next->second.due = time_.Now() + next->second.period;
                        work = next->second.tick;  // a copy: the tick may kill its own timer
                        break;
                    }
                    due = next->second.due;
                }
                // The count looks at the controllers, which only this thread changes.
                lock.unlock();
                const int running = runningWorkers ? runningWorkers() : 0;
                lock.lock();
                // A post made while the mutex was free signalled a loop that was not waiting yet;
                // without this second look it would lie unnoticed during the wait.
                if (!queue_.empty() || closed_) continue;
                time_.WaitUntil(due, running, lock, wake_);
            }
            if (closed_) return;
            if (!work) {
                work = std::move(queue_.front());
                queue_.pop_front();
            }
        }
        // Run without the mutex, because a task may itself call Post, SetTimer or KillTimer, which
        // lock it.
        work();
    }
}

void ConsoleLoop::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        queue_.clear();
        timers_.clear();
    }
    wake_.notify_all();
}

}  // namespace galyx
