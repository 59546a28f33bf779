// What reaches the UI thread from the workers: the events that must not be
// lost, and progress that keeps at most one message in the queue.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "common/HeadlessWindowHost.h"
#include "common/Messages.h"
#include "common/ProgressCoalescer.h"

namespace galyx {
namespace {

// Refuses the first `refusals` posts, as a full queue does, then takes them.
class RefusingHost final : public HeadlessWindowHost {
public:
    explicit RefusingHost(int refusals) : refusals_(refusals) {}
    bool PostMessage(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++attempts;
        if (refusals_ > 0) {
            --refusals_;
            return false;
        }
        taken.push_back({msg, wparam});
        return true;
    }
    bool IsWindow() override { return window; }

    std::atomic<bool> window{true};
    int attempts = 0;
    std::vector<std::pair<std::uint32_t, std::uintptr_t>> taken;

private:
    std::mutex mutex_;
    int refusals_;
};

TEST(PostUpdateEvent, AFullQueueIsTriedAgainUntilItTakesTheEvent) {
    RefusingHost host(5);
    EXPECT_TRUE(PostUpdateEvent(host, EV_FINISHED));
    EXPECT_EQ(host.attempts, 6);
    ASSERT_EQ(host.taken.size(), 1u);
    EXPECT_EQ(host.taken[0], (std::pair<std::uint32_t, std::uintptr_t>{WM_UPDATE_EVENT, EV_FINISHED}));
}

TEST(PostUpdateEvent, AWindowThatIsGoneEndsTheTries) {
    RefusingHost host(1000000);
    host.window = false;
    EXPECT_FALSE(PostUpdateEvent(host, EV_FAILED));
    EXPECT_EQ(host.attempts, 1);
}

TEST(ProgressCoalescer, OnlyAReportThatFindsNoMessageWaitingPosts) {
    ProgressCoalescer progress;
    EXPECT_TRUE(progress.Add(50));
    EXPECT_FALSE(progress.Add(50));
    EXPECT_FALSE(progress.Add(20));
    EXPECT_EQ(progress.Take(), 120u);
    EXPECT_EQ(progress.Take(), 0u);
    EXPECT_TRUE(progress.Add(7)) << "after a take the next report posts again";
    progress.PostFailed();
    EXPECT_TRUE(progress.Add(3)) << "a refused post is asked for again";
    EXPECT_EQ(progress.Take(), 10u) << "the bytes of the refused post are not lost";
}

TEST(ProgressCoalescer, AWorkerAndTheUiThreadLoseNoByte) {
    // A worker reports as fast as it can while the UI thread takes; the sum
    // taken is the sum reported, and posts never outnumber takes plus one.
    ProgressCoalescer progress;
    std::atomic<int> waiting{0};
    std::atomic<bool> done{false};
    constexpr int kReports = 200000;
    std::thread worker([&] {
        for (int i = 0; i < kReports; ++i)
            if (progress.Add(3)) waiting.fetch_add(1);
        done = true;
    });
    std::uint64_t taken = 0;
    int maxWaiting = 0;
    while (!done || waiting > 0) {
        maxWaiting = std::max(maxWaiting, waiting.load());
        if (waiting > 0) {
            waiting.fetch_sub(1);
            taken += progress.Take();
        }
    }
    worker.join();
    taken += progress.Take();
    EXPECT_EQ(taken, 3u * kReports);
    EXPECT_LE(maxWaiting, 2) << "one message waits, and at most one more posted while it is being handled";
}

}  // namespace
}  // namespace galyx
