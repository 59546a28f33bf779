// The update controller: the three handlers that drive one instrument's
// update from the probe's choice to the final message, all on the UI thread.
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

constexpr std::uint32_t kBootloaderProbeFromMs = 20000;
constexpr std::uint32_t kBootloaderGiveUpMs = 31000;
constexpr std::uint32_t kOpenBootloaderFromMs = 10000;
constexpr std::uint32_t kOpenBootloaderGiveUpMs = 15000;
// After the reset: how long the instrument has to answer with its new firmware.
constexpr std::uint32_t kVerifyGiveUpMs = 30000;

std::string Seconds(std::uint32_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
    return text;
}

}  // namespace

UpdateController::UpdateController(const ControllerPlatform& platform) : platform_(platform) {
    host = platform.host;
    ticks = platform.ticks;
    bus = platform.bus;
    localTime = platform.localTime ? platform.localTime : LocalTimeSource(&GetLocalTimeNow);
    channel = &link_;
    if (platform.claims) claims_ = platform.claims;
    claimId_ = claims_->Enrol();
    beforeRestart = [this] { ExpectBootloader(); };
}

UpdateController::~UpdateController() {
    JoinWorkers();
    claims_->Withdraw(claimId_);
}

void UpdateController::ExpectBootloader() {
    const std::vector<FoundDevice> app = ListDevices(*bus, ApplicationMode);
    const std::vector<FoundDevice> bootloaders = ListDevices(*bus, Bootloader);
    claims_->ExpectBootloader(claimId_, {{}, instrumentLocation, instrumentSerial}, app, bootloaders);
    if (!LocationUsable(instrumentLocation, app, bootloaders))
        Log("its location does not tell it from other devices: only a bootloader that appears after its restart "
            "can be taken");
}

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

void UpdateController::SetState(int state) {
    const int previous = updateState.exchange(state);
    if ((previous == Idle) != (state == Idle)) host->SetUpdateBusy(state != Idle);
}

void UpdateController::Log(const std::string& line) {
    if (platform_.log) platform_.log->Write(platform_.logPrefix + line);
}

void UpdateController::Message(const char* text, unsigned kind, const std::string& detail) {
    host->ShowMessageBox(text, kind, detail);
}

std::string UpdateController::ErrorDetail() const {
    std::string detail = failureCause;
    if (platform_.log && !platform_.log->File().empty()) {
        if (!detail.empty()) detail += "\n\n";
        const std::u8string file = platform_.log->File().u8string();
        detail += texts::kLogFileLabel + std::string(file.begin(), file.end());
    }
    return detail;
}

std::string UpdateController::PhaseDuration() {
    const std::uint32_t now = ticks->GetTickCount();
    const std::string text = Seconds(now - phaseLogTick_);
    phaseLogTick_ = now;
    return text;
}

void UpdateController::ShowBusyView() {
    host->ShowControl(IDC_STATUS, true);
    host->ShowControl(IDC_PROGRESS, true);
    host->ShowControl(IDC_ATTENTION, true);
    host->ShowControl(IDC_UPDATE, false);
    host->ShowControl(IDCANCEL_BUTTON, false);
}

void UpdateController::ShowIdleView() {
    host->ShowControl(IDC_STATUS, false);
    host->ShowControl(IDC_PROGRESS, false);
    host->ShowControl(IDC_ATTENTION, false);
    host->EnableControl(IDC_UPDATE, true);
    host->ShowControl(IDC_UPDATE, true);
    host->EnableControl(IDCANCEL_BUTTON, true);
    host->ShowControl(IDCANCEL_BUTTON, true);
}

void UpdateController::StopUpdateTimer() {
    host->KillTimer(timerId);
    timerId = 0;
}

void UpdateController::OnMessage(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) {
    if (msg == WM_UPDATE_EVENT) {
        OnUpdateEvent(wparam, lparam);
    } else if (msg == WM_UPDATE_PROGRESS) {
        OnUpdateProgress(wparam, lparam);
    }
}

void UpdateController::JoinWorkers() {
    if (pushWorker.joinable()) pushWorker.join();
    if (finalizeWorker.joinable()) finalizeWorker.join();
}

void UpdateController::RequestStop(int level) {
    if (level <= stopRequest) return;
    stopRequest = level;
    if (level == StopNow) link_.Cancel();
    if (filesPushed) {
        // Held before its restart: it keeps its old firmware.
        filesPushed = false;
        link_.CloseChannel();
        failureCause = causes::StoppedBeforeRestart();
        PostUpdateEvent(*host, EV_FAILED);
    }
}

