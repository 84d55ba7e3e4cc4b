// What the network sends bob stays within bounds on his side: one item
// brings a message of a few bodies and attributes, a slow listener holds
// back the paging of the service's queues and the pages it pushes unasked,
// unsolicited pongs coalesce, and received media queue a bounded number of
// thumbnail downloads. And an item is filed under the conversation of its
// sender.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ReceiveTestSupport.h"
#include "TQConnectionListener.h"
#include "fixtures/LocalHttpHold.h"
#include "store/TQMessageJson.h"

namespace quorlin::test {
namespace {

constexpr std::chrono::milliseconds kLongWait{60000};

std::shared_ptr<TQMessage> messageWithId(const std::vector<std::shared_ptr<TQMessage>>& messages, const std::string& id) {
    for (const auto& message : messages)
        if (message->msgId() == id) return message;
    return nullptr;
}

std::string textOf(const std::shared_ptr<TQMessageBody>& body) {
    return body && body->type() == TQMessageBody::TEXT ? static_cast<const TQTextMessageBody&>(*body).text() : "";
}

TEST_F(ReceiveTest, ItemOfManyContentsAndExtsKeepsItsFirstOnes) {
    constexpr int kContents = 5000;
    constexpr int kExts = 5000;
    pb::MessageBody body = messageBody(pb::MessageBody::CHAT, user("carol"), user("bob"));
    for (int i = 0; i < kContents; ++i) addText(body, "c" + std::to_string(i));
    for (int i = 0; i < kExts; ++i) addIntExt(body, "k" + std::to_string(100000 + i), i);
    ASSERT_NO_FATAL_FAILURE(deliverToBob({chatItem(9101, body, user("carol"), user("bob"))}));

    const auto got = messageWithId(bobHeard.all(HeardBatch::MESSAGES), "9101");
    ASSERT_TRUE(got);
    const auto bodies = got->bodies();
    ASSERT_EQ(bodies.size(), TQChatManager::kMaxReceivedBodies);
    for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(textOf(bodies[i]), "c" + std::to_string(i));
    const auto attributes = got->ext();
    EXPECT_EQ(attributes.size(), TQChatManager::kMaxReceivedAttributes);
    int first = -1;
    EXPECT_TRUE(got->getAttribute("k100000", first));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(log.count("received message 9101: kept the first " + std::to_string(TQChatManager::kMaxReceivedBodies) +
                        " bodies, dropped " + std::to_string(kContents - TQChatManager::kMaxReceivedBodies)),
              1u);
    EXPECT_EQ(log.count("received message 9101: kept the first " +
                        std::to_string(TQChatManager::kMaxReceivedAttributes) + " attributes, dropped " +
                        std::to_string(kExts - TQChatManager::kMaxReceivedAttributes)),
              1u);

    // The stored row holds what was kept: a load after a restart gets no more.
    const auto rows = RawDatabase(bob->workPath() + "/quorlinDB/bob.db").rows("SELECT msgbody FROM message WHERE msgid = '9101'");
    ASSERT_EQ(rows.size(), 1u);
    const auto stored = messageFromJson(rows[0].at("msgbody").value_or(""));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->bodies().size(), TQChatManager::kMaxReceivedBodies);
    EXPECT_EQ(stored->ext().size(), TQChatManager::kMaxReceivedAttributes);
}

// Meta.from names the sender; the body's `to` cannot move the item into
// another conversation of bob's.
TEST_F(ReceiveTest, OneToOneItemIsFiledUnderItsSender) {
    pb::MessageBody body = messageBody(pb::MessageBody::CHAT, user("mallory"), user("carol"));
    addText(body, "as if from carol's conversation");
    ASSERT_NO_FATAL_FAILURE(deliverToBob({chatItem(9201, body, user("mallory"), user("bob"))}));
    const auto got = messageWithId(bobHeard.all(HeardBatch::MESSAGES), "9201");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->from(), "mallory");
    EXPECT_EQ(got->to(), "bob");
    EXPECT_EQ(got->conversationId(), "mallory");
    EXPECT_FALSE(bob->chat().getConversation("carol", TQConversation::CHAT, false));
    const auto mallory = bob->chat().getConversation("mallory", TQConversation::CHAT, false);
    ASSERT_TRUE(mallory);
    EXPECT_EQ(mallory->messagesCount(), 1);
    EXPECT_EQ(bob->database().loadMessage("9201")->conversationId(), "mallory");
}

