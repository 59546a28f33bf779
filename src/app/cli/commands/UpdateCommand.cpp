// update: the first instrument that needs the update, one by location, or all
// of them side by side.
#include <algorithm>
#include <ostream>
#include <vector>

#include "app/cli/Fleet.h"
#include "app/cli/Report.h"
#include "app/cli/commands/Commands.h"
#include "log/RunLog.h"

namespace galyx {
namespace {

constexpr unsigned kPollTimerId = 1;
constexpr std::uint32_t kPollPeriodMs = 1000;

// A bench may start the command before the instrument is plugged in: false
// when Ctrl-C ended the wait.
bool WaitForAnInstrument(CommandRun& run, unsigned seconds) {
    const CliPlatform& p = run.platform;
    if (seconds == 0 || !ListDevices(*p.bus, ApplicationMode).empty()) return true;
    *p.err << "waiting up to " << seconds << " s for an instrument\n";
    ConsoleLoop& loop = run.fleet.Loop();
    const std::uint32_t since = p.ticks->GetTickCount();
    bool appeared = false;
    loop.SetTimer(&run, kPollTimerId, kPollPeriodMs, [&] { appeared = !ListDevices(*p.bus, ApplicationMode).empty(); });
    loop.Run(
        [&] {
            return appeared || run.fleet.Interrupts() > 0 || p.ticks->GetTickCount() - since >= seconds * 1000u;
        },
        [] { return 0; });
    loop.KillTimer(&run, kPollTimerId);
    return run.fleet.Interrupts() == 0;
}

}  // namespace

int UpdateCommand(CommandRun& run, const CliCommand& command) {
    const CliPlatform& p = run.platform;
    Fleet& fleet = run.fleet;
    Report& report = run.report;
    report.json = command.json;
    if (UsbUnusable(p)) return kCliCannotStart;
    fleet.RecordWaiting();
    if (!WaitForAnInstrument(run, command.waitSeconds)) return kCliFailed;

    const std::vector<FoundDevice> present = ListDevices(*p.bus, ApplicationMode);
    const std::vector<FoundDevice> presentBootloaders = ListDevices(*p.bus, Bootloader);
    fleet.RecordWaiting();
    std::vector<Instrument*> chosen;
    for (const FoundDevice& device : present) {
        if (command.location && Lowered(*command.location) != device.location) continue;
        Instrument& inst = fleet.Add(device);
        if (!fleet.Query(inst)) continue;
        chosen.push_back(&inst);
        if (!command.all && !command.location) break;  // the first that needs it, as the window takes
    }
    auto& instruments = fleet.Instruments();
    if (command.location && instruments.empty()) {
        *p.err << "no instrument in application mode at \"" << *command.location << "\"\n";
        return kCliNothingToDo;
    }
    // Several instruments restart side by side only when each one's bootloader
    // can be told from the others' by its location.
    fleet.takeTurns = chosen.size() > 1 && std::any_of(chosen.begin(), chosen.end(), [&](const Instrument* i) {
                          return !LocationUsable(i->device.location, present, presentBootloaders);
                      });
    for (Instrument* inst : chosen) fleet.Start(*inst);
    if (fleet.takeTurns && p.log)
        p.log->Write("locations do not tell the instruments apart: their bootloader phases run one at a time");
    const bool waiting = !presentBootloaders.empty();
    fleet.CatchingInterrupts([&] { fleet.RunUntilDone(); });
    fleet.Step();
    report.Close(instruments);

    if (report.json) report.PrintJson(instruments);
    report.Summary(instruments);
    if (!instruments.empty()) report.Unowned(fleet);
    if (instruments.empty()) {
        *p.err << kNoneConnected
               << (waiting ? "; a device waits in its bootloader: " + p.programName + " recover installs the firmware"
                           : std::string())
               << '\n';
        return kCliNothingToDo;
    }
    if (fleet.Interrupts() > 0) return kCliFailed;
    const bool anyChosenFailed = std::any_of(chosen.begin(), chosen.end(), [](const Instrument* i) {
        return i->result != Instrument::Result::Updated;
    });
    // Instruments that could not be asked count when they were meant: all of
    // them, or the one named; the window's way passes them over.
    const bool meant = command.all || command.location;
    const bool anyUnreachable = std::any_of(instruments.begin(), instruments.end(), [](const auto& i) {
        return i->result == Instrument::Result::Failed && !i->started;
    });
    if (anyChosenFailed || (anyUnreachable && (meant || chosen.empty()))) return kCliFailed;
    return chosen.empty() ? kCliNothingToDo : kCliUpdated;
}

}  // namespace galyx
