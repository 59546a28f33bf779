// The update controller: the three handlers that drive one instrument's
// update from the probe's choice to the final message, all on the loop's
// thread, and what they publish of it.
#include "app/UpdateController.h"

#include <climits>
#include <cmath>
#include <cstdio>

#include "common/FailureCauses.h"
#include "common/Texts.h"
#include "log/RunLog.h"
#include "programming/BootloaderClient.h"
#include "protocol/InstrumentCommands.h"
#include "protocol/PushWorker.h"

namespace galyx {
namespace {

// Dividing by 1000.0 keeps the fraction: 12345 ms gives "12.3 s".
std::string Seconds(std::uint32_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
    return text;
}

}  // namespace

// The waits, one row each: the restart (the bar over 20 s, the bootloader
// looked for from 20 s, given up at 31 s), the opening (10 s, from 10 s, 15 s)
// and the check after the reset (30 s, every tick, 30 s).
const UpdateController::WaitStep UpdateController::kWaitSteps[] = {
    {AwaitingBootloader, 20000, 20000, 31000, &UpdateController::LookForBootloader,
     &UpdateController::BootloaderNeverCame},
    {OpeningBootloader, 10000, 10000, 15000, &UpdateController::OpenBootloader,
     &UpdateController::BootloaderNeverOpened},
    {Verifying, 30000, 0, 30000, &UpdateController::LookForReturn, &UpdateController::ReturnNeverConfirmed},
};

// claims_ is settled before Enrol, because the id is valid only in the object that issued it and
// the destructor withdraws it there. The two hooks capture this, so they must not be called once
// the controller is gone.
UpdateController::UpdateController(const ControllerPlatform& platform) : platform_(platform), loop_(platform.loop) {
    loop = platform.loop;
    ticks = platform.ticks;
    bus = platform.bus;
    localTime = platform.localTime ? platform.localTime : LocalTimeSource(&GetLocalTimeNow);
    channel = &link_;
    if (platform.claims) claims_ = platform.claims;
    claimId_ = claims_->Enrol();
    atHandOver = [this] {
        ExpectBootloader();
        SetProgress(0, false);
    };
    beforeReset = [this] { ExpectReturn(); };
}

// The workers hold a pointer to this object, and destroying a joinable std::thread ends the
// program, so both are joined before any member goes. Withdrawing then stops this instrument from
// competing for devices with others that share the claims.
UpdateController::~UpdateController() {
    JoinWorkers();
    claims_->Withdraw(claimId_);
}

// Records what is on the bus before the instrument can come back. returnExpected_ keeps
// BeginVerifying from recording again after the reset, when a returned instrument would be listed
// as present before and could never be claimed.
void UpdateController::ExpectReturn() {
    claims_->ExpectReturn(claimId_, ListDevices(*bus, ApplicationMode), ListDevices(*bus, Bootloader));
    returnExpected_ = true;
}

// Gives the claims the instrument's location and serial but no path, together with what is on the
// bus at the restart. The unusable-location case is only logged here; the claims apply the
// stricter rule themselves.
void UpdateController::ExpectBootloader() {
    const std::vector<FoundDevice> app = ListDevices(*bus, ApplicationMode);
    const std::vector<FoundDevice> bootloaders = ListDevices(*bus, Bootloader);
    claims_->ExpectBootloader(claimId_, {{}, instrumentLocation, instrumentSerial}, app, bootloaders);
    if (!LocationUsable(instrumentLocation, app, bootloaders))
        Log("its location does not tell it from other devices: only a bootloader that appears after its restart "
            "can be taken");
}

// Logs each bootloader that nobody can claim and returns their quoted names joined by commas, or
// an empty string when there are none. A device without a location is named by its path.
std::string UpdateController::OthersWaiting() {
    std::string names;
    for (const FoundDevice& d : claims_->Unowned(ListDevices(*bus, Bootloader))) {
        const std::string name = "\"" + (d.location.empty() ? d.path : d.location) + "\"";
        Log("a device waits in its bootloader at " + name + " that could not be shown to be this instrument; "
            "it was not touched");
        names += (names.empty() ? "" : ", ") + name;
    }
    return names;
}

// Calls the observers directly, so each one has returned before the next line of the caller runs.
// They see status_ as it is at that moment, so fields must be set before the call.
void UpdateController::Publish(unsigned changes) {
    for (IUpdateObserver* observer : observers_) observer->OnStatus(status_, changes);
}

// Sets the phase only for Probing and Idle; the others come through EnterPhase.
void UpdateController::SetState(int state) {
    const int previous = updateState.exchange(state);
    status_.state = state;
    if (state == Probing) status_.phase = UpdatePhase::Probing;
    if (state == Idle) status_.phase = UpdatePhase::Idle;
    // Observers hear of a state change only when it crosses Idle: Idle to Probing publishes
    // BusyChanged, Probing to PushingFiles does not.
    if ((previous == Idle) == (state == Idle)) return;
    status_.busy = state != Idle;
    Publish(BusyChanged);
}

// counted tells measured progress from an estimate: OnUpdateProgress passes true for bytes,
// OnTimer passes false for elapsed time.
void UpdateController::SetProgress(int position, bool counted) {
    status_.progress = position;
    status_.progressCounted = counted;
    Publish(ProgressChanged);
}

void UpdateController::EnterPhase(UpdatePhase phase, unsigned changes) {
    status_.phase = phase;
    Publish(changes);
}

// The answer must be given while Publish runs, because it is read straight afterwards. If no
// observer sets it, the result is no.
bool UpdateController::Ask(const std::string& question) {
    answer_ = false;
    status_.question = question;
    Publish(QuestionAsked);
    status_.question.clear();
    return answer_;
}

void UpdateController::Log(const std::string& line) {
    if (platform_.log) platform_.log->Write(platform_.logPrefix + line);
}

std::string UpdateController::LogFile() const {
    // A log that is not being written (a link or a FIFO at its name) is not pointed to.
    if (!platform_.log || !platform_.log->Problem().empty()) return {};
    const std::u8string file = platform_.log->File().u8string();
    // Copied byte by byte because a u8string does not convert to std::string; the result is the
    // path in UTF-8.
    return std::string(file.begin(), file.end());
}

// Reading the duration also restarts it, so successive calls time successive stretches and a
// second call straight away gives about 0.0 s. From tick 1000 to tick 13500 it gives "12.5 s". The
// unsigned subtraction stays right when the tick count wraps.
std::string UpdateController::PhaseDuration() {
    const std::uint32_t now = ticks->GetTickCount();
    const std::string text = Seconds(now - phaseLogTick_);
    phaseLogTick_ = now;
    return text;
}

void UpdateController::StopUpdateTimer() {
    loop_->KillTimer(timerId);
    timerId = 0;
}

void UpdateController::OnMessage(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) {
    if (msg == WM_UPDATE_EVENT) {
        OnUpdateEvent(wparam, lparam);
    } else if (msg == WM_UPDATE_PROGRESS) {
        OnUpdateProgress(wparam, lparam);
    }
}

// Blocks the calling thread until both workers have returned. Joining makes it possible to read
// what they wrote, use the channel or start a new thread.
void UpdateController::JoinWorkers() {
    if (pushWorker.joinable()) pushWorker.join();
    if (finalizeWorker.joinable()) finalizeWorker.join();
}

void UpdateController::RequestStop(int level) {
    // The level only rises, so a repeated or weaker request changes nothing.
    if (level <= stopRequest) return;
    stopRequest = level;
    if (level == StopNow) link_.Cancel();
    // A push held for its turn has no worker left to notice the stop, so it is failed from here.
    // Clearing filesPushed first keeps it from being released or failed a second time.
    if (filesPushed) {
        // Held before its restart: it keeps its old firmware.
        filesPushed = false;
        link_.CloseChannel();
        failureCause = causes::StoppedBeforeRestart();
        PostUpdateEvent(*loop_, EV_FAILED);
    }
}

// Moves the update along on the loop thread. A full run goes from EV_START_PUSH through
// EV_RESTARTING, EV_BOOTLOADER_FOUND and EV_START_PROGRAMMING to EV_FINISHED, with EV_FILES_PUSHED
// before the restart when it is held; recovery joins at EV_START_PROGRAMMING. EV_FAILED ends it
// from any step.
std::intptr_t UpdateController::OnUpdateEvent(std::uintptr_t code, std::intptr_t) {
    switch (code) {
        case EV_START_PUSH:
            SetState(PushingFiles);
            recovery = false;
            filesPushed = false;
            failureCause.clear();
            status_.recovery = false;
            status_.outcome = Outcome::None;
            status_.verified = false;
            status_.versionAfter = 0;
            status_.cause.clear();
            phaseLogTick_ = ticks->GetTickCount();
            Log("pushing " + std::to_string(manifest.payloadNames.size()) + " files (" +
                std::to_string(manifest.payloadTotal) + " bytes) to the instrument at version " +
                causes::VersionText(instrumentVersion));
            // Zeroed before the worker starts, because OnUpdateProgress adds to it.
            pushedBytes = 0;
            status_.progress = 0;
            status_.progressCounted = false;
            EnterPhase(UpdatePhase::Copying, PhaseEntered | ProgressChanged);
            // Assigning to a std::thread that is still joinable ends the program, so an earlier
            // worker is joined first.
            if (pushWorker.joinable()) pushWorker.join();
            pushWorker = std::thread(PushWorkerProc, static_cast<UpdateContext*>(this));
            break;

        case EV_RESTARTING:
            SetState(AwaitingBootloader);
            // After posting this event the worker makes one bounded transfer and
            // closes the channel; letting it finish is cleaner than killing it.
            if (pushWorker.joinable()) pushWorker.join();
            // Read after the join, when the worker no longer changes the link. A failed request
            // does not end the update: the wait for the bootloader goes on, and this text is kept
            // for the failure cause if none comes.
            restartHow_ = restartSent ? std::string() : DescribeTransferFault(link_.lastFault);
            Log((restartWasHeld_ ? "its turn came after " : "files copied in ") + PhaseDuration() + "; restart " +
                (restartSent ? std::string("requested") : "request failed: " + restartHow_));
            restartWasHeld_ = false;
            EnterPhase(UpdatePhase::Restarting, PhaseEntered);
            break;

        case EV_FILES_PUSHED:
            if (!holdRestart) break;  // only a held push posts it
            if (pushWorker.joinable()) pushWorker.join();
            Log("files copied in " + PhaseDuration() + "; the restart waits for the other instruments' bootloaders");
            // Covers a stop that RequestStop could not act on because filesPushed was still false.
            if (stopRequest != StopNone) {
                // The stop came after the worker's last look: it is never restarted.
                link_.CloseChannel();
                failureCause = causes::StoppedBeforeRestart();
                PostUpdateEvent(*loop_, EV_FAILED);
                break;
            }
            filesPushed = true;
            EnterPhase(UpdatePhase::WaitingForTurn, PhaseMoved);
            break;

        case EV_BOOTLOADER_FOUND:
            // Only the state changes here; the timer goes on running, and its OpeningBootloader
            // step opens the device.
            SetState(OpeningBootloader);
            Log("bootloader seen at \"" + bootloaderSeen_ + "\" after " + PhaseDuration());
            break;

        case EV_START_PROGRAMMING:
            SetState(Programming);
            // Restarted here so that the "programmed in" time leaves out the waits before it.
            phaseLogTick_ = ticks->GetTickCount();
            Log(std::string(recovery ? "recovery: " : "") + "bootloader opened at \"" + bootloaderLocation +
                "\"; programming");
            programmedBytes = 0;
            status_.recovery = recovery;
            status_.progress = 0;
            status_.progressCounted = false;
            EnterPhase(UpdatePhase::Programming, PhaseEntered | ProgressChanged);
            if (finalizeWorker.joinable()) finalizeWorker.join();
            finalizeWorker = std::thread(FinalizeWorkerProc, static_cast<UpdateContext*>(this));
            break;

        case EV_FINISHED:
            // Programming that ends is not yet success: the outcome is decided by the check after
            // the reset. In any other state the event closes the run without an outcome.
            if (updateState == Programming) {
                // The worker resets the instrument and closes the channel after
                // posting; the check that follows opens the channel again.
                JoinWorkers();
                Log("programmed in " + PhaseDuration());
                if (imageBytesOutside > 0)
                    Log(std::to_string(imageBytesOutside) +
                        " bytes of the firmware image lie outside every memory region the bootloader reports and "
                        "were not programmed");
                BeginVerifying();
                break;
            }
            Publish(UpdateEnded);
            SetState(Idle);
            // The worker must be done with the channel before the clock is sent over it.
            JoinWorkers();
            SetInstrumentClock(link_, localTime());
            break;

        case EV_FAILED:
            FinishFailed();
            break;

        default:  // 3 and anything above 6
            break;
    }
    return 0;
}

// Lets a held push go on to its restart. It does nothing unless files are waiting and no stop was
// asked for, and clearing the flag first makes a second call harmless.
void UpdateController::ReleaseRestart() {
    if (!filesPushed || stopRequest != StopNone) return;
    filesPushed = false;
    restartWasHeld_ = true;
    HandOverToBootloader(*this);
}

// Observers hear UpdateEnded, then BusyChanged from SetState, then OutcomeReached. The outcome and
// cause are filled in only before the last, so they must not be read earlier.
void UpdateController::FinishFailed() {
    Publish(UpdateEnded);
    SetState(Idle);
    status_.outcome = Outcome::Failed;
    status_.verified = false;
    status_.cause = failureCause;
    Log("failed: " + (failureCause.empty() ? std::string("no cause recorded") : failureCause));
    Publish(OutcomeReached);
    // The workers are joined before the channel is closed, since they may still be using it.
    JoinWorkers();
    link_.CloseChannel();
}

void UpdateController::BeginVerifying() {
    SetState(Verifying);
    status_.progress = 0;
    status_.progressCounted = false;
    EnterPhase(UpdatePhase::Checking, PhaseEntered | ProgressChanged);
    // Normally noted before the reset went out; the instrument may be back already.
    if (!returnExpected_) ExpectReturn();
    // Cleared so that the next update records its own devices.
    returnExpected_ = false;
    returnAmbiguous_ = false;
    // Two clocks start together: phaseStartTick drives the 30 s wait in OnTimer, and phaseLogTick_
    // gives the time in the final log line.
    phaseStartTick = ticks->GetTickCount();
    phaseLogTick_ = phaseStartTick;
    timerId = loop_->SetTimer(kUpdateTimerId, kUpdateTimerPeriodMs);
}

// Runs on every tick of the check. Returning early leaves the timer running, so a device that is
// missing, ambiguous or silent is tried again until the 30 s are over.
void UpdateController::LookForReturn() {
    FoundDevice candidate;
    const InstrumentClaims::Return found =
        claims_->ClaimReturned(claimId_, ListDevices(*bus, ApplicationMode), candidate, [this](const std::string& l) { Log(l); });
    // Stays set once seen, so the final message names the ambiguity even if later ticks find no
    // candidate.
    if (found == InstrumentClaims::Return::Ambiguous) returnAmbiguous_ = true;
    if (found != InstrumentClaims::Return::Found) return;
    FirmwareVersion version = 0;
    link_.OpenChannel(*bus, candidate.path, OpenShare::Exclusive);
    if (!QueryFirmwareVersion(link_, version)) {
        link_.CloseChannel();
        return;
    }

    StopUpdateTimer();
    status_.versionAfter = version;
    returned = candidate;
    // On a match the channel is left open, because FinishUpdated sends the clock over it. Any
    // other version, newer ones included, counts as a failure.
    if (version == manifest.bundleVersion) {
        FinishUpdated(true);
        return;
    }
    link_.CloseChannel();
    failureCause = causes::WrongVersionAfterUpdate(version, manifest.bundleVersion);
    FinishFailed();
}

// The outcome is Updated either way, since programming had finished; verified alone tells whether
// the instrument answered with the right version. Without confirmation the log gives one reason,
// ambiguity before a stop and a stop before the plain timeout.
void UpdateController::FinishUpdated(bool confirmed) {
    Publish(UpdateEnded);
    SetState(Idle);
    status_.outcome = Outcome::Updated;
    status_.verified = confirmed;
    status_.cause.clear();
    Log(confirmed ? "updated: the instrument answers with firmware " + causes::VersionText(status_.versionAfter) +
                        " after " + PhaseDuration()
        : returnAmbiguous_ ? "updated, not confirmed: more than one device could be the instrument after its reset"
        : stopRequest == StopNow ? "updated, not confirmed: stopped by the user before it answered after its reset"
                           : "updated, not confirmed: nothing answered within 30 s of the reset");
    Publish(OutcomeReached);
    // The clock goes to the instrument that came back; without one the
    // channel is closed and nothing is sent.
    SetInstrumentClock(link_, localTime());
    link_.CloseChannel();
}

// Each message carries the bytes done since the last one, so they are summed. The total to compare
// with is the payload while pushing and the region total otherwise.
std::intptr_t UpdateController::OnUpdateProgress(std::uintptr_t bytes, std::intptr_t) {
    std::uint32_t numerator;
    std::uint32_t denominator;
    if (updateState == PushingFiles) {
        pushedBytes += static_cast<std::uint32_t>(bytes);
        numerator = pushedBytes;
        denominator = manifest.payloadTotal;
    } else {
        programmedBytes += static_cast<std::uint32_t>(bytes);
        numerator = programmedBytes;
        denominator = regionTable.regionTotal;
    }
    // 100.0 makes the sum floating-point, so large byte counts cannot overflow: 150 of 400 bytes
    // gives 37.5, shown as 38. A zero total shows 0 instead of dividing by it.
    SetProgress(denominator == 0 ? 0 : RoundHalfAway(100.0 * numerator / denominator), true);
    return 0;
}

// Runs the row of kWaitSteps that matches the state; a tick in any other state does nothing.
void UpdateController::OnTimer(unsigned) {
    const std::uint32_t elapsed = ticks->GetTickCount() - phaseStartTick;
    for (const WaitStep& step : kWaitSteps) {
        if (updateState != step.state) continue;
        const bool stopped = stopRequest == StopNow;
        // Tested before the look, so a tick at or past the limit ends the wait without another
        // search. The timer is stopped first, so the end handler runs once.
        if (stopped || elapsed >= step.giveUpMs) {
            StopUpdateTimer();
            (this->*step.end)(stopped);
            return;
        }
        // After 5000 ms of the restart wait this is 5000 / 200, so 25 percent. From fillMs on, the
        // bar is left where it is while the looking continues.
        if (elapsed < step.fillMs) SetProgress(RoundHalfAway(elapsed / (step.fillMs / 100.0)), false);
        if (elapsed >= step.lookFromMs) (this->*step.look)();
        // One step a tick: the next one's state arrives with a posted event.
        return;
    }
}

void UpdateController::LookForBootloader() {
    if (!ProbeDevices().posted) return;
    SetProgress(0, false);
    // The opening wait is timed from here. Until EV_BOOTLOADER_FOUND is handled the state is still
    // AwaitingBootloader, and the fresh start keeps a tick in between from looking again.
    phaseStartTick = ticks->GetTickCount();
}

void UpdateController::OpenBootloader() {
    // The state changes only when the posted event is handled, so the timer must stop now or
    // another tick could open the bootloader again.
    if (ProbeDevices().posted) StopUpdateTimer();
}

void UpdateController::BootloaderNeverCame(bool stopped) {
    if (stopped) {
        failureCause = causes::StoppedRestarting();
    } else {
        failureCause = causes::NoBootloader(restartSent, restartHow_);
        // Other waiting bootloaders are named only after a timeout, where one of them may explain
        // the missing instrument; a stop by the user needs no such search.
        const std::string others = OthersWaiting();
        if (!others.empty()) failureCause += " " + causes::OthersLeftWaiting(others);
    }
    PostUpdateEvent(*loop_, EV_FAILED);
}

void UpdateController::BootloaderNeverOpened(bool stopped) {
    failureCause = stopped ? causes::StoppedRestarting() : causes::BootloaderGone();
    PostUpdateEvent(*loop_, EV_FAILED);
}

// The flag is not needed, because FinishUpdated reads stopRequest itself to word the log line.
void UpdateController::ReturnNeverConfirmed(bool) { FinishUpdated(false); }

// Rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3. NaN and values outside int are
// dealt with first, because converting them to int is undefined.
int RoundHalfAway(double x) {
    if (std::isnan(x)) return 0;
    if (x >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (x <= static_cast<double>(INT_MIN)) return INT_MIN;
    const int n = static_cast<int>(x);  // truncates towards zero
    if (x >= 0) return (x - n >= 0.5) ? n + 1 : n;
    return (n - x >= 0.5) ? n - 1 : n;
}

}  // namespace galyx
