#pragma once
#include <functional>

#include "app/console/ConsoleLoop.h"
#include "common/ProgressCoalescer.h"
#include "common/UpdateLoop.h"

namespace galyx {

// One instrument's share of the console updater's loop: its controller's
// posts and timers go to the shared loop, tagged with this instrument.
class InstrumentLoop final : public IUpdateLoop {
public:
    using Deliver = std::function<void(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam)>;
    using Tick = std::function<void(unsigned id)>;
    InstrumentLoop(ConsoleLoop& loop, Deliver deliver, Tick tick);

    unsigned SetTimer(unsigned id, unsigned periodMs) override;
    void KillTimer(unsigned id) override;
    bool PostMessage(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) override;
    bool IsWindow() override;
    void SendToUiThread(const std::function<void()>& fn) override;

private:
    ConsoleLoop& loop_;
    Deliver deliver_;
    Tick tick_;
    ProgressCoalescer progress_;
};

}  // namespace galyx
