/*
 * Generates the contents of a synthetic update bundle from a seed, and packs a folder tree into a
 * ZIP archive. One Rng, passed by reference, runs through the makers in sequence, so what a maker
 * produces depends on how many numbers were drawn before it: adding, removing or moving a draw
 * changes the files generated later. WriteSample puts the generated map on disk, while
 * BuildBundleArchive starts from a folder on disk and feeds a ZipWriter through AddTree, so the
 * two halves meet only in the file system. Failures travel back as false, with a text in `error`
 * when the caller passed a pointer.
 */
#include "tools/galyx-bundle/SampleBundle.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "common/SystemErrorText.h"
#include "tools/galyx-bundle/LittleEndian.h"
#include "tools/galyx-bundle/ZipWriter.h"

namespace galyx::tool {

namespace {

using Bytes = std::vector<std::uint8_t>;

// splitmix64: small, fast and the same everywhere.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t Next() {
        // The state itself only steps by a constant, wrapping modulo 2^64; the shifts and
        // multiplications scramble the copy z, so they never feed back into the next step.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // n must not be 0, since it is the divisor; the result lies in 0 to n - 1.
    unsigned Below(unsigned n) { return static_cast<unsigned>(Next() % n); }
    // Both ends are included: Between(2, 6) is 2 + Below(5), so 2 to 6.
    unsigned Between(unsigned lo, unsigned hi) { return lo + Below(hi - lo + 1); }

private:
    std::uint64_t state_;
};

Bytes FromText(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A 4-bit-per-pixel canvas written as a bottom-up Windows bitmap with a
// 16-colour palette, the form the instrument's screen files take.
class Canvas {
public:
    // The background is stored unmasked, unlike the colours passed to Set, so it must be 0 to 15;
    // a larger value would spill into the neighbouring pixel when Bitmap packs two to a byte.
    Canvas(unsigned w, unsigned h, std::uint8_t background) : w_(w), h_(h), px_(w * h, background) {}
    void Set(unsigned x, unsigned y, std::uint8_t c) {
        // Clipping here is what lets callers draw past the edges: MakeScreen can place a frame at
        // x = 179 with width 120 on a canvas 240 wide.
        if (x < w_ && y < h_) px_[y * w_ + x] = c & 0x0F;
    }
    void Fill(unsigned x, unsigned y, unsigned w, unsigned h, std::uint8_t c) {
        for (unsigned j = y; j < y + h; ++j)
            for (unsigned i = x; i < x + w; ++i) Set(i, j, c);
    }
    void Frame(unsigned x, unsigned y, unsigned w, unsigned h, std::uint8_t c) {
        // With h == 0 the bottom edge would land on row y - 1, outside the frame, and w == 0 would
        // do the same to the right edge.
        if (w == 0 || h == 0) return;
        Fill(x, y, w, 1, c);
        Fill(x, y + h - 1, w, 1, c);
        Fill(x, y, 1, h, c);
        Fill(x + w - 1, y, 1, h, c);
    }
    // Glyph-like 5x7 cells: what a line of rendered text looks like.
    void Text(Rng& rng, unsigned x, unsigned y, unsigned chars, std::uint8_t c) {
        for (unsigned k = 0; k < chars; ++k) {
            // One draw supplies the 35 cells of a character, row j using bits 5j to 5j + 4. The
            // draw happens even if the character is clipped, so the canvas size does not shift the
            // random sequence. The step of 6 pixels leaves a blank column between characters.
            const std::uint64_t bits = rng.Next();
            for (unsigned j = 0; j < 7; ++j)
                for (unsigned i = 0; i < 5; ++i)
                    if ((bits >> (j * 5 + i)) & 1) Set(x + k * 6 + i, y + j, c);
        }
    }
    Bytes Bitmap() const {
        // Bitmap rows are padded to a multiple of 4 bytes: 240 pixels are 960 bits, or 120 bytes.
        const unsigned rowBytes = ((w_ * 4 + 31) / 32) * 4;
        const std::uint32_t imageSize = rowBytes * h_;
        // File header, info header and 16 palette entries of 4 bytes: the pixels start at byte
        // 118.
        const std::uint32_t offset = 14 + 40 + 16 * 4;
        Bytes b;
        b.reserve(offset + imageSize);
        b.push_back('B');
        b.push_back('M');
        Put32(b, offset + imageSize);
        Put32(b, 0);
        Put32(b, offset);
        Put32(b, 40);
        Put32(b, w_);
        // A positive height declares the rows bottom-up, which the pixel loop below must match by
        // starting with the last row.
        Put32(b, h_);
        Put16(b, 1);   // planes
        Put16(b, 4);   // bits per pixel
        Put32(b, 0);   // no compression
        Put32(b, imageSize);
        Put32(b, 2835);  // 72 dpi
        Put32(b, 2835);
        Put32(b, 16);
        Put32(b, 0);
        for (unsigned i = 0; i < 16; ++i) {  // grey ramp with a red and a green entry
            // Multiplying by 17 spreads 0 to 15 evenly over 0 to 255.
            const std::uint8_t g = static_cast<std::uint8_t>(i * 17);
            std::uint8_t bgr[3] = {g, g, g};
            // Palette entries are stored blue, green, red, so index 2 is the red part. Entry 9 is
            // the colour MakeScreen uses for its trace.
            if (i == 9) bgr[0] = bgr[1] = 0, bgr[2] = 0xE0;
            if (i == 10) bgr[0] = bgr[2] = 0, bgr[1] = 0xC0;
            b.insert(b.end(), bgr, bgr + 3);
            b.push_back(0);
        }
        // Testing before decrementing lets the unsigned counter reach row 0 and stop without
        // wrapping.
        for (unsigned row = h_; row-- > 0;) {
            for (unsigned i = 0; i < rowBytes; ++i) {
                const unsigned x = i * 2;
                // The left pixel goes into the high four bits. Positions past the width are
                // padding and read as 0 rather than from the next row.
                const std::uint8_t hi = x < w_ ? px_[row * w_ + x] : 0;
                const std::uint8_t lo = x + 1 < w_ ? px_[row * w_ + x + 1] : 0;
                b.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
            }
        }
        return b;
    }

private:
    unsigned w_, h_;
    std::vector<std::uint8_t> px_;
};

Bytes MakeScreen(Rng& rng) {
    Canvas c(240, 160, 15);
    c.Fill(0, 0, 240, 14, 2);
    c.Text(rng, 4, 3, rng.Between(8, 30), 15);
    const unsigned widgets = rng.Between(2, 6);
    for (unsigned k = 0; k < widgets; ++k) {
        const unsigned x = rng.Below(180), y = 18 + rng.Below(100), w = rng.Between(30, 120), h = rng.Between(14, 50);
        c.Frame(x, y, w, h, 0);
        // The narrowest widget, 30 pixels, gets (30 - 6) / 6 = 4 characters, which stay inside its
        // frame. Colours 0 to 7 keep the text darker than the background.
        c.Text(rng, x + 3, y + 3, std::max(1u, (w - 6) / 6), static_cast<std::uint8_t>(rng.Below(8)));
    }
    // A trace across the lower part, as the measurement screens show.
    unsigned y = 130;
    for (unsigned x = 0; x < 240; ++x) {
        // Moves the trace by -2 to +2 rows per column. As y is at least 118, subtracting 2 cannot
        // wrap below zero; 118 + 0 - 2 = 116 is clamped back to 118.
        y = std::clamp<unsigned>(y + rng.Below(5) - 2, 118, 150);
        c.Set(x, y, 9);
    }
    // Painted last because widgets can reach below row 152 and would otherwise show over the bar.
    c.Fill(0, 152, 240, 8, 4);
    return c.Bitmap();
}

Bytes MakeButton(Rng& rng) {
    Canvas c(64, 32, 13);
    c.Frame(0, 0, 64, 32, 0);
    c.Frame(1, 1, 62, 30, 6);
    // Even 8 characters end at x = 52, inside the inner frame.
    c.Text(rng, 6, 12, rng.Between(3, 8), 0);
    return c.Bitmap();
}

Bytes MakeIcon(Rng& rng) {
    Canvas c(32, 32, 15);
    for (unsigned k = 0; k < 6; ++k)
        c.Fill(rng.Below(28), rng.Below(28), rng.Between(2, 10), rng.Between(2, 10),
               static_cast<std::uint8_t>(rng.Below(16)));
    // Drawn after the blocks so that they cannot cover the border.
    c.Frame(0, 0, 32, 32, 0);
    return c.Bitmap();
}

std::string Word(Rng& rng) {
    static const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "ra", "to", "su", "de", "vi", "ga",
                                             "ly", "xo", "pe", "ri", "an", "es", "or", "ul", "in", "ta"};
    std::string w;
    const unsigned n = rng.Between(1, 4);
    // The bound must equal the number of entries in kSyllables. With 1 to 4 two-letter syllables,
    // a word has 2 to 8 characters and is not empty, which MakeLanguage and MakeTable rely on.
    for (unsigned i = 0; i < n; ++i) w += kSyllables[rng.Below(20)];
    return w;
}

Bytes MakeLanguage(Rng& rng, const std::string& code) {
    std::string t = "; gaLyx text table " + code + "\r\n";
    for (unsigned id = 1; id <= 400; ++id) {
        char key[16];
        std::snprintf(key, sizeof key, "T%04u=", id);
        t += key;
        const unsigned words = rng.Between(1, 5);
        for (unsigned i = 0; i < words; ++i) {
            std::string w = Word(rng);
            // Plain ASCII arithmetic is enough because the syllables start with a lower-case
            // letter: 'k' becomes 'K'.
            if (i == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
            t += (i ? " " : "") + w;
        }
        t += "\r\n";
    }
    return FromText(t);
}

Bytes MakeFont(Rng& rng, unsigned height) {
    // Height 24 gives width 17 and 3 bytes per row, so that font takes 12 header bytes plus 256 *
    // 24 * 3, 18444 in all.
    const unsigned width = height * 2 / 3 + 1;
    const unsigned rowBytes = (width + 7) / 8;
    Bytes b = {'G', 'F', 'N', 'T'};
    Put16(b, width);
    Put16(b, height);
    Put16(b, 256);
    Put16(b, rowBytes);
    for (unsigned g = 0; g < 256; ++g) {
        // Glyphs below 32 are written as zeros but still take a draw, so blanking more or fewer of
        // them leaves the other glyphs unchanged.
        const std::uint64_t shape = rng.Next();
        for (unsigned r = 0; r < height; ++r) {
            // Rows repeat in bands so glyphs look drawn rather than random.
            const std::uint64_t row = shape >> ((r * 8 / height) * 8);
            for (unsigned k = 0; k < rowBytes; ++k)
                b.push_back(g < 32 ? 0 : static_cast<std::uint8_t>(row >> (k * 3)));
        }
    }
    return b;
}

Bytes MakeTable(Rng& rng, unsigned records) {
    Bytes b = {'G', 'T', 'B', 'L'};
    Put16(b, records);
    Put16(b, 32);
    for (unsigned i = 0; i < records; ++i) {
        std::string name = Word(rng);
        // Pads the name with zeros to its fixed field. Together with four 32-bit numbers this
        // makes the 32-byte record size announced in the header.
        name.resize(16, '\0');
        b.insert(b.end(), name.begin(), name.end());
        for (unsigned k = 0; k < 4; ++k) Put32(b, rng.Below(100000));
    }
    return b;
}

// One data record per `kHexRecordBytes`, extended linear address records
// where the upper 16 bits change, CR LF line ends.
constexpr unsigned kHexRecordBytes = 32;

void HexRecord(std::string& out, unsigned type, unsigned address, const std::uint8_t* data, unsigned n) {
    char buf[16];
    // The checksum covers the count, both address bytes, the type and the data. n must fit in one
    // byte, as it is printed in two digits.
    unsigned sum = n + (address >> 8) + (address & 0xFF) + type;
    std::snprintf(buf, sizeof buf, ":%02X%04X%02X", n, address & 0xFFFF, type);
    out += buf;
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", data[i]);
        out += buf;
        sum += data[i];
    }
    // The two's complement makes the record's bytes add up to 0 modulo 256: the end record sums to
    // 1 and gets FF. The outer mask turns 0x100 into 00 when the sum's low byte is already 0.
    std::snprintf(buf, sizeof buf, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    out += buf;
}

// `upper` carries the address's upper half from one block to the next, so the caller must pass the
// same variable for the whole image.
void HexBlock(std::string& out, std::uint32_t address, const Bytes& data, std::uint32_t& upper) {
    for (std::size_t off = 0; off < data.size(); off += kHexRecordBytes) {
        const std::uint32_t a = address + static_cast<std::uint32_t>(off);
        // Checked only at the start of a record, so a record must not straddle a 64 KB boundary.
        // That holds while `address` is a multiple of 32, as both callers' addresses are. The
        // program block runs from 0x1000 to 0x19FFF and therefore switches from 0 to 1 at 0x10000.
        if ((a >> 16) != upper) {
            upper = a >> 16;
            const std::uint8_t ela[2] = {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)};
            HexRecord(out, 4, 0, ela, 2);
        }
        // The last record may be shorter: the 14 configuration bytes become one record of 14.
        const unsigned n = static_cast<unsigned>(std::min<std::size_t>(kHexRecordBytes, data.size() - off));
        HexRecord(out, 0, a & 0xFFFF, data.data() + off, n);
    }
}

// Program memory from 0x1000 (the bootloader keeps the first 4 KB) and the
// 14 configuration bytes at 0x300000: the simulated instrument's default map.
constexpr std::uint32_t kProgramAddress = 0x1000;
constexpr std::uint32_t kProgramBytes = 100 * 1024;
constexpr std::uint32_t kConfigAddress = 0x300000;

Bytes MakeProgram(Rng& rng) {
    Bytes p;
    p.reserve(kProgramBytes);
    // Instruction words: a few frequent opcodes with varying operands.
    static const std::uint8_t kOpcodes[] = {0x0E, 0x6E, 0x50, 0xEC, 0xF0, 0xD0, 0xE0, 0x12, 0x00, 0x0C};
    // Two bytes are added per pass, so the size ends exactly at kProgramBytes only because that is
    // even.
    while (p.size() < kProgramBytes) {
        p.push_back(static_cast<std::uint8_t>(rng.Next()));
        p.push_back(kOpcodes[rng.Below(sizeof kOpcodes)]);
    }
    return p;
}

std::string MakeHexImage(Rng& rng) {
    std::string hex;
    // No 16-bit upper half can equal this, so the first block starts with an address record even
    // though its upper half is 0.
    std::uint32_t upper = 0xFFFFFFFF;
    HexBlock(hex, kProgramAddress, MakeProgram(rng), upper);
    const Bytes config = {0x00, 0x3C, 0x1E, 0x00, 0x00, 0x81, 0x85, 0x00, 0x0F, 0xC0, 0x0F, 0xE0, 0x0F, 0x40};
    HexBlock(hex, kConfigAddress, config, upper);
    HexRecord(hex, 1, 0, nullptr, 0);
    return hex;
}

bool WriteFile(const std::filesystem::path& path, const Bytes& data, std::string* error) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    f.close();
    // One test after close() covers opening, writing and the final flush, because the stream keeps
    // its failed state.
    if (!f) {
        if (error) *error = "cannot write " + path.string();
        return false;
    }
    return true;
}

