#include "app/CgaLyxUpdaterDlg.h"

#include "bundle/AppDataFolder.h"
#include "bundle/DeleteFolderTree.h"
#include "bundle/StageBundle.h"
#include "common/Texts.h"
#include "log/RunLog.h"

namespace galyx {

namespace {

ControllerPlatform ControllerPart(const UpdaterPlatform& p) {
    ControllerPlatform c;
    c.host = p.host;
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

CgaLyxUpdaterDlg::CgaLyxUpdaterDlg(const UpdaterPlatform& platform)
    : UpdateController(ControllerPart(platform)),
      appDataFolder_(platform.appDataFolder),
      archive_(platform.archive),
      removeFile_(platform.removeFile ? platform.removeFile : FileRemover(&RemoveFileDefault)),
      programName_(platform.programName) {}

CgaLyxUpdaterDlg::~CgaLyxUpdaterDlg() { JoinWorkers(); }

bool CgaLyxUpdaterDlg::OnInitDialog() {
    manifest.imagePath.clear();

    // A second instance must not empty the folder the first one is updating
    // from, so the lock comes before anything touches the work folder.
    if (!appDataFolder_.empty() && appDataFolder_.is_absolute()) lock_ = InstanceLock::Acquire(appDataFolder_);
    if (lock_) StageBundle(manifest, *host, archive_, appDataFolder_, removeFile_);

    if (lock_ && !manifest.imagePath.empty() && manifest.bundleVersion != 0) {
        Log(RunHeader(programName_, manifest.bundleVersion));
        timerId = 0;
        host->SetProgressRange(0, 100);
        updateState = Idle;
        host->SetFocusTo(IDC_UPDATE);
        return true;
    }
    Log(RunHeader(programName_, manifest.bundleVersion) + ": " +
        (lock_ ? "the bundle could not be staged" : "another updater is running"));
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
    if (updateState == Idle) OnBnClickedUpdate();
}

void CgaLyxUpdaterDlg::OnBnClickedUpdate() {
    SetState(Probing);
    host->EnableControl(IDC_UPDATE, false);
    host->EnableControl(IDCANCEL_BUTTON, false);
    // A device already waiting in its bootloader is never this update's instrument.
    Claims().RecordPresent(ListDevices(*bus, Bootloader));

    const ProbeResult result = ProbeDevices();
    if (result.posted) return;
    if (OfferRecovery()) return;

    SetState(Idle);
    const std::string unusable = result.count == 0 && result.openFailures == 0 ? bus->UnusableReason() : "";
    if (!unusable.empty()) {
        const std::string text = UsbUnusableMessage(unusable);
        Log(text);
        host->ShowMessageBox(text, MB_ICONWARNING_KIND, {});
    } else if (result.count == 0 && result.openFailures > 0) {
        const std::string text = CannotOpenMessage(result.openError);
        Log(text);
        host->ShowMessageBox(text, MB_ICONWARNING_KIND, {});
    } else if (result.count == 0) {
        Log("no instrument found");
        Message(texts::kNoDevices, MB_ICONWARNING_KIND);
    } else {
        Log("every instrument is up to date");
        Message(texts::kUpToDate, MB_ICONINFORMATION_KIND);
    }
    host->EnableControl(IDC_UPDATE, true);
    host->EnableControl(IDCANCEL_BUTTON, true);
}

bool CgaLyxUpdaterDlg::OfferRecovery() {
    const std::vector<FoundDevice> waiting = ListDevices(*bus, Bootloader);
    if (waiting.empty()) return false;
    Log("a device waits in its bootloader at \"" + waiting.front().location + "\"; recovery offered");
    if (!host->AskYesNo(texts::kRecoveryQuestion)) {
        Log("recovery declined");
        SetState(Idle);
        host->EnableControl(IDC_UPDATE, true);
        host->EnableControl(IDCANCEL_BUTTON, true);
        return true;
    }
    StartRecovery(waiting.front());
    return true;
}

void CgaLyxUpdaterDlg::OnBnClickedCancel() {
    if (updateState == Idle) host->EndDialog(IDCANCEL_BUTTON);
}

bool CgaLyxUpdaterDlg::OnSysCommand(unsigned command) {
    return !(command == SC_CLOSE_COMMAND && updateState != Idle);
}

bool CgaLyxUpdaterDlg::OnQueryEndSession() { return updateState == Idle; }

}  // namespace galyx
