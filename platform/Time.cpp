/*
 * Turns system-clock readings into local calendar fields or epoch milliseconds; localTimeNow
 * passes one reading to toLocalTime.
 */
#include "platform/Time.h"

#include <ctime>

namespace quorlin::platform {

LocalTime toLocalTime(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Floor to the second so times before 1970 keep a millisecond part in
    // 0-999 as well.
    const auto seconds = floor<std::chrono::seconds>(when);
    // The difference from the floor is never negative: 1.5 s before 1970 floors to -2 s, leaving
    // 500 ms.
    const auto millis = duration_cast<milliseconds>(when - seconds).count();
    const std::time_t t = system_clock::to_time_t(seconds);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return LocalTime{0, 0, 0, 0, 0, 0, 0};
    // tm counts years from 1900 and months from 0.
    return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min,         tm.tm_sec,     static_cast<int>(millis)};
}

LocalTime localTimeNow() { return toLocalTime(std::chrono::system_clock::now()); }

std::int64_t currentTimeMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace quorlin::platform
