// The chat manager's work belongs to one login: what was queued or under way
// when it ended is told to its own callbacks, once, before the logout (or the
// client's teardown) returns, and none of it reaches the next login.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ChatTestSupport.h"

namespace quorlin::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUploadRoute = "/{org}/{app}/chatfiles";
constexpr const char* kDownloadRoute = "/{org}/{app}/chatfiles/{id}";
// A logout or teardown with transfers under way returns within about a
// second; this leaves room for a loaded machine under a sanitizer.
constexpr std::chrono::seconds kPromptly{5};

class ChatLoginTest : public ChatTest {
protected:
    void TearDown() override {
        gate->notify();
        ChatTest::TearDown();
    }

    // The message rows of a user's store file, by id.
    std::map<std::string, SqlRow> rowsOf(const std::string& user) {
        RawDatabase raw(alice->workPath() + "/quorlinDB/" + user + ".db");
        std::map<std::string, SqlRow> byId;
        for (SqlRow& row : raw.rows("SELECT msgid, status FROM message")) byId[row["msgid"].value_or("")] = row;
        return byId;
    }

    std::string localFile(const std::string& name) {
        const std::string path = alice->workPath() + "/" + name;
        writeFile(path, patterned(2000));
        return path;
    }

    std::shared_ptr<TQMessage> fileMessage(const std::string& name, RecordingCallback& callback) {
        auto message = TQMessage::createSendMessage(
            "", "bob", std::make_shared<TQFileMessageBody>(localFile(name), TQMessageBody::FILE), TQMessage::SINGLE);
        message->setCallback(callback.make());
        return message;
    }

    // A file from bob that alice may download, its local path in her folder.
    std::shared_ptr<TQMessage> receivedFile(const std::string& id, RecordingCallback& callback) {
        auto file = std::make_shared<TQFileMessageBody>();
        file->setRemotePath(http().url("/org/app/chatfiles/" + id));
        file->setSecretKey("s-" + id);
        file->setDisplayName(id + ".bin");
        auto message = TQMessage::createReceiveMessage("bob", "alice", file, TQMessage::SINGLE, "77" + id);
        chat().setAttachmentLocalPaths(message);
        message->setCallback(callback.make());
        return message;
    }

    // Raised at the end of every test: requests held on it are answered.
    std::shared_ptr<Signal> gate = std::make_shared<Signal>();
};

std::size_t told(const RecordingCallback& callback) { return callback.successes.size() + callback.failures.size(); }

// Every send's callback fires once, whatever ended it; once logout returns,
// no message of the ended login says DELIVERING, in memory or in the store.
// From the callback thread the reports are delivered in the logout's call.
TEST_F(ChatLoginTest, LogoutWithFiveHundredSendsInFlightTellsEachOnce) {
    constexpr std::size_t kSends = 500;
    for (const bool onCallbackThread : {false, true}) {
        SCOPED_TRACE(onCallbackThread ? "logout on the callback thread" : "logout on the test thread");
        loginAlice();
        sync().setDefaultAck(AckRule::accept().hold());
        RecordingCallback callbacks(true);
        std::vector<std::shared_ptr<TQMessage>> messages;
        for (std::size_t i = 0; i < kSends; ++i) {
            messages.push_back(textMessage("bob", "in flight " + std::to_string(i), callbacks.make()));
            chat().sendMessage(messages.back());
        }
        // One waits for its acknowledgement, the others are queued.
        ASSERT_TRUE(sync().waitForHeldAcks(1));

        std::size_t toldAtReturn = 0;
        std::size_t deliveringAtReturn = 0;
        const auto logout = [&] {
            alice->logout();
            toldAtReturn = told(callbacks);
            for (const auto& message : messages)
                if (message->status() == TQMessage::DELIVERING) ++deliveringAtReturn;
        };
        if (onCallbackThread) {
            Signal done;
            alice->session().connection().callbackQueue()->addTask([&] {
                logout();
                done.notify();
            });
            ASSERT_TRUE(done.wait());
        } else {
            logout();
        }
        EXPECT_EQ(toldAtReturn, kSends);
        EXPECT_EQ(deliveringAtReturn, 0u);
        const std::map<std::string, SqlRow> rows = rowsOf("alice");
        std::size_t failedRows = 0;
        for (const auto& message : messages) {
            EXPECT_EQ(message->status(), TQMessage::FAIL);
            const auto row = rows.find(message->msgId());
            if (row != rows.end() && row->second.at("status") == "3") ++failedRows;
        }
        EXPECT_EQ(failedRows, kSends);

        // The tasks still queued run out behind a send of the next login on
        // the same single worker: they tell nothing more.
        sync().setDefaultAck(AckRule::accept());
        sync().releaseAcks();
        loginAlice();
        RecordingCallback marker(true);
        chat().sendMessage(textMessage("bob", "marker", marker.make()));
        ASSERT_TRUE(marker.successes.waitFor(1));
        ASSERT_TRUE(alice->flushCallbacks());
        EXPECT_EQ(callbacks.successes.size(), 0u);
        const std::vector<int> failures = callbacks.failures.snapshot();
        EXPECT_EQ(failures.size(), kSends);
        for (int code : failures) EXPECT_EQ(code, TQError::USER_NOT_LOGIN);
        alice->logout();
    }
}

