#pragma once
// The simulated instrument plugged into an umockdev testbed: a usbfs device
// whose URBs are answered by the instrument's application firmware, and a
// hidraw node (a raw PTY) whose reports go to its bootloader.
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
    explicit UmockdevInstrument(std::shared_ptr<sim::SimInstrument> instrument);
    ~UmockdevInstrument();
    UmockdevInstrument(const UmockdevInstrument&) = delete;
    UmockdevInstrument& operator=(const UmockdevInstrument&) = delete;

    UMockdevTestbed* Testbed() { return testbed_; }

    // Plugs the application-mode device in at bus 1 address `address`.
    void PlugApplicationMode(int address = 5, std::uint8_t endpointType = 2);
    // Leaves the bus: pending reads end with -ENODEV, new requests fail.
    void UnplugApplicationMode();
    // Plugs the bootloader in as /dev/hidraw0 (USB bus 1 address `address`).
    void PlugBootloader(int address = 6);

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

    std::shared_ptr<sim::SimInstrument> instrument_;
    UMockdevTestbed* testbed_ = nullptr;
    UMockdevIoctlBase* usbHandler_ = nullptr;
    std::string appSysPath_;
    std::string appDevNode_;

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
