#include "app/win32/Win32Host.h"

#include <commctrl.h>

#include "app/CgaLyxUpdaterDlg.h"
#include "common/Messages.h"
#include "common/SystemErrorText.h"
#include "common/Texts.h"
#include "usb/windows/WideText.h"

namespace galyx {

namespace {

constexpr int kDialogTemplate = 102;
constexpr int kIconResource = 130;
constexpr COLORREF kAttentionColour = RGB(255, 0, 0);
// The low four bits of a system command are the system's own (they say, for
// example, how the command was chosen); the rest names the command.
constexpr WPARAM kSysCommandMask = 0xFFF0;
// WM_DPICHANGED and WM_GETDPISCALEDSIZE (Windows 8.1 and 10 1703 on).
constexpr UINT kDpiChanged = 0x02E0;
constexpr UINT kGetDpiScaledSize = 0x02E4;

}  // namespace

Win32Host::Win32Host(HINSTANCE instance, double timeScale)
    : instance_(instance), timeScale_(timeScale > 0 ? timeScale : 1.0) {}

Win32Host::~Win32Host() {
    // The dialog and its controls are gone: nothing uses these any more.
    for (HFONT font : {dialogFont_, boldFont_})
        if (font) DeleteObject(font);
    for (HICON icon : {bigIcon_, smallIcon_})
        if (icon) DestroyIcon(icon);
}

INT_PTR Win32Host::Run(CgaLyxUpdaterDlg& dialog) {
    dialog_ = &dialog;
    uiThread_ = GetCurrentThreadId();
    const INT_PTR result = DialogBoxParamW(instance_, MAKEINTRESOURCEW(kDialogTemplate), nullptr, &Win32Host::DialogProc,
                                           reinterpret_cast<LPARAM>(this));
    dialog_ = nullptr;
    return result;
}

INT_PTR CALLBACK Win32Host::DialogProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    Win32Host* self = nullptr;
    if (msg == WM_INITDIALOG) {
        self = reinterpret_cast<Win32Host*>(lparam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    } else {
        self = reinterpret_cast<Win32Host*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    }
    if (!self || !self->dialog_) return FALSE;
    return self->Handle(hwnd, msg, wparam, lparam);
}

BOOL Win32Host::InitDialog(HWND hwnd) {
    hwnd_ = hwnd;
    dpi_ = dpi::OfWindow(hwnd);
    template_ = LoadDialogTemplate(instance_, kDialogTemplate);
    // A DPI change is handled here alone, the same on every Windows version.
    dpi::LeaveRescalingToTheDialog(hwnd);
    // The dialog manager has laid the template out at the DPI it made its font for.
    HFONT dialogFont = reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0));
    LOGFONTW lf = {};
    if (dialogFont && GetObjectW(dialogFont, sizeof lf, &lf) == sizeof lf) templateFont_ = lf;
    if (template_ && template_->pointSize && templateFont_.lfFaceName[0] &&
        -templateFont_.lfHeight != MulDiv(template_->pointSize, static_cast<int>(dpi_), 72)) {
        // It made them for another monitor's DPI than the window's.
        ApplyDpi(dpi_);
        if (const std::optional<SIZE> size = WindowSizeAt(dpi_))
            SetWindowPos(hwnd, nullptr, 0, 0, size->cx, size->cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    } else {
        // The bold font: the dialog's own font with weight 700.
        if (templateFont_.lfFaceName[0]) {
            lf.lfWeight = FW_BOLD;
            if (boldFont_) DeleteObject(boldFont_);
            boldFont_ = CreateFontIndirectW(&lf);
            if (boldFont_) {
                for (int id : {IDC_UPDATE, IDC_STATUS, IDC_ATTENTION}) {
                    SendDlgItemMessageW(hwnd, id, WM_SETFONT, reinterpret_cast<WPARAM>(boldFont_), TRUE);
                }
            }
        }
        SetIcons(dpi_);
    }
    // FALSE: the core has put the focus on the Update button itself.
    initializing_ = true;
    const bool initialized = dialog_->OnInitDialog();
    initializing_ = false;
    if (!initialized) return TRUE;
    if (afterInit) afterInit();
    return FALSE;
}

