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

// An instrument takes the bundle when its firmware is older; a bundle of
// version 1.0 goes to every instrument.
constexpr bool NeedsUpdate(FirmwareVersion instrument, FirmwareVersion bundle) {
    return instrument < bundle || bundle == kVersion1_0;
}

}  // namespace galyx
