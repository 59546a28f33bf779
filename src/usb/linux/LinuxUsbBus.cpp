/*
 * Lists and opens the instrument on Linux, through libusb in application mode and through hidapi
 * in the bootloader, with udev supplying port locations and serial numbers. The path made by a
 * listing decides how Open proceeds: "usb:bus:address" goes to libusb, and other text is taken as
 * a device node for hidapi. The write and read handles of one libusb device share a UsbDevice,
 * which gives the interface back when the last of them goes. In both handle classes a cancel
 * request stays set until a transfer uses it up.
 */
#include "usb/linux/LinuxUsbBus.h"

#include <hidapi/hidapi.h>
#include <libudev.h>
#include <libusb-1.0/libusb.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>
#include <tuple>

#include "common/Texts.h"
#include "usb/DeviceDiscovery.h"
#include "usb/UsbIdentity.h"

namespace galyx {
namespace {

constexpr int kInterfaceNumber = 0;
constexpr unsigned char kEndpointOut = 0x01;
constexpr unsigned char kEndpointIn = 0x81;
constexpr std::size_t kPacketBytes = 64;
constexpr std::size_t kReportBytes = 65;  // report id 0 + 64 bytes
// Cancel() on a bootloader read is noticed within one slice.
constexpr int kHidReadSliceMs = 10;
// How often the event loop wakes while waiting for a transfer.
constexpr long kEventWaitUs = 100000;
// Consecutive event-handling errors after which a transfer is abandoned.
constexpr int kMaxEventErrors = 50;
constexpr const char* kUsbPathPrefix = "usb:";
// USB allows at most seven tiers below the root hub's port.
constexpr int kMaxPortDepth = 7;
// The kinds without a text of their own are worded by DescribeOpenError.
OpenError ErrorFrom(OpenFailure failure, std::string text = {}) { return {failure, std::move(text)}; }

// Serves the open, the driver detach and the interface claim alike. Busy usually comes from the
// claim, because the kernel lets several programs open the same USB device.
OpenError FromLibusbOpenError(int code) {
    switch (code) {
        case LIBUSB_ERROR_ACCESS: return ErrorFrom(OpenFailure::AccessDenied, texts::kUdevRuleAdvice);
        case LIBUSB_ERROR_BUSY: return ErrorFrom(OpenFailure::Busy);
        case LIBUSB_ERROR_NO_DEVICE:
        case LIBUSB_ERROR_NOT_FOUND: return ErrorFrom(OpenFailure::NotFound);
        default: return ErrorFrom(OpenFailure::Other, libusb_strerror(static_cast<libusb_error>(code)));
    }
}

OpenError FromErrno(int code) {
    switch (code) {
        case EACCES:
        case EPERM: return ErrorFrom(OpenFailure::AccessDenied, texts::kUdevRuleAdvice);
        case EBUSY: return ErrorFrom(OpenFailure::Busy);
        case ENOENT:
        case ENODEV:
        case ENXIO: return ErrorFrom(OpenFailure::NotFound);
        default: return ErrorFrom(OpenFailure::Other, std::strerror(code));
    }
}

// A libusb context that prints nothing, or null when USB is unavailable.
libusb_context* NewContext() {
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != LIBUSB_SUCCESS) return nullptr;
    libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
    return ctx;
}

// Discovery appends the suffix to the listed path, so "usb:1:5\MCHP_EP1" becomes "usb:1:5" here. A
// path without the suffix comes back unchanged, and both forms can be opened.
std::string StripPipeSuffix(const std::string& path) {
    const std::string suffix = kApplicationModeIdentity.pipeSuffix;
    if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return path.substr(0, path.size() - suffix.size());
    }
    return path;
}

std::string MakeUsbPath(int bus, int address) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%d:%d", kUsbPathPrefix, bus, address);
    return text;
}

// A decimal number of one to three digits, 1..255.
bool ParsePortNumber(std::string_view text, int& value) {
    // The length limit also rules out overflow: the largest value that can build up is 999, which
    // the range check at the end refuses. `value` may be changed even when the result is false.
    if (text.empty() || text.size() > 3) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 255;
}

