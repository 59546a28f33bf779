#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "app/CgaLyxUpdaterDlg.h"
#include "common/ProgressCoalescer.h"
#include "common/WindowHost.h"

namespace galyx {

// A window host without a window, for automation: its own message loop on the
// calling thread, the status line and the progress bar printed on `out`, and
// every message box acknowledged at once.
class ConsoleHost final : public IWindowHost {
public:
    // `tty`: redraw the bar on one line; otherwise a line per 10 %. Timers run
    // `timeScale` times faster than asked. A question is answered with
    // `answerYes` (and the answer printed).
    ConsoleHost(std::ostream& out, bool tty, double timeScale = 1.0, bool answerYes = true);
    ~ConsoleHost() override;

    // Exit codes: what the final message said.
    static constexpr int kExitSuccess = 0;
    static constexpr int kExitFailed = 1;
    static constexpr int kExitNothingToDo = 2;  // no instrument, or all up to date
    static constexpr int kExitCannotExtract = 3;
    // The code for a message box's text; -1 for a box that ends nothing.
    static int ExitCodeFor(const std::string& text);

    // Start-up (OnInitDialog), then `afterInit` when it succeeded, one press of
    // the Update button and the message loop until a final message has been
    // shown; then the Exit button, and OnDestroy. Returns the exit code.
    int Run(CgaLyxUpdaterDlg& dlg, const std::function<void()>& afterInit = {});

    // --- IWindowHost ---
    void SetTitle(const std::string& title) override;
    void SetControlText(int id, const std::string& text) override;
    void ShowControl(int id, bool show) override;
    void EnableControl(int id, bool enable) override;
    void SetFocusTo(int id) override;
    void SetProgressRange(int low, int high) override;
    int GetProgressPos() override;
    void SetProgressPos(int pos) override;
    void ShowMessageBox(const std::string& text, unsigned kind, const std::string& detail) override;
    bool AskYesNo(const std::string& question) override;
    void SetUpdateBusy(bool busy) override;
    void EndDialog(int result) override;
    unsigned SetTimer(unsigned id, unsigned periodMs) override;
    void KillTimer(unsigned id) override;
    bool PostMessage(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) override;
    bool IsWindow() override;
    void SendToUiThread(const std::function<void()>& fn) override;

private:
    using Clock = std::chrono::steady_clock;
    struct Timer {
        Clock::duration period;
        Clock::time_point due;
    };

    void Loop();
    void Close();
    void EndProgressLine();
    bool OnUiThread() const { return std::this_thread::get_id() == uiThread_; }

    std::ostream& out_;
    bool tty_;
    double timeScale_;
    std::thread::id uiThread_;
    CgaLyxUpdaterDlg* dlg_ = nullptr;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::map<unsigned, Timer> timers_;
    std::atomic<bool> alive_{true};
    ProgressCoalescer progress_;
    bool answerYes_ = true;

    // UI-thread only.
    bool ended_ = false;
    bool finalShown_ = false;
    int exitCode_ = kExitFailed;
    int rangeLow_ = 0;
    int rangeHigh_ = 100;
    int progressPos_ = 0;
    bool progressVisible_ = false;
    int lastDecile_ = -1;
    bool lineOpen_ = false;
};

}  // namespace galyx
