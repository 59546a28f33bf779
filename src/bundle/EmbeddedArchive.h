#pragma once
#include <cstdint>
#include <span>

namespace galyx {

// The bundle linked into this executable (read-only).
std::span<const std::uint8_t> EmbeddedArchive();

}  // namespace galyx
