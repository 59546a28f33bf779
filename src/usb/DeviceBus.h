#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace galyx {

// Which USB identity to look for.
enum DeviceKind : int {
    ApplicationMode = 0,  // the instrument running its firmware (vendor class)
    Bootloader = 1,       // the instrument in its HID bootloader
};

enum class TransferStatus {
    Completed,  // `bytes` moved (may differ from the count asked for)
    TimedOut,   // nothing completed within the limit; the transfer was cancelled
    Failed,     // the system reported an error
    Gone,       // the device has left the bus
    Cancelled,  // Cancel() was called from another thread
    // Another program holds the device: the system refused the transfer
    // (a driver that cannot refuse the open refuses the first transfer).
    Busy,
};

struct TransferResult {
    TransferStatus status = TransferStatus::Failed;
    std::size_t bytes = 0;
};

// One open direction of a device. Closing is destroying it.
class IDeviceHandle {
public:
    virtual ~IDeviceHandle() = default;
    // Each call returns only once the transfer is finished or fully cancelled,
    // so the caller's buffer may be reused at once. A read stores only the
    // bytes it received; the rest of `data` keeps what it held.
    virtual TransferResult Write(const std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs) = 0;
    virtual TransferResult Read(std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs) = 0;
    // Any thread: make a pending Write or Read return Cancelled.
    virtual void Cancel() = 0;
};

// A present device as the system reports it.
struct BusDevice {
    std::string hardwareId;  // first hardware-ID text, Windows form: USB\VID_04D8&PID_FE0B&REV_0100
    std::string location;    // location text; empty when none
    std::string path;        // interface path; empty when it could not be obtained
    std::string serial;      // the device's own serial number (USB iSerialNumber); empty when it has none
};

enum class OpenAccess { Write, Read };

// Why an open failed, for the user: the kind, and the system's own words.
enum class OpenFailure {
    None,
    NotFound,      // the device is no longer there
    AccessDenied,  // the user may not open it (on Linux: no udev rule gives access)
    Busy,          // another program holds it
    Other,
};
struct OpenError {
    OpenFailure failure = OpenFailure::None;
    std::string systemText;  // the system's message, UTF-8; may be empty
};
enum class OpenShare {
    Exclusive,  // application mode: no sharing, time-limited (overlapped) transfers
    Shared,     // bootloader: shared for reading and writing, plain transfers
};

// The system's USB bus: lists devices and opens paths. Matching and ordering
// are done by FindDevices; the bus only reports what the system has.
class IDeviceBus {
public:
    virtual ~IDeviceBus() = default;
    // Present devices exposing the interface class of `kind`, in the system's
    // enumeration order. False on any enumeration error.
    virtual bool ListDevices(DeviceKind kind, std::vector<BusDevice>& out) = 0;
    // Opens a path as FindDevices returned it; null on failure, with the
    // reason in `error` when it is given (every override keeps the same default).
    virtual std::unique_ptr<IDeviceHandle> Open(const std::string& path, OpenAccess access, OpenShare share,
                                                OpenError* error = nullptr) = 0;
    // Why this computer cannot reach USB devices at all (a container without
    // usbfs, a library that cannot start); empty when it can. An empty device
    // list then means nothing is connected, not that nothing could be seen.
    virtual std::string UnusableReason() { return {}; }
};

}  // namespace galyx
