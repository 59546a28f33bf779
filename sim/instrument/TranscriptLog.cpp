/*
 * Formats the violation texts and checks a request's length, length byte and name. The checks
 * record what they find and carry on, so one request can add several violations.
 */
#include "sim/instrument/TranscriptLog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "sim/instrument/Wire.h"

namespace galyx::sim {

std::string Format(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

void TranscriptLog::Violation(int number, const char* what, const std::string& text) {
    // The number and prefix share Format's 255 characters with the text, so a long text is cut.
    violations_.push_back(Format("#%d %s: %s", number, what, text.c_str()));
}

void RequestCheck::Fixed(std::size_t expected, std::uint8_t lengthByte) const {
    if (length != expected) Violation(Format("%zu bytes sent, expected %zu", length, expected));
    if (d[wire::kLength] != lengthByte)
        Violation(Format("byte 1 is %u, expected %u", d[wire::kLength], lengthByte));
}

void RequestCheck::LengthByte() const {
    if (d[wire::kLength] != length) Violation(Format("byte 1 is %u, expected %zu", d[wire::kLength], length));
}

std::string RequestCheck::Name() const {
    const std::uint8_t* begin = d + wire::kPayload;
    // The maximum keeps the end from lying before the start when fewer than 3 bytes were sent; the
    // name is then empty and unterminated.
    const std::uint8_t* end = d + std::max(length, wire::kPayload);
    const std::uint8_t* nul = std::find(begin, end, 0);
    std::string name(begin, nul);
    if (nul == end) {
        Violation("name not followed by NUL");
    } else if (nul != end - 1) {
        // With 8 bytes sent and the NUL at byte 5, 8 - 1 - 5 reports 2 bytes.
        Violation(Format("%td bytes after the name's NUL", end - 1 - nul));
    }
    if (name.empty()) Violation("empty name");
    if (name.size() > wire::kMaxName)
        Violation(Format("name has %zu characters, at most %zu", name.size(), wire::kMaxName));
    return name;
}

}  // namespace galyx::sim
