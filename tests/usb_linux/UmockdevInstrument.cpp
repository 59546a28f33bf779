/*
 * Puts one simulated instrument on an emulated USB bus: sysfs records describe the device, a usbfs
 * ioctl handler serves its application mode and a thread on a PTY serves its bootloader. An OUT
 * URB is handed to the simulated instrument and finishes at once. The answer queues until an IN
 * URB is waiting, and the finished URBs then queue until a reap ioctl collects them. The handler
 * and the test's own calls share these queues under mutex_, while the bootloader thread is ended
 * through stop_ and a join. Each identity must be unplugged before it is plugged in again, and
 * Follow does both from the instrument's current mode.
 */
#include "usb_linux/UmockdevInstrument.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/LittleEndian.h"
#include "usb/UsbIdentity.h"

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";
// The report descriptor the hidraw node claims: vendor page, 64-byte in/out reports.
constexpr unsigned char kReportDescriptor[] = {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x19, 0x01, 0x29, 0x40,
                                               0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x40, 0x81, 0x00,
                                               0x19, 0x01, 0x29, 0x40, 0x91, 0x00, 0xc0};

}  // namespace

// umockdev backs the hidraw node with a PTY, which has no hidraw ioctls;
// hidapi only asks for the report descriptor size on open. Everything else
// goes on to umockdev's own ioctl emulation.
extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    // isatty limits the made-up answer to PTY-backed nodes, so a real hidraw node still gets its
    // own driver's size. The size given here is 29 bytes.
    if (request == HIDIOCGRDESCSIZE && isatty(fd)) {
        *static_cast<int*>(arg) = static_cast<int>(sizeof kReportDescriptor);
        return 0;
    }
    using IoctlFn = int (*)(int, unsigned long, ...);
    // RTLD_NEXT finds the definition that comes after this one in the lookup order; calling ioctl
    // by name would recurse into this function. The static keeps the result, so the lookup runs
    // once.
    static const IoctlFn next = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    return next(fd, request, arg);
}

namespace galyx::umock {
namespace {

// Two lowercase digits per byte with no separator, as the "H:" lines of a record need: {0x12,
// 0x01} gives "1201". The buffer holds the two digits and the terminator.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char pair[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

// A rejected record ends the process, since a test without its device would only fail later and
// less clearly. The record is printed along with the reason.
void AddRecord(UMockdevTestbed* testbed, const std::string& record) {
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, record.c_str(), &error)) {
        std::fprintf(stderr, "umockdev record rejected: %s\n%s\n", error ? error->message : "?", record.c_str());
        std::abort();
    }
}

// Pads to three digits, as usbfs node names and DEVNUM are written: 5 gives "005". The devnum
// attribute takes the plain number instead, so callers use std::to_string there.
std::string Decimal3(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%03d", value);
    return text;
}

// A 16-bit id as sysfs and the HID layer spell it: "%04x", "%x", "%08X".
std::string IdText(const char* format, std::uint16_t id) {
    // For 0x04d8 the three formats give "04d8", "4d8" and "000004D8"; the longest needs 9 of the
    // 16 bytes.
    char text[16];
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(id));
    return text;
}

constexpr std::uint16_t kAppVendor = kApplicationModeIdentity.vendorId;
constexpr std::uint16_t kAppProduct = kApplicationModeIdentity.productId;
constexpr std::uint16_t kBootVendor = kBootloaderIdentity.vendorId;
constexpr std::uint16_t kBootProduct = kBootloaderIdentity.productId;

// Where every emulated device hangs: root hub 1 of a host controller.
constexpr const char* kRootHubPath = "/devices/pci0000:00/0000:00:14.0/usb1";
// Hubs on the way to a port take addresses from here on.
std::atomic<int> nextHubAddress{100};

