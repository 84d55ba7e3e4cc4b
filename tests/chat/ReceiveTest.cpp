// Receiving: items from the loopback sync server become stored messages,
// acknowledgements and commands, announced per conversation on the callback
// thread; repeats, spoofed senders and groups the user is not in.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ReceiveTestSupport.h"
#include "chat/TQAttachmentFiles.h"
#include "chat/TQPendingArrivals.h"
#include "fixtures/LocalHttpGroups.h"
#include "store/TQChatroomPrivate.h"
#include "store/TQGroupPrivate.h"
#include "statisticsbody.pb.h"

namespace quorlin::test {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kThreeSendTries{30000};

std::shared_ptr<TQMessage> withId(const std::vector<std::shared_ptr<TQMessage>>& messages, const std::string& id) {
    for (const auto& message : messages)
        if (message->msgId() == id) return message;
    return nullptr;
}

std::vector<std::string> conversationsOf(const std::vector<HeardBatch>& batches) {
    std::vector<std::string> out;
    for (const HeardBatch& batch : batches) out.push_back(batch.conversation());
    return out;
}

TEST_F(ReceiveTest, TextImageAndVoiceReachBobWithTheirFilesAckedAndCountedOnce) {
    bob->configs().setRequireDeliveryAck(true);
    const std::string imagePath = alice->workPath() + "/photo.jpg";
    const std::string voicePath = alice->workPath() + "/hello.amr";
    writeFile(imagePath, patterned(3000, 'i'));
    writeFile(voicePath, patterned(1200, 'v'));
    auto imageBody = std::make_shared<TQImageMessageBody>(imagePath, "");
    imageBody->setDisplayName("photo.jpg");
    auto voiceBody = std::make_shared<TQVoiceMessageBody>(voicePath, 3);
    voiceBody->setDisplayName("hello.amr");

    RecordingCallback sent;
    const std::vector<std::shared_ptr<TQMessage>> messages = {
        textMessage("bob", "hello bob", sent.make()),
        TQMessage::createSendMessage("", "bob", imageBody, TQMessage::SINGLE),
        TQMessage::createSendMessage("", "bob", voiceBody, TQMessage::SINGLE)};
    messages[1]->setCallback(sent.make());
    messages[2]->setCallback(sent.make());
    for (const auto& message : messages) chat().sendMessage(message);
    ASSERT_TRUE(sent.successes.waitFor(3, kThreeSendTries));

    const std::thread::id bobCallbacks = callbackThreadOf(*bob);
    for (const auto& message : messages) ASSERT_TRUE(bobHeard.waitForId(HeardBatch::MESSAGES, message->msgId()));
    for (const HeardBatch& batch : bobHeard.batches.snapshot()) EXPECT_EQ(batch.thread, bobCallbacks);
    const auto heard = bobHeard.all(HeardBatch::MESSAGES);
    ASSERT_EQ(heard.size(), 3u);
    for (const auto& message : messages) {
        const auto got = withId(heard, message->msgId());
        ASSERT_TRUE(got);
        EXPECT_EQ(got->from(), "alice");
        EXPECT_EQ(got->conversationId(), "alice");
        EXPECT_EQ(got->msgDirection(), TQMessage::RECEIVE);
        EXPECT_EQ(got->timestamp(), message->timestamp());
        ASSERT_EQ(got->bodies().size(), 1u);
        EXPECT_EQ(got->bodies()[0]->type(), message->bodies()[0]->type());
    }
    EXPECT_EQ(static_cast<const TQTextMessageBody&>(*withId(heard, messages[0]->msgId())->bodies()[0]).text(),
              "hello bob");
    const auto& voiceGot = static_cast<const TQVoiceMessageBody&>(*withId(heard, messages[2]->msgId())->bodies()[0]);
    EXPECT_EQ(voiceGot.duration(), 3);
    EXPECT_EQ(voiceGot.remotePath(), voiceBody->remotePath());

    // The image's thumbnail and the voice file itself, with the served bytes.
    ASSERT_TRUE(bobHeard.waitForDownloaded(messages[1]->msgId()));
    ASSERT_TRUE(bobHeard.waitForDownloaded(messages[2]->msgId()));
    const std::string imageUuid = attachments::remoteFileName(imageBody->remotePath());
    const std::string voiceUuid = attachments::remoteFileName(voiceBody->remotePath());
    const std::string folder = bob->downloadFolder() + "/alice/";
    EXPECT_EQ(readFile(folder + "thumb_" + imageUuid), http().chatFile(imageUuid)->thumbnail);
    EXPECT_EQ(readFile(folder + voiceUuid + ".amr"), patterned(1200, 'v'));

    auto conversation = bob->chat().getConversation("alice", TQConversation::CHAT, false);
    ASSERT_TRUE(conversation);
    EXPECT_EQ(conversation->unreadMessagesCount(), 3);
    EXPECT_EQ(conversation->messagesCount(), 3);

    // Bob's delivery acknowledgements reach alice's listener.
    for (const auto& message : messages) ASSERT_TRUE(aliceHeard.waitForId(HeardBatch::DELIVERED, message->msgId()));
    for (const auto& message : messages) EXPECT_TRUE(message->isDeliverAcked());

    // The last page again: nothing announced, no count changes.
    ASSERT_TRUE(sync().redeliverPage("bob"));
    ASSERT_NO_FATAL_FAILURE(deliverToBob({}));
    EXPECT_EQ(bobHeard.all(HeardBatch::MESSAGES).size(), 4u);  // the three and the marker
    EXPECT_EQ(conversation->unreadMessagesCount(), 3);
    EXPECT_EQ(conversation->messagesCount(), 3);
}

TEST_F(ReceiveTest, OnePageIsAnnouncedAcksThenCommandsThenMessagesByConversation) {
    RecordingCallback sent;
    auto first = textMessage("a", "one", sent.make());
    auto second = textMessage("a", "two", sent.make());
    bob->chat().sendMessage(first);
    bob->chat().sendMessage(second);
    ASSERT_TRUE(sent.successes.waitFor(2, kThreeSendTries));
    const auto idOf = [](const std::shared_ptr<TQMessage>& m) { return static_cast<std::uint64_t>(std::stoull(m->msgId())); };

    ASSERT_NO_FATAL_FAILURE(deliverToBob({
        textTo("bob", 5101, "c", "to c"),
        chatItem(5102, ackBody(pb::MessageBody::DELIVER_ACK, user("a"), user("bob"), idOf(first)), user("a"), user("bob")),
        commandTo("bob", 5103, "z", "ring"),
        commandTo("bob", 5103, "z", "ring"),  // a repeat
        // Only the peer a message went to acknowledges it.
        chatItem(5104, ackBody(pb::MessageBody::READ_ACK, user("mallory"), user("bob"), idOf(first)), user("mallory"),
                 user("bob")),
        textTo("bob", 5105, "a", "to a"),
        chatItem(5106, ackBody(pb::MessageBody::READ_ACK, user("a"), user("bob"), idOf(second)), user("a"), user("bob")),
        textTo("bob", 5107, "b", "to b"),
    }));

    const std::vector<HeardBatch> batches = bobHeard.batches.snapshot();
    std::vector<HeardBatch::Kind> kinds;
    for (const HeardBatch& batch : batches) kinds.push_back(batch.kind);
    EXPECT_EQ(kinds, (std::vector<HeardBatch::Kind>{HeardBatch::DELIVERED, HeardBatch::READ, HeardBatch::COMMANDS,
                                                      HeardBatch::MESSAGES, HeardBatch::MESSAGES, HeardBatch::MESSAGES,
                                                      HeardBatch::MESSAGES}));
    EXPECT_EQ(conversationsOf(batches), (std::vector<std::string>{"a", "a", "z", "a", "b", "c", kMarkerPeer}));
    EXPECT_EQ(bobHeard.all(HeardBatch::COMMANDS).size(), 1u);
    const std::thread::id bobCallbacks = callbackThreadOf(*bob);
    for (const HeardBatch& batch : batches) EXPECT_EQ(batch.thread, bobCallbacks);

    EXPECT_TRUE(first->isDeliverAcked());
    EXPECT_FALSE(first->isReadAcked());
    EXPECT_TRUE(second->isReadAcked());
    // The command is announced, never stored, and touches no conversation.
    EXPECT_FALSE(bob->database().messageExists("5103"));
    EXPECT_FALSE(bob->chat().getConversation("z", TQConversation::CHAT, false));
    EXPECT_TRUE(bob->database().messageExists("5105"));
}

TEST_F(ReceiveTest, OneToOneSenderIsTheOneTheServerNames) {
    struct Case {
        std::uint64_t id;
        std::string metaFrom;  // "" : the server names none
        std::string bodyFrom;
        std::string to;
        std::string from;  // as received
        std::string conversation;
        TQMessage::TQMessageDirection direction;
    };
    const std::vector<Case> cases = {
        {5201, "carol", "admin", "bob", "carol", "carol", TQMessage::RECEIVE},
        {5202, "carol", "bob", "bob", "carol", "carol", TQMessage::RECEIVE},
        {5203, "", "dave", "bob", "dave", "dave", TQMessage::RECEIVE},
        // Sent by bob from another device (names compared lower-cased).
        {5204, "Bob", "Bob", "erin", "Bob", "erin", TQMessage::SEND},
        {5205, "bob", "bob", "BOB", "bob", "bob", TQMessage::SEND},
    };
    std::vector<pb::Meta> items;
    for (const Case& c : cases) {
        pb::MessageBody body = messageBody(pb::MessageBody::CHAT, user(c.bodyFrom), user(c.to));
        addText(body, "who");
        items.push_back(chatItem(c.id, body, c.metaFrom.empty() ? pb::JID() : user(c.metaFrom), user(c.to)));
    }
    ASSERT_NO_FATAL_FAILURE(deliverToBob(items));
    const auto heard = bobHeard.all(HeardBatch::MESSAGES);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const auto got = withId(heard, std::to_string(c.id));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->from(), c.from);
        EXPECT_EQ(got->conversationId(), c.conversation);
        EXPECT_EQ(got->msgDirection(), c.direction);
        EXPECT_EQ(got->isRead(), c.direction == TQMessage::SEND);
    }
    EXPECT_EQ(log.count("sender admin replaced by carol"), 1u);
}

