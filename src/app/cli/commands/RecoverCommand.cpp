// recover: programs the firmware into devices waiting in their bootloader.
#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/cli/Fleet.h"
#include "app/cli/Report.h"
#include "app/cli/commands/Commands.h"

namespace galyx {

// Narrows the waiting devices down in steps: by location, then by the user's answer. What is left
// goes into the fleet, whose loop does the programming. Nothing is added to the fleet before the
// checks that can still refuse the command.
int RecoverCommand(CommandRun& run, const CliCommand& command) {
    const CliPlatform& p = run.platform;
    Fleet& fleet = run.fleet;
    if (UsbUnusable(p)) return kCliCannotStart;
    std::vector<FoundDevice> waiting = ListDevices(*p.bus, Bootloader);
    if (command.location) {
        // Only the user's spelling is lowered; the device's location is compared as it stands.
        const std::string wanted = Lowered(*command.location);
        std::erase_if(waiting, [&](const FoundDevice& d) { return d.location != wanted; });
    }
    if (waiting.empty()) {
        *p.err << "no device waits in its bootloader" << (command.location ? " at \"" + *command.location + "\"" : "")
               << '\n';
        return kCliNothingToDo;
    }
    if (!command.yes && !p.inIsTerminal) {
        *p.err << "galyx-updater-cli: recover asks before it installs anything; standard input is not a terminal, "
                  "so give --yes\n"
               << kCliUsage;
        return kCliUsageError;
    }
    std::vector<Instrument*> chosen;
    for (const FoundDevice& device : waiting) {
        if (!command.yes) {
            *p.out << "Install the firmware on the device in its bootloader at " << NameOf(device) << "? [y/N] "
                   << std::flush;
            // No reader or the end of the input counts as No, and so does anything but y or yes in
            // either case.
            const std::optional<std::string> answer = p.readLine ? p.readLine() : std::nullopt;
            const std::string a = answer ? Lowered(*answer) : "";
            if (a != "y" && a != "yes") continue;
        }
        // These pointers are used until the end of the command, so an instrument must keep its
        // place while further ones are added.
        chosen.push_back(&fleet.Add(device));
    }
    if (chosen.empty()) return kCliNothingToDo;
    // Listed afresh, because devices may have come or gone while the questions were open.
    const std::vector<FoundDevice> present = ListDevices(*p.bus, Bootloader);
    const std::vector<FoundDevice> presentApp = ListDevices(*p.bus, ApplicationMode);
    // The check after the reset finds each instrument by its location; without
    // one that tells them apart they are programmed one at a time.
    fleet.takeTurns = chosen.size() > 1 && std::any_of(chosen.begin(), chosen.end(), [&](const Instrument* i) {
                          // One location that cannot be used is enough to make all of the chosen
                          // ones take turns; a single device has nobody to wait for.
                          return !LocationUsable(i->device.location, presentApp, present);
                      });
    for (Instrument* inst : chosen) {
        if (fleet.takeTurns) {
            fleet.Queue(*inst);
        } else {
            fleet.StartRecovery(*inst);
        }
    }
    fleet.CatchingInterrupts([&] { fleet.RunUntilDone(); });
    fleet.Step();
    run.report.Close(fleet.Instruments());
    run.report.Summary(fleet.Instruments());
    // Whatever did not reach Updated counts as failed, also an instrument that an interrupt kept
    // from starting.
    const bool anyFailed = std::any_of(chosen.begin(), chosen.end(), [](const Instrument* i) {
        return i->result != Instrument::Result::Updated;
    });
    return anyFailed || fleet.Interrupts() > 0 ? kCliFailed : kCliUpdated;
}

}  // namespace galyx
