/*
 * Turns the bytes of an extended dialog template into sizes and positions in dialog units,
 * measures a font so that such units can become pixels, and wraps DPI calls that only later
 * Windows versions have. A template goes from the module's resources through a bounds-checked
 * reader, whose failure flag turns a cut-short template into no result. The DPI wrappers share one
 * table of function pointers, filled at first use; a null entry leads to an older call or, for the
 * rescaling behaviour, to nothing being done.
 */
#include "app/win32/DialogLayout.h"

#include <cstring>

namespace galyx {

namespace {

// Reads the template front to back; any read past the end spoils it.
class TemplateReader {
public:
    explicit TemplateReader(std::span<const std::uint8_t> bytes) : b_(bytes) {}
    bool ok() const { return ok_; }

    template <typename T>
    T Get() {
        T value{};
        // at_ never passes the end, so the subtraction cannot wrap, as adding to at_ before
        // comparing could. A failed read yields zero and leaves at_ alone, which lets callers read
        // on and check ok() later.
        if (!ok_ || b_.size() - at_ < sizeof value) {
            ok_ = false;
            return value;
        }
        std::memcpy(&value, b_.data() + at_, sizeof value);
        at_ += sizeof value;
        return value;
    }
    void SkipText() {
        // A failed Get also returns 0, so text without a terminator ends the loop at the end of
        // the bytes.
        while (ok_ && Get<std::uint16_t>() != 0) {
        }
    }
    // A menu, class or title: none (0), an ordinal (0xFFFF and a WORD) or a text.
    void SkipTextOrOrdinal() {
        if (!ok_ || b_.size() - at_ < 2) {
            ok_ = false;
            return;
        }
        std::uint16_t first;
        // Only peeks: if this is the first character of a text, SkipText must still read it
        // itself.
        std::memcpy(&first, b_.data() + at_, sizeof first);
        if (first == 0) {
            at_ += 2;
        } else if (first == 0xFFFF) {
            at_ += 2;
            Get<std::uint16_t>();
        } else {
            SkipText();
        }
    }
    void Skip(std::size_t n) {
        if (!ok_ || b_.size() - at_ < n) {
            ok_ = false;
            return;
        }
        at_ += n;
    }
    // Counts from the start of the template: at offset 26 it skips 2 bytes to 28, and at 28 the
    // outer remainder makes the skip 0.
    void AlignTo4() { Skip((4 - at_ % 4) % 4); }

private:
    std::span<const std::uint8_t> b_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

}  // namespace

std::optional<DialogTemplate> ParseDialogTemplate(std::span<const std::uint8_t> bytes) {
    TemplateReader r(bytes);
    const auto version = r.Get<std::uint16_t>();
    const auto signature = r.Get<std::uint16_t>();
    // Version 1 with signature 0xFFFF marks the extended form; the older DLGTEMPLATE has other
    // fields in another order, and reading on would give nonsense.
    if (!r.ok() || version != 1 || signature != 0xFFFF) return std::nullopt;
    r.Get<std::uint32_t>();  // help id
    r.Get<std::uint32_t>();  // extended style
    const auto style = r.Get<std::uint32_t>();
    const auto count = r.Get<std::uint16_t>();
    DialogTemplate t;
    r.Get<std::int16_t>();  // x
    r.Get<std::int16_t>();  // y
    t.cx = r.Get<std::int16_t>();
    t.cy = r.Get<std::int16_t>();
    r.SkipTextOrOrdinal();  // menu
    r.SkipTextOrOrdinal();  // window class
    r.SkipText();           // title
    // These fields exist only when the style announces a font. Reading them regardless would shift
    // every item after them.
    if (style & (DS_SETFONT | DS_SHELLFONT)) {
        t.pointSize = r.Get<std::uint16_t>();
        r.Get<std::uint16_t>();  // weight
        r.Get<std::uint8_t>();   // italic
        r.Get<std::uint8_t>();   // character set
        r.SkipText();            // face name
    }
    // Checking ok() here stops a large count from adding empty items long after the bytes have run
    // out.
    for (unsigned i = 0; i < count && r.ok(); ++i) {
        r.AlignTo4();
        DialogTemplate::Item item;
        r.Get<std::uint32_t>();  // help id
        r.Get<std::uint32_t>();  // extended style
        r.Get<std::uint32_t>();  // style
        item.x = r.Get<std::int16_t>();
        item.y = r.Get<std::int16_t>();
        item.cx = r.Get<std::int16_t>();
        item.cy = r.Get<std::int16_t>();
        item.id = static_cast<int>(r.Get<std::uint32_t>());
        r.SkipTextOrOrdinal();  // class
        r.SkipTextOrOrdinal();  // title
        // The count is read first, then that many bytes are passed over; 0 skips nothing.
        r.Skip(r.Get<std::uint16_t>());  // creation data
        t.items.push_back(item);
    }
    // The item being read when the bytes ran out was still added, partly zero, so the whole result
    // is dropped.
    if (!r.ok()) return std::nullopt;
    return t;
}

std::optional<DialogTemplate> LoadDialogTemplate(HINSTANCE module, int id) {
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), reinterpret_cast<LPCWSTR>(RT_DIALOG));
    if (!found) return std::nullopt;
    HGLOBAL loaded = LoadResource(module, found);
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    if (!bytes) return std::nullopt;
    // Parsing copies what it keeps, so the result does not depend on the resource memory, which
    // needs no freeing.
    return ParseDialogTemplate({static_cast<const std::uint8_t*>(bytes), SizeofResource(module, found)});
}

