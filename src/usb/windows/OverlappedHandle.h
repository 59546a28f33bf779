#pragma once
#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "usb/DeviceBus.h"

namespace galyx {

// One direction of a device (or any file) opened with FILE_FLAG_OVERLAPPED.
// Every transfer has its own auto-reset event and completion record, waits
// at most its time limit, and on a time-out is cancelled and waited for until
// the cancellation has completed, so the record and the private buffer are
// never released while the system may still write them.
class OverlappedHandle final : public IDeviceHandle {
public:
    // Takes ownership of `handle` (closed on destruction).
    explicit OverlappedHandle(HANDLE handle);
    ~OverlappedHandle() override;
    OverlappedHandle(const OverlappedHandle&) = delete;
    OverlappedHandle& operator=(const OverlappedHandle&) = delete;

    // CreateFileW(path, access, share, none, OPEN_EXISTING,
    // FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, none); null on failure.
    static std::unique_ptr<OverlappedHandle> Open(const std::wstring& path, DWORD access, DWORD share);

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
    TransferResult Transfer(bool write, std::uint8_t* buffer, std::size_t length, std::uint32_t timeoutMs);

    HANDLE handle_;
    std::mutex cancelMutex_;
    OVERLAPPED* pending_ = nullptr;  // the record of the transfer in flight
    bool cancelRequested_ = false;
};

// How a system error code is reported to the core.
TransferStatus StatusFromError(DWORD error);

}  // namespace galyx
