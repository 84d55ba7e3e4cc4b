/*
 * Checks TQCallback and TQNetCallback, which wrap caller-supplied functions and tie them to a
 * TQCallbackObserverHandle. While the handle lives, calls reach the functions and their answers
 * come back. Once the handle is destroyed, onSuccess and onFail return false, onProgress does
 * nothing, isEnabled is false, and getNetState returns 2 without calling the function. The last
 * test checks that this cut-off holds for callbacks running on other threads while the handle is
 * destroyed.
 */
#include "TQCallback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "fixtures/Wait.h"

namespace quorlin {
namespace {

// The fields are atomic because the worker test bumps them from two threads at once.
struct Counts {
    std::atomic<int> successes{0};
    std::atomic<int> failures{0};
    std::atomic<int> lastProgress{-1};
    std::atomic<int> netQueries{0};
};

// The lambdas capture counts by reference, so counts must outlive every callback made here. onFail
// passes answer through only for an error with code SERVER_TIMEOUT, which also shows that the
// error object arrives intact.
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

TEST(TQCallbackTest, CallsThroughWhileTheHandleLives) {
    TQCallbackObserverHandle handle;
    Counts counts;
    // Both answers are tried so that a fixed true or false return cannot pass.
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
    // getNetState called the function once, and its 0 came back.
    EXPECT_EQ(counts.netQueries, 1);
}

TEST(TQCallbackTest, EveryCallbackOfAHandleFallsSilentWhenItGoes) {
    auto handle = std::make_unique<TQCallbackObserverHandle>();
    Counts counts;
    const auto first = countingCallback(*handle, counts, true);
    const auto second = countingCallback(*handle, counts, true);
    TQNetCallback net(*handle, [&counts] {
        ++counts.netQueries;
        return 0;
    });
    // The handle is destroyed before any call, so every call below meets a handle that is gone.
    handle.reset();

    for (const auto& callback : {first, second}) {
        EXPECT_FALSE(callback->onSuccess());
        EXPECT_FALSE(callback->onFail(std::make_shared<TQError>(TQError::SERVER_TIMEOUT)));
        callback->onProgress(7);
    }
    EXPECT_FALSE(net.isEnabled());
    EXPECT_EQ(net.getNetState(), 2);
    // None of the functions ran after the handle went.
    EXPECT_EQ(counts.successes, 0);
    EXPECT_EQ(counts.failures, 0);
    EXPECT_EQ(counts.lastProgress, -1);
    EXPECT_EQ(counts.netQueries, 0);
}

TEST(TQCallbackTest, EmptyFunctionsAreNoOps) {
    for (bool handleAlive : {true, false}) {
        SCOPED_TRACE(handleAlive);
        auto handle = std::make_unique<TQCallbackObserverHandle>();
        // Null functions stand in all three places.
        TQCallback callback(*handle, nullptr, nullptr, nullptr);
        TQNetCallback net(*handle, nullptr);
        if (!handleAlive) handle.reset();
        EXPECT_FALSE(callback.onSuccess());
        EXPECT_FALSE(callback.onFail(std::make_shared<TQError>()));
        EXPECT_NO_THROW(callback.onProgress(1));
        // With no function, the net state is 2 even while the handle lives, and isEnabled follows
        // only the handle.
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

    auto work = [&silenced](const std::shared_ptr<TQCallback>& callback, test::Signal& called) {
        const auto deadline = std::chrono::steady_clock::now() + test::kWaitLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            // A false return can only mean the handle is gone, since this callback's own answer is
            // true.
            if (!callback->onSuccess()) {
                ++silenced;
                return;
            }
            // Signals after at least one successful call, so the handle is destroyed only while
            // both workers are mid-loop.
            called.notify();
        }
    };
    std::thread one(work, first, std::ref(firstCalled));
    std::thread two(work, second, std::ref(secondCalled));
    // Not ASSERT: the workers must still be joined.
    EXPECT_TRUE(firstCalled.wait());
    EXPECT_TRUE(secondCalled.wait());
    handle.reset();
    one.join();
    two.join();

    // Both workers must have seen false before the deadline instead of running out of time.
    EXPECT_EQ(silenced, 2);
    const int calls = counts.successes;
    EXPECT_FALSE(first->onSuccess());
    EXPECT_FALSE(second->onSuccess());
    // Calls made after the workers stopped must not reach the success function either.
    EXPECT_EQ(counts.successes, calls);
}

}  // namespace
}  // namespace quorlin
