// The TCP transport against the loopback sync server.
#include "protocol/Connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fixtures/LoopbackEndpoints.h"
#include "fixtures/LoopbackSyncServer.h"
#include "fixtures/ProtocolRecorders.h"
#include "fixtures/Wait.h"
#include "protocol/Handlers.h"

namespace quorlin::protocol {
namespace {

using test::kWaitLimit;
using test::kWaitLimitMicros;
using test::LoopbackSyncServer;
using Clock = std::chrono::steady_clock;

// Collects what the connection hands to its data handler; received bytes are appended under a
// mutex because recv() runs on whichever thread calls it while the test reads from its own.
class RecordingDataHandler : public ConnectionDataHandler {
public:
    // Appends each chunk in arrival order, so the string is the whole stream so far; a frame may
    // come in several chunks, which is why tests poll until the expected size is reached.
    void handleReceivedData(ConnectionBase*, const std::string& data) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mReceived += data;
    }
    void handleConnect(ConnectionBase*) override { connects.push(1); }
    void handleDisconnect(ConnectionBase*, int reason) override { disconnects.push(reason); }

    // Returns a copy taken under the lock, so callers never read the string while a receiving
    // thread extends it.
    std::string received() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReceived;
    }

    test::Recorder<int> connects;
    test::Recorder<int> disconnects;

private:
    // Mutable so that the const received() can still lock it.
    mutable std::mutex mMutex;
    std::string mReceived;
};

// Members are built in declaration order and destroyed in reverse, so the connection, declared
// last, is torn down before the handler, log handler, sink and server it points to.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        connection.setLogSink(&sink);
        // The 0xFFFFFF area mask with LOG_DEBUG lets every line reach the recording handler, which
        // tests later search with log.contains().
        sink.registerLogHandler(LOG_DEBUG, 0xFFFFFF, &log);
    }

    void connectToServer() {
        connection.setServer(LoopbackSyncServer::kHost, server.port());
        // ASSERT inside a helper only returns from the helper; waiting for the server's accept
        // ensures later server-side actions find the connection.
        ASSERT_EQ(connection.connect(5), ConnNoError);
        ASSERT_TRUE(server.waitForConnections(1));
    }

    LoopbackSyncServer server;
    RecordingDataHandler handler;
    test::RecordingLogHandler log;
    LogSink sink;
    ConnectionTCPClient connection{&handler, 5222};
};

TEST_F(ConnectionTest, ConnectsSendsAndDeliversChunks) {
    // Kind 0 gives a new, disconnected TCP client; any other kind, here 1, gives null.
    ASSERT_NE(createConnection(0), nullptr);
    EXPECT_EQ(createConnection(0)->state(), DISCONNECTED);
    EXPECT_EQ(createConnection(1), nullptr);

    connectToServer();
    EXPECT_EQ(connection.state(), CONNECTED);
    // A connect while already connected returns success without a second handleConnect, as the
    // connect count of 1 shows.
    EXPECT_EQ(connection.connect(5), ConnNoError) << "connected: nothing to do";
    EXPECT_EQ(handler.connects.size(), 1u);

    EXPECT_FALSE(connection.send("")) << "an empty frame is not sent";
    EXPECT_EQ(connection.recv(0), ConnNoError) << "nothing pending: at once";

    const std::string ping = test::ping();
    ASSERT_TRUE(connection.send(ping));
    const std::string pong = test::pong();
    // Each recv() waits at most kWaitLimitMicros and may deliver part of the reply, so it is
    // called until the whole pong has arrived.
    while (handler.received().size() < pong.size())
        ASSERT_EQ(connection.recv(kWaitLimitMicros), ConnNoError);
    EXPECT_EQ(handler.received(), pong);
    ASSERT_TRUE(server.waitForFrames(1));
    EXPECT_EQ(server.frames()[0].bytes, ping);

    int in = -1, out = -1;
    // Both counters are totals since the connect: in equals the pong's bytes, out the ping's.
    connection.getStatistics(in, out);
    EXPECT_EQ(in, static_cast<int>(pong.size()));
    EXPECT_EQ(out, static_cast<int>(ping.size()));
    EXPECT_EQ(handler.disconnects.size(), 0u);
}

