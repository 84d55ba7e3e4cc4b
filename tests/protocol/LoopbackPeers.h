#ifndef QUORLIN_TEST_LOOPBACKPEERS_H
#define QUORLIN_TEST_LOOPBACKPEERS_H

// Users of the loopback sync server in its own tests: a raw socket speaking
// frames built with the generated classes, and the real protocol client run
// by a thread of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/LoopbackClient.h"
#include "fixtures/LoopbackSyncServer.h"
#include "fixtures/ProtocolRecorders.h"
#include "fixtures/Wait.h"
#include "protocol/ChatClient.h"
#include "protocol/MessageNodes.h"
#include "protocol/MucNodes.h"

namespace quorlin::test {

inline const ServiceNames kNames;

inline std::string loginFrameOf(const std::string& user) {
    pb::MSync envelope;
    envelope.set_verison(pb::MSync::MSYNC_V1);
    envelope.set_command(pb::MSync::PROVISION);
    pb::JID guid = kNames.user(user);
    guid.set_client_resource("raw");
    *envelope.mutable_guid() = guid;
    envelope.set_auth("$t$token");
    envelope.set_payload(pb::Provision().SerializeAsString());
    return frame(envelope);
}

inline std::string itemFrameOf(const pb::Meta& meta) {
    pb::CommSyncUL body;
    *body.mutable_meta() = meta;
    return frame(pb::MSync::SYNC, body);
}

inline std::string queueRequestOf(const pb::JID& queue, std::uint64_t key = 0) {
    pb::CommSyncUL body;
    *body.mutable_queue() = queue;
    if (key != 0) body.set_key(key);
    return frame(pb::MSync::SYNC, body);
}

// A group request as the client sends it: to the group service.
inline std::string mucRequestOf(std::uint64_t id, const pb::MUCBody& body) {
    pb::Meta meta = itemMeta(pb::Meta::MUC, body, id);
    *meta.mutable_to() = kNames.group("");
    return itemFrameOf(meta);
}

// A socket logged in as one user.
class RawUser {
public:
    RawUser(LoopbackSyncServer& server, const std::string& name) : socket(connectLoopback(server.port())) {
        send(loginFrameOf(name));
        EXPECT_EQ(next().command(), pb::MSync::PROVISION);
    }

    void send(const std::string& bytes) { EXPECT_TRUE(socket.sendAll(bytes).ok()); }

    pb::MSync next() {
        auto msync = readFrame(socket, reader);
        EXPECT_TRUE(msync) << "no frame from the server";
        return msync.value_or(pb::MSync());
    }

    pb::CommSyncDL nextSync() {
        const pb::MSync msync = next();
        EXPECT_EQ(msync.command(), pb::MSync::SYNC);
        return bodyOf<pb::CommSyncDL>(msync);
    }

    // Sends an unread request and answers the frames that came before its
    // reply; the reply goes to *reply when given.
    std::vector<pb::MSync> untilUnread(pb::CommUnreadDL* reply = nullptr) {
        send(ping());
        std::vector<pb::MSync> before;
        for (;;) {
            auto msync = readFrame(socket, reader);
            if (!msync) {
                ADD_FAILURE() << "no answer to the unread request";
                return before;
            }
            if (msync->command() == pb::MSync::UNREAD) {
                if (reply) *reply = bodyOf<pb::CommUnreadDL>(*msync);
                return before;
            }
            before.push_back(*msync);
        }
    }

    // Reads every frame up to the end of the stream.
    std::vector<pb::MSync> untilEnd(platform::SocketStatus* end = nullptr) {
        std::vector<pb::MSync> out;
        platform::SocketStatus status;
        while (auto msync = readFrame(socket, reader, &status)) out.push_back(*msync);
        if (end) *end = status;
        return out;
    }

    platform::TcpSocket socket;
    FrameReader reader;
};

// What a Peer heard.
struct HeardMessage {
    std::uint64_t id;
    std::string from;
    std::string to;
    std::string text;
    std::uint64_t timestamp;
};

struct HeardAck {
    int context;
    std::uint64_t metaId;
    std::uint64_t serverId;
    std::uint64_t timestamp;
    int code;  // -1: no status
    std::string reason;
};

struct HeardRoster {
    int operation;
    std::string from;
    std::string version;
};

// The real protocol client logged in as one user, run by a thread that
// connects when asked and otherwise handles what arrives.
class Peer : public protocol::ChatHandler,
             public protocol::RosterEventHandler,
             public protocol::MucEventHandler,
             public protocol::SyncTrackHandler {
public:
    Peer(LoopbackSyncServer& server, const std::string& name) : name(name) {
        client.addConnectionListener(&listener);
        client.addChatHandler(this);
        client.addRosterEventHandler(this);
        client.addMucEventHandler(this);
        client.setLoginInfo(protocol::JID(name, kNames.appKey, kNames.chatDomain, "desktop"), "$t$token");
        client.setServer(LoopbackSyncServer::kHost, server.port());
        mThread = std::thread([this] { run(); });
    }

