#include "windows/devices/EmulatedInstrument.h"

#include <winioctl.h>

#include <deque>

#include "common/SystemErrorText.h"
#include "usb/UsbIdentity.h"
#include "usb/windows/WideText.h"
#include "windows/devices/DeviceNodes.h"
#include "windows/devices/drivers/HostLink.h"

namespace galyx::devices {
namespace {

using Mode = sim::SimInstrument::Mode;
using Bytes = std::vector<std::uint8_t>;

// The releases the devices report, as the simulated bus gives them.
constexpr std::uint16_t kApplicationRevision = 0x0100;
constexpr std::uint16_t kBootloaderRevision = 0x0002;

// "VID_04D8&PID_FE0B": the ids part of the instance and hardware IDs.
std::wstring IdsOf(const UsbIdentity& identity) {
    const std::string id = MakeHardwareId("", identity.vendorId, identity.productId, 0);
    return Utf8ToWide(id.substr(1, id.find("&REV_") - 1));
}

// The root node that stands for the USB device, "ROOT\\VID_...&PID_...\\".
std::wstring NodePrefix(const UsbIdentity& identity) { return L"ROOT\\" + IdsOf(identity) + L"\\"; }

// The USB device's first hardware ID; both identities are USB devices, the
// bootloader's HID node is the class driver's child of it.
std::wstring UsbHardwareId(const UsbIdentity& identity, std::uint16_t revision) {
    return Utf8ToWide(MakeHardwareId("USB", identity.vendorId, identity.productId, revision));
}
// How often the host looks where the instrument is: well inside the
// updater's one-second polls, as a real re-enumeration takes its time too.
constexpr DWORD kFollowMs = 10;
// A plugged node's link is there once its driver has added the device; the
// bootloader's HID node follows on a thread of the class driver.
constexpr DWORD kLinkLimitMs = 5000;
// One TAKE request waits in the driver at a time: the program's next transfer
// is taken only once the last one has reached the instrument, so a transfer
// after the instrument left the bus is refused like one to an unplugged device.
constexpr int kTakes = 1;
// The system's HID interface class, where the bootloader's HID node shows.
constexpr GUID kHidClass = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

std::string SystemText(DWORD error) {
    return SystemErrorText(std::error_code(static_cast<int>(error), std::system_category()));
}

}  // namespace

Identity PortIdentity(int port, const std::wstring& instance) {
    Identity identity;
    identity.instance = instance;
    identity.locationPath = L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(" + std::to_wstring(port) + L")";
    identity.locationInformation = L"Port_#000" + std::to_wstring(port) + L".Hub_#0001";
    return identity;
}

// Serves one plugged node's link: takes every transfer the program makes,
// hands it to the instrument, and queues the instrument's answers for the
// program's reads, each no earlier than the instrument has it ready.
class EmulatedInstrument::Server {
public:
    Server(sim::SimInstrument& instrument, bool bootloader)
        : instrument_(instrument), bootloader_(bootloader) {}