using UdevContext = std::unique_ptr<udev, decltype(&udev_unref)>;

// What udev knows of the USB device a hidraw node belongs to: its nearest
// ancestor that is a whole USB device, past the HID and interface nodes.
struct UsbParent {
    std::string location;
    std::string serial;
};

std::string Attribute(udev_device* device, const char* name) {
    // udev returns null for a missing attribute, and a std::string must not be built from null.
    const char* value = udev_device_get_sysattr_value(device, name);
    return value ? value : "";
}

UsbParent HidrawParent(udev* context, const std::string& node) {
    if (!context) return {};
    const std::size_t slash = node.rfind('/');
    // udev looks devices up by kernel name, so "/dev/hidraw3" is cut down to "hidraw3".
    const std::string name = slash == std::string::npos ? node : node.substr(slash + 1);
    udev_device* raw = udev_device_new_from_subsystem_sysname(context, "hidraw", name.c_str());
    if (!raw) return {};
    UsbParent parent;
    // The parent belongs to `raw` and goes with it.
    if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(raw, "usb", "usb_device")) {
        parent.location = UsbPortLocation(udev_device_get_sysattr_value(usb, "busnum"),
                                          udev_device_get_sysattr_value(usb, "devpath"));
        parent.serial = Attribute(usb, "serial");
    }
    udev_device_unref(raw);
    return parent;
}

// The kernel keeps the device's iSerialNumber string in sysfs as "serial", so
// it can be read without opening the device (which another program may hold).
std::string UsbSerial(udev* context, int bus, const std::vector<std::uint8_t>& ports) {
    // A device without ports is a root hub, or one whose ports could not be read; the name built
    // below fits neither.
    if (!context || ports.empty()) return {};
    std::string name = std::to_string(bus) + "-";
    // Builds the kernel's name for the device: bus 1 with ports 2 and 4 gives "1-2.4".
    for (std::size_t i = 0; i < ports.size(); ++i) name += (i ? "." : "") + std::to_string(ports[i]);
    udev_device* usb = udev_device_new_from_subsystem_sysname(context, "usb", name.c_str());
    if (!usb) return {};
    std::string serial = Attribute(usb, "serial");
    udev_device_unref(usb);
    return serial;
}

