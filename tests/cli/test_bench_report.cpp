// What a run tells the technician and writes down: the JSON keys of each
// instrument, the time and next step of each result line, the one command at
// the end for every instrument that needs something, and the history.
#include <fstream>

#include "ConsoleFixture.h"
#include "history/History.h"

namespace galyx::test {
namespace {

class BenchReport : public ConsoleUpdaterTest {
protected:
    BenchReport() {
        // A fixed time lets result lines and history be compared as text: these fields with an
        // offset of 60 minutes are written as 2026-12-18T09:05:07+01:00.
        platform.localTime = [] {
            LocalTime t;
            t.year = 2026, t.month = 12, t.day = 18, t.hour = 9, t.minute = 5, t.second = 7, t.utcOffsetMinutes = 60;
            return t;
        };
        platform.historyFile = history_.path() / "gaLyxUpdate-history.jsonl";
    }
    std::vector<HistoryRecord> History() {
        std::vector<HistoryRecord> records;
        std::string error;
        // The second callback and the error text are dropped, so a history that cannot be read
        // shows up as too few records in the caller's size check.
        ReadHistory(platform.historyFile, [&](const HistoryRecord& r) { records.push_back(r); },
                    [](std::size_t, const std::string&) {}, error);
        return records;
    }
    TempFolder history_{"galyx-bench-history-"};
};

TEST_F(BenchReport, EachInstrumentsJsonSaysWhenItEndedHowLongItTookAndWhereItIs) {
    Add(MakeFirmwareVersion(1, 50)).serial = "GLX00001";
    sim::SimFaults never;
    never.noBootloader = true;
    Add(MakeFirmwareVersion(1, 50), never);  // restarted, never seen again
    Add(MakeFirmwareVersion(1, 62));
    // One instrument is updated, one is lost and one is up to date; the single failure decides the
    // exit code of the whole run.
    EXPECT_EQ(Run({"update", "--all", "--json"}), kCliFailed) << err.str();
    const Json results = OutJson();
    ASSERT_EQ(results.size(), 3u);
    const Json& updated = *ByLocation(results, "usb 1-1");
    EXPECT_EQ(updated.at("serial"), "GLX00001");
    EXPECT_EQ(updated.at("ended"), "2026-12-18T09:05:07+01:00");
    // The local time above stands still, so a duration greater than zero has to be measured on the
    // simulated clock.
    EXPECT_GT(updated.at("duration_s").get<double>(), 20.0) << "the files, the restart, programming and the check";
    EXPECT_EQ(updated.at("interrupted"), false);
    EXPECT_EQ(updated.at("state"), "application");
    const Json& lost = *ByLocation(results, "usb 1-2");
    // No serial was set for this instrument: the key is still there, with null as its value.
    EXPECT_TRUE(lost.at("serial").is_null());
    EXPECT_EQ(lost.at("state"), "bootloader") << "restarted: it is on its way to its bootloader or waits there";
    EXPECT_EQ(ByLocation(results, "usb 1-3")->at("state"), "application");
    EXPECT_EQ(ByLocation(results, "usb 1-3")->at("result"), "up-to-date");
}

TEST_F(BenchReport, ResultLinesCarryTheTimeAndANextStepAndTheEndNamesWhatIsNeeded) {
    Add(MakeFirmwareVersion(1, 50));
    sim::SimFaults silent;
    silent.silentAfter = 60;  // in its second file
    Add(MakeFirmwareVersion(1, 50), silent);
    EXPECT_EQ(Run({"update", "--all"}), kCliFailed) << err.str();
    const std::string text = out.str();
    EXPECT_NE(text.find("2026-12-18T09:05:07+01:00 usb 1-1: updated 1.50 -> 1.62, checked"), std::string::npos) << text;
    const std::string failed = "2026-12-18T09:05:07+01:00 usb 1-2: failed: Copying";
    const auto line = text.find(failed);
    // The next search starts at this position, so the test has to stop here if the line is
    // missing. Starting there also keeps advice printed earlier for another instrument from
    // matching.
    ASSERT_NE(line, std::string::npos) << text;
    EXPECT_NE(text.find("; its firmware is unchanged: keep it connected and update again", line), std::string::npos)
        << text;
    EXPECT_NE(err.str().find("needs attention: usb 1-2: its firmware is unchanged"), std::string::npos) << err.str();
    EXPECT_EQ(err.str().find("needs attention: usb 1-1"), std::string::npos) << "updated and checked: nothing to do";
}

TEST_F(BenchReport, AnInstrumentStoppedWhileItComesBackIsUpdatedButNotCheckedAndSaysWhy) {
    // Twenty seconds of absence after the reset leave room for both presses before the instrument
    // answers.
    Add(MakeFirmwareVersion(1, 50)).returnAfterResetMs = 20000;
    bool wasInBootloader = false;
    int presses = 0;
    // wasInBootloader is a latch: an absence counts only once the bootloader has been seen, so one
    // before programming cannot trigger a press. Until the bundle is staged instruments is empty,
    // hence the fallback to Application.
    loopTime.onAdvance = [&](std::uint32_t) {
        const Mode mode = instruments.empty() ? Mode::Application : instruments[0]->CurrentMode();
        wasInBootloader = wasInBootloader || mode == Mode::Bootloader;
        // Programmed and reset: the check waits for it to come back.
        if (wasInBootloader && mode == Mode::Absent && presses < 2 && interrupts.Press()) ++presses;
    };
    // The firmware was programmed, but a version nobody confirmed does not count as success, so
    // the run ends as failed.
    EXPECT_EQ(Run({"update"}), kCliFailed) << err.str();
    EXPECT_EQ(presses, 2);
    const std::string text = out.str();
    EXPECT_NE(text.find("usb 1-1: updated 1.50, not confirmed: stopped before it answered after its reset"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("; it was not checked: see its version with galyx-updater-cli list"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("turn it off and on"), std::string::npos) << "nothing says it failed to answer";
    const std::vector<HistoryRecord> records = History();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].interrupted);
    EXPECT_FALSE(records[0].verified);
}

TEST_F(BenchReport, SeveralWaitingInTheirBootloaderShareOneCommandWhichMendsThemAll) {
    // These three become usb 1-1 to usb 1-3 and the one added next usb 1-4. Only that last one is
    // updated here, and devices waiting in a bootloader do not turn the exit code into a failure.
    for (int i = 0; i < 3; ++i) Add(MakeFirmwareVersion(1, 40)).startInBootloader = true;
    Add(MakeFirmwareVersion(1, 50));
    EXPECT_EQ(Run({"update", "--all"}), kCliUpdated) << err.str();
    EXPECT_NE(err.str().find("devices wait in their bootloader at usb 1-1, usb 1-2, usb 1-3 that are none of this "
                             "run's instruments and were not touched; if they are VARNEX gaLyx, galyx-updater-cli "
                             "recover --all --yes installs the firmware"),
              std::string::npos)
        << err.str();
    EXPECT_EQ(err.str().find("--location"), std::string::npos) << "one command, not one per device";
    // The same four instruments are still plugged in, so this run tries the very command that the
    // message above has just named.
    EXPECT_EQ(Run({"recover", "--all", "--yes"}), kCliUpdated) << err.str();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(instruments[i]->CurrentMode(), Mode::Application) << i;
        // An empty string from FlashMismatch() means that no difference was found.
        EXPECT_EQ(Expected().FlashMismatch(*instruments[i]), "") << i;
    }
}

TEST_F(BenchReport, EveryOutcomeIsWrittenDownOnceWithTheRunItBelongsTo) {
    Add(MakeFirmwareVersion(1, 50)).serial = "GLX00001";
    Add(MakeFirmwareVersion(1, 62)).serial = "GLX00002";
    EXPECT_EQ(Run({"update", "--all"}), kCliUpdated) << err.str();
    const std::vector<HistoryRecord> records = History();
    ASSERT_EQ(records.size(), 2u);
    for (const HistoryRecord& r : records) {
        EXPECT_EQ(r.program, "galyx-updater-cli");
        EXPECT_EQ(r.bundle, "1.62");
        EXPECT_FALSE(r.host.empty());
        EXPECT_EQ(Iso8601(r.ended), "2026-12-18T09:05:07+01:00");
    }
    // The two instruments may end in either order, so each record is picked by its serial and not
    // by its position.
    const HistoryRecord& updated = records[0].serial == "GLX00001" ? records[0] : records[1];
    EXPECT_EQ(updated.location, "usb 1-1");
    EXPECT_EQ(updated.result, "updated");
    EXPECT_TRUE(updated.verified);
    EXPECT_EQ(updated.versionBefore, "1.50");
    EXPECT_EQ(updated.versionAfter, "1.62");
    const HistoryRecord& same = records[0].serial == "GLX00002" ? records[0] : records[1];
    EXPECT_EQ(same.result, "up-to-date");

    // A second run adds its own records after them.
    EXPECT_EQ(Run({"update", "--all"}), kCliNothingToDo) << err.str();
    // Two records from each run make four: an instrument that is already up to date gets a record
    // too, even when the run had nothing to do.
    EXPECT_EQ(History().size(), 4u);
}

}  // namespace
}  // namespace galyx::test
