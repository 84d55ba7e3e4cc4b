// The sync request throttle's table on its own: the window, and the bounds
// that keep a flood of queue names from growing it.
#include "protocol/SyncThrottle.h"

#include <gtest/gtest.h>

#include <string>

namespace quorlin::protocol {
namespace {

std::string named(std::size_t i, std::size_t length) {
    std::string name = "q" + std::to_string(i) + "-";
    name.resize(length, 'x');
    return name;
}

TEST(SyncThrottle, StartsOfAQueueWithinTheWindowAreHeldBackContinuationsNot) {
    SyncThrottle throttle;
    EXPECT_TRUE(throttle.admit("a", 0, 100));
    EXPECT_FALSE(throttle.admit("a", 0, 119));
    EXPECT_FALSE(throttle.admit("a", 0, 90)) << "a clock set back";
    EXPECT_TRUE(throttle.admit("a", 7, 110)) << "a continuation renews";
    EXPECT_FALSE(throttle.admit("a", 0, 129));
    EXPECT_TRUE(throttle.admit("a", 0, 130));
    throttle.erase("a");
    EXPECT_TRUE(throttle.admit("a", 0, 131)) << "after the last page";
    EXPECT_TRUE(throttle.admit("b", 0, 131));
    throttle.clear();
    EXPECT_EQ(throttle.size(), 0u);
    EXPECT_EQ(throttle.nameBytes(), 0u);
}

// 2,000 names of 64 KiB, as a hostile server may send them, and as many
// short ones: the table stays within both bounds, forgets the least recently
// asked for, and counts them.
TEST(SyncThrottle, FloodsOfNamesStayWithinTheBounds) {
    struct Case {
        const char* what;
        std::size_t length;
    } cases[] = {{"short names", 8}, {"names of 64 KiB", 64 * 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SyncThrottle throttle;
        std::size_t forgotten = 0;
        std::size_t forgottenInAll = 0;
        for (std::size_t i = 0; i < 2000; ++i) {
            ASSERT_TRUE(throttle.admit(named(i, c.length), 0, 100, &forgotten));
            forgottenInAll += forgotten;
            ASSERT_LE(throttle.size(), SyncThrottle::kMaxQueues);
            ASSERT_LE(throttle.nameBytes(), SyncThrottle::kMaxNameBytes);
        }
        const std::size_t kept = throttle.size();
        EXPECT_EQ(throttle.forgottenInAll(), 2000 - kept);
        EXPECT_EQ(forgottenInAll, 2000 - kept);
        EXPECT_EQ(throttle.nameBytes(), kept * c.length);
        // The most recent are still held back; the first are asked for again.
        EXPECT_FALSE(throttle.admit(named(1999, c.length), 0, 100));
        EXPECT_FALSE(throttle.admit(named(2000 - kept, c.length), 0, 100));
        EXPECT_TRUE(throttle.admit(named(0, c.length), 0, 100));
    }
}

// A request renews its queue's place: what was asked for lately stays.
TEST(SyncThrottle, TheLeastRecentlyAskedForGoFirst) {
    SyncThrottle throttle;
    for (std::size_t i = 0; i < SyncThrottle::kMaxQueues; ++i) ASSERT_TRUE(throttle.admit(named(i, 8), 0, 100));
    ASSERT_TRUE(throttle.admit(named(0, 8), 5, 101)) << "a continuation of the oldest";
    std::size_t forgotten = 0;
    ASSERT_TRUE(throttle.admit("new", 0, 102, &forgotten));
    EXPECT_EQ(forgotten, 1u);
    EXPECT_FALSE(throttle.admit(named(0, 8), 0, 102)) << "renewed: kept";
    EXPECT_TRUE(throttle.admit(named(1, 8), 0, 102)) << "the least recent: forgotten";
}

} // namespace
} // namespace quorlin::protocol
