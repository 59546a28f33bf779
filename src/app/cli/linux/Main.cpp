// galyx-updater-cli: the console updater on the real USB bus with the bundle
// linked into this executable.
#include "app/cli/CliMain.h"
#include "app/cli/Interrupts.h"
#include "bundle/AppDataFolder.h"
#include "bundle/EmbeddedArchive.h"
#include "common/TickSource.h"
#include "history/History.h"
#include "log/RunLog.h"
#include "usb/SystemDeviceBus.h"

// Builds the parts that the platform only points to as locals before it, so they outlive the call
// of CliMain. The program's own name is left out of the arguments.
int main(int argc, char** argv) {
    using namespace galyx;
    SystemTickSource ticks;
    RealLoopTime loopTime(ticks);
    std::unique_ptr<IDeviceBus> bus = CreateSystemDeviceBus();
    std::string dataNote, stateNote;
    RunLog log(QueryLogFile(&stateNote));
    std::unique_ptr<IInterruptSource> interrupts = CreateConsoleInterrupts();
    CliPlatform platform = ConsolePlatform(*bus, ticks, loopTime, &log, interrupts.get());
    platform.archive = EmbeddedArchive();
    platform.appDataFolder = QueryAppDataFolder(&dataNote);
    platform.historyFile = QueryHistoryFile();
    // Has to follow the queries for the log file and the data folder, since these are given the
    // two notes to fill in.
    platform.folderNotes = FolderNotes({dataNote, stateNote});
    return CliMain(std::vector<std::string>(argv + 1, argv + argc), platform);
}
