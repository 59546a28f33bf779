/*
 * Stands in for the updater's window in tests that need no GUI. Posted messages collect in a
 * vector that the query methods filter by kind, while bar moves, timer starts and update events
 * also become text lines in the journal when one is set. Public fields let a test choose the
 * answers the caller gets, such as whether the window still exists or what starting a timer
 * returns.
 */
#pragma once
// A window host that records what the core asks of it, in order, into a
// journal it may share with the scripted link.
#include <mutex>
#include <string>
#include <vector>

#include "common/Messages.h"
#include "common/WindowHost.h"

namespace galyx::testing {

struct PostedMessage {
    std::uint32_t msg;
    std::uintptr_t wparam;
    std::intptr_t lparam;
};

class RecordingHost final : public IWindowHost {
public:
    std::vector<std::string>* journal = nullptr;
    std::vector<PostedMessage> posted;
    bool windowExists = true;
    // Stays -1 until a position is set, so a test can tell an untouched bar from one set to 0.
    int progressPos = -1;
    unsigned timerToReturn = 7;
    int uiThreadCalls = 0;
    std::function<void(std::uint32_t msg)> onPost;  // runs as each message is posted

    void SetTitle(const std::string&) override {}
    void SetControlText(int, const std::string&) override {}
    void ShowControl(int, bool) override {}
    void EnableControl(int, bool) override {}
    void SetFocusTo(int) override {}
    void SetProgressRange(int, int) override {}
    int GetProgressPos() override { return progressPos; }
    void SetProgressPos(int pos) override {
        progressPos = pos;
        Log("bar " + std::to_string(pos));
    }
    void ShowMessageBox(const std::string&, unsigned, const std::string&) override {}
    bool AskYesNo(const std::string&) override { return false; }
    void SetUpdateBusy(bool) override {}
    void EndDialog(int) override {}
    unsigned SetTimer(unsigned id, unsigned periodMs) override {
        Log("timer " + std::to_string(id) + " " + std::to_string(periodMs));
        return timerToReturn;
    }
    void KillTimer(unsigned) override {}
    // The message is recorded even when windowExists is false; only the result tells the caller.
    // The lock is held while onPost runs, so the hook must not post to this host again.
    bool PostMessage(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (onPost) onPost(msg);
        posted.push_back({msg, wparam, lparam});
        if (msg == WM_UPDATE_EVENT) Log("event " + std::to_string(wparam));
        return windowExists;
    }
    bool IsWindow() override { return windowExists; }
    // Runs fn on the calling thread before it returns, so no event loop is needed.
    void SendToUiThread(const std::function<void()>& fn) override {
        ++uiThreadCalls;
        fn();
    }

    std::vector<std::uintptr_t> Progress() const {
        std::vector<std::uintptr_t> out;
        for (const auto& m : posted)
            if (m.msg == WM_UPDATE_PROGRESS) out.push_back(m.wparam);
        return out;
    }
    std::vector<std::uintptr_t> Events() const {
        std::vector<std::uintptr_t> out;
        for (const auto& m : posted)
            if (m.msg == WM_UPDATE_EVENT) out.push_back(m.wparam);
        return out;
    }

private:
    void Log(const std::string& what) {
        if (journal) journal->push_back(what);
    }
    std::mutex mutex_;
};

}  // namespace galyx::testing
