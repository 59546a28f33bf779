#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/SimInstrument.h"
#include "usb/DeviceBus.h"
#include "usb/UsbIdentity.h"

namespace galyx::sim {

// A USB bus with simulated instruments plugged in, implementing the same
// seam as the real backends. Paths look like "sim:N" (N = plug index), and
// locations "usb 1-N+1" unless the instrument's configuration gives one; a
// handle's time limits pass on the instrument's clock.
class SimBus final : public IDeviceBus {
public:
    explicit SimBus(ISimClock& clock);
    // Plugs an instrument in; returns its index.
    int Plug(std::shared_ptr<SimInstrument> instrument);
    std::shared_ptr<SimInstrument> Instrument(int index);
    // Puts another instrument in the place of instrument `index`: the same
    // path and location, nothing of the old one's answers. False when there
    // is no such instrument.
    bool Replace(int index, std::shared_ptr<SimInstrument> instrument);
    // Any device of the class whose hardware ID is not ours (listed, must be skipped).
    void PlugForeign(DeviceKind kind, std::string hardwareId);
    // Makes the next ListDevices fail (an enumeration error).
    void FailNextListing();
    // A bus that reports no locations at all, as some systems do.
    void ReportNoLocations();
    // A computer whose USB cannot be used at all (UnusableReason gives `reason`).
    void MakeUnusable(std::string reason);
    // Every request or report written takes `ms` of the clock before the
    // instrument has it (the USB frames of a real link).
    void SetExchangeLatency(std::uint32_t ms);

    bool ListDevices(DeviceKind kind, std::vector<BusDevice>& out) override;
    std::unique_ptr<IDeviceHandle> Open(const std::string& path, OpenAccess access, OpenShare share,
                                        OpenError* error = nullptr) override;
    std::string UnusableReason() override;

    // Hardware IDs the simulated instruments report (the releases are theirs).
    static constexpr HardwareIdText kApplicationHardwareIdText = MakeHardwareIdText(kApplicationModeIdentity, 0x0100);
    static constexpr HardwareIdText kBootloaderHardwareIdText = MakeHardwareIdText(kBootloaderIdentity, 0x0002);
    static constexpr const char* kApplicationHardwareId = kApplicationHardwareIdText.text;
    static constexpr const char* kBootloaderHardwareId = kBootloaderHardwareIdText.text;

private:
    struct Endpoint;  // one instrument's pipe: queued answers, exclusive opens
    ISimClock& clock_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<SimInstrument>> instruments_;
    std::vector<std::pair<DeviceKind, std::string>> foreign_;
    bool failNext_ = false;
    bool noLocations_ = false;
    std::string unusable_;
    std::shared_ptr<std::atomic<std::uint32_t>> latency_ = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::vector<std::shared_ptr<Endpoint>> endpoints_;  // by instrument index
    std::vector<std::pair<bool, int>> plugOrder_;       // (foreign?, index) in plug order
};

}  // namespace galyx::sim
