// watch: the bench mode. Each instrument that needs the update is updated as
// soon as it is connected, until Ctrl-C.
#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "app/cli/Fleet.h"
#include "app/cli/Report.h"
#include "app/cli/commands/Commands.h"

namespace galyx {
namespace {

constexpr unsigned kPollTimerId = 1;
constexpr std::uint32_t kPollPeriodMs = 1000;

// Looks at the bus once: every application-mode device not yet handled is
// asked, and updated when it needs it.
void Poll(const CliPlatform& p, Fleet& fleet) {
    const std::vector<FoundDevice> app = ListDevices(*p.bus, ApplicationMode);
    const std::vector<FoundDevice> boot = ListDevices(*p.bus, Bootloader);
    std::set<std::string> here;
    for (const FoundDevice& d : app) here.insert(IdentityOf(d));
    for (const FoundDevice& d : boot) here.insert(IdentityOf(d));
    // Unplugged: handled again when it comes back.
    std::erase_if(fleet.settled, [&](const std::string& key) { return here.count(key) == 0; });
    if (fleet.Interrupts() > 0) return;
    const auto& instruments = fleet.Instruments();
    const auto busy = [&](auto&& test) {
        return std::any_of(instruments.begin(), instruments.end(), [&](const auto& i) { return i->Busy() && test(*i); });
    };
    for (const FoundDevice& device : app) {
        const std::string key = IdentityOf(device);
        if (fleet.settled.count(key)) continue;
        if (busy([&](const Instrument& i) { return IdentityOf(i.device) == key; })) continue;
        // It may be an instrument in progress coming back from its reset:
        // it waits until that one's check has decided.
        if (busy([&](const Instrument& i) {
                return device.location.empty() ? i.InBootloaderPhase() : i.device.location == device.location;
            }))
            continue;
        fleet.settled.insert(key);
        // Once locations fail to tell instruments apart, restarts wait their turn.
        if (!LocationUsable(device.location, app, boot) ||
            busy([&](const Instrument& i) { return i.device.location == device.location; }))
            fleet.takeTurns = true;
        Instrument& inst = fleet.Add(device);
        if (!fleet.Query(inst)) continue;
        fleet.Start(inst);
    }
}

}  // namespace

int WatchCommand(CommandRun& run, bool json) {
    const CliPlatform& p = run.platform;
    Fleet& fleet = run.fleet;
    Report& report = run.report;
    report.json = json;
    report.watching = true;
    if (UsbUnusable(p)) return kCliCannotStart;
    fleet.RecordWaiting();
    *p.err << "watching for VARNEX gaLyx instruments; Ctrl-C ends\n";
    ConsoleLoop& loop = fleet.Loop();
    fleet.CatchingInterrupts([&] {
        Poll(p, fleet);
        loop.SetTimer(&run, kPollTimerId, kPollPeriodMs, [&] { Poll(p, fleet); });
        fleet.RunUntil([&] {
            // Finished instruments have been reported: let them go.
            auto& instruments = fleet.Instruments();
            std::erase_if(instruments, [&](auto& i) { return fleet.Release(i); });
            return fleet.Interrupts() > 0 && !fleet.AnyBusy();
        });
    });
    loop.KillTimer(&run, kPollTimerId);
    report.Close(fleet.Instruments());
    report.Summary();
    report.Unowned(fleet);
    *p.err << report.updated << " updated, " << report.failed << " failed, " << report.upToDate << " up to date\n";
    return report.failed > 0 ? kCliFailed : kCliUpdated;
}

}  // namespace galyx
