// The console updater on a terminal, as a bench technician sees it: standard
// output and standard error drawn on one small virtual terminal while the run
// goes on. At the end the block is gone, each result line is in the
// scrollback once and nothing of a block is left there; Ctrl-C's words are in
// the status line while it stops, and its text is printed once.
#include <streambuf>

#include "ConsoleFixture.h"
#include "support/VirtualTerminal.h"

namespace galyx::test {
namespace {

// Everything written to it goes to the terminal at once, as to a tty, which
// sends a new line as CR LF.
class TerminalBuffer final : public std::streambuf {
public:
    explicit TerminalBuffer(VirtualTerminal& vt) : vt_(vt) {}

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) Send(std::string(1, static_cast<char>(c)));
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        Send(std::string(s, static_cast<std::size_t>(n)));
        return n;
    }

private:
    void Send(const std::string& bytes) {
        std::string sent;
        for (const char c : bytes) {
            if (c == '\n') sent += '\r';
            sent += c;
        }
        vt_.Write(sent);
    }

    VirtualTerminal& vt_;
};

class BenchTerminal : public ConsoleUpdaterTest {
protected:
    BenchTerminal() {
        platform.out = &tty_;
        platform.err = &tty_;
        platform.outIsTerminal = true;
        vt.ScrollOnClear(true);  // as tmux: a cleared screen goes to the scrollback
        platform.terminalSize = [this] { return TerminalSize{vt.Columns(), vt.Rows()}; };
        platform.historyFile.clear();
    }

    int RunOnTerminal(const std::vector<std::string>& args) {
        vt.Write("$ galyx-updater-cli\r\n");
        return CliMain(args, platform);
    }

    // Every line the run left: the scrollback and the screen down to the cursor.
    std::vector<std::string> Everything() const {
        std::vector<std::string> lines;
        for (const VirtualTerminal::Line& line : vt.LinesAbove(vt.CursorRow())) lines.push_back(line.text);
        return lines;
    }

    static int Count(const std::vector<std::string>& lines, const std::string& part) {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        }));
    }

    // Nothing of a block is left once the run has ended: no instrument's
    // row (result lines begin with their time), no status or folded line.
    void ExpectNoBlockLeft(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            EXPECT_NE(line.rfind("usb 1-", 0), 0u) << "a row of a block in the scrollback: " << line;
            for (const char* part : {" running, ", " more: "})
                EXPECT_EQ(line.find(part), std::string::npos) << "a line of a block in the scrollback: " << line;
        }
        EXPECT_TRUE(vt.Unknown().empty()) << vt.Unknown().front();
        EXPECT_EQ(vt.CursorColumn(), 0);
    }

    // The block at the screen's bottom now: the rows from the first line of
    // the block's kind down to the cursor.
    std::vector<std::string> Block() const {
        const std::vector<std::string> screen = vt.Screen();
        std::vector<std::string> block;
        for (int r = 0; r <= vt.CursorRow(); ++r) {
            const std::string& row = screen[static_cast<std::size_t>(r)];
            if (row.rfind("usb 1-", 0) == 0 && row.find("): ") == std::string::npos) block.push_back(row);
            else if (!block.empty() || row.find(" running,") != std::string::npos) block.push_back(row);
        }
        return block;
    }

    VirtualTerminal vt{80, 24};

private:
    TerminalBuffer buffer_{vt};
    std::ostream tty_{&buffer_};
};

TEST_F(BenchTerminal, EightInstrumentsOneFailingAt80x24LeaveEachResultOnceAndNoCopyOfTheBlock) {
    for (int i = 0; i < 8; ++i) {
        sim::SimFaults faults;
        if (i == 2) faults.silentAfter = 60;
        Add(MakeFirmwareVersion(1, 50), faults);
    }
    std::vector<std::string> seen;  // the status line at every step
    loopTime.onAdvance = [&](std::uint32_t) {
        const std::vector<std::string> block = Block();
        if (!block.empty()) seen.push_back(block.back());
        // No line of the block wraps or reaches the right margin.
        for (int r = vt.CursorRow() - static_cast<int>(block.size()) + 1; r <= vt.CursorRow() && !block.empty(); ++r) {
            EXPECT_FALSE(vt.Continues(r)) << r;
            EXPECT_LT(vt.Used(r), vt.Columns()) << r;
        }
    };
    EXPECT_EQ(RunOnTerminal({"update", "--all"}), kCliFailed);
    const std::vector<std::string> lines = Everything();
    for (int i = 1; i <= 8; ++i) {
        const std::string name = "usb 1-" + std::to_string(i) + ": ";
        EXPECT_EQ(Count(lines, name + (i == 3 ? "failed: " : "updated 1.50 -> 1.62, checked")), 1) << name;
    }
    EXPECT_EQ(Count(lines, "needs attention: usb 1-3: its firmware is unchanged"), 1);
    ExpectNoBlockLeft(lines);
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "8 running, 0 finished; Ctrl-C: stop before the restart"),
              seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "7 running, 1 finished; Ctrl-C: stop before the restart"),
              seen.end())
        << "the failed one has its line above the block and has left it";
}

