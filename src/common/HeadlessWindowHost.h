#pragma once
#include <functional>
#include <string>

#include "common/WindowHost.h"

namespace galyx {

// A window host without a window, for tools and benchmarks that run staging or
// a worker with no user interface: it remembers the title, accepts and drops
// every message, and runs "UI thread" calls on the caller's thread.
class HeadlessWindowHost : public IWindowHost {
public:
    bool titleSet = false;
    std::string title;

    void SetTitle(const std::string& text) override {
        titleSet = true;
        title = text;
    }
    void SetControlText(int, const std::string&) override {}
    void ShowControl(int, bool) override {}
    void EnableControl(int, bool) override {}
    void SetFocusTo(int) override {}
    void SetProgressRange(int, int) override {}
    int GetProgressPos() override { return 0; }
    void SetProgressPos(int) override {}
    void ShowMessageBox(const std::string&, unsigned, const std::string&) override {}
    bool AskYesNo(const std::string&) override { return false; }
    void SetUpdateBusy(bool) override {}
    void EndDialog(int) override {}
    unsigned SetTimer(unsigned id, unsigned) override { return id; }
    void KillTimer(unsigned) override {}
    bool PostMessage(std::uint32_t, std::uintptr_t, std::intptr_t) override { return true; }
    bool IsWindow() override { return true; }
    void SendToUiThread(const std::function<void()>& fn) override { fn(); }
};

}  // namespace galyx
