#ifndef QUORLIN_TEST_CHAT_RECEIVETESTSUPPORT_H
#define QUORLIN_TEST_CHAT_RECEIVETESTSUPPORT_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChatTestSupport.h"
#include "fixtures/LoopbackItems.h"
#include "messagebody.pb.h"

// What the receive and debug-command tests share: alice and bob logged in
// on the local service, a listener that records every receive call in
// order, and builders of the wire items the server delivers.
namespace quorlin::test {

// One receive call a listener heard.
struct HeardBatch {
    enum Kind { DELIVERED, READ, COMMANDS, MESSAGES };
    Kind kind;
    std::vector<std::shared_ptr<TQMessage>> messages;
    std::thread::id thread;

    std::string conversation() const { return messages.empty() ? std::string() : messages.front()->conversationId(); }
};

class ReceiveListener : public RecordingChatListener {
public:
    void onReceiveMessages(const std::vector<std::shared_ptr<TQMessage>>& messages) override {
        heard(HeardBatch::MESSAGES, messages);
    }
    void onReceiveCmdMessages(const std::vector<std::shared_ptr<TQMessage>>& messages) override {
        heard(HeardBatch::COMMANDS, messages);
    }
    void onReceiveHasReadAcks(const std::vector<std::shared_ptr<TQMessage>>& messages) override {
        heard(HeardBatch::READ, messages);
    }
    void onReceiveHasDeliveredAcks(const std::vector<std::shared_ptr<TQMessage>>& messages) override {
        heard(HeardBatch::DELIVERED, messages);
    }

    // The messages of every batch of that kind, in order.
    std::vector<std::shared_ptr<TQMessage>> all(HeardBatch::Kind kind) const {
        std::vector<std::shared_ptr<TQMessage>> out;
        for (const HeardBatch& batch : batches.snapshot())
            if (batch.kind == kind) out.insert(out.end(), batch.messages.begin(), batch.messages.end());
        return out;
    }
    // Waits until a batch of that kind holds a message with the id.
    bool waitForId(HeardBatch::Kind kind, const std::string& id) {
        return batches.waitUntil([&](const HeardBatch& batch) {
            if (batch.kind != kind) return false;
            for (const auto& message : batch.messages)
                if (message->msgId() == id) return true;
            return false;
        });
    }

    void onMessageAttachmentsStatusChanged(std::shared_ptr<TQMessage> message,
                                           std::shared_ptr<TQError> error) override {
        RecordingChatListener::onMessageAttachmentsStatusChanged(message, error);
        if (error && error->mErrorCode == 0) {
            std::lock_guard<std::mutex> lock(mMutex);
            const std::string id = message->msgId();
            fineReports.push(id + "#" + std::to_string(++mFineReports[id]));
        }
    }
    // Waits for the end of the message's download: after the report of its
    // start, the report of its outcome (both code 0 when it succeeded).
    bool waitForDownloaded(const std::string& id) {
        return fineReports.waitUntil([&](const std::string& e) { return e == id + "#2"; });
    }

    Recorder<std::string> fineReports;  // "<id>#<n>": the n-th code-0 attachment report
    Recorder<HeardBatch> batches;

private:
    std::mutex mMutex;
    std::map<std::string, int> mFineReports;

