/*
 * Builds in-memory region tables filled with 0xFF and turns blocks of bytes into Intel HEX text.
 * WriteHexImage walks its blocks and hands each data or upper-address record to HexRecord, which
 * formats the line and appends the checksum. MakeTable is independent of these two. Nothing here
 * keeps state between calls.
 */
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/MemoryRegion.h"

namespace galyx::test {

struct RegionShape {
    std::uint8_t type;
    std::uint32_t address;
    std::uint32_t size;
};

// A region table as the query leaves it: 0xFF buffers of size x bytesPerAddress.
inline RegionTable MakeTable(const std::vector<RegionShape>& shapes, int bytesPerAddress) {
    RegionTable table;
    table.bytesPerAddress = bytesPerAddress;
    for (const RegionShape& s : shapes) {
        MemoryRegion& r = table.regions[table.regionCount++];
        r.type = s.type;
        r.address = s.address;
        r.size = s.size;
        r.bufferSize = static_cast<std::size_t>(s.size) * static_cast<std::size_t>(bytesPerAddress);
        // A region of size 0 gets a one-byte allocation while bufferSize stays 0, so the fill
        // below writes nothing.
        r.buffer.reset(new std::uint8_t[r.bufferSize ? r.bufferSize : 1]);
        std::fill_n(r.buffer.get(), r.bufferSize, 0xFF);
        // The total counts addresses, not bytes: with two bytes per address, a region of size 8
        // has a 16-byte buffer but adds 8 here.
        table.regionTotal += s.size;
    }
    return table;
}

// One well-formed Intel HEX record line (without line end).
inline std::string HexRecord(int type, std::uint16_t address, const std::vector<std::uint8_t>& data) {
    char buf[32];
    std::string line = ":";
    // The checksum covers the count, both address bytes and the type as well as the data.
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + static_cast<unsigned>(type);
    std::snprintf(buf, sizeof buf, "%02X%04X%02X", static_cast<unsigned>(data.size()), address, static_cast<unsigned>(type));
    line += buf;
    for (std::uint8_t b : data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        line += buf;
        sum += b;
    }
    // Two's complement of the low byte: an upper-address record for 0x0800 sums to 02+04+08 = 0x0E
    // and ends in F2. The outer mask turns 0x100 into 00 when the low byte is zero.
    std::snprintf(buf, sizeof buf, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return line + buf;
}

}  // namespace galyx::test

namespace galyx::test {

// An Intel HEX image of `blocks` (address, bytes), `perRecord` data bytes a
// record, with extended linear address records where the upper half changes.
inline std::string WriteHexImage(const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& blocks,
                                 std::size_t perRecord = 16, const char* lineEnd = "\n") {
    std::string out;
    // No 16-bit upper half equals this value, so the first data record is preceded by an address
    // record even below 64 KB.
    std::uint32_t upper = 0xFFFFFFFFu;
    for (const auto& [base, bytes] : blocks) {
        std::size_t i = 0;
        // perRecord must be 1 to 255: zero would never advance i, and a larger count does not fit
        // the two-digit length field.
        while (i < bytes.size()) {
            const std::uint32_t address = base + static_cast<std::uint32_t>(i);
            if ((address >> 16) != upper) {
                upper = address >> 16;
                out += HexRecord(4, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
                out += lineEnd;
            }
            // A record stays inside its 64 KB segment.
            std::size_t n = std::min(perRecord, bytes.size() - i);
            // At 0x0800FFF8 with 16 bytes left, n becomes 8; the next pass starts at 0x08010000
            // and writes a new address record first.
            n = std::min<std::size_t>(n, 0x10000u - (address & 0xFFFFu));
            out += HexRecord(0, static_cast<std::uint16_t>(address),
                             std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                                                       bytes.begin() + static_cast<std::ptrdiff_t>(i + n)));
            out += lineEnd;
            i += n;
        }
    }
    out += ":00000001FF";
    out += lineEnd;
    return out;
}

}  // namespace galyx::test