TEST_F(ConnectionTest, FailedConnectsAnswerAndReportTheirReason) {
    test::ClosedPort closed;
    test::UnresponsiveEndpoint unresponsive;
    // Each case pairs a target and timeout with the result code, the single disconnect reason and
    // the error line the failed connect must produce.
    struct Case {
        std::string host;
        int port;
        int timeout;
        int reason;
        const char* text;
    } cases[] = {
        {"", -1, 5, ConnHostNotFound, "connect(): host not found"},
        {"", closed.port(), 5, ConnHostNotFound, "connect(): host not found"},
        {LoopbackSyncServer::kHost, closed.port(), 5, ConnConnectionRefused, "connect(): connection refused"},
        {LoopbackSyncServer::kHost, 70000, 5, ConnConnectionRefused, "connect(): connection refused"},
        // Without a port the default one is dialled, and every failure there is "refused".
        {test::kUnresolvableHost, -1, 5, ConnConnectionRefused, "connect(): connection refused"},
        // Without the limit the kernel would retry the handshake for minutes.
        {LoopbackSyncServer::kHost, unresponsive.port(), 1, ConnConnectTimeout, "connect(): connect timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
        // Recorders are cleared per case so each expectation sees only this connect's report.
        handler.disconnects.clear();
        log.lines.clear();
        connection.setServer(c.host, c.port);
        const auto start = Clock::now();
        EXPECT_EQ(connection.connect(c.timeout), c.reason);
        // Every case, the one-second timeout included, must finish within kWaitLimit.
        EXPECT_LT(Clock::now() - start, kWaitLimit);
        EXPECT_EQ(handler.disconnects.snapshot(), std::vector<int>{c.reason});
        EXPECT_TRUE(log.contains(c.text, LOG_ERROR));
        // A failed connect leaves the state at CONNECTING; only cleanup() returns it to
        // DISCONNECTED.
        EXPECT_EQ(connection.state(), CONNECTING) << "until the handler cleans up";
        connection.cleanup();
        EXPECT_EQ(connection.state(), DISCONNECTED);
    }
    EXPECT_EQ(handler.connects.size(), 0u);

    // Built without a data handler, so connect() refuses with ConnNotConnected before dialling.
    ConnectionTCPClient orphan(5222);
    orphan.setServer(LoopbackSyncServer::kHost, server.port());
    EXPECT_EQ(orphan.connect(5), ConnNotConnected) << "no data handler";
}

TEST_F(ConnectionTest, PeerCloseIsReportedWithoutClosingTheSocket) {
    connectToServer();
    ASSERT_TRUE(server.closeConnection());
    // A peer close shows up on the next recv() as ConnStreamClosed and is reported once to the
    // handler, but the socket stays open and the state CONNECTED until cleanup().
    EXPECT_EQ(connection.recv(kWaitLimitMicros), ConnStreamClosed);
    EXPECT_EQ(handler.disconnects.snapshot(), std::vector<int>{ConnStreamClosed});
    EXPECT_EQ(connection.state(), CONNECTED) << "the client cleans up";
    connection.cleanup();
    EXPECT_EQ(connection.state(), DISCONNECTED);
    // After cleanup there is no socket, so recv() answers ConnNotConnected at once.
    EXPECT_EQ(connection.recv(0), ConnNotConnected);
}

// Every sender fails on the reset socket, without SIGPIPE, and the drop is
// reported once.
TEST_F(ConnectionTest, SendsAfterAResetFailAndReportOnce) {
    connectToServer();
    ASSERT_TRUE(server.resetConnection());
    // Waiting until the server has ended the connection makes the reset land before the senders
    // start.
    ASSERT_TRUE(server.waitForEnded(1));

    constexpr int kThreads = 6;
    std::atomic<int> failed{0};
    std::vector<std::thread> senders;
    // The shared deadline stops a sender whose sends keep succeeding, so such a thread is counted
    // as not failed instead of hanging the test.
    const auto deadline = Clock::now() + kWaitLimit;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&] {
            // Sends that leave before the reset lands still succeed.
            while (Clock::now() < deadline)
                if (!connection.send(test::ping())) {
                    ++failed;
                    return;
                }
        });
    for (auto& s : senders) s.join();
    EXPECT_EQ(failed.load(), kThreads);
    // Six threads failed, yet the handler saw exactly one ConnNetworkError.
    EXPECT_EQ(handler.disconnects.snapshot(), std::vector<int>{ConnNetworkError});
    EXPECT_TRUE(log.contains("send(): send() failed. errno: ", LOG_ERROR));
    EXPECT_EQ(connection.state(), DISCONNECTED);
    int in = -1, out = -1;
    connection.getStatistics(in, out);
    // After the drop the outgoing count reads 0, even if some sends succeeded before the reset
    // landed.
    EXPECT_EQ(out, 0);
}

