#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "SessionTestSupport.h"
#include "fixtures/LoopbackEndpoints.h"
#include "fixtures/SyncSession.h"
#include "protocol/LogText.h"
#include "protocol/MSync.h"
#include "protocol/SyncNodes.h"
#include "statisticsbody.pb.h"

namespace quorlin::test {
namespace {

using Reply = LoopbackSyncServer::Reply;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsersRoute = "/{org}/{app}/users";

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
    return [answer](const ReceivedFrame& f) -> Reply {
        if (f.isProvision()) return Reply(std::vector<std::string>{answer});
        return std::nullopt;
    };
}

LoopbackSyncServer::Responder silentLogins() {
    return [](const ReceivedFrame& f) -> Reply {
        if (f.isProvision()) return Reply(std::vector<std::string>{});
        return std::nullopt;
    };
}

TEST_F(SessionTest, LoginConnectsAndTellsEveryListenerOnTheCallbackThread) {
    RecordingSessionListener second;
    session->addConnectionListener(&second);
    session->addConnectionListener(&listener);  // kept once
    EXPECT_EQ(login(), 0);
    EXPECT_TRUE(session->isLoggedIn());
    EXPECT_TRUE(session->isConnected());
    EXPECT_EQ(session->currentUser(), kUser);

    ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 1));
    ASSERT_TRUE(second.waitFor(SessionEvent::Connect, 1));
    ASSERT_TRUE(flushCallbacks());
    const std::thread::id callbackThread = callbackThreadId();
    EXPECT_NE(callbackThread, std::this_thread::get_id());
    for (const RecordingSessionListener* heard : {&listener, &second}) {
        EXPECT_EQ(heard->count(SessionEvent::Connect), 1u);
        EXPECT_TRUE(heard->disconnectCodes().empty());
        for (const SessionEvent& e : heard->events()) EXPECT_EQ(e.thread, callbackThread);
    }

    // One token, sent as the login frame's credential for the user's address.
    EXPECT_EQ(tokenRequests(), 1u);
    EXPECT_EQ(credentials(sync), std::vector<std::string>{"$t$" + lastIssuedToken()});
    const auto provision = sync.waitForFrame([](const ReceivedFrame& f) { return f.isProvision(); });
    ASSERT_TRUE(provision);
    EXPECT_EQ(provision->msync.guid().name(), kUser);
    EXPECT_EQ(provision->msync.guid().app_key(), "org#app");
    session->removeConnectionListener(&second);
}

TEST_F(SessionTest, PresenceReportCarriesBothLoginTimes) {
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
        EXPECT_EQ(session->login(c.user, c.password)->mErrorCode, c.code);
        EXPECT_EQ(session->loginState(), TQSessionManager::NOT_LOGGED_IN);
        EXPECT_EQ(session->currentUser(), "");
    }
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(sync.connectionCount(), 0u);
}

TEST_F(SessionTest, SameUserAgainSendsNothingAndAnotherUserIsRefused) {
    ASSERT_EQ(login(), 0);
    const std::size_t requests = server.requestCount();
    EXPECT_EQ(login(), 0);
    EXPECT_EQ(login("bob"), 200);
    EXPECT_EQ(server.requestCount(), requests);
    EXPECT_EQ(sync.connectionCount(), 1u);
    EXPECT_EQ(provisions(sync), 1u);
    EXPECT_EQ(session->currentUser(), kUser);
    EXPECT_TRUE(session->isLoggedIn());
}

