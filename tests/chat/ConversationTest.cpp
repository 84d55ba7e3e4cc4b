/*
 * Tests how TQConversation's in-memory counters and latest message match what its queued writes
 * leave in the database. A call updates messagesCount, unreadMessagesCount and latestMessage at
 * once and posts a write to the conversation's worker. flush waits for that worker, and HeldWrites
 * keeps it busy so the state between the call and its write can be checked. The sort setting picks
 * server or local time as the order, and several tests run once per setting on separate ids. A
 * parameterised suite checks how a stored unread count combines with the read flags of the
 * messages.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ConversationTestSupport.h"
#include "foundation/TQUtils.h"

namespace quorlin::test {
namespace {

// Direction for loadMoreMessages; with it the searches below return messages oldest first, as the
// expected vectors show.
constexpr auto UP = TQConversation::UP;

// Returns none instead of a null pointer so that a missing latest message reads plainly in an
// EXPECT_EQ failure.
std::string latestId(const std::shared_ptr<TQConversation>& conversation) {
    const auto latest = conversation->latestMessage();
    return latest ? latest->msgId() : "none";
}

// Each step inserts one message and shows the counters right after (before
// the write has run) and what is stored once it has.
TEST_F(ConversationTest, InsertCountsItsOwnMessagesAndKeepsTheLatestBySortTime) {
    // Each setting uses its own id, bob or carol, so the second pass starts from an empty
    // conversation.
    for (const bool byServerTime : {true, false}) {
        SCOPED_TRACE(byServerTime ? "server time" : "local time");
        sort.byServerTime(byServerTime);
        const std::string id = byServerTime ? "bob" : "carol";
        auto chat = get(id);
        // The other time runs the other way: only the sort time decides.
        const auto make = [&](const std::string& msgId, const std::string& conversationId, std::int64_t time,
                              TQMessage::TQMessageDirection direction, bool read) {
            // With server time and time 100, the message gets server time 100 and local time 900;
            // with local time the two swap, so the other clock always orders the other way.
            return message(msgId, conversationId, byServerTime ? time : 1000 - time, byServerTime ? 1000 - time : time,
                           direction, read);
        };

        EXPECT_TRUE(chat->insertMessage(make(id + "1", id, 100, TQMessage::RECEIVE, false)));
        EXPECT_EQ(chat->messagesCount(), 1);
        EXPECT_EQ(chat->unreadMessagesCount(), 1);
        EXPECT_EQ(latestId(chat), id + "1");

        // Sent: counted, never unread.
        EXPECT_TRUE(chat->insertMessage(make(id + "2", id, 200, TQMessage::SEND, true)));
        EXPECT_EQ(chat->messagesCount(), 2);
        EXPECT_EQ(chat->unreadMessagesCount(), 1);
        EXPECT_EQ(latestId(chat), id + "2");

        // Older: counted, not the latest; the same time: the latest.
        EXPECT_TRUE(chat->insertMessage(make(id + "3", id, 150, TQMessage::RECEIVE, false)));
        EXPECT_EQ(latestId(chat), id + "2");
        // Read and received: it is counted but not unread, so unread stays at 2, for id1 and id3.
        EXPECT_TRUE(chat->insertMessage(make(id + "4", id, 200, TQMessage::RECEIVE, true)));
        EXPECT_EQ(latestId(chat), id + "4");
        EXPECT_EQ(chat->messagesCount(), 4);
        EXPECT_EQ(chat->unreadMessagesCount(), 2);

        // Another letter case is another conversation's id: stored, not counted.
        EXPECT_TRUE(chat->insertMessage(make(id + "5", "B" + id, 300, TQMessage::RECEIVE, false)));
        EXPECT_EQ(chat->messagesCount(), 4);
        // A null message is refused with false.
        EXPECT_FALSE(chat->insertMessage(nullptr));

        flush(chat);
        // All five rows are stored, including the one counted for another conversation.
        for (int i = 1; i <= 5; ++i) EXPECT_TRUE(database->messageExists(id + std::to_string(i)));
        // The database agrees with memory.
        EXPECT_TRUE(chat->updateMessage(database->loadMessage(id + "1")));
        EXPECT_EQ(chat->messagesCount(), 4);
        EXPECT_EQ(chat->unreadMessagesCount(), 2);
    }
}

TEST_F(ConversationTest, AppendMovesAnOlderMessageJustPastTheLatest) {
    for (const bool byServerTime : {true, false}) {
        sort.byServerTime(byServerTime);
        const std::string id = byServerTime ? "bob" : "carol";
        auto chat = get(id);
        chat->insertMessage(message(id + "1", id, 100, 100));
        auto older = message(id + "2", id, 50, 50);
        // With server time the latest is at 100 and the appended message at 50, so its server time
        // becomes 101 and its local time stays 50; with local time the roles swap.
        EXPECT_TRUE(chat->appendMessage(older));
        EXPECT_EQ(latestId(chat), id + "2");
        EXPECT_EQ(older->timestamp(), byServerTime ? 101 : 50);
        EXPECT_EQ(older->localTime(), byServerTime ? 50 : 101);
        // A message of the same time is left as it is.
        auto same = message(id + "3", id, byServerTime ? 101 : 7, byServerTime ? 7 : 101);
        // It still becomes the latest, because it was appended after the one it ties with.
        EXPECT_TRUE(chat->appendMessage(same));
        EXPECT_EQ(same->timestamp(), byServerTime ? 101 : 7);
        EXPECT_EQ(latestId(chat), id + "3");
        EXPECT_FALSE(chat->appendMessage(nullptr));
        flush(chat);
        // The moved time is what gets stored: the column for the current sort setting holds 101.
        EXPECT_EQ(storedFlag(id + "2", byServerTime ? "servertime" : "msgtime"), "101");
    }
}

TEST_F(ConversationTest, MarkingOneMessageReadOrUnread) {
    conversation("bob").add("m1", 1, 1).add("m2", 2, 2).add("m3", 3, 3);
    auto chat = get("bob");
    EXPECT_EQ(chat->unreadMessagesCount(), 3);
    // The test keeps this object, and the queued write later sets its read flag too, as checked
    // after flush.
    auto m1 = chat->loadMessage("m1");

    EXPECT_TRUE(chat->markMessageAsRead("m1", true));
    EXPECT_EQ(chat->unreadMessagesCount(), 2);
    flush(chat);
    EXPECT_TRUE(m1->isRead());
    EXPECT_EQ(storedFlag("m1", "isread"), "1");
    // Read again with no stored mark left: nothing to do.
    EXPECT_FALSE(chat->markMessageAsRead("m1", true));
    // m2 is already unread, so marking it unread also returns false.
    EXPECT_FALSE(chat->markMessageAsRead("m2", false));

    EXPECT_TRUE(chat->markMessageAsRead("m1", false));
    EXPECT_EQ(chat->unreadMessagesCount(), 3);
    flush(chat);
    EXPECT_EQ(storedFlag("m1", "isread"), "0");
    // An unknown id changes nothing and returns false.
    EXPECT_FALSE(chat->markMessageAsRead("unknown", true));
}

// What a mark changes is decided at the call, not when its write runs: a
// second mark of the same message before that changes nothing.
TEST_F(ConversationTest, MarkingOneMessageTwiceBeforeItsWriteChangesTheCountOnce) {
    conversation("bob").add("m1", 1, 1).add("m2", 2, 2).add("m3", 3, 3);
    auto chat = get("bob");
    ASSERT_EQ(chat->unreadMessagesCount(), 3);
    {
        HeldWrites held(chat);
        EXPECT_TRUE(chat->markMessageAsRead("m1", true));
        EXPECT_FALSE(chat->markMessageAsRead("m1", true));
        EXPECT_EQ(chat->unreadMessagesCount(), 2);
    }
    flush(chat);
    // Once the write has run the count is not adjusted a second time.
    EXPECT_EQ(chat->unreadMessagesCount(), 2);
    EXPECT_EQ(storedFlag("m1", "isread"), "1");
    {
        HeldWrites held(chat);
        EXPECT_TRUE(chat->markMessageAsRead("m1", false));
        EXPECT_FALSE(chat->markMessageAsRead("m1", false));
        EXPECT_EQ(chat->unreadMessagesCount(), 3);
    }
    flush(chat);
    EXPECT_EQ(chat->unreadMessagesCount(), 3);
    EXPECT_EQ(storedFlag("m1", "isread"), "0");
}

// A latest message of more than a bounded size stays in the store: the
// conversation reads it from there when asked, and keeps no copy.
TEST_F(ConversationTest, LargeLatestMessageIsReadFromTheStoreNotKept) {
    auto chat = get("bob");
    MessageSpec spec;
    spec.id = "large";
    spec.serverTime = 10;
    spec.localTime = 10;
    // One byte over the bound is the smallest text that is not kept.
    spec.text = std::string(TQConversationPrivate::kMaxKeptLatestBytes + 1, 'x');
    auto large = makeTextMessage(spec, "bob");
    const std::weak_ptr<TQMessage> watch = large;
    EXPECT_TRUE(chat->insertMessage(large));
    large.reset();
    flush(chat);
    // After the write, no one holds the original message, so the conversation kept no pointer to
    // it.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(chat->messagesCount(), 1);
    {
        const auto latest = chat->latestMessage();
        ASSERT_TRUE(latest);
        EXPECT_EQ(latest->msgId(), "large");
        ASSERT_EQ(latest->bodies().size(), 1u);
        // Read from the store, the full text comes back whole.
        EXPECT_EQ(static_cast<const TQTextMessageBody&>(*latest->bodies()[0]).text().size(), spec.text.size());
    }
    // Reading from the store made a new object, so the original stays expired.
    EXPECT_TRUE(watch.expired());
    // An older small one leaves it the latest; a newer one replaces it.
    chat->insertMessage(message("older", "bob", 5, 5));
    EXPECT_EQ(latestId(chat), "large");
    chat->insertMessage(message("newer", "bob", 20, 20));
    EXPECT_EQ(latestId(chat), "newer");
    // Loaded with the conversation, the same.
    flush(chat);
    // Clearing empties the cache so that carol is built by the bulk load, which must treat its
    // large latest message the same way.
    manager->clear();
    ASSERT_TRUE(database->insertConversation("carol", 0, ""));
    conversation("carol").add(MessageSpec{"carol-large", 30, 30, spec.text});
    const auto all = manager->loadAllConversationsFromDB();
    ASSERT_EQ(all.size(), 2u);
    for (const auto& loaded : all) {
        if (loaded->conversationId() == "carol") {
            EXPECT_EQ(latestId(loaded), "carol-large");
        }
    }
}

// The conversation is the case-folded id: a message whose id differs in
// case only is the conversation's.
TEST_F(ConversationTest, MessageOfTheIdInOtherLettersIsTheConversations) {
    auto chat = get("bob");
    auto upper = message("u1", "BoB", 10, 10);
    EXPECT_TRUE(chat->insertMessage(upper));
    EXPECT_EQ(chat->messagesCount(), 1);
    EXPECT_EQ(chat->unreadMessagesCount(), 1);
    EXPECT_EQ(latestId(chat), "u1");
    // Inserting rewrites the message's own conversation id to the folded form.
    EXPECT_EQ(upper->conversationId(), "bob");
    flush(chat);
    // The stored row is filed under the folded id, so this page finds it.
    EXPECT_EQ(chat->loadMoreMessages(std::string(), 10, UP).size(), 1u);
    EXPECT_TRUE(chat->markMessageAsRead("u1", true));
    EXPECT_EQ(chat->unreadMessagesCount(), 0);
    EXPECT_TRUE(chat->removeMessage("u1"));
    EXPECT_EQ(chat->messagesCount(), 0);
}

TEST_F(ConversationTest, MarkingAReadMessageReadUsesUpAStoredUnreadMark) {
    MessageSpec read;
    read.id = "r1";
    read.read = true;
    conversation("bob").add(read);
    ASSERT_TRUE(database->insertConversation("bob", 0, ""));
    // Stored unread 2 with one read message gives a counter of 1, by the rule
    // ConversationCounterTest shows: 2 plus no unread flags, capped at 1 message.
    ASSERT_TRUE(database->updateConversationUnreadCount("bob", 2));
    auto chat = get("bob");
    EXPECT_EQ(storedUnread(chat), 2);
    EXPECT_EQ(chat->unreadMessagesCount(), 1);

    EXPECT_TRUE(chat->markMessageAsRead("r1", true));
    EXPECT_EQ(storedUnread(chat), 1);
    EXPECT_EQ(chat->unreadMessagesCount(), 0);
    // The counter is already 0 and stays there; only the stored count falls.
    EXPECT_TRUE(chat->markMessageAsRead("r1", true));
    EXPECT_EQ(storedUnread(chat), 0);
    EXPECT_FALSE(chat->markMessageAsRead("r1", true));
    // The stored count that was used up reaches the conversation row.
    EXPECT_EQ(RawDatabase(databaseFile()).rows("SELECT unreadcount FROM conversation")[0].at("unreadcount"), "0");
}

TEST_F(ConversationTest, MarkingAllReadOrUnreadIsStored) {
    conversation("bob").add("m1", 1, 1).add("m2", 2, 2);
    ASSERT_TRUE(database->insertConversation("bob", 0, ""));
    ASSERT_TRUE(database->updateConversationUnreadCount("bob", 1));
    auto chat = get("bob");
    auto m1 = chat->loadMessage("m1");

    // Marking all read sets both the counter and the stored unread count to zero at once, before
    // the write runs.
    EXPECT_TRUE(chat->markAllMessagesAsRead(true));
    EXPECT_EQ(chat->unreadMessagesCount(), 0);
    EXPECT_EQ(storedUnread(chat), 0);
    flush(chat);
    EXPECT_TRUE(m1->isRead());
    EXPECT_EQ(storedFlag("m2", "isread"), "1");
    EXPECT_EQ(RawDatabase(databaseFile()).rows("SELECT unreadcount FROM conversation")[0].at("unreadcount"), "0");

    // Every message read: marking all unread must still reach the rows.
    EXPECT_TRUE(chat->markAllMessagesAsRead(false));
    EXPECT_EQ(chat->unreadMessagesCount(), 2);
    flush(chat);
    EXPECT_FALSE(m1->isRead());
    EXPECT_EQ(storedFlag("m2", "isread"), "0");
    TQConversationPrivate::of(*chat).refreshInfo();
    // Counting again from the database gives 2, so the rows really were marked unread.
    EXPECT_EQ(chat->unreadMessagesCount(), 2);
}

TEST_F(ConversationTest, RemovingTheLatestOrTheOnlyMessage) {
    conversation("bob").add("m1", 1, 1).add("m2", 2, 2);
    MessageSpec read;
    read.id = "m3";
    read.serverTime = 3;
    read.read = true;
    conversation("bob").add(read);
    auto chat = get("bob");
    ASSERT_EQ(latestId(chat), "m3");

    EXPECT_TRUE(chat->removeMessage("m3"));
    // m3 was read, so removing it as the latest brings back m2 and leaves unread at 2.
    EXPECT_EQ(latestId(chat), "m2");
    EXPECT_EQ(chat->messagesCount(), 2);
    EXPECT_EQ(chat->unreadMessagesCount(), 2);
    // Removing by object works as by id; m1 was unread, so unread drops to 1.
    EXPECT_TRUE(chat->removeMessage(chat->loadMessage("m1")));
    EXPECT_EQ(latestId(chat), "m2");
    EXPECT_EQ(chat->unreadMessagesCount(), 1);
    EXPECT_TRUE(chat->removeMessage("m2"));
    EXPECT_EQ(latestId(chat), "none");
    EXPECT_EQ(chat->messagesCount(), 0);
    EXPECT_EQ(chat->unreadMessagesCount(), 0);
    // Already removed: false, and likewise for a null message.
    EXPECT_FALSE(chat->removeMessage("m2"));
    EXPECT_FALSE(chat->removeMessage(std::shared_ptr<TQMessage>()));
}

TEST_F(ConversationTest, ClearEmptiesAtOnceAndTheRowsGoAfterwards) {
    conversation("bob").add("m1", 1, 1).add("m2", 2, 2);
    auto chat = get("bob");
    // Counters and the latest empty at the call; the rows go only when the queued write runs.
    EXPECT_TRUE(chat->clearAllMessages());
    EXPECT_EQ(chat->messagesCount(), 0);
    EXPECT_EQ(chat->unreadMessagesCount(), 0);
    EXPECT_EQ(latestId(chat), "none");
    flush(chat);
    EXPECT_EQ(database->messagesCount("bob"), 0);
}

TEST_F(ConversationTest, ExtIsACopyAndIsStored) {
    auto chat = get("bob");
    EXPECT_TRUE(chat->setExtField("first"));
    // The returned string is a copy, so a later set leaves it unchanged.
    const std::string ext = chat->extField();
    chat->setExtField("second");
    EXPECT_EQ(ext, "first");
    flush(chat);
    EXPECT_EQ(RawDatabase(databaseFile()).rows("SELECT ext FROM conversation")[0].at("ext"), "second");
}

// A write that fails on the worker makes the conversation reload what the
// database holds.
TEST_F(ConversationTest, FailedQueuedWritesAreRepairedFromTheDatabase) {
    conversation("bob").add("m1", 1, 1).add("m2", 2, 2);
    auto chat = get("bob");
    RawDatabase file(databaseFile());
    // These triggers make every insert and update on message fail, so the writes queued below fail
    // on the worker.
    file.exec("CREATE TRIGGER refuse BEFORE INSERT ON message BEGIN SELECT RAISE(ABORT, 'refused'); END");
    file.exec("CREATE TRIGGER refuse2 BEFORE UPDATE ON message BEGIN SELECT RAISE(ABORT, 'refused'); END");

    {
        HeldWrites held(chat);
        chat->insertMessage(message("m3", "bob", 3, 3));
        // Before the write runs the counters and latest already include m3.
        EXPECT_EQ(chat->messagesCount(), 3);
        EXPECT_EQ(latestId(chat), "m3");
    }
    flush(chat);
    // After the failed insert, counters and latest go back to the stored m1 and m2.
    EXPECT_EQ(chat->messagesCount(), 2);
    EXPECT_EQ(chat->unreadMessagesCount(), 2);
    EXPECT_EQ(latestId(chat), "m2");

    {
        HeldWrites held(chat);
        EXPECT_TRUE(chat->markMessageAsRead("m1", true));
        EXPECT_EQ(chat->unreadMessagesCount(), 1);
    }
    flush(chat);
    // The failed update restores the unread count from the rows.
    EXPECT_EQ(chat->unreadMessagesCount(), 2);
}

TEST_F(ConversationTest, NegativeSearchTimeMeansNow) {
    const std::int64_t now = getCurrentTimeMs();
    // One message a minute in the past, one an hour in the future.
    conversation("bob").add("past", now - 60000, now - 60000).add("future", now + 3600000, now + 3600000);
    auto chat = get("bob");
    const auto ids = [](const std::vector<std::shared_ptr<TQMessage>>& messages) {
        std::vector<std::string> result;
        for (const auto& m : messages) result.push_back(m->msgId());
        return result;
    };
    const std::vector<std::string> past = {"past"};
    // A type search and a text search with time -1 both leave out the future message.
    EXPECT_EQ(ids(chat->loadMoreMessages(TQMessageBody::TEXT, -1, 10, "", UP)), past);
    EXPECT_EQ(ids(chat->loadMoreMessages(std::string("hello"), -1, 10, "", UP)), past);
    // Without a time bound both messages come back.
    EXPECT_EQ(ids(chat->loadMoreMessages(std::string(), 10, UP)), (std::vector<std::string>{"past", "future"}));
    EXPECT_EQ(ids(chat->loadMoreMessages(std::int64_t{now}, 10, UP)), past);
    // The range from 0 to now holds only the past message.
    EXPECT_EQ(ids(chat->loadMoreMessages(std::int64_t{0}, std::int64_t{now}, 10)), past);
    // This call has no time bound, so the future message counts as the latest from others.
    EXPECT_EQ(chat->latestMessageFromOthers()->msgId(), "future");
}

TEST_F(ConversationTest, NewMessagesFromTheReceivePathAreCountedNotStored) {
    auto chat = get("bob");
    // An empty list reports false.
    EXPECT_FALSE(TQConversationPrivate::of(*chat).onNewMessages({}));
    // Every message passed is counted, including n2 of another conversation: 3 messages, 2 of them
    // received and unread, and n3 with the highest time is the latest.
    EXPECT_TRUE(TQConversationPrivate::of(*chat).onNewMessages(
        {message("n1", "bob", 5, 5), message("n2", "other", 4, 4), message("n3", "bob", 6, 6, TQMessage::SEND)}));
    EXPECT_EQ(chat->messagesCount(), 3);
    EXPECT_EQ(chat->unreadMessagesCount(), 2);
    EXPECT_EQ(latestId(chat), "n3");
    flush(chat);
    // The method only counts; n1 never reaches the database.
    EXPECT_FALSE(database->messageExists("n1"));
}

struct CounterCase {
    const char* name;
    std::string storedUnread;  // SQL value
    // The unread counter the case expects.
    int unread;
};

// Lets gtest print a case by its name.
void PrintTo(const CounterCase& c, std::ostream* out) { *out << c.name; }

class ConversationCounterTest : public ConversationTest, public ::testing::WithParamInterface<CounterCase> {};

// Five messages, three read, and the conversation's own unread marks: the
// same counters whether one conversation is filled or all are loaded.
TEST_P(ConversationCounterTest, UnreadFollowsTheCounterRule) {
    const CounterCase& c = GetParam();
    ConversationBuilder chat = conversation("bob");
    for (int i = 0; i < 5; ++i) {
        MessageSpec spec;
        spec.id = "m" + std::to_string(i);
        spec.serverTime = i;
        // m0 to m2 are read, so m3 and m4 are the two unread by flag.
        spec.read = i < 3;
        chat.add(spec);
    }
    ASSERT_TRUE(database->insertConversation("bob", 0, ""));
    RawDatabase(databaseFile()).exec("UPDATE conversation SET unreadcount = " + c.storedUnread);

    // Not persisting builds a fresh object from the database and the bulk load builds another, so
    // the two load paths are checked against each other.
    auto one = get("bob", false);
    EXPECT_EQ(one->messagesCount(), 5);
    EXPECT_EQ(one->unreadMessagesCount(), c.unread);
    const auto all = manager->loadAllConversationsFromDB();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->unreadMessagesCount(), c.unread);
    EXPECT_EQ(latestId(all[0]), "m4");
}

// Two messages are unread by flag and the stored count adds to them: 2 plus 2 gives 4, 10 plus 2
// is capped at the 5 messages, NULL adds nothing and leaves 2, and -3 plus 2 is clamped to 0.
INSTANTIATE_TEST_SUITE_P(Stored, ConversationCounterTest,
                         ::testing::Values(CounterCase{"Two", "2", 4}, CounterCase{"TenIsCapped", "10", 5},
                                           CounterCase{"Null", "NULL", 2},
                                           CounterCase{"NegativeIsClampedAtZero", "-3", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorlin::test
