#pragma once
// A small terminal of a fixed size for the tests of what the console updater
// draws: it interprets the bytes a terminal would be sent (UTF-8 text, CR,
// LF, the cursor movements and erasures of the VT100 family) into a screen of
// cells and a scrollback, as xterm does: a line feed on the last row scrolls
// the top row into the scrollback; a character written in the last column
// leaves the cursor there and the next one wraps to a new row; a resize pads
// or hides the ends of the rows without reflowing them (what a narrower
// screen hides stays in the row) and, when the screen gets shorter, moves the
// rows above the cursor into the scrollback. With ScrollOnClear, as tmux by
// default, clearing the whole screen (also "erase below" from its top-left
// corner) first copies the screen's rows into the scrollback. Anything it
// does not know is recorded in Unknown(), so that a test sees a sequence it
// cannot check.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace galyx::test {

class VirtualTerminal {
public:
    VirtualTerminal(int columns, int rows) : columns_(columns), rows_(rows) {
        screen_.assign(static_cast<std::size_t>(rows), BlankRow());
    }

    void Write(const std::string& bytes) {
        for (std::size_t i = 0; i < bytes.size();) {
            const unsigned char c = static_cast<unsigned char>(bytes[i]);
            if (c == 0x1b) {
                i = Escape(bytes, i);
            } else if (c == '\r') {
                col_ = 0;
                pendingWrap_ = false;
                ++i;
            } else if (c == '\n') {
                LineFeed();
                pendingWrap_ = false;
                ++i;
            } else if (c < 0x20 || c == 0x7f) {
                unknown_.push_back("control " + std::to_string(c));
                ++i;
            } else {
                const std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
                Put(bytes.substr(i, length));
                i += length;
            }
        }
    }

    void ScrollOnClear(bool on) { scrollOnClear_ = on; }

    void Resize(int columns, int rows) {
        for (Row& row : screen_)
            if (row.cells.size() < static_cast<std::size_t>(columns))
                row.cells.resize(static_cast<std::size_t>(columns), " ");
        columns_ = columns;
        // Rows above the cursor go to the scrollback, so that the cursor stays on the screen.
        while (row_ >= rows) {
            PushToScrollback(true);
            --row_;
        }
        screen_.resize(static_cast<std::size_t>(rows), BlankRow());
        rows_ = rows;
        col_ = std::min(col_, columns_ - 1);
        pendingWrap_ = false;
    }

    // The rows as shown, spaces at their ends removed.
    std::vector<std::string> Screen() const {
        std::vector<std::string> lines;
        for (const Row& row : screen_) lines.push_back(Text(row, static_cast<std::size_t>(columns_)));
        return lines;
    }

    // What was written above screen row `top`: the scrollback and the rows
    // before `top`, rows that a long line wrapped over joined into one line,
    // empty lines left out; `byResize` for a line the terminal's own resize
    // moved into the scrollback.
    struct Line {
        std::string text;
        bool byResize = false;
    };
    std::vector<Line> LinesAbove(int top) const {
        std::vector<Line> lines;
        auto add = [&](const Row& row, bool byResize) {
            const std::string text = row.wrapWidth > 0 ? Text(row, static_cast<std::size_t>(row.wrapWidth), false)
                                                       : Text(row);
            if (row.continues && !lines.empty()) {
                lines.back().text += text;
                lines.back().byResize = lines.back().byResize || byResize;
            } else {
                lines.push_back({text, byResize});
            }
        };
        for (std::size_t i = 0; i < scrollback_.size(); ++i) add(scrollback_[i], pushedByResize_[i]);
        for (int r = 0; r < top; ++r) add(screen_[static_cast<std::size_t>(r)], false);
        std::vector<Line> kept;
        for (Line& line : lines) {
            while (!line.text.empty() && line.text.back() == ' ') line.text.pop_back();
            if (!line.text.empty()) kept.push_back(line);
        }
        return kept;
    }

    int CursorRow() const { return row_; }
    int CursorColumn() const { return col_; }
    int Columns() const { return columns_; }
    int Rows() const { return rows_; }
    // Whether a long line wrapped onto screen row `row`.
    bool Continues(int row) const { return screen_[static_cast<std::size_t>(row)].continues; }
    // Cells of a screen row up to its last written one.
    int Used(int row) const {
        const Row& line = screen_[static_cast<std::size_t>(row)];
        int used = 0;
        for (int c = 0; c < columns_; ++c)
            if (line.cells[static_cast<std::size_t>(c)] != " ") used = c + 1;
        return used;
    }
    const std::vector<std::string>& Unknown() const { return unknown_; }

private:
    struct Row {
        std::vector<std::string> cells;  // one UTF-8 character each
        bool continues = false;          // a long line wrapped onto it from the row before
        int wrapWidth = 0;               // the screen's width when a long line wrapped off it
    };

    Row BlankRow() const { return Row{std::vector<std::string>(static_cast<std::size_t>(columns_), " "), false, 0}; }

