#include "common/UpdateLoop.h"

#include <chrono>
#include <thread>

#include "common/Messages.h"

namespace galyx {

bool PostUpdateEvent(IUpdateLoop& loop, int code) {
    // A thread's message queue has a quota on Windows; the UI thread empties
    // it meanwhile, so the post is taken once it has caught up.
    constexpr auto kRetryPause = std::chrono::milliseconds(5);
    for (;;) {
        if (loop.PostMessage(WM_UPDATE_EVENT, static_cast<std::uintptr_t>(code), 0)) return true;
        if (!loop.IsWindow()) return false;
        std::this_thread::sleep_for(kRetryPause);
    }
}

}  // namespace galyx