// Blocks in its first receive call until the test lets it go.
class SlowListener : public TQChatManagerListener {
public:
    void onReceiveMessages(const std::vector<std::shared_ptr<TQMessage>>&) override {
        if (entered.raised()) return;
        entered.notify();
        release.wait(kLongWait);
    }
    Signal entered;
    Signal release;
};

// Bob hears the texts first .. first + count - 1, each once and in order.
void expectHeardInOrder(UserStack& bob, ReceiveListener& heard, std::uint64_t first, std::size_t count) {
    const std::string last = std::to_string(first + count - 1);
    ASSERT_TRUE(heard.batches.waitUntil(
        [&](const HeardBatch& batch) { return !batch.messages.empty() && batch.messages.back()->msgId() == last; },
        kLongWait));
    ASSERT_TRUE(bob.flushCallbacks());
    std::vector<std::string> ids;
    for (const auto& message : heard.all(HeardBatch::MESSAGES)) ids.push_back(message->msgId());
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < count; ++i) expected.push_back(std::to_string(first + i));
    EXPECT_EQ(ids, expected);
}

// The service holds more than the listeners take in: the client stops
// asking for pages while received messages wait for the listeners, and goes
// on, in order, once they caught up.
TEST_F(ReceiveTest, SlowListenerHoldsBackThePagingOfTheQueue) {
    constexpr std::size_t kPageSize = 50;
    constexpr std::size_t kPages = 40;
    constexpr std::size_t kItems = kPageSize * kPages;
    static_assert(kItems > TQChatManager::kMaxWaitingMessages + 10 * kPageSize, "the bound is passed early");
    SlowListener slow;
    bob->chat().addListener(&slow);
    // Let go and removed on every way out of the test.
    const std::shared_ptr<void> removal(nullptr, [&](std::nullptr_t) {
        slow.release.notify();
        bob->chat().removeListener(&slow);
    });
    sync().setPageSize(kPageSize);
    for (std::size_t i = 0; i < kItems; ++i)
        sync().inject("bob", textTo("bob", 20001 + i, "carol", "page " + std::to_string(i / kPageSize)),
                      std::nullopt, i + 1 == kItems);

    ASSERT_TRUE(slow.entered.wait());
    const bool held = log.waitFor("reading and paging held back");
    const std::size_t pagesWhileHeld = sync().counters().pages;
    slow.release.notify();
    ASSERT_TRUE(held);
    EXPECT_LT(pagesWhileHeld, kPages);
    EXPECT_LE(pagesWhileHeld * kPageSize, TQChatManager::kMaxWaitingMessages + 2 * kPageSize);

    ASSERT_NO_FATAL_FAILURE(expectHeardInOrder(*bob, bobHeard, 20001, kItems));
    EXPECT_EQ(sync().counters().pages, kPages);
    EXPECT_GE(log.count("reading and paging go on"), 1u);
}

