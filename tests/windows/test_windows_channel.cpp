// The command channel over overlapped handles, against a named-pipe server
// standing in for the instrument's endpoint pipe.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <future>
#include <thread>

#include "usb/CommandChannel.h"
#include "usb/windows/OverlappedHandle.h"
#include "windows/PipeInstrument.h"

namespace galyx {
namespace {

using test::Bytes;
using test::PipeInstrument;

constexpr std::uint8_t kVersionRequest[] = {0x44, 0x02};

class WindowsChannelTest : public ::testing::Test {
protected:
    void TearDown() override {
        ch.Reset();
        if (instrument) instrument->Stop();
    }

    // Opens the channel the way the probe does (exclusive, overlapped).
    void Connect(PipeInstrument::Answer answer) {
        instrument = std::make_unique<PipeInstrument>(std::move(answer));
        ASSERT_TRUE(instrument->Valid());
        ch.writeHandle = OverlappedHandle::Open(instrument->requestPath, GENERIC_WRITE, 0);
        ch.readHandle = OverlappedHandle::Open(instrument->answerPath, GENERIC_READ, 0);
        ASSERT_TRUE(ch.IsChannelOpen());
        instrument->Start();
    }

    void PrepareVersionRequest() {
                std::memcpy(ch.commandBuffer, kVersionRequest, sizeof kVersionRequest);
        ch.sendLength = 2;
        ch.expectedLength = 4;
    }

    CommandChannel ch;
    std::unique_ptr<PipeInstrument> instrument;
};

TEST_F(WindowsChannelTest, ExactAnswerCompletesTheExchangeAndLandsInTheAnswerBuffer) {
    const Bytes answer = {0x44, 0x04, 62, 1};
    Connect([&](const Bytes&, Bytes& reply) {
        reply = answer;
        return true;
    });
    PrepareVersionRequest();
    ASSERT_TRUE(ch.Exchange());
    EXPECT_EQ(Bytes(ch.answerBuffer, ch.answerBuffer + 4), answer);
    // Exactly the request's bytes went out, nothing from beyond sendLength.
    instrument->Stop();
    ASSERT_EQ(instrument->Received().size(), 1u);
    EXPECT_EQ(instrument->Received()[0], Bytes(std::begin(kVersionRequest), std::end(kVersionRequest)));
}

TEST_F(WindowsChannelTest, ShortAnswerFailsAndKeepsTheBytesItDidNotOverwrite) {
    Connect([](const Bytes&, Bytes& reply) {
        reply = {0xA0, 0x02, 0x07};  // one byte short of the 4 expected
        return true;
    });
    std::memset(ch.answerBuffer, 0x5A, sizeof ch.answerBuffer);
    PrepareVersionRequest();
    EXPECT_FALSE(ch.Exchange());
    const std::uint8_t* a = ch.answerBuffer;
    EXPECT_EQ(Bytes(a, a + 5), (Bytes{0xA0, 0x02, 0x07, 0x5A, 0x5A}));
    EXPECT_TRUE(ch.IsChannelOpen());
}

TEST_F(WindowsChannelTest, NoAnswerTimesOutLeavesTheChannelOpenAndTheNextExchangeWorks) {
    int calls = 0;
    Connect([&](const Bytes&, Bytes& reply) {
        if (++calls == 1) return false;  // the first request goes unanswered
        reply = {0x44, 0x04, 5, 2};
        return true;
    });
    PrepareVersionRequest();
    ASSERT_TRUE(ch.SendCommand(2));
    TransferResult r = ch.readHandle->Read(ch.answerBuffer, 4, kTransferTimeoutMs);
    EXPECT_EQ(r.status, TransferStatus::TimedOut);
    EXPECT_TRUE(ch.IsChannelOpen());
    // The cancelled read must not linger and swallow the next answer.
    PrepareVersionRequest();
    ASSERT_TRUE(ch.Exchange());
    EXPECT_EQ(ch.answerBuffer[2], 5);
    EXPECT_EQ(ch.answerBuffer[3], 2);
}

TEST_F(WindowsChannelTest, CancelFromAnotherThreadEndsAPendingRead) {
    Connect([](const Bytes&, Bytes&) { return false; });
    IDeviceHandle* reader = ch.readHandle.get();
    // A limit far beyond the test's run: only the cancel can end this read.
    auto pending = std::async(std::launch::async, [reader] {
        std::uint8_t buffer[4] = {};
        return reader->Read(buffer, sizeof buffer, 600000);
    });
    reader->Cancel();
    EXPECT_EQ(pending.get().status, TransferStatus::Cancelled);
    // The cancel was used up; a later transfer is not affected by it.
    ASSERT_TRUE(ch.SendCommand(2));
}

TEST_F(WindowsChannelTest, ServerGoneIsReportedAsGone) {
    Connect([](const Bytes&, Bytes&) { return false; });
    instrument->Stop();
    std::uint8_t buffer[4] = {};
    EXPECT_EQ(ch.readHandle->Read(buffer, sizeof buffer, kTransferTimeoutMs).status, TransferStatus::Gone);
    EXPECT_FALSE(ch.SendCommand(2));
}

TEST_F(WindowsChannelTest, ExclusiveOpenRefusesASecondOpenOfTheSamePipe) {
    Connect([](const Bytes&, Bytes&) { return false; });
    EXPECT_EQ(OverlappedHandle::Open(instrument->answerPath, GENERIC_READ, 0), nullptr);
}

TEST(WindowsOverlappedHandle, OpenOfAMissingPathFails) {
    EXPECT_EQ(OverlappedHandle::Open(L"\\\\.\\pipe\\galyx-test-nobody-here", GENERIC_READ, 0), nullptr);
    EXPECT_EQ(OverlappedHandle::Open(L"", GENERIC_READ, 0), nullptr);
}

TEST(WindowsOverlappedHandle, SystemErrorsMapToTheCoresResults) {
    struct Case {
        DWORD error;
        TransferStatus status;
    };
    const Case cases[] = {
        {ERROR_DEVICE_NOT_CONNECTED, TransferStatus::Gone}, {ERROR_BROKEN_PIPE, TransferStatus::Gone},
        {ERROR_GEN_FAILURE, TransferStatus::Failed},        {ERROR_ACCESS_DENIED, TransferStatus::Failed},
    };
    for (const Case& c : cases) EXPECT_EQ(StatusFromError(c.error), c.status) << c.error;
}

}  // namespace
}  // namespace galyx
