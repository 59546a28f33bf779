// The command channel over overlapped handles, against a named-pipe server
// standing in for the instrument's endpoint pipe.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <vector>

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

    // Opens the channel the way the probe does (exclusive, overlapped); the
    // reading side may be given stand-ins for its system calls.
    void Connect(PipeInstrument::Answer answer, OverlappedSystem readerSystem = {}) {
        instrument = std::make_unique<PipeInstrument>(std::move(answer));
        ASSERT_TRUE(instrument->Valid());
        ch.writeHandle = OverlappedHandle::Open(instrument->requestPath, GENERIC_WRITE, 0);
        auto reader = OverlappedHandle::Open(instrument->answerPath, GENERIC_READ, 0, std::move(readerSystem));
        readerHandle = reader ? reader->NativeHandle() : INVALID_HANDLE_VALUE;
        ch.readHandle = std::move(reader);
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
    HANDLE readerHandle = INVALID_HANDLE_VALUE;
};

// Fills a whole packet (or any length) with a recognisable pattern.
Bytes Packet(std::size_t length, std::uint8_t first) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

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

// The device sends whole packets whatever the request expects: the read must
// take the packet in one transfer, the caller sees the count and judges it,
// and nothing of the packet is left behind to spoil the next exchange.
TEST_F(WindowsChannelTest, AReadTakesAWholePacketAndTheCallerJudgesTheCount) {
    struct Case {
        std::size_t expected;  // what the read is asked for
        std::size_t sent;      // what the device sends for it
    };
    const Case cases[] = {
        {4, 64},   // a version answer padded to a whole packet
        {2, 64},   // a file-service acknowledgement padded to a whole packet
        {3, 64},   // the file-create answer padded to a whole packet
        {52, 52},  // the longest listing answer, exact
        {64, 64},  // a whole packet, exact
        {65, 65},  // one HID input report with its report-id byte, exact
        {65, 64},  // a report one byte short
    };
    std::deque<Bytes> replies;
    for (const Case& c : cases) {
        replies.push_back(Packet(c.sent, 0x10));
        replies.push_back({0x44, 0x04, 9, 3});  // the exchange that follows
    }
    Connect([&](const Bytes&, Bytes& reply) {
        reply = replies.front();
        replies.pop_front();
        return true;
    });
    for (const Case& c : cases) {
        std::uint8_t data[80];
        std::memset(data, 0x5A, sizeof data);
        ASSERT_TRUE(ch.SendCommand(2));
        const TransferResult r = ch.readHandle->Read(data, c.expected, kTransferTimeoutMs);
        EXPECT_EQ(r.status, TransferStatus::Completed) << c.expected << "/" << c.sent;
        // One transfer of everything the device sent: the system was asked for the whole packet.
        EXPECT_EQ(r.bytes, c.sent) << c.expected << "/" << c.sent;
        // Only what was asked for is stored; the caller's buffer beyond it is untouched.
        const std::size_t stored = std::min(c.expected, c.sent);
        EXPECT_EQ(Bytes(data, data + stored), Packet(stored, 0x10)) << c.expected << "/" << c.sent;
        EXPECT_EQ(Bytes(data + stored, data + sizeof data), Bytes(sizeof data - stored, 0x5A))
            << c.expected << "/" << c.sent;

        // The next exchange gets its own answer, not the rest of a packet.
        PrepareVersionRequest();
        ASSERT_TRUE(ch.Exchange()) << c.expected << "/" << c.sent;
        EXPECT_EQ(Bytes(ch.answerBuffer, ch.answerBuffer + 4), (Bytes{0x44, 0x04, 9, 3}));
    }
}

TEST_F(WindowsChannelTest, APaddedAnswerFailsTheExchange) {
    Connect([](const Bytes&, Bytes& reply) {
        reply = Packet(64, 0x44);
        return true;
    });
    PrepareVersionRequest();
    EXPECT_FALSE(ch.Exchange());
    EXPECT_TRUE(ch.IsChannelOpen());
}

