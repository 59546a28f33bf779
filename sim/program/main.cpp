// galyx-updater-sim: the updater against simulated instruments, in a window
// or (--console) on the terminal, for demonstration and automation.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <vector>

#include "Replugger.h"
#include "SimOptions.h"
#include "app/CgaLyxUpdaterDlg.h"
#include "app/cli/CliMain.h"
#include "app/cli/Interrupts.h"
#include "app/console/ConsoleHost.h"
#include "bundle/AppDataFolder.h"
#include "bundle/EmbeddedArchive.h"
#include "common/ProgramVersion.h"
#include "history/History.h"
#include "log/RunLog.h"
#include "sim/SimBus.h"
#include "sim/SimClock.h"

#ifdef GALYX_SIM_WITH_QT
#include <QApplication>
#include <QTimer>

#include "app/qt/QtUpdaterWindow.h"
#endif
#ifdef GALYX_SIM_WITH_WIN32
#include "app/win32/Win32Host.h"  // <windows.h> first

#include <commctrl.h>
#endif
#ifdef _WIN32
#include "common/windows/DllSearch.h"
#endif

namespace {

constexpr int kExitUsage = 64;

// Loads a whole file into bytes, replacing what was there. A file that cannot be opened gives
// false; an empty one gives true with no bytes.
bool ReadFile(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes) {
    // Binary mode keeps Windows from translating line ends, which would corrupt an archive.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

// Each front-end below gets the same clock, bus and archive. None has instruments at first: it
// stages the bundle, then calls back into plugAll with the version it found. Objects handed over
// by pointer, reference or span are locals of main declared before the front-end, so they outlive
// it.
int main(int argc, char** argv) {
    using namespace galyx;
#ifdef _WIN32
    RestrictDllSearchToSystemFolder();
#endif
    std::string error;
    const std::optional<sim::SimOptions> parsed = sim::ParseSimOptions(argc, argv, error);
    // Checked before help, so a command line that asks for both prints only the version.
    if (parsed && parsed->version) {
        std::cout << "galyx-updater-sim " << kProgramVersion << "\n";
        return 0;
    }
    // Help that was asked for goes to stdout, a bad option's message and the usage to stderr. Both
    // end with kExitUsage.
    if (!parsed || parsed->help) {
        if (!parsed) std::cerr << "galyx-updater-sim: " << error << "\n\n";
        (parsed ? std::cout : std::cerr) << sim::kSimUsage;
        return kExitUsage;
    }
    const sim::SimOptions& options = *parsed;

    std::vector<std::uint8_t> bundleBytes;
    // The span owns nothing. When a bundle file is given it points into bundleBytes, which
    // therefore must stay unchanged until the front-end is done.
    std::span<const std::uint8_t> archive = EmbeddedArchive();
    if (options.bundle) {
        if (!ReadFile(*options.bundle, bundleBytes)) {
            std::cerr << "galyx-updater-sim: cannot read " << options.bundle->string() << "\n";
            return kExitUsage;
        }
        archive = bundleBytes;
    }

    // Passing ec selects the file system overloads that report through it instead of throwing.
    std::error_code ec;
    // Filled only when the default folder is queried; with a folder given on the command line it
    // stays empty.
    std::string dataNote;
    std::filesystem::path appData =
        options.appData ? std::filesystem::absolute(*options.appData, ec) : QueryAppDataFolder(&dataNote);
    if (options.appData) std::filesystem::create_directories(appData, ec);

    // One clock for the updater's ticks and the instruments: a time scale
    // speeds both up alike.
    sim::RealSimClock clock(options.timeScale);
    sim::SimBus bus(clock);
    if (options.noLocation) bus.ReportNoLocations();
    bus.SetExchangeLatency(options.latencyMs);

    // Instruments are plugged in once the bundle is staged, so that after the
    // bootloader's reset they come back with the bundle's version.
    bool stateUnreadable = false;
    // Stays null unless a replug gap was given. It is declared out here, after the clock and the
    // bus it uses, so that it outlives plugAll and goes before them.
    std::unique_ptr<sim::Replugger> replugger;
    // The one place where instruments are created, shared by all three front-ends. It needs the
    // bundle's version, so it can run only after staging.
    auto plugAll = [&](FirmwareVersion bundleVersion) {
        for (int i = 0; i < options.instruments; ++i) {
            const auto [config, faults] = sim::InstrumentSetup(options, i, bundleVersion);
            auto instrument = std::make_shared<sim::SimInstrument>(clock, config, faults);
            // An instrument whose state cannot be read is still plugged in, with its configured
            // settings. The message waits until the front-end has ended.
            if (options.stateIn && !instrument->ReadState(sim::InstrumentStateFolder(*options.stateIn, i)))
                stateUnreadable = true;
            bus.Plug(instrument);
        }
        if (options.replugGapMs) {
            // bundleVersion is captured by value because it is a parameter of plugAll, which has
            // returned by the time the replugger asks for a fresh instrument.
            auto fresh = [&options, &clock, bundleVersion](int slot, int count) {
                auto [config, faults] = sim::InstrumentSetup(options, slot, bundleVersion);
                // Another instrument: a serial number after those of every one before it.
                if (!config.serial.empty()) config.serial = sim::SimSerial(options.instruments + count - 1);
                return std::make_shared<sim::SimInstrument>(clock, config, faults);
            };
            replugger = std::make_unique<sim::Replugger>(clock, bus, options.instruments, fresh,
                                                         *options.replugGapMs);
            replugger->Start();
        }
    };
    // The manifest is filled while the dialog initializes, so this must not be called earlier.
    auto plugInstruments = [&](const CgaLyxUpdaterDlg& dlg) { plugAll(dlg.manifest.bundleVersion); };

    std::optional<RunLog> log;
    if (options.logFile) log.emplace(std::filesystem::absolute(*options.logFile, ec));

    UpdaterPlatform platform;
    platform.ticks = &clock;
    platform.bus = &bus;
    platform.archive = archive;
    platform.appDataFolder = appData;
    // Points into the optional above, or is null when no log file was asked for.
    platform.log = log ? &*log : nullptr;
    platform.programName = "galyx-updater-sim";
    platform.folderNotes = FolderNotes({dataNote});
    platform.historyFile = options.historyFile ? std::filesystem::absolute(*options.historyFile, ec) : QueryHistoryFile();

    int exitCode = 0;
    if (options.cli) {
        // The console updater, with the same clock for its loop and the instruments.
        RealLoopTime loopTime(clock, options.timeScale);
        // The platform gets only a raw pointer to this, so it has to live until CliMain returns.
        std::unique_ptr<IInterruptSource> interrupts = CreateConsoleInterrupts();
        CliPlatform cli = ConsolePlatform(bus, clock, loopTime, platform.log, interrupts.get());
        cli.archive = archive;
        cli.appDataFolder = appData;
        cli.historyFile = platform.historyFile;
        cli.programName = "galyx-updater-sim cli";
        cli.folderNotes = platform.folderNotes;
        // This path has no dialog to read the version from; the manifest comes with the callback.
        cli.afterStaging = [&](const BundleManifest& manifest) { plugAll(manifest.bundleVersion); };
        exitCode = CliMain(options.cliArgs, cli);
    } else if (options.console) {
        ConsoleHost host(std::cout, isatty(STDOUT_FILENO) != 0, options.timeScale, options.answerYes);
        // Must be set before the dialog is constructed, because the constructor dereferences the
        // host to build its view.
        platform.host = &host;
        CgaLyxUpdaterDlg dlg(platform);
        exitCode = host.Run(dlg, [&] { plugInstruments(dlg); });
    } else {
#ifdef GALYX_SIM_WITH_QT
        QApplication app(argc, argv);
        QtUpdaterWindow window(platform, options.timeScale);
        // -1 means no outcome yet. ExitCodeFor gives a negative value for a text that stands for
        // no outcome, and such a box leaves the code alone. With several updates in one window the
        // last outcome counts.
        int lastCode = -1;
        window.messageBoxObserver = [&](const std::string& text, unsigned) {
            const int code = ConsoleHost::ExitCodeFor(text);
            if (code >= 0) lastCode = code;
        };
        if (window.Initialize()) {
            plugInstruments(window.Dialog());
            // The first turn of the event loop comes once the window is shown.
            if (options.closeWhenShown)
                QTimer::singleShot(0, &window, [&window] { window.Dialog().OnBnClickedCancel(); });
            window.Run();
        }
        // The outcome of the last update tried; 0 when the window was simply closed.
        exitCode = lastCode < 0 ? 0 : lastCode;
#elif defined(GALYX_SIM_WITH_WIN32)
        // Windows can create a dialog with common controls, such as a progress bar, only once
        // their classes are registered, so this comes before the host runs.
        INITCOMMONCONTROLSEX controls = {};
        controls.dwSize = sizeof controls;
        controls.dwICC = ICC_WIN95_CLASSES;
        InitCommonControlsEx(&controls);
        Win32Host host(GetModuleHandleW(nullptr), options.timeScale);
        platform.host = &host;
        CgaLyxUpdaterDlg dlg(platform);
        int lastCode = -1;
        // Keeps the last outcome as the Qt branch does: a box without an exit code changes
        // nothing, and a run without any outcome ends with 0.
        host.messageBoxObserver = [&](const std::string& text, unsigned) {
            const int code = ConsoleHost::ExitCodeFor(text);
            if (code >= 0) lastCode = code;
        };
        // The dialog stages the bundle inside Run; the instruments follow it.
        host.afterInit = [&] { plugInstruments(dlg); };
        host.Run(dlg);
        exitCode = lastCode < 0 ? 0 : lastCode;
#else
        std::cerr << "galyx-updater-sim: built without a window; use --console\n";
        return kExitUsage;
#endif
    }

    // Stopped before the states are written, since it exchanges instruments on the bus that the
    // loop below walks.
    if (replugger) replugger->Stop();
    if (stateUnreadable) std::cerr << "galyx-updater-sim: no saved state in " << options.stateIn->string() << "\n";
    if (options.stateOut) {
        // The bus is asked for one index after another until it returns null, so the loop does not
        // depend on the number given in the options.
        for (int i = 0; std::shared_ptr<sim::SimInstrument> instrument = bus.Instrument(i); ++i) {
            const std::filesystem::path dir = sim::InstrumentStateFolder(*options.stateOut, i);
            std::filesystem::create_directories(dir, ec);
            // A failed write is only reported; the exit code stays that of the update, and the
            // remaining instruments are still saved.
            if (!instrument->WriteState(dir))
                std::cerr << "galyx-updater-sim: cannot write the state to " << dir.string() << "\n";
        }
    }
    return exitCode;
}
