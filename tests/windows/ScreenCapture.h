/*
 * Copies a rectangle of the screen into a 32-bit bitmap and encodes its pixels as PNG, with zlib
 * supplying only the compression and the checksums. CaptureScreen does the GDI work and hands a
 * top-down copy of the pixels to WritePng, which chooses between palette and true colour, builds
 * the whole file in memory and then writes it out. The helpers in `png` append big-endian numbers
 * and framed chunks to a byte vector. Nothing is kept between calls.
 */
#pragma once
// A rectangle of the screen as a PNG file, for the documentation's pictures
// of the dialog: read back through the screen's device context, written with
// an exact palette when the picture has at most 256 colours.
#include <windows.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace galyx::test {

namespace png {

// PNG stores integers with the most significant byte first: 0x00000102 becomes 00 00 01 02.
inline void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The length field counts the data alone, while the CRC covers the type and the data, so `typeAt`
// is taken after the length is written. `type` must have at least four characters; exactly four
// are copied.
inline void Chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    Put32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const uLong crc = crc32(0, out.data() + typeAt, static_cast<uInt>(4 + data.size()));
    Put32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace png

// Writes `width` x `height` pixels (0x00RRGGBB, rows top-down) as a PNG; false on failure.
inline bool WritePng(const std::filesystem::path& file, int width, int height, const std::vector<std::uint32_t>& pixels) {
    std::map<std::uint32_t, std::uint8_t> palette;
    for (std::uint32_t p : pixels) {
        // 257 colours are enough to know that a palette will not do, so the scan stops there.
        if (palette.size() > 256) break;
        palette.emplace(p & 0xFFFFFF, 0);
    }
    const bool indexed = palette.size() <= 256;
    if (indexed) {
        std::uint8_t next = 0;
        // Indices follow the map's ascending colour order, which the PLTE loop below walks again,
        // so index and entry agree. With 256 colours the last one gets 255.
        for (auto& entry : palette) entry.second = next++;
    }
    // Each row: filter type 0, then the samples.
    std::vector<std::uint8_t> raw;
    // One extra byte per row for the filter type: a row of 10 pixels takes 11 bytes with a palette
    // and 31 without.
    raw.reserve(static_cast<std::size_t>(height) * (1 + width * (indexed ? 1 : 3)));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t p = pixels[static_cast<std::size_t>(y) * width + x] & 0xFFFFFF;
            if (indexed) {
                raw.push_back(palette[p]);
            } else {
                raw.push_back(static_cast<std::uint8_t>(p >> 16));
                raw.push_back(static_cast<std::uint8_t>(p >> 8));
                raw.push_back(static_cast<std::uint8_t>(p));
            }
        }
    }
    // The bound is the worst case; compress2 replaces it with the real length, and the buffer is
    // cut to that.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK)
        return false;
    packed.resize(packedSize);

    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    png::Put32(header, static_cast<std::uint32_t>(width));
    png::Put32(header, static_cast<std::uint32_t>(height));
    // Bit depth 8, colour type 3 (palette) or 2 (RGB), then the standard compression and filter
    // methods and no interlacing.
    header.insert(header.end(), {8, static_cast<std::uint8_t>(indexed ? 3 : 2), 0, 0, 0});
    png::Chunk(out, "IHDR", header);
    // PNG requires the palette before the image data.
    if (indexed) {
        std::vector<std::uint8_t> colours;
        for (const auto& entry : palette) {
            colours.push_back(static_cast<std::uint8_t>(entry.first >> 16));
            colours.push_back(static_cast<std::uint8_t>(entry.first >> 8));
            colours.push_back(static_cast<std::uint8_t>(entry.first));
        }
        png::Chunk(out, "PLTE", colours);
    }
    png::Chunk(out, "IDAT", packed);
    png::Chunk(out, "IEND", {});
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return static_cast<bool>(f);
}

// What the screen shows inside `area` (screen coordinates), as a PNG.
inline bool CaptureScreen(const RECT& area, const std::filesystem::path& file) {
    // `right` and `bottom` lie just outside the area: {10, 10, 110, 60} gives 100 x 50 pixels.
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    if (width <= 0 || height <= 0) return false;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = false;
    if (bitmap && bits) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        ok = BitBlt(memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY) != FALSE;
        // GDI may batch its drawing, so the copy has to be finished before `bits` is read
        // directly.
        GdiFlush();
        SelectObject(memory, old);
        if (ok) {
            const auto* p = static_cast<const std::uint32_t*>(bits);
            // Rows of 32-bit pixels have no padding, so the bitmap is one run of width * height
            // values. That memory belongs to the bitmap and must be read before DeleteObject.
            ok = WritePng(file, width, height, std::vector<std::uint32_t>(p, p + static_cast<std::size_t>(width) * height));
        }
        DeleteObject(bitmap);
    }
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return ok;
}

}  // namespace galyx::test