    ~Server() {
        if (stop_) SetEvent(stop_);
        if (thread_.joinable()) thread_.join();
        if (link_ != INVALID_HANDLE_VALUE) CloseHandle(link_);
        if (stop_) CloseHandle(stop_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool Start(const std::wstring& path, LONG refusal, std::string& error) {
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        const ULONGLONG start = GetTickCount64();
        for (;;) {
            link_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
            if (link_ != INVALID_HANDLE_VALUE) break;
            if (GetTickCount64() - start > kLinkLimitMs) {
                error = "the link " + WideToUtf8(path) + " cannot be opened: " + SystemText(GetLastError());
                return false;
            }
            Sleep(10);
        }
        if (refusal && !Control(GALYX_LINK_REFUSE, &refusal, sizeof refusal)) {
            error = "the link refuses no transfers: " + SystemText(GetLastError());
            return false;
        }
        thread_ = std::thread([this] { Run(); });
        return true;
    }

    bool Refuse(LONG status) { return Control(GALYX_LINK_REFUSE, &status, sizeof status); }

private:
    struct Take {
        OVERLAPPED overlapped = {};
        GALYX_LINK_RECORD record = {};
    };
    struct Answer {
        Bytes bytes;
        std::uint32_t readyTick = 0;
    };

    // A synchronous request on the overlapped link.
    bool Control(DWORD code, const void* in, DWORD inLength) {
        OVERLAPPED overlapped = {};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD count = 0;
        BOOL ok =
            DeviceIoControl(link_, code, const_cast<void*>(in), inLength, nullptr, 0, &count, &overlapped);
        if (!ok && GetLastError() == ERROR_IO_PENDING)
            ok = GetOverlappedResult(link_, &overlapped, &count, TRUE);
        CloseHandle(overlapped.hEvent);
        return ok != FALSE;
    }

    bool Issue(Take& take) {
        ResetEvent(take.overlapped.hEvent);
        DWORD count = 0;
        if (DeviceIoControl(link_, GALYX_LINK_TAKE, nullptr, 0, &take.record, sizeof take.record, &count,
                            &take.overlapped))
            return true;
        return GetLastError() == ERROR_IO_PENDING;
    }

    // One transfer of the program, as the instrument receives it. When the
    // instrument has left this identity (restarted, reset, pulled out), every
    // later transfer fails at once, before the node is gone from the system.
    void Handle(const GALYX_LINK_RECORD& record, std::deque<Answer>& answers) {
        const std::size_t n = record.length <= GALYX_LINK_MAX_BYTES ? record.length : GALYX_LINK_MAX_BYTES;
        if (bootloader_) {
            auto answer = instrument_.HandleBootloaderReport(record.bytes, n);
            if (answer) answers.push_back({std::move(answer->report), answer->readyTick});
        } else {
            auto answer = instrument_.HandleAppRequest(record.bytes, n);
            if (answer) answers.push_back({std::move(*answer), instrument_.Clock().GetTickCount()});
        }
        if (instrument_.CurrentMode() != (bootloader_ ? Mode::Bootloader : Mode::Application)) {
            const LONG gone = static_cast<LONG>(0xC000000EL);  // STATUS_NO_SUCH_DEVICE
            Refuse(gone);
        }
    }

    // Sends every answer that is ready, in order; the time until the next one otherwise.
    DWORD SendReady(std::deque<Answer>& answers) {
        while (!answers.empty()) {
            const std::uint32_t now = instrument_.Clock().GetTickCount();
            const auto wait = static_cast<std::int32_t>(answers.front().readyTick - now);
            if (wait > 0) return static_cast<DWORD>(wait);
            const Bytes bytes = std::move(answers.front().bytes);
            answers.pop_front();
            Control(GALYX_LINK_ANSWER, bytes.data(), static_cast<DWORD>(bytes.size()));
        }
        return INFINITE;
    }

    void Run() {
        Take takes[kTakes];
        for (Take& take : takes) take.overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        int issued = 0;
        for (Take& take : takes) issued += Issue(take) ? 1 : 0;
        std::deque<Answer> answers;
        // The driver gives the oldest request the next transfer, so the
        // requests complete in the order they were issued.
        for (int next = 0; issued == kTakes;) {
            Take& take = takes[next];
            HANDLE waits[] = {stop_, take.overlapped.hEvent};
            const DWORD waited = WaitForMultipleObjects(2, waits, FALSE, SendReady(answers));
            if (waited == WAIT_OBJECT_0) break;
            if (waited == WAIT_TIMEOUT) continue;
            DWORD count = 0;
            // The node is going: its link ends every request.
            if (!GetOverlappedResult(link_, &take.overlapped, &count, FALSE)) break;
            Handle(take.record, answers);
            SendReady(answers);
            if (!Issue(take)) break;
            next = (next + 1) % kTakes;
        }
        CancelIo(link_);
        for (Take& take : takes) {
            DWORD count = 0;
            GetOverlappedResult(link_, &take.overlapped, &count, TRUE);
            CloseHandle(take.overlapped.hEvent);
        }
    }

    sim::SimInstrument& instrument_;
    const bool bootloader_;
    HANDLE link_ = INVALID_HANDLE_VALUE;
    HANDLE stop_ = nullptr;
    std::thread thread_;
};

EmulatedInstrument::EmulatedInstrument(std::shared_ptr<sim::SimInstrument> instrument, Identity identity,
                                       DriverFiles drivers)
    : instrument_(std::move(instrument)), identity_(std::move(identity)), drivers_(std::move(drivers)) {
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    changed_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

EmulatedInstrument::~EmulatedInstrument() {
    Stop();
    CloseHandle(stop_);
    CloseHandle(changed_);
}

std::wstring EmulatedInstrument::ApplicationInstanceId() const {
    return NodePrefix(kApplicationModeIdentity) + identity_.instance;
}
std::wstring EmulatedInstrument::BootloaderInstanceId() const {
    return NodePrefix(kBootloaderIdentity) + identity_.instance;
}
std::wstring EmulatedInstrument::BootloaderHidInstanceId() const {
    // The HID class driver names its node after the USB device's instance.
    return Utf8ToWide(kBootloaderIdentity.enumerator) + L"\\" + IdsOf(kBootloaderIdentity) + L"\\" +
           identity_.instance;
}

bool EmulatedInstrument::Start(std::string& error) {
    // The HID node that the class driver makes for the bootloader gets its
    // location from the USB stack; here it is given ahead of time.
    if (!PrepareChildNode(BootloaderHidInstanceId(), identity_.locationPath, BootloaderInstanceId(), error))
        return false;
    ResetEvent(stop_);
    follower_ = std::thread([this] { Follow(); });
    return true;
}

void EmulatedInstrument::Stop() {
    SetEvent(stop_);
    if (follower_.joinable()) follower_.join();
    UnplugCurrent();
}

void EmulatedInstrument::RefuseApplicationTransfers(LONG status) {
    refusal_ = status;
    std::lock_guard<std::mutex> lock(mutex_);
    if (server_ && plugged_ == Mode::Application) server_->Refuse(status);
}

void EmulatedInstrument::KeepBootloaderAway() { keepBootloaderAway_ = true; }

bool EmulatedInstrument::WaitForPlugs(Mode mode, int count, DWORD limitMs) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        ResetEvent(changed_);
        if (Plugs(mode) >= count) return true;
        const ULONGLONG elapsed = GetTickCount64() - start;
        if (elapsed >= limitMs) return false;
        WaitForSingleObject(changed_, static_cast<DWORD>(limitMs - elapsed));
    }
}

bool EmulatedInstrument::WaitUntilUnplugged(DWORD limitMs) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        ResetEvent(changed_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (plugged_ == Mode::Absent) return true;
        }
        const ULONGLONG elapsed = GetTickCount64() - start;
        if (elapsed >= limitMs) return false;
        WaitForSingleObject(changed_, static_cast<DWORD>(limitMs - elapsed));
    }
}

