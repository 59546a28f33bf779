#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/UpdateState.h"
#include "support/FakeDeviceHandle.h"
#include "usb/CommandChannel.h"

namespace galyx {
namespace {

using Bytes = std::vector<std::uint8_t>;

class CommandChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetChannel();
        UpdateState = Idle;
        Channel().writeHandle = device->MakeHandle();
        Channel().readHandle = device->MakeHandle();
    }
    void TearDown() override {
        ResetChannel();
        UpdateState = Idle;
    }
    // A version request: 2 bytes out, 4 expected back.
    static void PrepareVersionRequest() {
        CommandChannel& ch = Channel();
        ch.commandBuffer[0] = 0x44;
        ch.commandBuffer[1] = 2;
        ch.commandBuffer[2] = 0x77;  // leftover beyond the request: never sent
        ch.sendLength = 2;
        ch.expectedLength = 4;
    }
    static void FillAnswerBuffer(std::uint8_t value) {
        std::memset(Channel().answerBuffer, value, sizeof Channel().answerBuffer);
    }
    static Bytes AnswerBytes(std::size_t n) {
        return Bytes(Channel().answerBuffer, Channel().answerBuffer + n);
    }

    std::shared_ptr<test::FakeDevice> device = std::make_shared<test::FakeDevice>();
};

TEST_F(CommandChannelTest, ExactAnswerSucceeds) {
    PrepareVersionRequest();
    device->AnswerRead({0x44, 4, 0x3E, 0x01});
    EXPECT_TRUE(Exchange());
    EXPECT_EQ(device->Written(), (std::vector<Bytes>{{0x44, 2}}));
    EXPECT_EQ(device->ReadLengths(), (std::vector<std::size_t>{4}));
    EXPECT_EQ(device->Timeouts(), (std::vector<std::uint32_t>{kTransferTimeoutMs, kTransferTimeoutMs}));
    EXPECT_EQ(AnswerBytes(4), (Bytes{0x44, 4, 0x3E, 0x01}));
    EXPECT_TRUE(IsChannelOpen());
}

TEST_F(CommandChannelTest, ShortAnswerFailsAndLeavesTheRestOfTheBuffer) {
    PrepareVersionRequest();
    FillAnswerBuffer(0xAB);
    device->AnswerRead({0x44, 4, 0x3E});
    EXPECT_FALSE(Exchange());
    EXPECT_EQ(AnswerBytes(5), (Bytes{0x44, 4, 0x3E, 0xAB, 0xAB}));
    EXPECT_TRUE(IsChannelOpen());
}

TEST_F(CommandChannelTest, LongAnswerFails) {
    PrepareVersionRequest();
    device->AnswerRead({0x44, 5, 1, 2, 3});
    EXPECT_FALSE(Exchange());
    EXPECT_TRUE(IsChannelOpen());
}

TEST_F(CommandChannelTest, CompletedWithOtherCountFails) {
    PrepareVersionRequest();
    device->CompleteRead({0x44, 4, 1, 2}, 5);
    EXPECT_FALSE(Exchange());
}

TEST_F(CommandChannelTest, TimeOutFailsAndKeepsTheChannelAndItsAnswerBytes) {
    PrepareVersionRequest();
    FillAnswerBuffer(0x5A);
    device->TimeOutRead();
    EXPECT_FALSE(Exchange());
    EXPECT_TRUE(IsChannelOpen());
    EXPECT_EQ(AnswerBytes(64), Bytes(64, 0x5A));
    EXPECT_EQ(device->OpenHandles(), 2);

    // The channel still works for the next request.
    device->AnswerRead({0, 0, 7, 8});
    EXPECT_TRUE(Exchange());
}

TEST_F(CommandChannelTest, ReadErrorFails) {
    PrepareVersionRequest();
    device->FailRead(TransferStatus::Failed);
    EXPECT_FALSE(Exchange());
    device->FailRead(TransferStatus::Gone);
    EXPECT_FALSE(Exchange());
    device->FailRead(TransferStatus::Cancelled);
    EXPECT_FALSE(Exchange());
    EXPECT_TRUE(IsChannelOpen());
}

TEST_F(CommandChannelTest, FailedWriteReadsNothing) {
    PrepareVersionRequest();
    device->FailWrite(TransferStatus::TimedOut);
    device->FailWrite(TransferStatus::Failed);
    device->ShortWrite(1);
    device->AnswerRead({0, 0, 1, 2});
    EXPECT_FALSE(Exchange());
    EXPECT_FALSE(Exchange());
    EXPECT_FALSE(Exchange());
    EXPECT_TRUE(device->ReadLengths().empty());
    EXPECT_EQ(device->PendingReads(), 1u);
    EXPECT_TRUE(IsChannelOpen());
}

TEST_F(CommandChannelTest, WriteThatCompletesAtOnceCounts) {
    CommandChannel& ch = Channel();
    ch.commandBuffer[0] = 0xB0;
    ch.commandBuffer[1] = 2;
    device->CompleteWrite();
    EXPECT_TRUE(SendCommand(2));
    EXPECT_EQ(device->Written(), (std::vector<Bytes>{{0xB0, 2}}));
    EXPECT_TRUE(device->ReadLengths().empty());
}

TEST_F(CommandChannelTest, ClosedChannelTouchesNothing) {
    CloseChannel();
    EXPECT_EQ(device->OpenHandles(), 0);
    EXPECT_FALSE(IsChannelOpen());
    PrepareVersionRequest();
    EXPECT_FALSE(Exchange());
    EXPECT_TRUE(device->Written().empty());
    EXPECT_TRUE(device->ReadLengths().empty());
}

TEST_F(CommandChannelTest, OneInvalidHandleCountsAsClosed) {
    PrepareVersionRequest();
    Channel().readHandle.reset();
    EXPECT_FALSE(IsChannelOpen());
    EXPECT_FALSE(Exchange());
    EXPECT_TRUE(device->Written().empty());

    Channel().readHandle = device->MakeHandle();
    Channel().writeHandle.reset();
    EXPECT_FALSE(IsChannelOpen());
    EXPECT_FALSE(Exchange());
    EXPECT_TRUE(device->ReadLengths().empty());
}

TEST_F(CommandChannelTest, ReceiveAnswerAsksForExpectedLength) {
    Channel().expectedLength = 52;
    Bytes answer(52, 0x11);
    device->AnswerRead(answer);
    EXPECT_TRUE(ReceiveAnswer());
    EXPECT_EQ(device->ReadLengths(), (std::vector<std::size_t>{52}));
    EXPECT_EQ(AnswerBytes(52), answer);
}

TEST_F(CommandChannelTest, ResetChannelZeroesEverything) {
    PrepareVersionRequest();
    FillAnswerBuffer(0x33);
    ResetChannel();
    EXPECT_FALSE(IsChannelOpen());
    EXPECT_EQ(device->OpenHandles(), 0);
    EXPECT_EQ(AnswerBytes(64), Bytes(64, 0));
    EXPECT_EQ(Channel().sendLength, 0);
    EXPECT_EQ(Channel().expectedLength, 0);
}

}  // namespace
}  // namespace galyx
