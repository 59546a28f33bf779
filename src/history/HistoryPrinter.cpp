/*
 * Writes history records to a stream one at a time, as a table, a JSON array or CSV. Add writes
 * the opening or header before the first record, and Finish must follow the last one to close the
 * array and flush. The count of records so far decides on the opening, the separators and what an
 * empty result looks like. Table rows are cleared of control characters by TerminalText, CSV texts
 * go through CsvField, and JSON relies on the library's escaping.
 */
#include "history/HistoryPrinter.h"

#include <cstdio>
#include <ostream>
#include <vector>

#include "history/HistoryJson.h"

namespace galyx {
namespace {

using Json = nlohmann::ordered_json;

// Sets the order of the CSV columns. Each name must be a key that HistoryObject sets, since Add
// fetches it with at(), which throws on an unknown key.
const char* const kCsvColumns[] = {"ended",    "host",   "program",        "program_version", "bundle",
                                   "location", "serial", "version_before", "version_after",   "result",
                                   "verified", "error",  "duration_s",     "interrupted",     "state"};

std::string Duration(double seconds) {
    // Rounds to the nearest second, and negative durations show as 0:00. Minutes do not roll over
    // into hours: 59.5 gives "1:00" and 3725 gives "62:05".
    const long long s = seconds < 0 ? 0 : static_cast<long long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

// The table's time: the bench's own clock, to the second.
std::string TableTime(const LocalTime& t) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return text;
}

// An error takes precedence over the result. An interrupted run is added to whatever is there, as
// in "checked (interrupted)", or stands alone.
std::string Note(const HistoryRecord& r) {
    std::string note;
    if (r.error) {
        note = *r.error;
    } else if (r.result == "updated") {
        note = r.verified ? "checked" : "not confirmed";
    }
    if (r.interrupted) note += note.empty() ? "interrupted" : " (interrupted)";
    return note;
}

// `text` and spaces to `width` columns, then one more space.
std::string Column(const std::string& text, std::size_t width) {
    std::string cell = text;
    // Longer text is kept whole and pushes the rest of its row to the right.
    if (cell.size() < width) cell.append(width - cell.size(), ' ');
    return cell + ' ';
}

std::string TableRow(const std::string& ended, const std::string& serial, const std::string& location,
                     const std::string& before, const std::string& after, const std::string& result,
                     const std::string& took, const std::string& note) {
    // Durations align on the right, so "1:05" gets two spaces in front. The header passes through
    // here too, which keeps it over its columns.
    std::string tookColumn = took.size() < 6 ? std::string(6 - took.size(), ' ') + took : took;
    std::string row =
        TerminalText(Column(ended, 20) + Column(serial, 16) + Column(location, 16) + Column(before, 7) +
                     Column(after, 7) + Column(result, 10) + tookColumn + "  " + note);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    return row;
}

}  // namespace

// Spreadsheets may take a text that starts with one of these characters for a formula, so an
// apostrophe goes in front. Quoting comes after that and doubles inner quotes: =A1,"x" becomes
// "'=A1,""x""".
std::string CsvField(std::string_view text) {
    std::string field;
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' ||
                          text[0] == '\t' || text[0] == '\r'))
        field = "'";
    field.append(text);
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string quoted = "\"";
    for (const char c : field) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

// Control characters in a serial number or an error text could otherwise move the cursor or break
// the row.
std::string TerminalText(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // C0 controls, DEL, and the C1 controls U+0080..U+009F as UTF-8 (0xC2 0x80..0x9F).
        if (c < 0x20 || c == 0x7F) {
            shown += '?';
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80) {
            shown += '?';
            ++i;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

void HistoryPrinter::Begin() {
    switch (format_) {
        case HistoryFormat::Table:
            out_ << TableRow("ENDED", "SERIAL", "LOCATION", "BEFORE", "AFTER", "RESULT", "TOOK", "NOTE")
                 << '\n';
            break;
        case HistoryFormat::Json:
            out_ << '[';
            break;
        case HistoryFormat::Csv: {
            std::string header;
            for (const char* column : kCsvColumns)
                header += (header.empty() ? "" : ",") + std::string(column);
            out_ << header << "\r\n";
            break;
        }
    }
}

void HistoryPrinter::Add(const HistoryRecord& r) {
    // Counted before the switch, so within it count_ is 1 for the first record.
    if (count_++ == 0) Begin();
    switch (format_) {
        case HistoryFormat::Table:
            out_ << TableRow(TableTime(r.ended), r.serial.value_or("-"),
                             r.location.empty() ? "-" : r.location, r.versionBefore.value_or("-"),
                             r.versionAfter.value_or("-"), r.result, Duration(r.durationSeconds), Note(r))
                 << '\n';
            break;
        case HistoryFormat::Json: {
            std::string object = HistoryObject(r).dump(2, ' ', false, Json::error_handler_t::replace);
            std::string indented;
            for (const char c : object) {
                indented += c;
                // Nests the object inside the array. Line feeds within texts are already escaped,
                // so only those of the layout are indented.
                if (c == '\n') indented += "  ";
            }
            // The comma goes before each later record, so none is left hanging after the last.
            out_ << (count_ == 1 ? "\n  " : ",\n  ") << indented;
            break;
        }
        case HistoryFormat::Csv: {
            const Json o = HistoryObject(r);
            std::string row;
            for (const char* column : kCsvColumns) {
                if (column != kCsvColumns[0]) row += ',';
                const Json& v = o.at(column);
                // Numbers and booleans are written bare, without CsvField, so a minus sign gets no
                // apostrophe. Null leaves the field empty.
                if (v.is_string()) {
                    row += CsvField(v.get<std::string>());
                } else if (!v.is_null()) {
                    row += v.dump();
                }
            }
            out_ << row << "\r\n";
            break;
        }
    }
}

// Without records Begin has not run: JSON then gets a complete empty array, CSV its header line,
// and the table prints nothing.
void HistoryPrinter::Finish() {
    if (format_ == HistoryFormat::Json) {
        out_ << (count_ == 0 ? "[]\n" : "\n]\n");
    } else if (format_ == HistoryFormat::Csv && count_ == 0) {
        Begin();
    }
    out_.flush();
}

}  // namespace galyx
