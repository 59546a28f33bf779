/*
 * Runs the push worker against an in-memory file store and checks what reaches the instrument, in
 * which order, and what the context and host hold afterwards. The fixture stages files with their
 * digests, and the worker sends them through the channel to the scripted link, which the store
 * answers. Link, host and tick source write to one shared journal, which makes the order of steps
 * across them testable. Failure tests change a staged file or make the store go silent or answer
 * short, then require a failure event, a closed channel and no restart.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>

#include "common/FailureCauses.h"
#include "common/Messages.h"
#include "protocol/FileService.h"
#include "protocol/MiniStore.h"
#include "protocol/PushWorker.h"
#include "protocol/RecordingHost.h"
#include "protocol/ScriptedLink.h"
#include "support/StagedDigests.h"
#include "usb/CommandChannel.h"

namespace galyx {
namespace {

using testing::Bytes;
namespace fs = std::filesystem;

const Bytes kRestart{0xB0, 0x02};

// Records the update state at the moment the clock is read, so the journal shows how the two are
// ordered. Both pointers must be set before the first call, as they are used without a check.
class JournalTicks final : public ITickSource {
public:
    std::vector<std::string>* journal = nullptr;
    const std::atomic<int>* state = nullptr;
    std::uint32_t now = 0xFFFFFF00u;  // near the wrap, as a real counter may be
    std::uint32_t GetTickCount() override {
        journal->push_back("tick state " + std::to_string(state->load()));
        return now;
    }
};

// Multiplying by 31 alone would repeat every 256 bytes; i / 256 shifts each block. With seed 1,
// byte 0 is 1 and byte 256 is 0.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed ^ (i * 31 + i / 256));
    return b;
}

// The name starts after the command, length and subcommand bytes and ends at a zero or at the end
// of the request. On a write request the same bytes are file data, so the result is a name only
// for requests that carry one.
std::string NameInRequest(const Bytes& r) {
    std::string name;
    for (std::size_t i = 3; i < r.size() && r[i] != 0; ++i) name.push_back(static_cast<char>(r[i]));
    return name;
}

class PushWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ch.Reset();
        ctx.updateState = PushingFiles;
        // The counter separates tests within one process, and the random number separates
        // processes running at the same time.
        static std::atomic<int> counter{0};
        work = fs::temp_directory_path() /
               ("galyx-push-" + std::to_string(std::random_device{}()) + "-" +
                std::to_string(counter++) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(work);
        fs::create_directories(work / "gaLyxFiles");
        link = testing::OpenScriptedChannel(ch);
        // The responder points at this fixture's store, so the link must not be used after the
        // fixture is gone.
        store.Attach(*link);
        link->journal = &journal;
        host.journal = &journal;
        ticks.journal = &journal;
        ticks.state = &ctx.updateState;
        ctx.channel = &ch;
        ctx.loop = &host;
        // As the controller does at the hand-over: the bar starts again at 0.
        ctx.atHandOver = [this] { host.SetProgressPos(0); };
        ctx.ticks = &ticks;
        ctx.manifest.workFolder = work;
        ctx.manifest.bundleVersion = 0x1003E;
        ctx.instrumentVersion = 0x10032;
    }
    void TearDown() override {
        // Applies the store's protocol checks to each test of this fixture. The streamed text is
        // evaluated only when the expectation fails, so front() is not reached on an empty list.
        EXPECT_TRUE(store.violations.empty()) << store.violations.front();
        ch.Reset();
        fs::remove_all(work);
    }

    void Stage(const std::string& name, const Bytes& contents) {
        // Names are UTF-8. Building the path from char8_t makes that explicit; a plain char string
        // would be read in the system code page on Windows.
        const std::u8string u8(name.begin(), name.end());
        std::ofstream out(work / "gaLyxFiles" / fs::path(u8), std::ios::binary);
        out.write(reinterpret_cast<const char*>(contents.data()),
                  static_cast<std::streamsize>(contents.size()));
        ctx.manifest.payloadNames.push_back(name);
        ctx.manifest.payloadDigests.push_back(test::DigestOf(contents));
        ctx.manifest.payloadTotal += static_cast<std::uint32_t>(contents.size());
    }

    bool Sent(const Bytes& request) const {
        return std::find(link->writes.begin(), link->writes.end(), request) != link->writes.end();
    }
    // Lists creates in the order sent, so it checks both which files were pushed and their
    // sequence.
    std::vector<std::string> NamesCreated() const {
        std::vector<std::string> names;
        for (const Bytes& w : link->writes)
            if (w.size() > 3 && w[0] == CMD_FILE && w[2] == FILE_CREATE) names.push_back(NameInRequest(w));
        return names;
    }
    // Looks at each file request and not just creates, so a find or delete for the name counts
    // too.
    bool AnyRequestNames(const std::string& name) const {
        for (const Bytes& w : link->writes)
            if (w.size() > 3 && w[0] == CMD_FILE && NameInRequest(w) == name) return true;
        return false;
    }

    fs::path work;
    std::vector<std::string> journal;
    std::shared_ptr<testing::ScriptedLink> link;
    testing::MiniStore store;
    testing::RecordingHost host;
    JournalTicks ticks;
    CommandChannel ch;
    UpdateContext ctx;
};

TEST_F(PushWorkerTest, WholePushLeavesEveryFileByteExactAndMarkerLast) {
    // The name is UTF-8 in the manifest but must reach the wire as Windows-1251, one byte per
    // letter: D0 A4, D0 BE, D0 BD become D4, EE, ED.
    const std::string cyrillic = "\xD0\xA4\xD0\xBE\xD0\xBD.bmp";  // Фон.bmp
    Stage("LAYOUT.BIN", Pattern(120, 1));
    Stage("EMPTY.BIN", {});
    Stage("BIG.BIN", Pattern(50 * 21 + 17, 2));
    Stage(cyrillic, Pattern(50, 3));
    Stage("ONE.TXT", Pattern(1, 4));
    store.files["LAYOUT.BIN"] = Pattern(9, 9);  // an older copy to replace

    PushWorkerProc(&ctx);

    EXPECT_EQ(store.files["LAYOUT.BIN"], Pattern(120, 1));
    EXPECT_EQ(store.files["BIG.BIN"], Pattern(50 * 21 + 17, 2));
    EXPECT_EQ(store.files["\xD4\xEE\xED.bmp"], Pattern(50, 3));
    EXPECT_EQ(store.files["ONE.TXT"], Pattern(1, 4));
    EXPECT_EQ(store.files["FWV.txt"], (Bytes{0x32, 0x01}));
    EXPECT_EQ(store.files.count("EMPTY.BIN"), 0u);
    EXPECT_FALSE(AnyRequestNames("EMPTY.BIN"));
    EXPECT_EQ(NamesCreated(),
              (std::vector<std::string>{"LAYOUT.BIN", "BIG.BIN", "\xD4\xEE\xED.bmp", "ONE.TXT", "FWV.txt"}));

    ASSERT_FALSE(link->writes.empty());
    EXPECT_EQ(link->writes.back(), kRestart);
    EXPECT_FALSE(ch.IsChannelOpen());
    EXPECT_EQ(ctx.updateState.load(), AwaitingBootloader);
    EXPECT_EQ(host.Events(), (std::vector<std::uintptr_t>{EV_RESTARTING}));
    const auto progress = host.Progress();
    // Progress messages carry increments, not positions. Here the payload is 120 + 0 + 1067 + 50 +
    // 1 = 1238 bytes, and the two-byte marker brings the sum to 1240.
    EXPECT_EQ(std::accumulate(progress.begin(), progress.end(), std::uintptr_t{0}),
              ctx.manifest.payloadTotal + 2u);
    EXPECT_EQ(ctx.phaseStartTick, ticks.now);
    EXPECT_EQ(ctx.timerId, host.timerToReturn);
}

TEST_F(PushWorkerTest, StepsAfterTheLastFileComeInOrder) {
    Stage("A.BIN", Pattern(3, 1));
    PushWorkerProc(&ctx);
    // The tick, the bar reset, the timer and the event all come before the two-byte restart
    // request, so the wait is already set up when the instrument goes away. The channel is closed
    // last.
    const std::vector<std::string> tail = {"tick state 2", "bar 0",       "timer 1 1000", "event 2",
                                           "write 2",      "close write", "close read"};
    ASSERT_GE(journal.size(), tail.size());
    EXPECT_EQ(
        std::vector<std::string>(journal.end() - static_cast<std::ptrdiff_t>(tail.size()), journal.end()),
        tail);
    // The bar reset and the timer were both run through the UI thread.
    EXPECT_EQ(host.uiThreadCalls, 2);
}

TEST_F(PushWorkerTest, NoMarkerWhenEitherVersionIsOnePointZero) {
    struct Case {
        FirmwareVersion bundle, instrument;
    };
    // Besides 0x10000 on either side, a bundle version of 0 must also suppress the marker.
    for (const Case c : {Case{0x1003E, 0x10000}, Case{0x10000, 0x10032}, Case{0, 0x10032}}) {
        SCOPED_TRACE(c.bundle);
        ch.Reset();
        link = testing::OpenScriptedChannel(ch);
        // Assigning in place keeps the store's address while clearing its files and counters; it
        // then has to be attached to the new link.
        store = testing::MiniStore{};
        store.Attach(*link);
        ctx.manifest.bundleVersion = c.bundle;
        ctx.instrumentVersion = c.instrument;
        ctx.manifest.payloadNames.clear();
        ctx.manifest.payloadDigests.clear();
        Stage("A.BIN", Pattern(3, 1));
        PushWorkerProc(&ctx);
        EXPECT_EQ(NamesCreated(), (std::vector<std::string>{"A.BIN"}));
        EXPECT_EQ(link->writes.back(), kRestart);
    }
}

TEST_F(PushWorkerTest, EmptyPayloadWritesOnlyTheMarker) {
    // With nothing staged the loop over files has no work, but both versions still call for the
    // marker, so it is written before the restart.
    PushWorkerProc(&ctx);
    EXPECT_EQ(NamesCreated(), (std::vector<std::string>{"FWV.txt"}));
    EXPECT_EQ(store.files["FWV.txt"], (Bytes{0x32, 0x01}));
    EXPECT_EQ(link->writes.back(), kRestart);
}

TEST_F(PushWorkerTest, ZeroLengthFileSendsNothingAtAll) {
    // Rules out the marker, so any request other than the restart would have come from the empty
    // file.
    ctx.instrumentVersion = 0x10000;
    Stage("EMPTY.BIN", {});
    PushWorkerProc(&ctx);
    EXPECT_EQ(link->writes, (std::vector<Bytes>{kRestart}));
    EXPECT_EQ(host.Events(), (std::vector<std::uintptr_t>{EV_RESTARTING}));
}

TEST_F(PushWorkerTest, MissingPayloadFileFailsThePushWithoutRestart) {
    // A good file stands before the missing one, so the failure is not just a matter of the first
    // entry.
    Stage("A.BIN", Pattern(3, 1));
    ctx.manifest.payloadNames.push_back("GONE.BIN");
    ctx.manifest.payloadDigests.push_back(test::DigestOf(Pattern(3, 1)));
    Stage("C.BIN", Pattern(3, 1));
    PushWorkerProc(&ctx);
    EXPECT_FALSE(Sent(kRestart));
    EXPECT_FALSE(ch.IsChannelOpen());
    EXPECT_EQ(host.Events(), (std::vector<std::uintptr_t>{EV_FAILED}));
    EXPECT_EQ(ctx.updateState.load(), PushingFiles);
    EXPECT_EQ(ctx.timerId, 0u);
    // The bar reset and the timer go through the UI thread, so zero calls means the hand-over was
    // not reached.
    EXPECT_EQ(host.uiThreadCalls, 0);
    EXPECT_EQ(store.files.count("FWV.txt"), 0u);
}

// A staged file that no longer holds what staging wrote (replaced by another
// user, rewritten by a virus scanner or a sync tool, emptied) fails the push
// before the first request: nothing reaches the instrument.
TEST_F(PushWorkerTest, AStagedFileThatChangedFailsThePushBeforeAnyRequest) {
    struct Case {
        const char* what;
        Bytes now;
    };
    // Each case defeats a weaker check. Equal size defeats a size comparison, the emptied file
    // could pass for one that is skipped as empty, and the grown one keeps the original 30 bytes
    // and adds one.
    const Case cases[] = {
        {"other bytes of the same size", Pattern(30, 7)},
        {"emptied", {}},
        {"grown", Pattern(31, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ch.Reset();
        link = testing::OpenScriptedChannel(ch);
        store = testing::MiniStore{};
        store.Attach(*link);
        // Events pile up in the host across cases, so without this the second case would see two
        // failures.
        host.posted.clear();
        ctx.manifest.payloadNames.clear();
        ctx.manifest.payloadDigests.clear();
        ctx.failureCause.clear();
        Stage("A.BIN", Pattern(300, 1));
        Stage("B.BIN", Pattern(30, 2));
        Stage("C.BIN", Pattern(40, 3));
        // The temporary stream closes at the end of this statement, so the new contents are on
        // disk before the worker reads them.
        std::ofstream(work / "gaLyxFiles" / "B.BIN", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(c.now.data()), static_cast<std::streamsize>(c.now.size()));
        PushWorkerProc(&ctx);
        EXPECT_TRUE(link->writes.empty()) << link->writes.size() << " requests sent";
        EXPECT_EQ(host.Events(), (std::vector<std::uintptr_t>{EV_FAILED}));
        EXPECT_EQ(ctx.failureCause, causes::FileChanged("B.BIN"));
        // Spells out the text as well, since the comparison above would still hold if the shared
        // wording changed.
        EXPECT_EQ(ctx.failureCause, "The update file \"B.BIN\" in the work folder changed after it was unpacked.");
        EXPECT_FALSE(ch.IsChannelOpen());
        EXPECT_EQ(ctx.updateState.load(), PushingFiles);
    }
}

// The image is read when programming begins, after the restart: checked
// before the push too, so a changed one never leaves the instrument in its
// bootloader.
TEST_F(PushWorkerTest, AChangedImageFailsThePushBeforeAnyRequest) {
    Stage("A.BIN", Pattern(30, 1));
    const std::string image = ":0400000001020304F2\n:00000001FF\n";
    ctx.manifest.imagePath = work / "fw.hex";
    std::ofstream(ctx.manifest.imagePath, std::ios::binary) << image;
    ctx.manifest.imageDigest = test::DigestOf(Bytes(image.begin(), image.end()));
    // The replacement is well-formed Intel HEX: its data record sums to 0x33C, and 0x100 - 0x3C
    // gives the checksum C4. Only the digest can tell it from the staged image.
    std::ofstream(ctx.manifest.imagePath, std::ios::binary | std::ios::trunc) << ":04000000DEADBEEFC4\n:00000001FF\n";
    PushWorkerProc(&ctx);
    EXPECT_TRUE(link->writes.empty());
    EXPECT_EQ(host.Events(), (std::vector<std::uintptr_t>{EV_FAILED}));
    EXPECT_EQ(ctx.failureCause,
              "The firmware image \"fw.hex\" in the work folder changed after it was unpacked.");
}

// Each file is read and checked again when its turn comes: one that changes
// while an earlier one is being sent is not sent, and nothing follows it.
TEST_F(PushWorkerTest, AFileThatChangesDuringThePushIsNotSent) {
    Stage("A.BIN", Pattern(300, 1));
    Stage("B.BIN", Pattern(30, 2));
    bool changed = false;
    // The first progress message is posted while A.BIN is being sent, after the check of the whole
    // payload has passed. Swapping B.BIN then leaves only the second check, made at the file's own
    // turn, to catch it.
    host.onPost = [&](std::uint32_t msg) {
        if (msg != WM_UPDATE_PROGRESS || changed) return;
        changed = true;
        std::ofstream(work / "gaLyxFiles" / "B.BIN", std::ios::binary | std::ios::trunc) << "swapped in";
    };
    PushWorkerProc(&ctx);
    EXPECT_TRUE(changed);
    EXPECT_EQ(store.files["A.BIN"], Pattern(300, 1));
    EXPECT_FALSE(AnyRequestNames("B.BIN"));
    EXPECT_EQ(NamesCreated(), (std::vector<std::string>{"A.BIN"}));
    EXPECT_FALSE(Sent(kRestart));
    EXPECT_EQ(ctx.failureCause, causes::FileChanged("B.BIN"));
}

TEST_F(PushWorkerTest, InstrumentFallingSilentMidFileFailsThePushWithoutRestart) {
    // Requests: find, close, create, write 1, write 2 ... silent from write 3.
    Stage("A.BIN", Pattern(300, 1));
    Stage("B.BIN", Pattern(30, 2));
    // The store starts empty, so there is no old copy to delete and write 3 is request 6. The
    // close that follows is also unanswered, but it must still be sent.
    store.silentAfter = 6;
    PushWorkerProc(&ctx);
    EXPECT_FALSE(Sent(kRestart));
    EXPECT_FALSE(ch.IsChannelOpen());
    EXPECT_EQ(host.Events(), (std::vector<std::uintptr_t>{EV_FAILED}));
    EXPECT_EQ(ctx.updateState.load(), PushingFiles);
    // The broken file was closed; nothing after it was attempted.
    EXPECT_EQ(link->writes.back(), (Bytes{0xA0, 0x03, 0xA4}));
    EXPECT_FALSE(AnyRequestNames("B.BIN"));
}

TEST_F(PushWorkerTest, FailedMarkerFailsThePush) {
    Stage("A.BIN", Pattern(3, 1));
    // A.BIN: find, close, create, write, close = 5; the marker's create is 8.
    store.shortAnswer = 8;
    PushWorkerProc(&ctx);
    EXPECT_FALSE(Sent(kRestart));
    EXPECT_EQ(host.Events(), (std::vector<std::uintptr_t>{EV_FAILED}));
}

TEST_F(PushWorkerTest, RunsOnItsOwnThread) {
    Stage("A.BIN", Pattern(77, 1));
    std::thread worker(PushWorkerProc, &ctx);
    // Joining first makes the worker's changes to the store and the link visible here without any
    // locking.
    worker.join();
    EXPECT_EQ(store.files["A.BIN"], Pattern(77, 1));
    EXPECT_EQ(link->writes.back(), kRestart);
}

}  // namespace
}  // namespace galyx
