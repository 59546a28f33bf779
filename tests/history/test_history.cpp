// The history of every update: its lines, a line cut short by a power loss,
// the filters, and the table, JSON and CSV it prints.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "history/History.h"
#include "history/HistoryPrinter.h"
#include "support/FileContents.h"
#include "support/TempFolder.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace galyx {
namespace {

namespace fs = std::filesystem;
using test::ReadText;

// Builds a time on a day of December 2026 at the bench, with the seconds fixed at 7 and an offset
// of one hour unless told otherwise. At(18, 9, 5) is 09:05:07+01:00, or 08:05:07 UTC; the filter
// cases below depend on both readings.
LocalTime At(int day, int hour, int minute, int offsetMinutes = 60) {
    LocalTime t;
    t.year = 2026, t.month = 12, t.day = day, t.hour = hour, t.minute = minute, t.second = 7;
    t.utcOffsetMinutes = offsetMinutes;
    return t;
}

// A complete record of a successful update. An empty serial leaves the optional unset, which is
// not the same as a serial of "": unset becomes null in JSON and matches no serial filter. The
// 83.44 seconds carry a second decimal so that the rounding to 83.4 shows in the output.
HistoryRecord Record(const std::string& serial, LocalTime ended = At(18, 9, 5)) {
    HistoryRecord r;
    r.ended = ended;
    r.host = "bench-3";
    r.program = "galyx-updater-cli";
    r.programVersion = "1.0.0";
    r.bundle = "1.62";
    r.location = "usb 1-2";
    if (!serial.empty()) r.serial = serial;
    r.versionBefore = "1.50";
    r.versionAfter = "1.62";
    r.result = "updated";
    r.verified = true;
    r.durationSeconds = 83.44;
    r.state = "application";
    return r;
}

// Starts from the successful record and changes what a failure changes, so the end time, the
// version before and the duration stay as in Record. The version after is unset, not empty, and
// the interrupted flag adds "(interrupted)" to the table row.
HistoryRecord Failed(const std::string& serial, const std::string& cause) {
    HistoryRecord r = Record(serial);
    r.versionAfter.reset();
    r.result = "failed";
    r.verified = false;
    r.error = cause;
    r.interrupted = true;
    r.state = "bootloader";
    return r;
}

// What one pass over a history file gave: the records in file order, and each skipped line with
// its number, counted from 1, and its reason.
struct Read {
    std::vector<HistoryRecord> records;
    std::vector<std::pair<std::size_t, std::string>> skipped;
    HistoryRead status = HistoryRead::Failed;
    std::string error;
};

// Gathers what the two callbacks report while ReadHistory runs, so a test can look at records,
// skipped lines and status together after the pass.
Read ReadAll(const fs::path& file) {
    Read r;
    r.status = ReadHistory(
        file, [&](const HistoryRecord& record) { r.records.push_back(record); },
        [&](std::size_t line, const std::string& why) { r.skipped.emplace_back(line, why); }, r.error);
    return r;
}

// Compares the written lines, not the fields, so a difference the line does not keep, such as
// 83.44 against 83.4 seconds, goes unseen here.
void ExpectSame(const HistoryRecord& a, const HistoryRecord& b) { EXPECT_EQ(HistoryLine(a), HistoryLine(b)); }

TEST(History, ALineHoldsEveryKeyAndReadsBackAsTheSameRecord) {
    // The cause holds quotes, a line feed, an escape character and a tab. Written raw, the line
    // feed would split the record in two and break a format that has one record to a line.
    HistoryRecord r = Failed("", "Copying \"BTN002.BMP\" failed,\nthen\x1b[2J the line\tgoes on");
    const std::string line = HistoryLine(r);
    EXPECT_EQ(line.find('\n'), std::string::npos) << "one record, one line: " << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << "control characters are escaped";
    // ordered_json keeps the keys in the order of the text. Plain json sorts them, and the order
    // could not be checked.
    const nlohmann::ordered_json o = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (const auto& [key, value] : o.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"ended", "host", "program", "program_version", "bundle", "location",
                                        "serial", "version_before", "version_after", "result", "verified",
                                        "error", "duration_s", "interrupted", "state"}));
    EXPECT_EQ(o.at("ended"), "2026-12-18T09:05:07+01:00");
    EXPECT_TRUE(o.at("serial").is_null());
    EXPECT_TRUE(o.at("version_after").is_null());
    // 83.44 seconds are written with one decimal.
    EXPECT_EQ(o.at("duration_s"), 83.4);
    EXPECT_EQ(o.at("interrupted"), true);

    const std::optional<HistoryRecord> back = ParseHistoryLine(line);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->error, r.error);
    EXPECT_FALSE(back->serial.has_value());
    EXPECT_EQ(back->ended.utcOffsetMinutes, 60);
    // The line kept only tenths of a second, so the original is brought to the same value before
    // the two are compared.
    r.durationSeconds = 83.4;
    ExpectSame(*back, r);
}

