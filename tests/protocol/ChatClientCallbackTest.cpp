// Callbacks of the protocol client run with none of its locks held: a handler
// may call any operation of the client, also by waiting for another thread
// that does, and a removal returns only once no call to what it removed is
// under way on another thread.
#include "protocol/ChatClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/SyncSession.h"
#include "protocol/MUC.h"
#include "protocol/MessageNodes.h"

namespace quorlin::protocol {
namespace {

using test::ConnectionEvent;
using test::groupJid;
using test::mucMeta;
using test::ReceivedFrame;
using test::userJid;
using test::wireJid;
using Reply = test::LoopbackSyncServer::Reply;

const JID kService = test::groupService();

// How long a removal that must wait is watched for returning early. It is no
// synchronisation: a correct removal never returns within it.
constexpr std::chrono::milliseconds kEarlyReturnWatch{100};

class ChatClientCallbackTest : public ::testing::Test, public test::SyncSession {
protected:
    void SetUp() override {
        // Items are acknowledged at once.
        server.setResponder([](const ReceivedFrame& f) -> Reply {
            if (f.isItem()) return Reply({test::itemAck(f.sync.meta().id(), 1)});
            return SyncSession::silentQueues()(f);
        });
        ASSERT_TRUE(login());
    }

    // Handles the answers to what was sent so far: the server answers frames
    // in order, so they come before the pong of a ping sent now.
    bool settle() {
        const std::size_t pongs = count(ConnectionEvent::Pong);
        client.sendPing();
        return pumpUntil(ConnectionEvent::Pong, pongs + 1);
    }