std::string Utf8(const wchar_t* text) {
    std::string out;
    for (; text && *text; ++text) {
        // wchar_t holds a whole code point on Linux, so there are no surrogate pairs to join.
        // U+0416, for example, takes the two-byte branch and becomes D0 96. Values above 0x10FFFF
        // are dropped.
        const std::uint32_t c = static_cast<std::uint32_t>(*text);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x110000) {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace

std::string UsbPortLocation(int bus, const std::uint8_t* ports, int depth) {
    // An impossible position gives an empty location rather than a misleading one. Bus 1 with
    // ports {2, 4} gives "usb 1-2.4".
    if (bus < 1 || bus > 255 || !ports || depth < 1 || depth > kMaxPortDepth) return {};
    std::string text = "usb " + std::to_string(bus) + "-";
    for (int i = 0; i < depth; ++i) {
        if (ports[i] == 0) return {};
        if (i > 0) text += '.';
        text += std::to_string(ports[i]);
    }
    return text;
}

// Takes the same position as sysfs text and ends in the numeric overload, so a port reads the same
// whether libusb or udev reported it. A root hub's devpath "0" is refused by ParsePortNumber and
// gives an empty text.
std::string UsbPortLocation(const char* busnum, const char* devpath) {
    if (!busnum || !devpath) return {};
    int bus = 0;
    if (!ParsePortNumber(busnum, bus)) return {};
    std::uint8_t ports[kMaxPortDepth] = {};
    int depth = 0;
    std::string_view rest = devpath;
    for (;;) {
        const std::size_t dot = rest.find('.');
        int port = 0;
        // The depth is checked before `ports` is written, so an eighth number is refused instead
        // of overrunning the array. "2.4" takes two rounds; "2." fails in the second, on the empty
        // rest.
        if (depth == kMaxPortDepth || !ParsePortNumber(rest.substr(0, dot), port)) return {};
        ports[depth++] = static_cast<std::uint8_t>(port);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return UsbPortLocation(bus, ports, depth);
}

bool ParseUsbPath(const std::string& path, int& bus, int& address) {
    const std::string plain = StripPipeSuffix(path);
    if (plain.rfind(kUsbPathPrefix, 0) != 0) return false;
    int b = -1, a = -1, consumed = 0;
    // %n stores how many characters were read and is not counted in sscanf's result, hence the
    // comparison with 2. The 4 is the length of the "usb:" prefix.
    if (std::sscanf(plain.c_str() + 4, "%d:%d%n", &b, &a, &consumed) != 2) return false;
    // Refuses trailing text: "usb:1:5x" scans as two numbers but leaves one character over. The
    // outputs are written only after the checks have passed.
    if (static_cast<std::size_t>(consumed) + 4 != plain.size()) return false;
    if (b < 0 || b > 255 || a < 0 || a > 255) return false;
    bus = b;
    address = a;
    return true;
}

// ---------------------------------------------------------------------------
// Application mode

struct LinuxUsbBus::UsbDevice {
    libusb_context* ctx = nullptr;
    libusb_device_handle* handle = nullptr;
    // The transfer types and the packet size start with values that serve when the configuration
    // descriptor cannot be read.
    unsigned char outType = LIBUSB_TRANSFER_TYPE_BULK;
    unsigned char inType = LIBUSB_TRANSFER_TYPE_BULK;
    std::size_t inPacketBytes = kPacketBytes;
    bool claimed = false;
    bool detachedDriver = false;

    std::mutex mutex;  // guards the two direction flags
    bool writerOpen = false;
    bool readerOpen = false;

    // Undoes only the steps that were reached, so OpenUsbDevice can return early at any point. The
    // order matters: the kernel driver can be attached again only after the interface is released,
    // and the context must outlive the handle.
    ~UsbDevice() {
        if (handle) {
            if (claimed) libusb_release_interface(handle, kInterfaceNumber);
            if (detachedDriver) libusb_attach_kernel_driver(handle, kInterfaceNumber);
            libusb_close(handle);
        }
        if (ctx) libusb_exit(ctx);
    }
};

namespace {

using UsbDevice = LinuxUsbBus::UsbDevice;

// Lives on the heap so that a transfer libusb never hands back can be
// abandoned without its buffer or completion flag going out of scope.
struct PendingTransfer {
    libusb_transfer* transfer = nullptr;
    // An int rather than a bool because libusb's event loop takes a pointer to it and watches it.
    int completed = 0;
    std::vector<unsigned char> buffer;
};

void LIBUSB_CALL OnTransferDone(libusb_transfer* transfer) {
    // May run on the thread of the device's other handle, since both directions share one context
    // and either thread may be handling its events. It therefore does no more than set the flag.
    static_cast<PendingTransfer*>(transfer->user_data)->completed = 1;
}

TransferStatus FromLibusbError(int error) {
    // Covers failures to submit a transfer; how a submitted transfer ended is read from its own
    // status in Run.
    if (error == LIBUSB_ERROR_NO_DEVICE) return TransferStatus::Gone;
    if (error == LIBUSB_ERROR_TIMEOUT) return TransferStatus::TimedOut;
    return TransferStatus::Failed;
}

class UsbHandle final : public IDeviceHandle {
public:
    UsbHandle(std::shared_ptr<UsbDevice> device, OpenAccess access) : device_(std::move(device)), access_(access) {}

    ~UsbHandle() override {
        // The lock is released at the end of this body, before the members are destroyed. That
        // matters because `device_` may be the last reference to the device that owns the mutex.
        std::lock_guard<std::mutex> lock(device_->mutex);
        (access_ == OpenAccess::Write ? device_->writerOpen : device_->readerOpen) = false;
    }

    TransferResult Write(const std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs) override {
        if (access_ != OpenAccess::Write) return {TransferStatus::Failed, 0};
        auto pending = std::make_unique<PendingTransfer>();
        // The data is copied because an abandoned transfer may still use its buffer after the
        // caller's has gone.
        pending->buffer.assign(data, data + length);
        return Run(std::move(pending), kEndpointOut, device_->outType, length, timeoutMs, nullptr, 0);
    }

    TransferResult Read(std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs) override {
        if (access_ != OpenAccess::Read) return {TransferStatus::Failed, 0};
        // A whole packet always fits, so a longer answer shows as "more than
        // asked" rather than as a babble error that loses the packet.
        auto pending = std::make_unique<PendingTransfer>();
        pending->buffer.assign(std::max({length, kPacketBytes, device_->inPacketBytes}), 0);
        // Read before the call because `pending` is moved in the same argument list, where the
        // order of evaluation is not fixed. The caller's own `length` goes along separately as the
        // limit for the copy.
        const std::size_t capacity = pending->buffer.size();
        return Run(std::move(pending), kEndpointIn, device_->inType, capacity, timeoutMs, data, length);
    }

    // Sticky until the next transfer starts: a Cancel that arrives just
    // before a transfer is submitted still stops it.
    void Cancel() override {
        // Run clears `pending_` under this same lock before it frees the transfer, so the pointer
        // used here is still valid.
        std::lock_guard<std::mutex> lock(cancelMutex_);
        cancelRequested_ = true;
        if (pending_) libusb_cancel_transfer(pending_);
    }

private:
    // Carries one transfer from submission to result for both directions; `readInto` is null for a
    // write. `pending_` has room for one transfer, so a handle must not run two at once.
    TransferResult Run(std::unique_ptr<PendingTransfer> pending, unsigned char endpoint, unsigned char type,
                       std::size_t transferLength, std::uint32_t timeoutMs, std::uint8_t* readInto,
                       std::size_t readLength) {
        // libusb takes the length as an int.
        if (transferLength > static_cast<std::size_t>(INT32_MAX)) return {TransferStatus::Failed, 0};
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        if (!transfer) return {TransferStatus::Failed, 0};
        pending->transfer = transfer;
        // libusb treats 0 as "no limit"; every transfer here is bounded.
        const unsigned int limit = timeoutMs == 0 ? 1u : static_cast<unsigned int>(timeoutMs);
        const int len = static_cast<int>(transferLength);
        if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT) {
            libusb_fill_interrupt_transfer(transfer, device_->handle, endpoint, pending->buffer.data(), len,
                                           OnTransferDone, pending.get(), limit);
        } else {
            libusb_fill_bulk_transfer(transfer, device_->handle, endpoint, pending->buffer.data(), len,
                                      OnTransferDone, pending.get(), limit);
        }

        {
            // The check, the submission and the setting of `pending_` form one step. A Cancel()
            // therefore either comes first and is seen here, or comes later and finds the transfer
            // to stop.
            std::lock_guard<std::mutex> lock(cancelMutex_);
            if (cancelRequested_) {
                cancelRequested_ = false;
                libusb_free_transfer(transfer);
                return {TransferStatus::Cancelled, 0};
            }
            const int submitted = libusb_submit_transfer(transfer);
            if (submitted != LIBUSB_SUCCESS) {
                // A transfer that was not accepted will have no callback, so it is freed at once;
                // its buffer goes with `pending`.
                libusb_free_transfer(transfer);
                return {FromLibusbError(submitted), 0};
            }
            pending_ = transfer;
        }

        int errors = 0;
        while (!pending->completed) {
            timeval wait{0, kEventWaitUs};
            // The flag is passed in because the other handle's thread may complete this transfer
            // while handling events. libusb checks it again before waiting, which avoids sleeping
            // on a transfer that is already done.
            const int r = libusb_handle_events_timeout_completed(device_->ctx, &wait, &pending->completed);
            if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED) {
                // The first error in a row asks for the transfer to be cancelled, and the loop
                // goes on so that libusb can hand it back. The 51st error in a row ends the wait.
                if (errors++ == 0) libusb_cancel_transfer(transfer);
                if (errors > kMaxEventErrors) break;
            } else {
                errors = 0;
            }
        }

        bool cancelled = false;
        {
            std::lock_guard<std::mutex> lock(cancelMutex_);
            // From here on Cancel() can no longer reach the transfer. A request that arrived after
            // the transfer had finished is used up here too, so it does not stop the next one.
            pending_ = nullptr;
            cancelled = cancelRequested_;
            cancelRequested_ = false;
        }
        if (!pending->completed) {
            // libusb never gave the transfer back: leave it and its buffer to
            // the kernel rather than free memory that may still be written.
            (void)pending.release();
            return {TransferStatus::Failed, 0};
        }

        TransferResult result;
        const std::size_t actual = static_cast<std::size_t>(std::max(transfer->actual_length, 0));
        switch (transfer->status) {
            case LIBUSB_TRANSFER_COMPLETED:
                if (readInto) {
                    // Happens when the device sends more than was asked for: 6 bytes for a request
                    // of 4 fit the 64-byte buffer, but the read fails and the caller's buffer
                    // stays untouched.
                    if (actual > readLength) {
                        result = {TransferStatus::Failed, 0};
                        break;
                    }
                    std::memcpy(readInto, pending->buffer.data(), actual);
                }
                result = {TransferStatus::Completed, actual};
                break;
            case LIBUSB_TRANSFER_TIMED_OUT:
                result = {TransferStatus::TimedOut, 0};
                break;
            case LIBUSB_TRANSFER_CANCELLED:
                // Without a request from Cancel(), the cancellation came from the event-error
                // handling above and counts as a failure.
                result = {cancelled ? TransferStatus::Cancelled : TransferStatus::Failed, 0};
                break;
            case LIBUSB_TRANSFER_NO_DEVICE:
                result = {TransferStatus::Gone, 0};
                break;
            default:  // error, stall, overflow
                result = {TransferStatus::Failed, 0};
                break;
        }
        libusb_free_transfer(transfer);
        return result;
    }

    std::shared_ptr<UsbDevice> device_;
    const OpenAccess access_;
    std::mutex cancelMutex_;
    // Set only while a submitted transfer is being waited for; guarded by `cancelMutex_`, as is
    // the flag below.
    libusb_transfer* pending_ = nullptr;
    bool cancelRequested_ = false;
};

std::shared_ptr<UsbDevice> OpenUsbDevice(int bus, int address, OpenError& error) {
    // Stands for the returns made before a more exact reason is known.
    error = ErrorFrom(OpenFailure::NotFound);
    auto device = std::make_shared<UsbDevice>();
    device->ctx = NewContext();
    if (!device->ctx) return nullptr;

    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(device->ctx, &list);
    if (count < 0) return nullptr;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device* candidate = list[i];
        if (libusb_get_bus_number(candidate) != bus || libusb_get_device_address(candidate) != address) continue;
        libusb_device_descriptor descriptor{};
        // The address may have passed to another device since the listing, so the vendor is
        // checked again before opening. On a mismatch the reason stays NotFound.
        if (libusb_get_device_descriptor(candidate, &descriptor) != LIBUSB_SUCCESS ||
            descriptor.idVendor != kApplicationModeIdentity.vendorId) {
            break;
        }
        const int opened = libusb_open(candidate, &device->handle);
        if (opened != LIBUSB_SUCCESS) {
            // The check after the loop and the destructor both go by this pointer, so it must be
            // null when nothing was opened.
            device->handle = nullptr;
            error = FromLibusbOpenError(opened);
        }
        libusb_config_descriptor* config = nullptr;
        // Only refines the defaults: if the descriptor cannot be read, the device is still used
        // with bulk transfers and 64-byte packets.
        if (device->handle && libusb_get_active_config_descriptor(candidate, &config) == LIBUSB_SUCCESS) {
            for (int n = 0; n < config->bNumInterfaces; ++n) {
                const libusb_interface& iface = config->interface[n];
                if (iface.num_altsetting < 1 || iface.altsetting[0].bInterfaceNumber != kInterfaceNumber) continue;
                const libusb_interface_descriptor& alt = iface.altsetting[0];
                for (int e = 0; e < alt.bNumEndpoints; ++e) {
                    const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                    const unsigned char type = ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
                    const unsigned char usable =
                        type == LIBUSB_TRANSFER_TYPE_INTERRUPT ? LIBUSB_TRANSFER_TYPE_INTERRUPT : LIBUSB_TRANSFER_TYPE_BULK;
                    if (ep.bEndpointAddress == kEndpointOut) device->outType = usable;
                    if (ep.bEndpointAddress == kEndpointIn) {
                        device->inType = usable;
                        // The low eleven bits hold the packet size; the bits above them have other
                        // uses in the USB standard.
                        device->inPacketBytes = ep.wMaxPacketSize & 0x7ff;
                    }
                }
            }
            libusb_free_config_descriptor(config);
        }
        break;
    }
    // The 1 drops the list's reference to each device. An open handle holds a reference of its
    // own, so the chosen device stays valid.
    libusb_free_device_list(list, 1);
    if (!device->handle) return nullptr;

    // Only a definite 1 leads to a detach. With 0 or an error code the claim below decides whether
    // the interface can be had.
    if (libusb_kernel_driver_active(device->handle, kInterfaceNumber) == 1) {
        const int detached = libusb_detach_kernel_driver(device->handle, kInterfaceNumber);
        if (detached != LIBUSB_SUCCESS) {
            error = FromLibusbOpenError(detached);
            return nullptr;
        }
        // Set before the claim is tried, so that a failed claim still gives the interface back to
        // its kernel driver.
        device->detachedDriver = true;
    }
    const int claimed = libusb_claim_interface(device->handle, kInterfaceNumber);
    if (claimed != LIBUSB_SUCCESS) {
        error = FromLibusbOpenError(claimed);
        return nullptr;
    }
    device->claimed = true;
    error = {};
    return device;
}

// ---------------------------------------------------------------------------
// Bootloader

class HidHandle final : public IDeviceHandle {
public:
    HidHandle(hid_device* device, std::string path) : device_(device), path_(std::move(path)) {}
    ~HidHandle() override { hid_close(device_); }

    // hidraw writes are handed to the kernel whole and cannot be cancelled;
    // the time limit does not apply to them.
    TransferResult Write(const std::uint8_t* data, std::size_t length, std::uint32_t) override {
        // Reads and clears the request in one step, so each Cancel() stops at most one transfer.
        if (cancelRequested_.exchange(false)) return {TransferStatus::Cancelled, 0};
        const int written = hid_write(device_, data, length);
        if (written < 0) return {LostOrFailed(), 0};
        return {TransferStatus::Completed, static_cast<std::size_t>(written)};
    }

    // One 64-byte input report comes back as 65 bytes with report id 0 in
    // front. The wait runs in short slices so Cancel() is noticed.
    TransferResult Read(std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs) override {
        using Clock = std::chrono::steady_clock;
        // The steady clock keeps the limit right when the system time is changed.
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        std::array<unsigned char, kReportBytes> report{};
        for (;;) {
            if (cancelRequested_.exchange(false)) return {TransferStatus::Cancelled, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // With 500 ms left the slice is 10, with 3 ms left it is 3. The lower bound matters
            // because hidapi takes a negative wait as "block until data comes".
            const int slice = static_cast<int>(std::clamp<long long>(left, 0, kHidReadSliceMs));
            // The data goes in one byte further on, leaving the zero at the front as the report
            // id. A full report of 64 thus counts as 65.
            const int got = hid_read_timeout(device_, report.data() + 1, kPacketBytes, slice);
            if (got < 0) return {LostOrFailed(), 0};
            if (got > 0) {
                const std::size_t bytes = static_cast<std::size_t>(got) + 1;
                // A report that does not fit is dropped whole: it has already left hidapi's queue,
                // and nothing is copied to the caller.
                if (bytes > length) return {TransferStatus::Failed, 0};
                std::memcpy(data, report.data(), bytes);
                return {TransferStatus::Completed, bytes};
            }
            // `left` was measured before the read, so even a limit of 0 polls the device once
            // before timing out.
            if (left <= 0) return {TransferStatus::TimedOut, 0};
        }
    }

    void Cancel() override { cancelRequested_ = true; }

private:
    TransferStatus LostOrFailed() const {
        std::error_code ec;
        // hidapi reports both cases as -1. The device node disappears when the device is
        // unplugged, so its absence tells a lost device from a failed transfer.
        return std::filesystem::exists(path_, ec) ? TransferStatus::Failed : TransferStatus::Gone;
    }

    hid_device* device_;
    const std::string path_;
    std::atomic<bool> cancelRequested_{false};
};

}  // namespace

// ---------------------------------------------------------------------------
// The bus

LinuxUsbBus::LinuxUsbBus() = default;
LinuxUsbBus::~LinuxUsbBus() = default;

bool LinuxUsbBus::ListDevices(DeviceKind kind, std::vector<BusDevice>& out) {
    out.clear();
    if (kind == ApplicationMode) return ListUsbDevices(out);
    if (kind == Bootloader) return ListHidDevices(out);
    return false;
}

bool LinuxUsbBus::ListUsbDevices(std::vector<BusDevice>& out) {
    // A fresh context per listing sees the bus as it is now, without relying
    // on hot-plug events having arrived.
    libusb_context* ctx = NewContext();
    if (!ctx) return true;  // no USB support on this machine: UnusableReason says why
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(ctx, &list);
    if (count < 0) {
        libusb_exit(ctx);
        return false;
    }
    // Keeps the position as numbers for the sort at the end. Compared as text, port 10 would come
    // before port 2.
    struct Found {
        int bus;
        std::vector<std::uint8_t> ports;
        BusDevice device;
    };
    std::vector<Found> found;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS) continue;
        // Only the vendor is filtered here. The product id goes into the hardware ID, which
        // FindDevices matches.
        if (descriptor.idVendor != kApplicationModeIdentity.vendorId) continue;
        const int bus = libusb_get_bus_number(list[i]);
        const int address = libusb_get_device_address(list[i]);
        std::uint8_t ports[kMaxPortDepth] = {};
        // An error code becomes depth 0, which leaves the location and the serial empty but keeps
        // the device in the list.
        const int depth = std::max(libusb_get_port_numbers(list[i], ports, kMaxPortDepth), 0);
        Found entry{bus, std::vector<std::uint8_t>(ports, ports + depth), {}};
        entry.device.hardwareId = MakeHardwareId(kApplicationModeIdentity.enumerator, descriptor.idVendor, descriptor.idProduct, descriptor.bcdDevice);
        entry.device.location = UsbPortLocation(bus, ports, depth);
        // The address is given anew each time a device is connected, so the path holds only until
        // it is unplugged; the location stays with the port.
        entry.device.path = MakeUsbPath(bus, address);
        found.push_back(std::move(entry));
    }
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    if (!found.empty()) {
        // The serials come from udev, so libusb's list and context can already be gone. A null
        // context just leaves them empty.
        const UdevContext context(udev_new(), &udev_unref);
        for (Found& entry : found) entry.device.serial = UsbSerial(context.get(), entry.bus, entry.ports);
    }
    // libusb's order depends on event arrival; order by position on the bus instead.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return std::tie(a.bus, a.ports) < std::tie(b.bus, b.ports);
    });
    for (Found& entry : found) out.push_back(std::move(entry.device));
    return true;
}

