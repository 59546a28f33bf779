#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "usb/DeviceDiscovery.h"

namespace galyx {

// Which device on the bus is which instrument's, across the restart into the
// bootloader and the reset back: the one rule, for the window and every
// console command. Other devices share the instrument's USB ids, so a device
// is an instrument's only when that can be shown:
//  - where the instrument's location is usable (non-empty and no other present
//    device shares it), only a device at that location is its; one at another
//    known location never is, and one without a location counts as unknown;
//  - otherwise (and for an unknown location) only a device that newly appeared
//    since the instrument restarted, and only when no other instrument waiting
//    at the same time could own it;
//  - a device present before (at Update, at a run's start, or before this
//    instrument's restart) is never taken;
//  - where both report a serial number, a different one rules the device out,
//    and the same one ties it to the instrument.
// Every refusal is logged once with its reason. Everything runs on the loop
// (UI) thread.
class InstrumentClaims {
public:
    using LogLine = std::function<void(const std::string&)>;

    // The bootloaders on the bus before anything is restarted: none of them is
    // any instrument's.
    void RecordPresent(const std::vector<FoundDevice>& bootloaders);

    // One instrument's part; the id is for the calls below.
    int Enrol();
    void Withdraw(int id);

    // At the restart request: the instrument is `self` (application mode);
    // `app` and `bootloaders` are the devices present at that moment.
    void ExpectBootloader(int id, const FoundDevice& self, const std::vector<FoundDevice>& app,
                          const std::vector<FoundDevice>& bootloaders);
    // Which of the present bootloaders is the instrument's; nothing when none
    // can be shown to be.
    std::optional<FoundDevice> ClaimBootloader(int id, const std::vector<FoundDevice>& bootloaders, const LogLine& log);
    // The instrument's bootloader was opened: it is no longer anyone else's to take.
    void Opened(int id, const FoundDevice& bootloader);
    // Recovery: the user chose this bootloader as the instrument; `app` and
    // `bootloaders` are present at that moment.
    void Adopt(int id, const FoundDevice& bootloader, const std::vector<FoundDevice>& app,
               const std::vector<FoundDevice>& bootloaders);

    // After the reset: `app` is present now (the instrument is not among them).
    void ExpectReturn(int id, const std::vector<FoundDevice>& app, const std::vector<FoundDevice>& bootloaders);
    enum class Return {
        NotYet,     // no device that could be the instrument
        Found,      // `device` is the instrument
        Ambiguous,  // more than one device could be it: none is taken
    };
    Return ClaimReturned(int id, const std::vector<FoundDevice>& app, FoundDevice& device, const LogLine& log);

    // Present bootloaders that are no instrument's: none opened them, and none
    // still waiting for its bootloader could own them (to name them at the end).
    std::vector<FoundDevice> Unowned(const std::vector<FoundDevice>& bootloaders) const;

private:
    enum class Phase { None, AwaitingBootloader, Programming, AwaitingReturn };
    struct Expectation {
        Phase phase = Phase::None;
        std::string location;         // the instrument's, lowered; empty when none
        bool locationUsable = false;  // it told the instrument from every other device
        std::string serial;           // the instrument's; empty when none
        std::set<std::string> before;  // paths present when the phase began: never the instrument
        std::string bootloaderPath;    // the bootloader it opened
        std::set<std::string> refused;  // refusals already logged
    };
    enum class Fit { No, Weak, Strong };
    Fit BootloaderFit(const Expectation& e, const FoundDevice& d, std::string& why) const;
    Fit ReturnFit(const Expectation& e, const FoundDevice& d, std::string& why) const;
    static void Refuse(Expectation& e, const FoundDevice& d, const std::string& why, const LogLine& log);
    // Drops the remembered paths that are no longer present: a device that
    // comes later under one of them is a new one.
    static void Forget(std::set<std::string>& paths, const std::vector<FoundDevice>& present);

    std::set<std::string> present_;  // bootloaders present before any restart
    std::map<int, Expectation> expectations_;
    int nextId_ = 1;
};

// A location that tells a device from every other one of `present` (both identities).
bool LocationUsable(const std::string& location, const std::vector<FoundDevice>& app,
                    const std::vector<FoundDevice>& bootloaders);

}  // namespace galyx
