#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/LittleEndian.h"
#include "usb/CommandChannel.h"

// Where each field of an application-mode request and answer sits. Every
// request is built by one function here, so the offsets live in one place.
namespace galyx::wire {

constexpr int kCodeOffset = 0;                                  // command code
constexpr int kLengthOffset = 1;                                // request length (2 for the clock request)
constexpr int kSubCommandOffset = 2;                            // CMD_FILE sub-command, or first data byte
constexpr int kPayloadOffset = 3;                               // name / file data
constexpr int kMaxPayloadBytes = kPacketSize - kPayloadOffset;  // 61

constexpr int kAnswerDataOffset = 2;  // answer bytes 0 and 1 are never looked at

// Two-byte request: code, 2.
void PutShortRequest(CommandChannel& ch, std::uint8_t code);

// CMD_FILE request without payload (FILE_READ_NEXT, FILE_CLOSE): 3 bytes.
// Returns the number of bytes to send.
int PutFileRequest(CommandChannel& ch, std::uint8_t subCommand);

// CMD_FILE request carrying a name and its NUL (FILE_FIND, FILE_DELETE,
// FILE_CREATE): n + 4 bytes. `wireName` must be at most kMaxPayloadBytes - 1.
int PutFileNameRequest(CommandChannel& ch, std::uint8_t subCommand, const std::string& wireName);

// FILE_WRITE with k data bytes, 1 <= k <= 50: k + 3 bytes.
int PutFileWrite(CommandChannel& ch, const std::uint8_t* data, int k);

// The answer as far as the channel expected it (what a completed exchange
// received): its fields read as nothing beyond that.
LeReader Answer(const CommandChannel& ch);

// Zeroes both buffers (done at the start of a find and of a create).
void ZeroBuffers(CommandChannel& ch);

}  // namespace galyx::wire
