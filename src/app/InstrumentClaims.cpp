/*
 * Decides which device on the bus belongs to which instrument while instruments vanish and
 * reappear during an update. An instrument enrols, says what it expects before it restarts, claims
 * a bootloader, reports it as opened, then expects and claims its return; a recovery enters
 * through Adopt instead. The expectations of all instruments are kept together, so each claim can
 * be checked against the others. Serial number, port and device path are the evidence, and where
 * more than one answer remains, nothing is claimed.
 */
#include "app/InstrumentClaims.h"

#include <algorithm>

namespace galyx {
namespace {

// Gives "1-2" (serial GLX00001), with the quotes, for a device at 1-2; the path stands in for a
// missing location.
std::string NameOf(const FoundDevice& d) {
    return "\"" + (d.location.empty() ? d.path : d.location) + "\"" + (d.serial.empty() ? "" : " (serial " + d.serial + ")");
}

std::set<std::string> PathsOf(const std::vector<FoundDevice>& devices) {
    std::set<std::string> paths;
    for (const FoundDevice& d : devices) paths.insert(d.path);
    return paths;
}

long CountAt(const std::string& location, const std::vector<FoundDevice>& devices) {
    return std::count_if(devices.begin(), devices.end(), [&](const FoundDevice& d) { return d.location == location; });
}

}  // namespace

// A port identifies an instrument only if exactly one device, the instrument itself, is listed
// there. Two devices reporting the same location give a count of 2, and an empty location never
// counts.
bool LocationUsable(const std::string& location, const std::vector<FoundDevice>& app,
                    const std::vector<FoundDevice>& bootloaders) {
    return !location.empty() && CountAt(location, app) + CountAt(location, bootloaders) == 1;
}

// Adds to what was recorded before; paths leave present_ only when ClaimBootloader finds them
// gone.
void InstrumentClaims::RecordPresent(const std::vector<FoundDevice>& bootloaders) {
    for (const FoundDevice& d : bootloaders) present_.insert(d.path);
}

int InstrumentClaims::Enrol() {
    // Numbers are not reused after Withdraw, so an old id cannot reach another instrument's entry.
    const int id = nextId_++;
    expectations_[id];
    return id;
}

// From here on the instrument neither holds its bootloader nor competes for others. A later call
// with the same id would create a blank entry again.
void InstrumentClaims::Withdraw(int id) { expectations_.erase(id); }

// Call it with lists taken while the instrument is still listed: its own entry is the one
// LocationUsable counts, and the bootloaders seen now are those that cannot be the instrument's.
void InstrumentClaims::ExpectBootloader(int id, const FoundDevice& self, const std::vector<FoundDevice>& app,
                                        const std::vector<FoundDevice>& bootloaders) {
    Expectation& e = expectations_[id];
    e = {};
    e.phase = Phase::AwaitingBootloader;
    e.location = self.location;
    e.locationUsable = LocationUsable(self.location, app, bootloaders);
    e.serial = self.serial;
    e.before = PathsOf(bootloaders);
    e.before.insert(present_.begin(), present_.end());
}

// For a bootloader that is already waiting, so there is no restart to await. Recording its path at
// once keeps other instruments from claiming it.
void InstrumentClaims::Adopt(int id, const FoundDevice& bootloader, const std::vector<FoundDevice>& app,
                             const std::vector<FoundDevice>& bootloaders) {
    Expectation& e = expectations_[id];
    e = {};
    e.phase = Phase::Programming;
    e.location = bootloader.location;
    e.locationUsable = LocationUsable(bootloader.location, app, bootloaders);
    e.serial = bootloader.serial;
    e.bootloaderPath = bootloader.path;
}

// Until this call a claimed bootloader is not marked as taken. A serial learned here also becomes
// the one the instrument must show when it returns.
void InstrumentClaims::Opened(int id, const FoundDevice& bootloader) {
    Expectation& e = expectations_[id];
    e.phase = Phase::Programming;
    e.bootloaderPath = bootloader.path;
    // A bootloader without a serial of its own says nothing against the instrument's.
    if (e.serial.empty()) e.serial = bootloader.serial;
}

void InstrumentClaims::Refuse(Expectation& e, const FoundDevice& d, const std::string& why, const LogLine& log) {
    // The set holds path and reason together, so a claim repeated on each poll logs a refusal
    // once, yet logs again if the reason changes.
    if (!e.refused.insert(d.path + '\n' + why).second || !log) return;
    log("the device at " + NameOf(d) + " is not taken: " + why);
}

// Drops paths that are no longer listed. If a bootloader is unplugged and another later appears
// under the same path, it then counts as new.
void InstrumentClaims::Forget(std::set<std::string>& paths, const std::vector<FoundDevice>& present) {
    const std::set<std::string> now = PathsOf(present);
    std::erase_if(paths, [&](const std::string& p) { return now.count(p) == 0; });
}

// Rules out contradictions first, then grades what is left: Strong when serial or port matches,
// Weak when nothing speaks for or against. A missing serial or location is no contradiction here:
// if GLX00001 is expected, GLX00002 is refused but a device without a serial goes on.
InstrumentClaims::Fit InstrumentClaims::BootloaderFit(const Expectation& e, const FoundDevice& d,
                                                      std::string& why) const {
    if (e.before.count(d.path)) {
        why = "it was waiting in its bootloader before this instrument restarted";
        return Fit::No;
    }
    for (const auto& [id, other] : expectations_) {
        if (&other != &e && other.phase == Phase::Programming && other.bootloaderPath == d.path) {
            why = "another instrument is being programmed through it";
            return Fit::No;
        }
    }
    if (!e.serial.empty() && !d.serial.empty() && d.serial != e.serial) {
        why = "its serial number is not the instrument's (" + e.serial + ")";
        return Fit::No;
    }
    if (e.locationUsable && !d.location.empty() && d.location != e.location) {
        why = "it is at another port than the instrument (\"" + e.location + "\")";
        return Fit::No;
    }
    if (!e.serial.empty() && d.serial == e.serial) return Fit::Strong;
    // A usable location is never empty, so a device that reports none cannot match here.
    if (e.locationUsable && d.location == e.location) return Fit::Strong;
    return Fit::Weak;
}

// One strong fit wins even if weak ones are present. Without a strong one, a single weak device is
// taken only if no other waiting instrument could own it. The result is empty both when nothing
// fits and when the choice is ambiguous, so the caller may ask again with a newer list.
std::optional<FoundDevice> InstrumentClaims::ClaimBootloader(int id, const std::vector<FoundDevice>& bootloaders,
                                                             const LogLine& log) {
    Expectation& e = expectations_[id];
    if (e.phase != Phase::AwaitingBootloader) {
        // Nothing restarted: only a device that newly appears could be the instrument's.
        e.phase = Phase::AwaitingBootloader;
        e.before.insert(present_.begin(), present_.end());
    }
    // Has to precede the fits, which refuse each path still in e.before.
    Forget(e.before, bootloaders);
    Forget(present_, bootloaders);

    std::vector<const FoundDevice*> strong, weak;
    for (const FoundDevice& d : bootloaders) {
        std::string why;
        switch (BootloaderFit(e, d, why)) {
            case Fit::Strong: strong.push_back(&d); break;
            case Fit::Weak: weak.push_back(&d); break;
            case Fit::No: Refuse(e, d, why, log); break;
        }
    }
    if (strong.size() == 1) return *strong.front();
    if (strong.size() > 1) {
        for (const FoundDevice* d : strong) Refuse(e, *d, "more than one device answers to the instrument's port or serial", log);
        return std::nullopt;
    }
    if (weak.size() > 1) {
        for (const FoundDevice* d : weak)
            Refuse(e, *d, "more than one bootloader appeared since the restart; none can be told to be the instrument's", log);
        return std::nullopt;
    }
    if (weak.empty()) return std::nullopt;
    const FoundDevice& candidate = *weak.front();
    // Another instrument waiting at the same time could own it just as well.
    for (const auto& [otherId, other] : expectations_) {
        std::string ignored;
        if (otherId != id && other.phase == Phase::AwaitingBootloader && BootloaderFit(other, candidate, ignored) != Fit::No) {
            Refuse(e, candidate, "another instrument that restarted could own it as well", log);
            return std::nullopt;
        }
    }
    return candidate;
}

// Call it before the reset: the application devices listed now are remembered as not being the
// returning instrument. From here e.before holds application paths instead of bootloader paths.
void InstrumentClaims::ExpectReturn(int id, const std::vector<FoundDevice>& app,
                                    const std::vector<FoundDevice>& bootloaders) {
    Expectation& e = expectations_[id];
    e.phase = Phase::AwaitingReturn;
    // The bootloader's port is still the instrument's only if no other device is there.
    e.locationUsable = e.locationUsable && CountAt(e.location, app) == 0 &&
                       std::all_of(bootloaders.begin(), bootloaders.end(), [&](const FoundDevice& d) {
                           return d.location != e.location || d.path == e.bootloaderPath;
                       });
    e.before = PathsOf(app);
    // Refusals from the bootloader phase must not silence those of the return.
    e.refused.clear();
}

// Stricter than BootloaderFit about serials: once one is known, a device without it is refused
// too. If GLX00001 is expected, an empty serial gives No.
InstrumentClaims::Fit InstrumentClaims::ReturnFit(const Expectation& e, const FoundDevice& d, std::string& why) const {
    // The instrument that comes back carries its serial number again.
    if (!e.serial.empty() && d.serial != e.serial) {
        why = "its serial number is not the instrument's (" + e.serial + ")";
        return Fit::No;
    }
    if (e.locationUsable && !d.location.empty()) {
        // Decided before the path check, so an instrument back at its own port is accepted even
        // under a path that was listed earlier. ExpectReturn made sure that no application device
        // was at that port then.
        if (d.location == e.location) return Fit::Strong;
        why = "it is at another port than the instrument (\"" + e.location + "\")";
        return Fit::No;
    }
    if (e.before.count(d.path)) {
        why = "it was there before the instrument's reset";
        return Fit::No;
    }
    // A known serial has already matched at this point, hence Strong; without one, only being new
    // speaks for the device.
    return e.serial.empty() ? Fit::Weak : Fit::Strong;
}

// Writes device only for Found. NotYet means that no candidate is there so far, Ambiguous that
// there is one but it cannot be told whose it is.
InstrumentClaims::Return InstrumentClaims::ClaimReturned(int id, const std::vector<FoundDevice>& app,
                                                         FoundDevice& device, const LogLine& log) {
    Expectation& e = expectations_[id];
    Forget(e.before, app);
    std::vector<const FoundDevice*> strong, weak;
    for (const FoundDevice& d : app) {
        std::string why;
        switch (ReturnFit(e, d, why)) {
            case Fit::Strong: strong.push_back(&d); break;
            case Fit::Weak: weak.push_back(&d); break;
            case Fit::No: Refuse(e, d, why, log); break;
        }
    }
    // Weak candidates matter only when there is no strong one.
    std::vector<const FoundDevice*>& candidates = strong.empty() ? weak : strong;
    if (candidates.empty()) return Return::NotYet;
    bool shared = candidates.size() > 1;
    // Without location or serial, another instrument waiting for its own
    // return could be the one that appeared.
    if (!shared && strong.empty()) {
        for (const auto& [otherId, other] : expectations_) {
            std::string ignored;
            if (otherId != id && other.phase == Phase::AwaitingReturn && ReturnFit(other, *weak.front(), ignored) != Fit::No)
                shared = true;
        }
    }
    if (shared) {
        for (const FoundDevice* d : candidates) Refuse(e, *d, "more than one device could be the instrument", log);
        return Return::Ambiguous;
    }
    device = *candidates.front();
    return Return::Found;
}

// Lists the bootloaders that no enrolled instrument has a claim to. It logs nothing and changes no
// expectation.
std::vector<FoundDevice> InstrumentClaims::Unowned(const std::vector<FoundDevice>& bootloaders) const {
    std::vector<FoundDevice> unowned;
    for (const FoundDevice& d : bootloaders) {
        // Opened by an instrument, or one that an instrument still waiting for
        // its bootloader could own (it came too late): that instrument's.
        const bool owned = std::any_of(expectations_.begin(), expectations_.end(), [&](const auto& entry) {
            const Expectation& e = entry.second;
            std::string ignored;
            // The phase is not asked here, so a bootloader stays its instrument's while that one
            // awaits its return. One that was waiting before the instrument restarted does not fit
            // and is listed as unowned, unless another instrument has a claim to it.
            return (!e.bootloaderPath.empty() && e.bootloaderPath == d.path) ||
                   (e.phase == Phase::AwaitingBootloader && BootloaderFit(e, d, ignored) != Fit::No);
        });
        if (!owned) unowned.push_back(d);
    }
    return unowned;
}

}  // namespace galyx
