/*
 * Checks that TQCallback and TQNetCallback forward to the application's functions only while the
 * TQCallbackObserverHandle they were built from still exists. Once the handle is destroyed,
 * onSuccess and onFail answer false, onProgress does nothing, and getNetState answers 2 without
 * running its function. The threaded tests check two more things: destroying the handle waits for
 * a call already running on another thread, and a call may destroy its own handle even from inside
 * a nested call. kCallKinds lists the four entry points, so each threaded test runs against all of
 * them.
 */
#include "TQCallback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "fixtures/Wait.h"

namespace quorlin {
namespace {

// The fields are atomic because workers increment them while the test thread reads. lastProgress
// starts at -1 so a progress call that never happened is visible.
struct Counts {
    std::atomic<int> successes{0};
    std::atomic<int> failures{0};
    std::atomic<int> lastProgress{-1};
    std::atomic<int> netQueries{0};
};

// The success and fail functions return answer, so a test can see the application's result passed
// through. onFail returns true only when answer is true and the error is SERVER_TIMEOUT.
std::shared_ptr<TQCallback> countingCallback(const TQCallbackObserverHandle& handle,
                                             Counts& counts, bool answer) {
    return std::make_shared<TQCallback>(
        handle,
        [&counts, answer] {
            ++counts.successes;
            return answer;
        },
        [&counts, answer](std::shared_ptr<TQError> error) {
            ++counts.failures;
            return answer && error && error->mErrorCode == TQError::SERVER_TIMEOUT;
        },
        [&counts](int value) { counts.lastProgress = value; });
}

// With the handle alive, each call reaches its function and returns its result, for answer true
// and then false. getNetState runs the net function once and returns its 0.
TEST(TQCallbackTest, CallsThroughWhileTheHandleLives) {
    TQCallbackObserverHandle handle;
    Counts counts;
    for (bool answer : {true, false}) {
        const auto callback = countingCallback(handle, counts, answer);
        EXPECT_EQ(callback->onSuccess(), answer);
        EXPECT_EQ(callback->onFail(std::make_shared<TQError>(TQError::SERVER_TIMEOUT)), answer);
        callback->onProgress(42);
        EXPECT_EQ(counts.lastProgress, 42);
    }
    EXPECT_EQ(counts.successes, 2);
    EXPECT_EQ(counts.failures, 2);

    TQNetCallback net(handle, [&counts] {
        ++counts.netQueries;
        return 0;
    });
    EXPECT_TRUE(net.isEnabled());
    EXPECT_EQ(net.getNetState(), 0);
    EXPECT_EQ(counts.netQueries, 1);
}

// Resetting the handle silences callbacks built before it went, and none of their functions run,
// so every count stays at its starting value.
TEST(TQCallbackTest, EveryCallbackOfAHandleFallsSilentWhenItGoes) {
    auto handle = std::make_unique<TQCallbackObserverHandle>();
    Counts counts;
    const auto first = countingCallback(*handle, counts, true);
    const auto second = countingCallback(*handle, counts, true);
    TQNetCallback net(*handle, [&counts] {
        ++counts.netQueries;
        return 0;
    });
    handle.reset();

    for (const auto& callback : {first, second}) {
        EXPECT_FALSE(callback->onSuccess());
        EXPECT_FALSE(callback->onFail(std::make_shared<TQError>(TQError::SERVER_TIMEOUT)));
        callback->onProgress(7);
    }
    EXPECT_FALSE(net.isEnabled());
    EXPECT_EQ(net.getNetState(), 2);
    EXPECT_EQ(counts.successes, 0);
    EXPECT_EQ(counts.failures, 0);
    EXPECT_EQ(counts.lastProgress, -1);
    EXPECT_EQ(counts.netQueries, 0);
}

// Null functions count as absent: success and fail answer false and getNetState gives 2 whether or
// not the handle lives, while isEnabled follows the handle alone.
TEST(TQCallbackTest, EmptyFunctionsAreNoOps) {
    for (bool handleAlive : {true, false}) {
        SCOPED_TRACE(handleAlive);
        auto handle = std::make_unique<TQCallbackObserverHandle>();
        TQCallback callback(*handle, nullptr, nullptr, nullptr);
        TQNetCallback net(*handle, nullptr);
        if (!handleAlive) handle.reset();
        EXPECT_FALSE(callback.onSuccess());
        EXPECT_FALSE(callback.onFail(std::make_shared<TQError>()));
        EXPECT_NO_THROW(callback.onProgress(1));
        EXPECT_EQ(net.getNetState(), 2);
        EXPECT_EQ(net.isEnabled(), handleAlive);
    }
}

// Callbacks run on workers while the owner destroys the handle on its own
// thread: every worker sees the handle go and no call gets through after.
TEST(TQCallbackTest, WorkersSeeTheHandleGoWhileTheyCall) {
    auto handle = std::make_unique<TQCallbackObserverHandle>();
    Counts counts;
    const auto first = countingCallback(*handle, counts, true);
    const auto second = countingCallback(*handle, counts, true);
    test::Signal firstCalled, secondCalled;
    std::atomic<int> silenced{0};

    // Each worker keeps calling until a call is refused, which it counts as silenced, and signals
    // after every success so the test knows it is mid-loop. The deadline ends the loop if the
    // handle is never destroyed.
    auto work = [&silenced](const std::shared_ptr<TQCallback>& callback, test::Signal& called) {
        const auto deadline = std::chrono::steady_clock::now() + test::kWaitLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!callback->onSuccess()) {
                ++silenced;
                return;
            }
            called.notify();
        }
    };
    std::thread one(work, first, std::ref(firstCalled));
    std::thread two(work, second, std::ref(secondCalled));
    // Not ASSERT: the workers must still be joined.
    EXPECT_TRUE(firstCalled.wait());
    EXPECT_TRUE(secondCalled.wait());
    // The handle is destroyed only after both workers have made at least one call.
    handle.reset();
    one.join();
    two.join();

