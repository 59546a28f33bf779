#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace galyx {

// An extended dialog template as the resource holds it, in dialog units: what
// the dialog manager lays out once at the DPI the dialog is created at, kept
// so that the dialog can be laid out again at another.
struct DialogTemplate {
    struct Item {
        int id = 0;
        short x = 0, y = 0, cx = 0, cy = 0;
    };
    short cx = 0, cy = 0;  // the client area
    int pointSize = 0;     // the font's, from DS_SETFONT; 0 without
    std::vector<Item> items;
};

// Reads a DLGTEMPLATEEX; nullopt for anything else or a cut-short one.
std::optional<DialogTemplate> ParseDialogTemplate(std::span<const std::uint8_t> bytes);
// Template `id` of `module`'s resources.
std::optional<DialogTemplate> LoadDialogTemplate(HINSTANCE module, int id);

// A dialog font's base units as the dialog manager reckons them: the average
// width of the Latin letters and the character height, in pixels.
SIZE DialogBaseUnits(HFONT font);
// Dialog units to pixels for those base units, each value alone as
// MapDialogRect does.
inline int DluToPixelsX(int dlu, SIZE base) { return MulDiv(dlu, base.cx, 4); }
inline int DluToPixelsY(int dlu, SIZE base) { return MulDiv(dlu, base.cy, 8); }

// The DPI functions of the later Windows versions, looked up at run time so
// that the programs still start on Windows 7; each falls back to the
// system-wide DPI where the system lacks them.
namespace dpi {
// The DPI the window is shown at.
UINT OfWindow(HWND hwnd);
// GetSystemMetrics at `dpi`.
int SystemMetric(int index, UINT dpi);
// AdjustWindowRectEx at `dpi`.
void AdjustWindowRect(RECT& rect, DWORD style, DWORD exStyle, UINT dpi);
// Tells Windows (10 1803 on) that the dialog rescales itself on a DPI change:
// neither the dialog manager's own resizing and re-layout nor its fonts.
void LeaveRescalingToTheDialog(HWND dialog);
}  // namespace dpi

}  // namespace galyx
