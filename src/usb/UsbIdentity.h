#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "usb/DeviceBus.h"

// How the instrument shows itself on USB in each of its two modes. This is
// the one record of its ids: discovery, the backends, the simulator and the
// emulated devices of the tests take the numbers and texts from here.
namespace galyx {

struct UsbIdentity {
    DeviceKind kind;
    std::uint16_t vendorId;
    std::uint16_t productId;
    const char* enumerator;  // how the system names the bus in the device's hardware IDs
    const char* pipeSuffix;  // added to the interface path to open the device ("" none)
};

inline constexpr std::uint16_t kInstrumentVendorId = 0x04d8;
inline constexpr UsbIdentity kApplicationModeIdentity{ApplicationMode, kInstrumentVendorId, 0xfe0b, "USB",
                                                      "\\MCHP_EP1"};
inline constexpr UsbIdentity kBootloaderIdentity{Bootloader, kInstrumentVendorId, 0x003c, "HID", ""};

// The identity of `kind`; nullptr when `kind` is neither ApplicationMode nor Bootloader.
constexpr const UsbIdentity* IdentityOf(int kind) {
    if (kind == ApplicationMode) return &kApplicationModeIdentity;
    if (kind == Bootloader) return &kBootloaderIdentity;
    return nullptr;
}

// A hardware-ID text made at compile time, so that the texts below stay
// constants of their own.
struct HardwareIdText {
    static constexpr std::size_t kMaxEnumerator = 8;
    char text[48] = {};
    constexpr const char* c_str() const { return text; }
};

namespace detail {
constexpr void PutText(char*& out, const char* text, std::size_t max) {
    for (std::size_t i = 0; i < max && text[i]; ++i) *out++ = text[i];
}
constexpr void PutHex4(char*& out, std::uint16_t value, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (int shift = 12; shift >= 0; shift -= 4) *out++ = digits[(value >> shift) & 0xF];
}
}  // namespace detail

// The first hardware ID of a device of these ids and release, in the system's
// form: "USB\VID_04D8&PID_FE0B&REV_0100".
constexpr HardwareIdText MakeHardwareIdText(const char* enumerator, std::uint16_t vendorId, std::uint16_t productId,
                                            std::uint16_t revision) {
    HardwareIdText id;
    char* out = id.text;
    detail::PutText(out, enumerator, HardwareIdText::kMaxEnumerator);
    detail::PutText(out, "\\VID_", 5);
    detail::PutHex4(out, vendorId, true);
    detail::PutText(out, "&PID_", 5);
    detail::PutHex4(out, productId, true);
    detail::PutText(out, "&REV_", 5);
    detail::PutHex4(out, revision, true);
    return id;
}
constexpr HardwareIdText MakeHardwareIdText(const UsbIdentity& identity, std::uint16_t revision) {
    return MakeHardwareIdText(identity.enumerator, identity.vendorId, identity.productId, revision);
}

// What discovery looks for in a device's lowered first hardware ID: "vid_04d8&pid_fe0b".
constexpr HardwareIdText MakeHardwareIdMatch(const UsbIdentity& identity) {
    HardwareIdText id;
    char* out = id.text;
    detail::PutText(out, "vid_", 4);
    detail::PutHex4(out, identity.vendorId, false);
    detail::PutText(out, "&pid_", 5);
    detail::PutHex4(out, identity.productId, false);
    return id;
}

inline constexpr HardwareIdText kApplicationModeMatch = MakeHardwareIdMatch(kApplicationModeIdentity);
inline constexpr HardwareIdText kBootloaderMatch = MakeHardwareIdMatch(kBootloaderIdentity);
inline constexpr const char* kApplicationModeHardwareId = kApplicationModeMatch.text;
inline constexpr const char* kBootloaderHardwareId = kBootloaderMatch.text;
inline constexpr const char* kApplicationModePipeSuffix = kApplicationModeIdentity.pipeSuffix;

// MakeHardwareIdText as text, for ids a backend has read from a device.
inline std::string MakeHardwareId(const char* enumerator, std::uint16_t vendorId, std::uint16_t productId,
                                  std::uint16_t revision) {
    return MakeHardwareIdText(enumerator, vendorId, productId, revision).text;
}

}  // namespace galyx
