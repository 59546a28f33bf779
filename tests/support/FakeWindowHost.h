/*
 * Stands in for the window so that tests can drive the core without one. Calls on the controls
 * change public fields at once and, apart from SetProgressRange, the setters leave a line in the
 * log, so a test can check both the final state and the order. Posted messages and functions sent
 * from worker threads share one queue under one mutex; Pump takes them out and Deliver hands them
 * to the sink or runs them. The thread that builds the host counts as the UI thread, so that
 * thread has to pump; messages delivered before a sink is set are lost.
 */
#pragma once
// A window host for tests: records what the core does to the controls, queues
// posted messages until the test pumps them, and serves SendToUiThread from
// the pump, as a real message loop would.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Messages.h"
#include "common/ProgressCoalescer.h"
#include "common/WindowHost.h"

namespace galyx::test {

class FakeWindowHost : public IWindowHost {
public:
    struct Box {
        std::string text;
        unsigned kind;
        std::string detail;
    };
    struct Posted {
        std::uint32_t msg;
        std::uintptr_t wparam;
    };
    using Sink = std::function<void(std::uint32_t, std::uintptr_t, std::intptr_t)>;

    FakeWindowHost() : uiThread_(std::this_thread::get_id()) {}

    // Where pumped messages go (normally the dialog's OnMessage).
    void SetSink(Sink sink) { sink_ = std::move(sink); }
    // Called while a message box is "shown" (e.g. to close the window from it).
    std::function<void(const Box&)> onMessageBox;

    // --- IWindowHost ---
    void SetTitle(const std::string& t) override { Log("title:" + t); title = t; }
    void SetControlText(int id, const std::string& text) override {
        Log("text:" + std::to_string(id) + ":" + text);
        texts[id] = text;
    }
    void ShowControl(int id, bool show) override {
        Log(std::string(show ? "show:" : "hide:") + std::to_string(id));
        visible[id] = show;
    }
    void EnableControl(int id, bool enable) override {
        Log(std::string(enable ? "enable:" : "disable:") + std::to_string(id));
        enabled[id] = enable;
    }
    void SetFocusTo(int id) override { Log("focus:" + std::to_string(id)); focus = id; }
    void SetProgressRange(int low, int high) override { rangeLow = low; rangeHigh = high; }
    int GetProgressPos() override { return progress; }
    void SetProgressPos(int pos) override {
        // Clamped to the range in force at this call: with 0 to 100, a position of 130 is stored
        // and logged as 100. A later SetProgressRange leaves the stored position as it is.
        progress = pos < rangeLow ? rangeLow : (pos > rangeHigh ? rangeHigh : pos);
        progressHistory.push_back(progress);
        Log("progress:" + std::to_string(progress));
    }
    void ShowMessageBox(const std::string& text, unsigned kind, const std::string& detail) override {
        Log("box:" + text);
        boxes.push_back({text, kind, detail});
        // Runs after the box is stored and with the mutex released, so the callback may post
        // messages or destroy the window.
        if (onMessageBox) onMessageBox(boxes.back());
    }
    bool AskYesNo(const std::string& question) override {
        Log("question:" + question);
        questions.push_back(question);
        return answerYes;
    }
    void SetUpdateBusy(bool busy) override {
        Log(busy ? "busy" : "not busy");
        busyChanges.push_back(busy);
    }
    void EndDialog(int result) override {
        Log("end:" + std::to_string(result));
        ended = true;
        endResult = result;
    }
    unsigned SetTimer(unsigned id, unsigned periodMs) override {
        Log("settimer:" + std::to_string(id));
        // The period is just recorded and no timer fires here; arming the same id again replaces
        // its period.
        timers[id] = periodMs;
        return id;
    }
    void KillTimer(unsigned id) override {
        Log("killtimer:" + std::to_string(id));
        timers.erase(id);
    }
    bool PostMessage(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!window_) return false;
            if (coalesceProgress && msg == WM_UPDATE_PROGRESS) {
                // When Add returns false no further message is needed; the caller still gets true,
                // though nothing is queued or added to `posted`.
                if (!progress_.Add(wparam)) return true;
                // The queued message carries no value of its own; Deliver takes the progress from
                // the coalescer at the moment of delivery.
                wparam = 0;
            }
            // A queue with a quota refuses posts beyond it, as Windows does.
            if (postQuota > 0 && QueuedMessages() >= postQuota) {
                ++refusedPosts;
                // The coalescer has accepted a value for which no message is now queued, so it
                // must hear of the refusal.
                if (coalesceProgress && msg == WM_UPDATE_PROGRESS) progress_.PostFailed();
                return false;
            }
            queue_.push_back(Item{msg, wparam, lparam, nullptr, nullptr});
            posted.push_back({msg, wparam});
            // LogLocked and not Log, because the mutex is already held here and is not recursive.
            if (msg == WM_UPDATE_EVENT) LogLocked("post:" + std::to_string(wparam));
        }
        cv_.notify_all();
        return true;
    }
    bool IsWindow() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return window_;
    }
    void SendToUiThread(const std::function<void()>& fn) override {
        // If the UI thread queued its own call, it would wait for a pump that it can no longer run
        // itself.
        if (std::this_thread::get_id() == uiThread_) {
            fn();
            return;
        }
        bool done = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Both pointers refer to the caller's frame. They stay valid because the caller waits
            // below until Deliver has set `done`.
            queue_.push_back(Item{0, 0, 0, &fn, &done});
        }
        cv_.notify_all();
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return done; });
    }

    // --- test side ---
    void DestroyWindow() {
        // Later posts are refused, but items queued before this point are still delivered by Pump.
        std::lock_guard<std::mutex> lock(mutex_);
        window_ = false;
    }

    // Delivers everything queued now (and what handlers queue meanwhile).
    void Pump() {
        for (;;) {
            Item item;
            {
                // Held just long enough to take one item: handlers log and post, which lock this
                // same mutex.
                std::lock_guard<std::mutex> lock(mutex_);
                if (queue_.empty()) return;
                item = queue_.front();
                queue_.pop_front();
            }
            Deliver(item);
        }
    }

    // Pumps until `done` holds; waits for worker threads in between. The real
    // time bound only stops a broken test from hanging.
    bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            Pump();
            if (done()) return true;
            std::unique_lock<std::mutex> lock(mutex_);
            // `done` is asked again after something has been queued and pumped, so a worker's
            // change that it looks for should be followed by a post or a SendToUiThread. False
            // means that the bound passed with the queue empty.
            if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return false;
        }
    }

    bool TimerArmed(unsigned id) const { return timers.count(id) != 0; }

    std::vector<std::string> LogCopy() {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }
    void ClearLog() {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.clear();
    }

    // The answer AskYesNo gives, and the questions asked.
    bool answerYes = true;
    std::vector<std::string> questions;
    std::vector<bool> busyChanges;
    // When set, posted messages beyond this many waiting are refused.
    std::size_t postQuota = 0;
    int refusedPosts = 0;
    // Run WM_UPDATE_PROGRESS through a coalescer, as the front-ends do.
    bool coalesceProgress = false;

    std::string title;
    std::map<int, std::string> texts;
    std::map<int, bool> visible;
    std::map<int, bool> enabled;
    int focus = 0;
    int rangeLow = 0, rangeHigh = 100;
    int progress = 0;
    std::vector<int> progressHistory;
    std::vector<Box> boxes;
    // Accepted messages, in order; refused and merged ones are absent, and coalesced progress
    // shows wparam 0.
    std::vector<Posted> posted;
    std::map<unsigned, unsigned> timers;
    bool ended = false;
    int endResult = 0;

