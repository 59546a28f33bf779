#pragma once
#include <cstdint>
#include <span>

namespace galyx {

// The CRC-32 of ZIP archives (zlib's), of any length.
std::uint32_t Crc32(std::span<const std::uint8_t> data);

}  // namespace galyx
