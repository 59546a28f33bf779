// galyx-updater-cli history: the records, filtered, as a table, JSON or CSV,
// without the bundle or the lock, and past a line cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/cli/CliMain.h"
#include "history/History.h"
#include "support/TempFolder.h"

namespace galyx::test {
namespace {

// Builds a record that ended at 14:30 on the given day of December 2026. An empty serial leaves
// the field unset rather than storing "", and any result other than "updated" gets an error text
// but no versionAfter and no verified flag.
HistoryRecord Record(const std::string& serial, int day, const std::string& result) {
    HistoryRecord r;
    r.ended.year = 2026, r.ended.month = 12, r.ended.day = day, r.ended.hour = 14, r.ended.minute = 30;
    // 60 minutes is what the JSON test sees as "+01:00" after the time.
    r.ended.utcOffsetMinutes = 60;
    r.host = "bench-3";
    r.program = "galyx-updater-cli";
    r.programVersion = "1.0.0";
    r.bundle = "1.62";
    r.location = "usb 1-1";
    if (!serial.empty()) r.serial = serial;
    r.versionBefore = "1.50";
    r.result = result;
    if (result == "updated") {
        r.versionAfter = "1.62";
        r.verified = true;
    } else {
        // The quotes and the comma in this text make the CSV test exercise field quoting.
        r.error = "Copying \"LOGO.BMP\" to the device failed, no answer within 1 s.";
    }
    r.durationSeconds = 95;
    return r;
}

class HistoryCommandTest : public ::testing::Test {
protected:
    // The platform holds pointers to out and err, so they must live as long as it does; they are
    // declared before it and so are destroyed after it. The history file does not exist until the
    // first Add.
    HistoryCommandTest() {
        // No bundle and no application-data folder: the command needs neither.
        platform.historyFile = folder_.path() / "gaLyxUpdate-history.jsonl";
        platform.out = &out;
        platform.err = &err;
    }
    // A failed ASSERT leaves only this helper, not the calling test, which then runs on with a
    // record missing.
    void Add(const HistoryRecord& r) { ASSERT_TRUE(AppendHistory(platform.historyFile, r)); }
    // Clears both streams first, so a check sees only the latest run; the history file is kept
    // between runs.
    int Run(const std::vector<std::string>& args) {
        out.str("");
        err.str("");
        return CliMain(args, platform);
    }
    // getline yields no extra empty line for the final newline, so a header and four rows count as
    // 5.
    std::vector<std::string> OutLines() {
        std::vector<std::string> lines;
        std::istringstream in(out.str());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    TempFolder folder_{"galyx-history-cli-"};
    std::ostringstream out, err;
    CliPlatform platform;
};

TEST_F(HistoryCommandTest, ATablePerUpdateFilteredBySerialAndDate) {
    Add(Record("GX100", 17, "updated"));
    Add(Record("GX200", 18, "failed"));
    // A record without a serial is listed when nothing filters, but --serial GX100 must not match
    // it.
    Add(Record("", 18, "updated"));
    Add(Record("GX100", 19, "updated"));

    EXPECT_EQ(Run({"history"}), kCliUpdated) << err.str();
    std::vector<std::string> lines = OutLines();
    ASSERT_EQ(lines.size(), 5u) << out.str();
    EXPECT_EQ(lines[0].rfind("ENDED", 0), 0u);
    EXPECT_EQ(lines[1].rfind("2026-12-17 14:30:00  GX100", 0), 0u) << lines[1];
    EXPECT_NE(lines[2].find("failed"), std::string::npos);
    EXPECT_NE(lines[2].find("Copying \"LOGO.BMP\""), std::string::npos) << "the cause is shown";
    EXPECT_TRUE(err.str().empty()) << err.str();

    EXPECT_EQ(Run({"history", "--serial", "GX100"}), kCliUpdated);
    lines = OutLines();
    ASSERT_EQ(lines.size(), 3u) << out.str();
    EXPECT_EQ(lines[1].rfind("2026-12-17", 0), 0u);
    EXPECT_EQ(lines[2].rfind("2026-12-19", 0), 0u);

    // Both filters must hold: the date drops the 17th and the serial drops both records of the
    // 18th, which leaves the header and the 19th.
    EXPECT_EQ(Run({"history", "--since", "2026-12-18", "--serial=GX100"}), kCliUpdated);
    EXPECT_EQ(OutLines().size(), 2u) << out.str();

    // With no match the table prints not even its header, and the 4 in the message counts the
    // whole file, not the matches.
    EXPECT_EQ(Run({"history", "--since", "2026-12-20"}), kCliNothingToDo);
    EXPECT_TRUE(out.str().empty());
    EXPECT_NE(err.str().find("no recorded update matches (4 recorded)"), std::string::npos) << err.str();
}

TEST_F(HistoryCommandTest, JsonAndCsvForScriptsAndSpreadsheets) {
    Add(Record("GX100", 17, "updated"));
    Add(Record("GX200", 18, "failed"));
    // The bound carries its own offset, so the machine's time zone does not matter: the 17th at
    // 14:30 falls before it, the 18th at 14:30 after it.
    EXPECT_EQ(Run({"history", "--json", "--since", "2026-12-18T00:00+01:00"}), kCliUpdated);
    const nlohmann::json json = nlohmann::json::parse(out.str());
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0].at("serial"), "GX200");
    EXPECT_EQ(json[0].at("ended"), "2026-12-18T14:30:00+01:00");
    EXPECT_EQ(json[0].at("result"), "failed");