// A full-speed hub: device, configuration, hub interface with its status endpoint.
std::vector<std::uint8_t> HubDescriptors() {
    // clang-format off
    return {
        // device: USB 2.0, hub class, EP0 64, no vendor or product id, 1 config
        0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
        // configuration 1: total 25 bytes, 1 interface, self powered
        0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xe0, 0x00,
        // interface 0: 1 endpoint, hub class
        0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
        // endpoint 0x81 IN, interrupt, 1 byte, every 12 frames
        0x07, 0x05, 0x81, 0x03, 0x01, 0x00, 0x0c,
    };
    // clang-format on
}

// The URB as the client submitted it (local copy; flushed back on completion).
usbdevfs_urb* UrbOf(UMockdevIoctlData* data) { return reinterpret_cast<usbdevfs_urb*>(data->data); }

}  // namespace

// The dynamic linker reads LD_PRELOAD only at process start, so the variable is set and the same
// binary is executed again with its arguments unchanged. The second run finds the library named in
// the variable and returns true, which ends the cycle.
bool EnsurePreloaded(int, char** argv) {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload && std::strstr(preload, "libumockdev-preload")) return true;
    std::string value = kPreload;
    // Libraries already listed are kept, after umockdev's own, separated by a colon.
    if (preload && *preload) value += std::string(":") + preload;
    setenv("LD_PRELOAD", value.c_str(), 1);
    // On success execv does not return, so the next line is reached only when it failed.
    execv("/proc/self/exe", argv);
    return false;
}

std::vector<std::uint8_t> ApplicationModeDescriptors(std::uint8_t endpointType) {
    // The total length 0x20 is 9 + 9 + 7 + 7 bytes, so adding an endpoint must change it and the
    // endpoint count of 2. The id fields at offsets 8 to 11 start as zeros and are filled in
    // below, low byte first as USB stores them: 0x04d8 becomes d8 04.
    std::vector<std::uint8_t> descriptors = {
        // device: USB 2.0, vendor-specific at interface level, EP0 64, the ids (below), rev 01.00, 1 config
        0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01,
        // configuration 1: total 32 bytes, 1 interface, bus powered, 100 mA
        0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
        // interface 0: 2 endpoints, vendor class
        0x09, 0x04, 0x00, 0x00, 0x02, 0xff, 0x00, 0x00, 0x00,
        // endpoint 0x01 OUT and 0x81 IN, 64 bytes
        0x07, 0x05, 0x01, endpointType, 0x40, 0x00, 0x01,
        0x07, 0x05, 0x81, endpointType, 0x40, 0x00, 0x01,
    };
    // idVendor and idProduct of the device descriptor.
    if (!StoreLe(descriptors, LeU16{8}, kAppVendor) || !StoreLe(descriptors, LeU16{10}, kAppProduct)) std::abort();
    return descriptors;
}

UmockdevInstrument::UmockdevInstrument(std::shared_ptr<sim::SimInstrument> instrument, std::string port)
    : instrument_(std::move(instrument)),
      testbed_(umockdev_testbed_new()),
      port_(std::move(port)),
      hidraw_(0) {}

// Takes a reference of its own on the shared testbed, so the destructor can release one whichever
// constructor ran and the caller's reference stays valid.
UmockdevInstrument::UmockdevInstrument(std::shared_ptr<sim::SimInstrument> instrument,
                                       UMockdevTestbed* testbed, std::string port, int hidraw)
    : instrument_(std::move(instrument)),
      testbed_(static_cast<UMockdevTestbed*>(g_object_ref(testbed))),
      port_(std::move(port)),
      hidraw_(hidraw) {}

// The thread is joined first because it uses the instrument and a descriptor from the testbed. The
// testbed reference goes last, after the handler that was attached to it.
UmockdevInstrument::~UmockdevInstrument() {
    stop_ = true;
    if (bootloader_.joinable()) bootloader_.join();
    if (usbHandler_) {
        // After an unplug the device node has already been removed, so there is nothing left to
        // detach from.
        if (!gone_) umockdev_testbed_detach_ioctl(testbed_, appDevNode_.c_str(), nullptr);
        g_object_unref(usbHandler_);
    }
    g_object_unref(testbed_);
}

