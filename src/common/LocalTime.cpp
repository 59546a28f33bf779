/*
 * Breaks one instant down as local time and as UTC, and takes the offset from the difference in
 * minutes. Iso8601 prints the result.
 */
#include "common/LocalTime.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace galyx {

long long DaysFromCivil(int year, int month, int day) {
    // Years from March, so that the leap day comes last.
    const long long y = static_cast<long long>(year) - (month <= 2 ? 1 : 0);
    // C++ division truncates towards zero; subtracting 399 rounds down instead, so year -1 falls
    // in era -1 with yoe 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    // Days since March 1: April 1 gives (153 + 2) / 5 = 31.
    const long long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

namespace {

// Counting whole dates keeps the difference right across midnight: 00:30 against 23:30 the day
// before is 60.
long long MinutesOf(const std::tm& t) {
    return (DaysFromCivil(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday) * 24 + t.tm_hour) * 60 + t.tm_min;
}

}  // namespace

LocalTime GetLocalTimeNow() {
    std::time_t now = std::time(nullptr);
    std::tm tmv{};
    std::tm utc{};
#ifdef _WIN32
    localtime_s(&tmv, &now);
    gmtime_s(&utc, &now);
#else
    localtime_r(&now, &tmv);
    gmtime_r(&now, &utc);
#endif
    LocalTime t;
    t.year = tmv.tm_year + 1900;
    t.month = tmv.tm_mon + 1;
    t.day = tmv.tm_mday;
    t.dayOfWeek = tmv.tm_wday;
    t.hour = tmv.tm_hour;
    t.minute = tmv.tm_min;
    // A leap second (60) is shown as 59.
    t.second = tmv.tm_sec > 59 ? 59 : tmv.tm_sec;
    // Both readings are of the same second, so their difference is the offset.
    t.utcOffsetMinutes = static_cast<int>(MinutesOf(tmv) - MinutesOf(utc));
    return t;
}

std::string Iso8601(const LocalTime& t) {
    // Split without its sign, -210 prints as -03:30.
    const int offset = std::abs(t.utcOffsetMinutes);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, t.utcOffsetMinutes < 0 ? '-' : '+', offset / 60, offset % 60);
    return text;
}

}  // namespace galyx
