// The protocol client's connection, login, pings, redirects and drops,
// against the loopback sync server.
#include "protocol/ChatClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/LoopbackEndpoints.h"
#include "fixtures/LoopbackSyncServer.h"
#include "fixtures/ProtocolRecorders.h"
#include "fixtures/Wait.h"

namespace quorlin::protocol {
namespace {

using test::ConnectionEvent;
using test::kWaitLimit;
using test::LoopbackSyncServer;
using test::ReceivedFrame;
using Clock = std::chrono::steady_clock;
using Reply = LoopbackSyncServer::Reply;

const std::string kToken = "YWMt-s3cr3t-access-token";
const std::string kCredential = "$t$" + kToken;

pb::RedirectInfo entry(const std::string& host, std::optional<std::uint32_t> port) {
    pb::RedirectInfo info;
    info.set_host(host);
    if (port) info.set_port(*port);
    return info;
}

pb::Status redirect(const std::vector<pb::RedirectInfo>& entries) {
    pb::Status status;
    status.set_error_code(pb::Status::REDIRECT);
    for (const auto& e : entries) *status.add_redirect_info() = e;
    return status;
}

std::string unreadReply(const pb::Status& status) {
    pb::CommUnreadDL reply;
    *reply.mutable_status() = status;
    return test::frame(pb::MSync::UNREAD, reply);
}

class ChatClientTest : public ::testing::Test {
protected:
    ChatClientTest() {
        client.addConnectionListener(&listener);
        client.logSink().registerLogHandler(LOG_DEBUG, 0xFFFFFF, &log);
        client.provision().setOsType(pb::Provision::OS_16);
        client.provision().setVersion("3.2.0");
        client.setDeviceId(7);
        client.setLoginInfo(JID("alice", "org#app", "chat.example", "desktop"), kCredential);
        client.setServer(LoopbackSyncServer::kHost, server.port());
    }

    // Answers PROVISION frames with replies instead of the default OK.
    void answerLogin(std::vector<std::string> replies) {
        server.setResponder([replies](const ReceivedFrame& f) -> Reply {
            if (f.isProvision()) return replies;
            return std::nullopt;
        });
    }

    std::size_t count(ConnectionEvent::Kind kind) const { return listener.count(kind); }

    bool pumpUntil(ConnectionEvent::Kind kind, std::size_t n = 1) {
        return test::pumpUntil(client, [&] { return count(kind) >= n; });
    }

    // Connects and handles what arrives until one more login is reported.
    bool login() {
        const std::size_t before = count(ConnectionEvent::Connect);
        return client.connect(false, 5) && pumpUntil(ConnectionEvent::Connect, before + 1);
    }

    std::size_t sentTraces(const std::string& command) const {
        std::size_t n = 0;
        for (const auto& text : log.find("SEND:\n"))
            if (text.find("command : " + command) != std::string::npos) ++n;
        return n;
    }

