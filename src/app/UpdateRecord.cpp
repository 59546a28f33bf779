/*
 * Turns an ended update into what people read: a history record, a word for where the device
 * stands, and advice on what to do next. HistoryKeeper collects the start tick and the earlier
 * version as status changes pass, and once an outcome arrives it fills an EndedUpdate. That goes
 * through MakeHistoryRecord into the history file, with StateAfter asking the bus where the device
 * is unless the update was verified.
 */
#include "app/UpdateRecord.h"

#include "app/UpdateController.h"
#include "common/FailureCauses.h"
#include "log/RunLog.h"
#include "usb/DeviceDiscovery.h"

namespace galyx {

const char* ResultName(EndedUpdate::Result result) {
    switch (result) {
        case EndedUpdate::Result::Updated: return "updated";
        case EndedUpdate::Result::UpToDate: return "up-to-date";
        case EndedUpdate::Result::Failed: break;
    }
    return "failed";
}

std::optional<std::string> StateAfter(IDeviceBus& bus, const std::string& location, const std::string& serial,
                                      bool restarted) {
    // With neither a serial number nor a location no device on the bus can be matched, so only the
    // restart says anything.
    if (location.empty() && serial.empty()) return restarted ? std::optional<std::string>("bootloader") : std::nullopt;
    const auto present = [&](int kind) {
        // Two serial numbers settle the match alone: the same one on another port is found, and a
        // different one on the old port is passed over. The port counts only when either side
        // lacks a serial number.
        for (const FoundDevice& d : ListDevices(bus, kind)) {
            // A serial number tells more than a port; a device without one is known by its port.
            if (!serial.empty() && !d.serial.empty() ? d.serial == serial : !location.empty() && d.location == location)
                return true;
        }
        return false;
    };
    // Application mode is asked first, so a restarted device that is already back is not reported
    // as waiting in its bootloader.
    if (present(ApplicationMode)) return "application";
    if (present(Bootloader) || restarted) return "bootloader";
    return "gone";
}

std::string NextStep(const EndedUpdate& u, const std::string& program) {
    if (u.result == EndedUpdate::Result::UpToDate) return {};
    if (u.result == EndedUpdate::Result::Updated) {
        if (u.verified) return {};
        // Stopped while it came back: it was only not looked at.
        if (u.interrupted) return "it was not checked: see its version with " + program + " list";
        return "it did not answer after its reset: turn it off and on, then check its version with " + program +
               " list";
    }
    // The leading space belongs to the option, so the commands below stay well formed when there
    // is no location.
    const std::string where = u.location.empty() ? std::string() : " --location \"" + u.location + "\"";
    if (u.state && *u.state == "bootloader")
        return "it waits in its bootloader: " + program + " recover" + where + " --yes";
    if (u.state && *u.state == "gone")
        return "it is no longer connected: connect it again, then " + program + " update" + where;
    // Reached when the state is "application" or unknown. A version other than 0 means the device
    // did answer after its reset, so its firmware cannot be called unchanged.
    if (u.after != 0) return "it runs firmware " + causes::VersionText(u.after) + ": update it again";
    return "its firmware is unchanged: keep it connected and update again";
}

// Serial number, versions and error are filled in only where there is something to tell; an
// `after` of 0 means no answer and leaves versionAfter untouched.
HistoryRecord MakeHistoryRecord(const EndedUpdate& u, const RunInfo& run) {
    HistoryRecord r;
    r.ended = u.ended;
    r.host = HostName();
    r.program = run.program;
    r.programVersion = run.programVersion;
    r.bundle = causes::VersionText(run.bundle);
    r.location = u.location;
    if (!u.serial.empty()) r.serial = u.serial;
    if (u.before) r.versionBefore = causes::VersionText(*u.before);
    if (u.after != 0) r.versionAfter = causes::VersionText(u.after);
    r.result = ResultName(u.result);
    r.verified = u.verified;
    if (u.result == EndedUpdate::Result::Failed) r.error = u.error;
    r.durationSeconds = u.seconds;
    r.interrupted = u.interrupted;
    r.state = u.state;
    return r;
}

void KeepInHistory(const std::filesystem::path& file, const EndedUpdate& update, const RunInfo& run, RunLog* log) {
    // An empty path means no history is kept.
    if (file.empty()) return;
    std::string error;
    if (!AppendHistory(file, MakeHistoryRecord(update, run), &error) && log)
        log->Write("the history could not be written: " + error);
}

HistoryKeeper::HistoryKeeper(UpdateController& controller, std::filesystem::path file, RunInfo run, RunLog* log)
    : controller_(controller), file_(std::move(file)), run_(std::move(run)), log_(log) {}

// One call may carry several change bits, so the start and the earlier version are taken before
// the outcome is handled.
void HistoryKeeper::OnStatus(const UpdateStatus& status, unsigned changes) {
    if ((changes & BusyChanged) && status.busy) startTick_ = controller_.ticks->GetTickCount();
    if (changes & PhaseEntered) {
        if (status.phase == UpdatePhase::Copying) before_ = controller_.instrumentVersion;
        // A recovery has no known earlier version; without the reset, the version from a previous
        // update in the same window would be recorded.
        if (status.phase == UpdatePhase::Programming && status.recovery) before_.reset();
    }
    if (!(changes & OutcomeReached) || file_.empty()) return;
    EndedUpdate u;
    u.location = controller_.instrumentLocation;
    u.serial = controller_.instrumentSerial;
    u.before = before_;
    u.after = status.versionAfter;
    u.result = status.outcome == UpdateOutcome::Updated ? EndedUpdate::Result::Updated : EndedUpdate::Result::Failed;
    u.verified = status.verified;
    u.error = status.cause;
    u.ended = controller_.localTime();
    // The tick difference is divided by a double to keep the fraction: 12500 ticks give 12.5
    // seconds.
    u.seconds = (controller_.ticks->GetTickCount() - startTick_) / 1000.0;
    u.interrupted = controller_.stopRequest != StopNone;
    // A verified device has answered with its new firmware, so the bus is not searched. A
    // recovered device counts as restarted because it was in its bootloader from the start.
    u.state = status.verified ? std::optional<std::string>("application")
                              : StateAfter(*controller_.bus, u.location, u.serial,
                                           controller_.restartSent || controller_.recovery);
    // Taken from the manifest at each outcome, so it replaces whatever bundle version the RunInfo
    // was constructed with.
    run_.bundle = controller_.manifest.bundleVersion;
    KeepInHistory(file_, u, run_, log_);
}

}  // namespace galyx