// Records the limit of every wait and lets it run out at once when the event
// is not signalled, as if the whole limit had passed.
struct WaitRecorder {
    std::vector<DWORD> limits;
    std::function<DWORD(HANDLE, DWORD)> Seam() {
        return [this](HANDLE event, DWORD limitMs) {
            limits.push_back(limitMs);
            return WaitForSingleObject(event, 0);
        };
    }
};

TEST_F(WindowsChannelTest, ATimedOutReadWaitsForItsCancellationWithinTheBound) {
    std::vector<DWORD> limits;
    bool abandoned = false;
    OverlappedSystem system;
    // The transfer's own limit runs out at once; the wait for the real
    // cancellation keeps its bound, which the system meets at once.
    system.wait = [&](HANDLE event, DWORD limitMs) {
        limits.push_back(limitMs);
        return WaitForSingleObject(event, limits.size() == 1 ? 0 : limitMs);
    };
    system.abandoned = [&](const OVERLAPPED&, const std::uint8_t*) { abandoned = true; };
    Connect([](const Bytes&, Bytes&) { return false; }, std::move(system));
    ASSERT_TRUE(ch.SendCommand(2));
    std::uint8_t data[4] = {};
    EXPECT_EQ(ch.readHandle->Read(data, sizeof data, kTransferTimeoutMs).status, TransferStatus::TimedOut);
    EXPECT_EQ(limits, (std::vector<DWORD>{kTransferTimeoutMs, kCancelCompletionLimitMs}));
    EXPECT_FALSE(abandoned);
}

// A wedged driver never completes the cancelled request: the read gives up
// after the bound, reports a failure, and leaves its record, event and buffer
// to the system, which can still complete the request into them later.
TEST_F(WindowsChannelTest, ACancellationThatNeverCompletesLeavesTheRecordAliveAndFailsTheRead) {
    const Bytes late = {0x44, 0x04, 7, 1};
    int requests = 0;
    WaitRecorder waits;
    const OVERLAPPED* leftRecord = nullptr;
    const std::uint8_t* leftBuffer = nullptr;
    OverlappedSystem wedged;
    wedged.wait = waits.Seam();
    wedged.cancel = [](HANDLE) {};  // the driver ignores the cancellation
    wedged.abandoned = [&](const OVERLAPPED& record, const std::uint8_t* buffer) {
        leftRecord = &record;
        leftBuffer = buffer;
    };
    Connect(
        [&](const Bytes&, Bytes& reply) {
            if (++requests == 1) return false;  // silent until the second request
            reply = late;
            return true;
        },
        std::move(wedged));
    std::memset(ch.answerBuffer, 0x5A, sizeof ch.answerBuffer);
    PrepareVersionRequest();
    EXPECT_FALSE(ch.Exchange());
    EXPECT_EQ(waits.limits, (std::vector<DWORD>{kTransferTimeoutMs, kCancelCompletionLimitMs}));
    ASSERT_NE(leftRecord, nullptr);
    ASSERT_NE(leftBuffer, nullptr);

    // The request is still the system's: its answer arrives later and lands
    // in the abandoned record and buffer, never in the caller's buffer.
    ASSERT_TRUE(ch.SendCommand(2));
    ASSERT_EQ(WaitForSingleObject(leftRecord->hEvent, 30000), WAIT_OBJECT_0);
    DWORD count = 0;
    ASSERT_TRUE(GetOverlappedResult(readerHandle, const_cast<OVERLAPPED*>(leftRecord), &count, FALSE));
    EXPECT_EQ(count, late.size());
    EXPECT_EQ(Bytes(leftBuffer, leftBuffer + count), late);
    EXPECT_EQ(Bytes(ch.answerBuffer, ch.answerBuffer + kPacketSize), Bytes(kPacketSize, 0x5A));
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
        {ERROR_GEN_FAILURE, TransferStatus::Failed},
        // A transfer on a handle whose device is being removed.
        {ERROR_ACCESS_DENIED, TransferStatus::Gone},
        // A device that another program holds refuses the transfer.
        {ERROR_BUSY, TransferStatus::Busy},
    };
    for (const Case& c : cases) EXPECT_EQ(StatusFromError(c.error), c.status) << c.error;
}

}  // namespace
}  // namespace galyx
