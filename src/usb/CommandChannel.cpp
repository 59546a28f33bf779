#include "usb/CommandChannel.h"

#include <cstring>

namespace galyx {

CommandChannel& Channel() {
    static CommandChannel channel;
    return channel;
}

void OpenChannel(IDeviceBus& bus, const std::string& path, OpenShare share) {
    CommandChannel& ch = Channel();
    ch.writeHandle = bus.Open(path, OpenAccess::Write, share);
    ch.readHandle = bus.Open(path, OpenAccess::Read, share);
}

bool IsChannelOpen() {
    const CommandChannel& ch = Channel();
    return ch.writeHandle != nullptr && ch.readHandle != nullptr;
}

bool SendCommand(int length) {
    CommandChannel& ch = Channel();
    if (!ch.writeHandle || length < 0 || length > kPacketSize) return false;
    const TransferResult r =
        ch.writeHandle->Write(ch.commandBuffer, static_cast<std::size_t>(length), kTransferTimeoutMs);
    return r.status == TransferStatus::Completed && r.bytes == static_cast<std::size_t>(length);
}

bool ReceiveAnswer() {
    CommandChannel& ch = Channel();
    // The count compared is the one asked for when the read started.
    const int expected = ch.expectedLength;
    if (!ch.readHandle || expected < 0 || expected > kPacketSize) return false;
    const TransferResult r =
        ch.readHandle->Read(ch.answerBuffer, static_cast<std::size_t>(expected), kTransferTimeoutMs);
    return r.status == TransferStatus::Completed && r.bytes == static_cast<std::size_t>(expected);
}

bool Exchange() {
    return IsChannelOpen() && SendCommand(Channel().sendLength) && ReceiveAnswer();
}

void CloseChannel() {
    CommandChannel& ch = Channel();
    ch.writeHandle.reset();
    ch.readHandle.reset();
}

void ResetChannel() {
    CloseChannel();
    CommandChannel& ch = Channel();
    std::memset(ch.commandBuffer, 0, sizeof ch.commandBuffer);
    std::memset(ch.answerBuffer, 0, sizeof ch.answerBuffer);
    ch.sendLength = 0;
    ch.expectedLength = 0;
}

}  // namespace galyx