std::intptr_t UpdateController::OnUpdateEvent(std::uintptr_t code, std::intptr_t) {
    switch (code) {
        case EV_START_PUSH:
            SetState(PushingFiles);
            recovery = false;
            filesPushed = false;
            failureCause.clear();
            outcome = Outcome::None;
            phaseLogTick_ = ticks->GetTickCount();
            Log("pushing " + std::to_string(manifest.payloadNames.size()) + " files (" +
                std::to_string(manifest.payloadTotal) + " bytes) to the instrument at version " +
                causes::VersionText(instrumentVersion));
            host->SetControlText(IDC_STATUS, texts::kStatusUpdating);
            ShowBusyView();
            pushedBytes = 0;
            host->SetProgressPos(0);
            if (pushWorker.joinable()) pushWorker.join();
            pushWorker = std::thread(PushWorkerProc, static_cast<UpdateContext*>(this));
            break;

        case EV_RESTARTING:
            SetState(AwaitingBootloader);
            // After posting this event the worker makes one bounded transfer and
            // closes the channel; letting it finish is cleaner than killing it.
            if (pushWorker.joinable()) pushWorker.join();
            restartHow_ = restartSent ? std::string() : DescribeTransferFault(link_.lastFault);
            Log((restartWasHeld_ ? "its turn came after " : "files copied in ") + PhaseDuration() + "; restart " +
                (restartSent ? std::string("requested") : "request failed: " + restartHow_));
            restartWasHeld_ = false;
            host->SetControlText(IDC_STATUS, texts::kStatusRestarting);
            ShowBusyView();
            break;

        case EV_FILES_PUSHED:
            if (!holdRestart) break;  // only a held push posts it
            if (pushWorker.joinable()) pushWorker.join();
            Log("files copied in " + PhaseDuration() + "; the restart waits for the other instruments' bootloaders");
            if (stopRequest != StopNone) {
                // The stop came after the worker's last look: it is never restarted.
                link_.CloseChannel();
                failureCause = causes::StoppedBeforeRestart();
                PostUpdateEvent(*host, EV_FAILED);
                break;
            }
            filesPushed = true;
            break;

        case EV_BOOTLOADER_FOUND:
            SetState(OpeningBootloader);
            Log("bootloader seen at \"" + bootloaderSeen_ + "\" after " + PhaseDuration());
            break;

        case EV_START_PROGRAMMING:
            SetState(Programming);
            phaseLogTick_ = ticks->GetTickCount();
            Log(std::string(recovery ? "recovery: " : "") + "bootloader opened at \"" + bootloaderLocation +
                "\"; programming");
            programmedBytes = 0;
            host->SetControlText(IDC_STATUS, texts::kStatusFinalizing);
            ShowBusyView();
            host->SetProgressPos(0);
            if (finalizeWorker.joinable()) finalizeWorker.join();
            finalizeWorker = std::thread(FinalizeWorkerProc, static_cast<UpdateContext*>(this));
            break;

        case EV_FINISHED:
            if (updateState == Programming) {
                // The worker resets the instrument and closes the channel after
                // posting; the check that follows opens the channel again.
                JoinWorkers();
                Log("programmed in " + PhaseDuration());
                BeginVerifying();
                break;
            }
            ShowIdleView();
            SetState(Idle);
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

void UpdateController::ReleaseRestart() {
    if (!filesPushed || stopRequest != StopNone) return;
    filesPushed = false;
    restartWasHeld_ = true;
    HandOverToBootloader(*this);
}

void UpdateController::FinishFailed() {
    ShowIdleView();
    SetState(Idle);
    outcome = Outcome::Failed;
    Log("failed: " + (failureCause.empty() ? std::string("no cause recorded") : failureCause));
    Message(texts::kError, MB_ICONERROR_KIND, ErrorDetail());
    JoinWorkers();
    link_.CloseChannel();
}

void UpdateController::BeginVerifying() {
    SetState(Verifying);
    host->SetControlText(IDC_STATUS, texts::kStatusChecking);
    ShowBusyView();
    host->SetProgressPos(0);
    claims_->ExpectReturn(claimId_, ListDevices(*bus, ApplicationMode), ListDevices(*bus, Bootloader));
    returnAmbiguous_ = false;
    phaseStartTick = ticks->GetTickCount();
    phaseLogTick_ = phaseStartTick;
    timerId = host->SetTimer(kUpdateTimerId, kUpdateTimerPeriodMs);
}

void UpdateController::VerifyTick(std::uint32_t elapsed) {
    if (elapsed >= kVerifyGiveUpMs || stopRequest == StopNow) {
        StopUpdateTimer();
        FinishUpdated(false);
        return;
    }
    host->SetProgressPos(RoundHalfAway(elapsed / 300.0));
    FoundDevice candidate;
    const InstrumentClaims::Return found =
        claims_->ClaimReturned(claimId_, ListDevices(*bus, ApplicationMode), candidate, [this](const std::string& l) { Log(l); });
    if (found == InstrumentClaims::Return::Ambiguous) returnAmbiguous_ = true;
    if (found != InstrumentClaims::Return::Found) return;
    FirmwareVersion version = 0;
    link_.OpenChannel(*bus, candidate.path, OpenShare::Exclusive);
    if (!QueryFirmwareVersion(link_, version)) {
        link_.CloseChannel();
        return;
    }

    StopUpdateTimer();
    versionAfter = version;
    returned = candidate;
    if (version == manifest.bundleVersion) {
        FinishUpdated(true);
        return;
    }
    link_.CloseChannel();
    failureCause = causes::WrongVersionAfterUpdate(version, manifest.bundleVersion);
    FinishFailed();
}

void UpdateController::FinishUpdated(bool confirmed) {
    ShowIdleView();
    SetState(Idle);
    outcome = Outcome::Updated;
    verified = confirmed;
    Log(confirmed ? "updated: the instrument answers with firmware " + causes::VersionText(versionAfter) +
                        " after " + PhaseDuration()
        : returnAmbiguous_ ? "updated, not confirmed: more than one device could be the instrument after its reset"
                           : "updated, not confirmed: nothing answered within 30 s of the reset");
    Message(texts::kSuccess, MB_ICONINFORMATION_KIND);
    // The clock goes to the instrument that came back; without one the
    // channel is closed and nothing is sent.
    SetInstrumentClock(link_, localTime());
    link_.CloseChannel();
}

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
    const int p = denominator == 0 ? 0 : RoundHalfAway(100.0 * numerator / denominator);
    if (host->GetProgressPos() != p) host->SetProgressPos(p);
    return 0;
}

void UpdateController::OnTimer(unsigned) {
    const std::uint32_t elapsed = ticks->GetTickCount() - phaseStartTick;

    if (updateState == Verifying) {
        VerifyTick(elapsed);
        return;
    }

    if ((updateState == AwaitingBootloader || updateState == OpeningBootloader) && stopRequest == StopNow) {
        StopUpdateTimer();
        failureCause = causes::StoppedRestarting();
        PostUpdateEvent(*host, EV_FAILED);
        return;
    }

    if (updateState == AwaitingBootloader) {
        if (elapsed < kBootloaderProbeFromMs) {
            host->SetProgressPos(RoundHalfAway(elapsed / 200.0));
            return;
        }
        if (elapsed >= kBootloaderGiveUpMs) {
            StopUpdateTimer();
            failureCause = causes::NoBootloader(restartSent, restartHow_);
            const std::string others = OthersWaiting();
            if (!others.empty()) failureCause += " " + causes::OthersLeftWaiting(others);
            PostUpdateEvent(*host, EV_FAILED);
            return;
        }
        if (ProbeDevices().posted) {
            host->SetProgressPos(0);
            phaseStartTick = ticks->GetTickCount();
        }
    }

    // Read again: the state set by EV_BOOTLOADER_FOUND arrives with that event.
    if (updateState == OpeningBootloader) {
        if (elapsed < kOpenBootloaderFromMs) {
            host->SetProgressPos(RoundHalfAway(elapsed / 100.0));
            return;
        }
        if (elapsed >= kOpenBootloaderGiveUpMs) {
            StopUpdateTimer();
            failureCause = causes::BootloaderGone();
            PostUpdateEvent(*host, EV_FAILED);
            return;
        }
        if (ProbeDevices().posted) StopUpdateTimer();
    }
}

int RoundHalfAway(double x) {
    if (std::isnan(x)) return 0;
    if (x >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (x <= static_cast<double>(INT_MIN)) return INT_MIN;
    const int n = static_cast<int>(x);  // truncates towards zero
    if (x >= 0) return (x - n >= 0.5) ? n + 1 : n;
    return (n - x >= 0.5) ? n - 1 : n;
}

}  // namespace galyx
