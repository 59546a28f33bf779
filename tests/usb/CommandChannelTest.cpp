/*
 * Runs single request and answer transfers of a command channel against a fake device that plays
 * back queued outcomes. A test fills the channel's buffers and lengths directly, queues what the
 * next write or read is to do, and only then starts the transfer. It then checks the result, the
 * channel's buffers and what the device recorded. Those records add up within a test, while every
 * test starts with a new channel and device.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/FakeDeviceHandle.h"
#include "usb/CommandChannel.h"

namespace galyx {
namespace {

using Bytes = std::vector<std::uint8_t>;

class CommandChannelTest : public ::testing::Test {
protected:
    // Both handles come from the same fake, so its counters cover the write and the read side
    // together: two open handles after this.
    void SetUp() override {
        ch.writeHandle = device->MakeHandle();
        ch.readHandle = device->MakeHandle();
    }
    // A version request: 2 bytes out, 4 expected back.
    void PrepareVersionRequest() {
        // The second command byte equals the number of bytes sent, here 2. The answers queued
        // below mostly follow the same pattern, with 4 as their second byte.
        ch.commandBuffer[0] = 0x44;
        ch.commandBuffer[1] = 2;
        ch.commandBuffer[2] = 0x77;  // leftover beyond the request: never sent
        ch.sendLength = 2;
        ch.expectedLength = 4;
    }
    // A known pattern shows afterwards which bytes a transfer wrote and which it left alone.
    void FillAnswerBuffer(std::uint8_t value) {
        std::memset(ch.answerBuffer, value, sizeof ch.answerBuffer);
    }
    // Copies from the start of the buffer without a bounds check, so n must not exceed its size.
    Bytes AnswerBytes(std::size_t n) {
        return Bytes(ch.answerBuffer, ch.answerBuffer + n);
    }

    CommandChannel ch;
    std::shared_ptr<test::FakeDevice> device = std::make_shared<test::FakeDevice>();
};

TEST_F(CommandChannelTest, ExactAnswerSucceeds) {
    PrepareVersionRequest();
    device->AnswerRead({0x44, 4, 0x3E, 0x01});
    EXPECT_TRUE(ch.Exchange());
    // One write of exactly two bytes; the 0x77 in the third place would show up here if the whole
    // buffer went out.
    EXPECT_EQ(device->Written(), (std::vector<Bytes>{{0x44, 2}}));
    EXPECT_EQ(device->ReadLengths(), (std::vector<std::size_t>{4}));
    // One entry for the write and one for the read: each transfer gets the full timeout, they do
    // not split one.
    EXPECT_EQ(device->Timeouts(), (std::vector<std::uint32_t>{kTransferTimeoutMs, kTransferTimeoutMs}));
    EXPECT_EQ(AnswerBytes(4), (Bytes{0x44, 4, 0x3E, 0x01}));
    EXPECT_TRUE(ch.IsChannelOpen());
}

TEST_F(CommandChannelTest, ShortAnswerFailsAndLeavesTheRestOfTheBuffer) {
    PrepareVersionRequest();
    FillAnswerBuffer(0xAB);
    device->AnswerRead({0x44, 4, 0x3E});
    EXPECT_FALSE(ch.Exchange());
    // Three bytes arrive for an expected four. They overwrite indexes 0 to 2, and the fill pattern
    // from index 3 on stays.
    EXPECT_EQ(AnswerBytes(5), (Bytes{0x44, 4, 0x3E, 0xAB, 0xAB}));
    EXPECT_TRUE(ch.IsChannelOpen());
}

TEST_F(CommandChannelTest, LongAnswerFails) {
    PrepareVersionRequest();
    device->AnswerRead({0x44, 5, 1, 2, 3});
    EXPECT_FALSE(ch.Exchange());
    EXPECT_TRUE(ch.IsChannelOpen());
}

TEST_F(CommandChannelTest, CompletedWithOtherCountFails) {
    PrepareVersionRequest();
    // The reported count is scripted apart from the data: four bytes are supplied but 5 is
    // reported, so the count alone must make the exchange fail.
    device->CompleteRead({0x44, 4, 1, 2}, 5);
    EXPECT_FALSE(ch.Exchange());
}

TEST_F(CommandChannelTest, TimeOutFailsAndKeepsTheChannelAndItsAnswerBytes) {
    PrepareVersionRequest();
    FillAnswerBuffer(0x5A);
    device->TimeOutRead();
    EXPECT_FALSE(ch.Exchange());
    EXPECT_TRUE(ch.IsChannelOpen());
    EXPECT_EQ(AnswerBytes(64), Bytes(64, 0x5A));
    EXPECT_EQ(device->OpenHandles(), 2);

    // The channel still works for the next request.
    device->AnswerRead({0, 0, 7, 8});
    // This answer starts with 0, 0 instead of 0x44, 4 and is still accepted: the exchange goes by
    // the length and does not compare the header with the request.
    EXPECT_TRUE(ch.Exchange());
}

TEST_F(CommandChannelTest, ReadErrorFails) {
    PrepareVersionRequest();
    // Each failure is queued just before the exchange that uses it up, so the three statuses are
    // tried one at a time on the same open channel.
    device->FailRead(TransferStatus::Failed);
    EXPECT_FALSE(ch.Exchange());
    device->FailRead(TransferStatus::Gone);
    EXPECT_FALSE(ch.Exchange());
    device->FailRead(TransferStatus::Cancelled);
    EXPECT_FALSE(ch.Exchange());
    EXPECT_TRUE(ch.IsChannelOpen());
}

TEST_F(CommandChannelTest, FailedWriteReadsNothing) {
    PrepareVersionRequest();
    // Three write outcomes are queued in advance and each exchange takes the next one. The third
    // write moves one of two bytes, which counts as a failure too.
    device->FailWrite(TransferStatus::TimedOut);
    device->FailWrite(TransferStatus::Failed);
    device->ShortWrite(1);
    device->AnswerRead({0, 0, 1, 2});
    EXPECT_FALSE(ch.Exchange());
    EXPECT_FALSE(ch.Exchange());
    EXPECT_FALSE(ch.Exchange());
    EXPECT_TRUE(device->ReadLengths().empty());
    // The queued answer is still waiting, so none of the three exchanges went on to read. A read
    // after a failed write could pick up bytes that do not belong to the request.
    EXPECT_EQ(device->PendingReads(), 1u);
    EXPECT_TRUE(ch.IsChannelOpen());
}

TEST_F(CommandChannelTest, WriteThatCompletesAtOnceCounts) {
    ch.commandBuffer[0] = 0xB0;
    ch.commandBuffer[1] = 2;
    device->CompleteWrite();
    // The length is passed as an argument here; sendLength is not set by this test.
    EXPECT_TRUE(ch.SendCommand(2));
    EXPECT_EQ(device->Written(), (std::vector<Bytes>{{0xB0, 2}}));
    EXPECT_TRUE(device->ReadLengths().empty());
}

TEST_F(CommandChannelTest, ClosedChannelTouchesNothing) {
    ch.CloseChannel();
    EXPECT_EQ(device->OpenHandles(), 0);
    EXPECT_FALSE(ch.IsChannelOpen());
    PrepareVersionRequest();
    EXPECT_FALSE(ch.Exchange());
    EXPECT_TRUE(device->Written().empty());
    EXPECT_TRUE(device->ReadLengths().empty());
}

TEST_F(CommandChannelTest, OneInvalidHandleCountsAsClosed) {
    PrepareVersionRequest();
    // Each handle is dropped in turn, because a check of just one of them would pass half of this
    // test. With the read handle gone, even the write must not start.
    ch.readHandle.reset();
    EXPECT_FALSE(ch.IsChannelOpen());
    EXPECT_FALSE(ch.Exchange());
    EXPECT_TRUE(device->Written().empty());

    ch.readHandle = device->MakeHandle();
    ch.writeHandle.reset();
    EXPECT_FALSE(ch.IsChannelOpen());
    EXPECT_FALSE(ch.Exchange());
    EXPECT_TRUE(device->ReadLengths().empty());
}

TEST_F(CommandChannelTest, ReceiveAnswerAsksForExpectedLength) {
    ch.expectedLength = 52;
    Bytes answer(52, 0x11);
    device->AnswerRead(answer);
    // Receiving works without a send before it and takes its length from expectedLength alone.
    EXPECT_TRUE(ch.ReceiveAnswer());
    EXPECT_EQ(device->ReadLengths(), (std::vector<std::size_t>{52}));
    EXPECT_EQ(AnswerBytes(52), answer);
}

TEST_F(CommandChannelTest, ResetChannelZeroesEverything) {
    PrepareVersionRequest();
    FillAnswerBuffer(0x33);
    // Goes further than closing: the handles are released, and the lengths and all 64 answer bytes
    // checked here return to zero.
    ch.Reset();
    EXPECT_FALSE(ch.IsChannelOpen());
    EXPECT_EQ(device->OpenHandles(), 0);
    EXPECT_EQ(AnswerBytes(64), Bytes(64, 0));
    EXPECT_EQ(ch.sendLength, 0);
    EXPECT_EQ(ch.expectedLength, 0);
}

TEST_F(CommandChannelTest, TwoChannelsShareNothing) {
    // Two instruments updated side by side each have their own buffers and handles.
    auto other = std::make_shared<test::FakeDevice>();
    CommandChannel second;
    second.writeHandle = other->MakeHandle();
    second.readHandle = other->MakeHandle();
    PrepareVersionRequest();
    second.commandBuffer[0] = 0xB0;
    second.commandBuffer[1] = 2;
    second.sendLength = 2;
    second.expectedLength = 2;
    device->AnswerRead({0x44, 4, 0x3E, 0x01});
    // The two answers differ in length, 4 and 2 bytes, so a shared buffer or length would make an
    // exchange or a comparison below fail.
    other->AnswerRead({0xB0, 2});
    EXPECT_TRUE(ch.Exchange());
    EXPECT_TRUE(second.Exchange());
    EXPECT_EQ(device->Written(), (std::vector<Bytes>{{0x44, 2}}));
    EXPECT_EQ(other->Written(), (std::vector<Bytes>{{0xB0, 2}}));
    EXPECT_EQ(AnswerBytes(4), (Bytes{0x44, 4, 0x3E, 0x01}));
    second.CloseChannel();
    EXPECT_TRUE(ch.IsChannelOpen());
}

// What a failed transfer leaves for the cause of a failed update.
TEST_F(CommandChannelTest, FailedTransfersAreDescribed) {
    struct Case {
        const char* name;
        std::function<void(test::FakeDevice&)> script;
        std::string described;
    };
    // The first five cases let the write through and fail the read, the other four fail the write.
    // A write case queues no answer, so nothing is left over to be read by the case after it.
    const std::vector<Case> cases = {
        {"no answer", [](test::FakeDevice& d) { d.TimeOutRead(); }, "no answer within 1 s"},
        {"short answer", [](test::FakeDevice& d) { d.AnswerRead({0x44, 4, 0x3E}); }, "a short answer (3 of 4 bytes)"},
        {"long answer", [](test::FakeDevice& d) { d.CompleteRead({0x44, 4, 1, 2}, 5); },
         "an answer of the wrong length (5 of 4 bytes)"},
        {"unplugged", [](test::FakeDevice& d) { d.FailRead(TransferStatus::Gone); }, "the device was disconnected"},
        {"stopped", [](test::FakeDevice& d) { d.FailRead(TransferStatus::Cancelled); }, "the transfer was stopped"},
        {"refused as busy", [](test::FakeDevice& d) { d.FailWrite(TransferStatus::Busy); },
         "another program is using the device"},
        {"write not taken", [](test::FakeDevice& d) { d.FailWrite(TransferStatus::TimedOut); },
         "the device did not take the request within 1 s"},
        {"write in part", [](test::FakeDevice& d) { d.ShortWrite(1); },
         "the request was sent only in part (1 of 2 bytes)"},
        {"write error", [](test::FakeDevice& d) { d.FailWrite(TransferStatus::Failed); },
         "the system could not send the request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrepareVersionRequest();
        c.script(*device);
        EXPECT_FALSE(ch.Exchange());
        // The fault is not cleared between cases, so each failure has to replace the previous one;
        // otherwise the text of an earlier case would appear here.
        EXPECT_TRUE(ch.lastFault.any);
        EXPECT_EQ(DescribeTransferFault(ch.lastFault), c.described);
    }
    // A later success does not erase the fault; opening the channel again does.
    device->AnswerRead({0, 0, 1, 2});
    EXPECT_TRUE(ch.Exchange());
    EXPECT_TRUE(ch.lastFault.any);
}

TEST_F(CommandChannelTest, CancelReachesBothHandlesAndIsHarmlessOnAClosedChannel) {
    ch.Cancel();
    // One cancel is counted for each of the two handles.
    EXPECT_EQ(device->Cancels(), 2);
    ch.CloseChannel();
    ch.Cancel();  // nothing left to cancel
    EXPECT_EQ(device->Cancels(), 2);
}

}  // namespace
}  // namespace galyx
