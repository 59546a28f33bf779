#include "app/CgaLyxUpdaterDlg.h"

#include <climits>
#include <cmath>

#include "bundle/AppDataFolder.h"
#include "bundle/DeleteFolderTree.h"
#include "bundle/StageBundle.h"
#include "common/Texts.h"
#include "usb/CommandChannel.h"

namespace galyx {

CgaLyxUpdaterDlg::CgaLyxUpdaterDlg(const UpdaterPlatform& platform)
    : appDataFolder_(platform.appDataFolder),
      archive_(platform.archive),
      removeFile_(platform.removeFile ? platform.removeFile : FileRemover(&RemoveFileDefault)) {
    host = platform.host;
    ticks = platform.ticks;
    bus = platform.bus;
    localTime = platform.localTime ? platform.localTime : LocalTimeSource(&GetLocalTimeNow);
}

CgaLyxUpdaterDlg::~CgaLyxUpdaterDlg() { JoinWorkers(); }

void CgaLyxUpdaterDlg::Message(const char* text, unsigned kind) { host->ShowMessageBox(text, kind); }

bool CgaLyxUpdaterDlg::OnInitDialog() {
    manifest.imagePath.clear();

    // A second instance must not empty the folder the first one is updating
    // from, so the lock comes before anything touches the work folder.
    if (!appDataFolder_.empty() && appDataFolder_.is_absolute()) lock_ = InstanceLock::Acquire(appDataFolder_);
    if (lock_) StageBundle(manifest, *host, archive_, appDataFolder_, removeFile_);

    if (lock_ && !manifest.imagePath.empty() && manifest.bundleVersion != 0) {
        timerId = 0;
        host->SetProgressRange(0, 100);
        UpdateState = Idle;
        host->SetFocusTo(IDC_UPDATE);
        return true;
    }
    Message(texts::kCannotExtract, MB_ICONERROR_KIND);
    host->EndDialog(IDCANCEL_BUTTON);
    return false;
}

void CgaLyxUpdaterDlg::OnDestroy() {
    // The window closes only in Idle, but a worker may still be finishing its
    // last bounded transfer; it uses this object until it returns.
    JoinWorkers();
    if (!lock_ || manifest.workFolder.empty()) return;
    try {
        DeleteFolderTree(manifest.workFolder, true, removeFile_);
    } catch (const FileError& error) {
        Message(error.what(), MB_ICONERROR_KIND);
    }
}

void CgaLyxUpdaterDlg::OnOK() {
    if (UpdateState == Idle) OnBnClickedUpdate();
}

void CgaLyxUpdaterDlg::OnBnClickedUpdate() {
    UpdateState = Probing;
    host->EnableControl(IDC_UPDATE, false);
    host->EnableControl(IDCANCEL_BUTTON, false);

    const ProbeResult result = ProbeDevices();
    if (result.posted) return;

    UpdateState = Idle;
    if (result.count == 0) {
        Message(texts::kNoDevices, MB_ICONWARNING_KIND);
    } else {
        Message(texts::kUpToDate, MB_ICONINFORMATION_KIND);
    }
    host->EnableControl(IDC_UPDATE, true);
    host->EnableControl(IDCANCEL_BUTTON, true);
}

void CgaLyxUpdaterDlg::OnBnClickedCancel() {
    if (UpdateState == Idle) host->EndDialog(IDCANCEL_BUTTON);
}

bool CgaLyxUpdaterDlg::OnSysCommand(unsigned command) {
    return !(command == SC_CLOSE_COMMAND && UpdateState != Idle);
}

void CgaLyxUpdaterDlg::OnMessage(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) {
    if (msg == WM_UPDATE_EVENT) {
        OnUpdateEvent(wparam, lparam);
    } else if (msg == WM_UPDATE_PROGRESS) {
        OnUpdateProgress(wparam, lparam);
    }
}

void CgaLyxUpdaterDlg::JoinWorkers() {
    if (pushWorker.joinable()) pushWorker.join();
    if (finalizeWorker.joinable()) finalizeWorker.join();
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
