#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "usb/DeviceBus.h"

namespace galyx {

constexpr int kPacketSize = 64;
constexpr std::uint32_t kTransferTimeoutMs = 1000;

// The process-wide connection to an instrument. In application mode the two
// handles are the endpoint pipe; in the bootloader the same slots hold the
// plain HID handles.
struct CommandChannel {
    std::unique_ptr<IDeviceHandle> writeHandle;  // null = INVALID_HANDLE_VALUE
    std::unique_ptr<IDeviceHandle> readHandle;
    std::uint8_t commandBuffer[kPacketSize] = {};
    std::uint8_t answerBuffer[kPacketSize] = {};
    std::int32_t sendLength = 0;
    std::int32_t expectedLength = 0;
};

CommandChannel& Channel();

// Opens `path` twice into the channel's slots, for writing and for reading.
// Whatever the opens return is stored: a failed open leaves the channel closed.
void OpenChannel(IDeviceBus& bus, const std::string& path, OpenShare share);

bool IsChannelOpen();
bool SendCommand(int length);
bool ReceiveAnswer();
bool Exchange();
void CloseChannel();

// Back to the start-of-process state (closed, zeroed buffers); for tests.
void ResetChannel();

}  // namespace galyx