// Pages the service pushes unasked, far more than the listeners take in:
// once what waits for the listeners passes its bound the client reads
// nothing more of the connection, so the transport holds the service back;
// once the listener is let go every item is heard once, in order.
TEST_F(ReceiveTest, SlowListenerHoldsBackPagesPushedUnasked) {
    constexpr std::size_t kPageSize = 50;
    constexpr std::size_t kPages = 100;
    constexpr std::size_t kItems = kPageSize * kPages;
    static_assert(kItems > 4 * TQChatManager::kMaxWaitingMessages, "the bound is passed early");
    // Each page longer than one read of the connection, so that one read
    // completes a page at most.
    const std::string filler(400, 'p');
    SlowListener slow;
    bob->chat().addListener(&slow);
    const std::shared_ptr<void> removal(nullptr, [&](std::nullptr_t) {
        slow.release.notify();
        bob->chat().removeListener(&slow);
    });
    for (std::size_t page = 0; page < kPages; ++page) {
        std::vector<pb::Meta> items;
        for (std::size_t i = 0; i < kPageSize; ++i)
            items.push_back(textTo("bob", 30001 + page * kPageSize + i, "carol", filler));
        ASSERT_TRUE(sync().pushItems("bob", items));
    }

    // A page (of one conversation) is one task of the callback thread: the
    // one the listener holds and those queued behind it.
    const auto waiting = [&] { return static_cast<std::size_t>(bob->session().connection().callbackQueue()->taskCount()); };
    constexpr std::size_t kMostWaiting = TQChatManager::kMaxWaitingMessages / kPageSize + 1;
    ASSERT_TRUE(slow.entered.wait());
    const bool held = log.waitFor("reading and paging held back");
    const std::size_t waitingWhileHeld = waiting();
    slow.release.notify();
    EXPECT_TRUE(held);
    EXPECT_LE(waitingWhileHeld, kMostWaiting);

    ASSERT_NO_FATAL_FAILURE(expectHeardInOrder(*bob, bobHeard, 30001, kItems));
    EXPECT_GE(log.count("reading and paging go on"), 1u);
}

class PongCounter : public TQConnectionListener {
public:
    void onConnect() override {}
    void onDisconnect(std::shared_ptr<TQError>) override {}
    void onPong() override { pongs.push(1); }
    Recorder<int> pongs;
};

// Pongs nobody asked for, while the callback thread is busy, reach the
// connection listeners as one round; a round dropped unrun (a logout clears
// the callback queue) leaves the next pongs to be told.
TEST_F(ReceiveTest, UnsolicitedPongsBehindABusyCallbackThreadCoalesce) {
    PongCounter counter;
    bob->session().connection().addConnectionListener(&counter);
    const std::shared_ptr<void> removal(
        nullptr, [&](std::nullptr_t) { bob->session().connection().removeConnectionListener(&counter); });
    bob->configs().setRequireDeliveryAck(true);
    ASSERT_TRUE(bob->flushCallbacks());
    // Holds the callback thread while the pongs and a text behind them come
    // (once the service has the text's acknowledgement, every pong before it
    // was handled). Returns the hold to release, null on failure; once let
    // go, the holding task drops what queued behind it when asked to, then
    // raises `held`.
    std::uint64_t texts = 0;
    auto held = std::make_shared<Signal>();
    const auto pongsBehindABusyThread = [&](int count, bool dropQueued) -> std::shared_ptr<Signal> {
        const auto hold = std::make_shared<Signal>();
        const auto holding = std::make_shared<Signal>();
        const auto queue = bob->session().connection().callbackQueue();
        held = std::make_shared<Signal>();
        queue->addTask([hold, holding, dropQueued, queue, end = held] {
            holding->notify();
            hold->wait();
            if (dropQueued) queue->clearTasks();
            end->notify();
        });
        std::string pongs;
        for (int i = 0; i < count; ++i) pongs += pong();
        ++texts;
        const bool handled = holding->wait() && sync().push("bob", pongs) &&
                             sync().pushItems("bob", {textTo("bob", 9300 + texts, "carol", "after the pongs")}) &&
                             sync().waitForItems("bob", pb::Meta::CHAT, texts);
        if (handled) return hold;
        hold->notify();
        return nullptr;
    };

    std::size_t before = counter.pongs.size();
    std::shared_ptr<Signal> hold = pongsBehindABusyThread(500, false);
    ASSERT_TRUE(hold);
    hold->notify();
    ASSERT_TRUE(bob->flushCallbacks());
    EXPECT_GE(counter.pongs.size() - before, 1u);
    EXPECT_LE(counter.pongs.size() - before, 2u);

    hold = pongsBehindABusyThread(3, true);
    ASSERT_TRUE(hold);
    hold->notify();
    ASSERT_TRUE(held->wait());
    before = counter.pongs.size();
    ASSERT_TRUE(sync().push("bob", pong()));
    EXPECT_TRUE(counter.pongs.waitFor(before + 1));
}