TEST_F(BenchTerminal, MoreInstrumentsThanRowsFoldIntoOneLineAndTheScreenNeverScrollsACopy) {
    for (int i = 0; i < 32; ++i) Add(MakeFirmwareVersion(1, 50));
    std::size_t tallest = 0;
    bool folded = false;
    loopTime.onAdvance = [&](std::uint32_t) {
        const std::vector<std::string> screen = vt.Screen();
        for (const std::string& row : screen) folded = folded || row.find(" more: ") != std::string::npos;
        tallest = std::max(tallest, Block().size());
    };
    EXPECT_EQ(RunOnTerminal({"update", "--all"}), kCliUpdated);
    EXPECT_TRUE(folded);
    EXPECT_LE(tallest, 23u) << "rows - 1 at most: 22 lines of instruments and the status line";
    const std::vector<std::string> lines = Everything();
    EXPECT_EQ(Count(lines, ": updated 1.50 -> 1.62, checked"), 32);
    ExpectNoBlockLeft(lines);
}

TEST_F(BenchTerminal, CtrlCInWatchIsInTheStatusLineAndItsTextOnceAndTwiceNamesTheRecovery) {
    for (int i = 0; i < 3; ++i) Add(MakeFirmwareVersion(1, 50));
    int presses = 0;
    std::string statusAfterFirst;
    loopTime.onAdvance = [&](std::uint32_t now) {
        // All three are restarting 5 s after the start; later they program.
        if (presses == 0 && now > 6000 && interrupts.Press()) {
            ++presses;
        } else if (presses == 1 && statusAfterFirst.empty()) {
            statusAfterFirst = Block().back();
        } else if (presses == 1 && now > 28000 && interrupts.Press()) {
            ++presses;
        }
    };
    EXPECT_EQ(RunOnTerminal({"watch"}), kCliFailed);
    EXPECT_EQ(presses, 2);
    EXPECT_EQ(statusAfterFirst.rfind("stopping (Ctrl-C again: at once); 3 running, 0 updated", 0), 0u)
        << statusAfterFirst;
    const std::vector<std::string> lines = Everything();
    EXPECT_EQ(Count(lines, "stopping: an instrument still copying files stops before its restart"), 1);
    EXPECT_EQ(Count(lines, "stopping at once, after the transfers under way"), 1);
    // One command for the three left in their bootloader, in the order they ended.
    const auto hint = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("needs attention: ", 0) == 0 &&
               line.find(": they wait in their bootloader: galyx-updater-cli recover --all --yes") != std::string::npos;
    });
    ASSERT_NE(hint, lines.end()) << ::testing::PrintToString(lines);
    for (const char* name : {"usb 1-1", "usb 1-2", "usb 1-3"}) EXPECT_NE(hint->find(name), std::string::npos);
    EXPECT_EQ(Count(lines, "none of this run's instruments"), 0) << "they are this session's, left for recover";
    ExpectNoBlockLeft(lines);
}

TEST_F(BenchTerminal, CtrlCInWatchWithNothingUnderWayOnlyEnds) {
    Add(MakeFirmwareVersion(1, 62));
    loopTime.onAdvance = [&, pressed = false](std::uint32_t now) mutable {
        if (!pressed && now > 3000) pressed = interrupts.Press();
    };
    EXPECT_EQ(RunOnTerminal({"watch"}), kCliUpdated);
    const std::vector<std::string> lines = Everything();
    EXPECT_EQ(Count(lines, "stopping: no instrument is being updated"), 1);
    EXPECT_EQ(Count(lines, "copying files stops before its restart"), 0) << "nothing to stop: no long text";
    EXPECT_EQ(Count(lines, ": up to date (1.62)"), 1);
    ExpectNoBlockLeft(lines);
}

}  // namespace
}  // namespace galyx::test
