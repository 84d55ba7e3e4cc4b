#ifndef QUORLIN_TEST_CHAT_CHATTESTSUPPORT_H
#define QUORLIN_TEST_CHAT_CHATTESTSUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TQCallback.h"
#include "TQChatManagerListener.h"
#include "TQConnectionListener.h"
#include "TQMessage.h"
#include "TQMessageBody.h"
#include "fixtures/ClientHarness.h"
#include "fixtures/CoreLogCapture.h"
#include "fixtures/Files.h"
#include "fixtures/StoreFixture.h"
#include "fixtures/Wait.h"
#include "foundation/TQTimeScale.h"
#include "platform/Files.h"

// What the chat manager's tests share: alice's client stack in front of the
// local service, a recording chat listener and recording callbacks.
namespace quorlin::test {

// Long enough for three acknowledgement waits (1.5 s each at the test scale)
// and the reconnects between them on a loaded machine.
constexpr std::chrono::milliseconds kThreeTries{30000};

// The shortest reconnect delay (5 s) at the time scale in force.
inline std::chrono::milliseconds shortestReconnectDelay() { return std::chrono::milliseconds(scaledMs(5000)); }

// What is left, since `from`, of a refusal that lasts 8 s of the 10 s two of
// the shortest reconnect delays take: a send whose tries span two delays
// outlasts it by a margin a loaded machine keeps.
inline std::chrono::milliseconds refusalShortOfTwoDelays(std::chrono::steady_clock::time_point from) {
    return shortestReconnectDelay() * 8 / 5 -
           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
}

// Bytes of the given size in a pattern (a file's content to upload).
inline std::string patterned(std::size_t size, char seed = 'a') {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 7 + i / 251) % 23);
    return bytes;
}

// Every regular file below the folder, by path, with its bytes.
inline std::map<std::string, std::string> filesBelow(const std::string& folder) {
    std::map<std::string, std::string> files;
    std::vector<platform::DirectoryEntry> entries;
    if (!platform::listDirectory(folder, entries)) return files;
    for (const platform::DirectoryEntry& entry : entries) {
        const std::string path = folder + "/" + entry.name;
        if (entry.isDirectory) {
            for (auto& [below, bytes] : filesBelow(path)) files[below] = bytes;
        } else {
            files[path] = readFile(path);
        }
    }
    return files;
}

// One status report a listener heard.
struct HeardStatus {
    std::shared_ptr<TQMessage> message;
    int code = 0;
    std::string description;
    bool attachment = false;
    std::thread::id thread;
};

class RecordingChatListener : public TQChatManagerListener {
public:
    void onMessageStatusChanged(std::shared_ptr<TQMessage> message, std::shared_ptr<TQError> error) override {
        statuses.push({message, error ? error->mErrorCode : -1, error ? error->mDescription : "", false,
                       std::this_thread::get_id()});
    }
    void onMessageAttachmentsStatusChanged(std::shared_ptr<TQMessage> message,
                                           std::shared_ptr<TQError> error) override {
        statuses.push({message, error ? error->mErrorCode : -1, error ? error->mDescription : "", true,
                       std::this_thread::get_id()});
    }
    void onUpdateConversationList(const std::vector<std::shared_ptr<TQConversation>>& conversations) override {
        lists.push(conversations.size());
    }

    // The reports about one message.
    std::vector<HeardStatus> about(const std::shared_ptr<TQMessage>& message) const {
        std::vector<HeardStatus> out;
        for (const HeardStatus& s : statuses.snapshot())
            if (s.message == message) out.push_back(s);
        return out;
    }

    Recorder<HeardStatus> statuses;
    Recorder<std::size_t> lists;
};

// The connection events a listener heard: 0 for a connect, the code of
// each disconnect.
class RecordingConnections : public TQConnectionListener {
public:
    void onConnect() override { events.push(0); }
    void onDisconnect(std::shared_ptr<TQError> error) override { events.push(error ? error->mErrorCode : -1); }