// An image of carol's whose thumbnail comes from the chat file store.
pb::Meta imageFromCarol(LocalHttpServer& http, std::uint64_t id, const pb::JID& carol, const pb::JID& bob) {
    pb::MessageBody body = messageBody(pb::MessageBody::CHAT, carol, bob);
    pb::MessageBody_Content* content = body.add_contents();
    content->set_contenttype(pb::MessageBody_Content::IMAGE);
    content->set_remotepath(http.url("/org/app/chatfiles/f" + std::to_string(id)));
    content->set_secretkey("s");
    content->set_displayname("p.png");
    return chatItem(id, body, carol, bob);
}

// Behind stalled transfers a flood of received images queues a bounded
// number of thumbnail downloads; the others are dropped with a count and
// stay PENDING, for the application to ask for.
TEST_F(ReceiveTest, ThumbnailDownloadsOfAFloodOfReceivedMediaAreBounded) {
    constexpr std::size_t kFlood = 100;
    static_assert(kFlood > TQChatManager::kMaxQueuedReceiptDownloads, "the flood passes the bound");
    HeldRoute held(http(), "GET", "/{org}/{app}/chatfiles/{id}", HttpReply::bytes(200, "thumb"));
    // Both download workers busy first.
    ASSERT_NO_FATAL_FAILURE(deliverToBob({imageFromCarol(http(), 9401, user("carol"), user("bob")),
                                          imageFromCarol(http(), 9402, user("carol"), user("bob"))}));
    ASSERT_TRUE(held.waitForArrivals(2));

    std::vector<pb::Meta> flood;
    for (std::size_t i = 0; i < kFlood; ++i)
        flood.push_back(imageFromCarol(http(), 9501 + i, user("carol"), user("bob")));
    ASSERT_NO_FATAL_FAILURE(deliverToBob(flood, 990002));
    const std::size_t dropped = kFlood - TQChatManager::kMaxQueuedReceiptDownloads;
    EXPECT_EQ(log.count("thumbnail downloads of received messages dropped: " + std::to_string(dropped) + " (" +
                        std::to_string(dropped) + " so far)"),
              1u);

    held.release();
    const std::size_t fetched = 2 + TQChatManager::kMaxQueuedReceiptDownloads;
    const std::string last = std::to_string(9500 + TQChatManager::kMaxQueuedReceiptDownloads);
    ASSERT_TRUE(bobHeard.waitForDownloaded(last));
    ASSERT_TRUE(held.waitForArrivals(fetched));
    const auto heard = bobHeard.all(HeardBatch::MESSAGES);
    for (std::size_t i = 0; i < kFlood; ++i) {
        const auto message = messageWithId(heard, std::to_string(9501 + i));
        ASSERT_TRUE(message);
        const auto& image = static_cast<const TQImageMessageBody&>(*message->bodies().at(0));
        if (i >= TQChatManager::kMaxQueuedReceiptDownloads) {
            EXPECT_EQ(image.thumbnailDownloadStatus(), TQFileMessageBody::PENDING) << i;
        }
    }
    EXPECT_EQ(held.arrivals().size(), fetched);

    // A dropped one's thumbnail is the application's to ask for.
    const auto droppedOne = messageWithId(heard, std::to_string(9500 + kFlood));
    RecordingCallback callback;
    droppedOne->setCallback(callback.make());
    bob->chat().downloadMessageThumbnail(droppedOne);
    ASSERT_TRUE(callback.successes.waitFor(1));
    EXPECT_EQ(static_cast<const TQImageMessageBody&>(*droppedOne->bodies().at(0)).thumbnailDownloadStatus(),
              TQFileMessageBody::SUCCESS);
}

}  // namespace
}  // namespace quorlin::test
