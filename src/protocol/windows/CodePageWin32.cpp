// Wire text through the Windows code-page converter. The page is the same
// fixed Cyrillic page (1251) as on Linux, so names on the instrument do not
// depend on the PC's ANSI setting.
#include <windows.h>

#include <string>

#include "protocol/CodePage.h"

namespace galyx {

namespace {

constexpr UINT kWireCodePage = 1251;
constexpr char kNoForm = '?';

std::wstring Widen(const std::string& text, UINT codePage, DWORD flags) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// UTF-8 -> wire; `exact` is cleared when a character had no form.
std::string Narrow(const std::string& utf8, bool& exact) {
    exact = true;
    if (utf8.empty()) return {};
    // Malformed UTF-8 becomes U+FFFD here, which has no form in 1251 below.
    const std::wstring wide = Widen(utf8, CP_UTF8, 0);
    if (wide.empty()) {
        exact = false;
        return std::string(utf8.size(), kNoForm);
    }
    std::string out;
    out.reserve(wide.size());
    // Character by character, so that a code without a form becomes exactly
    // one '?' (WC_NO_BEST_FIT_CHARS: no look-alike substitutions).
    for (std::size_t i = 0; i < wide.size();) {
        const std::size_t len = (IS_HIGH_SURROGATE(wide[i]) && i + 1 < wide.size() && IS_LOW_SURROGATE(wide[i + 1])) ? 2 : 1;
        char byte = 0;
        BOOL usedDefault = FALSE;
        const int n = WideCharToMultiByte(kWireCodePage, WC_NO_BEST_FIT_CHARS, wide.data() + i, static_cast<int>(len),
                                          &byte, 1, "?", &usedDefault);
        if (n != 1 || usedDefault) {
            out.push_back(kNoForm);
            exact = false;
        } else {
            out.push_back(byte);
        }
        i += len;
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
        // 0x98 is the one byte without a character in 1251.
        if (MultiByteToWideChar(kWireCodePage, MB_ERR_INVALID_CHARS, &c, 1, &w, 1) != 1) w = L'?';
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
