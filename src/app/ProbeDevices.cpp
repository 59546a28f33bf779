#include "app/CgaLyxUpdaterDlg.h"
#include "protocol/InstrumentCommands.h"
#include "usb/CommandChannel.h"
#include "usb/DeviceDiscovery.h"

namespace galyx {

ProbeResult CgaLyxUpdaterDlg::ProbeDevices() {
    const int state = UpdateState;
    DeviceEntry* head = nullptr;

    if (state == OpeningBootloader) {
        const int count = FindDevices(*bus, Bootloader, head);
        if (count <= 0) return {};
        OpenChannel(*bus, head->path, OpenShare::Shared);
        FreeDeviceList(head);
        host->PostMessage(WM_UPDATE_EVENT, EV_START_PROGRAMMING, 0);
        return {true, count};
    }

    if (state == AwaitingBootloader) {
        const int count = FindDevices(*bus, Bootloader, head);
        if (count <= 0) return {};
        FreeDeviceList(head);
        host->PostMessage(WM_UPDATE_EVENT, EV_BOOTLOADER_FOUND, 0);
        return {true, count};
    }

    if (state != Probing) return {};

    if (FindDevices(*bus, ApplicationMode, head) <= 0) return {};
    int answered = 0;
    for (DeviceEntry* entry = head; entry; entry = entry->next) {
        OpenChannel(*bus, entry->path, OpenShare::Exclusive);
        FirmwareVersion version = 0;
        // An instrument that gives no valid answer is passed over: its stale
        // or zero "version" would otherwise pick an unreachable instrument.
        if (!QueryFirmwareVersion(version)) {
            CloseChannel();
            continue;
        }
        ++answered;
        instrumentVersion = version;
        const FirmwareVersion bundle = manifest.bundleVersion;
        if (version < bundle || bundle == kVersion1_0) {
            FreeDeviceList(head);
            host->PostMessage(WM_UPDATE_EVENT, EV_START_PUSH, 0);
            return {true, answered};
        }
        CloseChannel();
    }
    FreeDeviceList(head);
    return {false, answered};
}

}  // namespace galyx
