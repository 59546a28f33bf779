#pragma once
#include <cstdint>

namespace galyx {

// Major number in bits 16-23, minor number in bits 0-7; compared as unsigned.
using FirmwareVersion = std::uint32_t;

constexpr FirmwareVersion kVersion1_0 = 0x10000;

constexpr FirmwareVersion MakeFirmwareVersion(unsigned major, unsigned minor) {
    return ((major & 0xFFu) << 16) | (minor & 0xFFu);
}
constexpr unsigned VersionMajor(FirmwareVersion v) { return (v >> 16) & 0xFFu; }
constexpr unsigned VersionMinor(FirmwareVersion v) { return v & 0xFFu; }

}  // namespace galyx