// Runs the step on a thread of its own and waits for it within the limit.
// A client left stuck can be neither logged in nor taken down: the run then
// ends here with the failure instead of hanging.
void endsInTime(const char* what, const std::function<void()>& step) {
    Signal done;
    std::thread runner([&] {
        step();
        done.notify();
    });
    if (!done.wait()) {
        ADD_FAILURE() << what << " never returned: the client is stuck";
        std::fflush(stdout);
        std::_Exit(1);
    }
    runner.join();
}

// A send's callback that throws while a logout on the callback thread tells
// the sends in flight: the throw goes no further than the log, the other
// callbacks are told, and the client logs in again and is taken down.
TEST_F(ChatLoginTest, ACallbackThrowingDuringALogoutOnTheCallbackThreadLeavesNothingStuck) {
    loginAlice();
    sync().setDefaultAck(AckRule::accept().hold());
    std::atomic<int> throws{0};
    TQCallbackObserverHandle throwingHandle;
    auto throwing = std::make_shared<TQCallback>(
        throwingHandle, [] { return true; },
        [&throws](std::shared_ptr<TQError>) -> bool {
            ++throws;
            throw std::runtime_error("a send callback failed");
        },
        nullptr);
    RecordingCallback others(true);
    chat().sendMessage(textMessage("bob", "first", throwing));
    for (int i = 0; i < 3; ++i) chat().sendMessage(textMessage("bob", "next", others.make()));
    ASSERT_TRUE(sync().waitForHeldAcks(1));

    bool escaped = false;
    Signal loggedOut;
    alice->session().connection().callbackQueue()->addTask([&] {
        try {
            alice->logout();
        } catch (...) {
            escaped = true;
        }
        loggedOut.notify();
    });
    ASSERT_TRUE(loggedOut.wait());
    EXPECT_FALSE(escaped) << "the callback's throw left logout()";
    EXPECT_EQ(throws.load(), 1);
    EXPECT_EQ(others.failures.size(), 3u);
    EXPECT_GE(log.count("a send callback failed"), 1u);

    sync().setDefaultAck(AckRule::accept());
    sync().releaseAcks();
    int code = -1;
    endsInTime("login()", [&] { code = alice->login(); });
    EXPECT_EQ(code, 0);
    endsInTime("the client's teardown", [&] { alice.reset(); });
}