std::string UmockdevInstrument::SerialAttribute() const {
    // The kernel shows a device's iSerialNumber string as "serial"; without one there is no attribute.
    const std::string& serial = instrument_->Config().serial;
    return serial.empty() ? std::string() : "A: serial=" + serial + "\n";
}

// Walks the port one hub at a time and returns the path without its "/sys" prefix, as "P:" lines
// want it. For port "2.3" the first pass adds the hub ".../usb1/1-2" if needed, and the second
// finds no further dot and returns ".../usb1/1-2/1-2.3". The device at the end is left for the
// caller to add.
std::string UmockdevInstrument::UsbDevicePath() {
    gchar* root = umockdev_testbed_get_sys_dir(testbed_);
    // The testbed's own sysfs directory, needed because the hub check below looks at real files on
    // disk. The returned string is the caller's to free.
    const std::string sys = root;
    g_free(root);
    std::string path = kRootHubPath;
    for (std::size_t from = 0;;) {
        const std::size_t dot = port_.find('.', from);
        // Counted from the start of the port, not from the last dot, because each level's name
        // repeats the whole way down: "2", then "2.3".
        const std::string devpath = port_.substr(0, dot);
        path += "/1-" + devpath;
        if (dot == std::string::npos) return path;
        from = dot + 1;
        // A hub on the way; instruments behind the same hub share it.
        if (g_file_test((sys + path).c_str(), G_FILE_TEST_IS_DIR)) continue;
        // The counter is shared by all instruments in the process, so two hubs never get the same
        // address, even when they are added for different instruments.
        const int address = nextHubAddress++;
        AddRecord(testbed_, "P: " + path +
                                "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=001\nE: DEVNUM=" +
                                Decimal3(address) + "\nA: busnum=1\nA: devnum=" + std::to_string(address) +
                                "\nA: devpath=" + devpath +
                                "\nA: speed=480\nA: bDeviceClass=09\nA: bConfigurationValue=1\n"
                                "A: bNumConfigurations=1\nH: descriptors=" +
                                Hex(HubDescriptors()) + "\n");
    }
}

void UmockdevInstrument::PlugApplicationMode(int address, std::uint8_t endpointType) {
    // A handler exists from the first plug on; gone_ then tells a device still on the bus from one
    // that has left and may return.
    if (usbHandler_) {
        if (!gone_) {
            std::fprintf(stderr, "the application-mode device is already plugged in\n");
            std::abort();
        }
        // Back after a reset: a new device whose old requests are gone with the old one.
        g_object_unref(usbHandler_);
        usbHandler_ = nullptr;
        // waitingIn_ needs no clearing: the unplug emptied it, and submits have been refused
        // since. requests_ is kept on purpose visible across plugs, so Requests() also lists what
        // came before the reset.
        std::lock_guard<std::mutex> lock(mutex_);
        gone_ = false;
        answers_.clear();
        reapable_.clear();
        overrideSet_ = false;
    }
    ++applicationPlugs_;
    const std::string node = "bus/usb/001/" + Decimal3(address);
    appDevNode_ = "/dev/" + node;
    const std::string path = UsbDevicePath();
    // The uevent and removal calls take the path with "/sys", the record without it.
    appSysPath_ = "/sys" + path;
    // PRODUCT carries the ids without leading zeros ("4d8/fe0b/100"), while idVendor and idProduct
    // are padded to four digits ("04d8").
    const std::string record =
        "P: " + path + "\nN: " + node + "\n" +
        "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=" + appDevNode_ + "\n" +
        "E: BUSNUM=001\nE: DEVNUM=" + Decimal3(address) +
        "\nE: PRODUCT=" + IdText("%x", kAppVendor) + "/" + IdText("%x", kAppProduct) + "/100\n" +
        "A: idVendor=" + IdText("%04x", kAppVendor) + "\nA: idProduct=" + IdText("%04x", kAppProduct) +
        "\nA: bcdDevice=0100\nA: busnum=1\nA: devnum=" +
        std::to_string(address) + "\nA: devpath=" + port_ +
        "\nA: speed=12\nA: bConfigurationValue=1\nA: bNumConfigurations=1\n"
        "A: manufacturer=VARNEX\nA: product=gaLyx\n" + SerialAttribute() +
        "H: descriptors=" +
        Hex(ApplicationModeDescriptors(endpointType)) + "\n";
    AddRecord(testbed_, record);
    usbHandler_ = umockdev_ioctl_base_new();
    // The handler gets this object's address, so the object must stay where it is while attached;
    // its copy operations are deleted.
    g_signal_connect(usbHandler_, "handle-ioctl", G_CALLBACK(&UmockdevInstrument::OnIoctl), this);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, appDevNode_.c_str(), usbHandler_, &error)) {
        std::fprintf(stderr, "attach_ioctl: %s\n", error ? error->message : "?");
        std::abort();
    }
}

