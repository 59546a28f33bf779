#pragma once
#include <atomic>
#include <cstdint>

namespace galyx {

// Keeps at most one WM_UPDATE_PROGRESS in a window's queue, however fast a
// worker reports: each report adds its bytes to a pending count, and only a
// report that finds no message waiting posts one; the UI thread takes the
// whole count when it handles that message. A front-end's PostMessage runs
// every WM_UPDATE_PROGRESS through one of these.
class ProgressCoalescer {
public:
    // Any thread. True when the caller must post the message now.
    bool Add(std::uintptr_t bytes) {
        pending_.fetch_add(bytes);
        return !queued_.exchange(true);
    }
    // The post that Add asked for did not happen.
    void PostFailed() { queued_ = false; }
    // Any thread: Add, then `post()` (false: not posted) when a message must
    // go out. What a front-end's PostMessage returns for WM_UPDATE_PROGRESS.
    template <typename Post>
    bool AddAndPost(std::uintptr_t bytes, Post post) {
        if (!Add(bytes)) return true;
        if (post()) return true;
        PostFailed();
        return false;
    }
    // UI thread, as the message is handled: every byte reported since the last take.
    std::uintptr_t Take() {
        // Cleared first: a report that comes meanwhile posts a message of its
        // own, whose take then finds 0 or its bytes, never loses them.
        queued_ = false;
        return pending_.exchange(0);
    }

private:
    std::atomic<std::uintptr_t> pending_{0};
    std::atomic<bool> queued_{false};
};

}  // namespace galyx