bool LinuxUsbBus::ListHidDevices(std::vector<BusDevice>& out) {
    hid_device_info* list = hid_enumerate(kBootloaderIdentity.vendorId, kBootloaderIdentity.productId);
    // Without udev the bootloaders are still listed, without their locations.
    const UdevContext context(list ? udev_new() : nullptr, &udev_unref);
    std::set<std::string> seen;  // hidapi lists a node once per top-level collection
    for (const hid_device_info* info = list; info; info = info->next) {
        // insert() reports false for a path already in the set, so a node with several collections
        // is listed once.
        if (!info->path || !seen.insert(info->path).second) continue;
        BusDevice device;
        device.hardwareId = MakeHardwareId(kBootloaderIdentity.enumerator, info->vendor_id, info->product_id, info->release_number);
        device.path = info->path;
        const UsbParent parent = HidrawParent(context.get(), device.path);
        device.location = parent.location;
        // hidapi reads the serial from the HID node; the USB device's own is the same string.
        device.serial = Utf8(info->serial_number);
        if (device.serial.empty()) device.serial = parent.serial;
        out.push_back(std::move(device));
    }
    hid_free_enumeration(list);
    std::stable_sort(out.begin(), out.end(), [](const BusDevice& a, const BusDevice& b) {
        // Shorter paths come first, which puts "/dev/hidraw9" before "/dev/hidraw10" as their
        // numbers demand.
        return a.path.size() != b.path.size() ? a.path.size() < b.path.size() : a.path < b.path;
    });
    return true;
}

