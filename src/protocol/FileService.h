#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/UpdateLoop.h"
#include "usb/CommandChannel.h"

namespace galyx {

constexpr std::uint8_t CMD_FILE = 0xA0;
constexpr std::uint8_t FILE_READ_NEXT = 0xA1;
constexpr std::uint8_t FILE_CREATE = 0xA2;
constexpr std::uint8_t FILE_CLOSE = 0xA4;
constexpr std::uint8_t FILE_WRITE = 0xA5;
constexpr std::uint8_t FILE_DELETE = 0xA7;
constexpr std::uint8_t FILE_FIND = 0xA8;

constexpr int kMaxWireNameBytes = 60;
constexpr int kMaxPatternChars = 12;
constexpr int kChunkBytes = 50;

// Names in the instrument's store that match `pattern` (UTF-8), in listing
// order; empty on no match or failure.
void ListInstrumentFiles(CommandChannel& ch, std::vector<std::string>& names, const std::string& pattern);

// Splits a listing at line feeds, skipping empty entries (exposed for tests
// and the fuzzer).
std::vector<std::string> SplitListing(const std::string& listing);

// Request/answer exchanges that writing a file of `size` bytes costs on an
// instrument that does not have it yet: find, the listing's close, create,
// one write per 50 bytes, close. 0 for an empty file, which is never sent.
constexpr std::uint64_t ExchangesForNewFile(std::uint64_t size) {
    return size == 0 ? 0 : (size + kChunkBytes - 1) / kChunkBytes + 4;
}
// What one exchange costs on the wire at the least: a 1 ms USB frame each way.
constexpr double kMillisecondsPerExchange = 2.0;

// Where a file write stopped, for the cause of a failed update.
struct FileWriteFailure {
    enum Step { None, NameRefused, Create, Write, Close } step = None;
    std::uint32_t offset = 0;  // Write: the first byte of the chunk that failed
};

// Writes one whole file, replacing an older one of the same name. Posts
// WM_UPDATE_PROGRESS to `window` per chunk while it exists (window may be
// null). True only when the create, every chunk and the final close were
// acknowledged; otherwise `failure` (when given) says where it stopped.
bool WriteInstrumentFile(CommandChannel& ch, const std::string& name, const std::uint8_t* data,
                         std::uint32_t length, IUpdateLoop* loop, FileWriteFailure* failure = nullptr);

}  // namespace galyx
