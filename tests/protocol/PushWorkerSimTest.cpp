// A whole push against the simulated instrument, from a staged work folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/Messages.h"
#include "protocol/PushWorker.h"
#include "protocol/RecordingHost.h"
#include "protocol/SimFixture.h"
#include "support/StagedDigests.h"

namespace galyx {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;
const Bytes kRestart{0xB0, 0x02};

// The multiplier alone would repeat every 256 bytes; the i / 7 term breaks that, so a lost,
// repeated or swapped stretch of a file shows up. Different seeds differ at each position.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed ^ (i * 29 + i / 7));
    return b;
}

// Runs the worker directly on the test's thread with a context wired to the simulated channel, a
// recording host and a real work folder. A test plugs the instrument in, stages files, calls the
// worker, then reads the instrument's files, the requests sent, the host's events and the final
// state.
class PushWorkerSimTest : public testing::SimChannelTest {
protected:
    void SetUp() override {
        SimChannelTest::SetUp();
        ctx.updateState = PushingFiles;
        // The object's address and the test's name keep folders of different tests apart; anything
        // left by an earlier run under the same name is removed before use.
        work = fs::temp_directory_path() /
               ("galyx-push-sim-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(work);
        fs::create_directories(work / "gaLyxFiles");
        ctx.channel = &ch;
        ctx.loop = &host;
        ctx.ticks = &clock;
        ctx.manifest.workFolder = work;
        // Neither version is 0x10000, so a successful push writes the FWV.txt marker unless a test
        // changes one of them.
        ctx.manifest.bundleVersion = 0x1003E;
        ctx.instrumentVersion = 0x10032;
    }
    void TearDown() override {
        SimChannelTest::TearDown();
        fs::remove_all(work);
    }
    // Names and digests are parallel lists, so both must grow together. The digest is taken from
    // the intended contents, not read back from disk.
    void Stage(const std::string& name, const Bytes& contents) {
        std::ofstream out(work / "gaLyxFiles" / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(contents.data()),
                  static_cast<std::streamsize>(contents.size()));
        ctx.manifest.payloadNames.push_back(name);
        ctx.manifest.payloadDigests.push_back(test::DigestOf(contents));
        ctx.manifest.payloadTotal += static_cast<std::uint32_t>(contents.size());
    }
    bool RestartSent() {
        // Keeping one copy makes both iterators below belong to the same container.
        const auto sent = Sent();
        return std::find(sent.begin(), sent.end(), kRestart) != sent.end();
    }

    fs::path work;
    testing::RecordingHost host;
    UpdateContext ctx;
};

TEST_F(PushWorkerSimTest, WholePushLeavesEveryFileByteExactAndMarkerLast) {
    Plug();
    // A shorter old copy is already on the instrument; the push must replace it and not append to
    // it.
    instrument->PutFile("SCREEN1.LAY", Bytes(5, 1));
    Stage("SCREEN1.LAY", Pattern(320, 1));
    Stage("EMPTY.TXT", {});
    // 363 bytes: seven full stretches of 50 and a tail of 13. LANG.TXT below is exactly 50, the
    // boundary case.
    Stage("BUTTON.BMP", Pattern(50 * 7 + 13, 2));
    Stage("LANG.TXT", Pattern(50, 3));
    PushWorkerProc(&ctx);

    const auto files = instrument->Files();
    EXPECT_EQ(files.at("SCREEN1.LAY"), Pattern(320, 1));
    EXPECT_EQ(files.at("BUTTON.BMP"), Pattern(50 * 7 + 13, 2));
    EXPECT_EQ(files.at("LANG.TXT"), Pattern(50, 3));
    // The marker holds the instrument's version from before the push, 0x10032, as 0x32 then 0x01,
    // and not the bundle's 0x1003E.
    EXPECT_EQ(files.at("FWV.txt"), (Bytes{0x32, 0x01}));
    EXPECT_EQ(files.count("EMPTY.TXT"), 0u);

    // FWV.txt is the last file written, and the restart the last request.
    const auto sent = Sent();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent.back(), kRestart);
    const Bytes markerWrite{0xA0, 0x05, 0xA5, 0x32, 0x01};
    // The last three requests are the marker's write, its close and the restart, hence the third
    // from the end.
    EXPECT_EQ(sent[sent.size() - 3], markerWrite);
    EXPECT_FALSE(ch.IsChannelOpen());
    EXPECT_EQ(host.Events(), (std::vector<std::uintptr_t>{EV_RESTARTING}));
    EXPECT_EQ(ctx.updateState.load(), AwaitingBootloader);
}

TEST_F(PushWorkerSimTest, NoMarkerWhenEitherVersionIsOnePointZero) {
    struct Case {
        FirmwareVersion bundle, instrument;
    };
    for (const Case c : {Case{0x1003E, 0x10000}, Case{0x10000, 0x10032}}) {
        // The previous push closed the channel, so each case resets it and plugs in again.
        ch.Reset();
        Plug();
        ctx.manifest.bundleVersion = c.bundle;
        ctx.instrumentVersion = c.instrument;
        ctx.manifest.payloadNames.clear();
        ctx.manifest.payloadDigests.clear();
        Stage("A.BIN", Pattern(3, 1));
        PushWorkerProc(&ctx);
        EXPECT_EQ(instrument->Files().count("FWV.txt"), 0u) << c.bundle << " " << c.instrument;
        EXPECT_EQ(Sent().back(), kRestart);
    }
}

TEST_F(PushWorkerSimTest, ZeroLengthFileSendsNothingNotEvenAFind) {
    Plug();
    // Suppresses the marker, which leaves the restart as the only request a push of one empty file
    // may send.
    ctx.instrumentVersion = 0x10000;
    Stage("EMPTY.TXT", {});
    PushWorkerProc(&ctx);
    EXPECT_EQ(Sent(), (std::vector<Bytes>{kRestart}));
}

TEST_F(PushWorkerSimTest, MissingPayloadFileFailsWithoutRestart) {
    Plug();
    // Listed with a digest but not written to disk. B.BIN is intact, yet it must not be sent
    // either.
    ctx.manifest.payloadNames.push_back("GONE.BIN");
    ctx.manifest.payloadDigests.push_back(test::DigestOf(Pattern(3, 1)));
    Stage("B.BIN", Pattern(3, 1));
    PushWorkerProc(&ctx);
    EXPECT_FALSE(RestartSent());
    EXPECT_TRUE(Sent().empty());
    EXPECT_FALSE(ch.IsChannelOpen());
    EXPECT_EQ(host.Events(), (std::vector<std::uintptr_t>{EV_FAILED}));
    EXPECT_EQ(ctx.updateState.load(), PushingFiles);
}

TEST_F(PushWorkerSimTest, PushFailingMidFileEndsWithFailureWithoutRestart) {
    sim::SimFaults faults;
    faults.silentAfter = 7;  // the third chunk of the first file
    Plug(faults);
    Stage("A.BIN", Pattern(400, 1));
    Stage("B.BIN", Pattern(400, 2));
    PushWorkerProc(&ctx);
    EXPECT_FALSE(RestartSent());
    EXPECT_FALSE(ch.IsChannelOpen());
    EXPECT_EQ(host.Events(), (std::vector<std::uintptr_t>{EV_FAILED}));
    EXPECT_EQ(ctx.updateState.load(), PushingFiles);
    // The timer belongs to the hand-over after a complete push, so a failed one leaves its id at
    // 0.
    EXPECT_EQ(ctx.timerId, 0u);
}

}  // namespace
}  // namespace galyx