TEST(History, LinesThatAreNotRecordsAreRefusedWithTheirReason) {
    // The first two cases are cut from this line: half of it, and all of it but the closing brace.
    // Both must be told apart from text that was never a record.
    const std::string good = HistoryLine(Record("GX1"));
    const struct {
        std::string line;
        std::string reason;
    } cases[] = {
        {good.substr(0, good.size() / 2), "cut short"},
        {good.substr(0, good.size() - 1), "cut short"},
        {"[1,2]", "not a JSON object"},
        {R"({"result":"updated"})", "no \"ended\""},
        {R"({"ended":"2026-12-18 09:05","result":"updated"})", "not an ISO 8601 time"},
        {R"({"ended":"2026-12-18T09:05:00+01:00"})", "no \"result\""},
        {R"({"ended":"2026-12-18T09:05:00+01:00","result":"updated","verified":"yes"})", "\"verified\""},
        {R"({"ended":"2026-12-18T09:05:00+01:00","result":"updated","serial":7})", "\"serial\""},
    };
    // The expected reason is only a part of the message, so the wording around it may change. The
    // string is new for each case, so a reason left by the case before cannot pass for this one.
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(ParseHistoryLine(c.line, &why).has_value()) << c.line;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.line << " -> " << why;
    }
    // Keys of a later version are no reason to refuse a record.
    EXPECT_TRUE(ParseHistoryLine(R"({"ended":"2026-12-18T09:05:00Z","result":"failed","later_key":[1]})")
                    .has_value());
}