    std::size_t disconnects() const {
        std::size_t n = 0;
        for (int code : events.snapshot()) n += code != 0 ? 1 : 0;
        return n;
    }

    Recorder<int> events;
};

// A callback that records what reached it; with `consume` its success and
// failure functions answer true, which keeps the listeners from hearing.
class RecordingCallback {
public:
    explicit RecordingCallback(bool consume = false) : mConsume(consume) {}

    std::shared_ptr<TQCallback> make() {
        return std::make_shared<TQCallback>(
            handle,
            [this] {
                successes.push(1);
                outcomes.push(0);
                return mConsume;
            },
            [this](std::shared_ptr<TQError> error) {
                // The text first: tests wait on the codes, then read the texts.
                failureTexts.push(error ? error->mDescription : "");
                failures.push(error ? error->mErrorCode : -1);
                outcomes.push(error ? error->mErrorCode : -1);
                return mConsume;
            },
            [this](int value) { progress.push(value); });
    }

    Recorder<int> successes;
    Recorder<int> failures;
    Recorder<std::string> failureTexts;
    Recorder<int> progress;
    // Every outcome in order: 0 for a success, a failure's code; a wait
    // for the first one ends with whichever comes.
    Recorder<int> outcomes;

private:
    bool mConsume;

public:
    // Last: goes first, so no call reaches the recorders once they go.
    TQCallbackObserverHandle handle;
};

inline std::shared_ptr<TQMessage> textMessage(const std::string& to, const std::string& text,
                                              TQMessage::TQChatType type = TQMessage::SINGLE) {
    return TQMessage::createSendMessage("", to, std::make_shared<TQTextMessageBody>(text), type);
}

// The same, reporting to the callback.
inline std::shared_ptr<TQMessage> textMessage(const std::string& to, const std::string& text,
                                              std::shared_ptr<TQCallback> callback,
                                              TQMessage::TQChatType type = TQMessage::SINGLE) {
    auto message = textMessage(to, text, type);
    message->setCallback(std::move(callback));
    return message;
}

class ChatTest : public ::testing::Test {
protected:
    // Logins need 0.05 or slower: 30 s waits become 1.5 s, 40 s ones 2 s.
    static constexpr double kScale = 0.05;

    void SetUp() override {
        scale.emplace(kScale);
        alice.emplace(service, "alice");
        alice->chat().addListener(&listener);
    }
    void TearDown() override {
        alice.reset();
        scale.reset();
    }

    void loginAlice() { ASSERT_EQ(alice->login(), 0); }
    // Posts to alice's connection worker: what WorkerHold holds and
    // ranQueuedTasks waits on.
    std::function<bool(std::function<void()>)> aliceConnectionWorker() {
        return [this](std::function<void()> task) {
            return alice->session().connection().postToConnectionWorker(std::move(task));
        };
    }
    TQChatManager& chat() { return alice->chat(); }
    LoopbackSyncServer& sync() { return service.sync(); }
    LocalHttpServer& http() { return service.http(); }

    // Alice's message rows as the file holds them, by id.
    std::map<std::string, SqlRow> storedRows() {
        RawDatabase raw(alice->workPath() + "/quorlinDB/alice.db");
        std::map<std::string, SqlRow> byId;
        for (SqlRow& row : raw.rows("SELECT msgid, status, servertime, conversation FROM message"))
            byId[row["msgid"].value_or("")] = row;
        return byId;
    }

    // The chat items alice sent, every try included.
    std::vector<ReceivedFrame> sentItems() { return sync().itemsOf("alice", pb::Meta::CHAT); }

    CoreLogCapture log;
    std::optional<quorlin::testing::ScopedTimeScale> scale;
    LocalService service;
    RecordingChatListener listener;
    std::optional<UserStack> alice;  // last: goes first
};

}  // namespace quorlin::test

#endif
