#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace galyx {

// What the dialog's window system does for the core. The Qt and Win32
// front-ends implement it; tests use a fake whose message queue they pump.
// Unless a method says otherwise it is called on the UI thread only.
class IWindowHost {
public:
    virtual ~IWindowHost() = default;

    virtual void SetTitle(const std::string& title) = 0;
    virtual void SetControlText(int id, const std::string& text) = 0;
    virtual void ShowControl(int id, bool show) = 0;
    virtual void EnableControl(int id, bool enable) = 0;
    virtual void SetFocusTo(int id) = 0;

    virtual void SetProgressRange(int low, int high) = 0;
    virtual int GetProgressPos() = 0;
    virtual void SetProgressPos(int pos) = 0;  // clamped to the range

    // Modal message box with an OK button and the system's caption; returns
    // when the user has closed it. `kind` is one of MessageBoxKind. `detail`
    // (may be empty) goes below the text: the box's informative text on Qt,
    // a second paragraph on Windows.
    virtual void ShowMessageBox(const std::string& text, unsigned kind, const std::string& detail) = 0;

    // Modal question with Yes and No, the question icon and the system's
    // caption; true when the user answered Yes.
    virtual bool AskYesNo(const std::string& question) = 0;

    // An update has begun (the state left Idle) or ended (back in Idle): the
    // front-end holds off a shutdown or log-off meanwhile.
    virtual void SetUpdateBusy(bool busy) = 0;

    // Ends the modal dialog; the front-end then destroys the window.
    virtual void EndDialog(int result) = 0;

    // Window timer of the dialog; ticks arrive on the UI thread as OnTimer.
    // Returns the id, 0 on failure.
    virtual unsigned SetTimer(unsigned id, unsigned periodMs) = 0;
    virtual void KillTimer(unsigned id) = 0;

    // Any thread: queue a message for the dialog; delivered in order on the
    // UI thread. False when the window no longer exists.
    virtual bool PostMessage(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) = 0;

    // Any thread: true while the window exists.
    virtual bool IsWindow() = 0;

    // Any thread: run `fn` on the UI thread and wait until it has run.
    virtual void SendToUiThread(const std::function<void()>& fn) = 0;
};

// Any thread: posts WM_UPDATE_EVENT with `code` where losing it would leave
// the window busy for good (EV_RESTARTING and the final events). A queue that
// is full for the moment is tried again until it takes the post; false only
// when the window is gone.
bool PostUpdateEvent(IWindowHost& host, int code);

}  // namespace galyx