TEST(History, EachRecordIsAppendedAsALineOfItsOwnAndTheFolderIsMade) {
    test::TempFolder temp("galyx-history-");
    // The "state" folder does not exist yet, so the first append has to make it.
    const fs::path file = temp.path() / "state" / "gaLyxUpdate-history.jsonl";
    ASSERT_TRUE(AppendHistory(file, Record("GX1")));
    ASSERT_TRUE(AppendHistory(file, Failed("GX2", "no answer")));
    // Comparing the whole file shows that the second append kept the first record, and that each
    // line ends in exactly one line feed with nothing between them.
    EXPECT_EQ(ReadText(file),
              HistoryLine(Record("GX1")) + "\n" + HistoryLine(Failed("GX2", "no answer")) + "\n");
    const Read read = ReadAll(file);
    EXPECT_EQ(read.status, HistoryRead::Read);
    ASSERT_EQ(read.records.size(), 2u);
    EXPECT_TRUE(read.skipped.empty());
    EXPECT_EQ(read.records[1].serial, "GX2");
#ifndef _WIN32
    // The mask 0777 drops the file type bits that stat puts in the same field and leaves the
    // permissions: 0600 for the file, 0700 for the folder made with it.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the history is the user's alone";
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

// The power failed while a record was being written: its line is cut short.
TEST(History, ALineCutShortIsSkippedWithAWarningAndTheNextRecordStillReads) {
    // HistoryLine gives no line feed, so appending this text as it is leaves a complete record
    // that lacks only its line end.
    const std::string whole = HistoryLine(Record("GX1"));
    const struct {
        const char* what;
        std::string torn;  // what the cut left at the end of the file
        // How many records can be read before the next append: 1 when only GX0 is readable, 2 when
        // the torn text is itself a whole record.
        std::size_t recordsBefore;
    } cases[] = {
        {"cut in the middle", whole.substr(0, 40), 1},
        {"cut before its line feed", whole, 2},
        {"zeros where the data never came", std::string(12, '\0'), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempFolder temp("galyx-history-");
        const fs::path file = temp.path() / "h.jsonl";
        ASSERT_TRUE(AppendHistory(file, Record("GX0")));
        // The unnamed stream closes at the end of the statement, so the bytes are in the file
        // before it is read. Binary mode keeps them as they are, and the string carries its
        // length, so all twelve zeros are written.
        std::ofstream(file, std::ios::binary | std::ios::app) << c.torn;

        Read read = ReadAll(file);
        EXPECT_EQ(read.status, HistoryRead::Read);
        EXPECT_EQ(read.records.size(), c.recordsBefore);
        // With only its line feed missing the last line is still a record, so that case expects no
        // warning.
        if (c.recordsBefore == 1) {
            ASSERT_EQ(read.skipped.size(), 1u);
            EXPECT_EQ(read.skipped[0].first, 2u) << "the warning names the line";
        }

        // Writing goes on after it, and reading goes on past it.
        ASSERT_TRUE(AppendHistory(file, Failed("GX9", "it stopped answering")));
        read = ReadAll(file);
        // The new record adds exactly one. Had it been joined to the torn text, the second case
        // would lose a record that was readable before.
        ASSERT_EQ(read.records.size(), c.recordsBefore + 1);
        EXPECT_EQ(read.records.back().serial, "GX9");
        EXPECT_EQ(read.records.back().error, "it stopped answering");
        // The count is the same as before the append: the torn line is still the one skipped line,
        // and closing it off brought no further warning.
        EXPECT_EQ(read.skipped.size(), c.recordsBefore == 1 ? 1u : 0u);
        const std::string text = ReadText(file);
        // The file ends in a line feed, the new line of length L, and a line feed, so the first of
        // these stands at size - L - 2. With 300 bytes and L = 100 the line fills 199 to 298 and
        // the byte checked is 198.
        EXPECT_EQ(text.substr(text.size() - HistoryLine(Failed("GX9", "it stopped answering")).size() - 2, 1),
                  "\n")
            << "the new record begins a line of its own";
    }
}

TEST(History, NoHistoryYetIsNotAnError) {
    test::TempFolder temp("galyx-history-");
    // The folder exists and only the file is absent. That gives Missing, which callers can tell
    // from the Failed of a file that is there but cannot be used.
    const Read read = ReadAll(temp.path() / "none.jsonl");
    EXPECT_EQ(read.status, HistoryRead::Missing);
    EXPECT_TRUE(read.records.empty());
}

#ifndef _WIN32
TEST(History, ALinkOrAPipeAtItsPlaceIsNeitherFollowedNorWaitedOn) {
    test::TempFolder temp("galyx-history-");
    const fs::path target = temp.path() / "elsewhere.txt";
    std::ofstream(target) << "someone else's file\n";
    const fs::path link = temp.path() / "link.jsonl";
    fs::create_symlink(target, link);
    std::string error;
    // The append must refuse the link itself. Opening through it would add a record to a file that
    // is not the history.
    EXPECT_FALSE(AppendHistory(link, Record("GX1"), &error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    EXPECT_EQ(ReadText(target), "someone else's file\n");
    // Reading refuses the link as well, and reports Failed and not Missing, because something does
    // stand at that place.
    EXPECT_EQ(ReadAll(link).status, HistoryRead::Failed);

    // A pipe nobody reads would block an open for writing, or the write.
    const fs::path fifo = temp.path() / "fifo.jsonl";
    // No process opens the other end, so code that waited for one would hang this test and not
    // merely fail it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(AppendHistory(fifo, Record("GX1"), &error));
    // The error string still held the text about the link, so finding the new reason shows that
    // the second call set it.
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    EXPECT_EQ(ReadAll(fifo).status, HistoryRead::Failed);

    const fs::path folder = temp.path() / "a-folder.jsonl";
    fs::create_directory(folder);
    EXPECT_FALSE(AppendHistory(folder, Record("GX1"), &error));
}

TEST(History, LivesInTheUsersStateFolderBesideTheLog) {
    const char* saved = std::getenv("XDG_STATE_HOME");
    // The value is copied because a later setenv may invalidate the pointer getenv gave. The
    // pointer is used afterwards only to tell a variable that was unset from one that was empty.
    const std::string keep = saved ? saved : "";
    ::setenv("XDG_STATE_HOME", "/tmp/galyx-state-test", 1);
    EXPECT_EQ(QueryHistoryFile(), fs::path("/tmp/galyx-state-test/gaLyxUpdate-history.jsonl"));
    ::setenv("XDG_STATE_HOME", "relative/ignored", 1);
    const char* home = std::getenv("HOME");
    const std::string keepHome = home ? home : "";
    ::setenv("HOME", "/home/someone", 1);
    // A relative XDG_STATE_HOME is passed over, and the path falls back to .local/state under
    // HOME.
    EXPECT_EQ(QueryHistoryFile(), fs::path("/home/someone/.local/state/gaLyxUpdate-history.jsonl"));
    // The checks above are EXPECT and not ASSERT, so a failure still reaches this restoring. The
    // environment belongs to the whole process, and later tests would see the changed values.
    if (home)
        ::setenv("HOME", keepHome.c_str(), 1);
    else
        ::unsetenv("HOME");
    if (saved)
        ::setenv("XDG_STATE_HOME", keep.c_str(), 1);
    else
        ::unsetenv("XDG_STATE_HOME");
}
#else
TEST(History, LivesInTheLocalApplicationDataFolder) {
    const fs::path file = QueryHistoryFile();
    // The folder depends on the user who runs the test, so only the file name and the path being
    // absolute are checked.
    EXPECT_EQ(file.filename(), fs::path("gaLyxUpdate-history.jsonl"));
    EXPECT_TRUE(file.is_absolute());
}
#endif

TEST(History, TextArrivingInPiecesIsSplitIntoItsLines) {
    std::vector<std::string> lines;
    // Each view is copied into a string at once, because a string_view does not own the text it
    // points to.
    HistoryLineSplitter split([&](std::string_view line) { lines.emplace_back(line); });
    split.Feed("fir");
    // This completes "first", whose carriage return is dropped with the line feed, and holds "sec"
    // back. The next piece completes "second", gives the empty line between the two line feeds,
    // and holds "thi".
    split.Feed("st\r\nsec");
    split.Feed("ond\n\nthi");
    split.Feed("rd");
    // "third" has no line feed after it, so only End can deliver it.
    split.End();
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "", "third"}));
}

TEST(History, TimesAndDatesAreReadAsWritten) {
    const struct {
        const char* text;
        bool time, since;  // a record's time; a --since bound
    } cases[] = {
        {"2026-12-18T09:05:07+01:00", true, true},
        {"2026-12-18T09:05:07-03:30", true, true},
        {"2026-12-18T09:05:07Z", true, true},
        {"2026-12-18T09:05+0100", true, true},
        {"2026-12-18", false, true},
        {"2026-12-18 09:05", false, true},
        {"2026-12-18T09:05:07", false, true},
        {"2024-02-29", false, true},
        {"2026-02-29", false, false},
        {"2026-13-01", false, false},
        {"2026-12-18T24:00", false, false},
        {"2026-12-18T09:05:07+01:00x", false, false},
        {"26-12-18", false, false},
        {"yesterday", false, false},
        {"", false, false},
    };
    // A record's time needs an offset, while a --since bound may leave it out, or be a date alone,
    // or have a space for the T. Both check the calendar, so 29 February passes in 2024 and not in
    // 2026, and both refuse hour 24 and text left over after the time.
    for (const auto& c : cases) {
        EXPECT_EQ(ParseIso8601(c.text).has_value(), c.time) << c.text;
        EXPECT_EQ(HistorySince::Parse(c.text).has_value(), c.since) << c.text;
    }
    const std::optional<LocalTime> t = ParseIso8601("2026-12-18T09:05:07-03:30");
    ASSERT_TRUE(t);
    // The sign covers the minutes too: -(3 * 60 + 30) = -210, not -180 + 30.
    EXPECT_EQ(t->utcOffsetMinutes, -210);
    EXPECT_EQ(Iso8601(*t), "2026-12-18T09:05:07-03:30");
    // The text holds no day of the week, so the parser has to work it out from the date.
    EXPECT_EQ(t->dayOfWeek, 5) << "2026-12-18 is a Friday";
}

TEST(History, FiltersBySerialAndByTime) {
    const struct {
        const char* since;
        LocalTime ended;
        bool shown;
    } cases[] = {
        {"2026-12-18", At(18, 0, 0), true},  // from midnight of the bench's own day
        {"2026-12-18", At(17, 23, 59), false},
        {"2026-12-18T09:05:07", At(18, 9, 5), true},
        {"2026-12-18T09:06", At(18, 9, 5), false},
        // With an offset both are instants: 09:05:07+01:00 is 08:05:07 UTC.
        {"2026-12-18T08:05:07Z", At(18, 9, 5), true},
        {"2026-12-18T08:05:08Z", At(18, 9, 5), false},
        {"2026-12-18T10:00+02:00", At(18, 9, 0), true},
        {"2026-12-18T10:00-02:00", At(18, 11, 0), false},
    };
    // Without an offset the bound is compared with the record's own clock reading, and an equal
    // time is shown. With one, 10:00+02:00 is 08:00 UTC and the record of 09:00:07+01:00 is
    // 08:00:07 UTC, so it is shown; 10:00-02:00 is 12:00 UTC, after the record of 10:00:07 UTC.
    for (const auto& c : cases) {
        HistoryFilter filter;
        filter.since = HistorySince::Parse(c.since);
        // An unset bound lets every record through, so a text that failed to parse has to stop the
        // test here.
        ASSERT_TRUE(filter.since) << c.since;
        EXPECT_EQ(filter.Matches(Record("GX1", c.ended)), c.shown) << c.since << " vs " << Iso8601(c.ended);
    }
    HistoryFilter bySerial;
    bySerial.serial = "GX1";
    EXPECT_TRUE(bySerial.Matches(Record("GX1")));
    EXPECT_FALSE(bySerial.Matches(Record("gx1"))) << "a serial number is compared exactly";
    // A record without a serial number matches no serial filter, but passes a filter that asks for
    // nothing.
    EXPECT_FALSE(bySerial.Matches(Record("")));
    EXPECT_TRUE(HistoryFilter{}.Matches(Record("")));
}

TEST(History, CsvFieldsAreQuotedAsRfc4180AsksAndNeverRunAsFormulas) {
    const struct {
        const char* text;
        const char* field;
    } cases[] = {
        {"usb 1-2", "usb 1-2"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\rhere", "\"cr\rhere\""},
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1", "'+1"},
        {"-1", "'-1"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"a=b", "a=b"},
    };
    // A field that begins like a formula first gets an apostrophe, then the usual quoting:
    // =HYPERLINK("x") holds quotes, so it is also enclosed and its quotes are doubled. Only the
    // first character counts, so a=b stays as it is, while -1 is marked although it is a number.
    for (const auto& c : cases) EXPECT_EQ(CsvField(c.text), c.field) << c.text;
}

TEST(History, CsvHasAHeaderRowAndOneRowPerRecord) {
    std::ostringstream out;
    HistoryPrinter csv(out, HistoryFormat::Csv);
    csv.Add(Record("GX1"));
    csv.Add(Failed("", "Copying \"LOGO.BMP\" failed, at byte 9"));
    csv.Finish();
    // Unset values become empty fields, so the columns stay in step: the first row has nothing
    // between "true" and the duration, the second nothing for serial and version after. Rows end
    // in CR LF.
    EXPECT_EQ(
        out.str(),
        "ended,host,program,program_version,bundle,location,serial,version_before,version_after,result,"
        "verified,"
        "error,duration_s,interrupted,state\r\n"
        "2026-12-18T09:05:07+01:00,bench-3,galyx-updater-cli,1.0.0,1.62,usb 1-2,GX1,1.50,1.62,updated,true,,"
        "83.4,false,application\r\n"
        "2026-12-18T09:05:07+01:00,bench-3,galyx-updater-cli,1.0.0,1.62,usb 1-2,,1.50,,failed,false,"
        "\"Copying \"\"LOGO.BMP\"\" failed, at byte 9\",83.4,true,bootloader\r\n");
    std::ostringstream empty;
    HistoryPrinter none(empty, HistoryFormat::Csv);
    none.Finish();
    EXPECT_EQ(empty.str().find("ended,host,"), 0u) << "a spreadsheet gets its header even without rows";
    // The first CR LF is also the last two bytes, so the header is the only row.
    EXPECT_EQ(empty.str().find("\r\n"), empty.str().size() - 2);
}

TEST(History, JsonIsOneArrayOfTheRecords) {
    // None, one and three records cover the places where separators go wrong: the empty array, no
    // comma, and commas between but not after.
    for (const std::size_t count : {0u, 1u, 3u}) {
        std::ostringstream out;
        HistoryPrinter json(out, HistoryFormat::Json);
        for (std::size_t i = 0; i < count; ++i) json.Add(Record("GX" + std::to_string(i)));
        json.Finish();
        // parse throws on text that is not valid JSON, such as a comma before the closing bracket,
        // and that fails the test.
        const nlohmann::json array = nlohmann::json::parse(out.str());
        ASSERT_TRUE(array.is_array()) << out.str();
        ASSERT_EQ(array.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(array[i].at("serial"), "GX" + std::to_string(i));
            EXPECT_EQ(array[i], nlohmann::json::parse(HistoryLine(Record("GX" + std::to_string(i)))));
        }
    }
}

TEST(History, TheTableShowsOneRowPerRecordAndNoControlCharacters) {
    std::ostringstream out;
    HistoryPrinter table(out, HistoryFormat::Table);
    table.Add(Record("GX1"));
    // The serial is an escape sequence that sets the window title in many terminals. Printed raw,
    // it would act on the terminal instead of being shown.
    table.Add(Failed("\x1b]0;owned\x07", "it stopped answering"));
    table.Finish();
    std::istringstream lines(out.str());
    std::string header, first, second, rest;
    std::getline(lines, header);
    std::getline(lines, first);
    std::getline(lines, second);
    // A fourth line, even an empty one, would make this read succeed.
    EXPECT_FALSE(std::getline(lines, rest));
    EXPECT_EQ(header.rfind("ENDED", 0), 0u) << header;
    // The duration of 83.44 seconds is shown as 1:23, and the verified flag as "checked".
    EXPECT_EQ(
        first,
        "2026-12-18 09:05:07  GX1              usb 1-2          1.50    1.62    updated      1:23  checked");
    EXPECT_EQ(second.find('\x1b'), std::string::npos);
    EXPECT_EQ(second.find('\x07'), std::string::npos);
    // Each control character becomes one question mark and the text between them stays readable.
    EXPECT_NE(second.find("?]0;owned?"), std::string::npos) << second;
    EXPECT_NE(second.find("failed"), std::string::npos);
    EXPECT_NE(second.find("it stopped answering (interrupted)"), std::string::npos) << second;
    // The bytes C2 9B are one character in UTF-8, so they become one question mark, not two. The
    // literal is split because the 2 would otherwise be read as a further digit of the \x9b
    // escape.
    EXPECT_EQ(TerminalText("a\xc2\x9b"
                           "2Jb \xc3\xa9"),
              "a?2Jb \xc3\xa9")
        << "C1 controls too, other letters stay";
}

}  // namespace
}  // namespace galyx
