#include "app/cli/Interrupts.h"

#include <windows.h>

#include <mutex>

namespace galyx {
namespace {

// The console calls the handler on a thread of its own for each event.
std::mutex handlerMutex;
std::function<void()> handler;

BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    std::lock_guard<std::mutex> lock(handlerMutex);
    if (!handler) return FALSE;
    handler();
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
        std::lock_guard<std::mutex> lock(handlerMutex);
        handler = nullptr;
    }
};

}  // namespace

std::unique_ptr<IInterruptSource> CreateConsoleInterrupts() { return std::make_unique<ConsoleInterrupts>(); }

}  // namespace galyx
