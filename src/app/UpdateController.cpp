// The update controller: the three handlers that drive an update from the
// probe's choice to the final message, all on the UI thread.
#include "app/CgaLyxUpdaterDlg.h"
#include "common/Texts.h"
#include "programming/BootloaderClient.h"
#include "protocol/InstrumentCommands.h"
#include "protocol/PushWorker.h"

namespace galyx {
namespace {

constexpr std::uint32_t kBootloaderProbeFromMs = 20000;
constexpr std::uint32_t kBootloaderGiveUpMs = 31000;
constexpr std::uint32_t kOpenBootloaderFromMs = 10000;
constexpr std::uint32_t kOpenBootloaderGiveUpMs = 15000;

}  // namespace

void CgaLyxUpdaterDlg::ShowBusyView() {
    host->ShowControl(IDC_STATUS, true);
    host->ShowControl(IDC_PROGRESS, true);
    host->ShowControl(IDC_ATTENTION, true);
    host->ShowControl(IDC_UPDATE, false);
    host->ShowControl(IDCANCEL_BUTTON, false);
}

void CgaLyxUpdaterDlg::ShowIdleView() {
    host->ShowControl(IDC_STATUS, false);
    host->ShowControl(IDC_PROGRESS, false);
    host->ShowControl(IDC_ATTENTION, false);
    host->EnableControl(IDC_UPDATE, true);
    host->ShowControl(IDC_UPDATE, true);
    host->EnableControl(IDCANCEL_BUTTON, true);
    host->ShowControl(IDCANCEL_BUTTON, true);
}

void CgaLyxUpdaterDlg::StopUpdateTimer() {
    host->KillTimer(timerId);
    timerId = 0;
}

std::intptr_t CgaLyxUpdaterDlg::OnUpdateEvent(std::uintptr_t code, std::intptr_t) {
    switch (code) {
        case EV_START_PUSH:
            UpdateState = PushingFiles;
            host->SetControlText(IDC_STATUS, texts::kStatusUpdating);
            ShowBusyView();
            pushedBytes = 0;
            host->SetProgressPos(0);
            if (pushWorker.joinable()) pushWorker.join();
            pushWorker = std::thread(PushWorkerProc, static_cast<UpdateContext*>(this));
            break;

        case EV_RESTARTING:
            UpdateState = AwaitingBootloader;
            // After posting this event the worker makes one bounded transfer and
            // closes the channel; letting it finish is cleaner than killing it.
            if (pushWorker.joinable()) pushWorker.join();
            host->SetControlText(IDC_STATUS, texts::kStatusRestarting);
            ShowBusyView();
            break;

        case EV_BOOTLOADER_FOUND:
            UpdateState = OpeningBootloader;
            break;

        case EV_START_PROGRAMMING:
            UpdateState = Programming;
            programmedBytes = 0;
            host->SetControlText(IDC_STATUS, texts::kStatusFinalizing);
            ShowBusyView();
            host->SetProgressPos(0);
            if (finalizeWorker.joinable()) finalizeWorker.join();
            finalizeWorker = std::thread(FinalizeWorkerProc, static_cast<UpdateContext*>(this));
            break;

        case EV_FINISHED: {
            ShowIdleView();
            const int previous = UpdateState.exchange(Idle);
            if (previous == Programming) Message(texts::kSuccess, MB_ICONINFORMATION_KIND);
            // The finalize worker resets the instrument and closes the channel
            // after posting; the clock request must not race that.
            JoinWorkers();
            SetInstrumentClock(localTime());
            break;
        }

        case EV_FAILED:
            ShowIdleView();
            UpdateState = Idle;
            Message(texts::kError, MB_ICONERROR_KIND);
            JoinWorkers();
            break;

        default:  // 3 and anything above 6
            break;
    }
    return 0;
}

std::intptr_t CgaLyxUpdaterDlg::OnUpdateProgress(std::uintptr_t bytes, std::intptr_t) {
    std::uint32_t numerator;
    std::uint32_t denominator;
    if (UpdateState == PushingFiles) {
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

void CgaLyxUpdaterDlg::OnTimer(unsigned) {
    const std::uint32_t elapsed = ticks->GetTickCount() - phaseStartTick;

    if (UpdateState == AwaitingBootloader) {
        if (elapsed < kBootloaderProbeFromMs) {
            host->SetProgressPos(RoundHalfAway(elapsed / 200.0));
            return;
        }
        if (elapsed >= kBootloaderGiveUpMs) {
            StopUpdateTimer();
            host->PostMessage(WM_UPDATE_EVENT, EV_FAILED, 0);
            return;
        }
        if (ProbeDevices().posted) {
            host->SetProgressPos(0);
            phaseStartTick = ticks->GetTickCount();
        }
    }

    // Read again: the state set by EV_BOOTLOADER_FOUND arrives with that event.
    if (UpdateState == OpeningBootloader) {
        if (elapsed < kOpenBootloaderFromMs) {
            host->SetProgressPos(RoundHalfAway(elapsed / 100.0));
            return;
        }
        if (elapsed >= kOpenBootloaderGiveUpMs) {
            StopUpdateTimer();
            host->PostMessage(WM_UPDATE_EVENT, EV_FAILED, 0);
            return;
        }
        if (ProbeDevices().posted) StopUpdateTimer();
    }
}

}  // namespace galyx
