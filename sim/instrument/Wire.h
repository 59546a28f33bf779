#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/LittleEndian.h"

// The instrument's own reading of the wire tables. It deliberately does not
// share the host's constants, so a wrong constant on either side shows up.
namespace galyx::sim {

using Bytes = std::vector<std::uint8_t>;

namespace wire {
// Application mode: requests and answers.
constexpr std::size_t kMaxRequest = 64;
constexpr std::uint8_t kGetVersion = 0x44;
constexpr std::uint8_t kSetClock = 0x47;
constexpr std::uint8_t kRestart = 0xB0;
constexpr std::uint8_t kFile = 0xA0;
constexpr std::uint8_t kReadNext = 0xA1;
constexpr std::uint8_t kCreate = 0xA2;
constexpr std::uint8_t kClose = 0xA4;
constexpr std::uint8_t kWrite = 0xA5;
constexpr std::uint8_t kDelete = 0xA7;
constexpr std::uint8_t kFind = 0xA8;
constexpr std::size_t kLength = 1;      // byte 1: request length
constexpr std::size_t kSubCommand = 2;  // byte 2: file sub-command
constexpr std::size_t kPayload = 3;     // bytes 3..: name or data
constexpr std::size_t kClockRequest = 9;
constexpr std::uint8_t kClockLengthByte = 2;  // the clock request carries 2 in byte 1
constexpr std::size_t kMaxName = 12;
constexpr std::size_t kMaxChunk = 50;
constexpr std::size_t kMaxListing = 0xFFFF;
constexpr LeU16 kListingSize{2};  // in the FILE_FIND answer

// Bootloader: HID reports.
constexpr std::size_t kReport = 65;
constexpr std::size_t kReportCommand = 1;
constexpr LeU32 kReportAddress{2};
constexpr std::size_t kReportCount = 6;
constexpr std::size_t kMaxReportData = 58;  // bytes 7..64
constexpr std::uint8_t kQuery = 2;
constexpr std::uint8_t kUnlock = 3;
constexpr std::uint8_t kErase = 4;
constexpr std::uint8_t kProgram = 5;
constexpr std::uint8_t kComplete = 6;
constexpr std::uint8_t kReset = 8;
constexpr std::size_t kMaxRegions = 6;
constexpr std::size_t kRegionRecord = 9;
constexpr std::size_t kFirstRecord = 4;
constexpr LeU32 kRecordAddress{1};
constexpr LeU32 kRecordSize{5};
constexpr std::uint8_t kEndOfRecords = 0xFF;
}  // namespace wire

}  // namespace galyx::sim
