/*
 * Turns history records into single JSON lines and back, and appends them to or reads them from
 * the history file. A record on its way out becomes an object in HistoryObject, a line in
 * HistoryLine, and is stored by AppendHistory. On the way in, pieces of the file pass through
 * HistoryLineSplitter, which rebuilds the lines, and each line that isn't blank goes to
 * ParseHistoryLine. A line that can't be parsed is reported with its number and reading continues.
 * Times from records and from the user's lower bound share one parser, and its callers decide
 * which parts must be present.
 */
#include "history/History.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "history/HistoryFile.h"
#include "history/HistoryJson.h"

namespace galyx {
namespace {

using Json = nlohmann::ordered_json;

Json OrNull(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A text key that may be null or absent.
std::optional<std::string> OptionalText(const Json& o, const char* key) {
    const auto it = o.find(key);
    // Absent and null mean the same here. A value of another type throws, which ParseHistoryLine
    // turns into its reason for refusing the line.
    if (it == o.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" is not text");
    return it->get<std::string>();
}

// Null, absent and "" all come back as "", so a caller that requires the text has a single case to
// test.
std::string Text(const Json& o, const char* key) { return OptionalText(o, key).value_or(std::string()); }

bool Flag(const Json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end() || it->is_null()) return false;
    if (!it->is_boolean()) throw std::invalid_argument(std::string("\"") + key + "\" is not true or false");
    return it->get<bool>();
}

// Reads `width` digits at `pos` into `out`.
bool Digits(std::string_view text, std::size_t pos, std::size_t width, int& out) {
    // Checked first, so callers may pass a position at or past the end of the text and simply get
    // false.
    if (pos + width > text.size()) return false;
    for (std::size_t i = pos; i < pos + width; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    // The result needs no check: the loop has ruled out signs and blanks, and the widths used
    // here, 2 and 4, fit an int.
    std::from_chars(text.data() + pos, text.data() + pos + width, out);
    return true;
}

bool ValidDate(int year, int month, int day) {
    // The month has to be in range before it indexes the table below.
    if (month < 1 || month > 12 || day < 1) return false;
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (day > kDays[month - 1]) return false;
    // The table allows 29 days in February, and this takes the day back in common years:
    // 2000-02-29 passes, 1900-02-29 does not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return !(month == 2 && day == 29 && !leap);
}

// "YYYY-MM-DD" then optionally "THH:MM", ":SS" and an offset ("Z", "+HH:MM",
// "+HHMM"); a space may stand for the T.
struct ParsedTime {
    LocalTime at;
    bool hasTime = false;
    bool hasOffset = false;
};

std::optional<ParsedTime> ParseTime(std::string_view s) {
    ParsedTime p;
    LocalTime& t = p.at;
    // The order matters: the length test comes before s[4] and s[7] are read, and the month and
    // day are parsed before ValidDate sees them.
    if (!Digits(s, 0, 4, t.year) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, t.month) ||
        s[7] != '-' || !Digits(s, 8, 2, t.day) || !ValidDate(t.year, t.month, t.day))
        return std::nullopt;
    std::size_t pos = 10;
    if (pos < s.size() && (s[pos] == 'T' || s[pos] == ' ')) {
        if (!Digits(s, pos + 1, 2, t.hour) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !Digits(s, pos + 4, 2, t.minute) || t.hour > 23 || t.minute > 59)
            return std::nullopt;
        // The separator and "HH:MM" are six characters, so pos is now 16, at the seconds, the
        // offset or the end.
        pos += 6;
        p.hasTime = true;
        if (pos < s.size() && s[pos] == ':') {
            if (!Digits(s, pos + 1, 2, t.second) || t.second > 59) return std::nullopt;
            pos += 3;
        }
        // An offset is looked for only after a time, so a date followed directly by "Z" fails the
        // end test below.
        if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
            p.hasOffset = true;
            ++pos;
        } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
            const int sign = s[pos] == '-' ? -1 : 1;
            int hours = 0, minutes = 0;
            if (!Digits(s, pos + 1, 2, hours)) return std::nullopt;
            std::size_t at = pos + 3;
            if (at < s.size() && s[at] == ':') ++at;
            if (!Digits(s, at, 2, minutes) || hours > 23 || minutes > 59) return std::nullopt;
            // The sign covers hours and minutes together: "-05:30" gives -330, not -270.
            t.utcOffsetMinutes = sign * (hours * 60 + minutes);
            p.hasOffset = true;
            pos = at + 2;
        }
    }
    // Anything left over refuses the whole text, for instance the fraction in "09:05:00.5".
    if (pos != s.size()) return std::nullopt;
    const long long days = DaysFromCivil(t.year, t.month, t.day);
    // The remainder is negative before 1970, so 11 is added to make it positive: day 0 gives 11 %
    // 7 = 4, and day -1 gives 10 % 7 = 3, a Wednesday.
    t.dayOfWeek = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    return p;
}

