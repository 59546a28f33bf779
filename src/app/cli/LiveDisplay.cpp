#include "app/cli/LiveDisplay.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <set>

namespace galyx {
namespace {

constexpr std::size_t kMaxNameWidth = 24;
constexpr int kEchoColumns = 2;  // "^C"
constexpr const char* kEllipsis = "\xE2\x80\xA6";  // "…"

// The order in which instruments earn a line when not all fit: failed ones,
// then those whose transfer runs (the busiest), then the waiting ones.
int Rank(LiveState state) {
    switch (state) {
        case LiveState::Failed:
            return 0;
        case LiveState::Programming:
            return 1;
        case LiveState::Copying:
            return 2;
        case LiveState::Checking:
            return 3;
        case LiveState::Restarting:
            return 4;
        case LiveState::Waiting:
            return 5;
        case LiveState::Finished:
            return 6;
    }
    return 7;
}

// The order of the counts in the folded line: failed first, then as an update goes.
constexpr LiveState kCountOrder[] = {LiveState::Failed,     LiveState::Copying,     LiveState::Waiting,
                                     LiveState::Restarting, LiveState::Programming, LiveState::Checking,
                                     LiveState::Finished};

// One code point of UTF-8 at `i` (advanced past it); an invalid byte is one '?'.
char32_t NextCodePoint(std::string_view s, std::size_t& i, std::size_t& length) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size()) {
        length = 1;
        ++i;
        return U'\uFFFD';
    }
    for (int k = 1; k <= extra; ++k) {
        const unsigned char cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((cc & 0xC0) != 0x80) {
            length = 1;
            ++i;
            return U'\uFFFD';
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    length = static_cast<std::size_t>(extra) + 1;
    i += length;
    return cp;
}

// Columns a code point takes on a terminal: combining marks none, East Asian
// wide letters and emoji two, everything else one.
int Columns(char32_t cp) {
    if ((cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0xFE00 && cp <= 0xFE0F))
        return 0;
    if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
        (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
        (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
        (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD))
        return 2;
    return 1;
}

bool IsControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Text and its width, control characters replaced, invalid bytes shown as U+FFFD.
struct Shown {
    std::string text;
    std::vector<std::pair<std::size_t, int>> cuts;  // (bytes so far, columns so far) after each code point
    int columns = 0;
};

Shown Measure(std::string_view text) {
    Shown shown;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        std::size_t length = 0;
        const char32_t cp = NextCodePoint(text, i, length);
        if (IsControl(cp)) {
            shown.text += '?';
            shown.columns += 1;
        } else if (cp == U'\uFFFD' && length == 1) {
            shown.text += "\xEF\xBF\xBD";
            shown.columns += 1;
        } else {
            shown.text.append(text.substr(start, length));
            shown.columns += Columns(cp);
        }
        shown.cuts.emplace_back(shown.text.size(), shown.columns);
    }
    return shown;
}

std::string Padded(const std::string& text, std::size_t width) {
    const int columns = Measure(text).columns;
    std::string padded = text;
    if (static_cast<std::size_t>(columns) < width)
        padded.append(width - static_cast<std::size_t>(columns), ' ');
    return padded;
}

std::string FoldLine(std::size_t hidden, const std::vector<const LiveRow*>& rest) {
    std::string line = std::string(kEllipsis) + " and " + std::to_string(hidden) + " more";
    std::string counts;
    for (const LiveState state : kCountOrder) {
        const auto n =
            std::count_if(rest.begin(), rest.end(), [&](const LiveRow* r) { return r->state == state; });
        if (n == 0) continue;
        counts += (counts.empty() ? ": " : ", ") + std::to_string(n) + " " + LiveStateName(state);
    }
    return line + counts;
}

}  // namespace

std::string Duration(std::uint32_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%u:%02u", ms / 60000, (ms / 1000) % 60);
    return text;
}

const char* LiveStateName(LiveState state) {
    switch (state) {
        case LiveState::Copying:
            return "copying";
        case LiveState::Waiting:
            return "waiting";
        case LiveState::Restarting:
            return "restarting";
        case LiveState::Programming:
            return "programming";
        case LiveState::Checking:
            return "checking";
        case LiveState::Failed:
            return "failed";
        case LiveState::Finished:
            return "finished";
    }
    return "";
}

std::string LiveDisplay::Fit(std::string_view text, int columns) {
    if (columns <= 0) return {};
    const Shown shown = Measure(text);
    if (shown.columns <= columns) return shown.text;
    // Cut where the text and the ellipsis still fit.
    std::size_t bytes = 0;
    for (const auto& [end, width] : shown.cuts) {
        if (width > columns - 1) break;
        bytes = end;
    }
    std::string cut = shown.text.substr(0, bytes);
    while (!cut.empty() && cut.back() == ' ') cut.pop_back();
    return cut + kEllipsis;
}

std::string LiveDisplay::RowText(const LiveRow& row, std::size_t nameWidth) {
    char numbers[32];
    if (row.percent >= 0)
        std::snprintf(numbers, sizeof numbers, "%3d%%", std::min(row.percent, 100));
    else
        std::snprintf(numbers, sizeof numbers, "    ");
    std::string line = Padded(row.name, nameWidth) + "  " + Padded(row.phase, 20) + " " + numbers + "  " +
                       Duration(row.elapsedMs);
    if (!row.detail.empty()) line += "  " + row.detail;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

std::vector<std::string> LiveDisplay::Layout(TerminalSize size, const std::vector<LiveRow>& rows,
                                             const std::string& notice) {
    const int width = size.columns - 1;  // never the last column: no wrap, no cursor at the margin
    const int maxLines = std::max(size.rows - 1, 0);
    const int statusLines = notice.empty() || maxLines == 0 ? 0 : 1;
    const std::size_t area =
        static_cast<std::size_t>(std::max(std::min(size.rows - 2, maxLines - statusLines), 0));

    std::vector<const LiveRow*> shown;
    std::vector<const LiveRow*> rest;
    if (rows.size() <= area) {
        for (const LiveRow& row : rows) shown.push_back(&row);
    } else if (area > 0) {
        std::vector<const LiveRow*> ranked;
        for (const LiveRow& row : rows) ranked.push_back(&row);
        std::stable_sort(ranked.begin(), ranked.end(),
                         [](const LiveRow* a, const LiveRow* b) { return Rank(a->state) < Rank(b->state); });
        shown.assign(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(area - 1));
        rest.assign(ranked.begin() + static_cast<std::ptrdiff_t>(area - 1), ranked.end());
    }

    std::size_t nameWidth = 0;
    for (const LiveRow* row : shown)
        nameWidth = std::max(nameWidth,
                             std::min(static_cast<std::size_t>(Measure(row->name).columns), kMaxNameWidth));
    std::vector<std::string> lines;
    for (const LiveRow* row : shown) lines.push_back(Fit(RowText(*row, nameWidth), width));
    if (!rest.empty()) lines.push_back(Fit(FoldLine(rest.size(), rest), width));
    if (statusLines) lines.push_back(Fit(notice, width));
    // The cursor waits at the end of the last line, where the terminal echoes
    // a Ctrl-C as "^C": it must not wrap there either.
    if (!lines.empty()) lines.back() = Fit(lines.back(), width - kEchoColumns);
    return lines;
}

void LiveDisplay::AddResult(std::string line) { pendingResults_.push_back(std::move(line)); }

void LiveDisplay::SetNotice(std::string notice) { notice_ = std::move(notice); }

std::string LiveDisplay::MoveToTop() const {
    // The cursor waits at the end of the block's last line.
    if (drawnLines_ == 0) return {};
    std::string move = "\r";
    if (drawnLines_ > 1) move += "\x1b[" + std::to_string(drawnLines_ - 1) + "A";
    return move;
}

std::string LiveDisplay::EraseBlock() const {
    // Row by row rather than "erase below": from the top-left corner a
    // terminal may take that for clearing the screen, and tmux then keeps
    // what it cleared in the scrollback (scroll-on-clear).
    std::string erase = MoveToTop();
    for (std::size_t i = 0; i < drawnLines_; ++i) erase += i == 0 ? "\x1b[2K" : "\x1b[B\x1b[2K";
    if (drawnLines_ > 1) erase += "\x1b[" + std::to_string(drawnLines_ - 1) + "A";
    return erase;
}

std::string LiveDisplay::Frame(TerminalSize size, const std::vector<LiveRow>& rows, std::uint32_t nowMs,
                               bool force) {
    if (!terminal_) return PlainFrame(rows);
    skipped_ = false;
    if (drawnOnce_ && !force && nowMs - lastFrameMs_ < kMinFrameMs) {
        skipped_ = true;
        return {};
    }
    drawnOnce_ = true;
    lastFrameMs_ = nowMs;

    const std::vector<std::string> lines = Layout(size, rows, notice_);
    // "Erase below" is only safe once the cursor has left the first column
    // (see EraseBlock): where the frame cannot end so, the old block is
    // erased row by row before anything is drawn.
    const bool drawsLast = !lines.empty() && !lines.back().empty();
    std::string out = pendingResults_.empty() && drawsLast ? MoveToTop() : EraseBlock();
    if (!pendingResults_.empty()) {
        // A result line may be longer than the screen is wide: the old block
        // goes first, so that nothing of it stays beside a wrapped line.
        for (const std::string& result : pendingResults_) out += Fit(result, INT_MAX) + "\r\n";
        pendingResults_.clear();
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += "\x1b[2K" + lines[i];
        if (i + 1 < lines.size()) out += "\r\n";
    }
    if (drawsLast) out += "\x1b[J";  // whatever a taller block left below
    drawnLines_ = lines.size();
    return out;
}

std::string LiveDisplay::Finish() {
    std::string out;
    if (terminal_) {
        out = EraseBlock();
        for (const std::string& result : pendingResults_) out += Fit(result, INT_MAX) + "\r\n";
    } else {
        for (const std::string& result : pendingResults_) out += result + "\n";
    }
    pendingResults_.clear();
    drawnLines_ = 0;
    skipped_ = false;
    return out;
}

std::string LiveDisplay::PlainFrame(const std::vector<LiveRow>& rows) {
    std::string out;
    for (const std::string& result : pendingResults_) out += result + "\n";
    pendingResults_.clear();
    std::set<std::string> present;
    for (const LiveRow& row : rows) {
        present.insert(row.name);
        if (row.phase.empty() || row.state == LiveState::Failed || row.state == LiveState::Finished) continue;
        const int decile = std::clamp(row.percent, 0, 100) / 10;
        Seen& seen = seen_[row.name];
        if (row.phase != seen.phase) {
            seen.phase = row.phase;
            seen.decile = decile;
            out += row.name + ": " + row.phase + "\n";
            continue;
        }
        // Every tenth passed, also when progress comes in one lump.
        for (int d = seen.decile + 1; d <= decile; ++d)
            out += row.name + ": " + row.phase + " " + std::to_string(d * 10) + "%\n";
        seen.decile = std::max(seen.decile, decile);
    }
    // Instruments that left are forgotten: a bench session stays small.
    for (auto it = seen_.begin(); it != seen_.end();)
        it = present.count(it->first) ? std::next(it) : seen_.erase(it);
    return out;
}

}  // namespace galyx
