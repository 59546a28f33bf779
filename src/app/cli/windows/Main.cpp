// galyx-updater-cli.exe: the console updater on the real USB bus with the
// bundle embedded as a resource.
#include <windows.h>

#include "app/cli/CliMain.h"
#include "app/cli/Interrupts.h"
#include "bundle/AppDataFolder.h"
#include "bundle/EmbeddedArchive.h"
#include "common/TickSource.h"
#include "common/windows/DllSearch.h"
#include "history/History.h"
#include "log/RunLog.h"
#include "usb/SystemDeviceBus.h"
#include "usb/windows/WideText.h"

// Windows hands over the arguments as UTF-16; they are turned into UTF-8 here, so CliMain receives
// the same kind of strings on each platform. The program's own name is skipped.
int wmain(int argc, wchar_t** argv) {
    using namespace galyx;
    // Comes before the bus and the log are created, because a search rule set by the process
    // governs only the libraries loaded after it.
    RestrictDllSearchToSystemFolder();
    SystemTickSource ticks;
    RealLoopTime loopTime(ticks);
    std::unique_ptr<IDeviceBus> bus = CreateSystemDeviceBus();
    RunLog log(QueryLogFile());
    std::unique_ptr<IInterruptSource> interrupts = CreateConsoleInterrupts();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(WideToUtf8(argv[i]));

    CliPlatform platform = ConsolePlatform(*bus, ticks, loopTime, &log, interrupts.get());
    platform.archive = EmbeddedArchive();
    platform.appDataFolder = QueryAppDataFolder();
    platform.historyFile = QueryHistoryFile();
    return CliMain(args, platform);
}
