#ifndef QUORLIN_TEST_SOCIAL_CHATROOMTESTSUPPORT_H
#define QUORLIN_TEST_SOCIAL_CHATROOMTESTSUPPORT_H

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TQChatroomManagerListener.h"
#include "TQConnectionListener.h"
#include "fixtures/ClientHarness.h"
#include "fixtures/CoreLogCapture.h"
#include "fixtures/LocalHttpGroups.h"
#include "fixtures/LocalHttpHold.h"
#include "fixtures/LocalHttpRooms.h"
#include "fixtures/Wait.h"
#include "foundation/TQTimeScale.h"
#include "social/TQChatroomManager.h"
#include "store/TQChatroomPrivate.h"

namespace quorlin::test {

using Names = std::vector<std::string>;

// The calling thread's name as the kernel keeps it (15 bytes at most).
inline std::string currentThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}
inline const std::string kCallbackThread = std::string("CallbackTaskQueue").substr(0, 15);
inline const std::string kChatroomThread = std::string("ChatroomTaskQueue").substr(0, 15);

// Listener calls as "leave <id> <reason>", "joined <id> <member>",
// "left <id> <member>", each with the thread it ran on.
class RecordingChatroomListener : public TQChatroomManagerListener {
public:
    void onLeaveChatroom(std::shared_ptr<TQChatroom> room, TQChatroom::TQChatroomLeaveReason reason) override {
        record("leave " + room->chatroomId() + " " + std::to_string(reason));
    }
    void onMemberJoinedChatroom(std::shared_ptr<TQChatroom> room, const std::string& member) override {
        record("joined " + room->chatroomId() + " " + member);
    }
    void onMemberLeftChatroom(std::shared_ptr<TQChatroom> room, const std::string& member) override {
        record("left " + room->chatroomId() + " " + member);
    }

    Recorder<std::string> calls;
    Recorder<std::string> threads;

private:
    void record(std::string call) {
        threads.push(currentThreadName());
        calls.push(std::move(call));
    }
};

// The session's connection events, as "connect" and "disconnect <code>".
class ConnectionEventTexts : public TQConnectionListener {
public:
    void onConnect() override { events.push("connect"); }
    void onDisconnect(std::shared_ptr<TQError> error) override {
        events.push("disconnect " + std::to_string(error ? error->mErrorCode : -1));
    }
    Recorder<std::string> events;
};

// What the joined-rooms callback was told: the sorted ids, and the thread.
struct JoinedList {
    Names ids;
    std::string thread;
};

// Alice's client stack in front of the local service, the room routes on
// the HTTP server, a recording listener on her chat-room manager and the
// joined-rooms callback recorded (in place of the chat manager's).
class ChatroomTest : public ::testing::Test {
protected:
    // Logins need 0.05 or slower: operations wait 2 s.
    static constexpr double kScale = 0.05;

    void SetUp() override {
        scale.emplace(kScale);
        alice.emplace(service, "alice");
        rooms = &alice->chatrooms();
        rooms->setJoinedChatroomsCallback([this](const std::vector<std::shared_ptr<TQChatroom>>& list) {
            JoinedList told{{}, currentThreadName()};
            for (const auto& room : list) told.ids.push_back(room->chatroomId());
            std::sort(told.ids.begin(), told.ids.end());
            joined.push(std::move(told));
        });
        rooms->addListener(&listener);
        alice->session().connection().addConnectionListener(&connection);
    }
    void TearDown() override {
        if (alice->session().isLoggedIn()) logout();
        alice->session().connection().removeConnectionListener(&connection);
        destroyRooms();
        alice.reset();
        scale.reset();
    }

    void login() { ASSERT_EQ(alice->login(), 0); }
    // Logged in, as an automatic login with the stored token, while the
    // server lets no connection log in (until restoreConnection): the
    // manager's login step finds no connection.
    void loginWithoutConnection() {
        connection.events.clear();
        sync().setResponder([](const ReceivedFrame& f) -> LoopbackSyncServer::Reply {
            if (f.isProvision()) return std::vector<std::string>{};
            return std::nullopt;
        });
        ASSERT_EQ(alice->autoLogin(), 0);
        ASSERT_FALSE(alice->session().connection().isConnected());
    }
    void logout() { alice->logout(); }
    // As the client takes the manager down.
    void destroyRooms() {
        if (!rooms) return;
        rooms = nullptr;
        alice->assembly().destroyChatroomManager();
    }

    // Logged in but not connected: the server cuts the connection and lets
    // no new one log in until restoreConnection.
    void loseConnection() {
        connection.events.clear();
        sync().setResponder([](const ReceivedFrame& f) -> LoopbackSyncServer::Reply {
            if (f.isProvision()) return std::vector<std::string>{};
            return std::nullopt;
        });
        ASSERT_TRUE(sync().closeConnection("alice"));
        // A connect event of the login may come late: wait for the drop's.
        ASSERT_TRUE(connection.events.waitUntil([](const std::string& e) { return e.rfind("disconnect", 0) == 0; }));
        ASSERT_FALSE(alice->session().connection().isConnected());
    }
    void restoreConnection() {
        sync().setResponder(nullptr);
        alice->session().connection().reconnect();
    }

    LoopbackSyncServer& sync() { return service.sync(); }
    LocalHttpServer& http() { return service.http(); }
    TQChatroomPrivate& data(const std::shared_ptr<TQChatroom>& room) { return TQChatroomPrivate::of(*room); }

    // A room of the service: owned by olga, members olga and bob, `count`
    // counted, at most `max`.
    void putRoom(const std::string& id, int count = 2, int max = 200, const std::string& owner = "olga") {
        GroupDetails details;
        details.id = id;
        details.name = "Room " + id;
        details.owner = owner;
        details.maxUsers = max;
        details.affiliationsCount = count;
        details.members = {owner, "bob"};
        roomRoutes.putChatroom(details);
    }

    // The MUC requests alice sent, as "<id> <operation>".
    Names mucRequests() {
        Names out;
        for (const ReceivedFrame& f : sync().itemsOf("alice", pb::Meta::MUC))
            out.push_back(f.muc.muc_id().name() + " " + std::to_string(f.muc.operation()));
        return out;
    }
    bool waitForRequest(const std::string& id, pb::MUCBody::Operation operation) {
        return sync()
            .waitForFrameOf("alice",
                            [&](const ReceivedFrame& f) {
                                return f.isMuc() && f.muc.muc_id().name() == id && f.muc.operation() == operation;
                            })
            .has_value();
    }
    // The ids of the 'chatroom' table.
    Names storedRooms() {
        TQMap<std::string, std::weak_ptr<TQChatroom>> cache;
        Names ids;
        for (const auto& room : alice->database().loadAllChatrooms(cache)) ids.push_back(room->chatroomId());
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // The last list the joined-rooms callback was told.
    Names lastJoined() {
        const auto all = joined.snapshot();
        return all.empty() ? Names{"(never told)"} : all.back().ids;
    }

    CoreLogCapture log;
    std::optional<quorlin::testing::ScopedTimeScale> scale;
    LocalService service;
    GroupRoutes groupRoutes{service.http()};
    RoomRoutes roomRoutes{service.http(), groupRoutes};
    RecordingChatroomListener listener;
    ConnectionEventTexts connection;
    Recorder<JoinedList> joined;
    std::optional<UserStack> alice;
    TQChatroomManager* rooms = nullptr;  // alice's
};

}  // namespace quorlin::test

#endif
