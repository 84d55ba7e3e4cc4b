/*
 * Drives LoopbackSyncServer through a real loopback TCP socket and checks both sides: the frames
 * the client reads back and the ReceivedFrame records the server keeps. Helpers build login, item
 * and queue-request frames from generated protobuf messages and wrap them with frame(). mustRead
 * and streamEnd take the caller's FrameReader, so bytes buffered by one read remain for the next.
 * The tests cover the default answers, a scripted responder, raw pushes, a graceful close against
 * a reset, silenced connections, successive connections, undecodable and oversized frames, and a
 * server stopping with a client attached.
 */
#include "fixtures/LoopbackSyncServer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "fixtures/LoopbackClient.h"
#include "platform/Socket.h"

namespace quorlin::test {
namespace {

using platform::SocketResult;
using platform::SocketStatus;
using platform::TcpSocket;

// Every field but the name is fixed, so the tests tell queues apart by name alone, as the
// echoed-queue and notice checks do.
pb::JID queueJid(const std::string& name) {
    pb::JID jid;
    jid.set_app_key("org#app");
    jid.set_name(name);
    jid.set_domain("example.test");
    return jid;
}

// A PROVISION envelope with guid alice and a credential. Its Provision body is serialized into the
// payload by hand, unlike itemFrame, which uses the frame(command, body) overload. By default it
// is answered with a PROVISION reply of status OK.
std::string loginFrame() {
    pb::MSync envelope;
    envelope.set_verison(pb::MSync::MSYNC_V1);
    envelope.set_command(pb::MSync::PROVISION);
    *envelope.mutable_guid() = queueJid("alice");
    envelope.set_auth("$t$token");
    pb::Provision body;
    body.set_os_type(pb::Provision::OS_16);
    body.set_version("3.2.0");
    envelope.set_payload(body.SerializeAsString());
    return frame(envelope);
}

// A SYNC upload of one CHAT item. The default answer is a CommSyncDL ack that echoes this id as
// meta_id and has a nonzero server_id.
std::string itemFrame(std::uint64_t id) {
    pb::CommSyncUL body;
    body.mutable_meta()->set_id(id);
    body.mutable_meta()->set_ns(pb::Meta::CHAT);
    return frame(pb::MSync::SYNC, body);
}

// A SYNC upload that names only a queue. The server takes it as a queue request and answers with
// an empty last page for that queue.
std::string queueRequestFrame(const pb::JID& queue) {
    pb::CommSyncUL body;
    *body.mutable_queue() = queue;
    return frame(pb::MSync::SYNC, body);
}

// On failure it records a test failure but returns an empty MSync, so the caller's later checks
// fail instead of reading a missing value.
pb::MSync mustRead(const TcpSocket& socket, FrameReader& reader) {
    auto msync = readFrame(socket, reader);
    EXPECT_TRUE(msync) << "no frame from the server";
    return msync.value_or(pb::MSync());
}

// What the stream does after everything already read: Closed, or Error with its errno.
SocketStatus streamEnd(const TcpSocket& socket, FrameReader& reader) {
    SocketStatus status;
    // A frame arriving here means the server sent output past the point where the test expects the
    // stream to end.
    EXPECT_FALSE(readFrame(socket, reader, &status)) << "a frame where the stream should end";
    return status;
}

TEST(LoopbackSyncServer, AnswersLoginPingItemAndQueueRequestByDefault) {
    LoopbackSyncServer server;
    TcpSocket socket = connectLoopback(server.port());
    const pb::JID queue = queueJid("bob");
    // The array keeps each frame's bytes so the server's records can later be compared byte for
    // byte with what was sent.
    const std::string sent[] = {loginFrame(), ping(), itemFrame(0x1234B5), queueRequestFrame(queue)};
    // One write for all four: the server cuts the frames itself.
    ASSERT_TRUE(socket.sendAll(sent[0] + sent[1] + sent[2] + sent[3]).ok());

    FrameReader reader;
    // Answers come back in send order: the login reply, the ping's UNREAD reply, the item ack,
    // then the queue page.
    const pb::MSync login = mustRead(socket, reader);
    EXPECT_EQ(login.command(), pb::MSync::PROVISION);
    EXPECT_EQ(bodyOf<pb::Provision>(login).status().error_code(), pb::Status::OK);

    // A ping is answered with an UNREAD envelope whose CommUnreadDL lists no queues.
    const pb::MSync pongReply = mustRead(socket, reader);
    EXPECT_EQ(pongReply.command(), pb::MSync::UNREAD);
    const auto unread = bodyOf<pb::CommUnreadDL>(pongReply);
    EXPECT_EQ(unread.status().error_code(), pb::Status::OK);
    EXPECT_EQ(unread.unread_size(), 0);

    const auto ack = bodyOf<pb::CommSyncDL>(mustRead(socket, reader));
    EXPECT_EQ(ack.status().error_code(), pb::Status::OK);
    EXPECT_EQ(ack.meta_id(), 0x1234B5u);
    EXPECT_NE(ack.server_id(), 0u);

    const auto page = bodyOf<pb::CommSyncDL>(mustRead(socket, reader));
    EXPECT_TRUE(page.is_last());
    EXPECT_EQ(page.metas_size(), 0);
    EXPECT_EQ(page.queue().name(), "bob");

    // The test waits until four records exist before taking frames(), so the size check does not
    // race the server's recording.
    ASSERT_TRUE(server.waitForFrames(4));
    const auto frames = server.frames();
    ASSERT_EQ(frames.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        // Connection numbers start at 1 for the first accepted client.
        EXPECT_EQ(frames[i].connection, 1u);
        EXPECT_EQ(frames[i].bytes, sent[i]);
        // parsed covers the envelope and bodyParsed the payload decoded for its command; both hold
        // for all four well-formed frames.
        EXPECT_TRUE(frames[i].parsed && frames[i].bodyParsed);
    }
    EXPECT_TRUE(frames[0].isProvision());
    EXPECT_EQ(frames[0].msync.auth(), "$t$token");
    EXPECT_EQ(frames[0].provision.os_type(), pb::Provision::OS_16);
    EXPECT_TRUE(frames[1].isUnread());
    EXPECT_TRUE(frames[2].isItem());
    EXPECT_TRUE(frames[3].isQueueRequest());
}

TEST(LoopbackSyncServer, ScriptedAnswersSilenceAndPushes) {
    LoopbackSyncServer server;
    // The Reply is chosen per frame: a vector of frames replaces the default answer, an empty
    // vector means no answer, and nullopt falls back to the default.
    server.setResponder([](const ReceivedFrame& f) -> LoopbackSyncServer::Reply {
        if (f.isProvision()) return std::vector<std::string>{loginReply(pb::Status::UNAUTHORIZED)};
        if (f.isUnread()) return std::vector<std::string>{};  // silent
        return std::nullopt;                                   // default
    });
    TcpSocket socket = connectLoopback(server.port());
    ASSERT_TRUE(socket.sendAll(ping() + loginFrame() + itemFrame(9)).ok());

    FrameReader reader;
    const pb::MSync first = mustRead(socket, reader);  // the ping went unanswered
    EXPECT_EQ(first.command(), pb::MSync::PROVISION);
    EXPECT_EQ(bodyOf<pb::Provision>(first).status().error_code(), pb::Status::UNAUTHORIZED);
    // The item still gets the default ack because the responder returned nullopt for it.
    EXPECT_EQ(bodyOf<pb::CommSyncDL>(mustRead(socket, reader)).meta_id(), 9u);

    // A frame split over two pushes, the second merged with another frame.
    const std::string split = pong();
    // The cut at 3 falls inside the frame's first four bytes, so the client's FrameReader must
    // join the two pushes before it can decode the pong.
    ASSERT_TRUE(server.push(split.substr(0, 3)));
    ASSERT_TRUE(server.push(split.substr(3) + notice(queueJid("carol"))));
    EXPECT_EQ(mustRead(socket, reader).command(), pb::MSync::UNREAD);
    const pb::MSync pushed = mustRead(socket, reader);
    EXPECT_EQ(pushed.command(), pb::MSync::NOTICE);
    EXPECT_EQ(bodyOf<pb::CommNotice>(pushed).queue().name(), "carol");

    // Raw bytes go out as they are: here a length no frame may have.
    ASSERT_TRUE(server.push(std::string("\xFF\xFF\xFF\xFF", 4)));
    char raw[4];
    std::size_t n = 0;
    // receive may deliver fewer bytes than asked and sets n to the count it got, so the loop waits
    // and reads until all four are in.
    for (std::size_t got = 0; got < 4; got += n) {
        ASSERT_TRUE(socket.waitReadable(kWaitLimitMicros).ok());
        ASSERT_TRUE(socket.receive(raw + got, 4 - got, n).ok());
    }
    // oversized() flags the announced length from these four bytes alone, with no body following.
    reader.append(raw, 4);
    EXPECT_TRUE(reader.oversized());
}

TEST(LoopbackSyncServer, ClosesGracefullyAfterPendingOutputOrResets) {
    struct Case {
        bool reset;
        SocketResult result;
        int error;
    };
    // A graceful close must end the stream with Closed and error 0, a reset with Error and
    // ECONNRESET.
    for (const Case c : {Case{false, SocketResult::Closed, 0}, Case{true, SocketResult::Error, ECONNRESET}}) {
        SCOPED_TRACE(c.reset ? "reset" : "close");
        LoopbackSyncServer server;
        TcpSocket socket = connectLoopback(server.port());
        // The server must have accepted the connection before it can push, close or reset it.
        ASSERT_TRUE(server.waitForConnections(1));
        FrameReader reader;
        if (c.reset) {
            ASSERT_TRUE(server.resetConnection());
        } else {
            // The pong is queued before the close to show that pending output is still delivered
            // ahead of the end of the stream.
            ASSERT_TRUE(server.push(pong()));
            ASSERT_TRUE(server.closeConnection());
            EXPECT_EQ(mustRead(socket, reader).command(), pb::MSync::UNREAD);  // sent before the end
        }
        // Close and reset both drop the current connection, so a push afterwards returns false.
        EXPECT_FALSE(server.push(pong()));  // no current connection any more
        const SocketStatus end = streamEnd(socket, reader);
        EXPECT_EQ(end.result, c.result);
        EXPECT_EQ(end.error, c.error);
        socket.close();
        EXPECT_TRUE(server.waitForEnded(1));
    }
}

// A silenced connection stays open and records what arrives, but nothing
// is answered, routed or pushed on it any more; a close still ends it.
TEST(LoopbackSyncServer, SilencedConnectionRecordsButAnswersNothingAndStillCloses) {
    LoopbackSyncServer server;
    TcpSocket socket = connectLoopback(server.port());
    ASSERT_TRUE(socket.sendAll(loginFrame()).ok());
    FrameReader reader;
    EXPECT_EQ(mustRead(socket, reader).command(), pb::MSync::PROVISION);
    // silenceConnection finds connections by the logged-in name, so it can succeed only once the
    // login is recorded; for bob, who never logged in, it returns false.
    ASSERT_TRUE(server.waitForLogin("alice"));
    EXPECT_FALSE(server.silenceConnection("bob"));
    ASSERT_TRUE(server.silenceConnection("alice"));
    ASSERT_TRUE(socket.sendAll(ping() + itemFrame(77)).ok());
    // Three records: the login and the two frames sent after silencing, recorded though
    // unanswered.
    ASSERT_TRUE(server.waitForFrames(3));
    // A push by name still returns true on the silenced connection, yet the routed counter stays
    // at zero.
    EXPECT_TRUE(server.push("alice", pong()));
    EXPECT_EQ(server.counters().routed, 0u);
    // Silencing does not take the user offline.
    EXPECT_TRUE(server.isOnline("alice"));
    ASSERT_TRUE(server.closeConnection("alice"));
    EXPECT_EQ(streamEnd(socket, reader).result, SocketResult::Closed);
}

TEST(LoopbackSyncServer, AcceptsConnectionsOneAfterAnother) {
    LoopbackSyncServer server;
    EXPECT_FALSE(server.push(pong()));  // nobody connected yet
    {
        // Leaving this scope closes the first socket, and the server must record that connection
        // as ended before the second one is made.
        TcpSocket first = connectLoopback(server.port());
        ASSERT_TRUE(first.sendAll(ping()).ok());
        ASSERT_TRUE(server.waitForFrames(1));
    }
    ASSERT_TRUE(server.waitForEnded(1));
    TcpSocket second = connectLoopback(server.port());
    ASSERT_TRUE(server.waitForConnections(2));
    ASSERT_TRUE(second.sendAll(loginFrame()).ok());
    // Returns the record that matches the predicate; here it is the login from connection 2.
    auto login = server.waitForFrame([](const ReceivedFrame& f) { return f.isProvision(); });
    ASSERT_TRUE(login);
    EXPECT_EQ(login->connection, 2u);
    // Records from the ended connection stay in frames(), in arrival order.
    EXPECT_EQ(server.frames().front().connection, 1u);
    EXPECT_EQ(server.connectionCount(), 2u);

    FrameReader reader;
    EXPECT_EQ(mustRead(second, reader).command(), pb::MSync::PROVISION);
}

TEST(LoopbackSyncServer, RecordsUndecodableFramesUnansweredAndResetsOnOversizedLength) {
    LoopbackSyncServer server;
    TcpSocket socket = connectLoopback(server.port());
    // The first frame has a length the server accepts but a body that does not decode. The ping
    // behind it shows that the server goes on cutting frames after the bad one.
    ASSERT_TRUE(socket.sendAll(std::string("\x00\x00\x00\x03\xFF\xFF\xFF", 7) + ping()).ok());
    FrameReader reader;
    EXPECT_EQ(mustRead(socket, reader).command(), pb::MSync::UNREAD);  // only the ping was answered
    ASSERT_TRUE(server.waitForFrames(2));
    EXPECT_FALSE(server.frames()[0].parsed);
    // An unparsed record reports command -1.
    EXPECT_EQ(server.frames()[0].command(), -1);

    // The server rejects this length prefix and ends the connection. The frame count stays at 2,
    // so the prefix is never recorded as a frame.
    ASSERT_TRUE(socket.sendAll(std::string("\x01\x00\x00\x01", 4)).ok());
    ASSERT_TRUE(server.waitForEnded(1));
    // Closed and Error are both accepted here; only Ok is not.
    EXPECT_NE(streamEnd(socket, reader).result, SocketResult::Ok);
    EXPECT_EQ(server.frameCount(), 2u);
}

TEST(LoopbackSyncServer, StopsWithAClientStillConnected) {
    TcpSocket socket;
    FrameReader reader;
    {
        // The server lives only in this scope, so leaving it stops the server while half a frame
        // is in flight. The socket outlives it.
        LoopbackSyncServer server;
        socket = connectLoopback(server.port());
        ASSERT_TRUE(socket.sendAll(ping().substr(0, 5)).ok());  // half a frame in flight
        ASSERT_TRUE(server.waitForConnections(1));
    }
    // Once the server has stopped, the client sees the stream end instead of a frame.
    EXPECT_NE(streamEnd(socket, reader).result, SocketResult::Ok);
}

}  // namespace
}  // namespace quorlin::test
