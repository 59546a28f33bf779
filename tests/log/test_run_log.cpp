// The log of every run: stamped lines, the bound, and a log that cannot be written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "common/ProgramVersion.h"
#include "log/RunLog.h"
#include "support/FileContents.h"
#include "support/TempFolder.h"

namespace galyx {
namespace {

namespace fs = std::filesystem;

using galyx::test::ReadText;

// A fixed day for the clock the tests hand to RunLog, so that whole lines can be compared.
LocalTime At(int hour, int minute, int second) {
    LocalTime t;
    t.year = 2026, t.month = 12, t.day = 18, t.hour = hour, t.minute = minute, t.second = second;
    return t;
}

TEST(RunLog, AppendsStampedLinesAndMakesItsFolder) {
    test::TempFolder temp("galyx-log-");
    const fs::path file = temp.path() / "state" / "gaLyxUpdate.log";
    int calls = 0;
    // The seconds count the calls to the clock, so the stamps :00 and :01 also show that it is
    // asked once for each line.
    RunLog log(file, [&] { return At(9, 5, calls++); });
    log.Write("first");
    log.Write("second");
    EXPECT_EQ(ReadText(file), "2026-12-18 09:05:00 first\n2026-12-18 09:05:01 second\n");
    RunLog again(file, [] { return At(10, 0, 0); });
    again.Write("a later run");
    // The last "2026" begins the last stamp, since no message holds that text, so this compares
    // only the line the second log added.
    EXPECT_EQ(ReadText(file).substr(ReadText(file).rfind("2026")), "2026-12-18 10:00:00 a later run\n")
        << "a later run appends";
}

TEST(RunLog, AtItsLimitTheLogBecomesTheOldOneAndANewOneBegins) {
    test::TempFolder temp("galyx-log-");
    const fs::path file = temp.path() / "gaLyxUpdate.log";
    const fs::path old = temp.path() / "gaLyxUpdate.log.old";
    RunLog log(file, [] { return At(0, 0, 0); }, 60);
    const std::string line(30, 'a');  // 20 bytes of stamp + 30 + line feed = 51 bytes a line
    log.Write(line);
    EXPECT_FALSE(fs::exists(old));
    log.Write(line);  // 51 < 60: still the same log
    EXPECT_FALSE(fs::exists(old));
    log.Write("third");  // 102 >= 60: the old log steps aside first
    // file_size throws when the file is missing, so the test stops here first.
    ASSERT_TRUE(fs::exists(old));
    EXPECT_EQ(fs::file_size(old), 102u);
    EXPECT_EQ(ReadText(file), "2026-12-18 00:00:00 third\n");
    // The log holds 20 + 5 + 1 = 26 bytes, below 60, so this line still goes into it and makes 77.
    // The size is checked before a write and not after, so a log may pass its limit by one line.
    log.Write(line);
    log.Write("fifth");  // a second turn replaces the older .old
    EXPECT_EQ(ReadText(old), "2026-12-18 00:00:00 third\n2026-12-18 00:00:00 " + line + "\n");
    EXPECT_EQ(ReadText(file), "2026-12-18 00:00:00 fifth\n");
}

TEST(RunLog, ALogThatCannotBeWrittenIsIgnored) {
    test::TempFolder temp("galyx-log-");
    // A plain file stands where the log's folder should be, so the folder can neither be made nor
    // entered.
    std::ofstream(temp.path() / "a-file") << "not a folder";
    RunLog blocked(temp.path() / "a-file" / "gaLyxUpdate.log");
    blocked.Write("nowhere to go");  // must neither throw nor stop
    // The braces matter: with parentheses C++ would read this as the declaration of a function.
    RunLog none{fs::path()};
    none.Write("no log at all");
    EXPECT_TRUE(none.File().empty());
    EXPECT_FALSE(fs::exists(temp.path() / "a-file" / "gaLyxUpdate.log"));
}

TEST(RunLog, TheFirstLineNamesProgramSystemAndBundle) {
    // The upper half of 0x1003E is 1 and the lower half 0x3E is 62, which the header writes as
    // 1.62.
    const std::string header = RunHeader("galyx-updater", 0x1003E);
    EXPECT_EQ(header.rfind(std::string("galyx-updater ") + kProgramVersion + " on ", 0), 0u) << header;
    EXPECT_NE(header.find("; bundle 1.62"), std::string::npos) << header;
    EXPECT_GT(header.size(), std::string("galyx-updater  on ; bundle 1.62").size() + 3) << "names the system";
}

#ifndef _WIN32
TEST(RunLog, LivesInTheUsersStateFolder) {
    const char* saved = std::getenv("XDG_STATE_HOME");
    // Copied before the first setenv, which may invalidate the pointer that getenv returned.
    const std::string keep = saved ? saved : "";
    ::setenv("XDG_STATE_HOME", "/tmp/galyx-state-test", 1);
    EXPECT_EQ(QueryLogFile(), fs::path("/tmp/galyx-state-test/gaLyxUpdate.log"));
    ::setenv("XDG_STATE_HOME", "relative/ignored", 1);  // the base-directory rules ignore a relative one
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(QueryLogFile(), fs::path("/home/someone/.local/state/gaLyxUpdate.log"));
    if (saved) ::setenv("XDG_STATE_HOME", keep.c_str(), 1); else ::unsetenv("XDG_STATE_HOME");
}
#endif

}  // namespace
}  // namespace galyx
