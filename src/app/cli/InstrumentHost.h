#pragma once
#include <atomic>
#include <functional>
#include <string>

#include "app/console/ConsoleLoop.h"
#include "common/ProgressCoalescer.h"
#include "common/WindowHost.h"

namespace galyx {

// The "window" of one instrument in the console updater: the controller's
// posts and timers go to the shared loop, tagged with this instrument; its
// bar and whether the final message came are kept for the report.
class InstrumentHost final : public IWindowHost {
public:
    using Deliver = std::function<void(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam)>;
    using Tick = std::function<void(unsigned id)>;
    InstrumentHost(ConsoleLoop& loop, Deliver deliver, Tick tick);

    // What the controller showed, read on the loop thread.
    int percent = 0;
    bool finished = false;  // a final message has been shown
    // Told on the loop thread whenever the status, the bar or the outcome changed.
    std::function<void()> onChange;

    void SetTitle(const std::string&) override {}
    void SetControlText(int id, const std::string& text) override;
    void ShowControl(int, bool) override {}
    void EnableControl(int, bool) override {}
    void SetFocusTo(int) override {}
    void SetProgressRange(int low, int high) override;
    int GetProgressPos() override { return percent; }
    void SetProgressPos(int pos) override;
    void ShowMessageBox(const std::string& text, unsigned kind, const std::string& detail) override;
    bool AskYesNo(const std::string&) override { return false; }
    void SetUpdateBusy(bool) override {}
    void EndDialog(int) override {}
    unsigned SetTimer(unsigned id, unsigned periodMs) override;
    void KillTimer(unsigned id) override;
    bool PostMessage(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) override;
    bool IsWindow() override;
    void SendToUiThread(const std::function<void()>& fn) override;

private:
    void Changed();
    ConsoleLoop& loop_;
    Deliver deliver_;
    Tick tick_;
    ProgressCoalescer progress_;
    int low_ = 0;
    int high_ = 100;
};

}  // namespace galyx
