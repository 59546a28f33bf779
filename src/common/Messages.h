#pragma once
#include <cstdint>

namespace galyx {

// Window messages posted to the main window (WM_APP + 0x100 and + 0x101).
constexpr std::uint32_t WM_UPDATE_EVENT = 0x8100;
constexpr std::uint32_t WM_UPDATE_PROGRESS = 0x8101;

// Event codes carried in wparam of WM_UPDATE_EVENT. Code 3 is never posted.
enum UpdateEvents : int {
    EV_FINISHED = 0,
    EV_START_PUSH = 1,
    EV_RESTARTING = 2,
    EV_START_PROGRAMMING = 4,
    EV_FAILED = 5,
    EV_BOOTLOADER_FOUND = 6,
    // The push worker of an update whose restart is held (UpdateContext::holdRestart)
    // has copied every file; any other update ignores it, as an unknown code.
    EV_FILES_PUSHED = 7,
};

// Control ids of dialog template 102.
enum ControlIds : int {
    IDCANCEL_BUTTON = 2,
    IDC_PROGRESS = 1000,
    IDC_STATUS = 1001,
    IDC_ATTENTION = 1002,
    IDC_UPDATE = 1003,
};

// Message-box icon kinds (the Win32 flag values).
enum MessageBoxKind : unsigned {
    MB_ICONERROR_KIND = 0x10,
    MB_ICONWARNING_KIND = 0x30,
    MB_ICONINFORMATION_KIND = 0x40,
};

// The update timer.
constexpr unsigned kUpdateTimerId = 1;
constexpr unsigned kUpdateTimerPeriodMs = 1000;

}  // namespace galyx