bool ReadFile(const std::filesystem::path& path, Bytes& data, std::string* error) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        if (error) *error = "cannot open " + path.string();
        return false;
    }
    data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (f.bad()) {
        if (error) *error = "cannot read " + path.string();
        return false;
    }
    return true;
}

bool AddTree(ZipWriter& zip, const std::filesystem::path& folder, const std::string& prefix, std::string* error) {
    std::error_code ec;
    std::vector<std::filesystem::directory_entry> entries;
    // The error_code forms report a failure instead of throwing. It ends the loop, and the check
    // below then rejects the partial list.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(*it);
    if (ec) {
        if (error) *error = "cannot list " + folder.string() + ": " + SystemErrorText(ec);
        return false;
    }
    // Directory iteration has no defined order; sorting makes the archive independent of it.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& e : entries) {
        const std::string name = prefix + e.path().filename().string();
        // Looks at the link itself, not its target, so a symbolic link ends in the refusal below
        // instead of being followed. An entry whose status cannot be read ends there too.
        const auto status = e.symlink_status(ec);
        if (std::filesystem::is_directory(status)) {
            zip.AddDirectory(name + "/");
            if (!AddTree(zip, e.path(), name + "/", error)) return false;
        } else if (std::filesystem::is_regular_file(status)) {
            Bytes data;
            if (!ReadFile(e.path(), data, error)) return false;
            zip.AddFile(name, data);
        } else {
            if (error) *error = "not a plain file or folder: " + e.path().string();
            return false;
        }
    }
    return true;
}

}  // namespace

