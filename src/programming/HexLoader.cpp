#include "programming/HexLoader.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "common/CText.h"

namespace galyx {
namespace {

// Record text positions (after the colon).
constexpr std::size_t kCountPos = 0, kCountLen = 2;
constexpr std::size_t kAddressPos = 2, kAddressLen = 4;
constexpr std::size_t kTypePos = 6, kTypeLen = 2;
constexpr std::size_t kDataPos = 8;
constexpr std::size_t kChecksumLen = 2;
constexpr std::size_t kFieldsAroundData = 10;  // count, address, type, checksum
constexpr std::size_t kMaxFastBytes = 4 + 255 + 1;  // a record's bytes at most

constexpr long kRecordData = 0;
constexpr long kRecordEnd = 1;
constexpr long kRecordExtendedLinear = 4;

using ctext::HexDigit;
using ctext::IsSpace;

// wcstol(text, nullptr, 16) on a field: the C runtime's rules on a 32-bit long.
inline long ParseBase16(const char* p, std::size_t n) { return ctext::ParseLong(p, n, 16); }

// A cut of `len` characters from `pos`, shortened at the end of the text;
// empty when it begins past the end.
struct Field {
    const char* p;
    std::size_t n;
};
inline Field Cut(const char* text, std::size_t length, std::size_t pos, std::size_t len) {
    if (pos >= length) return {text + length, 0};
    const std::size_t avail = length - pos;
    return {text + pos, len < avail ? len : avail};
}
inline long ParseField(Field f) { return ParseBase16(f.p, f.n); }

// The common case, two plain digits, without the general conversion.
inline long ParsePair(const char* p, std::size_t n) {
    if (n == 2) {
        const int hi = HexDigit(p[0]);
        const int lo = HexDigit(p[1]);
        if ((hi | lo) >= 0) return hi * 16 + lo;
    }
    return ParseBase16(p, n);
}

bool Fail(HexLoadError* error, int line, const char* reason) {
    if (error) {
        error->line = line;
        error->reason = reason;
    }
    return false;
}

// Copies a data record into the first region, in table order, that holds its
// start; drops it when none does (counting its bytes into `dropped`). False
// when it runs past that region's end.
bool PlaceData(RegionTable& table, int regionCount, std::uint32_t bpa, std::uint32_t full, const std::uint8_t* bytes,
               std::size_t count, HexLoadError* error, int lineNumber, std::uint64_t* dropped,
               const HexRecordVisitor* visit) {
    int hit = -1;
    for (int r = 0; r < regionCount; ++r) {
        const MemoryRegion& region = table.regions[r];
        const std::uint32_t lo = region.address * bpa;
        const std::uint32_t hi = (region.address + region.size) * bpa;
        if (lo <= full && full < hi) {
            hit = r;
            break;
        }
    }
    if (visit) (*visit)(HexRecordSeen{lineNumber, kRecordData, full, count, hit >= 0});
    if (hit < 0) {  // outside every region: dropped
        if (dropped) *dropped += count;
        return true;
    }
    MemoryRegion& region = table.regions[hit];
    const std::uint32_t offset = full - region.address * bpa;
    const std::uint32_t n = static_cast<std::uint32_t>(count);
    if (offset + n > region.size * bpa) return Fail(error, lineNumber, "data record runs past the end of its region");
    // A table entry whose buffer does not cover the record would be written out of bounds.
    if (!region.buffer || static_cast<std::uint64_t>(offset) + n > region.bufferSize)
        return Fail(error, lineNumber, "region has no buffer for the record");
    std::memcpy(region.buffer.get() + offset, bytes, count);
    return true;
}

}  // namespace

bool LoadHexText(const char* text, std::size_t length, RegionTable& table, HexLoadError* error,
                 std::uint64_t* dropped) {
    return LoadHexText(text, length, table, error, dropped, nullptr);
}

bool LoadHexText(const char* text, std::size_t length, RegionTable& table, HexLoadError* error,
                 std::uint64_t* dropped, const HexRecordVisitor* visit) {
    if (error) *error = HexLoadError{};
    if (dropped) *dropped = 0;
    table.bytesPerAddress = 1;
    std::uint32_t upper = 0;
    const std::uint32_t bpa = static_cast<std::uint32_t>(table.bytesPerAddress);
    const int regionCount = table.regionCount < 0 ? 0 : (table.regionCount > kMaxRegions ? kMaxRegions : table.regionCount);

    const char* cursor = text;
    const char* const end = text + length;
    int lineNumber = 0;
    while (cursor < end) {
        // One line without its line feed; a final line needs none.
        const char* lineEnd = static_cast<const char*>(std::memchr(cursor, '\n', static_cast<std::size_t>(end - cursor)));
        if (!lineEnd) lineEnd = end;
        const char* first = cursor;
        const char* last = lineEnd;
        cursor = lineEnd < end ? lineEnd + 1 : end;
        ++lineNumber;

        while (first < last && IsSpace(*first)) ++first;
        while (last > first && IsSpace(last[-1])) --last;
        if (first == last || *first != ':') return Fail(error, lineNumber, "line does not begin with ':'");
        const char* record = first + 1;
        const std::size_t L = static_cast<std::size_t>(last - record);
        if (L == 0) continue;  // a lone colon

        // Common case: an even number of plain hex digits decodes straight to bytes,
        // which gives the same values as the field-by-field conversion below.
        if (L % 2 == 0 && L >= kFieldsAroundData && L <= 2 * kMaxFastBytes) {
            std::uint8_t bytes[kMaxFastBytes];
            const std::size_t pairs = L / 2;
            int bad = 0;
            std::uint32_t sum = 0;
            for (std::size_t k = 0; k < pairs; ++k) {
                const int hi = HexDigit(record[2 * k]);
                const int lo = HexDigit(record[2 * k + 1]);
                bad |= hi | lo;
                bytes[k] = static_cast<std::uint8_t>((hi << 4) | (lo & 0xF));
                sum += bytes[k];
            }
            if (bad >= 0) {
                const std::uint8_t checksum = bytes[pairs - 1];
                sum -= checksum;
                if (checksum != ((0u - sum) & 0xFFu)) return Fail(error, lineNumber, "checksum mismatch");
                const std::size_t count = bytes[0];
                if (L - kFieldsAroundData != 2 * bpa * count)
                    return Fail(error, lineNumber, "data length does not match the byte count");
                const std::uint8_t type = bytes[3];
                if (visit && type != kRecordData) (*visit)(HexRecordSeen{lineNumber, type});
                if (type == kRecordData) {
                    const std::uint32_t address = static_cast<std::uint32_t>(bytes[1]) << 8 | bytes[2];
                    if (!PlaceData(table, regionCount, bpa, (upper << 16) | address, bytes + 4, count, error, lineNumber,
                                   dropped, visit))
                        return false;
                } else if (type == kRecordEnd) {
                    return true;
                } else if (type == kRecordExtendedLinear) {
                    upper = static_cast<std::uint32_t>(ParseBase16(record + kDataPos, L - kFieldsAroundData));
                }
                continue;
            }
        }

        const long count = ParseField(Cut(record, L, kCountPos, kCountLen));
        const long address = ParseField(Cut(record, L, kAddressPos, kAddressLen));
        const long type = ParseField(Cut(record, L, kTypePos, kTypeLen));
        const std::size_t dataLen = L > kFieldsAroundData ? L - kFieldsAroundData : 0;
        const Field data = Cut(record, L, kDataPos, dataLen);
        // The checksum cut starts at L - 2, clamped to the start of the text.
        const Field checksumField = L >= kChecksumLen ? Cut(record, L, L - kChecksumLen, kChecksumLen) : Cut(record, L, 0, kChecksumLen);
        const long checksum = ParseField(checksumField);

        std::uint32_t sum = 0;
        for (std::size_t pos = 0; pos + kChecksumLen < L; pos += 2) {
            const Field pair = Cut(record, L, pos, 2);
            sum += static_cast<std::uint32_t>(ParsePair(pair.p, pair.n));
        }
        if (checksum != static_cast<long>((0u - sum) & 0xFFu)) return Fail(error, lineNumber, "checksum mismatch");

        if (static_cast<std::int64_t>(data.n) != 2 * static_cast<std::int64_t>(bpa) * count)
            return Fail(error, lineNumber, "data length does not match the byte count");

        if (visit && type != kRecordData) (*visit)(HexRecordSeen{lineNumber, static_cast<std::uint32_t>(type)});
        if (type == kRecordData) {
            std::uint8_t bytes[256];
            const std::size_t n = static_cast<std::size_t>(count);
            for (std::size_t j = 0; j < n; ++j) bytes[j] = static_cast<std::uint8_t>(ParsePair(data.p + 2 * j, 2));
            const std::uint32_t full = (upper << 16) | static_cast<std::uint32_t>(address);
            if (!PlaceData(table, regionCount, bpa, full, bytes, n, error, lineNumber, dropped, visit)) return false;
        } else if (type == kRecordEnd) {
            return true;
        } else if (type == kRecordExtendedLinear) {
            upper = static_cast<std::uint32_t>(ParseField(data));
        }
    }
    return true;
}

namespace {

// The whole image file in one read (kept reading should it have grown meanwhile).
// `opened` tells a file that could not be opened from one that could not be read whole.
bool ReadImageText(const std::filesystem::path& imagePath, std::unique_ptr<char[]>& bytes, std::size_t& used,
                   HexLoadError* error, bool& opened) {
    opened = false;
    std::filebuf file;
    // Some systems open a folder for reading and then read nothing, which would pass for an empty image.
    std::error_code folderError;
    if (std::filesystem::is_directory(imagePath, folderError) || !file.open(imagePath, std::ios::in | std::ios::binary))
        return Fail(error, 0, "cannot open the image file");
    opened = true;
    std::error_code ec;
    const std::uintmax_t expected = std::filesystem::file_size(imagePath, ec);
    std::size_t capacity = ec ? std::size_t{64 * 1024} : static_cast<std::size_t>(expected) + 1;
    used = 0;
    for (;;) {
        std::unique_ptr<char[]> grown(new (std::nothrow) char[capacity]);
        if (!grown) return Fail(error, 0, "image file too large");
        if (used) std::memcpy(grown.get(), bytes.get(), used);
        bytes = std::move(grown);
        const std::streamsize got = file.sgetn(bytes.get() + used, static_cast<std::streamsize>(capacity - used));
        used += static_cast<std::size_t>(got > 0 ? got : 0);
        if (used < capacity) break;
        capacity *= 2;
    }
    file.close();
    return true;
}

}  // namespace

bool LoadHexImage(const std::filesystem::path& imagePath, RegionTable& table, HexLoadError* error,
                  std::uint64_t* dropped, const HexRecordVisitor* visit) {
    if (error) *error = HexLoadError{};
    if (dropped) *dropped = 0;
    std::unique_ptr<char[]> bytes;
    std::size_t used = 0;
    bool opened = false;
    if (!ReadImageText(imagePath, bytes, used, error, opened)) {
        if (opened) table.bytesPerAddress = 1;
        return false;
    }
    return LoadHexText(bytes.get(), used, table, error, dropped, visit);
}

bool HexDataRanges(const std::filesystem::path& imagePath, std::vector<AddressRange>& ranges, HexLoadError* error) {
    ranges.clear();
    std::unique_ptr<char[]> bytes;
    std::size_t used = 0;
    bool opened = false;
    if (!ReadImageText(imagePath, bytes, used, error, opened)) return false;
    // With no region every record is dropped, and the visitor sees them all.
    std::vector<AddressRange> records;
    const HexRecordVisitor collect = [&](const HexRecordSeen& r) {
        if (r.type == kRecordData && r.count > 0) records.push_back({r.address, std::uint64_t{r.address} + r.count});
    };
    RegionTable none;
    if (!LoadHexText(bytes.get(), used, none, error, nullptr, &collect)) return false;
    std::sort(records.begin(), records.end(),
              [](const AddressRange& a, const AddressRange& b) { return a.start < b.start; });
    for (const AddressRange& r : records) {
        if (!ranges.empty() && r.start <= ranges.back().end) {
            ranges.back().end = std::max(ranges.back().end, r.end);
        } else {
            ranges.push_back(r);
        }
    }
    return true;
}

}  // namespace galyx