void UmockdevInstrument::UnplugApplicationMode() {
    {
        // Setting gone_ and ending the waiting reads happen under one lock, so no read can be
        // submitted in between and wait forever. The ended reads go to the reap queue, where the
        // client still collects them.
        std::lock_guard<std::mutex> lock(mutex_);
        gone_ = true;
        while (!waitingIn_.empty()) {
            FinishLocked(waitingIn_.front(), -ENODEV, 0);
            waitingIn_.pop_front();
        }
    }
    // The event is sent while the device still exists in the testbed, and only then are its
    // entries removed.
    umockdev_testbed_uevent(testbed_, appSysPath_.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, appSysPath_.c_str());
}

// Adds four nested records, each parent before its child: USB device, interface, HID device,
// hidraw node. A filled bootloaderPaths_ is what marks the bootloader as plugged in.
void UmockdevInstrument::PlugBootloader(int address) {
    if (!bootloaderPaths_.empty()) {
        std::fprintf(stderr, "the bootloader is already plugged in\n");
        std::abort();
    }
    const std::string usb = UsbDevicePath();
    const std::string intf = usb + "/1-" + port_ + ":1.0";
    char hidName[32];
    // For hidraw 0 this gives "0003:04D8:003C.0001", where 0003 is the USB bus type. The last part
    // follows the hidraw number, so bootloaders sharing a testbed get different names.
    std::snprintf(hidName, sizeof hidName, "0003:%04X:%04X.%04X", static_cast<unsigned>(kBootVendor),
                  static_cast<unsigned>(kBootProduct), static_cast<unsigned>(hidraw_ + 1));
    const std::string hid = intf + "/" + hidName;
    const std::string hidraw = "hidraw" + std::to_string(hidraw_);
    const std::string node = "bus/usb/001/" + Decimal3(address);
    AddRecord(testbed_,
              "P: " + usb + "\nN: " + node + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=/dev/" +
                  node + "\nE: BUSNUM=001\nE: DEVNUM=" + Decimal3(address) +
                  "\nA: idVendor=" + IdText("%04x", kBootVendor) + "\nA: idProduct=" + IdText("%04x", kBootProduct) +
                  "\nA: bcdDevice=0002\nA: busnum=1\nA: devnum=" +
                  std::to_string(address) + "\nA: devpath=" + port_ +
                  "\nA: speed=12\nA: bConfigurationValue=1\n"
                  "A: manufacturer=VARNEX\nA: product=gaLyx Bootloader\n" + SerialAttribute());
    AddRecord(testbed_, "P: " + intf +
                            "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=00\nA: bInterfaceClass=03\n");
    std::vector<std::uint8_t> descriptor(std::begin(kReportDescriptor), std::end(kReportDescriptor));
    AddRecord(testbed_,
              "P: " + hid +
                  "\nE: SUBSYSTEM=hid\nE: DRIVER=hid-generic\nE: HID_ID=0003:" + IdText("%08X", kBootVendor) + ":" +
                  IdText("%08X", kBootProduct) +
                  "\n"
                  "E: HID_NAME=VARNEX gaLyx Bootloader\nE: HID_PHYS=usb-0000:00:14.0-" +
                  port_ +
                  "/input0\n"
                  "E: HID_UNIQ=" + instrument_->Config().serial + "\nE: MODALIAS=hid:b0003g0001v" + IdText("%08X", kBootVendor) + "p" +
                  IdText("%08X", kBootProduct) + "\nH: report_descriptor=" +
                  Hex(descriptor) + "\n");
    // The link is resolved from the node's own directory: up past "hidraw0", "hidraw" and the HID
    // device to the interface, then down again by the HID device's name. A change in nesting must
    // change the number of "../" steps.
    AddRecord(testbed_, "P: " + hid + "/hidraw/" + hidraw + "\nN: " + hidraw +
                            "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=" + HidrawNode() +
                            "\n"
                            // hidapi reads the HID parent through this link, as on a real system.
                            "L: device=../../../" +
                            hidName + "\n");
    for (const std::string& p : {usb, intf, hid, hid + "/hidraw/" + hidraw})
        bootloaderPaths_.push_back("/sys" + p);
    // This is the emulation's end of the PTY; a host that opens the hidraw node gets the other
    // end.
    const int fd = umockdev_testbed_get_dev_fd(testbed_, HidrawNode().c_str());
    if (fd < 0) {
        std::fprintf(stderr, "no PTY behind %s\n", HidrawNode().c_str());
        std::abort();
    }
    // Reports are binary: no signals, flow control or byte translation.
    termios ios{};
    tcgetattr(fd, &ios);
    cfmakeraw(&ios);
    tcsetattr(fd, TCSANOW, &ios);
    // An earlier unplug leaves stop_ true, so it must be cleared before the thread starts or the
    // thread would end at once.
    stop_ = false;
    bootloader_ = std::thread([this, fd] { RunBootloader(fd); });
}

