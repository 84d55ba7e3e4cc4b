// The listening clock: it stands still while reading is held back or what
// was read is handled, never goes back, and says when it can reach a time.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "protocol/ListeningClock.h"

namespace quorlin::protocol {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Lets the steady clock move on by at least `by` (a busy loop: the clock is
// what is measured, no other thread is waited for).
void letTimePass(Steady::duration by) {
    const Steady::time_point until = Steady::now() + by;
    while (Steady::now() < until) {
    }
}

TEST(ListeningClockTest, StandsStillWhileHeldOrHandlingAndRunsOtherwise) {
    ListeningClock clock;
    struct Stretch {
        const char* what;
        bool held;
        int handling;  // nested stretches of handling
        bool runs;
    };
    const Stretch stretches[] = {
        {"reading", false, 0, true},
        {"held back", true, 0, false},
        {"held back and handling", true, 1, false},
        {"handling, nested", false, 2, false},
        {"reading again", false, 0, true},
    };
    for (const Stretch& stretch : stretches) {
        clock.hold(stretch.held);
        clock.hold(stretch.held);  // saying it twice changes nothing
        {
            ListeningClock::NotReading outer(clock);
            ListeningClock::NotReading inner(clock);
        }
        std::optional<ListeningClock::NotReading> outer, inner;
        if (stretch.handling > 0) outer.emplace(clock);
        if (stretch.handling > 1) inner.emplace(clock);
        const ListeningClock::time_point before = clock.now();
        letTimePass(2ms);
        const ListeningClock::time_point after = clock.now();
        if (stretch.runs)
            EXPECT_GE(after - before, 2ms) << stretch.what;
        else
            EXPECT_EQ(after, before) << stretch.what;
    }
}

TEST(ListeningClockTest, NeverGoesBackAndSaysWhenItCanReachATime) {
    ListeningClock clock;
    ListeningClock::time_point last = clock.now();
    for (int i = 0; i < 200; ++i) {
        clock.hold(i % 3 == 0);
        const ListeningClock::time_point now = clock.now();
        EXPECT_GE(now, last);
        last = now;
    }
    clock.hold(false);
    EXPECT_EQ(clock.earliestSteady(ListeningClock::time_point::max()), Steady::time_point::max());
    const Steady::time_point steadyNow = Steady::now();
    const Steady::time_point passed = clock.earliestSteady(clock.now() - 1s);
    EXPECT_LE(passed, Steady::now()) << "a time passed: at once";
    // Not before the steady clock could have got there.
    EXPECT_GE(clock.earliestSteady(clock.now() + 10s), steadyNow + 10s);
    clock.hold(true);
    const ListeningClock::time_point held = clock.now();
    letTimePass(2ms);
    const Steady::time_point steadyThen = Steady::now();
    EXPECT_GE(clock.earliestSteady(held + 1s), steadyThen + 1s) << "what stood still is still ahead";
}

}  // namespace
}  // namespace quorlin::protocol