// The group manager as the receive side sees it.
class FakeGroups : public TQGroupLookup {
public:
    std::shared_ptr<TQGroup> lookupGroup(const TQLoginRef& login, const std::string& groupId,
                                         TQError& error) override {
        asked.push(groupId);
        const auto it = members.find(groupId);
        if (it == members.end() || !TQLogin::isCurrent(login)) {
            error.mErrorCode = TQError::GROUP_NOT_EXIST;
            return nullptr;
        }
        auto group = TQGroupPrivate::makeGroup(groupId);
        const auto fields = TQGroupPrivate::of(*group).locked();
        fields->owner = "owner";
        fields->members.assign(it->second);
        return group;
    }
    bool saveMyGroup(const TQLoginRef& login, const std::shared_ptr<TQGroup>& group) override {
        if (!TQLogin::isCurrent(login)) return false;
        saved.push(group->groupId());
        return true;
    }

    std::map<std::string, std::vector<std::string>> members;
    Recorder<std::string> asked;
    Recorder<std::string> saved;
};

TEST_F(ReceiveTest, GroupsAndRoomsTheUserIsNotInStayQuiet) {
    FakeGroups groups;
    groups.members = {{"g-in", {"carol", "bob"}}, {"g-out", {"carol"}}};
    bob->chat().setGroupManager(&groups);
    bob->chat().onUpdateMyGroupList({TQGroupPrivate::makeGroup("g-known")});
    bob->chat().onUpdateMyChatroomList({TQChatroomPrivate::makeChatroom("r-joined")});
    http().putChatFile("u-thumb", ChatFile{"image bytes", "s3cret-share", "thumb bytes"});

    pb::MessageBody image = messageBody(pb::MessageBody::GROUPCHAT, user("carol"), group("g-out"));
    pb::MessageBody_Content* content = image.add_contents();
    content->set_contenttype(pb::MessageBody_Content::IMAGE);
    content->set_remotepath(http().url("/org/app/chatfiles/u-thumb"));
    content->set_secretkey("s3cret-share");
    content->set_displayname("p.png");

    ASSERT_NO_FATAL_FAILURE(deliverToBob({
        groupText(5301, "r-out", pb::MessageBody::CHATROOM),
        groupText(5302, "g-in", pb::MessageBody::GROUPCHAT),
        chatItem(5303, image, user("carol"), group("g-out")),
        groupText(5304, "g-known", pb::MessageBody::GROUPCHAT),
        groupText(5305, "r-joined", pb::MessageBody::GROUPCHAT),
        groupText(5302, "g-in", pb::MessageBody::GROUPCHAT),  // a repeat
    }));

    std::vector<std::string> announced;
    for (const auto& message : bobHeard.all(HeardBatch::MESSAGES)) announced.push_back(message->msgId());
    EXPECT_EQ(announced, (std::vector<std::string>{"5302", "5304", "5305", "990001"}));
    for (const char* id : {"5301", "5302", "5303", "5304", "5305"}) EXPECT_TRUE(bob->database().messageExists(id)) << id;
    EXPECT_EQ(groups.saved.snapshot(), std::vector<std::string>{"g-in"});
    const auto asked = groups.asked.snapshot();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "g-known"), 0);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "r-joined"), 0);
    // A joined room's item is the room's, in memory and in the store.
    EXPECT_EQ(bob->database().loadMessage("5305")->chatType(), TQMessage::CHATROOM);
    EXPECT_TRUE(bob->chat().getConversation("r-joined", TQConversation::CHATROOM, false));
    EXPECT_FALSE(bob->chat().getConversation("r-out", TQConversation::CHATROOM, false));
    EXPECT_FALSE(bob->chat().getConversation("g-out", TQConversation::GROUPCHAT, false));

    // The silent image's thumbnail is fetched all the same, unreported.
    EXPECT_TRUE(http().waitForRequest([](const RecordedRequest& r) {
        return r.route == "/{org}/{app}/chatfiles/{id}" && r.routeParam("id") == "u-thumb" &&
               r.header("thumbnail") == "true";
    }));
    EXPECT_TRUE(bob->flushCallbacks());
    for (const HeardStatus& s : bobHeard.statuses.snapshot()) EXPECT_NE(s.message->msgId(), "5303");
    bob->chat().setGroupManager(&bob->groups());
}

