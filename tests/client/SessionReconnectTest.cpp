/*
 * Checks how the logged-in session's connection recovers or ends. The cases are a peer close, a
 * silent server, a refused port, a refused credential, a refused token renewal, service notices, a
 * disabled service, back-off delays, network loss, an idle close and what the log may hold.
 * SessionReconnectTest adds loginConnected and refusedCredentialIsRenewed to SessionTest.
 * refuseLoginOf picks, by the loopback server's connection number, which login frame gets an
 * UNAUTHORIZED reply. Tests that loop add the connection count reached so far to aim at the right
 * connection.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "SessionTestSupport.h"
#include "fixtures/LoopbackEndpoints.h"
#include "fixtures/SyncSession.h"
#include "platform/Random.h"

namespace quorlin::test {
namespace {

using Reply = LoopbackSyncServer::Reply;
// The route as the REST server records it; scripted replies on it answer the following token
// fetches.
constexpr const char* kSessionTokenRoute = "/{org}/{app}/token";

// Refuses the login frame of the given connection (1 is the first).
LoopbackSyncServer::Responder refuseLoginOf(std::size_t connection) {
    // Connection numbers count up over the server's whole life, so only the named connection's
    // login frame is refused and every other frame keeps the default handling.
    return [connection](const ReceivedFrame& f) -> Reply {
        if (f.isProvision() && f.connection == connection)
            return Reply(std::vector<std::string>{loginReply(pb::Status::UNAUTHORIZED)});
        return std::nullopt;
    };
}

class SessionReconnectTest : public SessionTest {
protected:
    void loginConnected() {
        ASSERT_EQ(login(), 0);
        // login returning 0 does not mean the listener has heard yet; the Connect notice arrives
        // later on the callback thread.
        ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 1));
    }

    // The login frame of the reconnect after a drop is refused; the token
    // is fetched anew (after `failingFetches` answers of 500) and the next
    // login frame carries it.
    void refusedCredentialIsRenewed(int failingFetches) {
        loginConnected();
        const std::string first = lastIssuedToken();
        // Queued 500 replies answer the renewal's first fetches; the fetch is retried, so the
        // total is the first token, the failures and one success: 2 + failingFetches.
        for (int i = 0; i < failingFetches; ++i) server.script("POST", kSessionTokenRoute, HttpReply::json(500, "{}"));
        // The second connection is the reconnect after the drop, so its login frame carries the
        // first token and is refused.
        sync.setResponder(refuseLoginOf(2));
        ASSERT_TRUE(sync.closeConnection());
        ASSERT_TRUE(listener.waitForDisconnect(202));
        ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 2));
        const auto sent = credentials(sync);
        // Three login frames are expected: the first login, the refused reconnect with the old
        // token, and the reconnect carrying the renewed one.
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[1], "$t$" + first);
        EXPECT_NE(lastIssuedToken(), first);
        EXPECT_EQ(sent[2], "$t$" + lastIssuedToken());
        EXPECT_EQ(tokenRequests(), 2u + static_cast<std::size_t>(failingFetches));
        EXPECT_TRUE(session->isLoggedIn());
        // The drop is reported first as 303 and the refused credential as 202, yet the session
        // stays logged in throughout.
        EXPECT_EQ(listener.disconnectCodes(), (std::vector<int>{303, 202}));
    }
};

TEST_F(SessionReconnectTest, PeerCloseReconnectsToTheSameServer) {
    loginConnected();
    ASSERT_TRUE(sync.closeConnection());
    ASSERT_TRUE(listener.waitForDisconnect(303));
    ASSERT_TRUE(sync.waitForConnections(2, firstBackOffBound()));
    ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 2));
    // A peer close keeps the token: both login frames carry it and only one token was ever
    // fetched.
    EXPECT_EQ(credentials(sync), std::vector<std::string>(2, "$t$" + lastIssuedToken()));
    EXPECT_EQ(tokenRequests(), 1u);
}

// Logged in at once (auto-login), the first connection stays silent: the
// silence rule gives it up and a delayed reconnect follows, without a word to
// the listeners.
TEST_F(SessionReconnectTest, SilentServerWhileLoggedInIsRetried) {
    // Only the first connection's login frame gets an empty reply, that is none; the reconnect is
    // answered by default.
    sync.setResponder([](const ReceivedFrame& f) -> Reply {
        if (f.isProvision() && f.connection == 1) return Reply(std::vector<std::string>{});
        return std::nullopt;
    });
    EXPECT_EQ(session->autoLogin(kUser, kPassword)->mErrorCode, 0);
    // The limit covers the scaled 40 s silence span plus the longest first back-off.
    ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 1, firstBackOffBound() + std::chrono::milliseconds(scaledMs(40000))));
    EXPECT_EQ(sync.connectionCount(), 2u);
    EXPECT_TRUE(waitForLog("socket connect to server, but has no response more than 40s"));
    // Exactly two connections, and the silence is never reported to the listeners as a disconnect.
    EXPECT_TRUE(listener.disconnectCodes().empty());
}

TEST_F(SessionReconnectTest, RefusedPortMovesToTheOtherSyncHost) {
    ClosedPort closed;
    server.setServerList(listWithIm({closed.port(), sync.port()}));
    ASSERT_EQ(dns().getDnsListFromServer()->mErrorCode, 0);
    TQDNSManager::Host host;
    dns().getHost(TQDNSManager::IM, host);
    // Advances the host choice when needed, so that autoLogin starts with the closed port.
    if (host.port != closed.port()) dns().getNextAvailableHost(TQDNSManager::IM, host);
    ASSERT_EQ(host.port, closed.port());
    // Auto-login: no new list, the refused host first.
    EXPECT_EQ(session->autoLogin(kUser, kPassword)->mErrorCode, 0);
    ASSERT_TRUE(listener.waitForDisconnect(300));
    // After the refusal (300) the connection moves to the other listed host; the service counts
    // only that one successful connection.
    ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 1, firstBackOffBound() * 3));
    EXPECT_EQ(sync.connectionCount(), 1u);
    EXPECT_TRUE(connection().isConnected());
}

// The renewal's first fetch succeeds.
TEST_F(SessionReconnectTest, RefusedCredentialIsRenewedAtOnce) { refusedCredentialIsRenewed(0); }

// Two failing fetches first; the renewal only succeeds through a delayed reconnect.
TEST_F(SessionReconnectTest, RefusedCredentialIsRenewedByTheDelayedReconnect) { refusedCredentialIsRenewed(2); }

// The listeners hear every notice of the session, in order, whether or not
// the callback thread got to them before the session ended.
TEST_F(SessionReconnectTest, TokenRefusedOnRenewalLogsOut) {
    // Runs twice on the same fixture, so the listener is cleared and the connection count taken at
    // the start of each round.
    for (const bool holdCallbacks : {false, true}) {
        SCOPED_TRACE(holdCallbacks ? "callbacks held until the logout" : "callbacks free");
        listener.clear();
        const std::size_t connections = sync.connectionCount();
        loginConnected();
        server.script("POST", kSessionTokenRoute, HttpReply::json(404, "{}"));
        // Refuses the reconnect after this round's drop; the 404 scripted for the token route
        // turns the renewal into a logout with 204.
        sync.setResponder(refuseLoginOf(connections + 2));
        if (holdCallbacks) {
            // Blocks the callback thread until the logout has finished, so in that round every
            // notice is still queued when the session ends.
            connection().callbackQueue()->addTask([this] { waitForLog("logout complete"); });
        }
        ASSERT_TRUE(sync.closeConnection());
        ASSERT_TRUE(listener.waitForDisconnect(204));
        ASSERT_TRUE(waitForLog("logout complete"));
        // Clearing the log makes the next round wait for its own "logout complete".
        callback.lines.clear();
        EXPECT_EQ(session->loginState(), TQSessionManager::NOT_LOGGED_IN);
        EXPECT_EQ(listener.disconnectCodes(), (std::vector<int>{303, 202, 204}));
        // The three codes arrive in order either way, and no connection follows the logout.
        EXPECT_FALSE(sync.waitForConnections(connections + 3, noReconnectWindow()));
    }
}

TEST_F(SessionReconnectTest, ServiceNoticesLogOut) {
    struct Case {
        pb::StatisticsBody::Operation operation;
        int code;
    };
    for (const Case& c : {Case{pb::StatisticsBody::USER_LOGIN_ANOTHER_DEVICE, 206}, Case{pb::StatisticsBody::USER_REMOVED, 207}}) {
        SCOPED_TRACE(c.code);
        const std::size_t connections = sync.connectionCount();
        ASSERT_EQ(login(), 0);
        // Pushes a sync page with one statistics meta of the case's operation; each notice logs
        // the user out with its own code and nothing reconnects.
        ASSERT_TRUE(sync.push(syncPage(wireJid(kUser), {statisticsMeta(c.operation, std::nullopt)}, 0, true)));
        ASSERT_TRUE(listener.waitForDisconnect(c.code));
        ASSERT_TRUE(waitForLog("logout complete"));
        callback.lines.clear();
        EXPECT_EQ(session->loginState(), TQSessionManager::NOT_LOGGED_IN);
        EXPECT_FALSE(sync.waitForConnections(connections + 2, noReconnectWindow())) << "no reconnect";
    }
    // The listener is not cleared between rounds, so both codes are collected in order.
    EXPECT_EQ(listener.disconnectCodes(), (std::vector<int>{206, 207}));
}

TEST_F(SessionReconnectTest, DisableServingTellsTheListenersAndLogsOut) {
    loginConnected();
    // Disabling the service is reported as 305, logs out and ends the connection at the service.
    session->disableServing();
    ASSERT_TRUE(listener.waitForDisconnect(305));
    ASSERT_TRUE(waitForLog("logout complete"));
    EXPECT_EQ(session->loginState(), TQSessionManager::NOT_LOGGED_IN);
    EXPECT_TRUE(sync.waitForEnded(1));
}

TEST_F(SessionReconnectTest, BackOffGrowsWithTheAttemptsAndASuccessResetsIt) {
    std::vector<int> drawn;
    {
        // Exact scale, so the drawn delays are the unscaled milliseconds.
        quorlin::testing::ScopedTimeScale exact(1.0);
        platform::seedRandom(20240601);
        for (int i = 0; i < 10; ++i) drawn.push_back(connection().getDelayedTime());
        // The same seed draws the same delays for a fresh session.
        TQSessionManager fresh(manager);
        platform::seedRandom(20240601);
        for (std::size_t i = 0; i < drawn.size(); ++i) EXPECT_EQ(fresh.connection().getDelayedTime(), drawn[i]) << i;
    }
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        // Expected tiers: attempts 1 to 4 fall in 5000 to 9000 ms, 5 to 9 in 5000 to 14000, and
        // the 10th in 15000 to 29000, always whole seconds.
        const int low = i < 9 ? 5000 : 15000;
        const int high = i < 4 ? 9000 : i < 9 ? 14000 : 29000;
        EXPECT_GE(drawn[i], low) << "attempt " << i + 1;
        EXPECT_LE(drawn[i], high) << "attempt " << i + 1;
        EXPECT_EQ(drawn[i] % 1000, 0) << "whole seconds";
    }
    // Logged in, ten attempts counted; the drop waits the third-tier delay
    // (scaled), and the connection that follows starts the count over.
    loginConnected();
    {
        quorlin::testing::ScopedTimeScale exact(1.0);
        // Ten more draws push the count to the third tier, so the reconnect after the drop may
        // wait up to 29000 ms, scaled.
        for (int i = 0; i < 10; ++i) (void)connection().getDelayedTime();
    }
    ASSERT_TRUE(sync.closeConnection());
    ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 2, std::chrono::milliseconds(scaledMs(29000)) + kWaitLimit));
    EXPECT_TRUE(waitForLog("getDelayedTime(): "));
    quorlin::testing::ScopedTimeScale exact(1.0);
    // After the reconnect, the next draw is back in the first tier: a successful connection resets
    // the count.
    const int next = connection().getDelayedTime();
    EXPECT_GE(next, 5000);
    EXPECT_LE(next, 9000);
}

TEST_F(SessionReconnectTest, LostNetworkDisconnectsUntilItComesBack) {
    loginConnected();
    // Saying the network is gone drops the connection with code 2 but keeps the session logged in,
    // and no reconnect is scheduled until the network returns.
    connection().onNetworkChanged(0);
    ASSERT_TRUE(listener.waitForDisconnect(2));
    ASSERT_TRUE(sync.waitForEnded(1));
    EXPECT_EQ(connection().getNetState(), 0);
    EXPECT_FALSE(sync.waitForConnections(2, noReconnectWindow())) << "nothing scheduled";
    EXPECT_TRUE(session->isLoggedIn());
    connection().onNetworkChanged(1);
    ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 2));
    EXPECT_EQ(sync.connectionCount(), 2u);
    // The application's own network source wins while it lives.
    {
        TQCallbackObserverHandle handle;
        // While the handle lives, the application's callback answers 0; once it ends, the state
        // goes back to the connection's own value of 1.
        configs->setNetCallback(std::make_shared<TQNetCallback>(handle, [] { return 0; }));
        EXPECT_EQ(connection().getNetState(), 0);
    }
    EXPECT_EQ(connection().getNetState(), 1);
}

TEST_F(SessionReconnectTest, IdleConnectionIsClosedAndReopenedAfterTheDelay) {
    // The client's clock, moved by hand; shared, since the session outlives
    // this body.
    auto now = std::make_shared<std::atomic<std::int64_t>>(1000);
    // The clock is shared through a shared_ptr because the session may still call it after this
    // body returns.
    connection().getChatClient().setClock([now] { return now->load(); });
    server.setServerList(listWithIm({sync.port()}).serving(std::string("1"), std::string("180"), std::string("1")));
    loginConnected();
    ASSERT_TRUE(listener.waitFor(SessionEvent::Pong, 1));
    EXPECT_EQ(sync.endedCount(), 0u) << "kept while active";
    *now += 181;
    ASSERT_TRUE(sync.waitForEnded(1));
    ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 2));
    EXPECT_GE(sync.connectionCount(), 2u);
    EXPECT_TRUE(listener.disconnectCodes().empty()) << "a planned pause, not a drop";
}

// A login, a refused credential with its new token and a reconnect leave
// neither the password nor a token in the log: the login frame's trace shows
// the credential masked.
TEST_F(SessionReconnectTest, LogHoldsNoSecret) {
    loginConnected();
    // A refused second login forces a new token and a manual reconnect adds a third login frame,
    // so the log covers every case where a credential is sent.
    sync.setResponder(refuseLoginOf(2));
    ASSERT_TRUE(sync.closeConnection());
    ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 2));
    connection().reconnect();
    ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 3));
    session->logout();
    const std::string text = allLogText();
    ASSERT_NE(text.find("TQSessionManager::login(): alice"), std::string::npos);
    // The user name may appear, but credentials only masked; the password and both issued tokens
    // must never appear.
    EXPECT_NE(text.find("$t$***"), std::string::npos) << "the login frames' traces";
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    const auto tokens = server.issuedTokens();
    ASSERT_EQ(tokens.size(), 2u);
    for (const std::string& token : tokens) EXPECT_EQ(text.find(token), std::string::npos) << token;
}

}  // namespace
}  // namespace quorlin::test
