/*
 * Keeps what the report shows of one instrument, fed by its controller's status notifications, and
 * turns the result into the record the history stores. The free functions word its name, identity
 * and phase.
 */
#include "app/cli/Instrument.h"

#include <cctype>

namespace galyx {

void Instrument::OnStatus(const UpdateStatus& status, unsigned changes) {
    bool changed = (changes & (PhaseEntered | PhaseMoved)) != 0;
    if (changes & ProgressChanged) {
        // Compared after clamping, so a move from 130 to 140 stays at 100 and causes no redraw.
        const int shown = std::clamp(status.progress, 0, 100);
        changed = changed || shown != percent;
        percent = shown;
    }
    if (changes & OutcomeReached) {
        finished = true;
        changed = true;
    }
    if (changed && onChange) onChange();
}

std::string Instrument::Name() const { return NameOf(device); }

EndedUpdate Instrument::Ended() const {
    EndedUpdate u;
    u.location = device.location;
    u.serial = device.serial;
    u.before = before;
    u.after = after;
    // Anything other than Updated or UpToDate, Pending included, is written as Failed.
    u.result = result == Result::Updated    ? EndedUpdate::Result::Updated
               : result == Result::UpToDate ? EndedUpdate::Result::UpToDate
                                            : EndedUpdate::Result::Failed;
    u.verified = verified;
    u.error = error;
    u.ended = endedAt;
    // Milliseconds to seconds. The unsigned subtraction stays right when the tick counter wraps:
    // from 4294967000 to 704 is 1000 ticks, or 1.0 s.
    u.seconds = (endTick - startTick) / 1000.0;
    u.interrupted = interrupted;
    u.state = state;
    return u;
}

// Copying and waiting for a turn do not count, so instruments in those phases do not hold up
// another's restart.
bool Instrument::InBootloaderPhase() const {
    if (!Busy()) return false;
    const int state = controller->updateState;
    return state == AwaitingBootloader || state == OpeningBootloader || state == Programming || state == Verifying;
}

std::string NameOf(const FoundDevice& device) {
    const std::string& where = device.location.empty() ? device.path : device.location;
    return device.serial.empty() ? where : where + " (" + device.serial + ")";
}

std::string IdentityOf(const FoundDevice& device) {
    // The line breaks keep the parts apart: location "1" with serial "23" differs from "12" with
    // "3".
    return device.location + '\n' + device.serial + '\n' + device.path;
}

std::string PhaseOf(const UpdateController& c) {
    switch (c.Status().phase) {
        case UpdatePhase::Copying: return "copying files";
        case UpdatePhase::WaitingForTurn: return "waiting for its turn";
        case UpdatePhase::Restarting: return "restarting";
        case UpdatePhase::Programming: return "programming";
        case UpdatePhase::Checking: return "checking";
        default: return "";
    }
}

std::string Lowered(std::string text) {
    // Taken as unsigned char because tolower is undefined for negative values other than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace galyx