    static std::string Text(const Row& row, std::size_t cells = static_cast<std::size_t>(-1), bool trim = true) {
        std::string text;
        for (std::size_t i = 0; i < row.cells.size() && i < cells; ++i) text += row.cells[i];
        while (trim && !text.empty() && text.back() == ' ') text.pop_back();
        return text;
    }

    void PushToScrollback(bool byResize) {
        scrollback_.push_back(screen_.front());
        pushedByResize_.push_back(byResize);
        screen_.erase(screen_.begin());
    }

    // The screen's rows down to the last that holds anything, copied into the scrollback.
    void KeepScreen() {
        std::size_t used = 0;
        for (std::size_t r = 0; r < screen_.size(); ++r)
            if (!Text(screen_[r]).empty()) used = r + 1;
        for (std::size_t r = 0; r < used; ++r) {
            scrollback_.push_back(screen_[r]);
            pushedByResize_.push_back(false);
        }
    }

    void LineFeed() {
        if (row_ + 1 < rows_) {
            ++row_;
            return;
        }
        PushToScrollback(false);
        screen_.push_back(BlankRow());
    }

    void Put(const std::string& character) {
        if (pendingWrap_) {
            screen_[static_cast<std::size_t>(row_)].wrapWidth = columns_;
            col_ = 0;
            LineFeed();
            screen_[static_cast<std::size_t>(row_)].continues = true;
            pendingWrap_ = false;
        }
        screen_[static_cast<std::size_t>(row_)].cells[static_cast<std::size_t>(col_)] = character;
        if (col_ + 1 < columns_) {
            ++col_;
        } else {
            pendingWrap_ = true;
        }
    }

    // Cells [from, to) of a row; to its end, hidden cells too, when `to` is the width.
    void EraseInRow(int row, int from, int to) {
        Row& line = screen_[static_cast<std::size_t>(row)];
        if (from <= 0) line.continues = false;
        if (to >= columns_) line.wrapWidth = 0;
        const std::size_t end = to >= columns_ ? line.cells.size() : static_cast<std::size_t>(to);
        for (std::size_t c = static_cast<std::size_t>(std::max(from, 0)); c < end; ++c) line.cells[c] = " ";
    }

    // ESC [ parameters final; returns the index after it.
    std::size_t Escape(const std::string& bytes, std::size_t i) {
        if (i + 1 >= bytes.size() || bytes[i + 1] != '[') {
            unknown_.push_back("ESC not followed by [");
            return i + 1;
        }
        std::size_t j = i + 2;
        std::string params;
        while (j < bytes.size() && ((bytes[j] >= '0' && bytes[j] <= '9') || bytes[j] == ';' || bytes[j] == '?'))
            params += bytes[j++];
        if (j >= bytes.size()) {
            unknown_.push_back("unfinished sequence");
            return j;
        }
        const char final = bytes[j];
        const int n = params.empty() || params[0] == '?' ? 0 : std::stoi(params);
        const int count = std::max(n, 1);
        pendingWrap_ = false;
        switch (final) {
            case 'A': row_ = std::max(row_ - count, 0); break;
            case 'B': row_ = std::min(row_ + count, rows_ - 1); break;
            case 'C': col_ = std::min(col_ + count, columns_ - 1); break;
            case 'D': col_ = std::max(col_ - count, 0); break;
            case 'E': row_ = std::min(row_ + count, rows_ - 1), col_ = 0; break;
            case 'F': row_ = std::max(row_ - count, 0), col_ = 0; break;
            case 'G': col_ = std::clamp(count - 1, 0, columns_ - 1); break;
            case 'K':
                if (n == 0) EraseInRow(row_, col_, columns_);
                else if (n == 1) EraseInRow(row_, 0, col_ + 1);
                else EraseInRow(row_, 0, columns_);
                break;
            case 'J':
                if (scrollOnClear_ && (n == 2 || (n == 0 && row_ == 0 && col_ == 0))) KeepScreen();
                if (n == 0) {
                    EraseInRow(row_, col_, columns_);
                    for (int r = row_ + 1; r < rows_; ++r) EraseInRow(r, 0, columns_);
                } else if (n == 1) {
                    for (int r = 0; r < row_; ++r) EraseInRow(r, 0, columns_);
                    EraseInRow(row_, 0, col_ + 1);
                } else {
                    for (int r = 0; r < rows_; ++r) EraseInRow(r, 0, columns_);
                }
                break;
            default: unknown_.push_back(std::string("ESC [") + params + final);
        }
        return j + 1;
    }

    int columns_;
    int rows_;
    std::vector<Row> screen_;
    std::vector<Row> scrollback_;
    std::vector<bool> pushedByResize_;
    int row_ = 0;
    int col_ = 0;
    bool pendingWrap_ = false;
    bool scrollOnClear_ = false;
    std::vector<std::string> unknown_;
};

}  // namespace galyx::test
