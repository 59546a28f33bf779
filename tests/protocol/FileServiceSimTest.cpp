// The file service against the simulated instrument: its transcript and its
// file store.
#include <gtest/gtest.h>

#include "protocol/ExpectedRequests.h"
#include "protocol/FileService.h"
#include "protocol/RecordingHost.h"
#include "protocol/SimFixture.h"

namespace galyx {
namespace {

using testing::Bytes;

using testing::kClose;
using testing::kReadNext;
using testing::NameRequest;
using testing::WriteRequest;

// The step of 13 is odd, so values repeat only after 256 bytes. Chunks taken at offsets 0, 50 and
// 100 therefore differ, and data sent from a wrong offset fails the comparison.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
    return b;
}

class FileServiceSimTest : public testing::SimChannelTest {
protected:
    // Eleven 10-character names joined by line feeds: a 120-byte listing.
    void PutElevenFiles() {
        for (int i = 0; i < 11; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "FILE%02d.BIN", i);
            instrument->PutFile(name, Bytes{static_cast<std::uint8_t>(i)});
        }
    }
};

// A read delivers up to 50 bytes of listing, so 120 bytes arrive as 50, 50 and 20. The names come
// out whole although the chunk borders ignore the line feeds.
TEST_F(FileServiceSimTest, ListingOf120BytesTakesThreeReads) {
    Plug();
    PutElevenFiles();
    std::vector<std::string> names;
    ListInstrumentFiles(ch, names, "*.*");
    EXPECT_EQ(Sent(),
              (std::vector<Bytes>{NameRequest(FILE_FIND, "*.*"), kReadNext, kReadNext, kReadNext, kClose}));
    ASSERT_EQ(names.size(), 11u);
    EXPECT_EQ(names.front(), "FILE00.BIN");
    EXPECT_EQ(names.back(), "FILE10.BIN");
}

// The request count is the find, the reads and the close: 5 for all eleven names, 3 for a single
// name, and 2 when nothing matches, since no read is sent then. A short answer ends the listing
// early, yet the close still goes out.
TEST_F(FileServiceSimTest, ListingEdgeCases) {
    struct Case {
        const char* label;
        std::string pattern;
        // The 1-based number of the request that gets a short answer, 0 for none. Request 3 is the
        // second read, so that case stops after four requests and yields no names, not even those
        // from the first read.
        int shortAnswer;
        std::string sent;
        std::size_t names;
        std::size_t requests;
    };
    const Case cases[] = {
        {"empty pattern", "", 0, "*.*", 11, 5},
        {"blank pattern", "   ", 0, "*.*", 11, 5},
        {"13 characters", "FILE03.BIN.XY", 0, "FILE03.BIN.X", 0, 2},
        {"exact name", " FILE03.BIN ", 0, "FILE03.BIN", 1, 3},
        {"short find answer", "*.*", 1, "*.*", 0, 2},
        {"short read answer", "*.*", 3, "*.*", 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The request numbers and counts are per case, so each one starts on a newly plugged
        // channel.
        ch.Reset();
        sim::SimFaults faults;
        faults.shortAnswer = c.shortAnswer;
        Plug(faults);
        PutElevenFiles();
        // The old entry proves that the list is cleared, also in the cases that end with no names.
        std::vector<std::string> names{"stale"};
        ListInstrumentFiles(ch, names, c.pattern);
        EXPECT_EQ(names.size(), c.names);
        const auto sent = Sent();
        ASSERT_EQ(sent.size(), c.requests);
        EXPECT_EQ(sent.front(), NameRequest(FILE_FIND, c.sent));
        EXPECT_EQ(sent.back(), kClose);
    }
}

TEST_F(FileServiceSimTest, Write120ByteFileOverExistingOne) {
    Plug();
    // The old file differs in length and content, so the final comparison shows that it was
    // replaced as a whole.
    instrument->PutFile("DATA.BIN", Bytes(40, 0xEE));
    testing::RecordingHost host;
    const Bytes data = Pattern(120, 5);
    EXPECT_TRUE(WriteInstrumentFile(ch, "DATA.BIN", data.data(), 120, &host));
    const std::vector<Bytes> expected = {NameRequest(FILE_FIND, "DATA.BIN"),
                                         kReadNext,
                                         kClose,
                                         NameRequest(FILE_DELETE, "DATA.BIN"),
                                         NameRequest(FILE_CREATE, "DATA.BIN"),
                                         WriteRequest(data, 0, 50),
                                         WriteRequest(data, 50, 50),
                                         WriteRequest(data, 100, 20),
                                         kClose};
    EXPECT_EQ(Sent(), expected);
    // Progress carries the size of each chunk, not a running total.
    EXPECT_EQ(host.Progress(), (std::vector<std::uintptr_t>{50, 50, 20}));
    EXPECT_EQ(instrument->Files().at("DATA.BIN"), data);
}

// An unmatched find needs no read, so its close follows directly and no delete is sent. With 51
// bytes, one more than a full chunk, the second write carries a single byte.
TEST_F(FileServiceSimTest, WriteNewFileSendsNoDelete) {
    Plug();
    const Bytes data = Pattern(51, 5);
    EXPECT_TRUE(WriteInstrumentFile(ch, "NEW.BIN", data.data(), 51, nullptr));
    EXPECT_EQ(Sent(), (std::vector<Bytes>{NameRequest(FILE_FIND, "NEW.BIN"), kClose,
                                          NameRequest(FILE_CREATE, "NEW.BIN"), WriteRequest(data, 0, 50),
                                          WriteRequest(data, 50, 1), kClose}));
    EXPECT_EQ(instrument->Files().at("NEW.BIN"), data);
}

// Either fault hits the create, because the file is new and the find needs no read. The write must
// give up there: no data, no progress and no further close.
TEST_F(FileServiceSimTest, UnansweredCreateMeansNoWritesAndNoClose) {
    // find 1, close 2, create 3
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silentAfter" : "shortAnswer");
        ch.Reset();
        sim::SimFaults faults;
        (silent ? faults.silentAfter : faults.shortAnswer) = 3;
        Plug(faults);
        testing::RecordingHost host;
        const Bytes data = Pattern(70, 1);
        EXPECT_FALSE(WriteInstrumentFile(ch, "C.BIN", data.data(), 70, &host));
        const auto sent = Sent();
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent.back(), NameRequest(FILE_CREATE, "C.BIN"));
        EXPECT_TRUE(host.Progress().empty());
    }
}

TEST_F(FileServiceSimTest, InstrumentFallingSilentMidFileStillGetsTheClose) {
    sim::SimFaults faults;
    // The number names the first request left unanswered. Request 5 is the second chunk, so the
    // last 20 bytes are never sent, but the close still follows as request 6.
    faults.silentAfter = 5;  // find, close, create, write 1, then silent from write 2
    Plug(faults);
    const Bytes data = Pattern(120, 1);
    // The wait is measured on the fixture's own clock, as the difference of two tick counts.
    const std::uint32_t before = clock.GetTickCount();
    EXPECT_FALSE(WriteInstrumentFile(ch, "S.BIN", data.data(), 120, nullptr));
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[4], WriteRequest(data, 50, 50));
    EXPECT_EQ(sent[5], kClose);
    EXPECT_EQ(sent[5].size(), 3u);
    // Two unanswered exchanges, each waiting out its read limit on the clock.
    EXPECT_GE(clock.GetTickCount() - before, 2000u);
}

}  // namespace
}  // namespace galyx