    // A page with a chat item, a roster event, a group event and the result
    // of the user's own JOIN of group g1.
    static std::string everyKindOfItem() {
        return test::syncPage(wireJid("alice"),
                              {test::chatMeta("hi"), test::rosterMeta(pb::RosterBody::ADD, "bob", "", "v1"),
                               mucMeta("g2", pb::MUCBody::PRESENCE, "bob"), mucMeta("g1", pb::MUCBody::JOIN, "alice")},
                              0, true);
    }
};

// Every kind of callback, each of which hands a batch of client operations to
// another thread and waits for it: with a lock of the client held during the
// callback, that thread would block on it and the wait would run out.
TEST_F(ChatClientCallbackTest, CallbacksMayWaitForAnotherThreadCallingTheClient) {
    struct Reentrant : ConnectionListener, ChatHandler, RosterEventHandler, MucEventHandler, SyncTrackHandler,
                       MUCOperationHandler {
        ChatClient* client = nullptr;
        std::mutex mutex;
        std::vector<std::string> done;  // the callbacks whose other thread finished in time
        // Joined once the rounds are over: a thread blocked by a lock the
        // round holds can only finish after it.
        std::vector<std::thread> others;

        void callBackFrom(const std::string& callback) {
            auto finished = std::make_shared<test::Signal>();
            others.emplace_back([this, finished] {
                struct Idle : ChatHandler, RosterEventHandler, MucEventHandler, ConnectionListener, SyncTrackHandler {
                    bool handleMessages(std::vector<Message*>&) override { return true; }
                    void handleRosterEvent(int, const JID&, std::string, std::string) override {}
                    void handleMucEvent(MUCBody*) override {}
                    void onConnect() override {}
                    void onDisConnect(int) override {}
                    bool onQuery(int) override { return true; }
                    void onPong() override {}
                    void onRedirect(const std::string&, int) override {}
                } idle;
                client->addChatHandler(&idle);
                client->addRosterEventHandler(&idle);
                client->addMucEventHandler(&idle);
                client->addConnectionListener(&idle);
                Message item(userJid("bob"), nullptr, 0);
                client->sendMeta(item, &idle, 1, true);
                client->removeSyncTrackHandler(&idle);
                {
                    MUC other(client, groupJid("g3"), kService, nullptr);
                    other.leave(userJid("alice"));
                }
                client->removeConnectionListener(&idle);
                client->removeMucEventHandler(&idle);
                client->removeRosterEventHandler(&idle);
                client->removeChatHandler(&idle);
                finished->notify();
            });
            if (finished->wait()) {
                std::lock_guard<std::mutex> lock(mutex);
                done.push_back(callback);
            }
        }

        void onConnect() override {}
        void onDisConnect(int) override {}
        bool onQuery(int) override { return true; }
        void onPong() override { callBackFrom("onPong"); }
        void onRedirect(const std::string&, int) override {}
        bool handleMessages(std::vector<Message*>&) override { callBackFrom("handleMessages"); return true; }
        void handleRosterEvent(int, const JID&, std::string, std::string) override {
            callBackFrom("handleRosterEvent");
        }
        void handleMucEvent(MUCBody*) override { callBackFrom("handleMucEvent"); }
        void handleTrack(const SyncDL&, int) override { callBackFrom("handleTrack"); }
        void handleOperationAck(MUC*, int, bool, const SyncDL&) override {}
        bool handleOperationResult(MUC*, int, bool, MUCBody*) override {
            callBackFrom("handleOperationResult");
            return true;
        }
    } reentrant;
    reentrant.client = &client;
    client.addChatHandler(&reentrant);
    client.addRosterEventHandler(&reentrant);
    client.addMucEventHandler(&reentrant);
    MUC group(&client, groupJid("g1"), kService, &reentrant);
    Message item(userJid("bob"), nullptr, 0);
    client.sendMeta(item, &reentrant, 1, true);
    ASSERT_TRUE(settle());
    ASSERT_TRUE(deliver(everyKindOfItem()));
    client.addConnectionListener(&reentrant);
    ASSERT_TRUE(deliver(std::string()));
    client.removeConnectionListener(&reentrant);
    client.removeSyncTrackHandler(&reentrant);
    for (std::thread& other : reentrant.others) other.join();

    std::vector<std::string> done;
    {
        std::lock_guard<std::mutex> lock(reentrant.mutex);
        done = reentrant.done;
    }
    EXPECT_EQ(done, (std::vector<std::string>{"handleTrack", "handleRosterEvent", "handleMucEvent",
                                              "handleOperationResult", "handleMessages", "onPong"}));
}

// A removal on another thread returns only once the call under way has
// ended; one made from inside the call itself returns at once.
TEST_F(ChatClientCallbackTest, RemovalWaitsForTheCallUnderWayOnAnotherThread) {
    // Blocks inside its call until released, recording when the call ends.
    struct Blocking : ChatHandler, SyncTrackHandler, MUCOperationHandler {
        test::Signal entered;
        test::Signal release;
        std::atomic<int> ended{0};
        void block() {
            entered.notify();
            release.wait();
            ++ended;
        }
        bool handleMessages(std::vector<Message*>&) override { block(); return true; }
        void handleTrack(const SyncDL&, int) override { block(); }
        void handleOperationAck(MUC*, int, bool, const SyncDL&) override {}
        bool handleOperationResult(MUC*, int, bool, MUCBody*) override {
            block();
            return true;
        }
    };
    struct Case {
        const char* what;
        // Registers blocking, answers what makes the server call it, and the
        // removal to make meanwhile.
        std::function<std::function<void()>(Blocking&)> arrange;
    } cases[] = {
        {"chat handler",
         [this](Blocking& b) -> std::function<void()> {
             client.addChatHandler(&b);
             server.push(test::syncPage(wireJid("alice"), {test::chatMeta("hi")}, 0, true));
             return [this, &b] { client.removeChatHandler(&b); };
         }},
        {"tracked acknowledgement",
         [this](Blocking& b) -> std::function<void()> {
             Message item(userJid("bob"), nullptr, 0);
             client.sendMeta(item, &b, 1, true);
             return [this, &b] { client.removeSyncTrackHandler(&b); };
         }},
        {"group result",
         [this](Blocking& b) -> std::function<void()> {
             auto muc = std::make_shared<MUC>(&client, groupJid("g1"), kService, &b);
             server.push(test::syncPage(wireJid("alice"), {mucMeta("g1", pb::MUCBody::JOIN, "alice")}, 0, true));
             return [muc]() mutable { muc.reset(); };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Blocking blocking;
        const std::function<void()> remove = c.arrange(blocking);
        std::thread receiver([&] { test::pumpUntil(client, [&] { return blocking.ended.load() > 0; }); });
        ASSERT_TRUE(blocking.entered.wait());
        test::Signal removed;
        std::atomic<int> endedWhenRemoved{-1};
        std::thread remover([&] {
            remove();
            endedWhenRemoved = blocking.ended.load();
            removed.notify();
        });
        EXPECT_FALSE(removed.wait(kEarlyReturnWatch)) << "returned while the call was under way";
        blocking.release.notify();
        remover.join();
        receiver.join();
        EXPECT_EQ(endedWhenRemoved.load(), 1);
    }
}

// A handler that removes itself from inside its call: no wait, and it is not
// called again.
TEST_F(ChatClientCallbackTest, RemovalFromInsideARoundDoesNotWait) {
    struct SelfRemoving : ChatHandler, SyncTrackHandler {
        ChatClient* client = nullptr;
        int chats = 0;
        int tracks = 0;
        bool handleMessages(std::vector<Message*>&) override {
            ++chats;
            client->removeChatHandler(this);
            return true;
        }
        void handleTrack(const SyncDL&, int) override {
            ++tracks;
            client->removeSyncTrackHandler(this);
        }
    } self;
    self.client = &client;
    client.addChatHandler(&self);
    Message first(userJid("bob"), nullptr, 0);
    Message second(userJid("bob"), nullptr, 0);
    client.sendMeta(first, &self, 1, false);
    client.sendMeta(second, &self, 1, false);
    ASSERT_TRUE(settle());
    ASSERT_TRUE(deliver(test::syncPage(wireJid("alice"), {test::chatMeta("one")}, 0, true) +
                        test::syncPage(wireJid("alice"), {test::chatMeta("two")}, 0, true)));
    EXPECT_EQ(self.chats, 1);
    EXPECT_EQ(self.tracks, 1) << "its other tracked item went with it";
}

} // namespace
} // namespace quorlin::protocol
