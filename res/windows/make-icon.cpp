// Draws icon 130 (a blue disc with a white upward arrow: "update") at 32x32
// and 16x16, 32-bit colour with alpha, and writes it as a .ico file.
//   c++ -std=c++20 -O2 -o make-icon make-icon.cpp && ./make-icon galyx.ico
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// Channels run from 0 to 1, and colour is not yet multiplied by alpha; Image does that while
// averaging.
struct Rgba {
    double r, g, b, a;
};

// Inside test of the arrow, in unit coordinates (0..1, y downwards).
bool InArrow(double x, double y) {
    const double cx = 0.5;
    if (y >= 0.20 && y <= 0.50) {  // head: a triangle pointing up
        // Half the head's width grows linearly from 0 at the tip (y 0.20) to 0.27 at its base (y
        // 0.50); at y 0.35 it is 0.135.
        const double half = (y - 0.20) / 0.30 * 0.27;
        return std::fabs(x - cx) <= half;
    }
    return y > 0.50 && y <= 0.80 && std::fabs(x - cx) <= 0.10;  // shaft
}

// Colour at one point of the unit square. The arrow stays within about 0.32 of the centre, so it
// never meets the rim, but it must be tested before the gradient that would otherwise cover it.
Rgba Sample(double x, double y) {
    const double dx = x - 0.5, dy = y - 0.5;
    const double d = std::sqrt(dx * dx + dy * dy);
    if (d > 0.48) return {0, 0, 0, 0};
    if (InArrow(x, y)) return {1, 1, 1, 1};
    if (d > 0.43) return {0.05, 0.20, 0.45, 1};  // dark rim
    // Vertical gradient, lighter at the top.
    const double t = y;
    return {0.10 + 0.10 * (1 - t), 0.40 + 0.25 * (1 - t), 0.75 + 0.20 * (1 - t), 1};
}

// One image: BITMAPINFOHEADER, BGRA rows bottom-up, then the AND mask.
std::vector<std::uint8_t> Image(int size) {
    std::vector<std::uint8_t> out;
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto put16 = [&](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    // One bit per pixel, each row padded to a multiple of 4 bytes: both 16 and 32 pixels give 4.
    const int maskStride = ((size + 31) / 32) * 4;
    put32(40);
    put32(static_cast<std::uint32_t>(size));
    put32(static_cast<std::uint32_t>(size * 2));  // colour + mask
    put16(1);
    put16(32);
    put32(0);  // BI_RGB
    put32(static_cast<std::uint32_t>(size * size * 4 + maskStride * size));
    put32(0);
    put32(0);
    put32(0);
    put32(0);
    constexpr int kSub = 4;  // 4x4 supersampling
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(maskStride * size), 0);
    // Sample's y grows downwards, so counting rows down puts the bottom row first in the output.
    for (int row = size - 1; row >= 0; --row) {
        for (int col = 0; col < size; ++col) {
            Rgba sum{0, 0, 0, 0};
            for (int sy = 0; sy < kSub; ++sy) {
                for (int sx = 0; sx < kSub; ++sx) {
                    // Samples sit at the centres of the sub-cells, 0.125, 0.375, 0.625 and 0.875
                    // of a pixel, scaled to the unit square.
                    const Rgba s = Sample((col + (sx + 0.5) / kSub) / size, (row + (sy + 0.5) / kSub) / size);
                    // Weighting by alpha keeps the black of transparent samples from darkening the
                    // disc's edge.
                    sum.r += s.r * s.a;
                    sum.g += s.g * s.a;
                    sum.b += s.b * s.a;
                    sum.a += s.a;
                }
            }
            const double a = sum.a / (kSub * kSub);
            auto channel = [&](double premultiplied) {
                // Undoes the weighting, and avoids dividing by zero where no sample hit the disc.
                // With 4 of 16 samples opaque white, the channel is 4 / 4, stored as 255, and
                // alpha is 0.25, stored as 64.
                const double v = sum.a > 0 ? premultiplied / sum.a : 0;
                return static_cast<std::uint8_t>(std::lround(std::fmin(1.0, v) * 255));
            };
            out.push_back(channel(sum.b));
            out.push_back(channel(sum.g));
            out.push_back(channel(sum.r));
            out.push_back(static_cast<std::uint8_t>(std::lround(a * 255)));
            const int maskRow = size - 1 - row;  // mask rows are bottom-up too
            // A set bit marks a pixel less than half covered as transparent. The leftmost pixel is
            // the high bit: column 10 is bit 0x20 of byte 1.
            if (a < 0.5) mask[static_cast<std::size_t>(maskRow * maskStride + col / 8)] |= 0x80 >> (col % 8);
        }
    }
    out.insert(out.end(), mask.begin(), mask.end());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-icon out.ico\n");
        return 2;
    }
    // Directory entries and image data both follow this order, and each size must fit the entry's
    // single byte.
    const int sizes[] = {32, 16};
    std::vector<std::vector<std::uint8_t>> images;
    for (int s : sizes) images.push_back(Image(s));
    std::vector<std::uint8_t> file;
    auto put16 = [&](std::uint16_t v) {
        file.push_back(static_cast<std::uint8_t>(v));
        file.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put16(0);
    put16(1);  // icon
    put16(static_cast<std::uint16_t>(images.size()));
    // Image data starts after the 6-byte header and one 16-byte entry per image: the first at 38,
    // the second at 38 + 4264 = 4302.
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        file.push_back(static_cast<std::uint8_t>(sizes[i]));
        file.push_back(static_cast<std::uint8_t>(sizes[i]));
        file.push_back(0);  // no palette
        file.push_back(0);
        put16(1);   // planes
        put16(32);  // bits per pixel
        put32(static_cast<std::uint32_t>(images[i].size()));
        put32(offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const auto& image : images) file.insert(file.end(), image.begin(), image.end());
    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f) return 1;
    const bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    // The file is closed even after a short write, and a failed close also counts as failure
    // because buffered data may be lost there.
    return (std::fclose(f) == 0 && ok) ? 0 : 1;
}
