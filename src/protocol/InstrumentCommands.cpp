#include "protocol/InstrumentCommands.h"

#include "common/LittleEndian.h"
#include "protocol/Wire.h"
#include "usb/CommandChannel.h"

namespace galyx {

namespace {

// Offsets of the clock request's date and time bytes.
constexpr int kClockYear = 2;
constexpr int kClockMonth = 3;
constexpr int kClockDay = 4;
constexpr int kClockDayOfWeek = 5;
constexpr int kClockHour = 6;
constexpr int kClockMinute = 7;
constexpr int kClockSecond = 8;
constexpr int kClockRequestBytes = 9;

// Version answer: minor, then major.
constexpr LeU8 kVersionMinor{wire::kAnswerDataOffset};
constexpr LeU8 kVersionMajor{wire::kAnswerDataOffset + 1};
constexpr int kVersionAnswerBytes = 4;

std::uint8_t Low8(int v) { return static_cast<std::uint8_t>(static_cast<unsigned>(v) & 0xFFu); }

}  // namespace

bool QueryFirmwareVersion(CommandChannel& ch, FirmwareVersion& version) {
    wire::PutShortRequest(ch, CMD_GET_VERSION);
    ch.sendLength = 2;
    ch.expectedLength = kVersionAnswerBytes;
    // Only a complete answer counts: a stale answer buffer must not pass for
    // the instrument's version.
    if (!ch.IsChannelOpen() || !ch.SendCommand(2) || !ch.ReceiveAnswer()) return false;
    const LeReader answer = wire::Answer(ch);
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    if (!answer.Read(kVersionMajor, 0, major) || !answer.Read(kVersionMinor, 0, minor)) return false;
    version = MakeFirmwareVersion(major, minor);
    return true;
}

void BuildClockRequest(const LocalTime& now, std::uint8_t out[9]) {
    out[wire::kCodeOffset] = CMD_SET_CLOCK;
    out[wire::kLengthOffset] = 2;  // the instrument expects 2 here although nine bytes follow
    out[kClockYear] = Low8(now.year - 2000);
    out[kClockMonth] = Low8(now.month);
    out[kClockDay] = Low8(now.day);
    out[kClockDayOfWeek] = Low8(now.dayOfWeek + 1);
    out[kClockHour] = Low8(now.hour);
    out[kClockMinute] = Low8(now.minute);
    out[kClockSecond] = Low8(now.second);
}

void SetInstrumentClock(CommandChannel& ch, const LocalTime& now) {
    BuildClockRequest(now, ch.commandBuffer);
    ch.sendLength = kClockRequestBytes;
    ch.expectedLength = 2;
    if (ch.IsChannelOpen() && ch.SendCommand(kClockRequestBytes)) ch.ReceiveAnswer();
}

bool RestartToBootloader(CommandChannel& ch) {
    // No answer comes: the instrument leaves application mode. The lengths
    // stay as the previous request left them.
    wire::PutShortRequest(ch, CMD_RESTART_BOOTLOADER);
    return ch.SendCommand(2);
}

}  // namespace galyx
