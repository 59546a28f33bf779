#pragma once
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "app/CgaLyxUpdaterDlg.h"
#include "app/console/ConsoleLoop.h"
#include "common/ProgressCoalescer.h"
#include "common/TickSource.h"
#include "common/WindowHost.h"

namespace galyx {

// A window host without a window, for automation: the dialog runs on a
// ConsoleLoop on the calling thread, the status line and the progress bar
// are printed on `out`, and every message box is acknowledged at once.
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
    void Finish(CgaLyxUpdaterDlg& dlg);
    void EndProgressLine();

    std::ostream& out_;
    bool tty_;
    SystemTickSource ticks_;
    RealLoopTime time_;
    ConsoleLoop loop_;
    CgaLyxUpdaterDlg* dlg_ = nullptr;
    ProgressCoalescer progress_;
    bool answerYes_ = true;

    // Loop thread only.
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
