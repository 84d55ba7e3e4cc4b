#include "foundation/TQTimer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "fixtures/Wait.h"

namespace quorlin {
namespace {

using test::destroyWitness;
using test::Recorder;
using test::Signal;
using Clock = std::chrono::steady_clock;
using Results = std::vector<TQTimer::Result>;

// Long enough that a test never sees it pass: a cancel that returns sooner
// did not wait it out.
constexpr int kLongMs = 60000;
constexpr long long kFarSoonerMs = 20000;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TQTimer::Callback recordInto(Recorder<TQTimer::Result>& results) {
    return [&results](TQTimer::Result result) { results.push(result); };
}

TEST(Timer, NonPositiveIntervalNeverCallsBack) {
    Recorder<TQTimer::Result> results;
    for (int interval : {0, -1}) {
        TQTimer timer(interval, recordInto(results), true);
        timer.cancel();
        timer.restart(interval, recordInto(results), false);
    }
    EXPECT_EQ(results.size(), 0u);
}

TEST(Timer, SingleCycleFiresOnceAndStops) {
    Recorder<TQTimer::Result> results;
    {
        TQTimer timer(20, recordInto(results), false);
        ASSERT_TRUE(results.waitFor(1));
        timer.cancel();  // already stopped: nothing
    }
    EXPECT_EQ(results.snapshot(), Results{TQTimer::TIMEOUT});
}

// Busy for about the given time: input jitter, so that cancels land at
// every point of a cycle's start.
void spinFor(std::chrono::microseconds busy) {
    const auto until = Clock::now() + busy;
    while (Clock::now() < until) {
    }
}

// Cancelled right after arming, the cycle may not even have begun its first
// wait: it must still not fire, and cancel must not wait out the interval.
class TimerCancelledAtOnce : public ::testing::TestWithParam<bool> {};

TEST_P(TimerCancelledAtOnce, NeverFiresAndCancelReturnsPromptly) {
    for (int i = 0; i < 300; ++i) {
        Recorder<TQTimer::Result> results;
        Results seen;
        const auto start = Clock::now();
        {
            TQTimer timer(kLongMs, recordInto(results), GetParam());
            spinFor(std::chrono::microseconds(i % 150));
            timer.cancel();
            seen = results.snapshot();
        }
        ASSERT_LT(msSince(start), kFarSoonerMs);
        // Only a cycle that had begun calls back, only CANCELLED, and before
        // cancel returned.
        ASSERT_LE(seen.size(), 1u);
        ASSERT_EQ(seen, Results(seen.size(), TQTimer::CANCELLED));
        ASSERT_EQ(results.snapshot(), seen);
    }
}

INSTANTIATE_TEST_SUITE_P(Repeat, TimerCancelledAtOnce, ::testing::Bool());

TEST(Timer, RepeatingTimerFiresUntilCancelAndNeverAfter) {
    for (int i = 0; i < 20; ++i) {
        Recorder<TQTimer::Result> results;
        Results atCancel;
        {
            TQTimer timer(1, recordInto(results), true);
            ASSERT_TRUE(results.waitFor(3 + i % 4));
            timer.cancel();
            atCancel = results.snapshot();
        }
        // Only TIMEOUTs, then at most one CANCELLED as the last call.
        for (std::size_t k = 0; k + 1 < atCancel.size(); ++k) ASSERT_EQ(atCancel[k], TQTimer::TIMEOUT);
        ASSERT_EQ(results.snapshot(), atCancel);
    }
}

TEST(Timer, DestroyingASleepingTimerCallsBackCancelledBeforeReturning) {
    Recorder<TQTimer::Result> results;
    std::unique_ptr<TQTimer> timer;
    // A short first cycle re-arms the timer with a long one from its callback:
    // once it has fired, the worker goes straight on to the long sleep.
    auto longCycle = recordInto(results);
    timer = std::make_unique<TQTimer>(0, nullptr, false);
    timer->restart(1, [&](TQTimer::Result result) {
        if (result == TQTimer::TIMEOUT) timer->restart(kLongMs, longCycle, true);
        results.push(result);
    }, false);
    ASSERT_TRUE(results.waitFor(1));
    const auto start = Clock::now();
    timer.reset();
    EXPECT_LT(msSince(start), kFarSoonerMs);
    const auto seen = results.snapshot();
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen.front(), TQTimer::TIMEOUT);
    // The long cycle, if it began its sleep, was woken and called back once.
    ASSERT_LE(seen.size(), 2u);
    EXPECT_EQ(seen.back(), seen.size() == 2 ? TQTimer::CANCELLED : TQTimer::TIMEOUT);
}

TEST(Timer, CallbackThatRestartsItsTimerKeepsFiringUntilCancel) {
    Recorder<TQTimer::Result> results;
    TQTimer timer(0, nullptr, false);
    TQTimer::Callback heartbeat = [&](TQTimer::Result result) {
        results.push(result);
        if (result == TQTimer::TIMEOUT) timer.restart(1, heartbeat, false);
    };
    timer.restart(1, heartbeat, false);
    ASSERT_TRUE(results.waitFor(5));
    timer.cancel();
    const auto atCancel = results.snapshot();
    timer.cancel();
    EXPECT_EQ(results.snapshot(), atCancel);
    for (std::size_t k = 0; k + 1 < atCancel.size(); ++k) EXPECT_EQ(atCancel[k], TQTimer::TIMEOUT);
}

class TimerDestroyedByItsCallback : public ::testing::TestWithParam<bool> {};

TEST_P(TimerDestroyedByItsCallback, LeavesCleanly) {
    const auto released = std::make_shared<Signal>();
    const auto handedOver = std::make_shared<Signal>();
    const auto fired = std::make_shared<Recorder<TQTimer::Result>>();
    const auto self = std::make_shared<TQTimer*>(nullptr);
    auto callback = [self, handedOver, fired, witness = destroyWitness(released)](TQTimer::Result result) {
        fired->push(result);
        if (result != TQTimer::TIMEOUT) return;
        handedOver->wait();  // this test no longer touches the timer
        delete *self;
    };
    *self = new TQTimer(1, std::move(callback), GetParam());
    handedOver->notify();
    // The cycle drops its copy of the callback once it has left the timer.
    ASSERT_TRUE(released->wait());
    EXPECT_EQ(fired->snapshot(), Results{TQTimer::TIMEOUT});
}

INSTANTIATE_TEST_SUITE_P(Repeat, TimerDestroyedByItsCallback, ::testing::Bool());

}  // namespace
}  // namespace quorlin