std::string LinuxUsbBus::UnusableReason() {
    libusb_context* ctx = nullptr;
    const int result = libusb_init(&ctx);
    if (result == LIBUSB_SUCCESS) {
        libusb_exit(ctx);
        return {};
    }
    std::error_code ec;
    // libusb only says "other error" when there is no usbfs, as in a container.
    if (!std::filesystem::exists("/dev/bus/usb", ec)) return "/dev/bus/usb does not exist";
    return std::string("libusb cannot start (") + libusb_strerror(static_cast<libusb_error>(result)) + ")";
}

// The share mode has no effect here: a libusb path allows one handle per direction, while each
// open of a bootloader path makes an independent hidapi handle that can both read and write, so
// `access` is not passed on either.
std::unique_ptr<IDeviceHandle> LinuxUsbBus::Open(const std::string& path, OpenAccess access, OpenShare,
                                                 OpenError* error) {
    OpenError unused;
    OpenError& why = error ? *error : unused;
    why = {};
    int bus = 0, address = 0;
    // The path is rebuilt from its numbers, so that spellings with and without the pipe suffix
    // lead to the same entry in `open_`.
    if (ParseUsbPath(path, bus, address)) return OpenUsb(MakeUsbPath(bus, address), access, why);
    return OpenHid(path, why);
}