TEST_F(SessionTest, ServingDisabledRefusesTheLoginBeforeTheToken) {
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
        std::chrono::milliseconds below;
    };
    using std::chrono::milliseconds;
    const std::vector<Case> cases = {
        // Exact time: the refusal comes at once, not after the 50 s wait.
        {"refused sync port", 1.0,
         [&] { server.setServerList(listWithIm({closed.port()})); }, 300, milliseconds(0), kWaitLimit},
        {"login frame refused", kScale,
         [&] { sync.setResponder(answerLogins(loginReply(pb::Status::UNAUTHORIZED))); }, 202, milliseconds(0),
         milliseconds(scaledMs(TQSessionManager::kLoginWaitMs))},
        // Given up by the silence rule, before the login wait ends.
        {"silent after the connect", kScale, [&] { sync.setResponder(silentLogins()); }, 300,
         milliseconds(scaledMs(TQSessionManager::kNoResponseMs)), milliseconds(scaledMs(TQSessionManager::kLoginWaitMs))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quorlin::testing::ScopedTimeScale rowScale(c.scale);
        server.setServerList(listWithIm({sync.port()}));
        sync.setResponder(nullptr);
        c.arrange();
        const auto start = Clock::now();
        EXPECT_EQ(login(), c.code);
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
        EXPECT_EQ(session->loginState(), TQSessionManager::NOT_LOGGED_IN);
        // A failed wait leaves the user and the credentials for the next try.
        EXPECT_EQ(session->currentUser(), kUser);
    }
    EXPECT_TRUE(waitForLog("socket connect to server, but has no response more than 40s"));
    flushCallbacks();
    EXPECT_TRUE(listener.events().empty()) << "nobody was logged in";
}

TEST_F(SessionTest, RedirectDuringLoginIsFollowed) {
    quorlin::testing::ScopedTimeScale exact(1.0);
    LoopbackSyncServer other;
    sync.setResponder(answerLogins(loginReply(redirectTo(other.port()))));
    const auto start = Clock::now();
    EXPECT_EQ(login(), 0);
    EXPECT_LT(Clock::now() - start, kWaitLimit) << "well within the login wait";
    EXPECT_TRUE(session->isConnected());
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
    EXPECT_EQ(credentials(other), credentials(sync)) << "the same credential";
}

TEST_F(SessionTest, LogoutEndsTheSessionQuietly) {
    ASSERT_EQ(login(), 0);
    ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 1));
    session->logout();
    listener.closed = true;
    EXPECT_EQ(session->loginState(), TQSessionManager::NOT_LOGGED_IN);
    EXPECT_EQ(session->currentUser(), "");
    EXPECT_EQ(manager->getLoginUser(), "");
    EXPECT_EQ(manager->getLoginToken(), "");
    ASSERT_TRUE(sync.waitForEnded(1));
    ASSERT_TRUE(flushCallbacks());
    // The local close (reason 14) is never reported, and nothing reconnects.
    EXPECT_EQ(listener.callsAfterClose(), 0u);
    EXPECT_TRUE(listener.disconnectCodes().empty());
    TQError error;
    EXPECT_FALSE(session->checkConnection(error));
    EXPECT_EQ(error.mErrorCode, 201);
    EXPECT_FALSE(sync.waitForConnections(2, noReconnectWindow()));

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
    server.setServerList(listWithIm({closed[0].port(), closed[1].port(), closed[2].port()}));
    ASSERT_EQ(dns().getDnsListFromServer()->mErrorCode, 0);
    server.clearRequests();
    EXPECT_EQ(session->autoLogin(kUser, kPassword)->mErrorCode, 0);
    EXPECT_TRUE(session->isLoggedIn());
    EXPECT_TRUE(server.requestsTo("/quorlin/server.json").empty()) << "no list download";
    ASSERT_TRUE(listener.waitForDisconnect(300));
    // Logged in: the reconnects keep going, and a check gives the refusal.
    TQError error;
    EXPECT_FALSE(session->checkConnection(error));
    EXPECT_EQ(error.mErrorCode, 300);
    EXPECT_TRUE(session->isLoggedIn());
}

TEST_F(SessionTest, CheckConnectionReconnectsAndWaits) {
    TQError error;
    ASSERT_EQ(login(), 0);
    EXPECT_TRUE(session->checkConnection(error));
    ASSERT_TRUE(sync.closeConnection());
    ASSERT_TRUE(listener.waitForDisconnect(303));
    EXPECT_TRUE(session->checkConnection(error)) << error.mErrorCode;
    EXPECT_TRUE(session->isConnected());
    EXPECT_EQ(sync.connectionCount(), 2u);
}