TEST_F(ReceiveTest, UnknownGroupThatListsBobIsSavedByTheGroupManagerAndAnnounced) {
    GroupRoutes routes(http());
    GroupDetails joined;
    joined.id = "g-new";
    joined.owner = "carol";
    joined.members = {"carol", "bob"};
    routes.putGroup(joined);
    GroupDetails other;
    other.id = "g-other";
    other.owner = "carol";
    other.members = {"carol", "dave"};
    routes.putGroup(other);

    ASSERT_NO_FATAL_FAILURE(deliverToBob({groupText(5501, "g-new"), groupText(5502, "g-other"),
                                          groupText(5503, "g-missing")}));
    std::vector<std::string> announced;
    for (const auto& message : bobHeard.all(HeardBatch::MESSAGES)) announced.push_back(message->msgId());
    EXPECT_EQ(announced, (std::vector<std::string>{"5501", "990001"}));
    for (const char* id : {"5501", "5502", "5503"}) EXPECT_TRUE(bob->database().messageExists(id)) << id;
    EXPECT_TRUE(bob->groups().myGroupById("g-new"));
    EXPECT_FALSE(bob->groups().myGroupById("g-other"));
    EXPECT_TRUE(bob->chat().getConversation("g-new", TQConversation::GROUPCHAT, false));

    // The group list reached the chat manager: the next item needs no lookup.
    const std::size_t lookups = http().requestsTo(GroupRoutes::kGroup).size();
    ASSERT_NO_FATAL_FAILURE(deliverToBob({groupText(5504, "g-new")}, 990002));
    EXPECT_TRUE(bobHeard.waitForId(HeardBatch::MESSAGES, "5504"));
    EXPECT_EQ(http().requestsTo(GroupRoutes::kGroup).size(), lookups);
}