// Sends, a read acknowledgement and downloads queued or under way for alice
// when she logs out: none of it goes out as dave, who logs in next on the
// same client, nor lands in his store; each callback hears 201 once.
TEST_F(ChatLoginTest, WorkQueuedBeforeAUserSwitchNeverReachesTheNextUser) {
    loginAlice();
    // The production transfer limit (40 s): the held requests outlast the test.
    quorlin::testing::ScopedTimeScale unscaled(1.0);
    // Shared with the handlers, which may outlive the test's own frame.
    auto held = std::make_shared<Recorder<std::string>>();
    const std::string uploaded = "{\"uri\":\"" + http().url("/org/app/chatfiles") +
                                 "\",\"entities\":[{\"uuid\":\"u-held\",\"share-secret\":\"s-held\"}]}";
    http().route("POST", kUploadRoute, [gate = gate, held, uploaded](const RecordedRequest&) {
        held->push("upload");
        gate->wait();
        return HttpReply::json(200, uploaded);
    });
    http().route("GET", kDownloadRoute, [gate = gate, held](const RecordedRequest&) {
        held->push("download");
        gate->wait();
        return HttpReply::bytes(200, "file bytes");
    });

    // Two of each hold every worker of their queue; the third of each waits.
    RecordingCallback sends(true);
    RecordingCallback downloads(true);
    std::vector<std::shared_ptr<TQMessage>> sent;
    std::vector<std::shared_ptr<TQMessage>> fetched;
    for (int i = 0; i < 2; ++i) {
        sent.push_back(fileMessage("held" + std::to_string(i) + ".txt", sends));
        chat().sendMessage(sent.back());
        fetched.push_back(receivedFile(std::to_string(i), downloads));
        chat().downloadMessageAttachments(fetched.back());
    }
    ASSERT_TRUE(held->waitFor(4));
    sent.push_back(fileMessage("queued.txt", sends));
    chat().sendMessage(sent.back());
    fetched.push_back(receivedFile("2", downloads));
    chat().downloadMessageAttachments(fetched.back());
    auto toAck = TQMessage::createReceiveMessage("bob", "alice", std::make_shared<TQTextMessageBody>("read me"),
                                                 TQMessage::SINGLE, "770099");
    chat().sendReadAckForMessage(toAck);

    alice->logout();
    EXPECT_EQ(told(sends), 3u);
    EXPECT_EQ(told(downloads), 3u);
    for (const auto& message : sent) EXPECT_EQ(message->status(), TQMessage::FAIL);
    const std::map<std::string, SqlRow> aliceRows = rowsOf("alice");
    for (const auto& message : sent) {
        ASSERT_EQ(aliceRows.count(message->msgId()), 1u);
        EXPECT_EQ(aliceRows.at(message->msgId()).at("status"), "3");
    }

    ASSERT_EQ(alice->login("dave", "pw-dave"), 0);
    gate->notify();
    ASSERT_TRUE(sends.failures.waitFor(3));
    ASSERT_TRUE(downloads.failures.waitFor(3));
    // Whatever of alice's was still queued has run (or gone) once the
    // manager's workers are joined.
    alice->destroyChatManager();
    EXPECT_TRUE(sync().itemsOf("dave", pb::Meta::CHAT).empty());
    EXPECT_TRUE(rowsOf("dave").empty());
    EXPECT_FALSE(toAck->isReadAcked());
    EXPECT_EQ(told(sends), 3u);
    EXPECT_EQ(told(downloads), 3u);
    for (int code : sends.failures.snapshot()) EXPECT_EQ(code, TQError::USER_NOT_LOGIN);
    for (int code : downloads.failures.snapshot()) EXPECT_EQ(code, TQError::USER_NOT_LOGIN);
    for (const auto& message : fetched) {
        const auto& file = static_cast<const TQFileMessageBody&>(*message->bodies()[0]);
        EXPECT_NE(file.downloadStatus(), TQFileMessageBody::DOWNLOADING);
        EXPECT_NE(file.downloadStatus(), TQFileMessageBody::SUCCESS);
    }
}

