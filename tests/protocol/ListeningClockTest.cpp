// The listening clock: it stands still while reading is held back, what was
// read is handled or the reader is between two reads, never goes back, and
// says when it can reach a time.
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
        bool between;  // between two reads
        int handling;  // nested stretches of handling
        bool runs;
    };
    const Stretch stretches[] = {
        {"reading", false, false, 0, true},
        {"held back", true, false, 0, false},
        {"held back and handling", true, false, 1, false},
        {"handling, nested", false, false, 2, false},
        {"between reads", false, true, 0, false},
        {"between reads and held back", true, true, 0, false},
        {"held back, no longer between reads", true, false, 0, false},
        {"reading again", false, false, 0, true},
    };
    for (const Stretch& stretch : stretches) {
        for (int twice = 0; twice < 2; ++twice) {  // saying it twice changes nothing
            clock.hold(stretch.held);
            clock.betweenReads(stretch.between);
        }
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
