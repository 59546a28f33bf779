#pragma once
#include <string>

#include "common/FirmwareVersion.h"
#include "common/UpdateState.h"

namespace galyx {

// Where an instrument's update stands, as its front-ends name it.
enum class UpdatePhase {
    Idle,            // no update, or it has ended
    Probing,         // the Update command looks at the instruments
    Copying,         // the push worker copies the display files
    WaitingForTurn,  // files copied; its restart waits for another instrument's bootloader phase
    Restarting,      // restarted: waiting for its bootloader, and before it is opened
    Programming,     // the finalize worker programs the firmware
    Checking,        // reset: waiting for it to answer with the new firmware
};

enum class UpdateOutcome { None, Updated, Failed };

// What an instrument's controller publishes, read on the loop thread. The
// window, the console updater and the record of updates all render this; none
// of them reaches into the controller's workings.
struct UpdateStatus {
    int state = Idle;  // the UpdateState value
    UpdatePhase phase = UpdatePhase::Idle;
    bool busy = false;  // an update runs (the state is not Idle)
    bool recovery = false;  // programming a device found waiting in its bootloader

    // The bar, 0..100. A counted position (bytes of the push or of
    // programming) is shown only when it differs from the bar's; a timed one
    // (the waits) is set as it is.
    int progress = 0;
    bool progressCounted = false;

    // Once the update has ended.
    UpdateOutcome outcome = UpdateOutcome::None;
    bool verified = false;             // Updated: it came back with the bundle's version
    FirmwareVersion versionAfter = 0;  // what it answered after the update; 0 when it did not
    std::string cause;                 // Failed: the one cause in plain words

    // A yes/no question waiting for its answer (UpdateController::Answer); empty when none.
    std::string question;
};

// Which parts of the status a change touched, in the order a front-end acts on them.
enum StatusChanges : unsigned {
    BusyChanged = 1u << 0,       // an update began or ended: hold off a shutdown meanwhile
    PhaseEntered = 1u << 1,      // a phase with a status line of its own began (the busy view)
    ProgressChanged = 1u << 2,   // the bar moved
    UpdateEnded = 1u << 3,       // back to the idle view
    OutcomeReached = 1u << 4,    // the final message: success or failure with its cause
    PhaseMoved = 1u << 5,        // the phase changed without a status line of its own
    QuestionAsked = 1u << 6,     // `question` waits for an answer before the controller goes on
};

// Told of every change, synchronously on the loop thread; the controller
// goes on once the observer returns (a final message box is modal).
class IUpdateObserver {
public:
    virtual ~IUpdateObserver() = default;
    virtual void OnStatus(const UpdateStatus& status, unsigned changes) = 0;
};

}  // namespace galyx
