// Wire text through the Windows code-page converter. The page is the same
// fixed Cyrillic page (1251) as on Linux, so names on the instrument do not
// depend on the PC's ANSI setting.
#include <windows.h>

#include <cstdint>
#include <string>

#include "protocol/CodePage.h"

namespace galyx {

namespace {

constexpr UINT kWireCodePage = 1251;
constexpr char kNoForm = '?';

// 0x98 is the one byte without a character in 1251; Windows' table maps
// it to U+0098 all the same, so it is refused here in both directions.
constexpr unsigned char kUnassigned = 0x98;

// Byte length of the UTF-8 character at `p`: its lead byte and the
// continuation bytes that follow it, so a malformed sequence never swallows
// the next character. At least 1.
std::size_t Utf8UnitLength(const unsigned char* p, std::size_t left, std::size_t& want) {
    const unsigned lead = p[0];
    want = 1;
    if (lead >= 0xC2 && lead < 0xE0) want = 2;
    else if (lead >= 0xE0 && lead < 0xF0) want = 3;
    else if (lead >= 0xF0 && lead < 0xF5) want = 4;
    std::size_t n = 1;
    while (n < want && n < left && (p[n] & 0xC0u) == 0x80u) ++n;
    return n;
}

// The code point of one well-formed unit; 0xFFFFFFFF when malformed.
std::uint32_t DecodeUnit(const unsigned char* p, std::size_t n, std::size_t want) {
    constexpr std::uint32_t kBad = 0xFFFFFFFFu;
    if (n != want) return kBad;
    if (want == 1) return p[0] < 0x80 ? p[0] : kBad;
    std::uint32_t cp = p[0] & (0xFFu >> (want + 1));
    for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (p[i] & 0x3Fu);
    // Overlong forms and surrogates are malformed too.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[want] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kBad;
    return cp;
}

// UTF-8 -> wire; `exact` is cleared when a character had no form.
std::string Narrow(const std::string& utf8, bool& exact) {
    exact = true;
    std::string out;
    out.reserve(utf8.size());
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    std::size_t left = utf8.size();
    while (left > 0) {
        std::size_t want = 1;
        const std::size_t n = Utf8UnitLength(p, left, want);
        const std::uint32_t cp = DecodeUnit(p, n, want);
        p += n;
        left -= n;
        char byte = kNoForm;
        bool ok = false;
        if (cp != 0xFFFFFFFFu) {
            wchar_t wide[2];
            int units = 1;
            if (cp >= 0x10000) {
                wide[0] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
                wide[1] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
                units = 2;
            } else {
                wide[0] = static_cast<wchar_t>(cp);
            }
            BOOL usedDefault = FALSE;
            // WC_NO_BEST_FIT_CHARS: no look-alike substitutions.
            const int written =
                WideCharToMultiByte(kWireCodePage, WC_NO_BEST_FIT_CHARS, wide, units, &byte, 1, "?", &usedDefault);
            ok = written == 1 && !usedDefault && static_cast<unsigned char>(byte) != kUnassigned;
        }
        if (!ok) {
            byte = kNoForm;
            exact = false;
        }
        out.push_back(byte);
    }
    return out;
}

}  // namespace

std::string ToWireText(const std::string& utf8) {
    bool exact = true;
    return Narrow(utf8, exact);
}

std::string FromWireText(const std::string& bytes) {
    if (bytes.empty()) return {};
    std::wstring wide;
    wide.reserve(bytes.size());
    for (const char c : bytes) {
        wchar_t w = 0;
        if (static_cast<unsigned char>(c) == kUnassigned ||
            MultiByteToWideChar(kWireCodePage, MB_ERR_INVALID_CHARS, &c, 1, &w, 1) != 1) {
            w = L'?';
        }
        wide.push_back(w);
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

bool IsRepresentable(const std::string& utf8) {
    bool exact = true;
    Narrow(utf8, exact);
    return exact;
}

}  // namespace galyx
