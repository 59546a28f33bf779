/*
 * Tests listing and writing of instrument files over a scripted link, with an in-memory store
 * giving the answers. The link records the outgoing requests in order, and most checks compare
 * that record byte for byte with requests built independently. Faults are set on the store by
 * request number, so a test must know which requests come before the one it wants to fail. SetUp
 * opens the channel and attaches the store to its link; tests that loop over faults repeat these
 * steps for each pass.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/Messages.h"
#include "protocol/ExpectedRequests.h"
#include "protocol/FileService.h"
#include "protocol/MiniStore.h"
#include "protocol/RecordingHost.h"
#include "protocol/ScriptedLink.h"
#include "usb/CommandChannel.h"

namespace galyx {
namespace {

using testing::Bytes;

using testing::kClose;
using testing::kReadNext;
using testing::NameRequest;
using testing::WriteRequest;

// The odd step of 7 keeps values from repeating within 256 bytes, so chunks from different offsets
// of a test file cannot be mistaken for one another.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// A listing of `size` bytes made of names, for the chunking checks.
std::string ListingOf(std::size_t size) {
    // The number in each name is its offset, which keeps the names distinct. For 120 bytes the
    // loop builds NAME0.BIN, NAME10.BIN, NAME21.BIN and so on up to 121 bytes, and the cut then
    // removes just the last line feed. Other sizes may cut a name short.
    std::string s;
    while (s.size() < size) s += "NAME" + std::to_string(s.size() % 10000) + ".BIN\n";
    return s.substr(0, size);
}

class FileServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ch.Reset();
        link = testing::OpenScriptedChannel(ch);
        // The store answers through the link, so it can be attached only once the open has
        // returned one.
        store.Attach(*link);
    }
    void TearDown() override {
        // A request that the store recorded as a violation fails the test here, even when the
        // test's own checks passed.
        EXPECT_TRUE(store.violations.empty()) << store.violations.front();
        ch.Reset();
    }
    CommandChannel ch;
    // Held by the fixture too, so the recorded writes can still be read after a test closes the
    // channel.
    std::shared_ptr<testing::ScriptedLink> link;
    testing::MiniStore store;
};

TEST_F(FileServiceTest, ListingOf120BytesIsReadAs52_52_22) {
    store.listingOverride = ListingOf(120);
    std::vector<std::string> names;
    ListInstrumentFiles(ch, names, "*.*");
    ASSERT_EQ(link->writes.size(), 5u);
    EXPECT_EQ(link->writes[0], NameRequest(FILE_FIND, "*.*"));
    EXPECT_EQ(link->writes[1], kReadNext);
    EXPECT_EQ(link->writes[2], kReadNext);
    EXPECT_EQ(link->writes[3], kReadNext);
    EXPECT_EQ(link->writes[4], kClose);
    // The expected names come from the whole listing. NAME43.BIN spans the chunk border at byte
    // 50, so the service must join the chunks before it splits them into names.
    std::vector<std::string> expectedNames = SplitListing(*store.listingOverride);
    EXPECT_EQ(names, expectedNames);
}

TEST_F(FileServiceTest, ReadNextAsksForChunkPlusTwo) {
    // Watch the lengths asked for on each read by recording expectedLength
    // as each request goes out.
    std::vector<int> expected;
    store.listingOverride = ListingOf(120);
    // The copy is needed because the next statement replaces the responder; the wrapper calls the
    // copy to get the store's answer. Unanswered requests add nothing to the list.
    auto inner = link->responder;
    link->responder = [&expected, inner](const Bytes& r) {
        auto a = inner(r);
        if (a) expected.push_back(static_cast<int>(a->size()));
        return a;
    };
    std::vector<std::string> names;
    ListInstrumentFiles(ch, names, "*.*");
    // The find answer has 4 bytes, each read has its data plus 2 (50 + 2, 50 + 2, 20 + 2), and the
    // close has 2.
    EXPECT_EQ(expected, (std::vector<int>{4, 52, 52, 22, 2}));
    EXPECT_EQ(ch.expectedLength, 2);
}

struct ListingCase {
    const char* label;
    std::string pattern;
    std::optional<std::string> listing;  // announced listing, or the store's own
    int shortAnswerAt;                   // request number answered one byte short
    std::string sentPattern;
    std::vector<std::string> names;
    // The find, one read for each started chunk of 50 bytes, and the close. It is 3 for a short
    // listing and 2 when the listing is empty or the find answer is short.
    std::size_t requests;
};

TEST_F(FileServiceTest, ListingEdgeCases) {
    const std::string cyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // Привет
    // Trimming also covers the no-break space and the ideographic space. The limit of 12 counts
    // characters: the six Cyrillic letters take 12 bytes in UTF-8, yet six Latin letters still fit
    // after them.
    const ListingCase cases[] = {
        {"empty pattern", "", std::string("A.TXT\nB.TXT"), 0, "*.*", {"A.TXT", "B.TXT"}, 3},
        {"blank pattern", " \t\xC2\xA0\xE3\x80\x80 ", std::string("A.TXT"), 0, "*.*", {"A.TXT"}, 3},
        {"trimmed", "  FWV.txt\r\n", std::string("FWV.txt"), 0, "FWV.txt", {"FWV.txt"}, 3},
        {"13 characters cut to 12", "ABCDEFGHIJKLM", std::string(""), 0, "ABCDEFGHIJKL", {}, 2},
        {"12 characters, not bytes",
         cyrillic + "ABCDEFGH",
         std::string(""),
         0,
         "\xCF\xF0\xE8\xE2\xE5\xF2"
         "ABCDEF",
         {},
         2},
        {"two line feeds", "*.*", std::string("ONE.BIN\n\nTWO.BIN"), 0, "*.*", {"ONE.BIN", "TWO.BIN"}, 3},
        {"trailing line feed",
         "*.*",
         std::string("ONE.BIN\n\nTWO.BIN\n"),
         0,
         "*.*",
         {"ONE.BIN", "TWO.BIN"},
         3},
        {"leading line feed", "*.*", std::string("\nONE.BIN\nTWO.BIN"), 0, "*.*", {"ONE.BIN", "TWO.BIN"}, 3},
        {"carriage return kept",
         "*.*",
         std::string("ONE.BIN\r\nTWO.BIN\r\n"),
         0,
         "*.*",
         {"ONE.BIN\r", "TWO.BIN\r"},
         3},
        {"listing in the code page",
         "*.*",
         std::string("\xCF\xF0\xE8\xE2\xE5\xF2\n"),
         0,
         "*.*",
         {cyrillic},
         3},
        {"nothing matches", "X.BIN", std::string(""), 0, "X.BIN", {}, 2},
        {"short find answer", "*.*", std::string("A.TXT"), 1, "*.*", {}, 2},
        {"short read answer discards all", "*.*", ListingOf(120), 3, "*.*", {}, 4},
        {"short last read answer", "*.*", ListingOf(120), 4, "*.*", {}, 5},
    };
    for (const ListingCase& c : cases) {
        SCOPED_TRACE(c.label);
        ch.Reset();
        link = testing::OpenScriptedChannel(ch);
        // A new store clears the files, the faults and the request count of the previous case; it
        // must then be attached to the new link.
        store = testing::MiniStore{};
        store.Attach(*link);
        store.listingOverride = c.listing;
        store.shortAnswer = c.shortAnswerAt;
        // An entry from before must not survive, whether the listing succeeds, is empty or breaks
        // off.
        std::vector<std::string> names{"left over"};
        ListInstrumentFiles(ch, names, c.pattern);
        // A failed read drops the names already received: with request 3 or 4 cut short, the
        // earlier chunks are discarded as well.
        EXPECT_EQ(names, c.names);
        ASSERT_EQ(link->writes.size(), c.requests);
        EXPECT_EQ(link->writes.front(), NameRequest(FILE_FIND, c.sentPattern));
        EXPECT_EQ(link->writes.back(), kClose);  // every listing is closed
    }
}

TEST_F(FileServiceTest, FindZeroesBuffersFirst) {
    // Both buffers start dirty, so the zeros checked below can only come from the service.
    std::fill(std::begin(ch.commandBuffer), std::end(ch.commandBuffer), 0xEE);
    std::fill(std::begin(ch.answerBuffer), std::end(ch.answerBuffer), 0xEE);
    // With no answer even to the find, nothing from the instrument lands in the answer buffer, and
    // its cleared state stays visible. The close is sent all the same and overwrites just the
    // first three command bytes.
    store.silentAfter = 1;
    std::vector<std::string> names;
    ListInstrumentFiles(ch, names, "A.B");
    const std::uint8_t* b = ch.commandBuffer;
    // After the close: A0 03 A4, then the find's NUL-padded name, then zeros.
    EXPECT_EQ(Bytes(b, b + 10), (Bytes{0xA0, 0x03, 0xA4, 'A', '.', 'B', 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(b + 10, b + 64), Bytes(54, 0));
    EXPECT_EQ(Bytes(ch.answerBuffer, ch.answerBuffer + 64), Bytes(64, 0));
}

TEST_F(FileServiceTest, ListingOnClosedChannelSendsNothing) {
    ch.CloseChannel();
    std::vector<std::string> names{"x"};
    ListInstrumentFiles(ch, names, "*.*");
    // The list is emptied even though no request could be sent.
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(link->writes.empty());
}

// The find reports an entry, so the old file is deleted before the create. The lookup's own close
// comes before the delete, and a second close ends the write.
TEST_F(FileServiceTest, Write120ByteFileOverExistingOne) {
    store.files["DATA.BIN"] = Bytes(7, 1);
    testing::RecordingHost host;
    const Bytes data = Pattern(120, 3);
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
    EXPECT_EQ(link->writes, expected);
    // Three header bytes come before the data: 50 + 3 for a full chunk, 20 + 3 for the last one.
    // The close is the header alone.
    EXPECT_EQ(link->writes[5].size(), 53u);
    EXPECT_EQ(link->writes[7].size(), 23u);
    EXPECT_EQ(link->writes.back().size(), 3u);
    EXPECT_EQ(host.Progress(), (std::vector<std::uintptr_t>{50, 50, 20}));
    EXPECT_EQ(store.files["DATA.BIN"], data);
}

TEST_F(FileServiceTest, WriteNewFileSendsNoDelete) {
    // Another file in the store must neither trigger a delete nor change.
    store.files["OTHER.BIN"] = Bytes(3, 9);
    // Exactly one chunk: no empty write may follow it.
    const Bytes data = Pattern(50, 11);
    EXPECT_TRUE(WriteInstrumentFile(ch, "NEW.BIN", data.data(), 50, nullptr));
    const std::vector<Bytes> expected = {NameRequest(FILE_FIND, "NEW.BIN"), kClose,
                                         NameRequest(FILE_CREATE, "NEW.BIN"), WriteRequest(data, 0, 50),
                                         kClose};
    EXPECT_EQ(link->writes, expected);
    EXPECT_EQ(store.files["NEW.BIN"], data);
    EXPECT_EQ(store.files["OTHER.BIN"], Bytes(3, 9));
}

TEST_F(FileServiceTest, ProgressIsPostedBeforeEachChunkGoesOut) {
    const Bytes data = Pattern(60, 1);
    std::size_t writesAtPost[2] = {};
    int posts = 0;
    testing::RecordingHost counting;
    counting.onPost = [&](std::uint32_t msg) {
        // The bound protects the array. A surplus post would leave the count at 2, but the
        // comparison of the progress list at the end would catch it.
        if (msg == WM_UPDATE_PROGRESS && posts < 2) writesAtPost[posts++] = link->writes.size();
    };
    EXPECT_TRUE(WriteInstrumentFile(ch, "P.BIN", data.data(), 60, &counting));
    ASSERT_EQ(posts, 2);
    EXPECT_EQ(writesAtPost[0], 3u);  // find, close, create went out; chunk 1 not yet
    // The first chunk has gone out by the second post, which makes four requests.
    EXPECT_EQ(writesAtPost[1], 4u);
    EXPECT_EQ(counting.Progress(), (std::vector<std::uintptr_t>{50, 10}));
}

TEST_F(FileServiceTest, UnansweredCreateMeansNoWritesAndNoClose) {
    // A short answer and no answer at all must have the same effect, so both run through the same
    // checks on a fresh channel and store.
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "short answer");
        ch.Reset();
        link = testing::OpenScriptedChannel(ch);
        store = testing::MiniStore{};
        store.Attach(*link);
        // Request 3 is the create (find, close, create).
        (silent ? store.silentAfter : store.shortAnswer) = 3;
        testing::RecordingHost host;
        const Bytes data = Pattern(80, 5);
        EXPECT_FALSE(WriteInstrumentFile(ch, "C.BIN", data.data(), 80, &host));
        ASSERT_EQ(link->writes.size(), 3u);
        EXPECT_EQ(link->writes.back(), NameRequest(FILE_CREATE, "C.BIN"));
        // Progress is posted just before a chunk is sent, and no chunk was reached.
        EXPECT_TRUE(host.Progress().empty());
    }
}

TEST_F(FileServiceTest, WriteThatBreaksOffStillCloses) {
    // find, close, create, write 1, write 2 (unanswered), close (unanswered)
    store.silentAfter = 5;
    testing::RecordingHost host;
    const Bytes data = Pattern(130, 2);
    EXPECT_FALSE(WriteInstrumentFile(ch, "B.BIN", data.data(), 130, &host));
    ASSERT_EQ(link->writes.size(), 6u);
    EXPECT_EQ(link->writes[4], WriteRequest(data, 50, 50));
    EXPECT_EQ(link->writes[5], kClose);
    // The failed chunk was already counted.
    EXPECT_EQ(host.Progress(), (std::vector<std::uintptr_t>{50, 50}));
}

// All the data was acknowledged here, but success also depends on the answer to the last close.
TEST_F(FileServiceTest, UnacknowledgedFinalCloseFailsTheWrite) {
    store.silentAfter = 5;  // find, close, create, write, close
    const Bytes data = Pattern(10, 2);
    EXPECT_FALSE(WriteInstrumentFile(ch, "B.BIN", data.data(), 10, nullptr));
    EXPECT_EQ(link->writes.size(), 5u);
    EXPECT_EQ(link->writes.back(), kClose);
}

// A null pointer is acceptable with size 0, because there is no chunk to copy. The create is
// followed directly by the close, which leaves an empty file.
TEST_F(FileServiceTest, EmptyFileIsCreatedAndClosed) {
    EXPECT_TRUE(WriteInstrumentFile(ch, "E.BIN", nullptr, 0, nullptr));
    const std::vector<Bytes> expected = {NameRequest(FILE_FIND, "E.BIN"), kClose,
                                         NameRequest(FILE_CREATE, "E.BIN"), kClose};
    EXPECT_EQ(link->writes, expected);
    ASSERT_TRUE(store.files.count("E.BIN"));
    EXPECT_TRUE(store.files["E.BIN"].empty());
}

TEST_F(FileServiceTest, DestroyedWindowGetsNoProgressButFileIsWritten) {
    testing::RecordingHost host;
    // Without a window no message is posted, but the result of the write must not depend on that.
    host.windowExists = false;
    const Bytes data = Pattern(75, 4);
    EXPECT_TRUE(WriteInstrumentFile(ch, "W.BIN", data.data(), 75, &host));
    EXPECT_TRUE(host.posted.empty());
    EXPECT_EQ(store.files["W.BIN"], data);
}

TEST_F(FileServiceTest, DeleteAndCreateUseTheNameUnchanged) {
    // The find is trimmed and cut; delete and create carry the name as given.
    const std::string name = " LONGFILENAME.BIN";
    // The override makes the find report an entry, so the delete is sent and its name can be
    // checked.
    store.listingOverride = "LONGFILENAME";
    const Bytes data = Pattern(1, 4);
    WriteInstrumentFile(ch, name, data.data(), 1, nullptr);
    ASSERT_GE(link->writes.size(), 5u);
    // The leading space is trimmed first, then LONGFILENAME.BIN is cut to its first 12 characters.
    EXPECT_EQ(link->writes[0], NameRequest(FILE_FIND, "LONGFILENAME"));
    // Index 3, because the find, one read and the close come before the delete.
    EXPECT_EQ(link->writes[3], NameRequest(FILE_DELETE, name));
    EXPECT_EQ(link->writes[4], NameRequest(FILE_CREATE, name));
}

TEST_F(FileServiceTest, NameTooLongForTheRequestIsRefusedWithoutAnyRequest) {
    const Bytes data = Pattern(5, 4);
    // A name request takes the name plus 4 bytes, so 61 characters would need 65, one more than
    // the 64-byte limit.
    EXPECT_FALSE(WriteInstrumentFile(ch, std::string(61, 'N'), data.data(), 5, nullptr));
    // The explicit length keeps the NUL inside the string. Such a name is refused, as on the wire
    // the NUL marks its end.
    EXPECT_FALSE(WriteInstrumentFile(ch, std::string("A\0B", 3), data.data(), 5, nullptr));
    EXPECT_TRUE(link->writes.empty());
    // 60 bytes still fit: 64-byte request with its NUL.
    EXPECT_TRUE(WriteInstrumentFile(ch, std::string(60, 'N'), data.data(), 5, nullptr));
    // Index 2 is the create, since the store holds no such file and the find is followed directly
    // by the close.
    EXPECT_EQ(link->writes[2].size(), 64u);
}

TEST_F(FileServiceTest, WriteOnClosedChannelSendsNothing) {
    ch.CloseChannel();
    const Bytes data = Pattern(5, 4);
    // A closed channel is reported as failure before even the find goes out.
    EXPECT_FALSE(WriteInstrumentFile(ch, "A.BIN", data.data(), 5, nullptr));
    EXPECT_TRUE(link->writes.empty());
}

// Only line feeds separate entries, and empty ones are dropped, so leading, doubled and trailing
// line feeds add nothing. Carriage returns and NUL bytes stay part of the entry.
TEST(SplitListingTest, Table) {
    struct Case {
        std::string listing;
        std::vector<std::string> entries;
    };
    const Case cases[] = {
        {"", {}},
        {"\n", {}},
        {"\n\n\n", {}},
        {"A", {"A"}},
        {"A\nB", {"A", "B"}},
        {"A\n\nB\n", {"A", "B"}},
        {"\nA\r\n\rB", {"A\r", "\rB"}},
        {std::string("A\0B\nC", 5), {std::string("A\0B", 3), "C"}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitListing(c.listing), c.entries) << c.listing;
}

}  // namespace
}  // namespace galyx