TEST_F(ReceiveTest, UnsafeConversationIdIsStoredAndAnnouncedWithoutLocalPaths) {
    pb::MessageBody body = messageBody(pb::MessageBody::CHAT, user(".."), user("bob"));
    pb::MessageBody_Content* content = body.add_contents();
    content->set_contenttype(pb::MessageBody_Content::FILE);
    content->set_remotepath(http().url("/org/app/chatfiles/u-file"));
    content->set_displayname("a.txt");
    ASSERT_NO_FATAL_FAILURE(deliverToBob({chatItem(5401, body, user(".."), user("bob"))}));
    const auto got = withId(bobHeard.all(HeardBatch::MESSAGES), "5401");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->conversationId(), "..");
    EXPECT_EQ(static_cast<const TQFileMessageBody&>(*got->bodies()[0]).localPath(), "");
    EXPECT_TRUE(bob->database().messageExists("5401"));
    EXPECT_TRUE(filesBelow(bob->downloadFolder()).empty());
}

// A service may take the request for the next page as the confirmation of
// the page before it and drop that page: by then the page must be in bob's
// store, or a process that dies in between loses it for good.
TEST_F(ReceiveTest, EachPageIsStoredBeforeTheNextIsAskedFor) {
    constexpr std::size_t kPageSize = 20;
    constexpr std::size_t kPages = 5;
    sync().setDelivery(LoopbackRouter::Delivery::OnConfirm);
    sync().setPageSize(kPageSize);
    // One entry per continuation: what it confirms, and which of those ids
    // the store lacked when it arrived.
    auto checks = std::make_shared<Recorder<std::string>>();
    sync().setContinuationHook([checks, file = bob->workPath() + "/quorlinDB/bob.db"](
                                   const std::string& user, const pb::JID&, std::uint64_t,
                                   const std::vector<pb::Meta>& confirmed) {
        if (user != "bob") return;
        RawDatabase store(file);
        sqlite3_busy_timeout(store.handle(), 10000);
        std::set<std::string> stored;
        for (SqlRow& row : store.rows("SELECT msgid FROM message")) stored.insert(row["msgid"].value_or(""));
        std::string missing;
        for (const pb::Meta& item : confirmed)
            if (stored.count(std::to_string(item.id())) == 0) missing += " " + std::to_string(item.id());
        checks->push(std::to_string(confirmed.size()) + " confirmed, missing:" + missing);
    });
    // Queued silently; the notice with the last starts the paging.
    const std::size_t items = kPageSize * kPages;
    for (std::size_t i = 0; i < items; ++i)
        sync().inject("bob", textTo("bob", 6001 + i, "carol", "page " + std::to_string(i / kPageSize)), std::nullopt,
                      i + 1 == items);

    // The last page is confirmed too; the hook has run before each answer.
    ASSERT_TRUE(sync().waitForCounters([&](const SyncServerCounters& c) { return c.delivered >= items; }));
    // Pages hold up to kPageSize items; how the items fall into pages
    // depends on when bob's first sync meets the injection, what matters is
    // that no confirmed item was missing from the store.
    std::size_t confirmed = 0;
    for (const std::string& check : checks->snapshot()) {
        const std::size_t count = std::stoul(check);
        EXPECT_LE(count, kPageSize) << check;
        EXPECT_EQ(check, std::to_string(count) + " confirmed, missing:");
        confirmed += count;
    }
    EXPECT_EQ(confirmed, items);
    for (std::size_t i = 0; i < items; ++i) EXPECT_TRUE(bob->database().messageExists(std::to_string(6001 + i)));
    sync().setContinuationHook(nullptr);
}

