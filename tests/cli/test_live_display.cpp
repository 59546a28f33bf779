// The console updater's live display against a small virtual terminal: after
// every frame the screen shows exactly the block, the scrollback holds each
// result line once and no stale copy of the block, at 80x24, at 40x10 and
// across resizes; the folding rule, the notices, the frame rate and the plain
// lines for what is not a terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "app/cli/LiveDisplay.h"
#include "support/VirtualTerminal.h"

namespace galyx::test {
namespace {

const std::string kPrompt = "$ galyx-updater-cli update --all";
const std::string kLongCause =
    "Copying \"BTN002.BMP\" to the device failed at byte 900: no answer within 1 s. Keep it connected, turn "
    "it off "
    "and on if it hangs, and update again.";

// A simulated run: instruments that go through the phases at their own pace.
struct Instrument {
    LiveRow row;
    int pace = 10;
    bool fails = false;
    bool done = false;
};

class Fleet {
public:
    Fleet(int count, int firstNumber = 1) {
        for (int i = 0; i < count; ++i) Add(firstNumber + i);
    }
    void Add(int number) {
        Instrument inst;
        inst.row.name = "usb 1-" + std::to_string(number);
        inst.row.state = LiveState::Copying;
        inst.row.phase = "copying files";
        inst.row.percent = 0;
        inst.pace = 7 + number % 11;
        inst.fails = number % 9 == 5;
        instruments_.push_back(inst);
    }
    // One step of time: progress, the next phase, a result; the results that came.
    std::vector<std::string> Step() {
        std::vector<std::string> results;
        for (Instrument& inst : instruments_) {
            if (inst.done) continue;
            LiveRow& r = inst.row;
            r.elapsedMs += 1000;
            if (r.state == LiveState::Failed) continue;
            r.percent = std::min(r.percent + inst.pace, 100);
            if (inst.fails && r.state == LiveState::Copying && r.percent >= 40) {
                r.state = LiveState::Failed;
                r.phase = "failed";
                r.percent = -1;
                r.detail = kLongCause;
                results.push_back(r.name + ": failed: " + kLongCause + " (0:0" +
                                  std::to_string(r.elapsedMs / 1000 % 10) + ")");
                continue;
            }
            if (r.percent < 100) continue;
            r.percent = 0;
            switch (r.state) {
                case LiveState::Copying:
                    r.state = LiveState::Restarting, r.phase = "restarting";
                    break;
                case LiveState::Restarting:
                    r.state = LiveState::Programming, r.phase = "programming";
                    break;
                case LiveState::Programming:
                    r.state = LiveState::Checking, r.phase = "checking";
                    break;
                default:
                    inst.done = true;
                    results.push_back(r.name + ": updated 1.50 -> 1.62, checked (" +
                                      std::to_string(r.elapsedMs / 60000) + ":" +
                                      std::to_string(r.elapsedMs / 10000 % 6) +
                                      std::to_string(r.elapsedMs / 1000 % 10) + ")");
            }
        }
        return results;
    }
    std::vector<LiveRow> Rows() const {
        std::vector<LiveRow> rows;
        for (const Instrument& inst : instruments_)
            if (!inst.done) rows.push_back(inst.row);
        return rows;
    }
    bool AllDone() const {
        return std::all_of(instruments_.begin(), instruments_.end(),
                           [](const Instrument& i) { return i.done || i.row.state == LiveState::Failed; });
    }

private:
    std::vector<Instrument> instruments_;
};

// A display and the terminal it draws on, and every check after a frame.
// The terminal keeps a cleared screen in its scrollback, as tmux does.
class Bench {
public:
    enum Start { AfterPrompt, ClearedScreen };
    Bench(int columns, int rows, Start start = AfterPrompt) : vt_(columns, rows) {
        vt_.ScrollOnClear(true);
        if (start == ClearedScreen) return;
        vt_.Write(kPrompt + "\r\n");
        printed_.push_back(kPrompt);
    }