TEST_F(SessionTest, CheckConnectionGives201WhenAnotherThreadLogsOut) {
    quorlin::testing::ScopedTimeScale exact(1.0);
    ASSERT_EQ(login(), 0);
    // The next connection is accepted but never logged in.
    sync.setResponder(silentLogins());
    ASSERT_TRUE(sync.closeConnection());
    ASSERT_TRUE(listener.waitForDisconnect(303));
    TQError error;
    bool connected = true;
    std::thread checker([&] { connected = session->checkConnection(error); });
    ASSERT_TRUE(sync.waitForFrame([](const ReceivedFrame& f) { return f.isProvision() && f.connection == 2; }));
    session->logout();
    checker.join();
    EXPECT_FALSE(connected);
    EXPECT_EQ(error.mErrorCode, 201);
}

TEST_F(SessionTest, WaitForConnectionHearsTheNextOutcomeOnly) {
    ASSERT_EQ(login(), 0);
    ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 1));
    // The login's connect is past: a new waiter waits for the next outcome.
    EXPECT_EQ(session->waitForConnection(1), TQSessionManager::ConnectionWaitResult::WAIT_TIMEOUT);
}

TEST_F(SessionTest, PingIsAnsweredOrTimesOut) {
    EXPECT_FALSE(session->sendPing(true, 60000)) << "not connected: at once";
    ASSERT_EQ(login(), 0);
    ASSERT_TRUE(listener.waitFor(SessionEvent::Pong, 1)) << "the reply to the first unread request";
    EXPECT_TRUE(session->sendPing(true, 60000));
    ASSERT_TRUE(listener.waitFor(SessionEvent::Pong, 2));
    sync.setResponder([](const ReceivedFrame& f) -> Reply {
        if (f.isUnread()) return Reply(std::vector<std::string>{});
        return std::nullopt;
    });
    EXPECT_FALSE(session->sendPing(true, 2000));
    EXPECT_TRUE(waitForLog("pong is not received after timeout : 2000"));
    EXPECT_TRUE(session->sendPing(false, 0));
}

TEST_F(SessionTest, CreateAccountTable) {
    LocalHttpServer other;
    server.setServerList(listWithRest({&server, &other}, server));
    ASSERT_EQ(dns().getDnsListFromServer()->mErrorCode, 0);
    for (LocalHttpServer* host : {&server, &other})
        host->route("POST", kUsersRoute, [](const RecordedRequest&) { return HttpReply::json(200, R"({"entities":[]})"); });
    struct Case {
        const char* name;
        std::vector<HttpReply> replies;  // on the current REST host
        CURLcode inject;
        int injected;
        int code;
        std::size_t onCurrent;
        std::size_t onNext;
    };
    const CURLcode none = CURLE_OK;
    const std::vector<Case> cases = {
        {"created", {}, none, 0, 0, 1, 0},
        {"name taken", {HttpReply::json(400, R"({"error":"duplicate_unique_property_exists"})")}, none, 0, 203, 1, 0},
        {"illegal argument", {HttpReply::json(400, R"({"error":"illegal_argument"})")}, none, 0, 205, 1, 0},
        {"other refusal", {HttpReply::json(401, R"({"error":"unauthorized"})")}, none, 0, 208, 1, 0},
        {"error not a string", {HttpReply::json(400, R"({"error":5})")}, none, 0, 208, 1, 0},
        {"not JSON", {HttpReply::bytes(500, "oops")}, none, 0, 208, 1, 0},
        {"host failure twice", {}, CURLE_COULDNT_RESOLVE_HOST, 2, 300, 0, 0},
        {"host failure, then the next host", {}, CURLE_COULDNT_RESOLVE_HOST, 1, 0, 0, 1},
        {"try again, same host", {}, CURLE_AGAIN, 1, 0, 1, 0},
        {"try again twice", {}, CURLE_AGAIN, 2, 300, 0, 0},
        {"connect failure: no second try", {}, CURLE_COULDNT_CONNECT, 1, 300, 0, 0},
        {"time-out: no second try", {}, CURLE_OPERATION_TIMEDOUT, 1, 300, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dns().randomServers();
        TQDNSManager::Host host;
        dns().getHost(TQDNSManager::REST, host);
        LocalHttpServer& current = host.port == server.port() ? server : other;
        LocalHttpServer& next = &current == &server ? other : server;
        server.clearRequests();
        other.clearRequests();
        for (const HttpReply& reply : c.replies) current.script("POST", kUsersRoute, reply);
        if (c.injected > 0) curl::testing::injectCode(c.inject, c.injected);
        const auto result = session->createAccount(" Alice ", kPassword);
        curl::testing::clearInjectedCode();
        EXPECT_EQ(result->mErrorCode, c.code);
        if (c.code == 300) {
            EXPECT_FALSE(result->mDescription.empty()) << "the transfer's own text";
        }
        EXPECT_EQ(current.requestsTo(kUsersRoute).size(), c.onCurrent);
        EXPECT_EQ(next.requestsTo(kUsersRoute).size(), c.onNext);
        if (c.code == 0 && c.replies.empty() && c.injected == 0) {
            const auto sent = current.requestsTo(kUsersRoute);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].target, "/org/app/users");
            EXPECT_EQ(sent[0].jsonField("username"), "alice") << "lower-cased and trimmed";
            EXPECT_EQ(sent[0].jsonField("password"), kPassword);
        }
        if (c.injected == 2 && c.inject == CURLE_COULDNT_RESOLVE_HOST) {
            EXPECT_NE(dns().currentIndex(TQDNSManager::REST), 0u) << "the second try went to the next host";
        }
    }
    EXPECT_FALSE(session->isLoggedIn()) << "no login needed";
}

