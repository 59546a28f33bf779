/*
 * Turns window events into steps of one instrument's update. OnInitDialog takes the lock and
 * stages the bundle, a click on Update probes the devices and either lets an update run, offers
 * recovery or reports why there is nothing to do, and OnDestroy removes the work folder. The state
 * inherited from UpdateController guards the handlers: outside Idle, they refuse to start again or
 * to close. Progress reaches the window through the DialogView and the record through the
 * HistoryKeeper, both registered as observers.
 */
#include "app/CgaLyxUpdaterDlg.h"

#include "app/RunSetup.h"
#include "bundle/AppDataFolder.h"
#include "bundle/DeleteFolderTree.h"
#include "bundle/StageBundle.h"
#include "common/ProgramVersion.h"
#include "common/Texts.h"
#include "log/RunLog.h"

namespace galyx {

namespace {

// The window host also serves as the controller's loop. The rest of the platform, such as the
// archive and the folders, stays with the dialog.
ControllerPlatform ControllerPart(const UpdaterPlatform& p) {
    ControllerPlatform c;
    c.loop = p.host;
    c.ticks = p.ticks;
    c.bus = p.bus;
    c.localTime = p.localTime;
    c.log = p.log;
    return c;
}

}  // namespace

std::string CannotOpenMessage(const OpenError& error) {
    return texts::kCannotOpenPrefix + DescribeOpenError(error) + ".";
}

std::string UsbUnusableMessage(const std::string& reason) { return texts::kUsbUnusablePrefix + reason + "."; }

// The host must not be null, as view_ binds to it by reference, and it has to outlive the dialog.
CgaLyxUpdaterDlg::CgaLyxUpdaterDlg(const UpdaterPlatform& platform)
    : UpdateController(ControllerPart(platform)),
      appDataFolder_(platform.appDataFolder),
      archive_(platform.archive),
      removeFile_(platform.removeFile),
      programName_(platform.programName),
      folderNotes_(platform.folderNotes),
      window_(platform.host),
      view_(*platform.host, *this),
      history_(*this, platform.historyFile, {platform.programName, kProgramVersion, 0}, platform.log) {
    AddObserver(&view_);
    AddObserver(&history_);
}

// Joined here rather than left to the base class, whose destructor runs only after view_ and
// history_ are gone, while a worker may still use this object.
CgaLyxUpdaterDlg::~CgaLyxUpdaterDlg() { JoinWorkers(); }

bool CgaLyxUpdaterDlg::OnInitDialog() {
    // Why the lock was not taken, for the log: another updater, or what is
    // wrong with the lock file.
    std::string lockProblem;
    lock_ = LockAndStage(manifest, *window_, archive_, appDataFolder_, removeFile_, &lockProblem);

    // The staging result is looked at only when the lock was taken.
    const bool usable = lock_ && BundleStaged(manifest);
    // The header is logged on success and failure alike; on failure a colon and the reason follow
    // it on the same line.
    std::string header = RunHeader(programName_, manifest.bundleVersion);
    if (!lock_)
        header += ": " + lockProblem;
    else if (!usable)
        header += ": the bundle could not be staged" +
                  (manifest.stagingProblem.empty() ? std::string() : ": " + manifest.stagingProblem);
    Log(header);
    for (const std::string& note : folderNotes_) Log(note);
    if (usable) {
        timerId = 0;
        window_->SetProgressRange(0, 100);
        updateState = Idle;
        window_->SetFocusTo(IDC_UPDATE);
        return true;
    }
    window_->ShowMessageBox(texts::kCannotExtract, MB_ICONERROR_KIND, {});
    window_->EndDialog(IDCANCEL_BUTTON);
    return false;
}

void CgaLyxUpdaterDlg::OnDestroy() {
    // The window closes only in Idle, but a worker may still be finishing its
    // last bounded transfer; it uses this object until it returns.
    JoinWorkers();
    // Without the lock the work folder is not this run's to delete, and with an empty path there
    // is nothing to delete.
    if (!lock_ || manifest.workFolder.empty()) return;
    try {
        DeleteFolderTree(manifest.workFolder, true, removeFile_);
    } catch (const FileError& error) {
        window_->ShowMessageBox(error.what(), MB_ICONERROR_KIND, {});
    }
}

void CgaLyxUpdaterDlg::OnOK() {
    if (updateState == Idle) OnBnClickedUpdate();
}

void CgaLyxUpdaterDlg::OnBnClickedUpdate() {
    // Leaving Idle first makes Enter, Cancel, the close command and the end of the session refuse
    // until the state is Idle again.
    SetState(Probing);
    window_->EnableControl(IDC_UPDATE, false);
    window_->EnableControl(IDCANCEL_BUTTON, false);
    // A device already waiting in its bootloader is never this update's instrument.
    Claims().RecordPresent(ListDevices(*bus, Bootloader));

    // When something was posted, the update goes on by itself and the buttons stay disabled.
    const ProbeResult result = ProbeDevices();
    if (result.posted) return;
    if (OfferRecovery()) return;

    SetState(Idle);
    // The bus is asked for a reason only when no device was found and none failed to open. So a
    // count of 0 with two open failures reports the open error, and 0 with none reports unusable
    // USB or, without a reason, no instrument.
    const std::string unusable = result.count == 0 && result.openFailures == 0 ? bus->UnusableReason() : "";
    if (!unusable.empty()) {
        const std::string text = UsbUnusableMessage(unusable);
        Log(text);
        window_->ShowMessageBox(text, MB_ICONWARNING_KIND, {});
    } else if (result.count == 0 && result.openFailures > 0) {
        const std::string text = CannotOpenMessage(result.openError);
        Log(text);
        window_->ShowMessageBox(text, MB_ICONWARNING_KIND, {});
    } else if (result.count == 0) {
        Log("no instrument found");
        window_->ShowMessageBox(texts::kNoDevices, MB_ICONWARNING_KIND, {});
    } else {
        Log("every instrument is up to date");
        window_->ShowMessageBox(texts::kUpToDate, MB_ICONINFORMATION_KIND, {});
    }
    window_->EnableControl(IDC_UPDATE, true);
    window_->EnableControl(IDCANCEL_BUTTON, true);
}

// False only when no device waits. Declining also returns true, after restoring Idle and the
// buttons, so that the caller does not add a message of its own. If several devices wait, the
// first listed is offered.
bool CgaLyxUpdaterDlg::OfferRecovery() {
    const std::vector<FoundDevice> waiting = ListDevices(*bus, Bootloader);
    if (waiting.empty()) return false;
    Log("a device waits in its bootloader at \"" + waiting.front().location + "\"; recovery offered");
    if (!Ask(texts::kRecoveryQuestion)) {
        Log("recovery declined");
        SetState(Idle);
        window_->EnableControl(IDC_UPDATE, true);
        window_->EnableControl(IDCANCEL_BUTTON, true);
        return true;
    }
    StartRecovery(waiting.front());
    return true;
}

void CgaLyxUpdaterDlg::OnBnClickedCancel() {
    if (updateState == Idle) window_->EndDialog(IDCANCEL_BUTTON);
}

bool CgaLyxUpdaterDlg::OnSysCommand(unsigned command) {
    return !(command == SC_CLOSE_COMMAND && updateState != Idle);
}

bool CgaLyxUpdaterDlg::OnQueryEndSession() { return updateState == Idle; }

}  // namespace galyx
