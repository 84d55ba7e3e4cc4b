/*
 * Checks toLocalTime with the process time zone forced to UTC, so the expected calendar fields do
 * not depend on the machine running the test. UtcZone saves TZ, sets it to UTC0 and calls tzset;
 * on destruction it restores the saved value, or removes TZ if it had none. The object must
 * outlive every conversion in the test.
 */
#include "platform/Time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

// Pins the local time zone to UTC for one test and restores it afterwards.
class UtcZone {
public:
    UtcZone() {
        // The optional tells an unset TZ apart from a set one, so the destructor can unset it
        // rather than leave an empty value behind.
        if (const char* tz = std::getenv("TZ")) mSaved = tz;
        setenv("TZ", "UTC0", 1);
        // tzset makes the C library read the new TZ; without it, local-time conversions could keep
        // the old zone.
        tzset();
    }
    ~UtcZone() {
        if (mSaved)
            setenv("TZ", mSaved->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> mSaved;
};

TEST(TimeTest, LocalTimeCarriesTheMillisecondsOfOneReading) {
    UtcZone utc;
    using std::chrono::milliseconds;
    using std::chrono::system_clock;
    struct Case {
        long long ms;
        quorlin::platform::LocalTime expected;
    } cases[] = {
        {1457168823045LL, {2016, 3, 5, 9, 7, 3, 45}},
        {0, {1970, 1, 1, 0, 0, 0, 0}},
        {-1, {1969, 12, 31, 23, 59, 59, 999}},
    };
    // The -1 case must give 23:59:59.999 on the last day of 1969. This means the seconds and
    // milliseconds come from one floored reading; truncating toward zero would give a negative
    // millisecond or land on second 0 of 1970.
    for (const auto& c : cases) {
        const auto t = quorlin::platform::toLocalTime(system_clock::time_point(milliseconds(c.ms)));
        const auto& e = c.expected;
        EXPECT_EQ(t.year, e.year) << c.ms;
        EXPECT_EQ(t.month, e.month) << c.ms;
        EXPECT_EQ(t.day, e.day) << c.ms;
        EXPECT_EQ(t.hour, e.hour) << c.ms;
        EXPECT_EQ(t.minute, e.minute) << c.ms;
        EXPECT_EQ(t.second, e.second) << c.ms;
        EXPECT_EQ(t.millisecond, e.millisecond) << c.ms;
    }
}

}  // namespace
