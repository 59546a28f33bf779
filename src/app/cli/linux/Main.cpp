// galyx-updater-cli: the console updater on the real USB bus with the bundle
// linked into this executable.
#include <iostream>

#include "app/cli/CliMain.h"
#include "app/cli/Interrupts.h"
#include "bundle/AppDataFolder.h"
#include "bundle/EmbeddedArchive.h"
#include "common/TickSource.h"
#include "log/RunLog.h"
#include "usb/linux/SystemDeviceBus.h"

int main(int argc, char** argv) {
    using namespace galyx;
    SystemTickSource ticks;
    RealLoopTime loopTime(ticks);
    std::unique_ptr<IDeviceBus> bus = CreateSystemDeviceBus();
    RunLog log(QueryLogFile());
    std::unique_ptr<IInterruptSource> interrupts = CreateConsoleInterrupts();
    const ConsoleInfo console = PrepareConsole();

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
        return line;
    };
    platform.interrupts = interrupts.get();
    return CliMain(std::vector<std::string>(argv + 1, argv + argc), platform);
}