void UmockdevInstrument::UnplugBootloader() {
    stop_ = true;
    // The thread must be finished before the node goes, as it still reads and writes the node's
    // PTY.
    if (bootloader_.joinable()) bootloader_.join();
    // The node first, its USB device last, as the kernel takes them away.
    for (auto it = bootloaderPaths_.rbegin(); it != bootloaderPaths_.rend(); ++it) {
        umockdev_testbed_uevent(testbed_, it->c_str(), "remove");
        umockdev_testbed_remove_device(testbed_, it->c_str());
    }
    // The empty list marks the bootloader as unplugged, which lets PlugBootloader run again.
    bootloaderPaths_.clear();
}

// Departures come before arrivals because both identities use the same sysfs path at the same
// port. The mode is read once, so all four decisions rest on the same value, and a call with
// nothing changed does nothing.
void UmockdevInstrument::Follow(int applicationAddress, int bootloaderAddress) {
    const sim::SimInstrument::Mode mode = instrument_->CurrentMode();
    const bool applicationPlugged = usbHandler_ && !gone_;
    if (applicationPlugged && mode != sim::SimInstrument::Mode::Application) UnplugApplicationMode();
    if (!bootloaderPaths_.empty() && mode != sim::SimInstrument::Mode::Bootloader) UnplugBootloader();
    // The count is read before the plug raises it: with a base address of 5, the first plug gets 5
    // and the next one 6.
    if (!applicationPlugged && mode == sim::SimInstrument::Mode::Application)
        PlugApplicationMode(applicationAddress + applicationPlugs_);
    if (bootloaderPaths_.empty() && mode == sim::SimInstrument::Mode::Bootloader)
        PlugBootloader(bootloaderAddress);
}