void Win32Host::Paint(HWND hwnd) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    SendMessageW(hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    const int cx = dpi::SystemMetric(SM_CXICON, dpi_);
    const int cy = dpi::SystemMetric(SM_CYICON, dpi_);
    RECT rc;
    GetClientRect(hwnd, &rc);
    const int x = (rc.right - rc.left - cx + 1) / 2;
    const int y = (rc.bottom - rc.top - cy + 1) / 2;
    DrawIconEx(dc, x, y, bigIcon_, cx, cy, 0, nullptr, DI_NORMAL);
    EndPaint(hwnd, &ps);
}

void Win32Host::SetIcons(UINT dpi) {
    HICON big = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                              dpi::SystemMetric(SM_CXICON, dpi), dpi::SystemMetric(SM_CYICON, dpi), 0));
    HICON small = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                                dpi::SystemMetric(SM_CXSMICON, dpi),
                                                dpi::SystemMetric(SM_CYSMICON, dpi), 0));
    SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
    // The window holds the new ones now.
    for (HICON old : {bigIcon_, smallIcon_})
        if (old) DestroyIcon(old);
    bigIcon_ = big;
    smallIcon_ = small;
}

HFONT Win32Host::FontAt(UINT dpi, LONG weight) const {
    if (!template_ || !template_->pointSize || !templateFont_.lfFaceName[0]) return nullptr;
    LOGFONTW lf = templateFont_;
    lf.lfHeight = -MulDiv(template_->pointSize, static_cast<int>(dpi), 72);
    lf.lfWidth = 0;
    lf.lfWeight = weight;
    return CreateFontIndirectW(&lf);
}

void Win32Host::ApplyDpi(UINT dpi) {
    dpi_ = dpi;
    SetIcons(dpi);
    HFONT dialogFont = FontAt(dpi, templateFont_.lfWeight);
    HFONT boldFont = FontAt(dpi, FW_BOLD);
    if (!dialogFont || !boldFont) {
        for (HFONT font : {dialogFont, boldFont})
            if (font) DeleteObject(font);
        return;
    }
    const SIZE base = DialogBaseUnits(dialogFont);
    for (const DialogTemplate::Item& item : template_->items) {
        HWND control = GetDlgItem(hwnd_, item.id);
        if (!control) continue;
        const bool bold = item.id == IDC_UPDATE || item.id == IDC_STATUS || item.id == IDC_ATTENTION;
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(bold ? boldFont : dialogFont), FALSE);
        MoveWindow(control, DluToPixelsX(item.x, base), DluToPixelsY(item.y, base), DluToPixelsX(item.cx, base),
                   DluToPixelsY(item.cy, base), FALSE);
    }
    // The controls hold the new fonts now.
    for (HFONT old : {dialogFont_, boldFont_})
        if (old) DeleteObject(old);
    dialogFont_ = dialogFont;
    boldFont_ = boldFont;
    RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

std::optional<SIZE> Win32Host::WindowSizeAt(UINT dpi) const {
    HFONT font = FontAt(dpi, templateFont_.lfWeight);
    if (!font) return std::nullopt;
    const SIZE base = DialogBaseUnits(font);
    DeleteObject(font);
    RECT rect = {0, 0, DluToPixelsX(template_->cx, base), DluToPixelsY(template_->cy, base)};
    const HWND hwnd = hwnd_;
    dpi::AdjustWindowRect(rect, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)),
                          static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)), dpi);
    return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

