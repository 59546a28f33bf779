/*
 * Draws an update's status on the window. OnStatus receives the status together with a set of
 * change bits and touches only what those bits name, in a fixed order. Message boxes and the
 * question come after the views and the bar, and the user's answer goes straight back to the
 * controller.
 */
#include "app/DialogView.h"

#include "app/UpdateController.h"
#include "common/Messages.h"
#include "common/Texts.h"

namespace galyx {

// A null result makes OnStatus leave the status text as it is.
const char* StatusLineOf(UpdatePhase phase) {
    switch (phase) {
        case UpdatePhase::Copying: return texts::kStatusUpdating;
        case UpdatePhase::Restarting: return texts::kStatusRestarting;
        case UpdatePhase::Programming: return texts::kStatusFinalizing;
        case UpdatePhase::Checking: return texts::kStatusChecking;
        default: return nullptr;
    }
}

DialogView::DialogView(IWindowHost& window, UpdateController& controller) : window_(window), controller_(controller) {}

void DialogView::ShowBusyView() {
    window_.ShowControl(IDC_STATUS, true);
    window_.ShowControl(IDC_PROGRESS, true);
    window_.ShowControl(IDC_ATTENTION, true);
    window_.ShowControl(IDC_UPDATE, false);
    window_.ShowControl(IDCANCEL_BUTTON, false);
}

// The buttons are enabled as well as shown, because they were disabled when the update was
// started.
void DialogView::ShowIdleView() {
    window_.ShowControl(IDC_STATUS, false);
    window_.ShowControl(IDC_PROGRESS, false);
    window_.ShowControl(IDC_ATTENTION, false);
    window_.EnableControl(IDC_UPDATE, true);
    window_.ShowControl(IDC_UPDATE, true);
    window_.EnableControl(IDCANCEL_BUTTON, true);
    window_.ShowControl(IDCANCEL_BUTTON, true);
}

// Several bits may be set in one call, so the order counts: the idle view is back before the
// outcome's message box appears, and a phase entered in the same call would still end in the busy
// view.
void DialogView::OnStatus(const UpdateStatus& status, unsigned changes) {
    if (changes & UpdateEnded) ShowIdleView();
    if (changes & BusyChanged) window_.SetUpdateBusy(status.busy);
    if (changes & PhaseEntered) {
        if (const char* line = StatusLineOf(status.phase)) window_.SetControlText(IDC_STATUS, line);
        ShowBusyView();
    }
    if (changes & ProgressChanged) {
        // A counted position goes to the bar only when the rounded value differs from what it shows.
        if (!status.progressCounted || window_.GetProgressPos() != status.progress)
            window_.SetProgressPos(status.progress);
    }
    if (changes & OutcomeReached) {
        if (status.outcome == UpdateOutcome::Updated) {
            window_.ShowMessageBox(texts::kSuccess, MB_ICONINFORMATION_KIND, {});
        } else {
            // Below the message: the cause, and where the log tells the whole story.
            std::string detail = status.cause;
            const std::string log = controller_.LogFile();
            // The blank line goes in only between a cause and the log's name; without a cause the
            // detail starts with the log label.
            if (!log.empty()) detail += (detail.empty() ? "" : "\n\n") + std::string(texts::kLogFileLabel) + log;
            window_.ShowMessageBox(texts::kError, MB_ICONERROR_KIND, detail);
        }
    }
    // Comes last because Answer calls back into the controller from within this notification.
    if (changes & QuestionAsked) controller_.Answer(window_.AskYesNo(status.question));
}

}  // namespace galyx