// Seconds since 1970 of the wall-clock reading, ignoring its offset.
long long WallSeconds(const LocalTime& t) {
    return ((DaysFromCivil(t.year, t.month, t.day) * 24 + t.hour) * 60 + t.minute) * 60LL + t.second;
}

}  // namespace

// Keys keep the order in which they are set here. ParseHistoryLine and the CSV columns in
// HistoryPrinter.cpp look them up by the same names, so a renamed key must change in all three
// places.
Json HistoryObject(const HistoryRecord& r) {
    Json o;
    o["ended"] = Iso8601(r.ended);
    o["host"] = r.host;
    o["program"] = r.program;
    o["program_version"] = r.programVersion;
    o["bundle"] = r.bundle;
    o["location"] = r.location;
    o["serial"] = OrNull(r.serial);
    o["version_before"] = OrNull(r.versionBefore);
    o["version_after"] = OrNull(r.versionAfter);
    o["result"] = r.result;
    o["verified"] = r.verified;
    o["error"] = OrNull(r.error);
    // Kept to a tenth of a second: 12.34 becomes 123.4, rounds to 123 and is stored as 12.3.
    o["duration_s"] = std::round(r.durationSeconds * 10) / 10;
    o["interrupted"] = r.interrupted;
    o["state"] = OrNull(r.state);
    return o;
}

