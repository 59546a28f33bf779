#pragma once
#include "app/UpdateStatus.h"
#include "common/WindowHost.h"

namespace galyx {

class UpdateController;

// The window's rendering of an instrument's update: the status line, the
// busy and idle views, the bar and the final message box of template 102,
// in the order the window has always shown them. The Qt window and the Win32
// dialog share it through their IWindowHost.
class DialogView final : public IUpdateObserver {
public:
    DialogView(IWindowHost& window, UpdateController& controller);
    void OnStatus(const UpdateStatus& status, unsigned changes) override;

private:
    void ShowBusyView();
    void ShowIdleView();
    IWindowHost& window_;
    UpdateController& controller_;
};

// The status line of a phase; null for a phase without one.
const char* StatusLineOf(UpdatePhase phase);

}  // namespace galyx
