/*
 * Answers the requests of the normal firmware by their first byte and passes file requests on to
 * the file store. Format errors are recorded as violations, and where the bytes needed are present
 * the request is still carried out and answered. A restart is only reported in the outcome; the
 * caller takes the instrument off the bus.
 */
#include "sim/instrument/AppFirmware.h"

#include <iterator>

namespace galyx::sim {

AppFirmware::Outcome AppFirmware::Handle(TranscriptLog& transcript, int n, const std::uint8_t* d,
                                         std::size_t length) {
    if (length < 2) {
        transcript.Violation(n, "request", Format("%zu bytes sent, at least 2 expected", length));
        return {};
    }
    if (length > wire::kMaxRequest) {
        transcript.Violation(n, "request", Format("%zu bytes sent, at most %zu", length, wire::kMaxRequest));
        return {};
    }
    switch (d[0]) {
        case wire::kGetVersion:
            // Byte 1 of an answer is its whole length, here 4. Minor comes before major, so
            // version 1.50 ends in 50, 1.
            RequestCheck{transcript, n, "CMD_GET_VERSION", d, length}.Fixed(2, 2);
            return {Bytes{wire::kGetVersion, 4, static_cast<std::uint8_t>(VersionMinor(running_)),
                          static_cast<std::uint8_t>(VersionMajor(running_))}};
        case wire::kSetClock: {
            const RequestCheck check{transcript, n, "CMD_SET_CLOCK", d, length};
            check.Fixed(wire::kClockRequest, wire::kClockLengthByte);
            // SetClock reads up to kClockRequest bytes, so a shorter request sets nothing, though
            // it is still answered.
            if (length >= wire::kClockRequest) SetClock(check);
            return {Bytes{wire::kSetClock, 2}};
        }
        case wire::kRestart:
            RequestCheck{transcript, n, "CMD_RESTART_BOOTLOADER", d, length}.Fixed(2, 2);
            return {std::nullopt, true};
        case wire::kFile:
            // The file store reads the sub-command without a length check of its own.
            if (length < 3) {
                transcript.Violation(n, "CMD_FILE", "no sub-command");
                return {};
            }
            return {store_.Handle(transcript, n, d, length)};
        default:
            transcript.Violation(n, "request", Format("unknown command code 0x%02X", d[0]));
            return {};
    }
}

// Byte 2 has no range check; the six fields follow from byte 3. A month of 13 is recorded as a
// violation, but the clock bytes are stored all the same, so LastClock shows what the host sent.
void AppFirmware::SetClock(const RequestCheck& check) {
    struct Field {
        const char* name;
        int min, max;
    };
    static constexpr Field kFields[] = {{"month", 1, 12}, {"day", 1, 31},    {"day of the week", 1, 7},
                                        {"hour", 0, 23},  {"minute", 0, 59}, {"second", 0, 59}};
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
        const int v = check.d[3 + i];
        if (v < kFields[i].min || v > kFields[i].max)
            check.Violation(
                Format("%s is %d, expected %d to %d", kFields[i].name, v, kFields[i].min, kFields[i].max));
    }
    clock_ = Bytes(check.d + 2, check.d + wire::kClockRequest);
}

}  // namespace galyx::sim
