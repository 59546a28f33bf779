#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/SimInstrument.h"

// What the host said to the instrument, in order, and where it broke the
// instrument's rules: every request and report is recorded, and the checks
// below note each fault of layout or order as a violation.
namespace galyx::sim {

// mingw's C99 printf is GNU-style; its plain "printf" archetype means the MS one.
#if defined(__MINGW32__)
#define GALYX_PRINTF_LIKE(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define GALYX_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#endif
// printf into a string of at most 255 characters.
std::string Format(const char* format, ...) GALYX_PRINTF_LIKE(1, 2);

class TranscriptLog {
public:
    // Records one request or report as received; returns its number (from 1).
    // Inline: every request and report passes here.
    int Record(const std::uint8_t* data, std::size_t length, std::uint32_t tick, bool bootloader) {
        TranscriptLine line;
        line.number = ++received_;
        line.tick = tick;
        line.bootloader = bootloader;
        if (data && length) line.bytes.assign(data, data + length);
        lines_.push_back(std::move(line));
        return received_;
    }
    // Request `number` broke a rule: "#N WHAT: TEXT".
    void Violation(int number, const char* what, const std::string& text);

    const std::vector<TranscriptLine>& Lines() const { return lines_; }
    const std::vector<std::string>& Violations() const { return violations_; }

private:
    int received_ = 0;
    std::vector<TranscriptLine> lines_;
    std::vector<std::string> violations_;
};

// The checks of one application-mode request `n` (`what` names it in a violation).
struct RequestCheck {
    TranscriptLog& transcript;
    int n;
    const char* what;
    const std::uint8_t* d;
    std::size_t length;

    void Violation(const std::string& text) const { transcript.Violation(n, what, text); }
    // Exactly `expected` bytes, with `lengthByte` in byte 1.
    void Fixed(std::size_t expected, std::uint8_t lengthByte) const;
    // Byte 1 gives the number of bytes sent.
    void LengthByte() const;
    // The name in bytes 3.. up to its NUL, which must be the last byte sent.
    std::string Name() const;
};

}  // namespace galyx::sim