// The acknowledgement of alice's message and bob's read acknowledgement of
// it (naming the server's id) come in one read: the read acknowledgement
// finds the message under that id and marks it, in memory and in the store.
TEST_F(ReceiveTest, AReadAcknowledgementReadWithTheAcknowledgementOfItsMessageApplies) {
    constexpr std::uint64_t kServerId = 5551001;
    const pb::JID aliceJid = user("alice");
    sync().setResponder([&](const ReceivedFrame& frame) -> LoopbackSyncServer::Reply {
        if (!frame.isChat() || frame.user != "alice") return std::nullopt;
        const pb::Meta read = chatItem(5551002, ackBody(pb::MessageBody::READ_ACK, user("bob"), aliceJid, kServerId),
                                       user("bob"), aliceJid);
        return std::vector<std::string>{acknowledgement(frame.sync.meta().id(), okStatus(), kServerId),
                                        syncPage(aliceJid, {read}, 0, true)};
    });
    RecordingCallback callback;
    auto message = textMessage("bob", "read at once", callback.make());
    chat().sendMessage(message);
    ASSERT_TRUE(aliceHeard.waitForId(HeardBatch::READ, std::to_string(kServerId)));
    sync().setResponder(nullptr);
    ASSERT_TRUE(callback.successes.waitFor(1));
    EXPECT_EQ(message->msgId(), std::to_string(kServerId));
    EXPECT_TRUE(message->isReadAcked());
    RawDatabase raw(alice->workPath() + "/quorlinDB/alice.db");
    const std::vector<SqlRow> rows =
        raw.rows("SELECT status, isacked FROM message WHERE msgid = '" + std::to_string(kServerId) + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("status"), "2");
    EXPECT_EQ(rows[0].at("isacked"), "1");
}