INT_PTR Win32Host::Handle(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
        case WM_INITDIALOG:
            return InitDialog(hwnd);
        case WM_PAINT:
            if (IsIconic(hwnd)) {
                Paint(hwnd);
                return TRUE;
            }
            return FALSE;
        case kDpiChanged: {
            // The window moved to a monitor of another DPI (or the DPI changed):
            // fonts and controls at the new DPI, and the place Windows suggests.
            ApplyDpi(HIWORD(wparam));
            const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, 0);
            return TRUE;
        }
        case kGetDpiScaledSize: {
            // The size the template needs at the new DPI: its fonts do not scale in proportion.
            const std::optional<SIZE> size = WindowSizeAt(static_cast<UINT>(wparam));
            if (!size) return FALSE;
            *reinterpret_cast<SIZE*>(lparam) = *size;
            SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, TRUE);
            return TRUE;
        }
        case WM_DESTROY:
            dialog_->OnDestroy();
            hwnd_ = nullptr;
            return FALSE;
        case WM_DEVICECHANGE:
            SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, TRUE);
            return TRUE;
        case WM_TIMER:
            dialog_->OnTimer(static_cast<unsigned>(wparam));
            return TRUE;
        case WM_COMMAND: {
            const int id = LOWORD(wparam);
            const int code = HIWORD(wparam);
            if (id == IDOK) {
                dialog_->OnOK();  // Enter; never closes the dialog
                return TRUE;
            }
            if (id == IDCANCEL) {
                dialog_->OnBnClickedCancel();  // Exit, Escape, WM_CLOSE
                return TRUE;
            }
            if (id == IDC_UPDATE && code == BN_CLICKED) {
                dialog_->OnBnClickedUpdate();
                return TRUE;
            }
            return FALSE;
        }
        case WM_QUERYENDSESSION:
            // FALSE holds off the shutdown or log-off while an update runs;
            // the reason set when it began tells the user why.
            SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, dialog_->OnQueryEndSession() ? TRUE : FALSE);
            return TRUE;
        case WM_SYSCOMMAND:
            if (!dialog_->OnSysCommand(static_cast<unsigned>(wparam & kSysCommandMask))) {
                SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, 0);
                return TRUE;  // swallowed
            }
            return FALSE;
        case WM_CTLCOLORSTATIC: {
            // The default brush (and colours) first; only the notice is red.
            const LRESULT brush = DefWindowProcW(hwnd, msg, wparam, lparam);
            if (GetDlgCtrlID(reinterpret_cast<HWND>(lparam)) == IDC_ATTENTION) {
                HDC dc = reinterpret_cast<HDC>(wparam);
                SetTextColor(dc, kAttentionColour);
                SetBkMode(dc, TRANSPARENT);
            }
            return static_cast<INT_PTR>(brush);
        }
        case WM_RUN_ON_UI_THREAD:
            (*reinterpret_cast<const std::function<void()>*>(lparam))();
            return TRUE;
        default:
            if (msg == WM_UPDATE_EVENT) {
                // Progress whose post the full queue refused is counted before the event.
                if (const std::uintptr_t pending = progress_.Take()) dialog_->OnMessage(WM_UPDATE_PROGRESS, pending, 0);
                dialog_->OnMessage(msg, static_cast<std::uintptr_t>(wparam), static_cast<std::intptr_t>(lparam));
                return TRUE;
            }
            if (msg == WM_UPDATE_PROGRESS) {
                dialog_->OnMessage(msg, progress_.Take(), static_cast<std::intptr_t>(lparam));
                return TRUE;
            }
            return FALSE;
    }
}

bool Win32Host::OnUiThread() const { return GetCurrentThreadId() == uiThread_; }

void Win32Host::SetTitle(const std::string& title) { SetWindowTextW(hwnd_, Utf8ToWide(title).c_str()); }

void Win32Host::SetControlText(int id, const std::string& text) {
    SetDlgItemTextW(hwnd_, id, Utf8ToWide(text).c_str());
}

void Win32Host::MoveFocus(HWND control) {
    if (initializing_) {
        // While the dialog is being initialised the focus is set directly;
        // OnInitDialog's answer tells the dialog manager so.
        SetFocus(control);
        return;
    }
    // Through the dialog manager, so the default-button border follows the
    // focus; a raw SetFocus would leave it on the button that had it.
    SendMessageW(hwnd_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE);
}

void Win32Host::KeepFocusUsable(HWND control) {
    if (GetFocus() != control) return;
    // The progress bar takes no keys itself, so the dialog manager still
    // turns Escape into IDCANCEL and Enter into IDOK.
    MoveFocus(GetDlgItem(hwnd_, IDC_PROGRESS));
}

void Win32Host::ShowControl(int id, bool show) {
    HWND control = GetDlgItem(hwnd_, id);
    if (!show) KeepFocusUsable(control);
    ShowWindow(control, show ? SW_SHOW : SW_HIDE);
    if (show && id == IDC_UPDATE && GetFocus() == GetDlgItem(hwnd_, IDC_PROGRESS) && IsWindowEnabled(control)) {
        MoveFocus(control);
    }
}

