// galyx-updater-cli.exe: the console updater on the real USB bus with the
// bundle embedded as a resource.
#include <windows.h>

#include <iostream>

#include "app/cli/CliMain.h"
#include "app/cli/Interrupts.h"
#include "bundle/AppDataFolder.h"
#include "bundle/EmbeddedArchive.h"
#include "common/TickSource.h"
#include "log/RunLog.h"
#include "usb/windows/SystemDeviceBus.h"
#include "usb/windows/WideText.h"

int wmain(int argc, wchar_t** argv) {
    using namespace galyx;
    SystemTickSource ticks;
    RealLoopTime loopTime(ticks);
    std::unique_ptr<IDeviceBus> bus = CreateSystemDeviceBus();
    RunLog log(QueryLogFile());
    std::unique_ptr<IInterruptSource> interrupts = CreateConsoleInterrupts();
    const ConsoleInfo console = PrepareConsole();

    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(WideToUtf8(argv[i]));

    CliPlatform platform;
    platform.bus = bus.get();
    platform.ticks = &ticks;
    platform.loopTime = &loopTime;
    platform.archive = EmbeddedArchive();
    platform.appDataFolder = QueryAppDataFolder();
    platform.log = &log;
    platform.out = &std::cout;
    platform.err = &std::cerr;
    platform.outIsTerminal = console.outIsTerminal;
    platform.inIsTerminal = console.inIsTerminal;
    platform.readLine = []() -> std::optional<std::string> {
        std::string line;
        if (!std::getline(std::cin, line)) return std::nullopt;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    };
    platform.interrupts = interrupts.get();
    return CliMain(args, platform);
}
