/*
 * Runs one request and its answer over a pair of one-way handles and puts failures into words.
 * Exchange goes through SendCommand and ReceiveAnswer, which hand the two buffers to WriteReport
 * and ReadReport; these note a faulty transfer in `lastFault`, the source for
 * DescribeTransferFault. The mutex covers only the filling and emptying of the slots and Cancel,
 * not the transfers, so another thread can stop a transfer that is still waiting.
 */
#include "usb/CommandChannel.h"

#include <cstring>

namespace galyx {

std::string DescribeTransferFault(const TransferFault& fault) {
    if (!fault.any) return "the transfer failed";
    // Whole seconds are shortened: 1000 gives "1 s", while 1500 stays "1500 ms".
    const std::string limit = fault.timeoutMs % 1000 == 0 ? std::to_string(fault.timeoutMs / 1000) + " s"
                                                          : std::to_string(fault.timeoutMs) + " ms";
    switch (fault.status) {
        case TransferStatus::TimedOut:
            return fault.write ? "the device did not take the request within " + limit
                               : "no answer within " + limit;
        case TransferStatus::Gone:
            return "the device was disconnected";
        case TransferStatus::Cancelled:
            return "the transfer was stopped";
        case TransferStatus::Busy:
            return "another program is using the device";
        case TransferStatus::Failed:
            return fault.write ? "the system could not send the request" : "the system could not read the answer";
        case TransferStatus::Completed:
            break;
    }
    // Only a completed transfer with the wrong count gets this far. A read of 3 bytes where 4 were
    // expected gives "a short answer (3 of 4 bytes)".
    const std::string counts = " (" + std::to_string(fault.bytes) + " of " + std::to_string(fault.expected) + " bytes)";
    if (fault.write) return "the request was sent only in part" + counts;
    return (fault.bytes < fault.expected ? "a short answer" : "an answer of the wrong length") + counts;
}

std::string DescribeOpenError(const OpenError& error) {
    if (!error.systemText.empty()) return error.systemText;
    switch (error.failure) {
        case OpenFailure::Busy: return "another program is using it";
        case OpenFailure::AccessDenied: return "access to it is denied";
        case OpenFailure::NotFound: return "it was gone before it could be opened";
        case OpenFailure::None:
        case OpenFailure::Other: break;
    }
    return "the system refused to open it";
}

void CommandChannel::OpenChannel(IDeviceBus& bus, const std::string& path, OpenShare share) {
    OpenError writeError;
    OpenError readError;
    std::unique_ptr<IDeviceHandle> w = bus.Open(path, OpenAccess::Write, share, &writeError);
    std::unique_ptr<IDeviceHandle> r = bus.Open(path, OpenAccess::Read, share, &readError);
    // The opens above run without the lock, so a slow one does not hold up Cancel().
    std::lock_guard<std::mutex> lock(handleMutex_);
    writeHandle = std::move(w);
    readHandle = std::move(r);
    // When both opens failed, the write side's reason is the one kept.
    openError = writeHandle ? (readHandle ? OpenError{} : readError) : writeError;
    lastFault = {};
}

bool CommandChannel::IsChannelOpen() const { return writeHandle != nullptr && readHandle != nullptr; }

void CommandChannel::Record(bool write, const TransferResult& result, std::size_t expected, std::uint32_t timeoutMs) {
    // A completed transfer with another byte count is a fault too. A good transfer leaves an
    // earlier fault in place.
    if (result.status == TransferStatus::Completed && result.bytes == expected) return;
    lastFault = {true, write, result.status, result.bytes, expected, timeoutMs};
}

bool CommandChannel::SendCommand(int length) {
    // Keeps the write inside `commandBuffer`. A refused length records no fault, so `lastFault`
    // may still describe an older transfer.
    if (length < 0 || length > kPacketSize) return false;
    const auto n = static_cast<std::size_t>(length);
    const TransferResult r = WriteReport(commandBuffer, n, kTransferTimeoutMs);
    return r.status == TransferStatus::Completed && r.bytes == n;
}

bool CommandChannel::ReceiveAnswer() {
    // The count compared is the one asked for when the read started.
    const int expected = expectedLength;
    if (expected < 0 || expected > kPacketSize) return false;
    const auto n = static_cast<std::size_t>(expected);
    const TransferResult r = ReadReport(answerBuffer, n, kTransferTimeoutMs);
    return r.status == TransferStatus::Completed && r.bytes == n;
}

// Stops at the first step that fails: when the request was not sent in full, no time is spent
// waiting for an answer.
bool CommandChannel::Exchange() { return IsChannelOpen() && SendCommand(sendLength) && ReceiveAnswer(); }

TransferResult CommandChannel::WriteReport(const std::uint8_t* report, std::size_t length, std::uint32_t timeoutMs) {
    if (!writeHandle) return {TransferStatus::Failed, 0};
    const TransferResult r = writeHandle->Write(report, length, timeoutMs);
    Record(true, r, length, timeoutMs);
    return r;
}

TransferResult CommandChannel::ReadReport(std::uint8_t* report, std::size_t length, std::uint32_t timeoutMs) {
    if (!readHandle) return {TransferStatus::Failed, 0};
    const TransferResult r = readHandle->Read(report, length, timeoutMs);
    Record(false, r, length, timeoutMs);
    return r;
}

void CommandChannel::CloseChannel() {
    std::unique_ptr<IDeviceHandle> w;
    std::unique_ptr<IDeviceHandle> r;
    {
        // Once the slots are emptied under the lock, a later Cancel() finds null and leaves the
        // handles being closed alone.
        std::lock_guard<std::mutex> lock(handleMutex_);
        w = std::move(writeHandle);
        r = std::move(readHandle);
    }
    // Closed outside the lock (closing may wait for the system), the write
    // handle first.
    w.reset();
    r.reset();
}

void CommandChannel::Cancel() {
    // Held across both calls, so CloseChannel cannot take a handle out and destroy it in between.
    std::lock_guard<std::mutex> lock(handleMutex_);
    if (writeHandle) writeHandle->Cancel();
    if (readHandle) readHandle->Cancel();
}

// Also forgets `lastFault` and `openError`, which CloseChannel keeps, so a failure has to be
// described before this call.
void CommandChannel::Reset() {
    CloseChannel();
    std::memset(commandBuffer, 0, sizeof commandBuffer);
    std::memset(answerBuffer, 0, sizeof answerBuffer);
    sendLength = 0;
    expectedLength = 0;
    lastFault = {};
    openError = {};
}

}  // namespace galyx
