/*
 * Converts text between UTF-8 and UTF-16 in two passes: the system first reports the length, then
 * fills a string of exactly that size.
 */
#pragma once
#include <windows.h>

#include <string>

namespace galyx {

// Internal text is UTF-8; the system's W functions take UTF-16.
inline std::wstring Utf8ToWide(const std::string& text) {
    // The system call treats a length of zero as an error, so empty text returns early.
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

inline std::string WideToUtf8(const wchar_t* text, std::size_t length) {
    if (length == 0) return {};
    // With an explicit length no terminator is counted, so n is exactly the size of the result.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
    return out;
}

inline std::string WideToUtf8(const std::wstring& text) { return WideToUtf8(text.data(), text.size()); }

}  // namespace galyx