    LoopbackSyncServer server;
    test::RecordingConnectionListener listener;
    test::RecordingLogHandler log;
    ChatClient client;
};

TEST_F(ChatClientTest, LoginFrameCarriesTheIdentityAndTheCredentialOnly) {
    ASSERT_TRUE(login());
    const auto frame = server.waitForFrame([](const ReceivedFrame& f) { return f.isProvision(); });
    ASSERT_TRUE(frame && frame->bodyParsed);
    const pb::MSync& m = frame->msync;
    EXPECT_EQ(m.guid().app_key(), "org#app");
    EXPECT_EQ(m.guid().name(), "alice");
    EXPECT_EQ(m.guid().domain(), "chat.example");
    EXPECT_EQ(m.guid().client_resource(), "desktop");
    EXPECT_EQ(m.auth(), kCredential);
    EXPECT_FALSE(m.has_compress_algorimth());
    EXPECT_FALSE(m.has_device_id());
    EXPECT_EQ(frame->provision.os_type(), pb::Provision::OS_16);
    EXPECT_EQ(frame->provision.version(), "3.2.0");

    // The trace names the credential's kind, never the token.
    const auto traces = log.find("SEND:\n");
    ASSERT_FALSE(traces.empty());
    EXPECT_EQ(traces[0].rfind("SEND:\n{ verison : MSYNC_V1, guid : org#app_alice@chat.example/desktop, "
                              "auth : $t$***, compress_algorimth : 0, command : PROVISION, payload : { ",
                              0),
              0u)
        << traces[0];
    EXPECT_EQ(traces[0].substr(traces[0].size() - 3), " }\n");
    EXPECT_EQ(sentTraces("PROVISION"), 1u);
    EXPECT_TRUE(log.find(kToken).empty());
}

TEST_F(ChatClientTest, EveryStatusZeroReplyCountsButOnlyTheFirstLogsIn) {
    answerLogin({test::loginReply() + test::loginReply()});
    ASSERT_TRUE(client.connect(false, 5));
    ASSERT_TRUE(test::pumpUntil(client, [&] { return log.find("RECV:\n").size() >= 2; }));
    EXPECT_EQ(count(ConnectionEvent::Connect), 1u);
    EXPECT_EQ(sentTraces("UNREAD"), 1u);
    ASSERT_TRUE(server.waitForFrames(2));
    const auto frames = server.frames();
    EXPECT_TRUE(frames[1].isUnread() && frames[1].bodyParsed) << "the first unread request";
    EXPECT_FALSE(client.isIdle(60));
}

TEST_F(ChatClientTest, StatusTwoDropsWithAuthenticationFailed) {
    answerLogin({test::loginReply(pb::Status::UNAUTHORIZED)});
    ASSERT_TRUE(client.connect(false, 5));
    ASSERT_TRUE(pumpUntil(ConnectionEvent::DisConnect));
    EXPECT_EQ(listener.reasons(), std::vector<int>{ConnAuthenticationFailed});
    EXPECT_EQ(count(ConnectionEvent::Connect), 0u);
    EXPECT_TRUE(log.contains("handleDisconnect:11", LOG_ERROR));
    EXPECT_TRUE(server.waitForEnded(1));
}

TEST_F(ChatClientTest, UnreadRepliesArePongsOnlyOnceLoggedIn) {
    // A stray unread reply ahead of the login reply is no pong.
    answerLogin({test::pong(), test::loginReply()});
    ASSERT_TRUE(login());
    ASSERT_TRUE(pumpUntil(ConnectionEvent::Pong));  // the first unread request's reply
    client.sendPing();
    ASSERT_TRUE(pumpUntil(ConnectionEvent::Pong, 2));
    EXPECT_EQ(sentTraces("UNREAD"), 2u);
    EXPECT_TRUE(log.contains("NO unread queue, an response for ping?", LOG_DEBUG));
    ASSERT_TRUE(server.waitForFrames(3));
    EXPECT_EQ(server.frames()[2].bytes, std::string("\x00\x00\x00\x06\x08\x00\x40\x01\x4A\x00", 10));
}

// Redirect entries come from an unauthenticated peer: only a sane host and a
// real port (or none: the default port) are followed.
TEST_F(ChatClientTest, LoginRedirectFollowsOnlyUsableEntries) {
    const std::string tooLong(254, 'a');
    struct Case {
        const char* name;
        std::vector<pb::RedirectInfo> entries;
        std::set<std::pair<std::string, int>> allowed;  // empty: no redirect
    } cases[] = {
        {"one of three", {entry("a.example", 1), entry("b.example", 2), entry("10.0.0.3", 3)},
         {{"a.example", 1}, {"b.example", 2}, {"10.0.0.3", 3}}},
        {"only the sound entry",
         {entry("", 5222), entry("bad host", 80), entry("ctl\x01", 80), entry("zero.example", 0),
          entry("big.example", 70000), entry("-opt", 80), entry(tooLong, 80), entry("ok.example", std::nullopt)},
         {{"ok.example", -1}}},
        {"none usable", {entry("", 5222), entry("x y", 1), pb::RedirectInfo()}, {}},
        {"no entries", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackSyncServer redirecting;
        redirecting.setResponder([&c](const ReceivedFrame& f) -> Reply {
            if (f.isProvision() && f.connection == 1) return Reply({test::loginReply(redirect(c.entries))});
            return std::nullopt;  // later logins succeed
        });
        test::RecordingConnectionListener heard;
        ChatClient redirected;
        redirected.addConnectionListener(&heard);
        redirected.setLoginInfo(JID("alice", "org#app", "chat.example", "desktop"), kCredential);
        redirected.setServer(LoopbackSyncServer::kHost, redirecting.port());
        ASSERT_TRUE(redirected.connect(false, 5));
        ASSERT_TRUE(redirecting.waitForFrames(1));
        if (c.allowed.empty()) {
            // Nothing happens: the client is neither redirected nor deaf.
            ASSERT_TRUE(redirecting.push(test::loginReply()));
            ASSERT_TRUE(test::pumpUntil(redirected, [&] { return heard.count(ConnectionEvent::Connect) == 1; }));
            EXPECT_EQ(heard.count(ConnectionEvent::Redirect), 0u);
            continue;
        }
        ASSERT_TRUE(test::pumpUntil(redirected, [&] { return heard.count(ConnectionEvent::Redirect) == 1; }));
        const ConnectionEvent event = heard.events.snapshot().back();
        EXPECT_EQ(c.allowed.count({event.host, event.port}), 1u) << event.host << ":" << event.port;
        EXPECT_EQ(redirected.recv(0), ConnNotConnected) << "receiving is cancelled";
        EXPECT_EQ(heard.count(ConnectionEvent::Connect), 0u);
    }
}

TEST_F(ChatClientTest, UnreadRedirectWhileLoggedInIsAPongThenARedirect) {
    server.setResponder([](const ReceivedFrame& f) -> Reply {
        if (f.isUnread()) return Reply({unreadReply(redirect({entry("next.example", 6717)}))});
        return std::nullopt;
    });
    ASSERT_TRUE(login());
    ASSERT_TRUE(pumpUntil(ConnectionEvent::Redirect));
    const auto events = listener.events.snapshot();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].kind, ConnectionEvent::Pong);
    EXPECT_EQ(events[2].host, "next.example");
    EXPECT_EQ(events[2].port, 6717);
}

TEST_F(ChatClientTest, FailedConnectsReportTheirReason) {
    test::ClosedPort closed;
    test::UnresponsiveEndpoint unresponsive;
    struct Case {
        std::string host;
        int port;
        int timeout;
        std::vector<int> reasons;
    } cases[] = {
        {"", 1, 5, {}},  // no server: nothing to report
        {LoopbackSyncServer::kHost, closed.port(), 5, {ConnConnectionRefused}},
        {LoopbackSyncServer::kHost, unresponsive.port(), 1, {ConnConnectTimeout}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
        listener.events.clear();
        client.setServer(c.host, c.port);
        const auto start = Clock::now();
        EXPECT_FALSE(client.connect(false, c.timeout));
        EXPECT_LT(Clock::now() - start, kWaitLimit);
        EXPECT_EQ(listener.reasons(), c.reasons);
        EXPECT_EQ(client.recv(0), ConnNotConnected);
    }
}

TEST_F(ChatClientTest, ServerCloseAndGarbageDropTheConnection) {
    struct Case {
        const char* name;
        std::function<bool(LoopbackSyncServer&)> act;
        int reason;
    } cases[] = {
        {"close", [](LoopbackSyncServer& s) { return s.closeConnection(); }, ConnStreamClosed},
        {"garbage", [](LoopbackSyncServer& s) { return s.push(std::string("\x00\x00\x00\x03\xff\xff\xff", 7)); },
         ConnNetworkError},
        {"empty frame", [](LoopbackSyncServer& s) { return s.push(std::string(4, '\0')); }, ConnNetworkError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        listener.events.clear();
        ASSERT_TRUE(login());
        ASSERT_TRUE(c.act(server));
        ASSERT_TRUE(pumpUntil(ConnectionEvent::DisConnect));
        EXPECT_EQ(listener.reasons(), std::vector<int>{c.reason});
        EXPECT_EQ(client.recv(0), ConnNotConnected);
    }
}

// What arrived behind an unusable frame belongs to the dropped connection: a
// login reply there must not report a login.
TEST_F(ChatClientTest, NothingBehindAnUnusableFrameIsActedOn) {
    const std::string garbage("\x00\x00\x00\x03\xff\xff\xff", 7);
    answerLogin({garbage + test::loginReply()});
    ASSERT_TRUE(client.connect(false, 5));
    ASSERT_TRUE(pumpUntil(ConnectionEvent::DisConnect));
    EXPECT_EQ(listener.reasons(), std::vector<int>{ConnNetworkError});
    EXPECT_EQ(count(ConnectionEvent::Connect), 0u);
}

// The session layer disconnects from its own thread while the connection
// worker waits for data without a limit: the wait ends at once, silently.
TEST_F(ChatClientTest, DisconnectFromAnotherThreadEndsAWaitingReceive) {
    ASSERT_TRUE(login());
    test::Signal returned;
    std::thread worker([&] {
        while (client.recv(-1) == ConnNoError) {
        }
        returned.notify();
    });
    // A pong handled on the worker shows it is receiving; it then waits again.
    const std::size_t events = listener.events.size();
    ASSERT_TRUE(server.push(test::pong()));
    ASSERT_TRUE(listener.events.waitFor(events + 1));
    std::thread session([&] { client.disconnect(ConnUserDisconnected); });
    EXPECT_TRUE(returned.wait());
    if (!returned.raised()) server.closeConnection();  // lets a failing run end
    worker.join();
    session.join();
    EXPECT_TRUE(listener.reasons().empty());
}

TEST_F(ChatClientTest, SendAfterAResetReportsANetworkError) {
    ASSERT_TRUE(login());
    ASSERT_TRUE(server.resetConnection());
    ASSERT_TRUE(server.waitForEnded(1));
    // Pings that leave before the reset lands still go out; nothing is received meanwhile.
    const auto deadline = Clock::now() + kWaitLimit;
    while (count(ConnectionEvent::DisConnect) == 0 && Clock::now() < deadline) client.sendPing();
    EXPECT_EQ(listener.reasons(), std::vector<int>{ConnNetworkError});
}

// A failed send on connection 1 reports its drop after the transport let go of
// the connection; when connection 2 is up by then, that late report must leave
// it alone. A log handler that blocks the failing sender before its report
// holds the window open while the test logs in again.
TEST_F(ChatClientTest, LateDropReportLeavesTheNewerConnectionUp) {
    struct Gate : LogHandler {
        test::Signal entered;
        test::Signal release;
        void handleLog(int, int, const std::string& text) override {
            if (text.find("send(): send() failed") == std::string::npos) return;
            entered.notify();
            release.wait();
        }
    } gate;
    client.logSink().registerLogHandler(LOG_DEBUG, 0xFFFFFF, &gate);
    ASSERT_TRUE(login());
    ASSERT_TRUE(server.resetConnection());
    ASSERT_TRUE(server.waitForEnded(1));
    std::thread sender([&] {
        // Pings that leave before the reset lands still go out.
        const auto deadline = Clock::now() + kWaitLimit;
        while (!gate.entered.raised() && Clock::now() < deadline) client.sendPing();
    });
    EXPECT_TRUE(gate.entered.wait());
    EXPECT_TRUE(login()) << "connection 2";
    gate.release.notify();
    sender.join();
    client.logSink().removeLogHandler(&gate);

    EXPECT_TRUE(listener.reasons().empty()) << "the late report reached no listener";
    EXPECT_TRUE(log.contains("handleDisconnect:1 ignored: its connection was replaced"));
    const std::size_t pongs = count(ConnectionEvent::Pong);
    client.sendPing();
    EXPECT_TRUE(pumpUntil(ConnectionEvent::Pong, pongs + 1)) << "connection 2 is still up";
    EXPECT_EQ(server.endedCount(), 1u);
}

TEST_F(ChatClientTest, DisconnectReportsEveryReasonButTheSessionLayersOwn) {
    for (int reason : {ConnUserDisconnected, ConnNetworkError, ConnUserRemoved}) {
        SCOPED_TRACE(reason);
        listener.events.clear();
        const std::size_t ended = server.endedCount();
        ASSERT_TRUE(login());
        client.disconnect(reason);
        EXPECT_TRUE(server.waitForEnded(ended + 1)) << "the socket is closed";
        EXPECT_EQ(client.recv(0), ConnNotConnected);
        const std::vector<int> expected =
            reason == ConnUserDisconnected ? std::vector<int>{} : std::vector<int>{reason};
        EXPECT_EQ(listener.reasons(), expected);
    }
}

// A listener may drop the connection from inside onConnect; the next
// connection then reports its own login.
TEST_F(ChatClientTest, DropFromInsideOnConnectLeavesTheNextLoginReported) {
    struct Dropper : test::RecordingConnectionListener {
        ChatClient* client = nullptr;
        bool once = true;
        void onConnect() override {
            RecordingConnectionListener::onConnect();
            if (std::exchange(once, false)) client->disconnect(ConnUserDisconnected);
        }
    } dropper;
    dropper.client = &client;
    client.removeConnectionListener(&listener);
    client.addConnectionListener(&dropper);

    ASSERT_TRUE(client.connect(false, 5));
    ASSERT_TRUE(test::pumpUntil(client, [&] { return dropper.count(ConnectionEvent::Connect) == 1; }));
    EXPECT_EQ(sentTraces("UNREAD"), 0u) << "nothing is asked on a dropped connection";
    ASSERT_TRUE(client.connect(false, 5));
    ASSERT_TRUE(test::pumpUntil(client, [&] { return dropper.count(ConnectionEvent::Connect) == 2; }));
    EXPECT_EQ(sentTraces("UNREAD"), 1u);
}

TEST_F(ChatClientTest, TheServersCompressionChoiceIsKeptForTheNextLogin) {
    pb::Provision reply;
    reply.mutable_status()->set_error_code(pb::Status::OK);
    reply.add_compress_type(pb::Provision::COMPRESS_ZLIB);
    answerLogin({test::frame(pb::MSync::PROVISION, reply)});
    ASSERT_TRUE(login());
    client.disconnect(ConnUserDisconnected);
    ASSERT_TRUE(login());
    ASSERT_TRUE(server.waitForFrames(4));
    const auto frames = server.frames();
    ASSERT_TRUE(frames[2].isProvision());
    EXPECT_EQ(frames[0].provision.compress_type_size(), 0);
    ASSERT_EQ(frames[2].provision.compress_type_size(), 1);
    EXPECT_EQ(frames[2].provision.compress_type(0), pb::Provision::COMPRESS_ZLIB);
    EXPECT_FALSE(frames[2].msync.has_compress_algorimth());
    // Without a compressor no frame announces compression.
    EXPECT_FALSE(frames[1].msync.has_compress_algorimth());
}

TEST_F(ChatClientTest, IdleMeansNoLoginOrActivityForThatLong) {
    std::atomic<std::int64_t> now{1000};
    client.setClock([&now] { return now.load(); });
    EXPECT_TRUE(client.isIdle(60)) << "never active";
    ASSERT_TRUE(login());
    EXPECT_FALSE(client.isIdle(60));
    now += 60;
    EXPECT_FALSE(client.isIdle(60));
    client.sendPing();  // a ping is no activity
    now += 1;
    EXPECT_TRUE(client.isIdle(60));
}

// The listening clock stands still from the end of one read of a logged-in
// connection until the next read begins, whatever the owner does in
// between; it runs while the connection is read, and between reads while no
// connection is logged in (before the login, once it dropped), when those
// waiting for a connection wait.
TEST_F(ChatClientTest, ListeningClockStandsStillBetweenReadsOfALoggedInConnection) {
    // Lets the steady clock move on by 2 ms (a busy loop: the clock is what
    // is measured) and tells whether the listening clock did too.
    const auto runsMeanwhile = [&] {
        const ListeningClock::time_point before = client.listening().now();
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(2);
        while (Clock::now() < until) {
        }
        return client.listening().now() - before >= std::chrono::milliseconds(2);
    };
    answerLogin({});  // answered by hand below
    ASSERT_TRUE(client.connect(false, 5));
    EXPECT_EQ(client.recv(1000), ConnNoError);
    EXPECT_TRUE(runsMeanwhile()) << "not logged in yet";
    ASSERT_TRUE(server.waitForFrames(1)) << "the login frame";
    ASSERT_TRUE(server.push(test::loginReply()));
    ASSERT_TRUE(pumpUntil(ConnectionEvent::Connect));
    ASSERT_TRUE(pumpUntil(ConnectionEvent::Pong));  // the first unread request's reply: nothing left to read
    EXPECT_FALSE(runsMeanwhile()) << "logged in, between reads";
    const ListeningClock::time_point beforeRead = client.listening().now();
    EXPECT_EQ(client.recv(2000), ConnNoError);
    EXPECT_GE(client.listening().now() - beforeRead, std::chrono::milliseconds(2)) << "a read's wait is listening";
    EXPECT_FALSE(runsMeanwhile()) << "between reads again";
    client.disconnect(ConnUserDisconnected);
    EXPECT_TRUE(runsMeanwhile()) << "dropped between reads";
}

// In blocking mode connect receives until the connection goes; a disconnect
// from another thread ends it within the receive's one-second wait.
TEST_F(ChatClientTest, BlockingConnectReceivesUntilDisconnected) {
    std::atomic<bool> result{false};
    test::Signal returned;
    std::thread connection([&] {
        result = client.connect(true, 5);
        returned.notify();
    });
    ASSERT_TRUE(listener.waitFor(ConnectionEvent::Connect));
    ASSERT_TRUE(listener.waitFor(ConnectionEvent::Pong));
    client.disconnect(ConnUserDisconnected);
    EXPECT_TRUE(returned.wait());
    connection.join();
    EXPECT_TRUE(result.load());
    EXPECT_TRUE(listener.reasons().empty());
}

} // namespace
} // namespace quorlin::protocol
