#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace galyx {

// What an instrument is doing, for the order of the lines and the counts of
// the folded ones.
enum class LiveState { Copying, Waiting, Restarting, Programming, Checking, Failed, Finished };

// "copying", "waiting", "restarting", "programming", "checking", "failed", "finished".
const char* LiveStateName(LiveState state);

// A time in minutes and seconds, "m:ss", as the lines and results give it.
std::string Duration(std::uint32_t ms);

// One instrument's line.
struct LiveRow {
    std::string name;  // how the report names it ("usb 1-2")
    LiveState state = LiveState::Copying;
    std::string phase;  // "copying files", "waiting for its turn", "restarting", ...
    int percent = -1;   // 0..100; below 0: none shown
    std::uint32_t elapsedMs = 0;
    std::string detail;  // after the numbers, e.g. a failure's cause
};

struct TerminalSize {
    int columns = 80;
    int rows = 24;
};

// The console updater's live display: a block of instrument lines and a
// status line at the bottom of the output, drawn again in place with
// virtual-terminal sequences (on a terminal), or plain lines at each change
// of phase and every tenth of the progress (anything else).
//
// On a terminal each line of the block is cut to one column less than the
// terminal's width, so it never wraps and never leaves the cursor at the
// right margin (the last one two columns more, where the terminal echoes a
// Ctrl-C as "^C"); the block has at most rows - 1 lines: at most rows - 2 for
// the instruments, those beyond folded into one line ("… and 24 more: 20
// copying, 4 programming"; failed and busiest shown first), and the status
// line. A result line goes above the block, once, and stays in the
// scrollback; it may be as long as it needs to be. Between frames the cursor
// stays at the end of the block's last line, so nothing else may be written
// to the terminal while a block is drawn: notices go to SetNotice, lines to
// AddResult. The size is given with every frame, so a resize is followed at
// the next one. Pure: it only returns the bytes to write.
class LiveDisplay {
public:
    static constexpr std::uint32_t kMinFrameMs = 100;  // at most ten redraws a second

    explicit LiveDisplay(bool terminal) : terminal_(terminal) {}

    // A line to print once, above the block (plain: as it is, at once).
    void AddResult(std::string line);
    // The status line's text (running count, what Ctrl-C does now, stopping...); empty: none.
    void SetNotice(std::string notice);

    // The bytes that bring the output up to date with `rows` (in the caller's
    // order). On a terminal "" when the last frame is less than kMinFrameMs
    // old and `force` is false: then Skipped() is true and the caller draws
    // again later (the time is the caller's, in milliseconds).
    std::string Frame(TerminalSize size, const std::vector<LiveRow>& rows, std::uint32_t nowMs,
                      bool force = false);
    bool Skipped() const { return skipped_; }

    // Removes the block and prints the result lines not yet shown; the cursor
    // is left at the start of an empty line, for whatever follows.
    std::string Finish();

    // The lines of the block for `rows` at `size`, as Frame draws them.
    static std::vector<std::string> Layout(TerminalSize size, const std::vector<LiveRow>& rows,
                                           const std::string& notice);
    // `text` cut to `columns` display columns ("…" at the cut), control characters shown as '?'.
    static std::string Fit(std::string_view text, int columns);
    // The line of one instrument: name, phase, percent, elapsed time, detail.
    static std::string RowText(const LiveRow& row, std::size_t nameWidth);

private:
    std::string PlainFrame(const std::vector<LiveRow>& rows);
    std::string MoveToTop() const;
    // Blanks the rows of the block on the screen; the cursor ends at its top.
    std::string EraseBlock() const;

    bool terminal_;
    std::vector<std::string> pendingResults_;
    std::string notice_;
    std::size_t drawnLines_ = 0;  // lines of the block on the screen now
    bool drawnOnce_ = false;
    std::uint32_t lastFrameMs_ = 0;
    bool skipped_ = false;
    // Plain lines: each instrument's last phase and tenth.
    struct Seen {
        std::string phase;
        int decile = -1;
    };
    std::map<std::string, Seen> seen_;
};

}  // namespace galyx