std::string HistoryLine(const HistoryRecord& r) {
    // Text from a device or a bundle never breaks the line: every control
    // character is escaped, and bytes that are not UTF-8 become U+FFFD.
    return HistoryObject(r).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<HistoryRecord> ParseHistoryLine(std::string_view line, std::string* why) {
    auto fail = [&](std::string reason) -> std::optional<HistoryRecord> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    // The last argument turns parse exceptions off, so broken text yields a discarded value
    // instead of a throw.
    Json o = Json::parse(line.begin(), line.end(), nullptr, false);
    if (o.is_discarded()) return fail("not a whole JSON object (cut short when it was written?)");
    if (!o.is_object()) return fail("not a JSON object");
    // "ended" and "result" are required, and the other keys may be missing. The helpers throw when
    // a key has the wrong type, and the catch turns that into a reason like the others.
    try {
        HistoryRecord r;
        const std::optional<std::string> ended = OptionalText(o, "ended");
        if (!ended) return fail("no \"ended\" time");
        const std::optional<LocalTime> at = ParseIso8601(*ended);
        if (!at) return fail("\"ended\" is not an ISO 8601 time: " + *ended);
        r.ended = *at;
        r.result = Text(o, "result");
        if (r.result.empty()) return fail("no \"result\"");
        r.host = Text(o, "host");
        r.program = Text(o, "program");
        r.programVersion = Text(o, "program_version");
        r.bundle = Text(o, "bundle");
        r.location = Text(o, "location");
        r.serial = OptionalText(o, "serial");
        r.versionBefore = OptionalText(o, "version_before");
        r.versionAfter = OptionalText(o, "version_after");
        r.verified = Flag(o, "verified");
        r.error = OptionalText(o, "error");
        if (const auto d = o.find("duration_s"); d != o.end() && !d->is_null()) {
            if (!d->is_number()) return fail("\"duration_s\" is not a number");
            r.durationSeconds = d->get<double>();
        }
        r.interrupted = Flag(o, "interrupted");
        r.state = OptionalText(o, "state");
        return r;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

std::optional<LocalTime> ParseIso8601(std::string_view text) {
    const std::optional<ParsedTime> p = ParseTime(text);
    // ParseTime also accepts a bare date or a time without an offset. A record needs both parts,
    // since otherwise it could not be compared as an instant.
    if (!p || !p->hasTime || !p->hasOffset) return std::nullopt;
    return p->at;
}

std::optional<HistorySince> HistorySince::Parse(std::string_view text) {
    const std::optional<ParsedTime> p = ParseTime(text);
    if (!p) return std::nullopt;
    HistorySince since;
    since.at = p->at;
    since.hasOffset = p->hasOffset;
    return since;
}

// The bound itself is admitted. With a bound of 09:00+01:00, a record ended at 08:30+00:00 the
// same day passes, because 08:30 UTC is after 08:00 UTC. With a bound of plain 09:00 the same
// record is refused, because its clock read 08:30.
bool HistorySince::Admits(const LocalTime& ended) const {
    if (!hasOffset) return WallSeconds(ended) >= WallSeconds(at);
    return WallSeconds(ended) - ended.utcOffsetMinutes * 60LL >= WallSeconds(at) - at.utcOffsetMinutes * 60LL;
}

bool HistoryFilter::Matches(const HistoryRecord& record) const {
    // A record without a serial number equals no string, so it fails whenever a serial is asked
    // for. A condition that is not set lets every record through.
    if (serial && record.serial != *serial) return false;
    return !since || since->Admits(record.ended);
}

// partial_ holds the start of a line whose line feed has not arrived yet. Feeding "ab" and then
// "c\r\nd" calls onLine_ with "abc" and leaves "d" in partial_.
void HistoryLineSplitter::Feed(std::string_view piece) {
    for (;;) {
        const std::size_t end = piece.find('\n');
        if (end == std::string_view::npos) {
            partial_.append(piece);
            return;
        }
        std::string_view line = piece.substr(0, end);
        if (!partial_.empty()) {
            partial_.append(line);
            line = partial_;
        }
        // Done after the joining, because the carriage return may have ended the previous piece.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The view points into piece or partial_, so it is valid only during the call, and
        // partial_ must not be cleared before it returns.
        onLine_(line);
        partial_.clear();
        piece.remove_prefix(end + 1);
    }
}

void HistoryLineSplitter::End() {
    if (partial_.empty()) return;
    // Moved out before the callback, so calling End again reports nothing.
    const std::string last = std::move(partial_);
    partial_.clear();
    onLine_(last);
}

bool AppendHistory(const std::filesystem::path& file, const HistoryRecord& record, std::string* error) {
    std::string unused;
    std::string& why = error ? *error : unused;
    if (file.empty()) {
        why = "no folder for the history";
        return false;
    }
    return history_file::AppendLine(file, HistoryLine(record) + '\n', why);
}

HistoryRead ReadHistory(const std::filesystem::path& file,
                        const std::function<void(const HistoryRecord&)>& record,
                        const std::function<void(std::size_t, const std::string&)>& skipped,
                        std::string& error) {
    if (file.empty()) return HistoryRead::Missing;
    std::size_t number = 0;
    HistoryLineSplitter lines([&](std::string_view line) {
        // Blank lines are counted too, so the number given to `skipped` is the line's place in the
        // file.
        ++number;
        if (line.find_first_not_of(" \t") == std::string_view::npos)
            return;  // the end of a cut line, or a gap
        std::string why;
        if (const std::optional<HistoryRecord> r = ParseHistoryLine(line, &why)) {
            record(*r);
        } else {
            skipped(number, why);
        }
    });
    const HistoryRead read = history_file::ReadPieces(
        file, [&](std::string_view piece) { lines.Feed(piece); }, error);
    // After a failed read the remaining text may be just part of a line, so it is dropped. Records
    // handed over before the failure stay delivered.
    if (read == HistoryRead::Read) lines.End();
    return read;
}

}  // namespace galyx
