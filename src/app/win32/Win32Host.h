#pragma once
#include <windows.h>
// The host's PostMessage is the interface's, not the A/W macro.
#undef PostMessage

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/win32/DialogLayout.h"
#include "common/ProgressCoalescer.h"
#include "common/WindowHost.h"

namespace galyx {

class CgaLyxUpdaterDlg;

// The system calls that set and clear the reason Windows shows for a window
// that holds off a shutdown or log-off; tests put recorders in their place.
struct ShutdownBlockCalls {
    BOOL(WINAPI* create)(HWND, LPCWSTR) = &::ShutdownBlockReasonCreate;
    BOOL(WINAPI* destroy)(HWND) = &::ShutdownBlockReasonDestroy;
};

// The window host over a native modal dialog built from template 102.
class Win32Host final : public IWindowHost {
public:
    // Timers run `timeScale` times faster (the simulator's time scale; 1 in the product).
    explicit Win32Host(HINSTANCE instance, double timeScale = 1.0);
    ~Win32Host() override;
    Win32Host(const Win32Host&) = delete;
    Win32Host& operator=(const Win32Host&) = delete;

    // Runs the dialog modally on this thread until it has ended.
    INT_PTR Run(CgaLyxUpdaterDlg& dialog);

    // Told of every message box as it is shown (the simulator takes its exit code from it).
    std::function<void(const std::string& text, unsigned kind)> messageBoxObserver;
    // Runs once the dialog has initialised and staged its bundle (the simulator
    // plugs its instruments in then).
    std::function<void()> afterInit;
    // Read on the UI thread whenever an update begins or ends.
    ShutdownBlockCalls shutdownBlock;

    void SetTitle(const std::string& title) override;
    void SetControlText(int id, const std::string& text) override;
    void ShowControl(int id, bool show) override;
    void EnableControl(int id, bool enable) override;
    void SetFocusTo(int id) override;
    void SetProgressRange(int low, int high) override;
    int GetProgressPos() override;
    void SetProgressPos(int pos) override;
    void ShowMessageBox(const std::string& text, unsigned kind, const std::string& detail) override;
    bool AskYesNo(const std::string& question) override;
    void SetUpdateBusy(bool busy) override;
    void EndDialog(int result) override;
    unsigned SetTimer(unsigned id, unsigned periodMs) override;
    void KillTimer(unsigned id) override;
    bool PostMessage(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) override;
    bool IsWindow() override;
    void SendToUiThread(const std::function<void()>& fn) override;

private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
    INT_PTR Handle(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
    BOOL InitDialog(HWND hwnd);
    void Paint(HWND hwnd);
    // The template's font at `dpi`; null when the template or the font is unknown.
    HFONT FontAt(UINT dpi, LONG weight) const;
    // The fonts, the controls' places and the icons at `dpi`, from the template.
    void ApplyDpi(UINT dpi);
    void SetIcons(UINT dpi);
    // The window size whose client area holds the template at `dpi`.
    std::optional<SIZE> WindowSizeAt(UINT dpi) const;
    bool OnUiThread() const;
    // Moves the keyboard focus to `control`.
    void MoveFocus(HWND control);
    // Keeps the keyboard focus on something that takes Escape and Enter when
    // the control holding it is disabled or hidden.
    void KeepFocusUsable(HWND control);

    HINSTANCE instance_;
    double timeScale_;
    HICON bigIcon_ = nullptr;    // the caption's and the task switcher's, at dpi_
    HICON smallIcon_ = nullptr;
    std::optional<DialogTemplate> template_;
    LOGFONTW templateFont_ = {};  // the dialog manager's font, made again at each DPI
    HFONT dialogFont_ = nullptr;  // ours once the DPI changed; else the dialog manager's serves
    HFONT boldFont_ = nullptr;
    UINT dpi_ = USER_DEFAULT_SCREEN_DPI;
    CgaLyxUpdaterDlg* dialog_ = nullptr;
    std::atomic<HWND> hwnd_{nullptr};
    ProgressCoalescer progress_;
    DWORD uiThread_ = 0;
    bool initializing_ = false;  // inside WM_INITDIALOG
};

// Window message that runs a std::function (lparam) on the UI thread.
constexpr UINT WM_RUN_ON_UI_THREAD = WM_APP + 0x200;

}  // namespace galyx