TEST_F(SessionTest, CreateAccountRefusesBadNamesAndDisabledServing) {
    EXPECT_EQ(session->createAccount("a b", kPassword)->mErrorCode, 101);
    EXPECT_EQ(session->createAccount("", kPassword)->mErrorCode, 101);
    server.setServerList(listWithIm({sync.port()}).serving(std::string("2")));
    ASSERT_EQ(dns().getDnsListFromServer()->mErrorCode, 0);
    server.clearRequests();
    EXPECT_EQ(session->createAccount("bob", kPassword)->mErrorCode, 305);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(SessionCodes, DisconnectReasonTable) {
    const std::vector<std::pair<int, int>> table = {
        {0, 300}, {1, 303}, {2, 303}, {3, 303}, {4, 300}, {5, 300}, {6, 300}, {7, 300}, {8, 202},
        {9, 300}, {10, 300}, {11, 202}, {12, 207}, {13, 206}, {14, 300}, {15, 300}, {-1, 300},
    };
    for (const auto& [reason, code] : table) EXPECT_EQ(TQSessionManager::disconnectCode(reason), code) << reason;
}

// Destroying the session wakes a login and a connection check still waiting
// (silent server, exact time) and waits for them to return.
TEST_F(SessionTest, TeardownWakesEveryWaiter) {
    quorlin::testing::ScopedTimeScale exact(1.0);
    sync.setResponder(silentLogins());
    int loginCode = -1;
    TQError error;
    bool connected = true;
    TQSessionManager* raw = session.get();
    std::thread loginThread([&] { loginCode = raw->login(kUser, kPassword)->mErrorCode; });
    ASSERT_TRUE(sync.waitForFrame([](const ReceivedFrame& f) { return f.isProvision(); }));
    std::thread checker([&] { connected = raw->checkConnection(error); });
    ASSERT_TRUE(waitForLog("checkConnection(): waiting for the connection"));
    session.reset();
    loginThread.join();
    checker.join();
    EXPECT_EQ(loginCode, 201);
    EXPECT_FALSE(connected);
    EXPECT_EQ(error.mErrorCode, 201);
}

TEST_F(SessionTest, ProtocolLinesReachTheLogRedacted) {
    session->handleLog(1, 2, "SEND: auth : $t$s3cr3t-token");
    session->handleLog(2, 1, "failed");
    session->handleLog(7, 1, "dropped level");
    const auto lines = logLines();
    EXPECT_EQ(countContaining(lines, "log: level: 1, area: 2, SEND: auth : $t$***"), 1u);
    EXPECT_EQ(countContaining(lines, "log: level: 2, area: 1, failed"), 1u);
    EXPECT_EQ(countContaining(lines, "dropped level"), 0u);
    EXPECT_EQ(countContaining(lines, "s3cr3t"), 0u);
}

// A SYNC frame's dump as the receiving thread used to build it.
std::string dumpBuiltAtOnce(const std::string& frame) {
    protocol::MSync envelope(frame.substr(4));
    protocol::SyncDL body(envelope.payload());
    return protocol::BaseNode::traceText([&] { return envelope.toString(body.toString()); });
}

// A received frame's trace, handed over as its bytes and made on the
// logger's writer (or at once when too long to keep), is the very line its
// text made at once was: stamp, head, the dump held to its cap, the
// credential redacted. A level that filters the line out writes neither.
TEST_F(SessionTest, FrameTracesReachTheLogAsTheLinesOfTheirTexts) {
    struct FixedClock {
        FixedClock() {
            TestClock::set(localTime(2016, 3, 5, 9, 7, 3, 45));
            TQCoreLog::setNowFunction(&TestClock::now);
        }
        ~FixedClock() { TQCoreLog::setNowFunction(nullptr); }
    } clock;
    const auto page = [](const std::string& text) { return syncPage(wireJid("alice"), {chatMeta(text)}, 7, false); };
    pb::MSync withCredential;
    withCredential.set_verison(pb::MSync::MSYNC_V1);
    withCredential.set_command(pb::MSync::SYNC);
    withCredential.set_auth("$t$envelope-s3cr3t");
    struct Case {
        const char* what;
        std::string frame;
        int level;
    };
    const std::vector<Case> cases = {
        {"a text", page("hello"), protocol::LOG_WARNING},
        {"a credential in a text", page("a $t$s3cr3t-token \"$t$s3cr3t-2\"\n"), protocol::LOG_WARNING},
        {"a credential in the envelope", frame(withCredential), protocol::LOG_WARNING},
        {"a dump over the cap", page("$t$s3cr3t-first " + std::string(40 * 1024, '\x01') + " $t$s3cr3t-cut"),
         protocol::LOG_WARNING},
        {"a frame too long to keep", page("$t$s3cr3t-long " + std::string(100 * 1024, 'x')), protocol::LOG_ERROR},
        {"debug at level 0", page("debug"), protocol::LOG_DEBUG},
    };
    for (const Case& c : cases) {
        const std::string envelope = c.frame.substr(4);
        session->handleLogText(c.level, protocol::LOG_AREA_CLIENT,
                               protocol::LogText::frameDump(envelope, {}).framed("RECV:\n", "\n"));
        session->handleLog(c.level, protocol::LOG_AREA_CLIENT, "RECV:\n" + dumpBuiltAtOnce(c.frame) + "\n");
        TestClock::advance(std::chrono::milliseconds(1));
    }
    logger->setLogLevel(1);
    session->handleLogText(protocol::LOG_DEBUG, protocol::LOG_AREA_CLIENT,
                           protocol::LogText::frameDump(cases[0].frame.substr(4), {}).framed("RECV:\n", "\n"));
    logger->setLogLevel(0);

    std::vector<std::string> traces;
    for (const std::string& line : logLines())
        if (line.find("RECV:\n") != std::string::npos) traces.push_back(line);
    ASSERT_EQ(traces.size(), 2 * cases.size());
    const std::string file = readFile(logDir.file("quorlin.log"));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string& made = traces[2 * i];
        const std::string& atOnce = traces[2 * i + 1];
        EXPECT_TRUE(made == atOnce) << made.substr(0, 200) << "\n" << atOnce.substr(0, 200);
        EXPECT_EQ(made.rfind("[2016/3/5 9:7:3:" + std::to_string(45 + i) + "]: log: level: " +
                                 std::to_string(cases[i].level) + ", area: 1, RECV:\n{ verison : MSYNC_V1, ",
                             0),
                  0u);
        EXPECT_NE(file.find(made + "\n" + atOnce + "\n"), std::string::npos) << "both in the file, in turn";
    }
    EXPECT_NE(traces[6].find(" more bytes left out)\n"), std::string::npos);
    EXPECT_NE(traces[2].find("a $t$*** \"$t$***\"\\n"), std::string::npos);
    EXPECT_EQ(allLogText().find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace quorlin::test
