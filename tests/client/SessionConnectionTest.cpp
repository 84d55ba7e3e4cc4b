/*
 * Tests a session connection against a loopback sync server. The tests cover reconnecting through
 * checkConnection, a pending connect failing with 201 when another thread logs out, and
 * waitForConnection seeing only outcomes that come after it starts. They also cover ping replies
 * and timeouts, the mapping from disconnect reasons to codes, and level filtering and credential
 * redaction of protocol log lines. The last test checks that a frame trace passed as bytes logs
 * exactly the line that its text built at once produces.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SessionTestSupport.h"
#include "fixtures/SyncSession.h"
#include "protocol/LogText.h"
#include "protocol/MSync.h"
#include "protocol/SyncNodes.h"

namespace quorlin::test {
namespace {

using Reply = LoopbackSyncServer::Reply;

// The session's connection: its waits, pings, disconnect codes and the
// protocol's log lines.
class SessionConnectionTest : public SessionTest {};

TEST_F(SessionConnectionTest, CheckConnectionReconnectsAndWaits) {
    TQError error;
    ASSERT_EQ(login(), 0);
    EXPECT_TRUE(connection().checkConnection(error));
    ASSERT_TRUE(sync.closeConnection());
    // The server-side close is reported with code 303, the code the reason table gives for reasons
    // 1 to 3.
    ASSERT_TRUE(listener.waitForDisconnect(303));
    EXPECT_TRUE(connection().checkConnection(error)) << error.mErrorCode;
    EXPECT_TRUE(connection().isConnected());
    EXPECT_EQ(sync.connectionCount(), 2u);
}

TEST_F(SessionConnectionTest, CheckConnectionGives201WhenAnotherThreadLogsOut) {
    quorlin::testing::ScopedTimeScale exact(1.0);
    ASSERT_EQ(login(), 0);
    // The next connection is accepted but never logged in.
    sync.setResponder(silentLogins());
    ASSERT_TRUE(sync.closeConnection());
    ASSERT_TRUE(listener.waitForDisconnect(303));
    TQError error;
    bool connected = true;
    // The silent responder leaves the second connection without a login, so checkConnection blocks
    // on its own thread until the logout below ends its wait.
    std::thread checker([&] { connected = connection().checkConnection(error); });
    // Waiting for connection 2's provision frame puts the checker inside its connect before the
    // logout, so the 201 comes from the logout and not from an early check.
    ASSERT_TRUE(sync.waitForFrame([](const ReceivedFrame& f) { return f.isProvision() && f.connection == 2; }));
    session->logout();
    checker.join();
    EXPECT_FALSE(connected);
    EXPECT_EQ(error.mErrorCode, 201);
}

TEST_F(SessionConnectionTest, WaitForConnectionHearsTheNextOutcomeOnly) {
    ASSERT_EQ(login(), 0);
    ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 1));
    // The login's connect is past: a new waiter waits for the next outcome.
    EXPECT_EQ(connection().waitForConnection(1), TQSessionConnection::ConnectionWaitResult::WAIT_TIMEOUT);
}

TEST_F(SessionConnectionTest, PingIsAnsweredOrTimesOut) {
    // With no connection the ping fails without waiting out its 60000 limit.
    EXPECT_FALSE(connection().sendPing(true, 60000)) << "not connected: at once";
    ASSERT_EQ(login(), 0);
    ASSERT_TRUE(listener.waitFor(SessionEvent::Pong, 1)) << "the reply to the first unread request";
    EXPECT_TRUE(connection().sendPing(true, 60000));
    ASSERT_TRUE(listener.waitFor(SessionEvent::Pong, 2));
    // Unread requests get an empty reply and every other frame gets none (nullopt), so pings from
    // here on go unanswered.
    sync.setResponder([](const ReceivedFrame& f) -> Reply {
        if (f.isUnread()) return Reply(std::vector<std::string>{});
        return std::nullopt;
    });
    EXPECT_FALSE(connection().sendPing(true, 2000));
    EXPECT_TRUE(waitForLog("pong is not received after timeout : 2000"));
    // A ping that does not wait for its pong returns true while connected, even though pongs no
    // longer come.
    EXPECT_TRUE(connection().sendPing(false, 0));
}

TEST(SessionConnectionCodes, DisconnectReasonTable) {
    const std::vector<std::pair<int, int>> table = {
        {0, 300}, {1, 303}, {2, 303}, {3, 303}, {4, 300}, {5, 300}, {6, 300}, {7, 300}, {8, 202},
        {9, 300}, {10, 300}, {11, 202}, {12, 207}, {13, 206}, {14, 300}, {15, 300}, {-1, 300},
    };
    // Every listed reason outside 1–3, 8 and 11–13 maps to 300, -1 included.
    for (const auto& [reason, code] : table) EXPECT_EQ(TQSessionConnection::disconnectCode(reason), code) << reason;
}

TEST_F(SessionConnectionTest, ProtocolLinesReachTheLogRedacted) {
    // Text after a "$t$" credential marker shows up as *** in the log.
    connection().handleLog(1, 2, "SEND: auth : $t$s3cr3t-token");
    connection().handleLog(2, 1, "failed");
    // Level 7 is filtered out while levels 1 and 2 are written.
    connection().handleLog(7, 1, "dropped level");
    const auto lines = logLines();
    EXPECT_EQ(countContaining(lines, "log: level: 1, area: 2, SEND: auth : $t$***"), 1u);
    EXPECT_EQ(countContaining(lines, "log: level: 2, area: 1, failed"), 1u);
    EXPECT_EQ(countContaining(lines, "dropped level"), 0u);
    EXPECT_EQ(countContaining(lines, "s3cr3t"), 0u);
}

// A SYNC frame's dump as the receiving thread used to build it.
std::string dumpBuiltAtOnce(const std::string& frame) {
    // The first four bytes of the frame are skipped, the envelope is parsed from the rest, and the
    // body is parsed from the envelope's payload.
    protocol::MSync envelope(frame.substr(4));
    protocol::SyncDL body(envelope.payload());
    return protocol::BaseNode::traceText([&] { return envelope.toString(body.toString()); });
}

// A received frame's trace, handed over as its bytes and made on the
// logger's writer (or at once when too long to keep), is the very line its
// text made at once was: stamp, head, the dump held to its cap, the
// credential redacted. A level that filters the line out writes neither.
TEST_F(SessionConnectionTest, FrameTracesReachTheLogAsTheLinesOfTheirTexts) {
    struct FixedClock {
        // Pins the log clock so stamps are predictable; the destructor puts back the default now
        // function.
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
        // Each case logs twice, first as deferred frame text and then as a string built at once,
        // so the traces alternate made and at-once.
        connection().handleLogText(c.level, protocol::LOG_AREA_CLIENT,
                               protocol::LogText::frameDump(envelope, {}).framed("RECV:\n", "\n"));
        connection().handleLog(c.level, protocol::LOG_AREA_CLIENT, "RECV:\n" + dumpBuiltAtOnce(c.frame) + "\n");
        // One millisecond per case makes case i's stamp end in 45 + i.
        TestClock::advance(std::chrono::milliseconds(1));
    }
    // At level 1 this debug trace is filtered out, so it adds no line and writes nothing to the
    // file.
    logger->setLogLevel(1);
    connection().handleLogText(protocol::LOG_DEBUG, protocol::LOG_AREA_CLIENT,
                           protocol::LogText::frameDump(cases[0].frame.substr(4), {}).framed("RECV:\n", "\n"));
    logger->setLogLevel(0);

    std::vector<std::string> traces;
    for (const std::string& line : logLines())
        if (line.find("RECV:\n") != std::string::npos) traces.push_back(line);
    // Six cases give twelve traces; the filtered debug line is not among them.
    ASSERT_EQ(traces.size(), 2 * cases.size());
    const std::string file = readFile(logDir.file("quorlin.log"));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string& made = traces[2 * i];
        const std::string& atOnce = traces[2 * i + 1];
        EXPECT_TRUE(made == atOnce) << made.substr(0, 200) << "\n" << atOnce.substr(0, 200);
        // rfind with position 0 is a prefix test, matching stamp, level, area and the start of the
        // envelope dump.
        EXPECT_EQ(made.rfind("[2016/3/5 9:7:3:" + std::to_string(45 + i) + "]: log: level: " +
                                 std::to_string(cases[i].level) + ", area: 1, RECV:\n{ verison : MSYNC_V1, ",
                             0),
                  0u);
        // The made line and the at-once line must sit next to each other in the file, in that
        // order.
        EXPECT_NE(file.find(made + "\n" + atOnce + "\n"), std::string::npos) << "both in the file, in turn";
    }
    // traces[6] is the made trace of the over-cap case; its dump ends with a note on the bytes it
    // left out.
    EXPECT_NE(traces[6].find(" more bytes left out)\n"), std::string::npos);
    // traces[2] is the credential-in-text case: the quote and newline are escaped, and both
    // credentials are redacted.
    EXPECT_NE(traces[2].find("a $t$*** \"$t$***\"\\n"), std::string::npos);
    EXPECT_EQ(allLogText().find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace quorlin::test
