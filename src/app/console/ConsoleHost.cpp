/*
 * Runs the updater's dialog without a window: what the dialog does to its controls becomes lines
 * of text, and message boxes become an exit code. Run initialises the dialog, presses Update
 * through the loop and keeps the loop going until a final message, an ended dialog or a return to
 * Idle. Timers and posted messages come back to the dialog through the same loop. Text output
 * first closes an open progress bar, so the two never share a line.
 */
#include "app/console/ConsoleHost.h"

#include <algorithm>
#include <cstring>

#include "common/Messages.h"
#include "common/Texts.h"

namespace galyx {

namespace {

constexpr int kBarWidth = 40;

const char* KindName(unsigned kind) {
    switch (kind) {
        case MB_ICONERROR_KIND: return "error";
        case MB_ICONWARNING_KIND: return "warning";
        case MB_ICONINFORMATION_KIND: return "information";
        default: return "message";
    }
}

}  // namespace

// time_ is built on ticks_ and loop_ on time_, so the class must declare them in this order:
// members are initialised as declared, not as listed here.
ConsoleHost::ConsoleHost(std::ostream& out, bool tty, double timeScale, bool answerYes)
    : out_(out),
      tty_(tty),
      ticks_(timeScale),
      time_(ticks_, timeScale),
      loop_(time_),
      answerYes_(answerYes) {}

ConsoleHost::~ConsoleHost() { loop_.Close(); }

// Matches the message's text, so a changed text must be the same constant here and in the dialog.
// The rfind at position 0 tests for a prefix, as that message goes on with details. -1 marks a
// message that does not end the run.
int ConsoleHost::ExitCodeFor(const std::string& text) {
    if (text == texts::kSuccess) return kExitSuccess;
    if (text == texts::kError) return kExitFailed;
    if (text == texts::kNoDevices || text == texts::kUpToDate) return kExitNothingToDo;
    if (text == texts::kCannotExtract) return kExitCannotExtract;
    if (text.rfind(texts::kCannotOpenPrefix, 0) == 0) return kExitFailed;
    return -1;
}

int ConsoleHost::Run(CgaLyxUpdaterDlg& dlg, const std::function<void()>& afterInit) {
    dlg_ = &dlg;
    if (!dlg.OnInitDialog()) {
        // The exit code is then the one set by a message shown during the initialisation, if there
        // was one.
        Finish(dlg);
        return exitCode_;
    }
    if (afterInit) afterInit();
    bool pressed = false;
    // Posted rather than called, so the press is handled inside the loop. Until it has run, the
    // Idle state must not be taken for the end, which is what pressed guards.
    loop_.Post([this, &pressed] {
        pressed = true;
        dlg_->OnBnClickedUpdate();
    });
    loop_.Run(
        [this, &pressed] {
            // Back in Idle without a final message (a question answered No):
            // nothing was done.
            if (pressed && !finalShown_ && !ended_ && dlg_->updateState == Idle) {
                finalShown_ = true;
                exitCode_ = kExitNothingToDo;
            }
            return ended_ || finalShown_;
        },
        {});
    // The user reads the final message and leaves with Exit.
    if (!ended_) dlg.OnBnClickedCancel();
    Finish(dlg);
    return exitCode_;
}

void ConsoleHost::Finish(CgaLyxUpdaterDlg& dlg) {
    // Closed first, so that the dialog can set no new timer while OnDestroy runs.
    loop_.Close();
    dlg.OnDestroy();
    EndProgressLine();
    out_.flush();
}

void ConsoleHost::EndProgressLine() {
    if (lineOpen_) {
        out_ << '\n';
        lineOpen_ = false;
    }
}

// --- IWindowHost ---

void ConsoleHost::SetTitle(const std::string& title) {
    EndProgressLine();
    out_ << title << '\n' << std::flush;
}

void ConsoleHost::SetControlText(int id, const std::string& text) {
    if (id != IDC_STATUS) return;
    EndProgressLine();
    out_ << text << '\n' << std::flush;
    // Forgets the last tenth printed, so the progress under a new status line starts afresh.
    lastDecile_ = -1;
}

void ConsoleHost::ShowControl(int id, bool show) {
    if (id != IDC_PROGRESS) return;
    if (!show) EndProgressLine();
    progressVisible_ = show;
    lastDecile_ = -1;
}

void ConsoleHost::EnableControl(int, bool) {}
void ConsoleHost::SetFocusTo(int) {}

void ConsoleHost::SetProgressRange(int low, int high) {
    rangeLow_ = low;
    // std::clamp needs its lower bound not above the upper one; a range of 10 to 5 becomes 10 to
    // 10.
    rangeHigh_ = std::max(low, high);
    progressPos_ = std::clamp(progressPos_, rangeLow_, rangeHigh_);
}

int ConsoleHost::GetProgressPos() { return progressPos_; }

// On a terminal the bar is redrawn in place; otherwise a line is printed for each new tenth. In a
// range of 0 to 200, position 50 is 25%: 10 of the 40 places are filled, or, after 0% was printed,
// the lines for 10% and 20% appear.
void ConsoleHost::SetProgressPos(int pos) {
    const int old = progressPos_;
    progressPos_ = std::clamp(pos, rangeLow_, rangeHigh_);
    if (!progressVisible_) return;
    const int span = rangeHigh_ - rangeLow_;
    const int percent = span > 0 ? (progressPos_ - rangeLow_) * 100 / span : 0;
    if (tty_) {
        // An unchanged position is drawn again only if other output has closed the bar's line.
        if (progressPos_ == old && lineOpen_) return;
        const int filled = percent * kBarWidth / 100;
        out_ << "\r[" << std::string(filled, '#') << std::string(kBarWidth - filled, ' ') << "] " << percent << "%"
             << std::flush;
        lineOpen_ = true;
        return;
    }
    const int decile = percent / 10;
    if (decile == lastDecile_) return;
    // Progress that arrives in one lump still prints every tenth it passed.
    const int from = decile > lastDecile_ && lastDecile_ >= 0 ? lastDecile_ + 1 : decile;
    for (int d = from; d <= decile; ++d) out_ << "  progress " << d * 10 << "%\n";
    lastDecile_ = decile;
    out_ << std::flush;
}

void ConsoleHost::ShowMessageBox(const std::string& text, unsigned kind, const std::string& detail) {
    EndProgressLine();
    out_ << "[" << KindName(kind) << "] " << text << '\n';
    if (!detail.empty()) out_ << detail << '\n';
    out_ << std::flush;
    const int code = ExitCodeFor(text);
    // A final message makes the loop's condition in Run true; other messages are only printed.
    if (code >= 0) {
        exitCode_ = code;
        finalShown_ = true;
    }
}

// Does not wait for input: the answer was fixed at construction and is printed after the question.
bool ConsoleHost::AskYesNo(const std::string& question) {
    EndProgressLine();
    out_ << "[question] " << question << ' ' << (answerYes_ ? "yes" : "no") << '\n' << std::flush;
    return answerYes_;
}

void ConsoleHost::SetUpdateBusy(bool) {}

void ConsoleHost::EndDialog(int) { ended_ = true; }

unsigned ConsoleHost::SetTimer(unsigned id, unsigned periodMs) {
    // 0 is the answer for a timer that was not set, so it cannot serve as an id.
    if (id == 0 || loop_.Closed()) return 0;
    loop_.SetTimer(this, id, periodMs, [this, id] { dlg_->OnTimer(id); });
    return id;
}

void ConsoleHost::KillTimer(unsigned id) { loop_.KillTimer(this, id); }

bool ConsoleHost::PostMessage(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) {
    if (msg == WM_UPDATE_PROGRESS) {
        // At most one progress message waits; it carries every byte reported meanwhile.
        return progress_.AddAndPost(wparam, [&] {
            // The sum is taken when the message is handled, not when it is posted, so reports made
            // in between are included.
            return loop_.Post([this, lparam] { dlg_->OnMessage(WM_UPDATE_PROGRESS, progress_.Take(), lparam); });
        });
    }
    return loop_.Post([this, msg, wparam, lparam] { dlg_->OnMessage(msg, wparam, lparam); });
}

bool ConsoleHost::IsWindow() { return !loop_.Closed(); }

// Once the loop has closed, the call is dropped, as one sent to a destroyed window would be.
void ConsoleHost::SendToUiThread(const std::function<void()>& fn) { loop_.SendAndWait(fn); }

}  // namespace galyx
