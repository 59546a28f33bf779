/*
 * Turns the state of the instruments into terminal frames, result lines, JSON and closing advice,
 * written to the platform's two output streams. Render is meant to be called again and again: it
 * first reports instruments that have newly ended, then builds rows for those in progress and
 * passes them to the live display, which returns the bytes to write. The reported flag on an
 * instrument keeps a later call from giving its line twice. Close belongs before the closing
 * output, since text written into a drawn block would upset the display's cursor moves.
 */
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

// Keeps a reference, not a copy: the platform must outlive the report.
Report::Report(const CliPlatform& platform) : p_(platform) {}

// An up-to-date result reads the version before without a check, so whoever sets that result must
// have filled it in. A pending instrument gives an empty string.
std::string Report::ResultText(const Instrument& inst) const {
    const std::string took = " (" + Duration(inst.endTick - inst.startTick) + ")";
    switch (inst.result) {
        case Instrument::Result::UpToDate:
            return "up to date (" + causes::VersionText(*inst.before) + ")";
        case Instrument::Result::Updated: {
            // No version before means the update began with the device in its bootloader, so that
            // word takes the version's place.
            const std::string from = inst.before ? causes::VersionText(*inst.before) : std::string("bootloader");
            if (inst.verified) return "updated " + from + " -> " + causes::VersionText(inst.after) + ", checked" + took;
            return "updated " + from + ", not confirmed: " +
                   (inst.interrupted ? "stopped before it answered after its reset" : "it did not answer after its reset") +
                   took;
        }
        case Instrument::Result::Failed:
            // An end tick of 0 counts as no end time, and the duration is left out. Otherwise
            // 125000 ms between the ticks reads " (2:05)".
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

// The first call fixes whether the display draws a block or plain lines, for as long as the report
// lives. The json flag must therefore be set before the first Render, Close or Stopping.
LiveDisplay& Report::Display() {
    if (!display_) display_.emplace(Live());
    return *display_;
}

void Report::Stopping(int interrupts, const std::string& text) {
    interrupts_ = interrupts;
    if (!Live()) {
        Err() << text << '\n' << std::flush;
        return;
    }
    // The text is queued instead of written, because the cursor rests inside the drawn block. The
    // flag lets the next Render pass the display's minimum interval between frames, so the text
    // appears with that call.
    Display().AddResult(text);
    redrawNow_ = true;
}

void Report::Reported(Instrument& inst) {
    // Its line is printed once; in watch it counts, and it leaves.
    inst.reported = true;
    // This count advances outside watch too, where the status line shows it; the three separate
    // tallies below are kept for watch alone.
    ++finished_;
    if (!watching) return;
    if (inst.result == Instrument::Result::Updated) ++updated;
    if (inst.result == Instrument::Result::Failed) ++failed;
    if (inst.result == Instrument::Result::UpToDate) ++upToDate;
    // Name and outcome are stored by value, so the closing summary does not depend on the
    // instrument still being there.
    if (!NextStep(inst.Ended(), p_.programName).empty()) needing_.push_back({inst.Name(), inst.Ended()});
}

std::vector<LiveRow> Report::Rows(const std::vector<std::unique_ptr<Instrument>>& instruments) const {
    std::vector<LiveRow> rows;
    const std::uint32_t now = p_.ticks->GetTickCount();
    for (const auto& inst : instruments) {
        // Ended instruments have no row, nor do those that are neither started nor queued.
        if (inst->result != Instrument::Result::Pending || (!inst->started && !inst->queued)) continue;
        LiveRow row;
        row.name = inst->Name();
        row.elapsedMs = inst->started ? now - inst->startTick : 0;
        // The controller is read only once the instrument has started; a queued one is given the
        // waiting phase and an elapsed time of 0.
        const UpdatePhase phase = inst->started ? inst->controller->Status().phase : UpdatePhase::WaitingForTurn;
        row.phase = inst->started ? PhaseOf(*inst->controller) : "waiting for its turn";
        switch (phase) {
            case UpdatePhase::WaitingForTurn: row.state = LiveState::Waiting; break;
            case UpdatePhase::Restarting: row.state = LiveState::Restarting; break;
            case UpdatePhase::Programming: row.state = LiveState::Programming; break;
            case UpdatePhase::Checking: row.state = LiveState::Checking; break;
            default: row.state = LiveState::Copying; break;
        }
        // Not yet in a phase: a line on a terminal, none among plain lines.
        if (row.phase.empty() && Live()) row.phase = "starting";
        // The waits fill the bar as time passes; a phase that counts bytes shows its share.
        row.percent = inst->started && phase != UpdatePhase::WaitingForTurn ? inst->percent : -1;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Queued instruments have rows too, so they count as running. Three rows and two finished give "3
// running, 2 finished; Ctrl-C: stop before the restart", or the milder ending while a recovery is
// busy.
std::string Report::StatusLine(const std::vector<LiveRow>& rows, bool recovering) const {
    // Short enough for 80 columns: the counts, and what Ctrl-C does now (once
    // pressed, what it is doing comes first).
    std::string counts = std::to_string(rows.size()) + " running, ";
    if (watching) {
        counts += std::to_string(updated) + " updated, " + std::to_string(failed) + " failed, " +
                  std::to_string(upToDate) + " up to date";
    } else {
        counts += std::to_string(finished_) + " finished";
    }
    if (interrupts_ == 1) return "stopping (Ctrl-C again: at once); " + counts;
    if (interrupts_ > 1) return "stopping at once; " + counts;
    if (rows.empty()) return watching ? counts + "; Ctrl-C ends" : counts;
    return counts + (recovering ? "; Ctrl-C: no other begins" : "; Ctrl-C: stop before the restart");
}

void Report::Render(std::vector<std::unique_ptr<Instrument>>& instruments, bool force) {
    LiveDisplay& display = Display();
    // Finished instruments get their line once: in watch as each ends (JSON
    // lines too), otherwise in the run's JSON at its end.
    for (auto& inst : instruments) {
        if (inst->result == Instrument::Result::Pending || inst->reported) continue;
        if (json) {
            // Left unmarked here, so the finished count stays as it is and PrintJson gives the
            // result later.
            if (!watching) continue;
            Reported(*inst);
            Out() << ResultJson(*inst).dump() << '\n' << std::flush;
            continue;
        }
        // Counted before printing, so the running totals in brackets already include this
        // instrument.
        Reported(*inst);
        if (Live()) {
            display.AddResult(ResultLine(*inst));
            continue;
        }
        Out() << ResultLine(*inst);
        if (watching) Out() << "  [" << updated << " updated, " << failed << " failed, " << upToDate << " up to date]";
        Out() << '\n' << std::flush;
    }
    // Built after the results are handed over, so an instrument leaves the block in the same frame
    // that prints its line.
    const std::vector<LiveRow> rows = Rows(instruments);
    if (Live()) {
        const bool recovering = std::any_of(instruments.begin(), instruments.end(),
                                            [](const auto& i) { return i->recovery && i->Busy(); });
        display.SetNotice(StatusLine(rows, recovering));
        const TerminalSize size = p_.terminalSize ? p_.terminalSize() : TerminalSize{};
        // A frame that comes too soon is returned empty; queued result lines then stay in the
        // display until a later frame or Finish.
        const std::string frame = display.Frame(size, rows, p_.ticks->GetTickCount(), force || redrawNow_);
        redrawNow_ = false;
        if (!frame.empty()) Out() << frame << std::flush;
        return;
    }
    // Plain progress lines: beside JSON or watch's result lines, on standard error.
    const std::string lines = display.Frame({}, rows, p_.ticks->GetTickCount(), force);
    std::ostream& to = json || watching ? Err() : Out();
    if (!lines.empty()) to << lines << std::flush;
}

void Report::Close(std::vector<std::unique_ptr<Instrument>>& instruments) {
    // Forced, so the last results and progress are not held back by the frame interval.
    Render(instruments, true);
    const std::string rest = Display().Finish();
    if (!rest.empty()) Out() << rest << std::flush;
}

Report::Json Report::ResultJson(const Instrument& inst) const {
    Json o;
    o["location"] = inst.device.location;
    o["serial"] = SerialJson(inst.device.serial);
    o["version_before"] = inst.before ? Json(causes::VersionText(*inst.before)) : Json(nullptr);
    // A version of 0 stands for unknown and becomes null.
    o["version_after"] = inst.after != 0 ? Json(causes::VersionText(inst.after)) : Json(nullptr);
    switch (inst.result) {
        case Instrument::Result::Updated: o["result"] = "updated"; break;
        case Instrument::Result::UpToDate: o["result"] = "up-to-date"; break;
        default: o["result"] = "failed"; break;
    }
    o["verified"] = inst.verified;
    o["error"] = inst.result == Instrument::Result::Failed ? Json(inst.error) : Json(nullptr);
    o["ended"] = Iso8601(inst.endedAt);
    // Seconds to one decimal: 12345 ms is 123.45 tenths, rounded to 123, giving 12.3.
    o["duration_s"] = std::round((inst.endTick - inst.startTick) / 100.0) / 10.0;
    o["interrupted"] = inst.interrupted;
    o["state"] = inst.state ? Json(*inst.state) : Json(nullptr);
    return o;
}

void Report::PrintJson(const std::vector<std::unique_ptr<Instrument>>& instruments) {
    // Made an array explicitly, so a run without instruments prints [] and not null.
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

// Uses the list gathered by Reported, which is filled only in watch.
void Report::Summary() { Summary(needing_); }

void Report::Summary(const std::vector<Finished>& finished) {
    // Each instrument that needs something, with its next step; those waiting
    // in their bootloader share one command when there are several.
    std::vector<const Finished*> waiting;
    for (const Finished& f : finished) {
        // Only failed updates are grouped; one that ended otherwise keeps its own next step even
        // in this state.
        if (f.update.state && *f.update.state == "bootloader" && f.update.result == EndedUpdate::Result::Failed) {
            waiting.push_back(&f);
            continue;
        }
        const std::string next = NextStep(f.update, p_.programName);
        if (!next.empty()) Err() << "needs attention: " << f.name << ": " << next << '\n';
    }
    // A single waiting device gets its own step, which can be more specific than the shared
    // command. Either form comes after the other instruments' lines.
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
    // Lists the bootloader devices on the bus at this moment and keeps those the fleet's claims do
    // not cover.
    const std::vector<FoundDevice> unowned = fleet.Claims().Unowned(ListDevices(*p_.bus, Bootloader));
    std::string names;
    for (const FoundDevice& d : unowned) {
        if (p_.log) p_.log->Write("still waits in its bootloader, not this run's: " + NameOf(d));
        names += (names.empty() ? "" : ", ") + NameOf(d);
    }
    if (unowned.size() == 1) {
        const FoundDevice& d = unowned.front();
        // Without a location the option is dropped, as an empty one would select nothing useful;
        // the location is quoted because it may contain spaces.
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
