/*
 * Drives the session manager's login against a loopback sync server and the REST test server, and
 * checks what each outcome leaves behind. The areas covered are the connect notices and the thread
 * they arrive on, the token sent as the login frame's credential, presence reports, input checks,
 * repeated logins, a disabled service, connection failures, redirects, logout and teardown. Each
 * test starts from SessionTest's SetUp, which scales time, lists the loopback port as the only
 * sync host and registers `listener`. redirectTo and answerLogins shape the loopback server's
 * reply to the login frame, while every other frame keeps the server's default handling.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "SessionTestSupport.h"
#include "fixtures/LoopbackEndpoints.h"
#include "fixtures/SyncSession.h"
#include "statisticsbody.pb.h"

namespace quorlin::test {
namespace {

using Reply = LoopbackSyncServer::Reply;
using Clock = std::chrono::steady_clock;

// Builds a REDIRECT status with a single redirect entry naming the loopback host and `port`; the
// redirect tests expect the client to move to the sync server on that port.
pb::Status redirectTo(int port) {
    pb::Status status;
    status.set_error_code(pb::Status::REDIRECT);
    pb::RedirectInfo* entry = status.add_redirect_info();
    entry->set_host(LoopbackSyncServer::kHost);
    entry->set_port(static_cast<std::uint32_t>(port));
    return status;
}

// Answers every login frame with `answer`, everything else as by default.
LoopbackSyncServer::Responder answerLogins(std::string answer) {
    // `answer` is captured by value because the parameter ends with this call while the server
    // keeps calling the responder; returning nullopt leaves the frame to the default handling.
    return [answer](const ReceivedFrame& f) -> Reply {
        if (f.isProvision()) return Reply(std::vector<std::string>{answer});
        return std::nullopt;
    };
}

// `listener` was already added in SetUp, so the second add must be ignored; the check of exactly
// one Connect per listener below proves that.
TEST_F(SessionTest, LoginConnectsAndTellsEveryListenerOnTheCallbackThread) {
    RecordingSessionListener second;
    connection().addConnectionListener(&second);
    connection().addConnectionListener(&listener);  // kept once
    EXPECT_EQ(login(), 0);
    EXPECT_TRUE(session->isLoggedIn());
    EXPECT_TRUE(connection().isConnected());
    EXPECT_EQ(session->currentUser(), kUser);

    ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 1));
    ASSERT_TRUE(second.waitFor(SessionEvent::Connect, 1));
    // Draining the callback queue before counting means any further, duplicated notice would
    // already have been recorded.
    ASSERT_TRUE(flushCallbacks());
    const std::thread::id callbackThread = callbackThreadId();
    // Listener calls must come from the connection's own callback thread, never from the thread
    // that called login.
    EXPECT_NE(callbackThread, std::this_thread::get_id());
    for (const RecordingSessionListener* heard : {&listener, &second}) {
        EXPECT_EQ(heard->count(SessionEvent::Connect), 1u);
        EXPECT_TRUE(heard->disconnectCodes().empty());
        for (const SessionEvent& e : heard->events()) EXPECT_EQ(e.thread, callbackThread);
    }

    // One token, sent as the login frame's credential for the user's address.
    EXPECT_EQ(tokenRequests(), 1u);
    // Only one login frame has been sent so far, and its credential is "$t$" followed by the
    // single token the server issued.
    EXPECT_EQ(credentials(sync), std::vector<std::string>{"$t$" + lastIssuedToken()});
    const auto provision = sync.waitForFrame([](const ReceivedFrame& f) { return f.isProvision(); });
    ASSERT_TRUE(provision);
    EXPECT_EQ(provision->msync.guid().name(), kUser);
    EXPECT_EQ(provision->msync.guid().app_key(), "org#app");
    // The connection keeps the listener's address, so the stack listener must be removed before it
    // goes out of scope.
    connection().removeConnectionListener(&second);
}

TEST_F(SessionTest, PresenceReportCarriesBothLoginTimes) {
    // Called before any login, this must not send a frame; the single item counted at the end
    // depends on it.
    session->setPresence(5);  // not connected: nothing
    ASSERT_EQ(login(), 0);
    session->setPresence(123);
    const auto item = sync.waitForFrame([](const ReceivedFrame& f) { return f.isItem(); });
    ASSERT_TRUE(item);
    EXPECT_EQ(item->sync.meta().ns(), pb::Meta::STATISTIC);
    pb::StatisticsBody body;
    ASSERT_TRUE(body.ParseFromString(item->sync.meta().payload()));
    EXPECT_EQ(body.operation(), pb::StatisticsBody::PRESENCE);
    EXPECT_EQ(body.chat_time(), 123u);
    EXPECT_TRUE(body.has_im_time());
    // im_time is only bounded by the wait limit's count, so the check holds however long the login
    // took.
    EXPECT_LT(body.im_time(), static_cast<std::uint32_t>(kWaitLimit.count()));
    std::size_t items = 0;
    for (const ReceivedFrame& f : sync.frames()) items += f.isItem() ? 1 : 0;
    EXPECT_EQ(items, 1u);
}

TEST_F(SessionTest, LoginRefusesBadInputBeforeSendingAnything) {
    struct Case {
        const char* name;
        const char* appKey;
        std::string user;
        std::string password;
        int code;
    };
    // The checks run in a fixed order: the app key first (100, even with empty user and password),
    // then the user name (101 for empty, a blank or a slash), then the password (102).
    const std::vector<Case> cases = {
        {"app key without #, checked first", "orgapp", "", "", 100},
        {"empty user", "org#app", "", kPassword, 101},
        {"blank inside the name", "org#app", "al ice", kPassword, 101},
        {"slash in the name", "org#app", "al/ice", kPassword, 101},
        {"empty password", "org#app", kUser, "", 102},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configs->setAppKey(c.appKey);
        // login reports the failure through the returned error's code, and every case must leave
        // the session not logged in with no current user.
        EXPECT_EQ(session->login(c.user, c.password)->mErrorCode, c.code);
        EXPECT_EQ(session->loginState(), TQSessionManager::NOT_LOGGED_IN);
        EXPECT_EQ(session->currentUser(), "");
    }
    // Neither server saw anything, so all the input checks run before the token request and before
    // any connect.
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(sync.connectionCount(), 0u);
}

TEST_F(SessionTest, SameUserAgainSendsNothingAndAnotherUserIsRefused) {
    ASSERT_EQ(login(), 0);
    const std::size_t requests = server.requestCount();
    // The same user again returns 0 at once; another user gets 200 while the first stays logged
    // in, and no request, connection or login frame is added.
    EXPECT_EQ(login(), 0);
    EXPECT_EQ(login("bob"), 200);
    EXPECT_EQ(server.requestCount(), requests);
    EXPECT_EQ(sync.connectionCount(), 1u);
    EXPECT_EQ(provisions(sync), 1u);
    EXPECT_EQ(session->currentUser(), kUser);
    EXPECT_TRUE(session->isLoggedIn());
}

TEST_F(SessionTest, ServingDisabledRefusesTheLoginBeforeTheToken) {
    // A list whose serving value is "2" makes the login fail with 305 before a token is fetched,
    // leaving both the session and the configuration manager without a user.
    server.setServerList(listWithIm({sync.port()}).serving(std::string("2")));
    EXPECT_EQ(login(), 305);
    EXPECT_EQ(session->loginState(), TQSessionManager::NOT_LOGGED_IN);
    EXPECT_EQ(session->currentUser(), "");
    EXPECT_EQ(manager->getLoginUser(), "");
    EXPECT_EQ(tokenRequests(), 0u);
    EXPECT_EQ(sync.connectionCount(), 0u);
}

TEST_F(SessionTest, TheConnectionDecidesTheLogin) {
    ClosedPort closed;
    struct Case {
        const char* name;
        double scale;
        std::function<void()> arrange;
        int code;
        std::chrono::milliseconds atLeast;  // of the scaled time
    };
    using std::chrono::milliseconds;
    // The code tells which rule decided: the login wait's end would give
    // SERVER_TIMEOUT. The time only shows that none waited out its full span.
    const std::vector<Case> cases = {
        // Exact time: the refusal comes at once, not after the 50 s wait.
        {"refused sync port", 1.0,
         [&] { server.setServerList(listWithIm({closed.port()})); }, 300, milliseconds(0)},
        {"login frame refused", kScale,
         [&] { sync.setResponder(answerLogins(loginReply(pb::Status::UNAUTHORIZED))); }, 202, milliseconds(0)},
        // Given up by the silence rule, before the login wait ends.
        {"silent after the connect", kScale, [&] { sync.setResponder(silentLogins()); }, 300,
         milliseconds(scaledMs(TQSessionConnection::kNoResponseMs))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row sets its own scale: the refused port runs at exact time, so finishing well
        // under kWaitLimit proves the refusal did not wait out the 50 s login wait.
        quorlin::testing::ScopedTimeScale rowScale(c.scale);
        // Resets the list and the responder for every row, since the previous row's arrange step
        // changed one of them.
        server.setServerList(listWithIm({sync.port()}));
        sync.setResponder(nullptr);
        c.arrange();
        const auto start = Clock::now();
        EXPECT_EQ(login(), c.code);
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        // Only the silent row has a lower bound: at least the scaled silence span must pass before
        // it gives up with 300.
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, kWaitLimit);
        EXPECT_EQ(session->loginState(), TQSessionManager::NOT_LOGGED_IN);
        // A failed wait leaves the user and the credentials for the next try.
        EXPECT_EQ(session->currentUser(), kUser);
    }
    // The silence rule's log line comes from the third row, which gives the connect up after its
    // scaled span.
    EXPECT_TRUE(waitForLog("socket connect to server, but has no response more than 40s"));
    flushCallbacks();
    // None of the rows reached a logged-in state, so the listener must have heard no connect and
    // no disconnect.
    EXPECT_TRUE(listener.events().empty()) << "nobody was logged in";
}

TEST_F(SessionTest, RedirectDuringLoginIsFollowed) {
    // Exact time, so finishing under kWaitLimit shows the redirect was followed without sitting
    // out the login wait.
    quorlin::testing::ScopedTimeScale exact(1.0);
    LoopbackSyncServer other;
    sync.setResponder(answerLogins(loginReply(redirectTo(other.port()))));
    const auto start = Clock::now();
    EXPECT_EQ(login(), 0);
    EXPECT_LT(Clock::now() - start, kWaitLimit) << "well within the login wait";
    EXPECT_TRUE(connection().isConnected());
    // The second server gets one login frame and the first connection ends; the move shows up as a
    // single Connect with no disconnect.
    EXPECT_EQ(provisions(other), 1u);
    EXPECT_TRUE(sync.waitForEnded(1));
    ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 1));
    ASSERT_TRUE(flushCallbacks());
    EXPECT_EQ(listener.count(SessionEvent::Connect), 1u);
    EXPECT_TRUE(listener.disconnectCodes().empty());
}

TEST_F(SessionTest, RedirectWhileLoggedInIsFollowed) {
    LoopbackSyncServer other;
    ASSERT_EQ(login(), 0);
    ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 1));
    pb::CommUnreadDL reply;
    *reply.mutable_status() = redirectTo(other.port());
    ASSERT_TRUE(sync.push(frame(pb::MSync::UNREAD, reply)));
    ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 2));
    EXPECT_EQ(provisions(other), 1u);
    EXPECT_TRUE(sync.waitForEnded(1));
    // The login frame at the new server reuses the credential, so no new token is fetched for a
    // redirect.
    EXPECT_EQ(credentials(other), credentials(sync)) << "the same credential";
}

TEST_F(SessionTest, LogoutEndsTheSessionQuietly) {
    ASSERT_EQ(login(), 0);
    ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 1));
    session->logout();
    // Set only after logout returned; any listener call recorded from now on counts in
    // callsAfterClose.
    listener.closed = true;
    EXPECT_EQ(session->loginState(), TQSessionManager::NOT_LOGGED_IN);
    EXPECT_EQ(session->currentUser(), "");
    EXPECT_EQ(manager->getLoginUser(), "");
    // Logout clears the configuration manager's user and token as well as the session's.
    EXPECT_EQ(manager->getLoginToken(), "");
    ASSERT_TRUE(sync.waitForEnded(1));
    ASSERT_TRUE(flushCallbacks());
    // The local close (reason 14) is never reported, and nothing reconnects.
    EXPECT_EQ(listener.callsAfterClose(), 0u);
    EXPECT_TRUE(listener.disconnectCodes().empty());
    TQError error;
    EXPECT_FALSE(connection().checkConnection(error));
    // A check after logout fails at once with 201, and no second connection shows up within the
    // reconnect window.
    EXPECT_EQ(error.mErrorCode, 201);
    EXPECT_FALSE(sync.waitForConnections(2, noReconnectWindow()));

    // A second logout finds nobody logged in and only logs the fact.
    session->logout();
    EXPECT_TRUE(waitForLog("logout, user not login"));
    // A new login after a logout is a new session.
    EXPECT_EQ(login(), 0);
    EXPECT_TRUE(sync.waitForConnections(2));
}

TEST_F(SessionTest, LogoutDuringLoginEndsItWith201) {
    quorlin::testing::ScopedTimeScale exact(1.0);
    sync.setResponder(silentLogins());
    int code = -1;
    // The login runs on its own thread against a silent server; waiting for its login frame makes
    // sure the logout lands while the login is still waiting.
    std::thread loginThread([&] { code = login(); });
    ASSERT_TRUE(sync.waitForFrame([](const ReceivedFrame& f) { return f.isProvision(); }));
    session->logout();
    loginThread.join();
    EXPECT_EQ(code, 201);
    EXPECT_EQ(session->loginState(), TQSessionManager::NOT_LOGGED_IN);
    EXPECT_TRUE(sync.waitForEnded(1));
}

TEST_F(SessionTest, AutoLoginCountsAsLoggedInWhateverTheConnection) {
    // Three hosts: the reconnects download the list again only once all
    // have failed, after two back-offs, well after the check below.
    ClosedPort closed[3];
    // All three sync ports are closed; the list is downloaded first and the requests cleared, so
    // the later check proves autoLogin itself downloads nothing.
    server.setServerList(listWithIm({closed[0].port(), closed[1].port(), closed[2].port()}));
    ASSERT_EQ(dns().getDnsListFromServer()->mErrorCode, 0);
    server.clearRequests();
    // autoLogin returns 0 and counts as logged in even though every connect is refused; the
    // refusal only reaches the listener as a 300 disconnect.
    EXPECT_EQ(session->autoLogin(kUser, kPassword)->mErrorCode, 0);
    EXPECT_TRUE(session->isLoggedIn());
    EXPECT_TRUE(server.requestsTo("/quorlin/server.json").empty()) << "no list download";
    ASSERT_TRUE(listener.waitForDisconnect(300));
    // Logged in: the reconnects keep going, and a check gives the refusal.
    TQError error;
    EXPECT_FALSE(connection().checkConnection(error));
    // While logged in, a check reports the refusal (300) instead of the logged-out 201.
    EXPECT_EQ(error.mErrorCode, 300);
    EXPECT_TRUE(session->isLoggedIn());
}

// Destroying the session wakes a login and a connection check still waiting
// (silent server, exact time) and waits for them to return.
TEST_F(SessionTest, TeardownWakesEveryWaiter) {
    quorlin::testing::ScopedTimeScale exact(1.0);
    sync.setResponder(silentLogins());
    int loginCode = -1;
    TQError error;
    bool connected = true;
    // The threads use a plain pointer, so they do not share ownership; holding a shared_ptr copy
    // would keep the manager alive past session.reset().
    TQSessionManager* raw = session.get();
    std::thread loginThread([&] { loginCode = raw->login(kUser, kPassword)->mErrorCode; });
    ASSERT_TRUE(sync.waitForFrame([](const ReceivedFrame& f) { return f.isProvision(); }));
    std::thread checker([&] { connected = raw->connection().checkConnection(error); });
    // Waits for the check's own log line, so the check is already waiting when the manager is
    // destroyed.
    ASSERT_TRUE(waitForLog("checkConnection(): waiting for the connection"));
    session.reset();
    // The joins come after reset: the destructor must have woken both waiters, which then return
    // 201.
    loginThread.join();
    checker.join();
    EXPECT_EQ(loginCode, 201);
    EXPECT_FALSE(connected);
    EXPECT_EQ(error.mErrorCode, 201);
}

}  // namespace
}  // namespace quorlin::test
