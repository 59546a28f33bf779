#pragma once
// Looking at another process's windows from a test: a bounded wait, a
// window's text, and the process's message box.
#include <windows.h>

#include <string>

#include "common/Texts.h"
#include "usb/windows/WideText.h"

namespace galyx::test {

// Polls `pred` until it holds; the limit is only a safety net against a hang.
template <typename Pred>
bool WaitFor(Pred pred, DWORD limitMs = 60000, DWORD pollMs = 10) {
    const ULONGLONG start = GetTickCount64();
    while (!pred()) {
        if (GetTickCount64() - start > limitMs) return false;
        // Lets the other process run.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, pollMs, QS_ALLINPUT);
    }
    return true;
}

inline std::wstring TextOf(HWND hwnd) {
    wchar_t buffer[512] = {};
    GetWindowTextW(hwnd, buffer, 512);
    return buffer;
}

// The process's visible message box: a dialog-class window with the system's caption.
inline HWND FindMessageBox(DWORD process) {
    struct Search {
        DWORD process;
        HWND found;
    } search{process, nullptr};
    EnumWindows(
        [](HWND hwnd, LPARAM lparam) -> BOOL {
            auto* s = reinterpret_cast<Search*>(lparam);
            DWORD pid = 0;
            GetWindowThreadProcessId(hwnd, &pid);
            wchar_t cls[64] = {};
            GetClassNameW(hwnd, cls, 64);
            if (pid == s->process && std::wstring(cls) == L"#32770" && IsWindowVisible(hwnd) &&
                TextOf(hwnd) == Utf8ToWide(texts::kMessageCaption)) {
                s->found = hwnd;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

}  // namespace galyx::test
