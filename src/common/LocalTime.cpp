#include "common/LocalTime.h"

#include <ctime>

namespace galyx {

LocalTime GetLocalTimeNow() {
    std::time_t now = std::time(nullptr);
    std::tm tmv{};
#ifdef _WIN32
    localtime_s(&tmv, &now);
#else
    localtime_r(&now, &tmv);
#endif
    LocalTime t;
    t.year = tmv.tm_year + 1900;
    t.month = tmv.tm_mon + 1;
    t.day = tmv.tm_mday;
    t.dayOfWeek = tmv.tm_wday;
    t.hour = tmv.tm_hour;
    t.minute = tmv.tm_min;
    t.second = tmv.tm_sec > 59 ? 59 : tmv.tm_sec;
    return t;
}

}  // namespace galyx
