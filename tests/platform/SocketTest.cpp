/*
 * Exercises TcpSocket and resolveIPv4 against loopback fixtures: a sync server that answers
 * frames, a closed port, and an endpoint that never completes a handshake. The tests follow the
 * socket's call order of open, then connect (or startConnect followed by finishConnect), then
 * sendAll, receive or waitReadable, and finally close or shutdown. For each step they check the
 * SocketStatus result, errno and text, and the mode and options left on the descriptor.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "fixtures/LoopbackClient.h"
#include "fixtures/LoopbackEndpoints.h"
#include "fixtures/LoopbackSyncServer.h"
#include "fixtures/Wait.h"

namespace quorlin::platform {
namespace {

using test::kWaitLimit;
using test::kWaitLimitMicros;
using test::LoopbackSyncServer;
using Clock = std::chrono::steady_clock;

TEST(TcpSocket, ConnectsByNameInBlockingModeAndExchangesFrames) {
    LoopbackSyncServer server;
    TcpSocket socket;
    ASSERT_TRUE(socket.open().ok());
    // Connecting by the name "localhost" also exercises name resolution, not only a literal
    // address.
    const SocketStatus connected = socket.connect("localhost", server.port(), kWaitLimit);
    ASSERT_TRUE(connected.ok()) << connected.text();

    // Back in blocking mode, close-on-exec, with the 5 s send timeout.
    EXPECT_EQ(::fcntl(socket.fd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(socket.fd(), F_GETFD) & FD_CLOEXEC, 0);
    timeval timeout{};
    socklen_t length = sizeof timeout;
    // The send timeout is read back from the kernel rather than trusted from the socket object.
    ASSERT_EQ(::getsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, &length), 0);
    EXPECT_EQ(timeout.tv_sec, 5);
    EXPECT_EQ(timeout.tv_usec, 0);

    ASSERT_TRUE(socket.sendAll(test::ping()).ok());
    // waitForFrame blocks until the server holds a frame that matches the predicate, or it gives
    // up and returns an empty result.
    auto received = server.waitForFrame([](const test::ReceivedFrame& f) { return f.isUnread(); });
    ASSERT_TRUE(received);
    // The expected bytes contain NULs, so the string is built with an explicit length of 10.
    EXPECT_EQ(received->bytes, std::string("\x00\x00\x00\x06\x08\x00\x40\x01\x4A\x00", 10));

    test::FrameReader reader;
    // The FrameReader keeps any partial data between reads, so one frame may arrive over several
    // receives.
    auto reply = test::readFrame(socket, reader);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->command(), pb::MSync::UNREAD);
    EXPECT_EQ(test::bodyOf<pb::CommUnreadDL>(*reply).status().error_code(), pb::Status::OK);

    EXPECT_TRUE(socket.close().ok());
    EXPECT_FALSE(socket.isOpen());
    // Closing an already closed socket still reports success, so an owner may close more than
    // once.
    EXPECT_TRUE(socket.close().ok());
    // The server must see exactly one connection end once the client has closed.
    EXPECT_TRUE(server.waitForEnded(1));
}

TEST(TcpSocket, ResolvesIPv4Only) {
    std::uint32_t address = 0;
    ASSERT_TRUE(resolveIPv4("127.0.0.1", address).ok());
    EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
    // An empty host, an unresolvable name and an IPv6 literal all map to HostNotFound with the
    // same text, because only IPv4 lookups are made.
    for (const std::string& host : {std::string(), test::kUnresolvableHost, std::string("::1")}) {
        const SocketStatus status = resolveIPv4(host, address);
        EXPECT_EQ(status.result, SocketResult::HostNotFound) << host;
        EXPECT_EQ(status.text(), "host not found") << host;
    }
}

TEST(TcpSocket, ConnectFailuresSayWhatWentWrong) {
    test::ClosedPort closed;
    struct Case {
        std::string host;
        int port;
        bool open;
        SocketResult result;
        int error;
    };
    // error holds the errno behind each result; failed host lookups carry none, so 0. Ports 0 and
    // 65536 lie outside 1..65535 and give EINVAL, and the last case never opens the socket, which
    // gives EBADF.
    const Case cases[] = {
        {"127.0.0.1", closed.port(), true, SocketResult::Refused, ECONNREFUSED},
        {"", closed.port(), true, SocketResult::HostNotFound, 0},
        {test::kUnresolvableHost, closed.port(), true, SocketResult::HostNotFound, 0},
        {"127.0.0.1", 0, true, SocketResult::Error, EINVAL},
        {"127.0.0.1", 65536, true, SocketResult::Error, EINVAL},
        {"127.0.0.1", closed.port(), false, SocketResult::Error, EBADF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
        TcpSocket socket;
        if (c.open) {
            ASSERT_TRUE(socket.open().ok());
        }
        const SocketStatus status = socket.connect(c.host, c.port, kWaitLimit);
        EXPECT_EQ(status.result, c.result);
        EXPECT_EQ(status.error, c.error);
        // A failed connect leaves an open socket open, so closing it stays the caller's job.
        EXPECT_EQ(socket.isOpen(), c.open);  // left for the owner to close
    }
    // errorText gives the system's message for an errno.
    EXPECT_EQ(errorText(ECONNREFUSED), "Connection refused");
}

TEST(TcpSocket, ConnectThatCannotCompleteTimesOutWithinItsLimit) {
    test::UnresponsiveEndpoint endpoint;
    TcpSocket socket;
    ASSERT_TRUE(socket.open().ok());
    const auto start = Clock::now();
    // With a 300 ms limit, the 5 s bound leaves room for a slow machine but still catches a
    // connect that ignored its limit.
    const SocketStatus status =
        socket.connect(LoopbackSyncServer::kHost, endpoint.port(), std::chrono::milliseconds(300));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(status.result, SocketResult::Timeout);
    EXPECT_EQ(status.error, ETIMEDOUT);
    // Blocking mode is restored on the timeout path too, not only on success.
    EXPECT_EQ(::fcntl(socket.fd(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(TcpSocket, ShutdownFromAnotherThreadEndsAConnectUnderWay) {
    test::UnresponsiveEndpoint endpoint;
    TcpSocket socket;
    ASSERT_TRUE(socket.open().ok());
    ASSERT_TRUE(socket.startConnect(LoopbackSyncServer::kHost, endpoint.port()).ok());
    const auto start = Clock::now();
    SocketStatus status;
    // Whether the shutdown comes before or during the wait, the wait ends at once.
    std::thread waiting([&] { status = socket.finishConnect(std::chrono::seconds(60)); });
    // The waiting thread may enter finishConnect before or after this shutdown, so both orders are
    // covered by the same checks.
    EXPECT_TRUE(socket.shutdown().ok());
    waiting.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "the connect ran to its own limit";
    // A connect ended by shutdown reports Refused with ECONNRESET, not Timeout, even though its
    // own limit is 60 s.
    EXPECT_EQ(status.result, SocketResult::Refused);
    EXPECT_EQ(status.error, ECONNRESET);
    EXPECT_EQ(::fcntl(socket.fd(), F_GETFL) & O_NONBLOCK, 0);
    // A default-constructed socket has no descriptor, so its shutdown fails with EBADF.
    EXPECT_EQ(TcpSocket().shutdown().error, EBADF);
}

// A shutdown that comes before the connect starts cannot end it; the connect
// then must not pass for done while its handshake is still under way.
TEST(TcpSocket, ConnectOnAShutDownSocketIsNotTakenForDone) {
    test::UnresponsiveEndpoint endpoint;
    TcpSocket socket;
    ASSERT_TRUE(socket.open().ok());
    // Shutting down a socket that is not yet connected fails with ENOTCONN and does not stop the
    // next startConnect.
    EXPECT_EQ(socket.shutdown().error, ENOTCONN);
    ASSERT_TRUE(socket.startConnect(LoopbackSyncServer::kHost, endpoint.port()).ok());
    // Linux reports the hang-up at once (ENOTCONN); elsewhere the limit runs out.
    const SocketStatus status = socket.finishConnect(std::chrono::seconds(2));
    EXPECT_FALSE(status.ok());
    // Either error is accepted because platforms differ, but reporting success would mean the
    // unfinished handshake passed for done.
    EXPECT_TRUE(status.error == ENOTCONN || status.error == ETIMEDOUT) << status.text();
}

TEST(TcpSocket, ReadabilityWaitLooksOrWaits) {
    LoopbackSyncServer server;
    TcpSocket socket = test::connectLoopback(server.port());
    ASSERT_TRUE(server.waitForConnections(1));

    const auto start = Clock::now();
    // A limit of 0 checks readiness once without blocking and reports Timeout when nothing is
    // pending.
    EXPECT_EQ(socket.waitReadable(0).result, SocketResult::Timeout);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));

    ASSERT_TRUE(server.push(test::pong()));
    // The limit here is given in microseconds, unlike connect's chrono duration.
    EXPECT_TRUE(socket.waitReadable(kWaitLimitMicros).ok());
    // waitReadable does not consume data, so the pending pong keeps the socket readable.
    EXPECT_TRUE(socket.waitReadable(0).ok());  // still pending: nothing was read

    TcpSocket none;
    // A socket that was never opened reports Error rather than Timeout.
    EXPECT_EQ(none.waitReadable(0).result, SocketResult::Error);
}

// The handler does nothing; installing it turns SIGUSR1 into an interruption of the wait instead
// of the default action that ends the process.
void ignoreSignal(int) {}

TEST(TcpSocket, SignalsDoNotEndAWait) {
    struct sigaction action{};
    action.sa_handler = ignoreSignal;  // no SA_RESTART: poll sees EINTR
    struct sigaction previous{};
    // The previous disposition is saved so it can be restored at the end of the test.
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    LoopbackSyncServer server;
    TcpSocket socket = test::connectLoopback(server.port());
    ASSERT_TRUE(server.waitForConnections(1));

    test::Signal waiting;
    SocketStatus result{SocketResult::Error, 0};
    std::thread waiter([&] {
        // The signal lets the main thread start sending SIGUSR1 only once the waiter is running;
        // some signals may still arrive before the poll begins.
        waiting.notify();
        result = socket.waitReadable(kWaitLimitMicros);
    });
    ASSERT_TRUE(waiting.wait());
    // Two hundred signals with yields in between make it likely that some land while the thread is
    // blocked in poll. Each EINTR must resume the wait, so only the pushed pong ends it.
    for (int i = 0; i < 200; ++i) {
        ::pthread_kill(waiter.native_handle(), SIGUSR1);
        std::this_thread::yield();
    }
    ASSERT_TRUE(server.push(test::pong()));
    waiter.join();
    // The wait must end with data ready, not with an error caused by the interruptions.
    EXPECT_TRUE(result.ok()) << result.text();
    ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(TcpSocket, SendAfterPeerResetFailsWithoutSigpipe) {
    LoopbackSyncServer server;
    TcpSocket socket = test::connectLoopback(server.port());
    ASSERT_TRUE(server.waitForConnections(1));
    ASSERT_TRUE(server.resetConnection());
    ASSERT_TRUE(server.waitForEnded(1));
    // The reset makes the socket readable, which proves it has arrived before the sends below.
    ASSERT_TRUE(socket.waitReadable(kWaitLimitMicros).ok());  // the reset has arrived

    // The first send reports the reset; later ones hit the broken pipe, which
    // would raise SIGPIPE and end the process without MSG_NOSIGNAL.
    for (int i = 0; i < 3; ++i) {
        const SocketStatus status = socket.sendAll(test::ping());
        EXPECT_EQ(status.result, SocketResult::Error);
        EXPECT_TRUE(status.error == ECONNRESET || status.error == EPIPE) << status.text();
    }
    char byte = 0;
    std::size_t n = 0;
    // A receive after the reset must not return data or report success.
    EXPECT_NE(socket.receive(&byte, 1, n).result, SocketResult::Ok);
}

TEST(TcpSocket, ConcurrentSendersUnderOneLockKeepFramesWhole) {
    constexpr int kThreads = 8;
    constexpr int kFramesEach = 16;
    LoopbackSyncServer server;
    server.setResponder([](const test::ReceivedFrame&) {
        // A responder that returns no replies keeps the server from writing back while the test
        // only counts received frames.
        return LoopbackSyncServer::Reply(std::vector<std::string>{});  // silent: only receiving matters
    });
    TcpSocket socket = test::connectLoopback(server.port());
    // A small send buffer and frames up to 64 KiB: the kernel takes each frame
    // in several partial writes, between which other senders could slip in.
    const int sendBuffer = 4096;
    // A 4096-byte send buffer makes each large frame go out in several partial writes.
    ASSERT_EQ(::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
    // Frame sizes run from 1 to 65536 and are fixed by thread and index. For example, sizeOf(0, 0)
    // is 1 and sizeOf(1, 0) is 7919 + 1 = 7920, so the receiver can recompute each expected
    // payload from the id.
    auto sizeOf = [](int thread, int i) { return static_cast<std::size_t>((thread * 7919 + i * 104729) % 65536 + 1); };
    std::mutex sendLock;
    std::atomic<int> failures{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kFramesEach; ++i) {
                pb::CommSyncUL body;
                // The id t * 1000 + i encodes the thread and the index, since i stays below 1000;
                // the check below splits it again with / and %.
                body.mutable_meta()->set_id(static_cast<std::uint64_t>(t * 1000 + i));
                body.mutable_meta()->set_payload(std::string(sizeOf(t, i), static_cast<char>('a' + t)));
                const std::string bytes = test::frame(pb::MSync::SYNC, body);
                // The lock covers the whole sendAll, so one thread's partial writes cannot
                // interleave with another's; the test checks that sendAll writes a whole frame
                // within one call.
                std::lock_guard<std::mutex> lock(sendLock);
                if (!socket.sendAll(bytes).ok()) ++failures;
            }
        });
    }
    for (auto& s : senders) s.join();
    EXPECT_EQ(failures, 0);

    // The server must receive all 8 * 16 = 128 frames.
    ASSERT_TRUE(server.waitForFrames(kThreads * kFramesEach));
    std::map<std::uint64_t, int> seen;
    for (const auto& f : server.frames()) {
        ASSERT_TRUE(f.isItem() && f.bodyParsed);
        const auto id = f.sync.meta().id();
        const int t = static_cast<int>(id / 1000);
        const int i = static_cast<int>(id % 1000);
        // Each payload must have its expected length and fill letter; a frame broken by
        // interleaving would fail to parse or mismatch here.
        EXPECT_EQ(f.sync.meta().payload(), std::string(sizeOf(t, i), static_cast<char>('a' + t))) << id;
        ++seen[id];
    }
    // Each of the 128 ids is seen, so no frame was lost, and with 128 frames in all none was
    // duplicated.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kFramesEach));
}

TEST(TcpSocket, MovesOwnership) {
    TcpSocket a;
    ASSERT_TRUE(a.open().ok());
    const int fd = a.fd();
    // Move construction passes the descriptor on and leaves the source closed, so only one object
    // will close it.
    TcpSocket b(std::move(a));
    EXPECT_FALSE(a.isOpen());
    EXPECT_EQ(b.fd(), fd);
    TcpSocket c;
    // Move assignment hands over the same descriptor and likewise leaves the source closed.
    c = std::move(b);
    EXPECT_EQ(c.fd(), fd);
    EXPECT_FALSE(b.isOpen());
}

}  // namespace
}  // namespace quorlin::platform
