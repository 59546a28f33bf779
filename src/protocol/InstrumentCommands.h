#pragma once
#include <cstdint>

#include "common/FirmwareVersion.h"
#include "common/LocalTime.h"
#include "usb/CommandChannel.h"

namespace galyx {

// Application-mode command codes.
constexpr std::uint8_t CMD_GET_VERSION = 0x44;
constexpr std::uint8_t CMD_SET_CLOCK = 0x47;
constexpr std::uint8_t CMD_RESTART_BOOTLOADER = 0xB0;

// Asks the instrument on the open channel for its firmware version. False
// (and `version` unchanged) when no valid answer came back.
bool QueryFirmwareVersion(CommandChannel& ch, FirmwareVersion& version);

// Sets the instrument's clock to `now`; sends only when the channel is open.
void SetInstrumentClock(CommandChannel& ch, const LocalTime& now);

// Two bytes, never reads an answer. True when the two bytes were taken.
bool RestartToBootloader(CommandChannel& ch);

// Fills `out` (9 bytes) with the clock request for `now`.
void BuildClockRequest(const LocalTime& now, std::uint8_t out[9]);

}  // namespace galyx