    ~Peer() override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        mCond.notify_all();
        client.disconnect(protocol::ConnUserDisconnected);
        mThread.join();
        client.removeSyncTrackHandler(this);
    }

    std::size_t count(ConnectionEvent::Kind kind) const { return listener.count(kind); }

    // Waits until n calls of kind were heard in all.
    bool waitForCount(ConnectionEvent::Kind kind, std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        for (;;) {
            const std::size_t seen = listener.events.size();
            if (count(kind) >= n) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                   std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds::zero() || !listener.events.waitFor(seen + 1, left))
                return count(kind) >= n;
        }
    }

    // Connects and waits for the login and the answer to its unread request.
    bool login() {
        const std::size_t connects = count(ConnectionEvent::Connect);
        const std::size_t pongs = count(ConnectionEvent::Pong);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mConnectWanted = true;
        }
        mCond.notify_all();
        return waitForCount(ConnectionEvent::Connect, connects + 1) && waitForCount(ConnectionEvent::Pong, pongs + 1);
    }

    // A ping whose pong says that everything sent before it was handled.
    bool barrier() {
        const std::size_t pongs = count(ConnectionEvent::Pong);
        client.sendPing();
        return waitForCount(ConnectionEvent::Pong, pongs + 1);
    }

    // Sends a text to `to` (a user or group JID), tracked with context 1.
    std::uint64_t send(const pb::JID& to, const std::string& text, int type = pb::MessageBody::CHAT,
                       std::uint64_t id = 0) {
        auto* content = new protocol::MessageBodyContent(pb::MessageBody_Content::TEXT);
        content->setText(text);
        auto* body = new protocol::MessageBody(type, protocol::JID(kNames.user(name)), protocol::JID(to), content);
        protocol::Message item(protocol::JID(to), body, id);
        client.sendMeta(item, this, 1, true);
        return item.id();
    }

    bool waitForMessages(std::size_t n) { return messages.waitFor(n); }
    bool waitForAcks(std::size_t n) { return acks.waitFor(n); }

    // ---- Handlers (on the client's thread)
    bool handleMessages(std::vector<protocol::Message*>& batch) override {
        // The batch first: a test that waits for messages reads it complete.
        batches.push(batch.size());
        for (const protocol::Message* m : batch) {
            const auto* body = m->body();
            std::string text = body && !body->contents().empty() ? body->contents()[0]->text() : std::string();
            messages.push({m->id(), m->from().name(), m->to().name(), text, m->timestamp()});
        }
        return true;
    }
    void handleRosterEvent(int operation, const protocol::JID& from, std::string, std::string version) override {
        roster.push({operation, from.name(), version});
    }
    void handleMucEvent(protocol::MUCBody* body) override { muc.push(*body->pb()); }
    void handleTrack(const protocol::SyncDL& ack, int context) override {
        const protocol::Status* status = ack.status();
        acks.push({context, ack.metaId(), ack.serverId(), ack.timestamp(), status ? status->errorCode() : -1,
                   status ? status->reason() : std::string()});
    }

    const std::string name;
    Recorder<HeardMessage> messages;
    Recorder<std::size_t> batches;  // the size of each batch handed on: one per page
    Recorder<HeardAck> acks;
    Recorder<HeardRoster> roster;
    Recorder<pb::MUCBody> muc;
    RecordingConnectionListener listener;
    protocol::ChatClient client;

private:
    void run() {
        std::unique_lock<std::mutex> lock(mMutex);
        while (!mStop) {
            if (mConnectWanted) {
                mConnectWanted = false;
                lock.unlock();
                client.connect(false, 5);
                lock.lock();
                continue;
            }
            lock.unlock();
            const int result = client.recv(20000);
            lock.lock();
            // Not connected: idle until asked to connect or to stop.
            if (result == protocol::ConnNotConnected)
                mCond.wait_for(lock, std::chrono::milliseconds(20), [&] { return mStop || mConnectWanted; });
        }
    }

    std::mutex mMutex;
    std::condition_variable mCond;
    bool mStop = false;
    bool mConnectWanted = false;
    std::thread mThread;
};

// A server with alice and bob logged in through the real client.
class LoopbackTwoUsers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(alice.login());
        ASSERT_TRUE(bob.login());
    }

    LoopbackSyncServer server;
    Peer alice{server, "alice"};
    Peer bob{server, "bob"};
};

}  // namespace quorlin::test

#endif
