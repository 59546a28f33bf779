#pragma once
#include <QDialog>
#include <QFont>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/CgaLyxUpdaterDlg.h"
#include "app/qt/AppIcon.h"
#include "app/qt/ShutdownInhibitor.h"
#include "common/ProgressCoalescer.h"
#include "common/WindowHost.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace galyx {

// Dialog-unit geometry the way Windows computes it from the dialog font.
struct DialogBaseUnits {
    int cx = 0;  // average character width (from the 52 letters)
    int cy = 0;  // character height
};
DialogBaseUnits BaseUnitsOf(const QFont& font);
int DluToPixelsX(int dlu, const DialogBaseUnits& units);
int DluToPixelsY(int dlu, const DialogBaseUnits& units);

// The dialog font of template 102, or the nearest sans family installed.
QFont TemplateDialogFont();

// Dialog template 102 as a Qt dialog. Owns the core dialog and is its window
// host; every handler of the core runs on the GUI thread.
class QtUpdaterWindow final : public QDialog, public IWindowHost {
public:
    // `platform.host` is ignored: this window is the host. Timers run
    // `timeScale` times faster than asked (the simulator's fast mode).
    explicit QtUpdaterWindow(const UpdaterPlatform& platform, double timeScale = 1.0, QWidget* parent = nullptr);
    ~QtUpdaterWindow() override;

    // OnInitDialog; false when start-up failed and the dialog has been ended
    // (OnDestroy has then run as well).
    bool Initialize();
    // Initialize, then run modally; returns the dialog's result.
    int Run();

    CgaLyxUpdaterDlg& Dialog() { return *dlg_; }
    QPushButton* Control(int id) const;  // buttons only
    QWidget* ControlWidget(int id) const;
    bool Finished() const { return finished_; }
    // Ids of the timers that are armed right now.
    std::vector<unsigned> ActiveTimers() const;
    // The shutdown inhibitor asks the bus at `address` instead of the system
    // bus (tests give a private one). Only while no update runs.
    void SetInhibitorBus(const std::string& address);
    const ShutdownInhibitor& Inhibitor() const { return *inhibitor_; }

    // Tests set this to take message boxes instead of showing them; the box
    // counts as acknowledged when it returns.
    std::function<void(const std::string& text, unsigned kind, const std::string& detail)> messageBoxHook;
    // Tests set this to answer the question box instead of showing it.
    std::function<bool(const std::string& question)> questionHook;
    // Told of every message box before it is shown (the simulator's exit code).
    std::function<void(const std::string& text, unsigned kind)> messageBoxObserver;

    // --- IWindowHost ---
    void SetTitle(const std::string& title) override;
    void SetControlText(int id, const std::string& text) override;
    void ShowControl(int id, bool show) override;
    void EnableControl(int id, bool enable) override;
    void SetFocusTo(int id) override;
    void SetProgressRange(int low, int high) override;
    int GetProgressPos() override;
    void SetProgressPos(int pos) override;
    void ShowMessageBox(const std::string& text, unsigned kind, const std::string& detail) override;
    bool AskYesNo(const std::string& question) override;
    void SetUpdateBusy(bool busy) override;
    void EndDialog(int result) override;
    unsigned SetTimer(unsigned id, unsigned periodMs) override;
    void KillTimer(unsigned id) override;
    bool PostMessage(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) override;
    bool IsWindow() override;
    void SendToUiThread(const std::function<void()>& fn) override;

    void done(int result) override;
    void accept() override;
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void customEvent(QEvent* event) override;

private:
    void BuildControls();
    void Finish();
    void KeepFocusUsable(QWidget* leaving);
    void StartTimerOnUi(unsigned id, unsigned periodMs);
    void StopTimerOnUi(unsigned id);
    bool OnUiThread() const;

    std::unique_ptr<CgaLyxUpdaterDlg> dlg_;
    std::unique_ptr<ShutdownInhibitor> inhibitor_;
    std::string programName_;
    double timeScale_;
    QFont dialogFont_;
    QFont boldFont_;

    QPushButton* exitButton_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* attention_ = nullptr;
    QPushButton* updateButton_ = nullptr;

    int rangeLow_ = 0;
    int rangeHigh_ = 100;
    int progressPos_ = 0;

    std::map<unsigned, QTimer*> timers_;

    bool initialized_ = false;
    bool finished_ = false;
    bool inExec_ = false;
    bool endedEarly_ = false;
    int endResult_ = 0;

    ProgressCoalescer progressQueue_;

    // Guards the window's existence against posts from worker threads.
    std::mutex aliveMutex_;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace galyx
