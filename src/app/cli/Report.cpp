#include "app/cli/Report.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "app/cli/Fleet.h"
#include "common/FailureCauses.h"
#include "log/RunLog.h"

namespace galyx {

nlohmann::ordered_json SerialJson(const std::string& serial) {
    return serial.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(serial);
}

Report::Report(const CliPlatform& platform) : p_(platform) {}

void Report::Notice(const std::string& text) { Err() << text << '\n'; }

std::string Report::ResultText(const Instrument& inst) const {
    const std::string took = " (" + Duration(inst.endTick - inst.startTick) + ")";
    switch (inst.result) {
        case Instrument::Result::UpToDate:
            return "up to date (" + causes::VersionText(*inst.before) + ")";
        case Instrument::Result::Updated: {
            const std::string from = inst.before ? causes::VersionText(*inst.before) : std::string("bootloader");
            if (inst.verified) return "updated " + from + " -> " + causes::VersionText(inst.after) + ", checked" + took;
            return "updated " + from + ", not confirmed: it did not answer after its reset" + took;
        }
        case Instrument::Result::Failed:
            return "failed: " + inst.error + (inst.endTick ? took : std::string());
        case Instrument::Result::Pending:
            break;
    }
    return "";
}

void Report::RenderPlain(Instrument& inst, std::ostream& to) {
    const std::string name = inst.Name();
    if (inst.result != Instrument::Result::Pending) {
        if (inst.reported) return;
        inst.reported = true;
        to << name << ": " << ResultText(inst);
        if (watching) to << "  [" << updated << " updated, " << failed << " failed, " << upToDate << " up to date]";
        to << '\n' << std::flush;
        return;
    }
    if (!inst.started) {
        if (inst.queued && inst.lastPhase.empty()) {
            inst.lastPhase = "waiting for its turn";
            to << name << ": " << inst.lastPhase << '\n' << std::flush;
        }
        return;
    }
    const std::string phase = PhaseOf(*inst.controller);
    if (phase.empty()) return;
    const int decile = inst.percent / 10;
    if (phase != inst.lastPhase) {
        inst.lastPhase = phase;
        inst.lastDecile = decile;
        to << name << ": " << phase << '\n' << std::flush;
        return;
    }
    // Every tenth passed, also when progress comes in one lump.
    for (int d = inst.lastDecile + 1; d <= decile; ++d) to << name << ": " << phase << ' ' << d * 10 << "%\n";
    if (decile > inst.lastDecile) to << std::flush;
    inst.lastDecile = std::max(inst.lastDecile, decile);
}

void Report::RenderLive(std::vector<std::unique_ptr<Instrument>>& instruments) {
    // One line per instrument, drawn again in place.
    std::ostream& to = Out();
    if (liveLines_ > 0) to << "\x1b[" << liveLines_ << "F";
    std::size_t lines = 0;
    for (auto& inst : instruments) {
        if (!inst->started && !inst->queued && inst->result == Instrument::Result::Pending) continue;
        to << "\x1b[2K" << inst->Name() << "  ";
        if (inst->result != Instrument::Result::Pending) {
            to << ResultText(*inst);
        } else {
            const std::string phase = inst->queued ? "waiting for its turn" : PhaseOf(*inst->controller);
            char progress[64];
            std::snprintf(progress, sizeof progress, "%-20s %3d%%  %s", phase.c_str(), inst->percent,
                          Duration(p_.ticks->GetTickCount() - inst->startTick).c_str());
            to << progress;
        }
        to << '\n';
        ++lines;
    }
    liveLines_ = lines;
    to << std::flush;
}

void Report::Render(std::vector<std::unique_ptr<Instrument>>& instruments) {
    if (watching) {
        // A bench runs for hours: finished instruments get their line and leave.
        for (auto& inst : instruments) {
            if (inst->result == Instrument::Result::Pending || inst->reported) continue;
            if (inst->result == Instrument::Result::Updated) ++updated;
            if (inst->result == Instrument::Result::Failed) ++failed;
            if (inst->result == Instrument::Result::UpToDate) ++upToDate;
            if (json) {
                inst->reported = true;
                Out() << ResultJson(*inst).dump() << '\n' << std::flush;
            } else {
                RenderPlain(*inst, Out());
            }
        }
        for (auto& inst : instruments)
            if (inst->result == Instrument::Result::Pending) RenderPlain(*inst, Err());
        return;
    }
    if (json) {
        for (auto& inst : instruments)
            if (inst->result == Instrument::Result::Pending) RenderPlain(*inst, Err());
        return;
    }
    if (p_.outIsTerminal) {
        RenderLive(instruments);
        return;
    }
    for (auto& inst : instruments) RenderPlain(*inst, Out());
}

Report::Json Report::ResultJson(const Instrument& inst) const {
    Json o;
    o["location"] = inst.device.location;
    o["serial"] = SerialJson(inst.device.serial);
    o["version_before"] = inst.before ? Json(causes::VersionText(*inst.before)) : Json(nullptr);
    o["version_after"] = inst.after != 0 ? Json(causes::VersionText(inst.after)) : Json(nullptr);
    switch (inst.result) {
        case Instrument::Result::Updated: o["result"] = "updated"; break;
        case Instrument::Result::UpToDate: o["result"] = "up-to-date"; break;
        default: o["result"] = "failed"; break;
    }
    o["verified"] = inst.verified;
    o["error"] = inst.result == Instrument::Result::Failed ? Json(inst.error) : Json(nullptr);
    return o;
}

void Report::PrintJson(const std::vector<std::unique_ptr<Instrument>>& instruments) {
    Json results = Json::array();
    for (const auto& inst : instruments) results.push_back(ResultJson(*inst));
    Out() << results.dump(2) << '\n';
}

void Report::LeftOver(const std::vector<std::unique_ptr<Instrument>>& instruments) {
    for (const auto& inst : instruments) {
        // Restarted (or found in its bootloader) and not back in application
        // mode: it waits in its bootloader for recover.
        const bool left = inst->result == Instrument::Result::Failed && inst->started && inst->after == 0 &&
                          (inst->controller->restartSent || inst->recovery);
        if (!left) continue;
        const std::string& location = inst->device.location;
        Err() << "may wait in its bootloader: " << inst->Name() << "; " << p_.programName << " recover"
              << (location.empty() ? "" : " --location \"" + location + "\"") << " installs the firmware\n";
    }
}

void Report::Unowned(Fleet& fleet) {
    for (const FoundDevice& d : fleet.Claims().Unowned(ListDevices(*p_.bus, Bootloader))) {
        const std::string where = d.location.empty() ? std::string() : " --location \"" + d.location + "\"";
        if (p_.log) p_.log->Write("still waits in its bootloader, not this run's: " + NameOf(d));
        Err() << "a device waits in its bootloader at " << NameOf(d)
              << " that is none of this run's instruments and was not touched; if it is a VARNEX gaLyx, "
              << p_.programName << " recover" << where << " installs the firmware\n";
    }
}

}  // namespace galyx
