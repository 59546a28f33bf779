// list: every connected device, one line each (or a JSON array).
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/cli/Instrument.h"
#include "app/cli/Report.h"
#include "app/cli/commands/Commands.h"
#include "common/FailureCauses.h"
#include "common/Texts.h"
#include "log/RunLog.h"
#include "protocol/InstrumentCommands.h"
#include "usb/CommandChannel.h"

namespace galyx {
namespace {

using Json = nlohmann::ordered_json;

// A line of the table.
std::string ListRow(const std::string& location, const std::string& serial, const std::string& mode,
                    const std::string& version, const std::string& note) {
    // The widths are minimums: a longer value pushes the rest of its row to the right, and
    // snprintf cuts a row after 199 characters.
    char line[200];
    std::snprintf(line, sizeof line, "%-24s %-16s %-12s %-8s %s", location.c_str(), serial.c_str(), mode.c_str(),
                  version.c_str(), note.c_str());
    return line;
}

}  // namespace

// An empty reason means that the bus can be used. Otherwise the sentence goes to the log, if there
// is one, and to the error stream, and the calling command leaves with kCliCannotStart.
bool UsbUnusable(const CliPlatform& p) {
    const std::string reason = p.bus->UnusableReason();
    if (reason.empty()) return false;
    const std::string text = std::string(texts::kUsbUnusablePrefix) + reason + ".";
    if (p.log) p.log->Write(text);
    *p.err << text << '\n';
    return true;
}

// Fills the JSON array and the table rows side by side and chooses between them only when
// printing. Application-mode devices come first and are asked for their version; those in the
// bootloader follow and are listed without being opened.
int ListCommand(CommandRun& run, bool json) {
    const CliPlatform& p = run.platform;
    if (UsbUnusable(p)) return kCliCannotStart;
    Json all = Json::array();
    const std::string bundle = causes::VersionText(run.manifest.bundleVersion);
    std::vector<std::string> lines;
    // One device: its object in the JSON and its line in the table.
    auto add = [&](const FoundDevice& device, const char* mode, std::optional<FirmwareVersion> version,
                   std::optional<bool> needs, const std::string& versionColumn, const char* note) {
        Json o;
        o["location"] = device.location;
        o["serial"] = SerialJson(device.serial);
        o["mode"] = mode;
        // Null means not known, which is different from a false in needs_update: the device did
        // not answer or is in its bootloader.
        o["version"] = version ? Json(causes::VersionText(*version)) : Json(nullptr);
        o["needs_update"] = needs ? Json(*needs) : Json(nullptr);
        o["bundle"] = bundle;
        all.push_back(o);
        // The dash holds the place of an empty column in the table; the JSON object does not get
        // it.
        lines.push_back(ListRow(device.location.empty() ? "-" : device.location,
                                device.serial.empty() ? "-" : device.serial, mode, versionColumn, note));
    };
    for (const FoundDevice& device : ListDevices(*p.bus, ApplicationMode)) {
        CommandChannel link;
        link.OpenChannel(*p.bus, device.path, OpenShare::Exclusive);
        FirmwareVersion version = 0;
        // The query runs only on an open channel, so a device that cannot be opened is listed just
        // like one that stays silent.
        const bool answered = link.IsChannelOpen() && QueryFirmwareVersion(link, version);
        link.CloseChannel();
        if (!answered) {
            add(device, "application", std::nullopt, std::nullopt, "?", "does not answer");
            continue;
        }
        const bool needs = NeedsUpdate(version, run.manifest.bundleVersion);
        add(device, "application", version, needs, causes::VersionText(version),
            needs ? "needs the update" : "up to date");
    }
    for (const FoundDevice& device : ListDevices(*p.bus, Bootloader))
        add(device, "bootloader", std::nullopt, std::nullopt, "-",
            "waits in its bootloader (recover installs the firmware)");
    const bool found = !lines.empty();
    std::ostream& out = *p.out;
    if (json) {
        // With nothing connected this prints an empty array, so the output is still valid JSON;
        // the sentence for that case belongs to the table form.
        out << all.dump(2) << '\n';
    } else if (!found) {
        out << kNoneConnected << '\n';
    } else {
        // The header goes through ListRow too, which keeps its titles above their columns.
        out << ListRow("LOCATION", "SERIAL", "MODE", "VERSION", "BUNDLE " + bundle) << '\n';
        for (const std::string& line : lines) out << line << '\n';
    }
    return found ? kCliUpdated : kCliNothingToDo;
}

}  // namespace galyx
