/*
 * Prints the history records that pass the command's filter while the file is being read, and
 * derives the exit status from how many were printed. ReadHistory hands over whole records and
 * reports skipped lines, which become warnings and do not end the reading.
 */
#include "app/cli/HistoryCommand.h"

#include <ostream>

#include "history/History.h"
#include "history/HistoryPrinter.h"

namespace galyx {

int RunHistoryCommand(const CliCommand& command, const CliPlatform& p) {
    HistoryFilter filter;
    filter.serial = command.serial;
    if (command.since) filter.since = HistorySince::Parse(*command.since);
    // JSON wins when both formats are asked for.
    const HistoryFormat format = command.json  ? HistoryFormat::Json
                                 : command.csv ? HistoryFormat::Csv
                                               : HistoryFormat::Table;
    HistoryPrinter printer(*p.out, format);
    // As UTF-8: path::string() throws on Windows for a name outside the ANSI code page.
    const std::u8string u8 = p.historyFile.u8string();
    const std::string name(u8.begin(), u8.end());
    std::size_t total = 0;
    std::string error;
    const HistoryRead read = ReadHistory(
        p.historyFile,
        [&](const HistoryRecord& record) {
            // Counted before the filter, to tell an empty history from one without a match: 12
            // records and no match give "(12 recorded)".
            ++total;
            if (filter.Matches(record)) printer.Add(record);
        },
        [&](std::size_t line, const std::string& why) {
            *p.err << "warning: " << name << " line " << line << " skipped: " << why << '\n';
        },
        error);
    if (read == HistoryRead::Failed) {
        *p.err << p.programName << ": cannot read the history " << name << ": " << error << '\n';
        // Leaves before Finish, so a failed read does not close the output as if it were whole.
        return kCliCannotStart;
    }
    // JSON and CSV are whole even when empty: a script gets [] or the header row.
    printer.Finish();
    if (printer.Count() > 0) return kCliUpdated;
    if (format == HistoryFormat::Table) {
        if (total == 0)
            *p.err << "no update recorded yet" << (name.empty() ? std::string() : " in " + name) << '\n';
        else
            *p.err << "no recorded update matches (" << total << " recorded)\n";
    }
    return kCliNothingToDo;
}

}  // namespace galyx
