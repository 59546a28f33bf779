#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "usb/DeviceBus.h"

namespace galyx {

// How long a cancelled transfer is waited for once CancelIo has been called.
// A driver completes a cancelled request at once; one that has not done so by
// then is wedged. Together with the 1000 ms transfer limit this stays under
// the five seconds after which Windows shows a window as not responding.
constexpr DWORD kCancelCompletionLimitMs = 3000;

// The system calls a time-out relies on. Empty members are the real calls;
// tests replace them to stand in for a driver that never completes a
// cancelled request.
struct OverlappedSystem {
    std::function<DWORD(HANDLE event, DWORD limitMs)> wait;  // WaitForSingleObject
    std::function<void(HANDLE file)> cancel;                 // CancelIo
    // Told of a transfer left to the system for good: its record, event and
    // buffer stay allocated for the rest of the process.
    std::function<void(const OVERLAPPED& record, const std::uint8_t* buffer)> abandoned;
};

// One direction of a device (or any file) opened with FILE_FLAG_OVERLAPPED.
// Every transfer has its own auto-reset event, completion record and private
// buffer, waits at most its time limit, and on a time-out is cancelled and
// waited for up to kCancelCompletionLimitMs. A cancellation that does not
// complete by then leaves the record, event and buffer allocated for good
// (the system may still write them) and the transfer fails.
class OverlappedHandle final : public IDeviceHandle {
public:
    // Takes ownership of `handle` (closed on destruction).
    explicit OverlappedHandle(HANDLE handle, OverlappedSystem system = {});
    ~OverlappedHandle() override;
    OverlappedHandle(const OverlappedHandle&) = delete;
    OverlappedHandle& operator=(const OverlappedHandle&) = delete;

    // CreateFileW(path, access, share, none, OPEN_EXISTING,
    // FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, none); null on failure.
    static std::unique_ptr<OverlappedHandle> Open(const std::wstring& path, DWORD access, DWORD share,
                                                  OverlappedSystem system = {});

    TransferResult Write(const std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs) override;
    // Asks the system for a whole packet (at least 64 bytes, more when
    // `length` is larger), so a device that sends more than `length` is read
    // in full and shows as a count other than `length`, never as an overrun.
    TransferResult Read(std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs) override;
    // Sticky until the next transfer ends or starts: a Cancel that arrives
    // just before a transfer is issued still stops it (CancelIoEx otherwise).
    void Cancel() override;

    HANDLE NativeHandle() const { return handle_; }

private:
    struct Pending;
    TransferResult Transfer(bool write, std::unique_ptr<Pending> pending, std::uint32_t timeoutMs,
                            std::uint8_t* readInto, std::size_t readLength);
    DWORD Wait(HANDLE event, DWORD limitMs) const;
    void CancelAll() const;

    HANDLE handle_;
    OverlappedSystem system_;
    std::mutex cancelMutex_;
    OVERLAPPED* pending_ = nullptr;  // the record of the transfer in flight
    bool cancelRequested_ = false;
};

// How a system error code is reported to the core.
TransferStatus StatusFromError(DWORD error);

}  // namespace galyx