// A PTY is a byte stream, so one read may hold part of a report or more than one. Bytes collect
// until 65 are there, the id and 64 data bytes: after reads of 100 and 30, the first report leaves
// 35 bytes and the second read completes the next.
void UmockdevInstrument::RunBootloader(int fd) {
    std::vector<std::uint8_t> report;
    std::uint8_t chunk[128];
    while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        // The 5 ms timeout lets the loop look at stop_ again while no report arrives; without it a
        // join could wait forever.
        if (poll(&p, 1, 5) <= 0 || !(p.revents & POLLIN)) continue;
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) continue;
        report.insert(report.end(), chunk, chunk + got);
        while (report.size() >= 65) {
            auto answer = instrument_->HandleBootloaderReport(report.data(), 65);
            report.erase(report.begin(), report.begin() + 65);
            // hidraw hands the host the 64 report bytes without the id.
            if (answer && answer->report.size() == 65) {
                // An answer that is not ready yet (the erase runs) comes once
                // that much of the instrument's time has passed.
                sim::ISimClock& clock = instrument_->Clock();
                // Unsigned subtraction read as signed stays right when the tick counter wraps:
                // ready at 5 with the clock at 0xFFFFFFFB gives 10 ticks to wait. Ready at 100
                // with the clock at 130 gives -30, so the answer goes out at once.
                const std::uint32_t wait = answer->readyTick - clock.GetTickCount();
                if (static_cast<std::int32_t>(wait) > 0) clock.Wait(wait);
                if (write(fd, answer->report.data() + 1, 64) != 64) return;
            }
        }
    }
}

// Counts reads that wait now, not reads ever submitted; one that has been answered or discarded no
// longer counts. Each accepted submit wakes the check.
bool UmockdevInstrument::WaitForPendingReads(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A guard against a hang, not a time limit under test.
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return static_cast<int>(waitingIn_.size()) >= count; });
}

std::vector<std::vector<std::uint8_t>> UmockdevInstrument::Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void UmockdevInstrument::OverrideNextAnswer(std::vector<std::uint8_t> answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is separate from the bytes, so an empty vector also works as an override and is
    // sent as a zero-length answer. A second call before the next request replaces the first, and
    // plugging in again drops it.
    overrideSet_ = true;
    override_ = std::move(answer);
}

gboolean UmockdevInstrument::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<UmockdevInstrument*>(self)->HandleIoctl(client);
}

// The caller holds mutex_. Status is 0 or a negative errno, as in a real URB. Only the local copy
// changes here; the client sees the result when it reaps the URB.
void UmockdevInstrument::FinishLocked(Urb urb, int status, std::size_t actual) {
    usbdevfs_urb* u = UrbOf(urb.urb);
    u->status = status;
    u->actual_length = static_cast<int>(actual);
    reapable_.push_back(urb);
}

// Pairs the oldest answer with the oldest waiting read until either queue is empty; the caller
// holds mutex_. An answer longer than the read's buffer is cut: 64 bytes into room for 32 copies
// 32 and ends the read with -EOVERFLOW, and the rest is dropped.
void UmockdevInstrument::MatchAnswersLocked() {
    while (!answers_.empty() && !waitingIn_.empty()) {
        Urb urb = waitingIn_.front();
        waitingIn_.pop_front();
        std::vector<std::uint8_t> answer = std::move(answers_.front());
        answers_.pop_front();
        const std::size_t room = static_cast<std::size_t>(UrbOf(urb.urb)->buffer_length);
        const std::size_t n = std::min(room, answer.size());
        // A zero-length read may have no buffer at all, so the copy is skipped when there is
        // nothing to move.
        if (n > 0) std::memcpy(urb.buffer->data, answer.data(), n);
        FinishLocked(urb, answer.size() > room ? -EOVERFLOW : 0, n);
    }
}

