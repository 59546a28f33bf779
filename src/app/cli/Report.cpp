#include "app/cli/Report.h"

#include <algorithm>
#include <cmath>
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

std::string Report::ResultLine(const Instrument& inst) const {
    std::string line = Iso8601(inst.endedAt) + " " + inst.Name() + ": " + ResultText(inst);
    const std::string next = NextStep(inst.Ended(), p_.programName);
    if (!next.empty()) line += "; " + next;
    return line;
}

void Report::RenderPlain(Instrument& inst, std::ostream& to) {
    const std::string name = inst.Name();
    if (inst.result != Instrument::Result::Pending) {
        if (inst.reported) return;
        inst.reported = true;
        to << ResultLine(inst);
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
            if (!NextStep(inst->Ended(), p_.programName).empty()) needing_.push_back({inst->Name(), inst->Ended()});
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
    o["ended"] = Iso8601(inst.endedAt);
    o["duration_s"] = std::round((inst.endTick - inst.startTick) / 100.0) / 10.0;
    o["interrupted"] = inst.interrupted;
    o["state"] = inst.state ? Json(*inst.state) : Json(nullptr);
    return o;
}

void Report::PrintJson(const std::vector<std::unique_ptr<Instrument>>& instruments) {
    Json results = Json::array();
    for (const auto& inst : instruments) results.push_back(ResultJson(*inst));
    Out() << results.dump(2) << '\n';
}

void Report::Summary(const std::vector<std::unique_ptr<Instrument>>& instruments) {
    std::vector<Finished> finished;
    for (const auto& inst : instruments)
        if (inst->result != Instrument::Result::Pending) finished.push_back({inst->Name(), inst->Ended()});
    Summary(finished);
}

void Report::Summary() { Summary(needing_); }

void Report::Summary(const std::vector<Finished>& finished) {
    // Each instrument that needs something, with its next step; those waiting
    // in their bootloader share one command when there are several.
    std::vector<const Finished*> waiting;
    for (const Finished& f : finished) {
        if (f.update.state && *f.update.state == "bootloader" && f.update.result == EndedUpdate::Result::Failed) {
            waiting.push_back(&f);
            continue;
        }
        const std::string next = NextStep(f.update, p_.programName);
        if (!next.empty()) Err() << "needs attention: " << f.name << ": " << next << '\n';
    }
    if (waiting.size() == 1) {
        Err() << "needs attention: " << waiting[0]->name << ": " << NextStep(waiting[0]->update, p_.programName)
              << '\n';
    } else if (waiting.size() > 1) {
        std::string names;
        for (const Finished* f : waiting) names += (names.empty() ? "" : ", ") + f->name;
        Err() << "needs attention: " << names << ": they wait in their bootloader: " << p_.programName
              << " recover --all --yes\n";
    }
}

void Report::Unowned(Fleet& fleet) {
    const std::vector<FoundDevice> unowned = fleet.Claims().Unowned(ListDevices(*p_.bus, Bootloader));
    std::string names;
    for (const FoundDevice& d : unowned) {
        if (p_.log) p_.log->Write("still waits in its bootloader, not this run's: " + NameOf(d));
        names += (names.empty() ? "" : ", ") + NameOf(d);
    }
    if (unowned.size() == 1) {
        const FoundDevice& d = unowned.front();
        const std::string where = d.location.empty() ? std::string() : " --location \"" + d.location + "\"";
        Err() << "a device waits in its bootloader at " << names
              << " that is none of this run's instruments and was not touched; if it is a VARNEX gaLyx, "
              << p_.programName << " recover" << where << " installs the firmware\n";
    } else if (unowned.size() > 1) {
        Err() << "devices wait in their bootloader at " << names
              << " that are none of this run's instruments and were not touched; if they are VARNEX gaLyx, "
              << p_.programName << " recover --all --yes installs the firmware\n";
    }
}

}  // namespace galyx
