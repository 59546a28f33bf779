#pragma once
#include <string>

#include "common/UpdateLoop.h"

namespace galyx {

// What the dialog's window system does for the core: the controls of
// template 102, its message boxes, and the loop its handlers run on. The Qt
// and Win32 front-ends implement it; tests use a fake whose message queue they
// pump. Unless a method says otherwise it is called on the UI thread only.
class IWindowHost : public IUpdateLoop {
public:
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
};

}  // namespace galyx
