/*
 * Checks the conversion between UTF-8 and the single-byte Windows-1251 text used on the wire, in
 * both directions. The first test runs ToWireText and IsRepresentable over the same inputs, so a
 * text that needs a substitute must also be reported as not representable. The second decodes wire
 * bytes and then checks that single bytes survive the round trip.
 */
#include <gtest/gtest.h>

#include "protocol/CodePage.h"

namespace galyx {
namespace {

TEST(CodePageTest, TableOfConversions) {
    struct Case {
        const char* utf8;
        std::string wire;
        bool representable;
    };
    const Case cases[] = {
        {"LAYOUT01.BIN", "LAYOUT01.BIN", true},
        {"", "", true},
        {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.txt", "\xCF\xF0\xE8\xE2\xE5\xF2.txt",
         true},                          // Привет
        {"\xE2\x82\xAC", "\x88", true},  // €
        {"a\xE4\xB8\xAD"
         "b",
         "a?b", false},                        // CJK: no form
        {"\xF0\x9F\x98\x80.x", "?.x", false},  // outside the BMP
        {"\xC3\xA9t\xC3\xA9", "?t?", false},   // é has no form
        {"x\xFFy", "x?y", false},              // malformed
        {"x\xE0"
         "A",
         "x?A", false},  // cut sequence does not swallow the next character
    };
    // A valid character without a form costs one '?' however many bytes it has, so the four-byte
    // emoji becomes a single '?'.
    for (const Case& c : cases) {
        EXPECT_EQ(ToWireText(c.utf8), c.wire) << c.utf8;
        EXPECT_EQ(IsRepresentable(c.utf8), c.representable) << c.utf8;
    }
}

TEST(CodePageTest, WireTextBackToUtf8) {
    EXPECT_EQ(FromWireText("\xCF\xF0\xE8\xE2\xE5\xF2\r"),
              "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\r");
    EXPECT_EQ(FromWireText("A\x98"
                           "B"),
              "A?B");  // 0x98 is unassigned in Windows-1251
    for (int b = 1; b < 256; ++b) {
        // 0x98 decodes to '?', which would encode back as 0x3F.
        if (b == 0x98) continue;
        const std::string one(1, static_cast<char>(b));
        EXPECT_EQ(ToWireText(FromWireText(one)), one) << b;
    }
}

}  // namespace
}  // namespace galyx
