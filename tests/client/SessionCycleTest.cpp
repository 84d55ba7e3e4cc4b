#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "SessionTestSupport.h"

namespace quorlin::test {
namespace {

// The connection is dropped by the server and restored by the next
// checkConnection, many times over: each connection gets exactly one
// onConnect, the waiters never miss an outcome, and once the logout returns
// no listener is called.
TEST_F(SessionTest, ConnectDropCycles) {
    // Exact time: the delayed reconnect (5 s at least) never comes within a
    // cycle, so every reconnect is the check's own.
    quorlin::testing::ScopedTimeScale exact(1.0);
    ASSERT_EQ(login(), 0);
    ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 1));
    constexpr std::size_t kCycles = 200;
    for (std::size_t i = 1; i <= kCycles; ++i) {
        ASSERT_TRUE(i % 2 ? sync.closeConnection() : sync.resetConnection()) << i;
        ASSERT_TRUE(listener.waitFor(SessionEvent::Disconnect, i)) << i;
        TQError error;
        ASSERT_TRUE(connection().checkConnection(error)) << i << ": " << error.mErrorCode;
        ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, i + 1)) << i;
    }
    session->logout();
    listener.closed = true;
    ASSERT_TRUE(sync.waitForEnded(kCycles + 1));
    ASSERT_TRUE(flushCallbacks());
    EXPECT_EQ(listener.count(SessionEvent::Connect), kCycles + 1);
    EXPECT_EQ(sync.connectionCount(), kCycles + 1);
    EXPECT_EQ(provisions(sync), kCycles + 1);
    EXPECT_EQ(listener.callsAfterClose(), 0u);
    const auto codes = listener.disconnectCodes();
    EXPECT_EQ(std::set<int>(codes.begin(), codes.end()), std::set<int>{303});
    EXPECT_EQ(tokenRequests(), 1u);
}

// A logout closes the connection at once, though a turn of the receive loop
// sits in its wait on the connection queue (100 s at this scale), and the
// next login connects without waiting that turn out. (Whether the turn is
// already waiting when the logout comes is up to the threads: many rounds.)
TEST_F(SessionTest, LogoutEndsTheReceiveWaitAtOnce) {
    quorlin::testing::ScopedTimeScale slow(100.0);
    constexpr std::size_t kRounds = 50;
    for (std::size_t round = 1; round <= kRounds; ++round) {
        ASSERT_EQ(login(), 0) << round;
        ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, round)) << round;
        // Nothing more on its way: the next turn waits on a silent connection.
        ASSERT_TRUE(connection().sendPing(true, kWaitLimit.count())) << round;
        session->logout();
        ASSERT_TRUE(sync.waitForEnded(round)) << round;
    }
}

// Logins, drops and logouts from several threads at once end in a
// consistent state without a hang.
TEST_F(SessionTest, LogoutRacesTheReconnects) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(login(), 0);
        ASSERT_TRUE(sync.closeConnection());
        std::thread checker([this] {
            TQError error;
            (void)connection().checkConnection(error);
        });
        std::thread network([this] { connection().onNetworkChanged(1); });
        session->logout();
        checker.join();
        network.join();
        EXPECT_EQ(session->loginState(), TQSessionManager::NOT_LOGGED_IN);
    }
    ASSERT_TRUE(flushCallbacks());
    listener.closed = true;
    // Whatever was under way has stopped: the next login is a clean one.
    ASSERT_EQ(login(), 0);
    EXPECT_TRUE(connection().isConnected());
}

}  // namespace
}  // namespace quorlin::test
