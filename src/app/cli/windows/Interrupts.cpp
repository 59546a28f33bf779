#include "app/cli/Interrupts.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace galyx {
namespace {

// The console calls the handler on a thread of its own for each event.
std::mutex handlerMutex;
std::condition_variable stopped;
std::function<void()> handler;

// Windows ends the process once the handler of a close returns, and gives it
// about five seconds: time to stop at once and let the run tidy up.
constexpr auto kCloseGrace = std::chrono::milliseconds(4500);

BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    // Called under the lock, so that no call is made once Stop has returned.
    std::unique_lock<std::mutex> lock(handlerMutex);
    if (!handler) return FALSE;
    handler();
    if (event == CTRL_CLOSE_EVENT) {
        // Closing the console is a second request at once: stop after the transfers under way.
        handler();
        stopped.wait_for(lock, kCloseGrace, [] { return !handler; });
    }
    return TRUE;
}

class ConsoleInterrupts final : public IInterruptSource {
public:
    ~ConsoleInterrupts() override { Stop(); }
    void Start(std::function<void()> onInterrupt) override {
        {
            std::lock_guard<std::mutex> lock(handlerMutex);
            handler = std::move(onInterrupt);
        }
        SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
    }
    void Stop() override {
        SetConsoleCtrlHandler(&OnConsoleEvent, FALSE);
        {
            std::lock_guard<std::mutex> lock(handlerMutex);
            handler = nullptr;
        }
        stopped.notify_all();
    }
};

}  // namespace

std::unique_ptr<IInterruptSource> CreateConsoleInterrupts() { return std::make_unique<ConsoleInterrupts>(); }

}  // namespace galyx
