#pragma once
#include <cstdint>
#include <string>

#include <vector>

#include "app/InstrumentClaims.h"
#include "app/UpdateStatus.h"
#include "common/Messages.h"
#include "common/UpdateContext.h"
#include "usb/CommandChannel.h"
#include "usb/DeviceDiscovery.h"

namespace galyx {

class RunLog;

// What ProbeDevices did. Kept apart from the count, so that any number of
// up-to-date instruments is never mistaken for a posted event.
struct ProbeResult {
    bool posted = false;  // the mode's event was posted (PROBE_POSTED)
    int count = 0;        // Probing: instruments that answered (none needs the update)
    int openFailures = 0;  // Probing: instruments present whose channel could not be opened
    OpenError openError;   // the first of those failures
};

// What an instrument's update needs from the platform.
struct ControllerPlatform {
    IUpdateLoop* loop = nullptr;
    ITickSource* ticks = nullptr;
    IDeviceBus* bus = nullptr;
    LocalTimeSource localTime;  // defaults to the system's local time
    RunLog* log = nullptr;      // may be null: nothing is logged
    std::string logPrefix;      // put before each line this instrument logs (its location)
    // Which device is whose, shared by the instruments of one run; null: the
    // controller keeps its own.
    InstrumentClaims* claims = nullptr;
};

// One instrument's update from the probe's choice to the final message: its
// context, its link, and the three handlers of the update controller, all on
// the loop's thread. It publishes where the update stands (UpdateStatus) to
// its observers and touches no window: the main window renders one, the
// console updater renders one per instrument, side by side.
class UpdateController : public UpdateContext {
public:
    explicit UpdateController(const ControllerPlatform& platform);
    ~UpdateController();
    UpdateController(const UpdateController&) = delete;
    UpdateController& operator=(const UpdateController&) = delete;

    // Posted messages (WM_UPDATE_EVENT, WM_UPDATE_PROGRESS) arrive here.
    void OnMessage(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam);
    std::intptr_t OnUpdateEvent(std::uintptr_t code, std::intptr_t lparam);
    std::intptr_t OnUpdateProgress(std::uintptr_t bytes, std::intptr_t lparam);
    void OnTimer(unsigned id);

    // Probing: the first application-mode instrument that needs the update
    // is opened into the channel and EV_START_PUSH posted. The two bootloader
    // modes: notice the restarted instrument, then open it.
    ProbeResult ProbeDevices();

    // The console updater's choice made: the channel is open on the instrument,
    // instrumentVersion, instrumentLocation and instrumentSerial are set. Posts EV_START_PUSH.
    void StartUpdate();

    // Programs an instrument found waiting in its bootloader, without a push:
    // opens it into the channel and posts EV_START_PROGRAMMING.
    void StartRecovery(const FoundDevice& bootloader);

    // A held push (holdRestart) has copied its files and waits, channel open,
    // for ReleaseRestart, which restarts the instrument on the UI thread.
    bool filesPushed = false;
    void ReleaseRestart();

    // UI thread: asks the update to stop (StopRequests). A push stops before
    // its next file and never restarts the instrument; StopNow also cancels the
    // transfer in flight, and an update waiting on the timer ends at its next tick.
    void RequestStop(int level);

    // Joins whichever worker is still running (never kills a thread).
    void JoinWorkers();

    CommandChannel& Link() { return link_; }
    InstrumentClaims& Claims() { return *claims_; }

    // What it publishes; observers are told of each change on the loop's thread.
    const UpdateStatus& Status() const { return status_; }
    void AddObserver(IUpdateObserver* observer) { observers_.push_back(observer); }
    // The answer to the question being asked (UpdateStatus::question), from an observer.
    void Answer(bool yes) { answer_ = yes; }

    using Outcome = UpdateOutcome;
    std::string bootloaderLocation;    // the bootloader that was opened
    FoundDevice returned;              // Updated and verified: the device that answered
    // Where the run log is (empty when there is none), for the error box's last line.
    std::string LogFile() const;

protected:
    void SetState(int state);
    void StopUpdateTimer();
    void Log(const std::string& line);
    // Asks the observers a yes/no question; false when none answered yes.
    bool Ask(const std::string& question);
    void Publish(unsigned changes);
    // A position of the bar: `counted` for bytes, else the waits' timed position.
    void SetProgress(int position, bool counted);
    ControllerPlatform platform_;
    IUpdateLoop* loop_ = nullptr;

private:
    // One wait of the update, declared once: from the phase clock's start the
    // bar fills over `fillMs`; from `lookFromMs` each tick looks for the
    // device; at `giveUpMs` (or at a stop at once) the step ends.
    struct WaitStep {
        int state;
        std::uint32_t fillMs;
        std::uint32_t lookFromMs;
        std::uint32_t giveUpMs;
        void (UpdateController::*look)();
        void (UpdateController::*end)(bool stopped);
    };
    static const WaitStep kWaitSteps[];
    void LookForBootloader();
    void OpenBootloader();
    void LookForReturn();
    void BootloaderNeverCame(bool stopped);
    void BootloaderNeverOpened(bool stopped);
    void ReturnNeverConfirmed(bool stopped);

    void FinishFailed();
    void FinishUpdated(bool confirmed);
    void EnterPhase(UpdatePhase phase, unsigned changes);
    void BeginVerifying();
    ProbeResult ProbeForUpdate();
    // What the claims need at the restart request (UI thread, before it is sent).
    void ExpectBootloader();
    // And before the reset: the devices that are there before the instrument comes back.
    void ExpectReturn();
    // The present bootloaders that are not this instrument's, for the cause.
    std::string OthersWaiting();
    std::string PhaseDuration();

    CommandChannel link_;
    UpdateStatus status_;
    std::vector<IUpdateObserver*> observers_;
    bool answer_ = false;
    InstrumentClaims ownClaims_;
    InstrumentClaims* claims_ = &ownClaims_;
    int claimId_ = 0;
    std::uint32_t phaseLogTick_ = 0;
    std::string restartHow_;
    bool restartWasHeld_ = false;
    std::string bootloaderSeen_;  // the bootloader noticed in AwaitingBootloader
    bool returnAmbiguous_ = false;
    bool returnExpected_ = false;  // ExpectReturn ran for this update's reset  // the check saw more than one device that could be the instrument
};

constexpr unsigned SC_CLOSE_COMMAND = 0xF060;

int RoundHalfAway(double x);

}  // namespace galyx