    // Both workers must have stopped on a refused call, and direct calls made afterwards must add
    // no successes.
    EXPECT_EQ(silenced, 2);
    const int calls = counts.successes;
    EXPECT_FALSE(first->onSuccess());
    EXPECT_FALSE(second->onSuccess());
    EXPECT_EQ(counts.successes, calls);
}

// Each way the library calls out through a handle, running `body` as the
// application's function.
struct CallKind {
    const char* name;
    std::function<void(const TQCallbackObserverHandle&, std::function<void()> body)> call;
};

// Each entry builds a temporary callback with only the function under test set and calls it once,
// so body runs inside the library's call through the handle.
const CallKind kCallKinds[] = {
    {"onSuccess",
     [](const TQCallbackObserverHandle& h, std::function<void()> body) {
         TQCallback(h, [&] { body(); return true; }, nullptr, nullptr).onSuccess();
     }},
    {"onFail",
     [](const TQCallbackObserverHandle& h, std::function<void()> body) {
         TQCallback(h, nullptr, [&](std::shared_ptr<TQError>) { body(); return true; }, nullptr)
             .onFail(std::make_shared<TQError>());
     }},
    {"onProgress",
     [](const TQCallbackObserverHandle& h, std::function<void()> body) {
         TQCallback(h, nullptr, nullptr, [&](int) { body(); }).onProgress(1);
     }},
    {"getNetState",
     [](const TQCallbackObserverHandle& h, std::function<void()> body) {
         TQNetCallback(h, [&] { body(); return 1; }).getNetState();
     }},
};

// The owner destroys the handle on its thread while a worker is inside a
// call: the destructor returns only once that call has ended, so the owner
// may free what the call uses.
TEST(TQCallbackTest, DestroyingTheHandleWaitsForACallUnderWay) {
    for (const CallKind& kind : kCallKinds) {
        SCOPED_TRACE(kind.name);
        auto handle = std::make_unique<TQCallbackObserverHandle>();
        test::Signal inCall, release, destroyed;
        std::atomic<bool> callEnded{false};
        std::atomic<bool> endedBeforeDestroyed{false};
        // The worker enters the call and blocks on release, holding the call open.
        std::thread worker([&] {
            kind.call(*handle, [&] {
                inCall.notify();
                release.wait();
                callEnded = true;
            });
        });
        ASSERT_TRUE(inCall.wait());
        // The owner thread resets the handle. The destructor must not return until body has ended,
        // so callEnded is read right after reset returns.
        std::thread owner([&] {
            handle.reset();
            endedBeforeDestroyed = callEnded.load();
            destroyed.notify();
        });
        // Still inside the call: the destructor must not have returned.
        EXPECT_FALSE(destroyed.wait(std::chrono::milliseconds(50)));
        release.notify();
        EXPECT_TRUE(destroyed.wait());
        worker.join();
        owner.join();
        // True only if body finished before the destructor returned.
        EXPECT_TRUE(endedBeforeDestroyed);
    }
}

// A call that destroys its own handle, even from a nested call, returns.
TEST(TQCallbackTest, ACallMayDestroyItsOwnHandle) {
    for (const CallKind& kind : kCallKinds) {
        SCOPED_TRACE(kind.name);
        auto handle = std::make_unique<TQCallbackObserverHandle>();
        // The calls go through borrowed because handle itself is emptied by the innermost body.
        TQCallbackObserverHandle& borrowed = *handle;
        auto done = std::make_shared<test::Signal>();
        std::thread caller([&kind, &handle, &borrowed, done] {
            // The outer body makes a second call through the same handle and the inner body
            // destroys it, so the destructor runs while two calls on this thread are still open;
            // the test requires it to return.
            kind.call(borrowed, [&] { kind.call(borrowed, [&] { handle.reset(); }); });
            done->notify();
        });
        // A caller that never returns is detached rather than joined, so the test fails instead of
        // hanging. done is held by a shared_ptr so it outlives this iteration for a detached
        // thread.
        if (done->wait()) {
            caller.join();
        } else {
            ADD_FAILURE() << "the call destroying its own handle never returned";
            caller.detach();
            return;
        }
        EXPECT_EQ(handle, nullptr);
    }
}

}  // namespace
}  // namespace quorlin