SIZE DialogBaseUnits(HFONT font) {
    // The dialog manager's own reckoning: half the extent of the 52 letters
    // over 26, rounded, and the font's height.
    static const wchar_t kLetters[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // Stays 0 by 0 if measuring fails, and every dialog unit then converts to 0 pixels.
    SIZE base = {0, 0};
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICW tm;
    SIZE extent;
    if (GetTextMetricsW(dc, &tm) && GetTextExtentPoint32W(dc, kLetters, 52, &extent)) {
        // An extent of 338 gives 13 per letter pair, and (13 + 1) / 2 = 7; 364 gives 14, and 15 /
        // 2 is 7 as well.
        base.cx = (extent.cx / 26 + 1) / 2;
        base.cy = tm.tmHeight;
    }
    // A font still selected into a device context cannot be deleted properly, and WindowSizeAt
    // deletes its font right after this call.
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    return base;
}

namespace dpi {

namespace {

// DIALOG_DPI_CHANGE_BEHAVIORS and DIALOG_CONTROL_DPI_CHANGE_BEHAVIORS.
constexpr int kDialogDisableAll = 0x0001;
constexpr int kControlDisableFontUpdate = 0x0001;
constexpr int kControlDisableRelayout = 0x0002;

struct Functions {
    UINT(WINAPI* getDpiForWindow)(HWND) = nullptr;
    int(WINAPI* getSystemMetricsForDpi)(int, UINT) = nullptr;
    BOOL(WINAPI* adjustWindowRectExForDpi)(RECT*, DWORD, BOOL, DWORD, UINT) = nullptr;
    BOOL(WINAPI* setDialogDpiChangeBehavior)(HWND, int, int) = nullptr;
    BOOL(WINAPI* setDialogControlDpiChangeBehavior)(HWND, int, int) = nullptr;

    Functions() {
        // Takes no reference, so there is none to release; user32 is already loaded, as this code
        // calls it directly.
        const HMODULE user32 = GetModuleHandleW(L"user32.dll");
        Find(user32, "GetDpiForWindow", getDpiForWindow);
        Find(user32, "GetSystemMetricsForDpi", getSystemMetricsForDpi);
        Find(user32, "AdjustWindowRectExForDpi", adjustWindowRectExForDpi);
        Find(user32, "SetDialogDpiChangeBehavior", setDialogDpiChangeBehavior);
        Find(user32, "SetDialogControlDpiChangeBehavior", setDialogControlDpiChangeBehavior);
    }
    template <typename F>
    static void Find(HMODULE module, const char* name, F& f) {
        f = module ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
    }
};

const Functions& Get() {
    // Built once, on the first call, even if several threads arrive together.
    static const Functions functions;
    return functions;
}

UINT SystemDpi() {
    HDC dc = GetDC(nullptr);
    const int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 0;
    if (dc) ReleaseDC(nullptr, dc);
    return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

}  // namespace

UINT OfWindow(HWND hwnd) {
    if (Get().getDpiForWindow) {
        // GetDpiForWindow answers 0 for an invalid window, which falls through to the system DPI.
        if (const UINT dpi = Get().getDpiForWindow(hwnd)) return dpi;
    }
    return SystemDpi();
}

int SystemMetric(int index, UINT dpi) {
    if (Get().getSystemMetricsForDpi) return Get().getSystemMetricsForDpi(index, dpi);
    // Scales from the system DPI: a 32-pixel icon at 96 becomes 32 * 144 / 96 = 48 at 144.
    return MulDiv(GetSystemMetrics(index), static_cast<int>(dpi), static_cast<int>(SystemDpi()));
}

void AdjustWindowRect(RECT& rect, DWORD style, DWORD exStyle, UINT dpi) {
    // A failed call falls back too, not just a missing one. FALSE means no menu bar is allowed for
    // in the height.
    if (Get().adjustWindowRectExForDpi && Get().adjustWindowRectExForDpi(&rect, style, FALSE, exStyle, dpi)) return;
    AdjustWindowRectEx(&rect, style, FALSE, exStyle);
}

void LeaveRescalingToTheDialog(HWND dialog) {
    if (Get().setDialogDpiChangeBehavior)
        Get().setDialogDpiChangeBehavior(dialog, kDialogDisableAll, kDialogDisableAll);
    if (!Get().setDialogControlDpiChangeBehavior) return;
    // Passed as both mask and values: the mask picks the bits to change, the values switch them
    // on.
    const int both = kControlDisableFontUpdate | kControlDisableRelayout;
    // Reaches only the direct children that exist now, so it has to run after the dialog's
    // controls are created.
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        Get().setDialogControlDpiChangeBehavior(child, both, both);
}

}  // namespace dpi

}  // namespace galyx
