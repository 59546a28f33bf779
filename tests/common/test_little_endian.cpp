// The checked little-endian reads and writes: a field is read in the right
// byte order when it lies inside, and reads as nothing when any byte of it
// lies outside, however the offsets are chosen.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "common/LittleEndian.h"

namespace galyx {
namespace {

// Checks LeReader and StoreLe at the edges of small buffers: the byte order, the last offset that
// still fits, and offsets so large that adding them up wraps around. The reads share one constant
// buffer of six bytes, so each expected value can be worked out from it. The stores go to an array
// of their own, and a value stored there is read back through LeReader at the end.
constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();
const std::vector<std::uint8_t> kBytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

TEST(LittleEndian, ReadsFieldsInByteOrderUpToTheLastByte) {
    const LeReader r(kBytes);
    EXPECT_EQ(r.Read(LeU8{0}), 0x11);
    EXPECT_EQ(r.Read(LeU8{5}), 0x66);
    EXPECT_EQ(r.Read(LeU16{0}), 0x2211);
    EXPECT_EQ(r.Read(LeU16{4}), 0x6655);
    // Bytes 2 to 5 are 0x33, 0x44, 0x55 and 0x66, lowest first, which gives 0x66554433. Offset 2
    // is the last at which four bytes fit into six.
    EXPECT_EQ(r.Read(LeU32{2}), 0x66554433u);
    // The same field of a record that starts further in.
    EXPECT_EQ(r.Read(LeU16{1}, 3), 0x6655);
    EXPECT_EQ(r.Read(LeU32{0}, 1), 0x55443322u);
}

TEST(LittleEndian, AFieldReachingPastTheEndReadsAsNothing) {
    struct Case {
        const char* what;
        std::optional<std::uint32_t> (*read)(const LeReader&);
    };
    // The two wrapping rows matter most: kHuge - 1 + 2 comes to 0 and 2 + kHuge to 1, so a check
    // of the sum alone would find these fields inside the buffer.
    const Case cases[] = {
        {"a byte just past the end",
         [](const LeReader& r) -> std::optional<std::uint32_t> { return r.Read(LeU8{6}); }},
        {"16 bits with one byte inside",
         [](const LeReader& r) -> std::optional<std::uint32_t> { return r.Read(LeU16{5}); }},
        {"32 bits with three bytes inside",
         [](const LeReader& r) -> std::optional<std::uint32_t> { return r.Read(LeU32{3}); }},
        {"a record starting past the end",
         [](const LeReader& r) -> std::optional<std::uint32_t> { return r.Read(LeU8{0}, 7); }},
        {"a field offset that wraps around",
         [](const LeReader& r) -> std::optional<std::uint32_t> { return r.Read(LeU32{kHuge - 1}, 2); }},
        {"a record base that wraps around",
         [](const LeReader& r) -> std::optional<std::uint32_t> { return r.Read(LeU16{2}, kHuge); }},
    };
    const LeReader r(kBytes);
    for (const Case& c : cases) EXPECT_EQ(c.read(r), std::nullopt) << c.what;
    EXPECT_EQ(LeReader().Read(LeU8{0}), std::nullopt) << "no bytes at all";
}

TEST(LittleEndian, AFailedReadLeavesItsTargetAlone) {
    const LeReader r(kBytes);
    std::uint32_t value = 0xDEADBEEF;
    EXPECT_FALSE(r.Read(LeU32{4}, 0, value));
    EXPECT_EQ(value, 0xDEADBEEFu);
    EXPECT_TRUE(r.Read(LeU32{0}, 0, value));
    EXPECT_EQ(value, 0x44332211u);
}

TEST(LittleEndian, BytesAreHandedOutOnlyWhenAllOfThemAreInside) {
    const LeReader r(kBytes);
    const auto tail = r.Bytes(4, 2);
    ASSERT_TRUE(tail);
    EXPECT_EQ(std::vector<std::uint8_t>(tail->begin(), tail->end()), (std::vector<std::uint8_t>{0x55, 0x66}));
    // An empty range may start exactly at the end; it needs no byte there.
    EXPECT_TRUE(r.Bytes(6, 0));
    EXPECT_FALSE(r.Bytes(5, 2));
    EXPECT_FALSE(r.Bytes(1, kHuge));
    EXPECT_FALSE(r.Bytes(kHuge, 1));
}

TEST(LittleEndian, StoreWritesInByteOrderAndRefusesWhatDoesNotFit) {
    std::array<std::uint8_t, 7> bytes{};
    EXPECT_TRUE(StoreLe(bytes, LeU8{0}, 0x7F));
    EXPECT_TRUE(StoreLe(bytes, LeU32{1}, 0x0A0B0C0Du));
    // Base 5 and offset 0 fill the last two of the seven bytes, 0xEF before 0xBE.
    EXPECT_TRUE(StoreLe(bytes, LeU16{0}, 0xBEEF, 5));
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 7>{0x7F, 0x0D, 0x0C, 0x0B, 0x0A, 0xEF, 0xBE}));

    const std::array<std::uint8_t, 7> before = bytes;
    EXPECT_FALSE(StoreLe(bytes, LeU32{4}, 0xFFFFFFFFu));
    // kHuge + 2 wraps to 1, so without an overflow check this would overwrite bytes 1 and 2.
    EXPECT_FALSE(StoreLe(bytes, LeU16{kHuge}, 0xFFFF, 2));
    EXPECT_FALSE(StoreLe(bytes, LeU8{0}, 0xFF, 7));
    EXPECT_EQ(bytes, before) << "a refused store writes nothing";

    // What is stored reads back.
    EXPECT_EQ(LeReader(bytes).Read(LeU32{1}), 0x0A0B0C0Du);
}

}  // namespace
}  // namespace galyx
