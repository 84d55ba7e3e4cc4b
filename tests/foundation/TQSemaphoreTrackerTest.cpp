/*
 * Checks TQSemaphoreTracker and its per-key slot, TQSemaphore. A slot counts an answer (a notify
 * with an optional result, or a cancel with a code) only when expect armed the slot before that
 * answer; an armed answer given before the wait is kept. wait reports NOTIFIED, CANCELLED or
 * TIMED_OUT, with the result code passed back through its out parameter, and a timeout of 0 waits
 * without limit. The tracker maps string keys to slots: expect or a pending wait registers a key,
 * and the key disappears once its waits are done or it is forgotten. Answers to unregistered keys
 * return false, and both cancelAll and the tracker's destructor wake pending waits as cancelled.
 */
#include "foundation/TQSemaphoreTracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/Wait.h"
#include "foundation/TQTaskQueue.h"

namespace quorlin {
namespace {

using test::kWaitLimit;
using test::Recorder;
using Slot = TQSemaphoreTracker::TQSemaphore;
using Outcome = std::pair<int, int>;  // what a wait returned, and its result code

// The waits take an int timeout, so the shared limit is passed as an int count.
constexpr int kLimitMs = static_cast<int>(kWaitLimit.count());

// Waits, without sleeping, until pred holds or the limit passes.
bool eventually(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    // Yields instead of sleeping so the check follows the other thread as soon as it can.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

struct SlotCase {
    const char* name;
    std::function<void(Slot&)> before;  // runs before the wait, on the same thread
    int timeoutMs;
    Outcome expected;
};

// gtest prints a parameter through this overload, so failures name the case instead of dumping its
// bytes.
void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

class SemaphoreSlot : public ::testing::TestWithParam<SlotCase> {};

TEST_P(SemaphoreSlot, WaitOutcome) {
    Slot slot;
    // Runs on this thread before the wait, so the order of arming and answering is exact.
    GetParam().before(slot);
    int result = 0;
    const int state = slot.wait(result, GetParam().timeoutMs);
    EXPECT_EQ(Outcome(state, result), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SemaphoreSlot,
    ::testing::Values(
        SlotCase{"FreshSlotIgnoresAnswers", [](Slot& s) { s.notify(7); }, 50, {Slot::TIMED_OUT, 0}},
        SlotCase{"ArmedSlotKeepsNotify", [](Slot& s) { s.expect(); s.notify(7); }, 0, {Slot::NOTIFIED, 7}},
        SlotCase{"ArmedSlotKeepsCancel", [](Slot& s) { s.expect(); s.cancel(-3); }, 0, {Slot::CANCELLED, -3}},
        SlotCase{"ForgottenArmIgnoresEarlierAnswers",
                 [](Slot& s) {
                     // Arms the slot, then disarms it; forget succeeds only while an arm is
                     // pending, so the second call returns false.
                     s.expect();
                     EXPECT_TRUE(s.forget());
                     EXPECT_FALSE(s.forget());
                     // This answer arrives after the arm was forgotten, so the wait below times
                     // out.
                     s.notify(7);
                 },
                 50, {Slot::TIMED_OUT, 7}},
        SlotCase{"WaitAfterAnsweredWaitIgnoresOldAnswer",
                 [](Slot& s) {
                     s.expect();
                     s.notify(1);
                     // The first wait consumes the armed answer, and the answer after it has no
                     // arm, so it must not satisfy the next wait.
                     EXPECT_EQ(s.wait(0), Slot::NOTIFIED);
                     s.notify(2);
                 },
                 50, {Slot::TIMED_OUT, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SemaphoreSlot, UnlimitedWaitWakesOnAnswerFromAnotherThread) {
    Slot slot;
    std::atomic<bool> done{false};
    // Answers until the waiter has returned: only answers during the wait count.
    std::thread answerer([&] {
        while (!done) {
            slot.notify(5);
            std::this_thread::yield();
        }
    });
    int result = 0;
    // A timeout of 0 waits without limit, so only a notify from the other thread can end this
    // wait.
    EXPECT_EQ(slot.wait(result, 0), Slot::NOTIFIED);
    EXPECT_EQ(result, 5);
    done = true;
    answerer.join();
}

TEST(SemaphoreTracker, UnregisteredKeys) {
    TQSemaphoreTracker tracker;
    EXPECT_FALSE(tracker.contains("k"));
    // Answers to a key nobody registered return false.
    EXPECT_FALSE(tracker.notify("k"));
    EXPECT_FALSE(tracker.notify("k", 1));
    EXPECT_FALSE(tracker.cancel("k", 1));
    EXPECT_FALSE(tracker.forget("k"));
    // Waiting on an unknown key leaves it unregistered once the wait ends.
    EXPECT_EQ(tracker.wait("k", 50), Slot::TIMED_OUT);
    EXPECT_FALSE(tracker.contains("k"));
    // expect registers the key; forget then removes it, returning true only for a key that was
    // there.
    tracker.expect("k");
    EXPECT_TRUE(tracker.contains("k"));
    EXPECT_TRUE(tracker.forget("k"));
    EXPECT_FALSE(tracker.contains("k"));
}

struct AnswerCase {
    const char* name;
    std::function<bool(TQSemaphoreTracker&, const std::string&)> answer;
    Outcome expected;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class SemaphoreTrackerAnswer : public ::testing::TestWithParam<AnswerCase> {};

// The server answers before the caller gets to wait: the armed key keeps it.
TEST_P(SemaphoreTrackerAnswer, BetweenExpectAndWaitIsKept) {
    TQSemaphoreTracker tracker;
    tracker.expect("msg-1");
    // The answer arrives before wait starts and still counts, because expect armed the key first.
    EXPECT_TRUE(GetParam().answer(tracker, "msg-1"));
    int result = 0;
    const int state = tracker.wait("msg-1", result, kLimitMs);
    EXPECT_EQ(Outcome(state, result), GetParam().expected);
    // A finished wait removes its key.
    EXPECT_FALSE(tracker.contains("msg-1"));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SemaphoreTrackerAnswer,
    ::testing::Values(
        AnswerCase{"Notify", [](TQSemaphoreTracker& t, const std::string& k) { return t.notify(k); },
                   {Slot::NOTIFIED, 0}},
        AnswerCase{"NotifyWithResult",
                   [](TQSemaphoreTracker& t, const std::string& k) { return t.notify(k, 7); },
                   {Slot::NOTIFIED, 7}},
        AnswerCase{"Cancel", [](TQSemaphoreTracker& t, const std::string& k) { return t.cancel(k, -3); },
                   {Slot::CANCELLED, -3}}),
    [](const auto& info) { return std::string(info.param.name); });

// A fixed key (the ping's) armed again after its answer arrived: the second
// request must not take the first one's answer.
TEST(SemaphoreTracker, AnArmCountsOnlyAnswersGivenAfterIt) {
    TQSemaphoreTracker tracker;
    tracker.expect("ping");
    ASSERT_TRUE(tracker.notify("ping"));
    tracker.expect("ping");
    // Two arms make two waits, and the first wait takes the notify given after the first arm.
    EXPECT_EQ(tracker.wait("ping", kLimitMs), Slot::NOTIFIED);
    // The second arm came after that notify, so nothing answers it and its wait times out.
    EXPECT_EQ(tracker.wait("ping", 50), Slot::TIMED_OUT);
    EXPECT_FALSE(tracker.contains("ping"));
}

TEST(SemaphoreTracker, RequestsAnsweredAtOnceByAnotherThreadAreNeverLost) {
    TQSemaphoreTracker tracker;
    TQTaskQueue::TQTaskQueueThread server("ConnectionTaskQueue");
    for (int i = 0; i < 300; ++i) {
        const std::string key = std::to_string(i);
        // Arming before posting the task makes the answer count even when the server thread
        // notifies before wait begins.
        tracker.expect(key);
        server.addTask([&tracker, key, i] { tracker.notify(key, i); });  // the "send"
        int result = -1;
        // Each round waits for its own answer and checks its result, so an answer lost to the race
        // fails at that round.
        ASSERT_EQ(tracker.wait(key, result, kLimitMs), Slot::NOTIFIED);
        ASSERT_EQ(result, i);
    }
    // Drops any pending task and waits for a running one before the test returns.
    server.clearTasks();
}

TEST(SemaphoreTracker, TwoWaitsOnOneKeyBothWake) {
    TQSemaphoreTracker tracker;
    Recorder<Outcome> outcomes;
    auto waiter = [&] {
        int result = 0;
        const int state = tracker.wait("PING_PONG_IDENTIFIER*", result, kLimitMs);
        outcomes.push({state, result});
    };
    // Both arms are made before the single notify below, so that one answer counts for both waits.
    tracker.expect("PING_PONG_IDENTIFIER*");
    tracker.expect("PING_PONG_IDENTIFIER*");
    std::thread first(waiter);
    EXPECT_TRUE(tracker.notify("PING_PONG_IDENTIFIER*", 5));
    std::thread second(waiter);  // starts after the answer, and must not swallow the first's
    ASSERT_TRUE(outcomes.waitFor(2));
    first.join();
    second.join();
    // Both waits got the same result, 5, from one notify.
    EXPECT_EQ(outcomes.snapshot(), (std::vector<Outcome>{{Slot::NOTIFIED, 5}, {Slot::NOTIFIED, 5}}));
    EXPECT_FALSE(tracker.contains("PING_PONG_IDENTIFIER*"));
}

TEST(SemaphoreTracker, CancelAllWakesEveryWaiter) {
    TQSemaphoreTracker tracker;
    Recorder<Outcome> outcomes;
    const std::vector<std::string> keys{"alice", "muc_g1_3", "2"};
    std::vector<std::thread> waiters;
    for (const auto& key : keys) {
        // Arming before the thread starts means the cancel counts even if a waiter reaches wait
        // after cancelAll.
        tracker.expect(key);
        waiters.emplace_back([&, key] {
            int result = 0;
            // Timeout 0 waits without limit, so only cancelAll can end these waits.
            const int state = tracker.wait(key, result, 0);
            outcomes.push({state, result});
        });
    }
    tracker.cancelAll(-2);
    ASSERT_TRUE(outcomes.waitFor(keys.size()));
    for (auto& waiter : waiters) waiter.join();
    // Every waiter gets CANCELLED with the code passed to cancelAll.
    for (const auto& outcome : outcomes.snapshot()) EXPECT_EQ(outcome, Outcome(Slot::CANCELLED, -2));
    for (const auto& key : keys) EXPECT_FALSE(tracker.contains(key));
}

TEST(SemaphoreTracker, DestroyingTheTrackerWakesAPendingWait) {
    auto tracker = std::make_unique<TQSemaphoreTracker>();
    Recorder<int> outcomes;
    // The raw pointer is captured because the unique_ptr itself is reset on this thread while the
    // wait runs.
    std::thread waiter([&, raw = tracker.get()] { outcomes.push(raw->wait("user", 0)); });
    // A pending wait registers its key, so contains turning true shows the waiter is inside wait
    // before the tracker goes.
    ASSERT_TRUE(eventually([&] { return tracker->contains("user"); }));
    tracker.reset();
    ASSERT_TRUE(outcomes.waitFor(1));
    waiter.join();
    // Destruction ends the unlimited wait as cancelled.
    EXPECT_EQ(outcomes.snapshot(), std::vector<int>{Slot::CANCELLED});
}

}  // namespace
}  // namespace quorlin
