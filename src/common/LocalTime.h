#pragma once
#include <functional>
#include <string>

namespace galyx {

// The computer's local date and time, as GetLocalTime gives it, and how far
// that is ahead of UTC.
struct LocalTime {
    int year = 2000;
    int month = 1;      // 1..12
    int day = 1;        // 1..31
    int dayOfWeek = 0;  // 0 = Sunday .. 6 = Saturday
    int hour = 0;
    int minute = 0;
    int second = 0;
    int utcOffsetMinutes = 0;  // local time minus UTC (+60 in Central European winter time)
};

using LocalTimeSource = std::function<LocalTime()>;

// Reads the system's local time.
LocalTime GetLocalTimeNow();

// ISO 8601 with the offset: "2026-12-18T09:05:00+01:00".
std::string Iso8601(const LocalTime& t);

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
long long DaysFromCivil(int year, int month, int day);

}  // namespace galyx
