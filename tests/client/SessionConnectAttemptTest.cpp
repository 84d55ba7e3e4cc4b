// Connect attempts while the service refuses them: asks made before an
// attempt begins share it, after a failed attempt the next is the reconnect
// delay's whoever asks, and a reconnect ends only the connection it names.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "SessionTestSupport.h"

namespace quorlin::test {
namespace {

using WaitResult = TQSessionConnection::ConnectionWaitResult;
using SteadyClock = std::chrono::steady_clock;

class SessionConnectAttemptTest : public SessionTest {
protected:
    // Logged in; then the service goes away: its connection is closed and
    // every new connect refused.
    void loginThenLoseTheService() {
        ASSERT_EQ(login(), 0);
        ASSERT_TRUE(sync.refuseConnections(true));
        ASSERT_TRUE(sync.closeConnection());
        ASSERT_TRUE(listener.waitForDisconnect(303));
    }
    // Connect attempts made by the reconnect delays so far.
    std::size_t delayedConnects() { return countContaining(logLines(), "TQSessionManager::doReconnect()"); }
    // The shortest reconnect delay, scaled.
    static std::chrono::milliseconds shortestDelay() { return std::chrono::milliseconds(scaledMs(5000)); }
    // A connection check on a thread of its own.
    std::future<int> checkLater() {
        return std::async(std::launch::async, [this] {
            TQError error;
            return connection().checkConnection(error) ? 0 : error.mErrorCode;
        });
    }
};

// Four checks queued behind a busy connection worker while the service
// refuses: one connect, whose failure every one of them hears.
TEST_F(SessionConnectAttemptTest, AsksQueuedTogetherWhileRefusedMakeOneConnect) {
    // Slower: the reconnect delay of the drop stays well ahead of the asks.
    scale.emplace(0.2);
    loginThenLoseTheService();
    const std::size_t before = connectAttempts();
    std::vector<std::future<int>> checks;
    {
        WorkerHold hold(connectionWorker());
        ASSERT_TRUE(hold.holding());
        for (int i = 0; i < 4; ++i) checks.push_back(checkLater());
        ASSERT_TRUE(waitForLog("checkConnection(): waiting for the connection", 4));
    }
    for (std::future<int>& check : checks) EXPECT_EQ(check.get(), TQError::SERVER_NOT_REACHABLE);
    ASSERT_TRUE(ranQueuedTasks(connectionWorker()));
    EXPECT_LE(connectAttempts() - before, 1u + delayedConnects()) << "one connect for the asks";
}

// While the service refuses, two threads check the connection again and
// again beside a waiter with three tries: each try hears the failure of one
// attempt, and the attempts after the first are the reconnect delays'.
TEST_F(SessionConnectAttemptTest, AWaiterWithThreeTriesHearsOneFailurePerAttemptOverTheDelays) {
    loginThenLoseTheService();
    const std::size_t before = connectAttempts();
    std::atomic<bool> done{false};
    std::vector<std::thread> checkers;
    for (int i = 0; i < 2; ++i)
        checkers.emplace_back([&] {
            while (!done) {
                TQError error;
                if (connection().checkConnection(error)) break;
            }
        });
    const auto start = SteadyClock::now();
    for (int tries = 0; tries < 3; ++tries) {
        const WaitResult result = connection().awaitConnection(
            tries == 0, SteadyClock::now() + std::chrono::milliseconds(scaledMs(30000)), nullptr);
        EXPECT_EQ(result, WaitResult::CONNECT_FAILED) << "try " << tries + 1;
    }
    // Each failure came after the delay the one before it began.
    EXPECT_GE(SteadyClock::now() - start, 2 * shortestDelay()) << "the tries span two reconnect delays";
    done = true;
    session->logout();  // wakes the checkers
    for (std::thread& checker : checkers) checker.join();
    EXPECT_LE(connectAttempts() - before, 1u + delayedConnects()) << "after a failed attempt only the delays connect";
}

// After a refused connect, a check waits for the reconnect delay's connect
// within its own wait, and succeeds once the service is back.
TEST_F(SessionConnectAttemptTest, ACheckInAReconnectDelayWaitsForTheDelaysConnect) {
    loginThenLoseTheService();
    const auto start = SteadyClock::now();
    TQError error;
    EXPECT_FALSE(connection().checkConnection(error));
    EXPECT_EQ(error.mErrorCode, TQError::SERVER_NOT_REACHABLE);
    ASSERT_TRUE(sync.refuseConnections(false));
    EXPECT_TRUE(connection().checkConnection(error));
    EXPECT_GE(SteadyClock::now() - start, shortestDelay()) << "connected by the delay, not by the ask";
    EXPECT_EQ(sync.connectionCount(), 2u);
}

// Two reconnects asked for before either runs name the same connection: the
// first ends it and connects, the second finds it replaced and ends nothing.
TEST_F(SessionConnectAttemptTest, ReconnectsAskedTogetherEndOneConnectionAndMakeOne) {
    ASSERT_EQ(login(), 0);
    {
        WorkerHold hold(connectionWorker());
        ASSERT_TRUE(hold.holding());
        connection().reconnect();
        connection().reconnect();
    }
    ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 2));
    EXPECT_FALSE(sync.waitForConnections(3, noReconnectWindow())) << "one new connection";
    EXPECT_EQ(sync.endedCount(), 1u);
    EXPECT_TRUE(connection().isConnected());
}

}  // namespace
}  // namespace quorlin::test