std::unique_ptr<IDeviceHandle> LinuxUsbBus::OpenUsb(const std::string& path, OpenAccess access, OpenError& error) {
    int bus = 0, address = 0;
    ParseUsbPath(path, bus, address);
    // Held through the whole open, so two callers cannot both find no device and then compete for
    // the same interface.
    std::lock_guard<std::mutex> lock(mutex_);
    // Gives null when no handle of the device is left, because the map does not keep it alive. The
    // lookup itself adds an empty entry for a new path, which is erased below if the open fails.
    std::shared_ptr<UsbDevice> device = open_[path].lock();
    if (!device) {
        device = OpenUsbDevice(bus, address, error);
        if (!device) {
            open_.erase(path);
            return nullptr;
        }
        open_[path] = device;
    }
    {
        std::lock_guard<std::mutex> deviceLock(device->mutex);
        bool& taken = access == OpenAccess::Write ? device->writerOpen : device->readerOpen;
        if (taken) {  // exclusive: one handle per direction
            error = ErrorFrom(OpenFailure::Busy);
            return nullptr;
        }
        // Taken until the handle's destructor clears it, so a direction can be opened again after
        // its handle is closed.
        taken = true;
    }
    return std::make_unique<UsbHandle>(std::move(device), access);
}

std::unique_ptr<IDeviceHandle> LinuxUsbBus::OpenHid(const std::string& path, OpenError& error) {
    if (path.empty()) {
        error = ErrorFrom(OpenFailure::NotFound, "it has no device node");
        return nullptr;
    }
    // Cleared first so that an error left by an earlier call is not reported as the reason for
    // this one.
    errno = 0;
    hid_device* device = hid_open_path(path.c_str());
    if (!device) {
        // hidapi opens the node itself and leaves the reason in errno.
        const int code = errno;
        error = code != 0 ? FromErrno(code) : ErrorFrom(OpenFailure::Other);
        return nullptr;
    }
    return std::make_unique<HidHandle>(device, path);
}

}  // namespace galyx