// A page that reaches bob once his login ended (the logout's first step; his
// connection is still up) is stored by nobody, so it must not be confirmed
// either: a service that takes the request for the next page as the
// confirmation would drop it, and bob's next login would never get it.
TEST_F(ReceiveTest, APageThatCameOnceTheLoginEndedIsNotConfirmed) {
    sync().setDelivery(LoopbackRouter::Delivery::OnConfirm);
    auto served = std::make_shared<Recorder<std::string>>();
    sync().setPageHook([served](const std::string& user, const pb::JID& queue, std::size_t) {
        served->push(user + " " + queue.name());
    });
    const TQLoginRef login = bob->session().currentLogin();
    ASSERT_TRUE(login);
    login->end();
    sync().inject("bob", textTo("bob", 7101, "carol", "kept"));
    ASSERT_TRUE(served->waitFor(1));
    // Frames are handled in order: once bob asks for the queue of a notice
    // that followed the page, he is done with the page, and any request
    // confirming it came before.
    const pb::JID later = group("g-later");
    sync().inject("bob", textTo("bob", 7102, "carol", "later"), later);
    ASSERT_TRUE(sync().waitForFrameOf("bob", [&](const ReceivedFrame& frame) {
        return frame.isQueueRequest() && frame.sync.queue().name() == later.name();
    }));
    sync().setPageHook(nullptr);
    EXPECT_EQ(sync().queued("bob", "bob"), 1u);
    bob->logout();
    ASSERT_EQ(bob->login(), 0);
    EXPECT_TRUE(bobHeard.waitForId(HeardBatch::MESSAGES, "7101"));
    EXPECT_TRUE(bob->database().messageExists("7101"));
}

// Logs the stack in as another user, the client's steps without waiting for
// the callback thread (which the test holds).
int loginAs(UserStack& stack, const std::string& name) {
    stack.config().onLogin();
    stack.session().onLogin();
    stack.database().open(name);
    const std::shared_ptr<TQError> result = stack.session().login(name, "pw-" + name);
    if (!result || result->mErrorCode != TQError::NO_ERROR) return result ? result->mErrorCode : -1;
    stack.chat().onLogin();
    stack.groups().onLogin();
    return TQError::NO_ERROR;
}

// Bob's callback thread held while items reach him: their announcements
// queue behind the held task until `hold` is raised (at the latest at the
// end of the test).
class HeldCallbacksTest : public ReceiveTest {
protected:
    void TearDown() override {
        hold->notify();
        ReceiveTest::TearDown();
    }
    // Holds the thread, then delivers the two texts as two pages; true once
    // both were handled (the second page's acknowledgement shows it).
    bool holdAndDeliver(std::uint64_t first, std::uint64_t second) {
        bob->configs().setRequireDeliveryAck(true);
        const auto holding = std::make_shared<Signal>();
        bob->session().connection().callbackQueue()->addTask([hold = hold, holding] {
            holding->notify();
            hold->wait();
        });
        return holding->wait() && sync().pushItems("bob", {textTo("bob", first, "carol", "queued")}) &&
               sync().pushItems("bob", {textTo("bob", second, "carol", "queued too")}) &&
               sync().waitForItems("bob", pb::Meta::CHAT, 2);
    }