    EXPECT_EQ(Run({"history", "--csv"}), kCliUpdated);
    const std::string csv = out.str();
    EXPECT_EQ(csv.rfind("ended,host,program,", 0), 0u) << csv;
    // The commas at both ends show that the whole field is enclosed in quotes, with each inner
    // quote doubled.
    EXPECT_NE(csv.find(",\"Copying \"\"LOGO.BMP\"\" to the device failed, no answer within 1 s.\","),
              std::string::npos)
        << csv;
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << "a header and two rows";

    // Nothing to show: still a whole document for a script.
    EXPECT_EQ(Run({"history", "--json", "--serial", "nobody"}), kCliNothingToDo);
    EXPECT_EQ(out.str(), "[]\n");
    EXPECT_EQ(Run({"history", "--csv", "--serial", "nobody"}), kCliNothingToDo);
    EXPECT_EQ(out.str().rfind("ended,", 0), 0u);
}

TEST_F(HistoryCommandTest, ALineCutShortIsSkippedWithAWarningAndTheRestIsShown) {
    Add(Record("GX100", 17, "updated"));
    // The fragment has no newline, so the next append must start a new line itself, or GX200 would
    // be glued to the fragment and lost with it. The temporary stream closes at the end of this
    // statement, which puts the bytes in the file before Add runs.
    std::ofstream(platform.historyFile, std::ios::binary | std::ios::app) << R"({"ended":"2026-12-18T09:)";
    Add(Record("GX200", 18, "updated"));  // written after the power came back
    // A skipped line does not change the exit code, and the warning goes to err so that out still
    // parses as JSON.
    EXPECT_EQ(Run({"history", "--json"}), kCliUpdated);
    const nlohmann::json json = nlohmann::json::parse(out.str());
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[1].at("serial"), "GX200");
    EXPECT_EQ(err.str(), "warning: " + platform.historyFile.string() +
                             " line 2 skipped: not a whole JSON object (cut short when it was written?)\n");
}

TEST_F(HistoryCommandTest, NoHistoryYetAndAHistoryThatCannotBeRead) {
    EXPECT_EQ(Run({"history"}), kCliNothingToDo);
    EXPECT_EQ(err.str(), "no update recorded yet in " + platform.historyFile.string() + "\n");
    // A directory at that path exists but cannot be read as a file, which must be told apart from
    // a history not yet begun.
    std::filesystem::create_directory(platform.historyFile);  // not a file
    EXPECT_EQ(Run({"history"}), kCliCannotStart);
    EXPECT_EQ(err.str().rfind("galyx-updater-cli: cannot read the history ", 0), 0u) << err.str();
}

TEST(CliCommandLine, HistoryTakesItsOwnOptions) {
    // Each row needs at least two entries, since the failure message reads args[1]. February 30 is
    // well formed but no real date, and the last three rows give history's options to other verbs.
    const std::vector<std::vector<std::string>> bad = {
        {"history", "--json", "--csv"},
        {"history", "--since", "yesterday"},
        {"history", "--since", "2026-02-30"},
        {"history", "--serial"},
        {"history", "--serial="},
        {"history", "--all"},
        {"update", "--serial", "GX1"},
        {"list", "--csv"},
        {"watch", "--since", "2026-12-18"},
    };
    for (const auto& args : bad) {
        std::string error;
        EXPECT_FALSE(ParseCliCommand(args, error)) << args[0] << " " << args[1];
        EXPECT_FALSE(error.empty());
    }
    std::string error;
    const auto command =
        ParseCliCommand({"history", "--serial", "GX 7", "--since=2026-12-18T09:00", "--csv"}, error);
    ASSERT_TRUE(command) << error;
    EXPECT_EQ(command->verb, CliCommand::Verb::History);
    EXPECT_EQ(command->serial, "GX 7");
    // The date is checked while parsing but kept as the text that was typed.
    EXPECT_EQ(command->since, "2026-12-18T09:00");
    EXPECT_TRUE(command->csv);
}

}  // namespace
}  // namespace galyx::test
