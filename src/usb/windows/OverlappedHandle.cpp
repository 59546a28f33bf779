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
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEVICE_REMOVED:
        case kErrorNoSuchDevice:
        case ERROR_BROKEN_PIPE:
        case ERROR_PIPE_NOT_CONNECTED:
        case ERROR_FILE_NOT_FOUND:
            return TransferStatus::Gone;
        default:
            return TransferStatus::Failed;
    }
}

OverlappedHandle::OverlappedHandle(HANDLE handle) : handle_(handle) {}

OverlappedHandle::~OverlappedHandle() {
    if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) CloseHandle(handle_);
}

std::unique_ptr<OverlappedHandle> OverlappedHandle::Open(const std::wstring& path, DWORD access, DWORD share) {
    if (path.empty()) return nullptr;
    HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<OverlappedHandle>(h);
}

TransferResult OverlappedHandle::Write(const std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs) {
    // The system reads from a private copy, so a cancelled write never
    // touches the caller's buffer after we return.
    std::vector<std::uint8_t> copy(data, data + length);
    return Transfer(true, copy.data(), length, timeoutMs);
}

TransferResult OverlappedHandle::Read(std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs) {
    // An IN transfer shorter than the packet the device sends is an overrun
    // on USB, which can halt the pipe: the system is always given room for a
    // whole packet, and the caller judges the count.
    std::vector<std::uint8_t> buffer(std::max(length, kMinReadBuffer), 0);
    TransferResult r = Transfer(false, buffer.data(), buffer.size(), timeoutMs);
    // Only the bytes received are stored; the rest of `data` keeps its bytes.
    const std::size_t copied = std::min(r.bytes, length);
    if (copied > 0) std::memcpy(data, buffer.data(), copied);
    return r;
}

void OverlappedHandle::Cancel() {
    std::lock_guard<std::mutex> lock(cancelMutex_);
    cancelRequested_ = true;
    if (pending_) CancelIoEx(handle_, pending_);
}

TransferResult OverlappedHandle::Transfer(bool write, std::uint8_t* buffer, std::size_t length,
                                          std::uint32_t timeoutMs) {
    if (length > 0xFFFFFFFFu) return {TransferStatus::Failed, 0};
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!event) return {TransferStatus::Failed, 0};
    OVERLAPPED record = {};
    record.hEvent = event;
    DWORD count = 0;
    const DWORD n = static_cast<DWORD>(length);

    BOOL done = FALSE;
    DWORD error = ERROR_SUCCESS;
    {
        // Issued under the lock, so Cancel() either sees this record or has
        // already left its flag for us to find here.
        std::lock_guard<std::mutex> lock(cancelMutex_);
        if (cancelRequested_) {
            cancelRequested_ = false;
            CloseHandle(event);
            return {TransferStatus::Cancelled, 0};
        }
        done = write ? WriteFile(handle_, buffer, n, &count, &record) : ReadFile(handle_, buffer, n, &count, &record);
        if (!done) error = GetLastError();
        if (!done && error == ERROR_IO_PENDING) pending_ = &record;
    }

    TransferResult result;
    if (done) {
        // Completed at once; the count was filled in by the call.
        result = {TransferStatus::Completed, count};
    } else if (error == ERROR_IO_PENDING) {
        const DWORD waited = WaitForSingleObject(event, timeoutMs);
        if (waited == WAIT_OBJECT_0) {
            if (GetOverlappedResult(handle_, &record, &count, FALSE)) {
                result = {TransferStatus::Completed, count};
            } else {
                const DWORD e = GetLastError();
                result = {e == ERROR_OPERATION_ABORTED ? TransferStatus::Cancelled : StatusFromError(e), 0};
            }
        } else {
            CancelIo(handle_);
            // Wait until the system has given the record back. A transfer
            // that completed in the race still counts as timed out, but its
            // bytes are reported so a read stores what it received.
            if (GetOverlappedResult(handle_, &record, &count, TRUE)) {
                result = {TransferStatus::TimedOut, count};
            } else {
                result = {TransferStatus::TimedOut, 0};
            }
        }
    } else if (!write && error == ERROR_HANDLE_EOF) {
        result = {TransferStatus::Failed, 0};
    } else {
        CancelIo(handle_);
        result = {StatusFromError(error), 0};
    }

    {
        std::lock_guard<std::mutex> lock(cancelMutex_);
        pending_ = nullptr;
        if (cancelRequested_) {
            cancelRequested_ = false;
            if (result.status != TransferStatus::Completed) result.status = TransferStatus::Cancelled;
        }
    }
    ResetEvent(event);
    CloseHandle(event);
    return result;
}

}  // namespace galyx
