/*
 * Checks TQSemaphoreTracker and its slot type. A slot is armed with expect and answered by notify
 * or cancel, and only answers given while it is armed reach a wait. The tracker keys arms by
 * string, hands out a Ticket for each expect, and wakes waits from other threads. The tests cover
 * an answer arriving before the wait, several arms on one key answered in arm order, tickets
 * withdrawing their arm when left unwaited, and cancelAll and destruction releasing waiters.
 */
#include "foundation/TQSemaphoreTracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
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
using Ticket = TQSemaphoreTracker::Ticket;
using Outcome = std::pair<int, int>;  // what a wait returned, and its result code

// Whole milliseconds for the int timeouts; a timeout of 0 waits without limit, as the
// unlimited-wait test shows.
constexpr int kLimitMs = static_cast<int>(kWaitLimit.count());

// Waits, without sleeping, until pred holds or the limit passes.
bool eventually(const std::function<bool()>& pred) {
    // The steady clock keeps wall-time changes from stretching or cutting the wait.
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// One scenario for a lone slot: the calls made on it, the timeout for the final wait, and the
// state and result that wait must give.
struct SlotCase {
    const char* name;
    std::function<void(Slot&)> before;  // runs before the wait, on the same thread
    int timeoutMs;
    Outcome expected;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

class SemaphoreSlot : public ::testing::TestWithParam<SlotCase> {};

TEST_P(SemaphoreSlot, WaitOutcome) {
    Slot slot;
    GetParam().before(slot);
    int result = 0;
    // wait returns the state and writes the answer's value into result.
    const int state = slot.wait(result, GetParam().timeoutMs);
    EXPECT_EQ(Outcome(state, result), GetParam().expected);
}

// A notify before expect is dropped, while an armed slot keeps notify or cancel for a later wait,
// even one with timeout 0. After forget, or after an answer has been consumed, a later notify
// times out although its value still reaches result.
INSTANTIATE_TEST_SUITE_P(
    Cases, SemaphoreSlot,
    ::testing::Values(
        SlotCase{"FreshSlotIgnoresAnswers", [](Slot& s) { s.notify(7); }, 50, {Slot::TIMED_OUT, 0}},
        SlotCase{"ArmedSlotKeepsNotify", [](Slot& s) { s.expect(); s.notify(7); }, 0, {Slot::NOTIFIED, 7}},
        SlotCase{"ArmedSlotKeepsCancel", [](Slot& s) { s.expect(); s.cancel(-3); }, 0, {Slot::CANCELLED, -3}},
        SlotCase{"ForgottenArmIgnoresEarlierAnswers",
                 [](Slot& s) {
                     s.expect();
                     // forget reports true only while there is an arm to withdraw.
                     EXPECT_TRUE(s.forget());
                     EXPECT_FALSE(s.forget());
                     s.notify(7);
                 },
                 50, {Slot::TIMED_OUT, 7}},
        SlotCase{"WaitAfterAnsweredWaitIgnoresOldAnswer",
                 [](Slot& s) {
                     s.expect();
                     s.notify(1);
                     // This wait consumes the answer and leaves the slot unarmed, so the next
                     // notify is not counted.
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
    // Although nothing armed the slot, a wait still takes an answer given while it waits.
    EXPECT_EQ(slot.wait(result, 0), Slot::NOTIFIED);
    EXPECT_EQ(result, 5);
    // Set only after the wait returns, so the answering thread stops and can be joined.
    done = true;
    answerer.join();
}

// Every call on a never-armed key fails or times out, and contains follows the arms. A Ticket's
// arm goes when the Ticket is destroyed, while keep hands it to the keyed interface, so forget by
// key can withdraw it.
TEST(SemaphoreTracker, UnregisteredKeys) {
    TQSemaphoreTracker tracker;
    EXPECT_FALSE(tracker.contains("k"));
    EXPECT_FALSE(tracker.notify("k"));
    EXPECT_FALSE(tracker.notify("k", 1));
    EXPECT_FALSE(tracker.cancel("k", 1));
    EXPECT_FALSE(tracker.forget("k"));
    EXPECT_EQ(tracker.wait("k", 50), Slot::TIMED_OUT);
    EXPECT_FALSE(tracker.contains("k"));
    {
        Ticket ticket = tracker.expect("k");
        EXPECT_TRUE(tracker.contains("k"));
        EXPECT_FALSE(tracker.forget("k"));  // the ticket's arm is not the keyed interface's
    }
    EXPECT_FALSE(tracker.contains("k"));
    // keep leaves the arm registered after the temporary ticket is gone.
    tracker.expect("k").keep();
    EXPECT_TRUE(tracker.contains("k"));
    EXPECT_TRUE(tracker.forget("k"));
    EXPECT_FALSE(tracker.contains("k"));
}

// One way to answer a key, with the outcome a later wait must see.
struct AnswerCase {
    const char* name;
    std::function<bool(TQSemaphoreTracker&, const std::string&)> answer;
    Outcome expected;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class SemaphoreTrackerAnswer : public ::testing::TestWithParam<AnswerCase> {};

// The server answers before the caller gets to wait: the arm keeps it, for
// the ticket and for a keyed wait alike.
TEST_P(SemaphoreTrackerAnswer, BetweenExpectAndWaitIsKept) {
    // Runs once through a Ticket wait and once through a keyed wait after keep.
    for (bool keyed : {false, true}) {
        SCOPED_TRACE(keyed ? "keyed" : "ticket");
        TQSemaphoreTracker tracker;
        Ticket ticket = tracker.expect("msg-1");
        if (keyed) ticket.keep();
        // The answer arrives before either kind of wait starts, so the arm must store it.
        EXPECT_TRUE(GetParam().answer(tracker, "msg-1"));
        int result = 0;
        const int state = keyed ? tracker.wait("msg-1", result, kLimitMs) : ticket.wait(result, kLimitMs);
        EXPECT_EQ(Outcome(state, result), GetParam().expected);
        // A completed wait removes the arm from the tracker and from the ticket alike.
        EXPECT_FALSE(tracker.contains("msg-1"));
        EXPECT_FALSE(ticket.pending());
    }
}

// notify without a value gives result 0, and cancel carries its value into result with the
// CANCELLED state.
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
    tracker.expect("ping").keep();
    // The first arm is answered but not yet waited on, and the second arm must not count this
    // answer.
    ASSERT_TRUE(tracker.notify("ping"));
    tracker.expect("ping").keep();
    EXPECT_TRUE(tracker.notify("ping", 1));
    EXPECT_FALSE(tracker.notify("ping", 2));  // no arm left to answer
    // Each keyed wait takes one stored answer; the one read for a result gives 1, the value sent
    // after the second arm.
    EXPECT_EQ(tracker.wait("ping", kLimitMs), Slot::NOTIFIED);
    int result = 0;
    EXPECT_EQ(tracker.wait("ping", result, kLimitMs), Slot::NOTIFIED);
    EXPECT_EQ(result, 1);
    // Both arms are spent, so a third wait times out and the key is gone.
    EXPECT_EQ(tracker.wait("ping", 50), Slot::TIMED_OUT);
    EXPECT_FALSE(tracker.contains("ping"));
}

TEST(SemaphoreTracker, RequestsAnsweredAtOnceByAnotherThreadAreNeverLost) {
    TQSemaphoreTracker tracker;
    // A separate task-queue thread plays the server, so each answer may land before or after the
    // wait starts. The tracker is declared first, so it outlives the queue.
    TQTaskQueue::TQTaskQueueThread server("ConnectionTaskQueue");
    for (int i = 0; i < 300; ++i) {
        const std::string key = std::to_string(i);
        Ticket ticket = tracker.expect(key);
        // Captures key and i by value, since the loop's copies are gone by the time the task may
        // run.
        server.addTask([&tracker, key, i] { tracker.notify(key, i); });  // the "send"
        int result = -1;
        ASSERT_EQ(ticket.wait(result, kLimitMs), Slot::NOTIFIED);
        ASSERT_EQ(result, i);
    }
    // Drops any tasks still queued before the queue and tracker go away.
    server.clearTasks();
}

// Two pings on one key: the second waiter starts first, yet the first answer
// is the first request's, and the second answer the second's.
TEST(SemaphoreTracker, TwoArmsOnOneKeyEachGetTheirOwnAnswer) {
    const std::string key = "PING_PONG_IDENTIFIER*";
    TQSemaphoreTracker tracker;
    Recorder<Outcome> secondOutcome;
    Ticket first = tracker.expect(key);
    // The second ticket is armed here, after the first, and moved into the thread. Arm order is
    // therefore fixed even if that thread starts waiting first.
    std::thread secondWaiter([&, second = tracker.expect(key)]() mutable {
        int result = 0;
        const int state = second.wait(result, kLimitMs);
        secondOutcome.push({state, result});
    });
    // This first answer must go to the first arm even if the second thread is already waiting.
    EXPECT_TRUE(tracker.notify(key, 5));
    int result = 0;
    EXPECT_EQ(first.wait(result, kLimitMs), Slot::NOTIFIED);
    EXPECT_EQ(result, 5);
    EXPECT_TRUE(tracker.notify(key, 6));
    ASSERT_TRUE(secondOutcome.waitFor(1));
    secondWaiter.join();
    EXPECT_EQ(secondOutcome.snapshot(), std::vector<Outcome>{Outcome(Slot::NOTIFIED, 6)});
    EXPECT_FALSE(tracker.contains(key));
    EXPECT_FALSE(tracker.notify(key, 7));  // nobody left to take it
}

TEST(SemaphoreTracker, TwoKeyedWaitsOnOneKeyEachTakeOneAnswer) {
    const std::string key = "PING_PONG_IDENTIFIER*";
    TQSemaphoreTracker tracker;
    Recorder<int> results;
    // Keyed waits do not say which arm they take, so each records only its result.
    auto waiter = [&] {
        int result = 0;
        if (tracker.wait(key, result, kLimitMs) == Slot::NOTIFIED) results.push(result);
    };
    tracker.expect(key).keep();
    tracker.expect(key).keep();
    std::thread first(waiter);
    EXPECT_TRUE(tracker.notify(key, 5));
    std::thread second(waiter);  // starts after the answer, and must not swallow the first's
    EXPECT_TRUE(tracker.notify(key, 6));
    ASSERT_TRUE(results.waitFor(2));
    first.join();
    second.join();
    std::vector<int> got = results.snapshot();
    // Sorted because which thread gets 5 and which gets 6 is not fixed.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{5, 6}));
    EXPECT_FALSE(tracker.contains(key));
}

// A ticket that goes without waiting takes its arm with it, however it
// goes, so the answer passes to the next request in line.
TEST(SemaphoreTracker, ATicketLeftUnwaitedWithdrawsItsArm) {
    struct Case {
        const char* name;
        std::function<void(Ticket&)> leave;
    };
    // Each case ends the first ticket differently: explicit forget, a move into a local that is
    // destroyed, assigning an empty Ticket over it, or a move into a scope left by an exception.
    const Case cases[] = {
        {"forget", [](Ticket& t) { EXPECT_TRUE(t.forget()); }},
        {"destroyed", [](Ticket& t) { Ticket gone = std::move(t); }},
        {"assigned over", [](Ticket& t) { t = Ticket(); }},
        {"unwound by an exception",
         [](Ticket& t) {
             try {
                 Ticket owner = std::move(t);
                 throw std::runtime_error("send failed");
             } catch (const std::runtime_error&) {
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TQSemaphoreTracker tracker;
        // Two arms on one key, of which only the second will be waited on.
        Ticket gone = tracker.expect("3");
        Ticket next = tracker.expect("3");
        c.leave(gone);
        EXPECT_FALSE(gone.pending());
        EXPECT_EQ(gone.wait(50), Slot::CANCELLED);  // nothing left to wait for
        // The answer reaches the second ticket, showing the first arm no longer stands in line
        // before it.
        EXPECT_TRUE(tracker.notify("3", 9));
        int result = 0;
        EXPECT_EQ(next.wait(result, kLimitMs), Slot::NOTIFIED);
        EXPECT_EQ(result, 9);
        EXPECT_FALSE(tracker.contains("3"));
    }
}

TEST(SemaphoreTracker, AMovedTicketWaitsForTheSameArm) {
    TQSemaphoreTracker tracker;
    Ticket ticket = tracker.expect("alice");
    // Moving empties the source and carries the arm, so a cancel by key reaches the moved ticket.
    Ticket moved(std::move(ticket));
    EXPECT_FALSE(ticket.pending());
    EXPECT_TRUE(moved.pending());
    EXPECT_EQ(moved.key(), "alice");
    EXPECT_TRUE(tracker.cancel("alice", -4));
    int result = 0;
    EXPECT_EQ(moved.wait(result, kLimitMs), Slot::CANCELLED);
    EXPECT_EQ(result, -4);
    EXPECT_EQ(moved.wait(50), Slot::CANCELLED);  // spent by its wait
}

TEST(SemaphoreTracker, CancelAllWakesEveryWaiter) {
    TQSemaphoreTracker tracker;
    Recorder<Outcome> outcomes;
    // Three keys, each with its own ticket waited on without limit in its own thread.
    const std::vector<std::string> keys{"alice", "muc_g1_3", "2"};
    std::vector<std::thread> waiters;
    for (const auto& key : keys) {
        // The ticket is armed before the thread starts, so cancelAll cannot come before the arm
        // exists.
        waiters.emplace_back([&, ticket = tracker.expect(key)]() mutable {
            int result = 0;
            const int state = ticket.wait(result, 0);
            outcomes.push({state, result});
        });
    }
    waiters.emplace_back([&] {  // a keyed wait too
        int result = 0;
        // A keyed wait on a key never expected registers it, which is why the test can poll
        // contains for it.
        const int state = tracker.wait("PING_PONG_IDENTIFIER*", result, 0);
        outcomes.push({state, result});
    });
    // Not ASSERT: the waiters must still be joined.
    EXPECT_TRUE(eventually([&] { return tracker.contains("PING_PONG_IDENTIFIER*"); }));
    // Every arm, ticket or keyed, must wake with CANCELLED and result -2.
    tracker.cancelAll(-2);
    ASSERT_TRUE(outcomes.waitFor(keys.size() + 1));
    for (auto& waiter : waiters) waiter.join();
    for (const auto& outcome : outcomes.snapshot()) EXPECT_EQ(outcome, Outcome(Slot::CANCELLED, -2));
    for (const auto& key : keys) EXPECT_FALSE(tracker.contains(key));
}

TEST(SemaphoreTracker, ATicketOutlivesItsTracker) {
    // The tracker lives on the heap so it can be destroyed while the tickets still exist.
    auto tracker = std::make_unique<TQSemaphoreTracker>();
    Ticket waited = tracker->expect("user");
    Ticket dropped = tracker->expect("user");
    tracker.reset();
    // A wait on a ticket whose tracker is gone returns CANCELLED.
    EXPECT_EQ(waited.wait(kLimitMs), Slot::CANCELLED);
    // forget still reports that there was an arm to withdraw.
    EXPECT_TRUE(dropped.forget());
}

TEST(SemaphoreTracker, DestroyingTheTrackerWakesAPendingWait) {
    auto tracker = std::make_unique<TQSemaphoreTracker>();
    Recorder<int> outcomes;
    // Passes the raw pointer so the thread never reads the unique_ptr while it is being reset.
    std::thread waiter([&, raw = tracker.get()] { outcomes.push(raw->wait("user", 0)); });
    // Waits until the keyed wait has registered its arm, so the reset happens during the wait.
    ASSERT_TRUE(eventually([&] { return tracker->contains("user"); }));
    tracker.reset();
    ASSERT_TRUE(outcomes.waitFor(1));
    waiter.join();
    // Destruction ends the pending wait with CANCELLED.
    EXPECT_EQ(outcomes.snapshot(), std::vector<int>{Slot::CANCELLED});
}

}  // namespace
}  // namespace quorlin
