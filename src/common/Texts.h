#pragma once

// The system's own texts, used exactly as they stand (UTF-8).
namespace galyx::texts {

inline constexpr const char* kTemplateCaption = "gaLyxUpdater";
inline constexpr const char* kTitleFormat = "VARNEX gaLyx Firmware Updater - Version %u.%u";
inline constexpr const char* kMessageCaption = "VARNEX gaLyx Firmware Updater";

inline constexpr const char* kExitButton = "Exit";
inline constexpr const char* kUpdateButton = "Update VARNEX gaLyx Device";
inline constexpr const char* kStatusPlaceholder = "Static";
inline constexpr const char* kAttention =
    "ATTENTION!\nDo not disconnect or turn off VARNEX gaLyx during the update!";

inline constexpr const char* kStatusUpdating = "Updating VARNEX gaLyx Firmware...";
inline constexpr const char* kStatusRestarting = "Restarting VARNEX gaLyx Device...";
inline constexpr const char* kStatusFinalizing = "Finalizing VARNEX gaLyx Device Settings...";
inline constexpr const char* kStatusChecking = "Checking VARNEX gaLyx Device...";

inline constexpr const char* kCannotExtract = "Cannot extract update files";
inline constexpr const char* kNoDevices =
    "There are no VARNEX gaLyx devices connected to this computer.\n"
    "Make sure your VARNEX gaLyx device is connected to USB port and turned on.";
inline constexpr const char* kUpToDate =
    "All VARNEX gaLyx devices connected to this computer are up to date";
inline constexpr const char* kSuccess = "VARNEX gaLyx Firmware successfully updated";
inline constexpr const char* kError = "An error occurred during the update";

inline constexpr const char* kRecoveryQuestion =
    "A VARNEX gaLyx device is waiting in its bootloader: an earlier update did not finish. Install the firmware now?";
// Followed by the reason and a full stop.
inline constexpr const char* kCannotOpenPrefix = "A VARNEX gaLyx device is connected but cannot be opened: ";
// Followed by the reason and a full stop: no USB device can be reached at all.
inline constexpr const char* kUsbUnusablePrefix = "USB cannot be used on this computer: ";
// Why an instrument cannot be opened on Linux when access is denied.
inline constexpr const char* kUdevRuleAdvice =
    "permission denied (the udev rule /usr/lib/udev/rules.d/70-galyx.rules that the galyx-updater package "
    "installs gives the logged-in user access: install the package, then plug the device in again)";
// Where the error box points for the whole story.
inline constexpr const char* kLogFileLabel = "Log file: ";
// Shown by the system when the user shuts down or logs off during an update.
inline constexpr const char* kShutdownBlockReason =
    "Updating the VARNEX gaLyx device \u2014 do not turn off the computer";

// Names in the work folder and on the instrument.
inline constexpr const char* kWorkFolderName = "gaLyxUpdate";
inline constexpr const char* kLockFileName = "gaLyxUpdate.lock";
inline constexpr const char* kArchiveFileName = "data.zip";
inline constexpr const char* kVersionFileName = "version.txt";
inline constexpr const char* kPayloadFolderName = "gaLyxFiles";
inline constexpr const char* kMarkerFileName = "FWV.txt";

}  // namespace galyx::texts