    std::shared_ptr<Signal> hold = std::make_shared<Signal>();
};

TEST_F(HeldCallbacksTest, WhatWasQueuedForBobBeforeHisLogoutNeverReachesTheNextUser) {
    const bool handled = holdAndDeliver(5601, 5602);
    // His group list queues behind the held task too.
    bob->groups().saveMyGroup(TQGroupPrivate::makeGroup("g-bob"));
    bob->logout();
    const int login = loginAs(*bob, "dave");
    hold->notify();
    ASSERT_TRUE(handled);
    ASSERT_EQ(login, 0);
    ASSERT_TRUE(bob->flushCallbacks());
    EXPECT_TRUE(bobHeard.all(HeardBatch::MESSAGES).empty());
    EXPECT_TRUE(bob->chat().getConversations().empty());
    EXPECT_TRUE(bob->chat().loadAllConversationsFromDB().empty());

    // Bob's group is not dave's: its item is looked up (and unknown here).
    // The marker's conversation sorts after the group's: announced after it.
    ASSERT_TRUE(sync().waitForLogin("dave"));
    pb::MessageBody body = messageBody(pb::MessageBody::GROUPCHAT, user("carol"), group("g-bob"));
    addText(body, "to bob's group");
    ASSERT_TRUE(sync().pushItems("dave", {chatItem(5611, body, user("carol"), group("g-bob")),
                                          textTo("dave", 5612, kMarkerPeer, "marker")}));
    ASSERT_TRUE(bobHeard.waitForId(HeardBatch::MESSAGES, "5612"));
    EXPECT_FALSE(withId(bobHeard.all(HeardBatch::MESSAGES), "5611"));
}

TEST_F(HeldCallbacksTest, WhatWasQueuedBeforeTheServiceEndedTheSessionIsStillTold) {
    const bool handled = holdAndDeliver(5701, 5702);
    pb::StatisticsBody notice;
    notice.set_operation(pb::StatisticsBody::USER_LOGIN_ANOTHER_DEVICE);
    ASSERT_TRUE(sync().pushItems("bob", {itemMeta(pb::Meta::STATISTIC, notice)}));
    const bool ended = log.waitFor("logout complete");
    hold->notify();
    ASSERT_TRUE(handled);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(bob->flushCallbacks());
    const auto heard = bobHeard.all(HeardBatch::MESSAGES);
    EXPECT_TRUE(withId(heard, "5701"));
    EXPECT_TRUE(withId(heard, "5702"));
}

// A conversation first loaded while received messages wait to be announced
// finds them in the store: their announcement must not count them again.
TEST_F(HeldCallbacksTest, ConversationLoadedWhileItsArrivalsWaitCountsThemOnce) {
    ASSERT_TRUE(holdAndDeliver(5801, 5802));
    // Pages are stored in order: once this one is acknowledged carol's are in.
    ASSERT_TRUE(sync().pushItems("bob", {textTo("bob", 5803, "zed", "barrier")}));
    ASSERT_TRUE(sync().waitForItems("bob", pb::Meta::CHAT, 3));
    const auto loaded = bob->chat().getConversation("carol", TQConversation::CHAT, true);
    ASSERT_TRUE(loaded);
    hold->notify();
    ASSERT_TRUE(bobHeard.waitForId(HeardBatch::MESSAGES, "5803"));
    ASSERT_TRUE(bob->flushCallbacks());
    EXPECT_EQ(loaded->messagesCount(), 2);
    EXPECT_EQ(loaded->unreadMessagesCount(), 2);
}