void Win32Host::EnableControl(int id, bool enable) {
    HWND control = GetDlgItem(hwnd_, id);
    if (!enable) KeepFocusUsable(control);
    EnableWindow(control, enable ? TRUE : FALSE);
    // Back in Idle the focus returns to the Update button.
    if (enable && id == IDC_UPDATE && GetFocus() == GetDlgItem(hwnd_, IDC_PROGRESS) && IsWindowVisible(control)) {
        MoveFocus(control);
    }
}

void Win32Host::SetFocusTo(int id) { MoveFocus(GetDlgItem(hwnd_, id)); }

void Win32Host::SetProgressRange(int low, int high) {
    SendDlgItemMessageW(hwnd_, IDC_PROGRESS, PBM_SETRANGE32, static_cast<WPARAM>(low), static_cast<LPARAM>(high));
}

int Win32Host::GetProgressPos() {
    return static_cast<int>(SendDlgItemMessageW(hwnd_, IDC_PROGRESS, PBM_GETPOS, 0, 0));
}

void Win32Host::SetProgressPos(int pos) {
    SendDlgItemMessageW(hwnd_, IDC_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(pos), 0);
}

void Win32Host::ShowMessageBox(const std::string& text, unsigned kind, const std::string& detail) {
    if (messageBoxObserver) messageBoxObserver(text, kind);
    // The detail is a paragraph of its own below the message.
    const std::string whole = detail.empty() ? text : text + "\n\n" + detail;
    MessageBoxW(hwnd_, Utf8ToWide(whole).c_str(), Utf8ToWide(texts::kMessageCaption).c_str(), kind | MB_OK);
}

bool Win32Host::AskYesNo(const std::string& question) {
    return MessageBoxW(hwnd_, Utf8ToWide(question).c_str(), Utf8ToWide(texts::kMessageCaption).c_str(),
                       MB_ICONQUESTION | MB_YESNO) == IDYES;
}

void Win32Host::SetUpdateBusy(bool busy) {
    HWND hwnd = hwnd_;
    if (!hwnd) return;
    if (!busy) {
        shutdownBlock.destroy(hwnd);
        return;
    }
    if (!shutdownBlock.create(hwnd, Utf8ToWide(texts::kShutdownBlockReason).c_str())) {
        // The shutdown is still refused; Windows then names the window without a reason.
        const std::error_code error(static_cast<int>(GetLastError()), std::system_category());
        dialog_->Note("no shutdown-block reason: " + SystemErrorText(error));
    }
}

void Win32Host::EndDialog(int result) { ::EndDialog(hwnd_, result); }

unsigned Win32Host::SetTimer(unsigned id, unsigned periodMs) {
    // A window timer must be set by the window's own thread.
    if (!OnUiThread()) {
        unsigned result = 0;
        SendToUiThread([&] { result = SetTimer(id, periodMs); });
        return result;
    }
    const UINT period = static_cast<UINT>(periodMs / timeScale_ < 1.0 ? 1.0 : periodMs / timeScale_);
    return static_cast<unsigned>(::SetTimer(hwnd_, id, period, nullptr));
}

void Win32Host::KillTimer(unsigned id) {
    if (!OnUiThread()) {
        SendToUiThread([&] { KillTimer(id); });
        return;
    }
    ::KillTimer(hwnd_, id);
}

bool Win32Host::PostMessage(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) {
    HWND hwnd = hwnd_;
    if (!hwnd) return false;
    // A thread's queue holds a limited number of posted messages: at most one
    // progress message waits, carrying every byte reported meanwhile.
    if (msg == WM_UPDATE_PROGRESS) {
        return progress_.AddAndPost(wparam,
                                    [&] { return ::PostMessageW(hwnd, msg, 0, static_cast<LPARAM>(lparam)) != FALSE; });
    }
    return ::PostMessageW(hwnd, msg, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam));
}

bool Win32Host::IsWindow() {
    HWND hwnd = hwnd_;
    return hwnd && ::IsWindow(hwnd);
}

void Win32Host::SendToUiThread(const std::function<void()>& fn) {
    if (OnUiThread()) {
        fn();
        return;
    }
    HWND hwnd = hwnd_;
    if (hwnd) SendMessageW(hwnd, WM_RUN_ON_UI_THREAD, 0, reinterpret_cast<LPARAM>(&fn));
}

}  // namespace galyx