    void Result(const std::string& line) {
        display_.AddResult(line);
        printed_.push_back(line);
    }
    void Notice(const std::string& notice) {
        display_.SetNotice(notice);
        notice_ = notice;
    }
    void Resize(int columns, int rows) { vt_.Resize(columns, rows); }
    // What the terminal itself writes at the cursor, as the echo of a Ctrl-C.
    void Echo(const std::string& bytes) { vt_.Write(bytes); }

    // Draws a frame at `now` and checks the screen.
    void Frame(const std::vector<LiveRow>& rows, std::uint32_t now, bool force = false) {
        const std::string bytes = display_.Frame(Size(), rows, now, force);
        vt_.Write(bytes);
        if (display_.Skipped()) {
            EXPECT_EQ(bytes, "");
            return;
        }
        ++frames_;
        ExpectBlock(LiveDisplay::Layout(Size(), rows, notice_));
    }

    void Finish() {
        vt_.Write(display_.Finish());
        EXPECT_EQ(vt_.CursorColumn(), 0);
        EXPECT_EQ(vt_.Screen()[static_cast<std::size_t>(vt_.CursorRow())], "")
            << "the cursor waits on an empty line";
        for (int r = vt_.CursorRow(); r < vt_.Rows(); ++r)
            EXPECT_EQ(vt_.Screen()[static_cast<std::size_t>(r)], "");
        ExpectHistory(vt_.CursorRow());
    }

    TerminalSize Size() const { return {vt_.Columns(), vt_.Rows()}; }
    const VirtualTerminal& Terminal() const { return vt_; }
    int Frames() const { return frames_; }

private:
    // The block ends at the cursor's row; nothing below it; nothing of it wraps.
    void ExpectBlock(const std::vector<std::string>& expected) {
        const std::vector<std::string> screen = vt_.Screen();
        const int last = vt_.CursorRow();
        const int top = expected.empty() ? last : last - static_cast<int>(expected.size()) + 1;
        ASSERT_GE(top, 0) << "the block is taller than the screen";
        ASSERT_LE(static_cast<int>(expected.size()), std::max(vt_.Rows() - 1, 0));
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const int r = top + static_cast<int>(i);
            EXPECT_EQ(screen[static_cast<std::size_t>(r)], expected[i]) << "row " << r;
            EXPECT_LT(vt_.Used(r), vt_.Columns())
                << "a line of the block reaches the right margin: row " << r;
            EXPECT_FALSE(vt_.Continues(r)) << "a line of the block wrapped: row " << r;
        }
        for (int r = last + 1; r < vt_.Rows(); ++r)
            EXPECT_EQ(screen[static_cast<std::size_t>(r)], "") << "stale row below the block: " << r;
        EXPECT_TRUE(vt_.Unknown().empty()) << vt_.Unknown().front();
        ExpectHistory(top);
    }

    // Above the block: what was printed before it, and each result once, in
    // order; of what a resize moved into the scrollback only those lines.
    void ExpectHistory(int blockTop) {
        std::vector<std::string> shown;
        for (const VirtualTerminal::Line& line : vt_.LinesAbove(blockTop)) {
            // A block's rows that the terminal itself moved up when it got shorter.
            if (line.byResize && std::find(printed_.begin(), printed_.end(), line.text) == printed_.end()) continue;
            shown.push_back(line.text);
        }
        EXPECT_EQ(shown, printed_) << "the lines above the block are the results, once each, and nothing of a block";
    }

