// The local time with its offset from UTC, as the records of each update carry it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "common/LocalTime.h"

namespace galyx {
namespace {

// Checks three things apart from each other: the text Iso8601 makes of a time filled in by hand,
// the day numbers of DaysFromCivil around leap days and the epoch, and the offset GetLocalTimeNow
// finds for the zone in TZ. Offsets are minutes east of UTC, so zones to the west are negative.
TEST(LocalTime, Iso8601CarriesTheOffset) {
    LocalTime t;
    t.year = 2026, t.month = 3, t.day = 9, t.hour = 7, t.minute = 5, t.second = 3;
    const struct {
        int offset;
        const char* text;
    } cases[] = {
        {0, "2026-03-09T07:05:03+00:00"},    {60, "2026-03-09T07:05:03+01:00"},
        {330, "2026-03-09T07:05:03+05:30"},  {-210, "2026-03-09T07:05:03-03:30"},
        {-720, "2026-03-09T07:05:03-12:00"},
    };
    for (const auto& c : cases) {
        t.utcOffsetMinutes = c.offset;
        EXPECT_EQ(Iso8601(t), c.text);
    }
}

TEST(LocalTime, DaysAreCountedFrom1970) {
    EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
    EXPECT_EQ(DaysFromCivil(1969, 12, 31), -1);
    EXPECT_EQ(DaysFromCivil(2000, 3, 1), 11017);
    EXPECT_EQ(DaysFromCivil(2024, 2, 29) + 1, DaysFromCivil(2024, 3, 1));
    EXPECT_EQ(DaysFromCivil(2100, 2, 28) + 1, DaysFromCivil(2100, 3, 1)) << "2100 is no leap year";
}

#ifndef _WIN32
TEST(LocalTime, TheOffsetIsTheZonesOwn) {
    const char* saved = std::getenv("TZ");
    // Copied, because the setenv calls below may invalidate the pointer from getenv.
    const std::string keep = saved ? saved : "";
    const struct {
        const char* zone;
        int offset;
    } cases[] = {{"UTC0", 0}, {"XYZ-5:30", 330}, {"XYZ+3:30", -210}, {"XYZ-14", 840}};
    // A POSIX TZ value counts westwards, so XYZ-5:30 lies east of UTC and gives +330.
    for (const auto& c : cases) {
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        EXPECT_EQ(GetLocalTimeNow().utcOffsetMinutes, c.offset) << c.zone;
    }
    if (saved)
        ::setenv("TZ", keep.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}
#endif

}  // namespace
}  // namespace galyx
