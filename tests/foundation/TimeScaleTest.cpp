/*
 * Checks that scaledMs returns waits unchanged at the default scale of 1.0 and multiplies them by
 * the scale a ScopedTimeScale sets, with each nested scope restoring the outer scale when it ends.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "foundation/TQTimeScale.h"

namespace quorlin {
namespace {

TEST(TimeScale, ScalesLongWaitsForTestsOnly) {
    EXPECT_EQ(testing::timeScale(), 1.0);
    EXPECT_EQ(scaledMs(50000), 50000) << "exact in production";
    {
        testing::ScopedTimeScale fast(0.01);
        const struct {
            std::int64_t in;
            std::int64_t out;
        } cases[] = {{50000, 500}, {40000, 400}, {5000, 50}, {49, 1}, {1, 1}, {0, 0}, {-1, -1}};
        for (const auto& c : cases) EXPECT_EQ(scaledMs(c.in), c.out) << c.in;
        {
            testing::ScopedTimeScale slower(2.0);
            EXPECT_EQ(scaledMs(1500), 3000);
            // Doubling the largest int64 stays at the largest value instead of overflowing.
            EXPECT_EQ(scaledMs(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max());
        }
        EXPECT_EQ(scaledMs(50000), 500) << "the outer scale is back";
    }
    EXPECT_EQ(scaledMs(50000), 50000);
    // A zero, negative, infinite or NaN scale leaves waits unscaled.
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        testing::ScopedTimeScale odd(bad);
        EXPECT_EQ(scaledMs(50000), 50000) << bad;
    }
}

}  // namespace
}  // namespace quorlin