    void heard(HeardBatch::Kind kind, const std::vector<std::shared_ptr<TQMessage>>& messages) {
        batches.push({kind, messages, std::this_thread::get_id()});
    }
};

// A chat item as the server delivers it: Meta.from (the sender the server
// vouches for; "" leaves it out), Meta.to, and the body as given.
inline pb::Meta chatItem(std::uint64_t id, const pb::MessageBody& body, const pb::JID& metaFrom, const pb::JID& metaTo,
                         std::uint64_t timestamp = 1700000000000ULL) {
    pb::Meta meta = itemMeta(pb::Meta::CHAT, body, id, timestamp);
    if (!metaFrom.name().empty()) *meta.mutable_from() = metaFrom;
    *meta.mutable_to() = metaTo;
    return meta;
}

// A body of the chat type from `from` to `to` with no contents.
inline pb::MessageBody messageBody(pb::MessageBody::Type type, const pb::JID& from, const pb::JID& to) {
    pb::MessageBody body;
    body.set_chattype(type);
    *body.mutable_from() = from;
    *body.mutable_to() = to;
    return body;
}

inline void addText(pb::MessageBody& body, const std::string& text) {
    pb::MessageBody_Content* content = body.add_contents();
    content->set_contenttype(pb::MessageBody_Content::TEXT);
    content->set_text(text);
}

inline void addCommand(pb::MessageBody& body, const std::string& action) {
    pb::MessageBody_Content* content = body.add_contents();
    content->set_contenttype(pb::MessageBody_Content::COMMAND);
    content->set_action(action);
}

inline void addIntExt(pb::MessageBody& body, const std::string& key, std::int64_t value) {
    pb::KeyValue* ext = body.add_exts();
    ext->set_key(key);
    ext->set_type(pb::KeyValue::INT);
    ext->set_varint_value(value);
}

// An acknowledgement (READ_ACK or DELIVER_ACK) from `from` of the item id.
inline pb::MessageBody ackBody(pb::MessageBody::Type type, const pb::JID& from, const pb::JID& to,
                               std::uint64_t acked) {
    pb::MessageBody body = messageBody(type, from, to);
    body.set_ack_message_id(acked);
    return body;
}

// The id of the user's callback thread.
inline std::thread::id callbackThreadOf(UserStack& stack) { return stack.callbackThread(); }

class ReceiveTest : public ChatTest {
protected:
    void SetUp() override {
        ChatTest::SetUp();
        bob.emplace(service, "bob");
        bob->chat().addListener(&bobHeard);
        alice->chat().addListener(&aliceHeard);
        ASSERT_NO_FATAL_FAILURE(loginAlice());
        ASSERT_EQ(bob->login(), 0);
        // The login's unread request is answered before any test fills bob's
        // queue: answered later, it would start a paging of its own from
        // whatever part of the queue was there by then.
        ASSERT_TRUE(sync().waitForFrameOf("bob", [](const ReceivedFrame& f) { return f.isUnread(); }));
    }
    void TearDown() override {
        bob.reset();
        ChatTest::TearDown();
    }

    pb::JID user(const std::string& name) { return sync().names().user(name); }
    pb::JID group(const std::string& id) { return sync().names().group(id); }

    // A one-to-one text to bob whose sender the server vouches for.
    pb::Meta textTo(const std::string& to, std::uint64_t id, const std::string& from, const std::string& text) {
        pb::MessageBody body = messageBody(pb::MessageBody::CHAT, user(from), user(to));
        addText(body, text);
        return chatItem(id, body, user(from), user(to));
    }
    // A command from `from` to bob with the action.
    pb::Meta commandTo(const std::string& to, std::uint64_t id, const std::string& from, const std::string& action,
                       pb::MessageBody::Type type = pb::MessageBody::CHAT) {
        const pb::JID target = type == pb::MessageBody::CHAT ? user(to) : group(to);
        pb::MessageBody body = messageBody(type, user(from), target);
        addCommand(body, action);
        return chatItem(id, body, user(from), target);
    }

    // A text from carol to the group or chat room, as the server fans it out.
    pb::Meta groupText(std::uint64_t id, const std::string& to, pb::MessageBody::Type type = pb::MessageBody::GROUPCHAT) {
        pb::MessageBody body = messageBody(type, user("carol"), group(to));
        addText(body, "to the group");
        return chatItem(id, body, user("carol"), group(to));
    }

    // Delivers the items to bob as one page and waits until the last one (an
    // ordinary text, the marker) is announced and every callback queued with
    // it has run. A page is announced conversation by conversation in name
    // order, so the marker's conversation sorts after every other one.
    void deliverToBob(std::vector<pb::Meta> items, std::uint64_t markerId = 990001) {
        items.push_back(textTo("bob", markerId, kMarkerPeer, "marker"));
        ASSERT_TRUE(sync().pushItems("bob", items));
        ASSERT_TRUE(bobHeard.waitForId(HeardBatch::MESSAGES, std::to_string(markerId)));
        ASSERT_TRUE(bob->flushCallbacks());
    }

    static constexpr const char* kMarkerPeer = "zz-marker";

    ReceiveListener aliceHeard;
    ReceiveListener bobHeard;
    std::optional<UserStack> bob;
};

}  // namespace quorlin::test

#endif