// A conversation the application still holds from alice's login reaches
// nothing of dave's once dave logged in on the same client: its writes are
// not run, its reads find nothing, and what it queued before the logout went
// to alice's store.
TEST_F(ChatLoginTest, AConversationHeldAcrossAUserSwitchNeverReachesTheNextUsersStore) {
    loginAlice();
    const auto held = chat().getConversation("carol", TQConversation::CHAT, true);
    ASSERT_NE(held, nullptr);
    auto before = TQMessage::createReceiveMessage("carol", "alice", std::make_shared<TQTextMessageBody>("one"),
                                                  TQMessage::SINGLE, "880001");
    ASSERT_TRUE(held->insertMessage(before));
    alice->logout();
    EXPECT_EQ(rowsOf("alice").count("880001"), 1u) << "a write queued before the logout was dropped";

    ASSERT_EQ(alice->login("dave", "pw-dave"), 0);
    // Dave has a conversation with carol of his own.
    auto daves = TQMessage::createReceiveMessage("carol", "dave", std::make_shared<TQTextMessageBody>("dave's"),
                                                 TQMessage::SINGLE, "880100");
    ASSERT_NE(chat().getConversation("carol", TQConversation::CHAT, true), nullptr);
    ASSERT_TRUE(chat().getConversation("carol", TQConversation::CHAT, false)->insertMessage(daves));
    ASSERT_TRUE(alice->flushCallbacks());

    auto after = TQMessage::createReceiveMessage("carol", "alice", std::make_shared<TQTextMessageBody>("two"),
                                                 TQMessage::SINGLE, "880002");
    held->insertMessage(after);
    held->markAllMessagesAsRead(true);
    held->setExtField("alice's ext");
    EXPECT_FALSE(held->removeMessage("880100"));
    EXPECT_EQ(held->loadMessage("880100"), nullptr);
    EXPECT_TRUE(held->loadMoreMessages("", 20, TQConversation::UP).empty());
    alice->logout();

    const std::map<std::string, SqlRow> daveRows = rowsOf("dave");
    EXPECT_EQ(daveRows.count("880002"), 0u) << "alice's conversation wrote into dave's store";
    ASSERT_EQ(daveRows.count("880100"), 1u);
    RawDatabase raw(alice->workPath() + "/quorlinDB/dave.db");
    for (SqlRow& row : raw.rows("SELECT isread FROM message WHERE msgid = '880100'"))
        EXPECT_EQ(row["isread"].value_or(""), "0");
    for (SqlRow& row : raw.rows("SELECT ext FROM conversation"))
        EXPECT_NE(row["ext"].value_or(""), "alice's ext");
}

// A transfer the network holds up is aborted, not waited out: logout and the
// client's teardown return promptly, and its callback has heard 201 once by
// then.
TEST_F(ChatLoginTest, LogoutAndTeardownAbortTransfersTheNetworkHoldsUp) {
    struct Case {
        const char* name;
        bool upload;
        HttpReply reply;
    };
    const std::vector<Case> cases = {
        {"stalled download", false, HttpReply::bytes(200, "never").after(10min)},
        {"slow download", false, HttpReply::bytes(200, patterned(4000)).paced(1, 400ms)},
        {"stalled upload", true, HttpReply::json(200, "{}").after(10min)},
    };
    for (const Case& c : cases) {
        for (const bool teardown : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (teardown ? " / teardown" : " / logout"));
            if (!alice) alice.emplace(service, "alice");
            loginAlice();
            http().clearRequests();
            http().script(c.upload ? "POST" : "GET", c.upload ? kUploadRoute : kDownloadRoute, c.reply);
            // The production transfer limit: 40 s.
            quorlin::testing::ScopedTimeScale unscaled(1.0);
            RecordingCallback callback(true);
            if (c.upload) {
                chat().sendMessage(fileMessage("slow.txt", callback));
            } else {
                http().putChatFile("held", ChatFile{"whole", "s-held", ""});
                chat().downloadMessageAttachments(receivedFile("held", callback));
            }
            const std::string route = c.upload ? kUploadRoute : kDownloadRoute;
            ASSERT_TRUE(http().waitForRequest([&](const RecordedRequest& r) { return r.route == route; }));

            const auto start = std::chrono::steady_clock::now();
            if (teardown)
                alice.reset();
            else
                alice->logout();
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            EXPECT_LT(took.count(), std::chrono::milliseconds(kPromptly).count());
            EXPECT_EQ(told(callback), 1u);
            EXPECT_EQ(callback.failures.snapshot(), std::vector<int>{TQError::USER_NOT_LOGIN});
            // The aborted transfer's end tells nothing more.
            alice.reset();
            EXPECT_EQ(told(callback), 1u);
        }
    }
}

}  // namespace
}  // namespace quorlin::test
