// The Windows program: the core dialog on the real USB bus with the bundle
// embedded as a resource.
#include "app/win32/Win32Host.h"

#include <commctrl.h>

#include "app/CgaLyxUpdaterDlg.h"
#include "bundle/AppDataFolder.h"
#include "bundle/EmbeddedArchive.h"
#include "common/TickSource.h"
#include "common/windows/DllSearch.h"
#include "history/History.h"
#include "log/RunLog.h"
#include "usb/SystemDeviceBus.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    galyx::RestrictDllSearchToSystemFolder();
    INITCOMMONCONTROLSEX controls = {};
    // InitCommonControlsEx goes by this size, so it must be set before the call.
    controls.dwSize = sizeof controls;
    // Includes the progress bar class; a dialog template naming a class that is not registered
    // fails to open.
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);

    auto bus = galyx::CreateSystemDeviceBus();
    galyx::SystemTickSource ticks;
    galyx::Win32Host host(instance);

    galyx::UpdaterPlatform platform;
    platform.host = &host;
    platform.ticks = &ticks;
    platform.bus = bus.get();
    platform.archive = galyx::EmbeddedArchive();
    platform.appDataFolder = galyx::QueryAppDataFolder();
    galyx::RunLog log(galyx::QueryLogFile());
    platform.log = &log;
    platform.historyFile = galyx::QueryHistoryFile();

    // Declared last, so it is destroyed first, while the host, bus, ticks and log that the
    // platform points to still exist.
    galyx::CgaLyxUpdaterDlg dialog(platform);
    // Blocks until the modal dialog ends; its result is dropped, so the exit code is 0 even if the
    // dialog could not open.
    host.Run(dialog);
    return 0;
}
