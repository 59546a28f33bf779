/*
 * Feeds the bytes to zlib in slices, carrying the running checksum across.
 */
#include "common/Crc32.h"

#include <zlib.h>

#include <algorithm>

namespace galyx {

std::uint32_t Crc32(std::span<const std::uint8_t> data) {
    // zlib counts in 32-bit lengths.
    constexpr std::size_t kSlice = std::size_t{1} << 30;
    // With no buffer, crc32 gives its start value 0, which empty input returns.
    uLong crc = crc32(0, nullptr, 0);
    for (std::size_t off = 0; off < data.size(); off += kSlice)
        crc = crc32(crc, data.data() + off, static_cast<uInt>(std::min(kSlice, data.size() - off)));
    return static_cast<std::uint32_t>(crc);
}

}  // namespace galyx
