/*
 * Lays out requests in the channel's command buffer and bounds reads of its answer buffer; sending
 * is left to the caller. The file request builders return the byte count to send, which must reach
 * the channel before the exchange.
 */
#include "protocol/Wire.h"

#include <algorithm>
#include <cstring>

#include "protocol/FileService.h"

namespace galyx::wire {

void PutShortRequest(CommandChannel& ch, std::uint8_t code) {
    std::uint8_t* b = ch.commandBuffer;
    b[kCodeOffset] = code;
    b[kLengthOffset] = 2;
}

int PutFileRequest(CommandChannel& ch, std::uint8_t subCommand) {
    std::uint8_t* b = ch.commandBuffer;
    b[kCodeOffset] = CMD_FILE;
    b[kLengthOffset] = 3;
    b[kSubCommandOffset] = subCommand;
    return 3;
}

// The name's size is not checked here, so callers bound it first: 60 bytes, the longest
// WriteInstrumentFile accepts, gives 64 with header and NUL.
int PutFileNameRequest(CommandChannel& ch, std::uint8_t subCommand, const std::string& wireName) {
    std::uint8_t* b = ch.commandBuffer;
    const int n = static_cast<int>(wireName.size());
    b[kCodeOffset] = CMD_FILE;
    b[kLengthOffset] = static_cast<std::uint8_t>(n + 4);
    b[kSubCommandOffset] = subCommand;
    std::memcpy(b + kPayloadOffset, wireName.data(), static_cast<std::size_t>(n));
    b[kPayloadOffset + n] = 0;
    return n + 4;
}

int PutFileWrite(CommandChannel& ch, const std::uint8_t* data, int k) {
    std::uint8_t* b = ch.commandBuffer;
    b[kCodeOffset] = CMD_FILE;
    // Data carries no NUL, so a full 50-byte chunk counts 53.
    b[kLengthOffset] = static_cast<std::uint8_t>(k + 3);
    b[kSubCommandOffset] = FILE_WRITE;
    std::memcpy(b + kPayloadOffset, data, static_cast<std::size_t>(k));
    return k + 3;
}

LeReader Answer(const CommandChannel& ch) {
    const std::int32_t expected = ch.expectedLength;
    // A negative length becomes 0 before the cast could turn it into a huge size.
    const std::size_t n = expected < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(expected), sizeof ch.answerBuffer);
    return LeReader(ch.answerBuffer, n);
}

void ZeroBuffers(CommandChannel& ch) {
    std::memset(ch.commandBuffer, 0, sizeof ch.commandBuffer);
    std::memset(ch.answerBuffer, 0, sizeof ch.answerBuffer);
}

}  // namespace galyx::wire
