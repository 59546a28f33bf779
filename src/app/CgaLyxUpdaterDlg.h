#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "app/DialogView.h"
#include "app/UpdateController.h"
#include "app/UpdateRecord.h"

namespace galyx {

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
    RunLog* log = nullptr;                     // the log of every run; may be null
    std::filesystem::path historyFile;         // the record of every update; empty: none kept
    std::string programName = "galyx-updater";  // how the log's first line names the program
    // What the folder queries had to say (root with another user's HOME), for the log.
    std::vector<std::string> folderNotes;
};

// The main window: the user interface and the home of the update state of
// its one instrument, which its DialogView renders. Front-ends create it,
// forward the window's events to the handlers (all on the UI thread) and
// implement IWindowHost.
class CgaLyxUpdaterDlg : public UpdateController {
public:
    explicit CgaLyxUpdaterDlg(const UpdaterPlatform& platform);
    ~CgaLyxUpdaterDlg();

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
    // The system asks whether the session may end (shutdown, log-off); false
    // while an update runs.
    bool OnQueryEndSession();

    // A line in the run log from the front-end (what became of holding off a
    // shutdown, for one). Nothing when the run has no log.
    void Note(const std::string& line) { Log(line); }

private:
    // No instrument to update: offers to program one that waits in its
    // bootloader. True when the user took the offer and programming has begun.
    bool OfferRecovery();

    std::filesystem::path appDataFolder_;
    std::span<const std::uint8_t> archive_;
    std::function<std::error_code(const std::filesystem::path&)> removeFile_;
    std::string programName_;
    std::vector<std::string> folderNotes_;
    IWindowHost* window_;
    DialogView view_;  // renders this update on the window
    HistoryKeeper history_;  // writes down each update that ends
    std::unique_ptr<class InstanceLock> lock_;
};

// "A VARNEX gaLyx device is connected but cannot be opened: <reason>."
std::string CannotOpenMessage(const OpenError& error);
// "USB cannot be used on this computer: <reason>."
std::string UsbUnusableMessage(const std::string& reason);

}  // namespace galyx