// Stops one thread inside a statement of the stores opened after it was
// made (it hooks every connection sqlite opens from then on): the thread
// waits there, holding what it holds, until the test lets it go.
class StatementStop {
public:
    StatementStop() { sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&StatementStop::install)); }
    ~StatementStop() {
        letGo();
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)(void)>(&StatementStop::install));
    }
    StatementStop(const StatementStop&) = delete;
    StatementStop& operator=(const StatementStop&) = delete;

    // The next statement of that thread whose text holds `text` stops it.
    void arm(std::thread::id thread, std::string text) {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().thread = thread;
        state().text = std::move(text);
        state().armed = true;
        state().stopped = false;
        state().released = false;
    }
    bool waitStopped() {
        std::unique_lock<std::mutex> lock(state().mutex);
        return state().changed.wait_for(lock, kWaitLimit, [] { return state().stopped; });
    }
    void letGo() {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().armed = false;
        state().released = true;
        state().changed.notify_all();
    }

private:
    // Never destroyed: connections keep the hook as long as they live.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool armed = false;
        bool stopped = false;
        bool released = false;
        std::thread::id thread;
        std::string text;
    };
    static State& state() {
        static State* const shared = new State;
        return *shared;
    }
    static int install(sqlite3* db, const char**, const sqlite3_api_routines*) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &StatementStop::onStatement, nullptr);
        return SQLITE_OK;
    }
    static int onStatement(unsigned, void*, void*, void* sql) {
        State& s = state();
        std::unique_lock<std::mutex> lock(s.mutex);
        if (!s.armed || std::this_thread::get_id() != s.thread ||
            std::string(static_cast<const char*>(sql)).find(s.text) == std::string::npos)
            return 0;
        s.armed = false;
        s.stopped = true;
        s.changed.notify_all();
        s.changed.wait_for(lock, kWaitLimit, [&] { return s.released; });
        return 0;
    }
};

// A conversation first made by the application (getConversation creating
// it) while an arrival of its waits to be announced leaves that arrival out
// of the counters it loads, for the announcement to count. Here the
// application's thread stops as it writes the conversation's row, the
// counters loaded and the object not yet cached, and the announcement takes
// the arrival meanwhile, finding no object to count it in: the object cached
// afterwards must count it still, once.
TEST_F(HeldCallbacksTest, ConversationMadeAsItsArrivalIsAnnouncedCountsItOnce) {
    StatementStop stop;
    // Bob's store opens again, with the stop in place.
    bob->logout();
    ASSERT_EQ(bob->login(), 0);
    bob->configs().setRequireDeliveryAck(true);
    const auto holding = std::make_shared<Signal>();
    bob->session().connection().callbackQueue()->addTask([hold = hold, holding] {
        holding->notify();
        hold->wait();
    });
    ASSERT_TRUE(holding->wait());
    // Pages are handled in order: once the second is acknowledged the first
    // is stored, its announcement queued behind the held task.
    ASSERT_TRUE(sync().pushItems("bob", {textTo("bob", 7001, "carol", "waiting")}));
    ASSERT_TRUE(sync().pushItems("bob", {textTo("bob", 7002, "zed", "barrier")}));
    ASSERT_TRUE(sync().waitForItems("bob", pb::Meta::CHAT, 2));

    Signal go;
    std::shared_ptr<TQConversation> made;
    std::thread maker([&] {
        go.wait();
        made = bob->chat().getConversation("carol", TQConversation::CHAT, true);
    });
    stop.arm(maker.get_id(), "INTO conversation");
    go.notify();
    const bool stopped = stop.waitStopped();
    // The announcement runs inside the maker's window: it takes the arrival
    // out of the pending ones (then waits for the store the maker holds).
    const TQPendingArrivals& arrivals = bob->chat().conversationManager().pendingArrivals();
    hold->notify();
    bool taken = false;
    const auto until = std::chrono::steady_clock::now() + kWaitLimit;
    while (stopped && !taken && std::chrono::steady_clock::now() < until) {
        taken = arrivals.of("carol").taken.messages == 1;
        if (!taken) std::this_thread::yield();
    }
    stop.letGo();
    maker.join();
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(taken);
    ASSERT_TRUE(bob->flushCallbacks());
    ASSERT_TRUE(made);
    const auto kept = bob->chat().getConversation("carol", TQConversation::CHAT, false);
    ASSERT_EQ(kept, made);
    EXPECT_EQ(kept->messagesCount(), 1);
    EXPECT_EQ(kept->unreadMessagesCount(), 1);
}

}  // namespace
}  // namespace quorlin::test
