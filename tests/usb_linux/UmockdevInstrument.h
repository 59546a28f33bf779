#pragma once
// The simulated instrument plugged into an umockdev testbed: a usbfs device
// whose URBs are answered by the instrument's application firmware, and a
// hidraw node (a raw PTY) whose reports go to its bootloader. Both identities
// sit at the same USB port, as on a real bus: the hidraw node is a child of a
// whole USB device at the port where the application-mode device is.
#include <umockdev.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/SimInstrument.h"

namespace galyx::umock {

// Call first thing in main(): re-executes the process with the umockdev
// preload library when it is not loaded yet. False if that failed.
bool EnsurePreloaded(int argc, char** argv);

// USB descriptors of the application-mode device as the sysfs "descriptors"
// attribute holds them: device, configuration, interface 0 with 0x01 OUT and
// 0x81 IN of the given transfer type (2 bulk, 3 interrupt).
std::vector<std::uint8_t> ApplicationModeDescriptors(std::uint8_t endpointType = 2);

class UmockdevInstrument {
public:
    // In a testbed of its own, at `port` of bus 1: the port numbers from the
    // root hub down as the kernel writes them, "3" or "2.3" (the hubs on the
    // way are added as needed).
    explicit UmockdevInstrument(std::shared_ptr<sim::SimInstrument> instrument, std::string port = "3");
    // In a testbed shared with other instruments; its hidraw node is
    // /dev/hidraw<hidraw>, which must differ from theirs.
    UmockdevInstrument(std::shared_ptr<sim::SimInstrument> instrument, UMockdevTestbed* testbed,
                       std::string port, int hidraw);
    ~UmockdevInstrument();
    UmockdevInstrument(const UmockdevInstrument&) = delete;
    UmockdevInstrument& operator=(const UmockdevInstrument&) = delete;

    UMockdevTestbed* Testbed() { return testbed_; }
    // The location the instrument has on a real bus: "usb 1-" and its port.
    std::string Location() const { return "usb 1-" + port_; }
    // The bootloader's node, "/dev/hidraw<hidraw>".
    std::string HidrawNode() const { return "/dev/hidraw" + std::to_string(hidraw_); }

    // Plugs the application-mode device in at bus 1 address `address`. Once
    // unplugged it may come again, at a new address as on a real bus.
    void PlugApplicationMode(int address = 5, std::uint8_t endpointType = 2);
    // Leaves the bus: pending reads end with -ENODEV, new requests fail.
    void UnplugApplicationMode();
    // Plugs the bootloader in as its hidraw node (USB bus 1 address `address`).
    void PlugBootloader(int address = 6);
    // The bootloader leaves the bus: its node and USB device go, it stops answering.
    void UnplugBootloader();
    // Brings the emulated devices in line with where the simulated instrument
    // is now (its restart and reset move it on its clock): whatever identity
    // it left goes, the one it entered comes, at the same port (application
    // mode at `applicationAddress` first, one address up each time it comes
    // back). Called by the test between the ticks that it drives.
    void Follow(int applicationAddress = 5, int bootloaderAddress = 6);

    // Blocks until `count` IN URBs have been submitted and are waiting (for tests
    // that must act while a read is pending). False after a generous guard.
    bool WaitForPendingReads(int count);
    // Application-mode requests the device has received, as written.
    std::vector<std::vector<std::uint8_t>> Requests();
    // The instrument answers every request once more with this answer instead.
    void OverrideNextAnswer(std::vector<std::uint8_t> answer);

    struct Urb {
        UMockdevIoctlData* urb = nullptr;
        UMockdevIoctlData* buffer = nullptr;
    };

private:
    static gboolean OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer self);
    gboolean HandleIoctl(UMockdevIoctlClient* client);
    void MatchAnswersLocked();
    void FinishLocked(Urb urb, int status, std::size_t actual);
    void RunBootloader(int fd);
    // The sysfs path of the USB device at the instrument's port, after adding
    // any hub on the way that the testbed does not have yet.
    std::string UsbDevicePath();
    // The sysfs line of the USB device's serial number, empty when the instrument has none.
    std::string SerialAttribute() const;

    std::shared_ptr<sim::SimInstrument> instrument_;
    UMockdevTestbed* testbed_ = nullptr;
    const std::string port_;
    const int hidraw_;
    UMockdevIoctlBase* usbHandler_ = nullptr;
    std::string appSysPath_;
    std::string appDevNode_;
    int applicationPlugs_ = 0;
    std::vector<std::string> bootloaderPaths_;  // sysfs paths, the USB device first

    std::mutex mutex_;
    std::condition_variable changed_;
    bool gone_ = false;
    std::deque<std::vector<std::uint8_t>> answers_;
    std::deque<Urb> waitingIn_;
    std::deque<Urb> reapable_;
    std::vector<std::vector<std::uint8_t>> requests_;
    bool overrideSet_ = false;
    std::vector<std::uint8_t> override_;

    std::atomic<bool> stop_{false};
    std::thread bootloader_;
};

}  // namespace galyx::umock