    VirtualTerminal vt_;
    LiveDisplay display_{true};
    std::vector<std::string> printed_;
    std::string notice_;
    int frames_ = 0;
};

// A whole run: frames every 100 ms (with calls in between that must draw
// nothing), results as they come, the notice of a running count.
void RunFleet(Bench& bench, Fleet& fleet, std::uint32_t& now, int steps = 1000) {
    int updated = 0;
    for (int step = 0; step < steps && !fleet.AllDone(); ++step) {
        for (const std::string& result : fleet.Step()) {
            bench.Result(result);
            ++updated;
        }
        bench.Notice(std::to_string(updated) + " finished; Ctrl-C stops before the next restart");
        bench.Frame(fleet.Rows(), now);
        bench.Frame(fleet.Rows(), now + 40);  // too soon: nothing is drawn
        now += 100;
    }
}

TEST(LiveDisplay, ThirtyTwoInstrumentsIn80x24StayOneBlockAndEachResultIsKeptOnce) {
    Bench bench(80, 24);
    Fleet fleet(32);
    std::uint32_t now = 0;
    RunFleet(bench, fleet, now);
    EXPECT_TRUE(fleet.AllDone());
    bench.Finish();
    EXPECT_GT(bench.Frames(), 20);
}

TEST(LiveDisplay, TwelveInstrumentsIn40x10) {
    Bench bench(40, 10);
    Fleet fleet(12);
    std::uint32_t now = 0;
    RunFleet(bench, fleet, now);
    bench.Finish();
}

TEST(LiveDisplay, TheBlockFollowsEveryResize) {
    Bench bench(80, 24);
    Fleet fleet(5);
    std::uint32_t now = 0;
    RunFleet(bench, fleet, now, 3);
    bench.Resize(40, 10);  // narrower and shorter, the block fits
    bench.Frame(fleet.Rows(), now += 100);
    RunFleet(bench, fleet, now, 3);
    bench.Resize(120, 40);
    bench.Frame(fleet.Rows(), now += 100);
    for (int n = 6; n <= 40; ++n) fleet.Add(n);  // now far more than fit
    RunFleet(bench, fleet, now, 4);
    // Shorter than the block: the terminal itself moves the block's top rows
    // into the scrollback; the next frame draws the whole block again.
    bench.Resize(80, 24);
    bench.Frame(fleet.Rows(), now += 100);
    bench.Resize(40, 10);
    bench.Frame(fleet.Rows(), now += 100);
    RunFleet(bench, fleet, now);
    bench.Resize(80, 24);
    bench.Frame(fleet.Rows(), now += 100);
    bench.Finish();
}

TEST(LiveDisplay, AFrameOf80x24AsTheTechnicianSeesIt) {
    Bench bench(80, 24);
    std::vector<LiveRow> rows(3);
    rows[0] = {"usb 1-1", LiveState::Copying, "copying files", 42, 13000, ""};
    rows[1] = {"usb 1-12", LiveState::Waiting, "waiting for its turn", 100, 61000, ""};
    rows[2] = {"usb 1-3", LiveState::Failed, "failed", -1, 9000, kLongCause};
    bench.Notice(
        "stopping: instruments still copying files stop before their restart; Ctrl-C again stops at once");
    bench.Frame(rows, 0);
    const std::vector<std::string> screen = bench.Terminal().Screen();
    EXPECT_EQ(screen[0], kPrompt);
    EXPECT_EQ(screen[1], "usb 1-1   copying files         42%  0:13");
    EXPECT_EQ(screen[2], "usb 1-12  waiting for its turn 100%  1:01");
    EXPECT_EQ(
        screen[3],
        "usb 1-3   failed                     0:09  Copying \"BTN002.BMP\" to the device\xE2\x80\xA6");
    EXPECT_EQ(screen[4],
              "stopping: instruments still copying files stop before their restart; Ctrl-C\xE2\x80\xA6");
    EXPECT_EQ(screen[5], "");
}

TEST(LiveDisplay, MoreInstrumentsThanRowsFoldFailedAndBusiestFirst) {
    // 31 instruments in 10 rows: 8 lines for them, 7 shown and one folded line.
    std::vector<LiveRow> rows;
    for (int i = 1; i <= 31; ++i) {
        LiveRow row;
        row.name = "usb 1-" + std::to_string(i);
        row.state = i == 20                 ? LiveState::Failed
                    : i % 3 == 0 && i <= 30 ? LiveState::Programming
                                            : LiveState::Copying;
        row.phase = LiveStateName(row.state);
        row.percent = 50;
        rows.push_back(row);
    }
    // 1 failed, 10 programming (3, 6, ... 30), 20 copying.
    const std::vector<std::string> lines = LiveDisplay::Layout({80, 10}, rows, "1 updated");
    ASSERT_EQ(lines.size(), 9u);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < 7; ++i) names.push_back(lines[i].substr(0, lines[i].find("  ")));
    EXPECT_EQ(names, (std::vector<std::string>{"usb 1-20", "usb 1-3", "usb 1-6", "usb 1-9", "usb 1-12",
                                               "usb 1-15", "usb 1-18"}));
    EXPECT_EQ(lines[7], "\xE2\x80\xA6 and 24 more: 20 copying, 4 programming");
    EXPECT_EQ(lines[8], "1 updated");

