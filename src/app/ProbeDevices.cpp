// The device probe: the one place where an update looks at the bus and opens
// an instrument, in the mode the update's state gives.
#include "app/UpdateController.h"
#include "common/FailureCauses.h"
#include "protocol/InstrumentCommands.h"

namespace galyx {

// Chooses its work by updateState: the two bootloader waits look for this instrument's bootloader,
// Probing searches for an instrument to update, and other states give an empty result. The state
// is read once, so the branch taken and the event posted below agree.
ProbeResult UpdateController::ProbeDevices() {
    const int state = updateState;

    if (state == OpeningBootloader || state == AwaitingBootloader) {
        const std::vector<FoundDevice> present = ListDevices(*bus, Bootloader);
        if (present.empty()) return {};
        const std::optional<FoundDevice> ours =
            claims_->ClaimBootloader(claimId_, present, [this](const std::string& line) { Log(line); });
        // An empty result has posted false, so the timer steps simply look again on a later tick
        // until their wait runs out.
        if (!ours) return {};
        const std::string name = ours->location.empty() ? ours->path : ours->location;
        // A bootloader is claimed twice: the AwaitingBootloader pass only notes its name, and the
        // OpeningBootloader pass claims afresh and opens it.
        if (state == OpeningBootloader) {
            link_.OpenChannel(*bus, ours->path, OpenShare::Shared);
            bootloaderLocation = ours->location;
            claims_->Opened(claimId_, *ours);
        } else {
            bootloaderSeen_ = name;
        }
        PostUpdateEvent(*loop_, state == OpeningBootloader ? EV_START_PROGRAMMING : EV_BOOTLOADER_FOUND);
        ProbeResult posted;
        posted.posted = true;
        // Counts the bootloaders present, not those claimed: with three on the bus and one of them
        // ours, count is 3.
        posted.count = static_cast<int>(present.size());
        return posted;
    }

    if (state != Probing) return {};
    return ProbeForUpdate();
}
// Takes the first instrument in list order that answers and needs the update. With one busy, one
// up to date and one outdated, in that order, openFailures ends at 1, count at 2 and posted is
// true.
ProbeResult UpdateController::ProbeForUpdate() {
    DeviceEntry* head = nullptr;
    if (FindDevices(*bus, ApplicationMode, head) <= 0) return {};
    ProbeResult result;
    for (DeviceEntry* entry = head; entry; entry = entry->next) {
        link_.OpenChannel(*bus, entry->path, OpenShare::Exclusive);
        if (!link_.IsChannelOpen()) {
            Log("instrument at \"" + entry->location + "\" cannot be opened: " + DescribeOpenError(link_.openError));
            // Only the first failure's reason is kept, while openFailures counts them all.
            if (result.openFailures++ == 0) result.openError = link_.openError;
            link_.CloseChannel();
            continue;
        }
        FirmwareVersion version = 0;
        // An instrument that gives no valid answer is passed over: its stale
        // or zero "version" would otherwise pick an unreachable instrument.
        if (!QueryFirmwareVersion(link_, version)) {
            // Refused as busy: another program holds it, as when its open is refused.
            if (link_.lastFault.status == TransferStatus::Busy) {
                const OpenError busy{OpenFailure::Busy, {}};
                Log("instrument at \"" + entry->location + "\" cannot be opened: " + DescribeOpenError(busy));
                if (result.openFailures++ == 0) result.openError = busy;
                link_.CloseChannel();
                continue;
            }
            Log("instrument at \"" + entry->location + "\" does not answer: " + DescribeTransferFault(link_.lastFault));
            link_.CloseChannel();
            continue;
        }
        ++result.count;
        instrumentVersion = version;
        const bool needsUpdate = NeedsUpdate(version, manifest.bundleVersion);
        Log("instrument at \"" + entry->location + "\": firmware " + causes::VersionText(version) +
            (needsUpdate ? ", to be updated" : ", up to date"));
        if (needsUpdate) {
            // Location and serial are copied before the list that holds entry is freed. The
            // channel stays open on this path, ready for the push.
            instrumentLocation = entry->location;
            instrumentSerial = entry->serial;
            FreeDeviceList(head);
            PostUpdateEvent(*loop_, EV_START_PUSH);
            result.posted = true;
            return result;
        }
        link_.CloseChannel();
    }
    FreeDeviceList(head);
    return result;
}

// Relies on instrumentVersion and instrumentLocation being set already, since no probe runs here.
// Entering Probing at once makes the controller busy before the posted event is handled.
void UpdateController::StartUpdate() {
    Log("instrument at \"" + instrumentLocation + "\": firmware " + causes::VersionText(instrumentVersion) +
        ", to be updated");
    SetState(Probing);
    PostUpdateEvent(*loop_, EV_START_PUSH);
}

// Enters the update halfway: nothing is pushed or restarted, and programming starts on the
// bootloader the user chose. The recovery flag set here holds until EV_START_PUSH clears it.
void UpdateController::StartRecovery(const FoundDevice& bootloader) {
    recovery = true;
    deviceRefused = false;
    failureCause.clear();
    status_.outcome = Outcome::None;
    status_.verified = false;
    status_.versionAfter = 0;
    status_.cause.clear();
    instrumentVersion = 0;
    instrumentLocation = bootloader.location;
    instrumentSerial = bootloader.serial;
    bootloaderLocation = bootloader.location;
    claims_->Adopt(claimId_, bootloader, ListDevices(*bus, ApplicationMode), ListDevices(*bus, Bootloader));
    link_.OpenChannel(*bus, bootloader.path, OpenShare::Shared);
    SetState(OpeningBootloader);
    PostUpdateEvent(*loop_, EV_START_PROGRAMMING);
}

}  // namespace galyx
