#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "common/Messages.h"
#include "common/UpdateContext.h"
#include "common/UpdateState.h"

namespace galyx {

// What ProbeDevices did. Kept apart from the count, so that any number of
// up-to-date instruments is never mistaken for a posted event.
struct ProbeResult {
    bool posted = false;  // the mode's event was posted (PROBE_POSTED)
    int count = 0;        // instruments found (Probing: that answered; none needs the update)
};

// What the dialog needs from the platform besides the window.
struct UpdaterPlatform {
    IWindowHost* host = nullptr;
    ITickSource* ticks = nullptr;
    IDeviceBus* bus = nullptr;
    LocalTimeSource localTime;                 // defaults to the system's local time
    std::span<const std::uint8_t> archive;     // the embedded bundle
    std::filesystem::path appDataFolder;       // where gaLyxUpdate/ lives
    // Deletes one file of the work folder; tests make a file undeletable with it.
    std::function<std::error_code(const std::filesystem::path&)> removeFile;
};

// The main window: the user interface and the home of every piece of update
// state. Front-ends create it, forward the window's events to the handlers
// below (all on the UI thread) and implement IWindowHost.
class CgaLyxUpdaterDlg : public UpdateContext {
public:
    explicit CgaLyxUpdaterDlg(const UpdaterPlatform& platform);
    ~CgaLyxUpdaterDlg();
    CgaLyxUpdaterDlg(const CgaLyxUpdaterDlg&) = delete;
    CgaLyxUpdaterDlg& operator=(const CgaLyxUpdaterDlg&) = delete;

    // Start-up: takes the instance lock, stages the bundle, readies the
    // controls. False after "Cannot extract update files" (the dialog has been
    // ended).
    bool OnInitDialog();
    void OnDestroy();

    void OnOK();                // Enter
    void OnBnClickedUpdate();   // the Update button
    void OnBnClickedCancel();   // Exit button, Escape, WM_CLOSE
    // The system menu's command; false when it was swallowed (SC_CLOSE outside Idle).
    bool OnSysCommand(unsigned command);

    // Posted messages (WM_UPDATE_EVENT, WM_UPDATE_PROGRESS) arrive here.
    void OnMessage(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam);
    std::intptr_t OnUpdateEvent(std::uintptr_t code, std::intptr_t lparam);
    std::intptr_t OnUpdateProgress(std::uintptr_t bytes, std::intptr_t lparam);
    void OnTimer(unsigned id);

    ProbeResult ProbeDevices();

    // Joins whichever worker is still running (never kills a thread).
    void JoinWorkers();

private:
    void ShowBusyView();
    void ShowIdleView();
    void StopUpdateTimer();
    void Message(const char* text, unsigned kind);

    std::filesystem::path appDataFolder_;
    std::span<const std::uint8_t> archive_;
    std::function<std::error_code(const std::filesystem::path&)> removeFile_;
    std::unique_ptr<class InstanceLock> lock_;
};

constexpr unsigned SC_CLOSE_COMMAND = 0xF060;

int RoundHalfAway(double x);

}  // namespace galyx