private:
    struct Item {
        std::uint32_t msg = 0;
        std::uintptr_t wparam = 0;
        std::intptr_t lparam = 0;
        // Null for a posted message, set for a function from SendToUiThread; Deliver and the quota
        // tell the two apart by it.
        const std::function<void()>* fn = nullptr;
        bool* done = nullptr;
    };

    void Deliver(const Item& item) {
        if (item.fn) {
            (*item.fn)();
            {
                // Setting the flag under the mutex keeps the waiting thread from missing the
                // notification. Once it is set the caller may return, so neither pointer may be
                // used after this block.
                std::lock_guard<std::mutex> lock(mutex_);
                *item.done = true;
            }
            cv_.notify_all();
            return;
        }
        const std::uintptr_t wparam =
            coalesceProgress && item.msg == WM_UPDATE_PROGRESS ? progress_.Take() : item.wparam;
        // As the Windows host does: progress whose post was refused goes before the event.
        if (coalesceProgress && item.msg == WM_UPDATE_EVENT) {
            // A value of 0 counts as nothing pending, so the sink then gets the event alone.
            if (const std::uintptr_t pending = progress_.Take(); pending && sink_) sink_(WM_UPDATE_PROGRESS, pending, 0);
        }
        if (sink_) sink_(item.msg, wparam, item.lparam);
    }
    // The caller must hold the mutex. Functions from SendToUiThread are left out, so they do not
    // use up the quota.
    std::size_t QueuedMessages() const {
        std::size_t n = 0;
        for (const Item& item : queue_)
            if (!item.fn) ++n;
        return n;
    }
    void Log(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        LogLocked(line);
    }
    void LogLocked(const std::string& line) { log_.push_back(line); }

    std::thread::id uiThread_;
    Sink sink_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    std::vector<std::string> log_;
    bool window_ = true;
    ProgressCoalescer progress_;
};

}  // namespace galyx::test
