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

ConsoleHost::ConsoleHost(std::ostream& out, bool tty, double timeScale, bool answerYes)
    : out_(out),
      tty_(tty),
      timeScale_(timeScale > 0 ? timeScale : 1.0),
      uiThread_(std::this_thread::get_id()),
      answerYes_(answerYes) {}

ConsoleHost::~ConsoleHost() { Close(); }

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
    uiThread_ = std::this_thread::get_id();
    if (!dlg.OnInitDialog()) {
        Close();
        dlg.OnDestroy();
        EndProgressLine();
        out_.flush();
        return exitCode_;
    }
    if (afterInit) afterInit();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back([this] { dlg_->OnBnClickedUpdate(); });
    }
    Loop();
    // The user reads the final message and leaves with Exit.
    if (!ended_) dlg.OnBnClickedCancel();
    Close();
    dlg.OnDestroy();
    EndProgressLine();
    out_.flush();
    return exitCode_;
}

void ConsoleHost::Loop() {
    // Posted messages first; timer ticks only when the queue is empty, as
    // window timers are.
    while (!ended_ && !finalShown_) {
        std::function<void()> task;
        unsigned tickId = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (queue_.empty()) {
                auto next = std::min_element(timers_.begin(), timers_.end(),
                                             [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
                if (next == timers_.end()) {
                    wake_.wait(lock);
                    continue;
                }
                const Clock::time_point now = Clock::now();
                if (next->second.due <= now) {
                    tickId = next->first;
                    next->second.due = now + next->second.period;
                    break;
                }
                wake_.wait_until(lock, next->second.due);
            }
            if (tickId == 0) {
                task = std::move(queue_.front());
                queue_.pop_front();
            }
        }
        if (task) {
            task();
        } else {
            dlg_->OnTimer(tickId);
        }
        // Back in Idle without a final message (a question answered No):
        // nothing was done.
        if (!finalShown_ && !ended_ && dlg_->updateState == Idle) {
            finalShown_ = true;
            exitCode_ = kExitNothingToDo;
        }
    }
}

void ConsoleHost::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    alive_ = false;
    queue_.clear();
    timers_.clear();
    wake_.notify_all();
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
    rangeHigh_ = std::max(low, high);
    progressPos_ = std::clamp(progressPos_, rangeLow_, rangeHigh_);
}

int ConsoleHost::GetProgressPos() { return progressPos_; }

void ConsoleHost::SetProgressPos(int pos) {
    const int old = progressPos_;
    progressPos_ = std::clamp(pos, rangeLow_, rangeHigh_);
    if (!progressVisible_) return;
    const int span = rangeHigh_ - rangeLow_;
    const int percent = span > 0 ? (progressPos_ - rangeLow_) * 100 / span : 0;
    if (tty_) {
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
    if (code >= 0) {
        exitCode_ = code;
        finalShown_ = true;
    }
}

bool ConsoleHost::AskYesNo(const std::string& question) {
    EndProgressLine();
    out_ << "[question] " << question << ' ' << (answerYes_ ? "yes" : "no") << '\n' << std::flush;
    return answerYes_;
}

void ConsoleHost::SetUpdateBusy(bool) {}

void ConsoleHost::EndDialog(int) { ended_ = true; }

unsigned ConsoleHost::SetTimer(unsigned id, unsigned periodMs) {
    if (id == 0) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!alive_) return 0;
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(std::max(1.0, periodMs / timeScale_)));
    timers_[id] = Timer{period, Clock::now() + period};
    wake_.notify_all();
    return id;
}

void ConsoleHost::KillTimer(unsigned id) {
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.erase(id);
}

bool ConsoleHost::PostMessage(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!alive_) return false;
    if (msg == WM_UPDATE_PROGRESS) {
        // At most one progress message waits; it carries every byte reported meanwhile.
        if (!progress_.Add(wparam)) return true;
        queue_.push_back([this, lparam] { dlg_->OnMessage(WM_UPDATE_PROGRESS, progress_.Take(), lparam); });
        wake_.notify_all();
        return true;
    }
    queue_.push_back([this, msg, wparam, lparam] { dlg_->OnMessage(msg, wparam, lparam); });
    wake_.notify_all();
    return true;
}

bool ConsoleHost::IsWindow() { return alive_; }

void ConsoleHost::SendToUiThread(const std::function<void()>& fn) {
    if (OnUiThread()) {
        fn();
        return;
    }
    auto done = std::make_shared<bool>(false);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!alive_) return;
    queue_.push_back([this, &fn, done] {
        fn();
        std::lock_guard<std::mutex> relock(mutex_);
        *done = true;
        wake_.notify_all();
    });
    wake_.notify_all();
    // Once the loop has closed, the message is dropped, as one sent to a
    // destroyed window would be.
    wake_.wait(lock, [&] { return *done || !alive_; });
}

}  // namespace galyx