// Runs on umockdev's worker thread; answers at once, never waits.
gboolean UmockdevInstrument::HandleIoctl(UMockdevIoctlClient* client) {
    // Each path completes the client exactly once and returns TRUE, which tells umockdev the
    // request was handled. Failures here are -1 with a positive errno, unlike the negative status
    // inside a URB.
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard<std::mutex> lock(mutex_);
    GError* error = nullptr;

    switch (request) {
        case USBDEVFS_SUBMITURB: {
            if (gone_) {
                umockdev_ioctl_client_complete(client, -1, ENODEV);
                return TRUE;
            }
            Urb urb;
            urb.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
            if (!urb.urb) {
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return TRUE;
            }
            // The URB outlives this ioctl, since it stays queued until it is reaped, so it needs a
            // reference of its own. The reap releases it.
            g_object_ref(urb.urb);
            usbdevfs_urb* u = UrbOf(urb.urb);
            // A negative length from the client counts as zero, so it cannot turn into a huge
            // size.
            const std::size_t length = static_cast<std::size_t>(std::max(u->buffer_length, 0));
            urb.buffer = umockdev_ioctl_data_resolve(urb.urb, offsetof(usbdevfs_urb, buffer), length, &error);
            if (length > 0 && !urb.buffer) {
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return TRUE;
            }
            // Bit 7 of the endpoint address is the direction: 0x81 is a read and waits for an
            // answer, 0x01 is a write and is handled now.
            if (u->endpoint & 0x80) {
                waitingIn_.push_back(urb);
            } else {
                std::vector<std::uint8_t> bytes(urb.buffer->data, urb.buffer->data + length);
                requests_.push_back(bytes);
                // The instrument processes the request even when an override is set, so its state
                // moves on as usual and only the answer is exchanged.
                auto answer = instrument_->HandleAppRequest(bytes.data(), bytes.size());
                if (overrideSet_) {
                    overrideSet_ = false;
                    answer = override_;
                }
                // A request without an answer queues nothing, and a pending read simply goes on
                // waiting.
                if (answer) answers_.push_back(std::move(*answer));
                // The write enters the reap queue before the matching below, so the client sees it
                // finish ahead of the read that carries its answer.
                FinishLocked(urb, 0, length);
            }
            MatchAnswersLocked();
            changed_.notify_all();
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            // Finished URBs are handed out even after an unplug, and ENODEV comes only once the
            // queue is empty. The blocking reap also gets EAGAIN here, because this handler must
            // not wait.
            if (reapable_.empty()) {
                umockdev_ioctl_client_complete(client, -1, gone_ ? ENODEV : EAGAIN);
                return TRUE;
            }
            UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
            if (!slot) {
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return TRUE;
            }
            Urb urb = reapable_.front();
            reapable_.pop_front();
            umockdev_ioctl_data_set_ptr(slot, 0, urb.urb);
            umockdev_ioctl_client_complete(client, 0, 0);
            // Releases the reference taken at submit, after the completion has used the URB.
            g_object_unref(urb.urb);
            return TRUE;
        }
        case USBDEVFS_DISCARDURB: {
            // The argument is the client's own URB address, used only as a key to compare and not
            // followed.
            const unsigned long address = *reinterpret_cast<unsigned long*>(arg->data);
            for (auto it = waitingIn_.begin(); it != waitingIn_.end(); ++it) {
                if (it->urb->client_addr == address) {
                    // A discarded read is not dropped: as with real usbfs, the client still has to
                    // reap it, with status -ENOENT.
                    FinishLocked(*it, -ENOENT, 0);
                    waitingIn_.erase(it);
                    umockdev_ioctl_client_complete(client, 0, 0);
                    return TRUE;
                }
            }
            // A URB that has already finished is no longer among the waiting ones, so a late
            // discard gets EINVAL and the client reaps the result as usual.
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return TRUE;
        }
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), &error);
            // Zero announces no optional usbfs features, so the client keeps to the basic
            // requests.
            if (caps) *reinterpret_cast<std::uint32_t*>(caps->data) = 0;
            umockdev_ioctl_client_complete(client, caps ? 0 : -1, caps ? 0 : EFAULT);
            return TRUE;
        }
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            // ENODATA is how usbfs says that no kernel driver is bound to the interface, so the
            // client has nothing to detach.
            umockdev_ioctl_client_complete(client, -1, gone_ ? ENODEV : ENODATA);
            return TRUE;
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_DISCONNECT_CLAIM:
            // These succeed without keeping any state while the device is present; claims are not
            // tracked.
            umockdev_ioctl_client_complete(client, gone_ ? -1 : 0, gone_ ? ENODEV : 0);
            return TRUE;
        default:
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return TRUE;
    }
}

}  // namespace galyx::umock
