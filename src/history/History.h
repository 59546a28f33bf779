#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/LocalTime.h"

namespace galyx {

// One instrument's outcome as the history keeps it, one JSON line each. The
// keys are those of the console updater's JSON objects ("location",
// "serial", "version_before", "version_after", "result", "verified",
// "error", "ended", "duration_s", "interrupted", "state") and the run's own
// ("host", "program", "program_version", "bundle").
struct HistoryRecord {
    LocalTime ended;                           // when the outcome was known, with its UTC offset
    std::string host;                          // the computer's name
    std::string program;                       // "galyx-updater-cli", "galyx-updater", ...
    std::string programVersion;                // the program's own version
    std::string bundle;                        // the bundle's firmware version, "1.62"
    std::string location;                      // the USB location ("" where the system gives none)
    std::optional<std::string> serial;         // the USB serial number, where the instrument has one
    std::optional<std::string> versionBefore;  // null for an instrument found in its bootloader
    std::optional<std::string> versionAfter;   // null when it did not answer after its reset
    std::string result;                        // "updated", "failed" or "up-to-date"
    bool verified = false;                     // it answered with the new version after its reset
    std::optional<std::string> error;          // the cause, for a failure
    double durationSeconds = 0;
    bool interrupted = false;          // a stop request changed its course
    std::optional<std::string> state;  // after the run: "application", "bootloader" or "gone"
};

// The record as its line (JSON without the line feed), and back. A line that
// is not a whole record gives nullopt with the reason in `why`.
std::string HistoryLine(const HistoryRecord& record);
std::optional<HistoryRecord> ParseHistoryLine(std::string_view line, std::string* why = nullptr);

// Parses an ISO 8601 time as the history writes it ("2026-12-18T09:05:00+01:00").
std::optional<LocalTime> ParseIso8601(std::string_view text);

// A lower bound on the time of the records shown: a date, or a date and a
// time, with or without an offset. Without one it is read as the record's own
// local time (what the technician saw on the bench's clock); with one, both
// are compared as instants.
struct HistorySince {
    LocalTime at;
    bool hasOffset = false;
    static std::optional<HistorySince> Parse(std::string_view text);
    bool Admits(const LocalTime& ended) const;
};

// Which records to show.
struct HistoryFilter {
    std::optional<std::string> serial;  // exactly this serial number
    std::optional<HistorySince> since;
    bool Matches(const HistoryRecord& record) const;
};

// Appends the record as one line, in one write, and flushes it to the disk.
// A last line cut short (the power failed while it was written) is ended
// first, so that the new record is a whole line of its own. False with the
// reason in `error` when it cannot be written; the update goes on regardless.
bool AppendHistory(const std::filesystem::path& file, const HistoryRecord& record,
                   std::string* error = nullptr);

enum class HistoryRead { Read, Missing, Failed };
// Reads every line of the history: `record` for each whole record, `skipped`
// (line number from 1, reason) for each line that is not one, and goes on
// after it. Missing when there is no history yet; Failed with `error` when
// the file cannot be read.
HistoryRead ReadHistory(const std::filesystem::path& file,
                        const std::function<void(const HistoryRecord&)>& record,
                        const std::function<void(std::size_t line, const std::string& why)>& skipped,
                        std::string& error);

// Splits text that arrives in pieces into lines (without their line feed and
// a carriage return before it); the last piece of a file may end without one.
class HistoryLineSplitter {
public:
    explicit HistoryLineSplitter(std::function<void(std::string_view line)> onLine)
        : onLine_(std::move(onLine)) {}
    void Feed(std::string_view piece);
    void End();  // the text after the last line feed, when there is any

private:
    std::function<void(std::string_view)> onLine_;
    std::string partial_;
};

// Where the history lives: $XDG_STATE_HOME/gaLyxUpdate-history.jsonl
// (default ~/.local/state) on Linux, %LOCALAPPDATA%\gaLyxUpdate-history.jsonl
// on Windows, beside the log. Empty when the folder cannot be determined.
std::filesystem::path QueryHistoryFile();

// This computer's name, for the records.
std::string HostName();

}  // namespace galyx
