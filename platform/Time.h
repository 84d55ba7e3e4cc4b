#ifndef QUORLIN_PLATFORM_TIME_H
#define QUORLIN_PLATFORM_TIME_H

#include <chrono>
#include <cstdint>

// Wall-clock time for stamps shown or stored. Intervals and time-outs use
// std::chrono::steady_clock instead.
namespace quorlin::platform {

// A calendar time in the local time zone.
struct LocalTime {
    int year;         // e.g. 2016
    int month;        // 1-12
    int day;          // 1-31
    int hour;         // 0-23
    int minute;       // 0-59
    int second;       // 0-60 (a leap second)
    int millisecond;  // 0-999, the part of the reading below the second
};

// Converts one system-clock reading to local calendar time (localtime_r).
// All fields are 0 if the conversion fails.
LocalTime toLocalTime(std::chrono::system_clock::time_point when);

// toLocalTime of the current system-clock reading.
LocalTime localTimeNow();

// Milliseconds since 1 January 1970 UTC from the system clock.
std::int64_t currentTimeMs();

}  // namespace quorlin::platform

#endif