// Each connect starts a generation; a drop named after an older one leaves
// the newer connection alone, and its drop unclaimed.
TEST_F(ConnectionTest, DropOfAnOlderGenerationLeavesTheNewerConnectionUp) {
    // Before any connect the generation is 0; each connect yields a strictly larger one.
    EXPECT_EQ(connection.generation(), 0u);
    connectToServer();
    const std::uint64_t first = connection.generation();
    EXPECT_GT(first, 0u);
    // Dropping the current generation disconnects and returns true.
    EXPECT_TRUE(connection.dropGeneration(first));
    EXPECT_EQ(connection.state(), DISCONNECTED);
    EXPECT_TRUE(connection.dropGeneration(first)) << "no newer connect yet: a repeat does no harm";

    ASSERT_EQ(connection.connect(5), ConnNoError);
    ASSERT_TRUE(server.waitForConnections(2));
    const std::uint64_t second = connection.generation();
    EXPECT_GT(second, first);
    // A generation older than the current one is ignored: false, and the newer connection stays up
    // and usable.
    EXPECT_FALSE(connection.dropGeneration(first));
    EXPECT_EQ(connection.state(), CONNECTED);
    EXPECT_TRUE(connection.send(test::ping()));
    ASSERT_TRUE(server.waitForFrames(1));

    // The newer connection's own failure is still reported.
    ASSERT_TRUE(server.resetConnection());
    ASSERT_TRUE(server.waitForEnded(2));
    const auto deadline = Clock::now() + kWaitLimit;
    // Sends until one fails or the deadline passes; the loop body is empty on purpose.
    while (connection.send(test::ping()) && Clock::now() < deadline) {
    }
    // The single ConnNetworkError shows that the earlier dropGeneration() call reported nothing to
    // the handler.
    EXPECT_EQ(handler.disconnects.snapshot(), std::vector<int>{ConnNetworkError});
    EXPECT_EQ(connection.state(), DISCONNECTED);
}

// A frame meant for one connection never goes out on the next: once it
// ended, or a later connect began, nothing is written.
TEST_F(ConnectionTest, AFrameForAConnectionGoesOnItOrNowhere) {
    connectToServer();
    const std::uint64_t first = connection.generation();
    // sendOn() writes only when the given generation is the live connection's.
    EXPECT_TRUE(connection.sendOn(first, test::ping()));
    ASSERT_TRUE(server.waitForFrames(1));
    ASSERT_TRUE(connection.dropGeneration(first));
    EXPECT_FALSE(connection.sendOn(first, test::ping())) << "ended";

    ASSERT_EQ(connection.connect(5), ConnNoError);
    ASSERT_TRUE(server.waitForConnections(2));
    EXPECT_FALSE(connection.sendOn(first, test::ping())) << "the next connection";
    const std::uint64_t second = connection.generation();
    EXPECT_TRUE(connection.sendOn(second, test::ping()));
    ASSERT_TRUE(server.waitForFrames(2));
    const std::vector<test::ReceivedFrame> frames = server.frames();
    ASSERT_EQ(frames.size(), 2u) << "nothing of the refused frames went out";
    // The server tags each frame with the connection it came on; exactly two frames on different
    // connections show that the refused sends wrote nothing.
    EXPECT_NE(frames[0].connection, frames[1].connection);
}