    // All fit: the caller's order, no folded line.
    rows.resize(8);
    const std::vector<std::string> fit = LiveDisplay::Layout({80, 10}, rows, "");
    ASSERT_EQ(fit.size(), 8u);
    EXPECT_EQ(fit[0].substr(0, 8), "usb 1-1 ");
    EXPECT_EQ(fit[2].substr(0, 8), "usb 1-3 ");
    // One row more than fit: seven shown and one folded.
    rows.resize(9);
    EXPECT_EQ(LiveDisplay::Layout({80, 10}, rows, "").back(), "\xE2\x80\xA6 and 2 more: 2 copying");
    // The smallest screens keep the block off the top row.
    EXPECT_EQ(LiveDisplay::Layout({80, 3}, rows, "n").size(), 2u);
    EXPECT_EQ(LiveDisplay::Layout({80, 2}, rows, "n"), (std::vector<std::string>{"n"}));
    EXPECT_TRUE(LiveDisplay::Layout({80, 1}, rows, "n").empty());
}

TEST(LiveDisplay, LinesAreCutToOneColumnLessThanTheWidth) {
    const struct {
        const char* text;
        int columns;
        const char* fitted;
    } cases[] = {
        {"abc", 5, "abc"},
        {"abcde", 5, "abcde"},
        {"abcdef", 5, "abcd\xE2\x80\xA6"},
        {"abc defgh", 5, "abc\xE2\x80\xA6"},
        {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6", 4, "\xC3\xA4\xC3\xB6\xC3\xBC\xE2\x80\xA6"},  // äöüäö
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xA7\xE3\x81\x99", 6,
         "\xE6\x97\xA5\xE6\x9C\xAC\xE2\x80\xA6"},
        {"a\x1b[2Jb\x07", 10, "a?[2Jb?"},
        {"a\xC2\x9B"
         "2J",
         10, "a?2J"},
        {"bad \xFF byte", 20, "bad \xEF\xBF\xBD byte"},
        {"ab", 1, "\xE2\x80\xA6"},
        {"ab", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(LiveDisplay::Fit(c.text, c.columns), c.fitted) << c.text;
}

TEST(LiveDisplay, NoticesAreDrawnInTheStatusLine) {
    Bench bench(60, 12);
    Fleet fleet(3);
    std::uint32_t now = 0;
    bench.Frame(fleet.Rows(), now += 100);
    bench.Notice("stopping: an instrument still copying files keeps its old firmware");
    bench.Frame(fleet.Rows(), now += 100);
    EXPECT_EQ(bench.Terminal().Screen()[4],
              "stopping: an instrument still copying files keeps its ol\xE2\x80\xA6")
        << "the last line leaves room for the echo of a Ctrl-C";
    bench.Notice("waiting for a turn: one instrument at a time restarts");
    bench.Frame(fleet.Rows(), now += 100);
    bench.Notice("");
    bench.Frame(fleet.Rows(), now += 100);
    EXPECT_EQ(bench.Terminal().Screen()[4], "") << "a status line that went leaves nothing behind";
    bench.Finish();
}

TEST(LiveDisplay, TheEchoOfCtrlCAtTheEndOfAFullBlockNeitherWrapsNorLeavesACopy) {
    // The block fills the screen to its last row, so a wrap there would scroll.
    Bench bench(80, 24);
    Fleet fleet(30);
    std::uint32_t now = 0;
    bench.Notice(std::string(200, 'x'));
    bench.Frame(fleet.Rows(), now += 100);
    bench.Echo("^C");
    bench.Notice("stopping (Ctrl-C again: at once); 30 running, 0 finished");
    bench.Frame(fleet.Rows(), now += 100, true);
    bench.Echo("^C");
    bench.Frame(fleet.Rows(), now += 100, true);
    bench.Finish();
}

TEST(LiveDisplay, FromTheTopOfAClearedScreenTheBlockLeavesNoCopyInTheScrollback) {
    // The block's top is the screen's top-left corner: "erase below" there
    // clears the whole screen, which tmux keeps in its scrollback.
    Bench bench(80, 24, Bench::ClearedScreen);
    Fleet fleet(8);
    std::uint32_t now = 0;
    RunFleet(bench, fleet, now);
    bench.Finish();
}

TEST(LiveDisplay, AtMostTenRedrawsASecond) {
    LiveDisplay display(true);
    std::vector<LiveRow> rows(1);
    rows[0] = {"usb 1-1", LiveState::Copying, "copying files", 0, 0, ""};
    int drawn = 0;
    for (std::uint32_t t = 5000; t < 6000; t += 10) {
        rows[0].percent = static_cast<int>((t - 5000) / 10);
        if (!display.Frame({80, 24}, rows, t).empty()) ++drawn;
    }
    EXPECT_EQ(drawn, 10);
    EXPECT_TRUE(display.Skipped());
    EXPECT_FALSE(display.Frame({80, 24}, rows, 5995, true).empty()) << "a forced frame is drawn at once";
    EXPECT_TRUE(display.Frame({80, 24}, rows, 6000).empty());
    EXPECT_FALSE(display.Frame({80, 24}, rows, 6095).empty());
    // The clock's wrap does not stop the display.
    LiveDisplay wrapping(true);
    EXPECT_FALSE(wrapping.Frame({80, 24}, rows, 0xFFFFFFF0u).empty());
    EXPECT_TRUE(wrapping.Frame({80, 24}, rows, 0x20u).empty());
    EXPECT_FALSE(wrapping.Frame({80, 24}, rows, 0x60u).empty());
}

TEST(LiveDisplay, PlainLinesAtEachPhaseAndEveryTenthAsBefore) {
    LiveDisplay plain(false);
    std::vector<LiveRow> rows(2);
    rows[0] = {"usb 1-1", LiveState::Copying, "copying files", 0, 0, ""};
    rows[1] = {"usb 1-2", LiveState::Copying, "", 0, 0, ""};  // not begun: no line
    EXPECT_EQ(plain.Frame({}, rows, 0), "usb 1-1: copying files\n");
    rows[0].percent = 9;
    EXPECT_EQ(plain.Frame({}, rows, 1), "");
    rows[0].percent = 34;
    EXPECT_EQ(plain.Frame({}, rows, 2),
              "usb 1-1: copying files 10%\nusb 1-1: copying files 20%\nusb 1-1: copying files 30%\n");
    rows[0].state = LiveState::Restarting, rows[0].phase = "restarting", rows[0].percent = 0;
    rows[1].phase = "copying files";
    EXPECT_EQ(plain.Frame({}, rows, 3), "usb 1-1: restarting\nusb 1-2: copying files\n");
    plain.AddResult("usb 1-2: failed: it stopped answering.");
    rows[1].state = LiveState::Failed;
    EXPECT_EQ(plain.Frame({}, rows, 4), "usb 1-2: failed: it stopped answering.\n")
        << "no rate limit, no sequences";
    // An instrument that left and came back starts afresh.
    rows.resize(1);
    plain.Frame({}, {}, 5);
    EXPECT_EQ(plain.Frame({}, rows, 6), "usb 1-1: restarting\n");
    plain.AddResult("usb 1-1: updated 1.50 -> 1.62, checked (1:23)");
    EXPECT_EQ(plain.Finish(), "usb 1-1: updated 1.50 -> 1.62, checked (1:23)\n");
}

}  // namespace
}  // namespace galyx::test
