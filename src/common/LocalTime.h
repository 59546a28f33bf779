#pragma once
#include <functional>

namespace galyx {

// The computer's local date and time, as GetLocalTime gives it.
struct LocalTime {
    int year = 2000;
    int month = 1;      // 1..12
    int day = 1;        // 1..31
    int dayOfWeek = 0;  // 0 = Sunday .. 6 = Saturday
    int hour = 0;
    int minute = 0;
    int second = 0;
};

using LocalTimeSource = std::function<LocalTime()>;

// Reads the system's local time.
LocalTime GetLocalTimeNow();

}  // namespace galyx
