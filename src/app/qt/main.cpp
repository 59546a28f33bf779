// galyx-updater: the product. No arguments, the real USB bus, the bundle
// linked into this executable.
#include <QApplication>

#include "app/qt/QtUpdaterWindow.h"
#include "bundle/AppDataFolder.h"
#include "bundle/EmbeddedArchive.h"
#include "common/TickSource.h"
#include "history/History.h"
#include "log/RunLog.h"
#include "usb/SystemDeviceBus.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    galyx::SystemTickSource ticks;
    std::unique_ptr<galyx::IDeviceBus> bus = galyx::CreateSystemDeviceBus();

    galyx::UpdaterPlatform platform;
    platform.ticks = &ticks;
    platform.bus = bus.get();
    platform.archive = galyx::EmbeddedArchive();
    // Each note's address goes to one of the queries below, so both queries must have run before
    // FolderNotes reads the pair.
    std::string dataNote, stateNote;
    platform.appDataFolder = galyx::QueryAppDataFolder(&dataNote);
    galyx::RunLog log(galyx::QueryLogFile(&stateNote));
    platform.log = &log;
    platform.folderNotes = galyx::FolderNotes({dataNote, stateNote});
    platform.historyFile = galyx::QueryHistoryFile();

    {
        // The platform carries bare pointers to the tick source, bus and log. The inner block ends
        // the window first, while all three and the QApplication still exist.
        galyx::QtUpdaterWindow window(platform);
        window.Run();
    }
    return 0;
}
