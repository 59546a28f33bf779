#include "usb/windows/OverlappedHandle.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace galyx {

namespace {

// The read buffer is never smaller than one full packet, so an answer longer
// than asked shows as a wrong count rather than being cut to fit.
constexpr std::size_t kMinReadBuffer = 64;
// Not in every SDK's headers.
constexpr DWORD kErrorNoSuchDevice = 433;

}  // namespace

TransferStatus StatusFromError(DWORD error) {
    switch (error) {
        // A handle that opened is refused access only once its device is
        // being removed (the system's "delete pending"): the HID class
        // driver and the I/O manager answer so for a device that has left.
        case ERROR_ACCESS_DENIED:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEVICE_REMOVED:
        case kErrorNoSuchDevice:
        case ERROR_BROKEN_PIPE:
        case ERROR_PIPE_NOT_CONNECTED:
        case ERROR_FILE_NOT_FOUND:
            return TransferStatus::Gone;
        // A driver that let another program's open through refuses the transfer.
        case ERROR_BUSY:
            return TransferStatus::Busy;
        default:
            return TransferStatus::Failed;
    }
}

// One transfer's completion record, event and private buffer. It lives on the
// heap so that a transfer whose cancellation never completes can be left to
// the system without any of them being freed while it may still write them.
struct OverlappedHandle::Pending {
    OVERLAPPED record = {};
    HANDLE event = nullptr;
    std::vector<std::uint8_t> buffer;

    Pending() = default;
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() {
        if (event) CloseHandle(event);
    }
};

OverlappedHandle::OverlappedHandle(HANDLE handle, OverlappedSystem system)
    : handle_(handle), system_(std::move(system)) {}

OverlappedHandle::~OverlappedHandle() {
    if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) CloseHandle(handle_);
}

std::unique_ptr<OverlappedHandle> OverlappedHandle::Open(const std::wstring& path, DWORD access, DWORD share,
                                                         OverlappedSystem system) {
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<OverlappedHandle>(h, std::move(system));
}

TransferResult OverlappedHandle::Write(const std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs) {
    // The system reads from a private copy, so a cancelled write never
    // touches the caller's buffer after we return.
    auto pending = std::make_unique<Pending>();
    pending->buffer.assign(data, data + length);
    return Transfer(true, std::move(pending), timeoutMs, nullptr, 0);
}

TransferResult OverlappedHandle::Read(std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs) {
    // An IN transfer shorter than the packet the device sends is an overrun
    // on USB, which can halt the pipe: the system is always given room for a
    // whole packet, and the caller judges the count.
    auto pending = std::make_unique<Pending>();
    pending->buffer.assign(std::max(length, kMinReadBuffer), 0);
    return Transfer(false, std::move(pending), timeoutMs, data, length);
}

void OverlappedHandle::Cancel() {
    std::lock_guard<std::mutex> lock(cancelMutex_);
    cancelRequested_ = true;
    if (pending_) CancelIoEx(handle_, pending_);
}

DWORD OverlappedHandle::Wait(HANDLE event, DWORD limitMs) const {
    return system_.wait ? system_.wait(event, limitMs) : WaitForSingleObject(event, limitMs);
}

void OverlappedHandle::CancelAll() const {
    if (system_.cancel) {
        system_.cancel(handle_);
    } else {
        CancelIo(handle_);
    }
}

TransferResult OverlappedHandle::Transfer(bool write, std::unique_ptr<Pending> pending,
                                          std::uint32_t timeoutMs, std::uint8_t* readInto,
                                          std::size_t readLength) {
    if (pending->buffer.size() > 0xFFFFFFFFu) return {TransferStatus::Failed, 0};
    pending->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!pending->event) return {TransferStatus::Failed, 0};
    OVERLAPPED& record = pending->record;
    record.hEvent = pending->event;
    std::uint8_t* buffer = pending->buffer.data();
    const DWORD n = static_cast<DWORD>(pending->buffer.size());
    DWORD count = 0;

    BOOL done = FALSE;
    DWORD error = ERROR_SUCCESS;
    {
        // Issued under the lock, so Cancel() either sees this record or has
        // already left its flag for us to find here.
        std::lock_guard<std::mutex> lock(cancelMutex_);
        if (cancelRequested_) {
            cancelRequested_ = false;
            return {TransferStatus::Cancelled, 0};
        }
        done = write ? WriteFile(handle_, buffer, n, &count, &record) : ReadFile(handle_, buffer, n, &count, &record);
        if (!done) error = GetLastError();
        if (!done && error == ERROR_IO_PENDING) pending_ = &record;
    }

    TransferResult result;
    bool abandoned = false;
    if (done) {
        // Completed at once; the count was filled in by the call.
        result = {TransferStatus::Completed, count};
    } else if (error == ERROR_IO_PENDING) {
        const DWORD waited = Wait(record.hEvent, timeoutMs);
        if (waited == WAIT_OBJECT_0) {
            if (GetOverlappedResult(handle_, &record, &count, FALSE)) {
                result = {TransferStatus::Completed, count};
            } else {
                const DWORD e = GetLastError();
                result = {e == ERROR_OPERATION_ABORTED ? TransferStatus::Cancelled : StatusFromError(e), 0};
            }
        } else {
            CancelAll();
            // Wait, within a bound, until the system has given the record
            // back. A transfer that completed in the race still counts as
            // timed out, but its bytes are reported so a read stores what it
            // received.
            if (Wait(record.hEvent, kCancelCompletionLimitMs) == WAIT_OBJECT_0) {
                if (GetOverlappedResult(handle_, &record, &count, FALSE)) {
                    result = {TransferStatus::TimedOut, count};
                } else {
                    result = {TransferStatus::TimedOut, 0};
                }
            } else {
                // The driver never completed the cancelled request.
                abandoned = true;
                result = {TransferStatus::Failed, 0};
            }
        }
    } else if (!write && error == ERROR_HANDLE_EOF) {
        result = {TransferStatus::Failed, 0};
    } else {
        CancelAll();
        result = {StatusFromError(error), 0};
    }

    {
        std::lock_guard<std::mutex> lock(cancelMutex_);
        pending_ = nullptr;
        if (cancelRequested_) {
            cancelRequested_ = false;
            if (!abandoned && result.status != TransferStatus::Completed)
                result.status = TransferStatus::Cancelled;
        }
    }

    if (abandoned) {
        // Left to the system for good, as memory it may still write must
        // never be freed; a wedged transfer costs its record, buffer and event.
        if (system_.abandoned) system_.abandoned(pending->record, pending->buffer.data());
        (void)pending.release();
        return result;
    }

    // Only the bytes received are stored; the rest of `readInto` keeps its bytes.
    const std::size_t copied = std::min(result.bytes, readLength);
    if (readInto && copied > 0) std::memcpy(readInto, buffer, copied);
    ResetEvent(record.hEvent);
    return result;
}

}  // namespace galyx
