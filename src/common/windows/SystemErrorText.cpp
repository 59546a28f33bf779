#include "common/SystemErrorText.h"

#include <windows.h>

namespace galyx {

namespace {

std::string Utf8FromWide(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::wstring WideFromAnsi(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

bool IsTrailingSpace(wchar_t c) { return c == L'\r' || c == L'\n' || c == L' ' || c == L'\t'; }

// System messages end in a period and CR LF; the text goes after a colon.
void TrimEnd(std::wstring& text) {
    while (!text.empty() && IsTrailingSpace(text.back())) text.pop_back();
    if (!text.empty() && text.back() == L'.') text.pop_back();
    while (!text.empty() && IsTrailingSpace(text.back())) text.pop_back();
}

// FormatMessageW with language 0: the thread's, then the user's, then the
// system's language, then English, whichever has the message first.
std::wstring SystemMessage(DWORD error) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text;
    if (n > 0 && buffer) text.assign(buffer, n);
    if (buffer) LocalFree(buffer);
    TrimEnd(text);
    return text;
}

}  // namespace

std::string SystemErrorText(std::error_code code) {
    if (code.category() == std::system_category()) {
        // The runtime's message() would be in the ANSI code page (and a
        // Cyrillic one reads as garbage once taken for UTF-8): ask the
        // system for the UTF-16 text instead.
        const std::wstring text = SystemMessage(static_cast<DWORD>(code.value()));
        if (!text.empty()) return Utf8FromWide(text);
        return "Error " + std::to_string(code.value());
    }
    // The C library's texts (errno values) come in the ANSI code page.
    std::wstring text = WideFromAnsi(code.message());
    TrimEnd(text);
    return Utf8FromWide(text);
}

}  // namespace galyx