std::map<std::string, std::vector<std::uint8_t>> MakeSampleFiles(std::uint64_t seed) {
    Rng rng(seed);
    std::map<std::string, Bytes> files;
    files["version.txt"] = FromText("Major=1\r\nMinor=62\r\n");
    files["firmware.hex"] = FromText(MakeHexImage(rng));

    const std::string dir = "gaLyxFiles/";
    char name[16];
    // Files are generated in statement order, not in the map's name order; changing a count here
    // shifts the random numbers for what follows.
    for (unsigned i = 1; i <= 48; ++i) {
        std::snprintf(name, sizeof name, "SCR%03u.BMP", i);
        files[dir + name] = MakeScreen(rng);
    }
    for (unsigned i = 1; i <= 32; ++i) {
        std::snprintf(name, sizeof name, "BTN%03u.BMP", i);
        files[dir + name] = MakeButton(rng);
    }
    for (unsigned i = 1; i <= 8; ++i) {
        std::snprintf(name, sizeof name, "ICN%03u.BMP", i);
        files[dir + name] = MakeIcon(rng);
    }
    for (const char* code : {"EN", "DE", "FR", "ES", "IT", "PL"})
        files[dir + "LANG_" + code + ".TXT"] = MakeLanguage(rng, code);
    for (unsigned h : {8u, 12u, 16u, 24u}) {
        std::snprintf(name, sizeof name, "FONT%02u.FNT", h);
        files[dir + name] = MakeFont(rng, h);
    }
    files[dir + "MATERIAL.TBL"] = MakeTable(rng, 120);
    files[dir + "PROBES.TBL"] = MakeTable(rng, 40);
    return files;
}

bool WriteSample(std::uint64_t seed, const std::filesystem::path& dir, std::string* error) {
    for (const auto& [name, data] : MakeSampleFiles(seed)) {
        const std::filesystem::path path = dir / name;
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        // The error code is tested, not the return value, which is also false when the folder
        // already exists.
        if (ec) {
            if (error) *error = "cannot create " + path.parent_path().string() + ": " + SystemErrorText(ec);
            return false;
        }
        if (!WriteFile(path, data, error)) return false;
    }
    return true;
}

bool BuildBundleArchive(const std::filesystem::path& dir, std::vector<std::uint8_t>& archive, std::string* error) {
    ZipWriter zip;
    // The empty prefix makes names relative to `dir`, which gets no entry of its own. On failure
    // the partly filled writer is dropped and `archive` is left as it was.
    if (!AddTree(zip, dir, "", error)) return false;
    archive = zip.Finish();
    return true;
}

}  // namespace galyx::tool