bool EmulatedInstrument::Settle(DWORD limitMs) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        ResetEvent(changed_);
        const int generation = instrument_->Generation();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (settledGeneration_ == generation) return true;
        }
        const ULONGLONG elapsed = GetTickCount64() - start;
        if (elapsed >= limitMs) return false;
        WaitForSingleObject(changed_, static_cast<DWORD>(limitMs - elapsed));
    }
}

int EmulatedInstrument::Plugs(Mode mode) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mode == Mode::Application ? applicationPlugs_ : mode == Mode::Bootloader ? bootloaderPlugs_ : 0;
}

std::vector<std::string> EmulatedInstrument::Problems() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return problems_;
}

void EmulatedInstrument::Problem(const std::string& text) {
    Note("problem: " + text);
    std::lock_guard<std::mutex> lock(mutex_);
    problems_.push_back(text);
}

std::vector<std::string> EmulatedInstrument::Journal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return journal_;
}

void EmulatedInstrument::Note(const std::string& text) {
    const std::string line = std::to_string(GetTickCount64() % 1000000) + " ms: " + text;
    std::lock_guard<std::mutex> lock(mutex_);
    journal_.push_back(line);
}

void EmulatedInstrument::Follow() {
    do {
        Mode mode = instrument_->CurrentMode();
        const int generation = instrument_->Generation();
        if (mode == Mode::Bootloader && keepBootloaderAway_) mode = Mode::Absent;
        if (generation == followedGeneration_ && mode == followedMode_) continue;
        // A new enumeration: the identity it left goes before the new one comes.
        followedGeneration_ = generation;
        followedMode_ = mode;
        Note("the instrument is now " +
             std::string(mode == Mode::Application  ? "in application mode"
                         : mode == Mode::Bootloader ? "in its bootloader"
                                                    : "off the bus") +
             " (enumeration " + std::to_string(generation) + ")");
        UnplugCurrent();
        std::string error;
        if (mode != Mode::Absent && !PlugMode(mode, error)) Problem(error);
        std::lock_guard<std::mutex> lock(mutex_);
        settledGeneration_ = generation;
        SetEvent(changed_);
    } while (WaitForSingleObject(stop_, kFollowMs) == WAIT_TIMEOUT);
}

