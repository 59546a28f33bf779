#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "usb/DeviceBus.h"

namespace galyx {

constexpr int kPacketSize = 64;
constexpr std::uint32_t kTransferTimeoutMs = 1000;

// Why the most recent failed transfer of a channel failed, kept for the cause
// of a failed update. `expected` is the count asked for, `bytes` what moved.
struct TransferFault {
    bool any = false;  // no transfer has failed since the channel was opened
    bool write = false;
    TransferStatus status = TransferStatus::Completed;
    std::size_t bytes = 0;
    std::size_t expected = 0;
    std::uint32_t timeoutMs = 0;
};

// How a transfer fault reads in a failure message: "no answer within 1 s",
// "the device was disconnected", "a short answer (3 of 4 bytes)", ...
std::string DescribeTransferFault(const TransferFault& fault);

// Why an open failed, in a few words that can follow a colon: the system's
// text when there is one, else the kind ("another program is using it").
std::string DescribeOpenError(const OpenError& error);

// One instrument's connection. In application mode the two handles are the
// endpoint pipe; in the bootloader the same slots hold the HID handles.
//
// Ownership: the thread that the update's order gives the channel to (the
// probe on the UI thread, then one worker) is the only one that opens,
// uses and closes it. Cancel() is the exception: any thread may call it; it
// takes `handleMutex_`, which OpenChannel and CloseChannel take as well, so
// a handle is never destroyed while Cancel() reaches into it.
struct CommandChannel {
    std::unique_ptr<IDeviceHandle> writeHandle;  // null = INVALID_HANDLE_VALUE
    std::unique_ptr<IDeviceHandle> readHandle;
    std::uint8_t commandBuffer[kPacketSize] = {};
    std::uint8_t answerBuffer[kPacketSize] = {};
    std::int32_t sendLength = 0;
    std::int32_t expectedLength = 0;
    TransferFault lastFault;
    // Why the last OpenChannel left a slot empty (OpenFailure::None when both opened).
    OpenError openError;

    // Opens `path` twice into the slots, for writing and for reading.
    // Whatever the opens return is stored: a failed open leaves the channel closed.
    void OpenChannel(IDeviceBus& bus, const std::string& path, OpenShare share);

    bool IsChannelOpen() const;
    bool SendCommand(int length);
    bool ReceiveAnswer();
    bool Exchange();
    void CloseChannel();

    // Any thread: makes a pending transfer on either handle return Cancelled.
    void Cancel();

    // One transfer through one of the slots, its fault recorded: the bootloader
    // client's whole reports, and the exchanges' command and answer.
    TransferResult WriteReport(const std::uint8_t* report, std::size_t length, std::uint32_t timeoutMs);
    TransferResult ReadReport(std::uint8_t* report, std::size_t length, std::uint32_t timeoutMs);

    // Back to the start state (closed, zeroed buffers).
    void Reset();

private:
    void Record(bool write, const TransferResult& result, std::size_t expected, std::uint32_t timeoutMs);
    std::mutex handleMutex_;
};

}  // namespace galyx
