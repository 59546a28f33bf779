/*
 * Checks the clock, version and restart commands byte for byte against a scripted link. Each test
 * gets a fresh channel. Those that need an instrument open it on a link whose responder supplies
 * the answer and whose writes and reads record the traffic; the others leave it closed. The clock
 * and version commands also leave their lengths in the channel, so those are checked beside the
 * traffic, while restart must leave them alone.
 */
#include <gtest/gtest.h>

#include "protocol/InstrumentCommands.h"
#include "protocol/ScriptedLink.h"
#include "usb/CommandChannel.h"

namespace galyx {
namespace {

using testing::Bytes;

class InstrumentCommandsTest : public ::testing::Test {
protected:
    CommandChannel ch;
};

LocalTime At(int year, int month, int day, int dayOfWeek, int hour, int minute, int second) {
    LocalTime t;
    t.year = year;
    t.month = month;
    t.day = day;
    t.dayOfWeek = dayOfWeek;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    return t;
}

TEST_F(InstrumentCommandsTest, ClockRequestForMondayFirstDecember2014) {
    auto link = testing::OpenScriptedChannel(ch);
    link->responder = [](const Bytes&) { return Bytes{0, 0}; };
    // 2014 goes out as 14 (0x0E), day of week 1 as 2, and 17:05:09 as 0x11, 0x05, 0x09. The second
    // byte is 2 although nine bytes are sent.
    SetInstrumentClock(ch, At(2014, 12, 1, 1, 17, 5, 9));
    ASSERT_EQ(link->writes.size(), 1u);
    EXPECT_EQ(link->writes[0], (Bytes{0x47, 0x02, 0x0E, 0x0C, 0x01, 0x02, 0x11, 0x05, 0x09}));
    EXPECT_EQ(link->reads, 1);
    EXPECT_EQ(ch.expectedLength, 2);
}

TEST_F(InstrumentCommandsTest, ClockYearByteWrapsModulo256) {
    struct Case {
        int year;
        std::uint8_t byte;
    };
    // The byte is the year less 2000, cut to eight bits: 2255 gives 255, and 2256 gives 256, which
    // wraps to 0.
    for (const Case c : {Case{2000, 0}, Case{2255, 255}, Case{2256, 0}, Case{2024, 24}}) {
        std::uint8_t out[9] = {};
        BuildClockRequest(At(c.year, 6, 30, 6, 23, 59, 58), out);
        EXPECT_EQ(Bytes(out, out + 9), (Bytes{0x47, 0x02, c.byte, 6, 30, 7, 23, 59, 58})) << c.year;
    }
}

TEST_F(InstrumentCommandsTest, ClockOnClosedChannelSendsNothing) {
    SetInstrumentClock(ch, At(2014, 12, 1, 1, 17, 5, 9));
    EXPECT_FALSE(ch.IsChannelOpen());
    // The request is still built into the buffer; only the transfer is skipped.
    EXPECT_EQ(ch.sendLength, 9);
}

TEST_F(InstrumentCommandsTest, VersionFromAnswerBytesTwoAndThree) {
    auto link = testing::OpenScriptedChannel(ch);
    // Bytes 0 and 1 are filler that must not reach the version. Byte 3 (0x01) lands above bit 15
    // and byte 2 (0x3E) at the bottom, giving 0x1003E.
    link->responder = [](const Bytes&) { return Bytes{0xDE, 0xAD, 0x3E, 0x01}; };
    FirmwareVersion version = 0;
    ASSERT_TRUE(QueryFirmwareVersion(ch, version));
    EXPECT_EQ(version, 0x1003Eu);
    ASSERT_EQ(link->writes.size(), 1u);
    EXPECT_EQ(link->writes[0], (Bytes{0x44, 0x02}));
    EXPECT_EQ(ch.sendLength, 2);
    EXPECT_EQ(ch.expectedLength, 4);
}

TEST_F(InstrumentCommandsTest, VersionQueryOnClosedChannelSendsNothingAndFails) {
    // A stale answer must not pass for a version.
    ch.answerBuffer[2] = 0x32;
    ch.answerBuffer[3] = 0x01;
    // Differs from 0x10032, which the stale bytes would decode to, so an overwrite would show.
    FirmwareVersion version = 0x12345;
    EXPECT_FALSE(QueryFirmwareVersion(ch, version));
    EXPECT_EQ(version, 0x12345u);
}

TEST_F(InstrumentCommandsTest, VersionQueryWithShortOrMissingAnswerFailsAndLeavesVersion) {
    // One answer is a byte short of the four expected, the other is absent. Both must fail after a
    // single write, so there is no retry.
    for (const std::optional<Bytes>& answer :
         {std::optional<Bytes>{Bytes{0, 0, 0x3E}}, std::optional<Bytes>{}}) {
        ch.Reset();
        auto link = testing::OpenScriptedChannel(ch);
        link->responder = [answer](const Bytes&) { return answer; };
        FirmwareVersion version = 0x10032;
        EXPECT_FALSE(QueryFirmwareVersion(ch, version));
        EXPECT_EQ(version, 0x10032u);
        EXPECT_EQ(link->writes.size(), 1u);
    }
}

TEST_F(InstrumentCommandsTest, RestartSendsTwoBytesNeverReadsAndKeepsLengths) {
    auto link = testing::OpenScriptedChannel(ch);
    // Even an instrument that answers is not read from.
    link->responder = [](const Bytes&) { return Bytes{0, 0}; };
    // These lengths and the byte at index 2 are set to values restart does not use: the write must
    // still be exactly two bytes, and both lengths must survive.
    ch.sendLength = 53;
    ch.expectedLength = 2;
    ch.commandBuffer[2] = 0xA5;
    RestartToBootloader(ch);
    ASSERT_EQ(link->writes.size(), 1u);
    EXPECT_EQ(link->writes[0], (Bytes{0xB0, 0x02}));
    EXPECT_EQ(link->reads, 0);
    EXPECT_EQ(ch.sendLength, 53);
    EXPECT_EQ(ch.expectedLength, 2);
    EXPECT_TRUE(ch.IsChannelOpen());
}

TEST_F(InstrumentCommandsTest, RestartOnClosedChannelDoesNothingHarmful) {
    RestartToBootloader(ch);
    EXPECT_FALSE(ch.IsChannelOpen());
}

}  // namespace
}  // namespace galyx
