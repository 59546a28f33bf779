#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

// Little-endian fields of the instrument's answers and reports and of ZIP
// archives: a layout names each field once, with its width and offset, and
// every read and write of a field checks that it lies inside the bytes.
namespace galyx {

// A field of a record: its type gives the width (1, 2 or 4 bytes), `at` the
// offset from the record's first byte.
template <typename T>
struct LeField {
    static_assert(std::is_unsigned_v<T> && sizeof(T) <= 4,
                  "a field is an unsigned number of 1, 2 or 4 bytes");
    std::size_t at = 0;
};
using LeU8 = LeField<std::uint8_t>;
using LeU16 = LeField<std::uint16_t>;
using LeU32 = LeField<std::uint32_t>;

// Bytes that came from outside (an answer, a report, an archive), read only
// field by field. The bounds check is part of the read: a field that does
// not lie wholly inside the bytes reads as nothing, never past them.
class LeReader {
public:
    constexpr LeReader() = default;
    constexpr explicit LeReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    constexpr LeReader(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

    constexpr std::size_t size() const { return bytes_.size(); }

    // Whether the `n` bytes from `at` lie inside.
    constexpr bool Has(std::size_t at, std::size_t n) const {
        return at <= bytes_.size() && n <= bytes_.size() - at;
    }

    // `field` of the record that starts at `base`; nothing when it does not fit.
    template <typename T>
    [[nodiscard]] constexpr std::optional<T> Read(LeField<T> field, std::size_t base = 0) const {
        T value = 0;
        if (!Read(field, base, value)) return std::nullopt;
        return value;
    }

    // The same into `out`, for reading several fields in one condition; false
    // (and `out` untouched) when the field does not fit.
    template <typename T>
    [[nodiscard]] constexpr bool Read(LeField<T> field, std::size_t base, T& out) const {
        if (base > bytes_.size() || field.at > bytes_.size() - base) return false;
        const std::size_t at = base + field.at;
        if (!Has(at, sizeof(T))) return false;
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            value = static_cast<T>(value | (T{bytes_[at + i]} << (8 * i)));
        out = value;
        return true;
    }

    // The `n` bytes from `at` (a name, entry data); nothing when they do not fit.
    [[nodiscard]] constexpr std::optional<std::span<const std::uint8_t>> Bytes(std::size_t at,
                                                                               std::size_t n) const {
        if (!Has(at, n)) return std::nullopt;
        return bytes_.subspan(at, n);
    }

private:
    std::span<const std::uint8_t> bytes_;
};

// Writes `value` into `field` of the record that starts at `base`; false, and
// nothing written, when the field does not fit.
template <typename T>
[[nodiscard]] constexpr bool StoreLe(std::span<std::uint8_t> bytes, LeField<T> field,
                                     std::type_identity_t<T> value, std::size_t base = 0) {
    if (base > bytes.size() || field.at > bytes.size() - base || sizeof(T) > bytes.size() - base - field.at)
        return false;
    const std::size_t at = base + field.at;
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return true;
}

}  // namespace galyx