// Eight threads each send eight 64 KiB frames concurrently; any interleaving of their partial
// writes would leave the server with a corrupt or unparsable frame.
TEST_F(ConnectionTest, FramesFromManySendersArriveWhole) {
    connectToServer();
    constexpr int kThreads = 8;
    constexpr int kFrames = 8;
    constexpr std::size_t kPayload = 64 * 1024;  // several socket writes each
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kFrames; ++i) {
                pb::CommSyncUL body;
                // With i below 1000, id / 1000 recovers the thread: thread 3, frame 5 gives id
                // 3005, so t is 3 and the payload must be all 'd'.
                body.mutable_meta()->set_id(static_cast<std::uint64_t>(t * 1000 + i));
                body.mutable_meta()->set_payload(std::string(kPayload, static_cast<char>('a' + t)));
                EXPECT_TRUE(connection.send(test::frame(pb::MSync::SYNC, body)));
            }
        });
    for (auto& s : senders) s.join();

    ASSERT_TRUE(server.waitForFrames(kThreads * kFrames));
    std::set<std::uint64_t> ids;
    for (const auto& f : server.frames()) {
        ASSERT_TRUE(f.isItem());
        const auto t = static_cast<int>(f.sync.meta().id() / 1000);
        EXPECT_EQ(f.sync.meta().payload(), std::string(kPayload, static_cast<char>('a' + t)));
        ids.insert(f.sync.meta().id());
    }
    // All 64 distinct ids present means no frame was lost or merged into another.
    EXPECT_EQ(ids.size(), std::size_t{kThreads * kFrames});
}

TEST_F(ConnectionTest, DisconnectEndsTheReceiveLoop) {
    connectToServer();
    std::atomic<int> result{-1};
    test::Signal returned;
    std::thread receiver([&] {
        // receive() loops on the socket until the connection is no longer connected, then returns.
        result = connection.receive();
        returned.notify();
    });
    connection.disconnect();
    // The loop notices after its current one-second wait.
    EXPECT_TRUE(returned.wait());
    receiver.join();
    // After disconnect(), both the ended loop and a later recv() answer ConnNotConnected.
    EXPECT_EQ(result.load(), ConnNotConnected);
    EXPECT_EQ(connection.recv(0), ConnNotConnected);
    EXPECT_EQ(handler.disconnects.size(), 0u) << "a cancel is no drop";
}

// A clean-up from another thread does not wait for a connect under way: the
// connect ends, answers 15 and reports nothing; the next connect works.
TEST_F(ConnectionTest, CleanupCutsAConnectUnderWayShort) {
    test::UnresponsiveEndpoint unresponsive;
    // The unresponsive endpoint never completes the handshake, so only the 40 s limit or a cleanup
    // would end the connect.
    connection.setServer(LoopbackSyncServer::kHost, unresponsive.port());
    std::atomic<int> result{-1};
    test::Signal returned;
    std::thread connecting([&] {
        result = connection.connect(40);
        returned.notify();
    });
    // The socket is made inside the connect's first locked step.
    ASSERT_TRUE(log.lines.waitUntil([](const auto& l) { return l.text.rfind("getSocket(): ", 0) == 0; }));
    // Called from the test thread while the connect blocks on the other thread.
    connection.cleanup();
    EXPECT_TRUE(returned.wait()) << "the connect ran on towards its 40 s limit";
    connecting.join();
    EXPECT_EQ(result.load(), ConnNotConnected);
    // Neither handleConnect nor handleDisconnect fired for the cut-short connect.
    EXPECT_EQ(handler.connects.size() + handler.disconnects.size(), 0u);
    EXPECT_EQ(connection.state(), DISCONNECTED);

    // The same object connects normally afterwards, with one handleConnect.
    connectToServer();
    EXPECT_EQ(handler.connects.size(), 1u);
}

} // namespace
} // namespace quorlin::protocol
