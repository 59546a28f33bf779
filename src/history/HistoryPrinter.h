#pragma once
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include "history/History.h"

namespace galyx {

enum class HistoryFormat { Table, Json, Csv };

// Prints records as they are read: a table for the terminal, a JSON array,
// or CSV for a spreadsheet (RFC 4180: a header row, fields quoted where they
// need it, lines ending in CR LF).
class HistoryPrinter {
public:
    HistoryPrinter(std::ostream& out, HistoryFormat format) : out_(out), format_(format) {}
    void Add(const HistoryRecord& record);
    // Ends the output: the JSON array's bracket, the CSV's header when no record came.
    void Finish();
    std::size_t Count() const { return count_; }

private:
    void Begin();
    std::ostream& out_;
    HistoryFormat format_;
    std::size_t count_ = 0;
};

// One CSV field: quoted when it holds a comma, a quote or a line break, the
// quotes doubled. Text that a spreadsheet would take for a formula (it
// begins with = + - @ or a tab) gets a leading apostrophe, so that a serial
// number or a cause from a device is shown, never run.
std::string CsvField(std::string_view text);

// Text for the terminal: control characters (which could move the cursor or
// change the terminal's settings) are shown as '?'.
std::string TerminalText(std::string_view text);

}  // namespace galyx
