// The device probe: the one place where an update looks at the bus and opens
// an instrument, in the mode the update's state gives.
#include "app/UpdateController.h"
#include "common/FailureCauses.h"
#include "protocol/InstrumentCommands.h"

namespace galyx {

const DeviceEntry* UpdateController::Pick(const DeviceEntry* head) const {
    if (!instrumentLocation.empty()) {
        for (const DeviceEntry* e = head; e; e = e->next)
            if (e->location == instrumentLocation) return e;
        if (locationMatch == LocationMatch::Require) return nullptr;
    }
    return head;
}

ProbeResult UpdateController::ProbeDevices() {
    const int state = updateState;
    DeviceEntry* head = nullptr;

    if (state == OpeningBootloader || state == AwaitingBootloader) {
        const int count = FindDevices(*bus, Bootloader, head);
        if (count <= 0) return {};
        const DeviceEntry* ours = Pick(head);
        if (!ours) {
            FreeDeviceList(head);
            return {};
        }
        if (state == OpeningBootloader) {
            link_.OpenChannel(*bus, ours->path, OpenShare::Shared);
            bootloaderLocation = ours->location;
        }
        FreeDeviceList(head);
        PostUpdateEvent(*host, state == OpeningBootloader ? EV_START_PROGRAMMING : EV_BOOTLOADER_FOUND);
        ProbeResult posted;
        posted.posted = true;
        posted.count = count;
        return posted;
    }

    if (state != Probing) return {};
    return ProbeForUpdate();
}

ProbeResult UpdateController::ProbeForUpdate() {
    DeviceEntry* head = nullptr;
    if (FindDevices(*bus, ApplicationMode, head) <= 0) return {};
    ProbeResult result;
    for (DeviceEntry* entry = head; entry; entry = entry->next) {
        link_.OpenChannel(*bus, entry->path, OpenShare::Exclusive);
        if (!link_.IsChannelOpen()) {
            Log("instrument at \"" + entry->location + "\" cannot be opened: " + DescribeOpenError(link_.openError));
            if (result.openFailures++ == 0) result.openError = link_.openError;
            link_.CloseChannel();
            continue;
        }
        FirmwareVersion version = 0;
        // An instrument that gives no valid answer is passed over: its stale
        // or zero "version" would otherwise pick an unreachable instrument.
        if (!QueryFirmwareVersion(link_, version)) {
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
            instrumentLocation = entry->location;
            FreeDeviceList(head);
            PostUpdateEvent(*host, EV_START_PUSH);
            result.posted = true;
            return result;
        }
        link_.CloseChannel();
    }
    FreeDeviceList(head);
    return result;
}

void UpdateController::StartUpdate() {
    Log("instrument at \"" + instrumentLocation + "\": firmware " + causes::VersionText(instrumentVersion) +
        ", to be updated");
    SetState(Probing);
    PostUpdateEvent(*host, EV_START_PUSH);
}

void UpdateController::StartRecovery(const FoundDevice& bootloader) {
    recovery = true;
    failureCause.clear();
    outcome = Outcome::None;
    instrumentVersion = 0;
    instrumentLocation = bootloader.location;
    bootloaderLocation = bootloader.location;
    link_.OpenChannel(*bus, bootloader.path, OpenShare::Shared);
    SetState(OpeningBootloader);
    PostUpdateEvent(*host, EV_START_PROGRAMMING);
}

}  // namespace galyx