bool EmulatedInstrument::PlugMode(Mode mode, std::string& error) {
    const bool bootloader = mode == Mode::Bootloader;
    NodeSpec node;
    node.instanceId = bootloader ? BootloaderInstanceId() : ApplicationInstanceId();
    node.hardwareId = bootloader ? UsbHardwareId(kBootloaderIdentity, kBootloaderRevision)
                                 : UsbHardwareId(kApplicationModeIdentity, kApplicationRevision);
    node.locationPath = identity_.locationPath;
    node.locationInformation = identity_.locationInformation;
    node.inf = bootloader ? drivers_.bootloaderInf : drivers_.applicationInf;
    const char* what = bootloader ? "bootloader" : "application mode";
    Note(std::string("plugging ") + what);
    if (!PlugNode(node, error)) return false;
    Note(std::string("plugged ") + what);
    auto server = std::make_unique<Server>(*instrument_, bootloader);
    const std::wstring link = std::wstring(L"\\\\.\\") +
                              (bootloader ? GALYX_HID_LINK_PREFIX : GALYX_USB_LINK_PREFIX) +
                              identity_.instance;
    if (!server->Start(link, bootloader ? 0 : refusal_.load(), error)) {
        std::string ignored;
        UnplugNode(node.instanceId, ignored);
        return false;
    }
    // The class driver makes the bootloader's HID node on a thread of its
    // own: plugged in means that node is there for the programs.
    if (bootloader) {
        const ULONGLONG start = GetTickCount64();
        while (!HasInterface(kHidClass, BootloaderHidInstanceId())) {
            if (GetTickCount64() - start > kLinkLimitMs) {
                Problem("the bootloader's HID node did not appear");
                break;
            }
            Sleep(5);
        }
    }
    Note("serving its link");
    std::lock_guard<std::mutex> lock(mutex_);
    server_ = std::move(server);
    plugged_ = mode;
    ++(bootloader ? bootloaderPlugs_ : applicationPlugs_);
    SetEvent(changed_);
    return true;
}

void EmulatedInstrument::UnplugCurrent() {
    Mode mode;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mode = plugged_;
    }
    if (mode == Mode::Absent) return;
    std::string error;
    Note(mode == Mode::Bootloader ? "unplugging bootloader" : "unplugging application mode");
    if (!UnplugNode(mode == Mode::Bootloader ? BootloaderInstanceId() : ApplicationInstanceId(), error))
        Problem(error);
    Note("unplugged");
    std::unique_ptr<Server> server;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        server = std::move(server_);
        plugged_ = Mode::Absent;
        SetEvent(changed_);
    }
}

}  // namespace galyx::devices
