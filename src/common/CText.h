#pragma once
// The C runtime's text rules that version.txt and the HEX image were written
// against (iswspace, wcstol), applied to 8-bit text without the process's
// locale and with the 32-bit long of the formats' home platform.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace galyx::ctext {

// iswspace in the C locale: space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Value of a hexadecimal digit in either case, -1 for anything else.
struct HexDigitTable {
    std::int8_t value[256];
    constexpr HexDigitTable() : value{} {
        for (int i = 0; i < 256; ++i) value[i] = -1;
        for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<std::int8_t>(i);
        for (int i = 0; i < 6; ++i) {
            value['a' + i] = static_cast<std::int8_t>(10 + i);
            value['A' + i] = static_cast<std::int8_t>(10 + i);
        }
    }
};
inline constexpr HexDigitTable kHexDigits;
constexpr int HexDigit(char c) { return kHexDigits.value[static_cast<unsigned char>(c)]; }

// wcstol(text, nullptr, base) for base 10 or 16 on the characters [p, p + n):
// leading white space, an optional sign (and for base 16 an optional "0x"),
// digits up to the first non-digit, 0 when there are none, clamped to the
// 32-bit long range on overflow.
constexpr std::int32_t ParseLong(const char* p, std::size_t n, int base) {
    constexpr std::int64_t kMax = INT32_MAX;
    constexpr std::int64_t kMin = INT32_MIN;
    auto digit = [base](char c) {
        const int d = HexDigit(c);
        return d < base ? d : -1;
    };
    std::size_t i = 0;
    while (i < n && IsSpace(p[i])) ++i;
    bool negative = false;
    if (i < n && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
    if (base == 16 && i + 2 < n && p[i] == '0' && (p[i + 1] == 'x' || p[i + 1] == 'X') && digit(p[i + 2]) >= 0)
        i += 2;
    std::int64_t value = 0;
    bool overflow = false;
    for (; i < n; ++i) {
        const int d = digit(p[i]);
        if (d < 0) break;
        if (!overflow) {
            value = value * base + d;
            if (value > kMax + 1) overflow = true;
        }
    }
    if (negative) return (overflow || -value < kMin) ? static_cast<std::int32_t>(kMin) : static_cast<std::int32_t>(-value);
    return (overflow || value > kMax) ? static_cast<std::int32_t>(kMax) : static_cast<std::int32_t>(value);
}

constexpr std::int32_t ParseLong(std::string_view s, int base) { return ParseLong(s.data(), s.size(), base); }

}  // namespace galyx::ctext
