/*
 * Tests of the conversation table kept by the store: inserting rows, changing their ext and stored
 * unread count, removing them with or without their messages, and loading one or all conversations
 * with counters taken from the message rows. The fixture writes messages through conversation
 * builders and reads the file back through a separate RawDatabase connection to compare stored
 * rows. A SortSetting chooses whether the latest message is picked by server or local time. Ids
 * are matched ignoring case throughout, and message rows are stored under the lower-cased id.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "TQMessage.h"
#include "fixtures/SortSetting.h"
#include "fixtures/StoreFixture.h"
#include "store/TQConversationRecord.h"
#include "store/TQDatabase.h"

namespace quorlin::test {
namespace {

class ConversationTableTest : public StoreTest {
protected:
    // The sort setting is built on the fixture's database, path helper and work folder, so a
    // change to it shows in the store's next load.
    ConversationTableTest() : sort(database, pathUtil, work.path()) {}

    std::vector<SqlRow> conversationRows() {
        // Ordered by id so that rows compare in a fixed order; read over its own connection, so it
        // only sees what the store has committed.
        return RawDatabase(databaseFile()).rows("SELECT id, type, ext, unreadcount FROM conversation ORDER BY id");
    }

    // Five messages of the conversation, the first three read.
    void fiveMessagesThreeRead(const std::string& id) {
        ConversationBuilder chat = conversation(id);
        for (int i = 0; i < 5; ++i) {
            MessageSpec spec;
            spec.id = id + std::to_string(i);
            // Server times rise (10, 20 … 50) while local times fall (100, 99 … 96), so the latest
            // message is bob4 by server time and bob0 by local time.
            spec.serverTime = 10 * (i + 1);
            spec.localTime = 100 - i;
            spec.read = i < 3;
            chat.add(spec);
        }
    }

    SortSetting sort;
};

TEST_F(ConversationTableTest, InsertKeepsAStoredRowAndLeavesTheUnreadCountNull) {
    // The second insert with the same id still reports success, yet the row keeps type 1 and ext
    // "e1" from the first insert.
    EXPECT_TRUE(database->insertConversation("bob", 1, "e1"));
    EXPECT_TRUE(database->insertConversation("bob", 2, "e2"));
    EXPECT_EQ(conversationRows(), (std::vector<SqlRow>{{{"id", "bob"},
                                                        {"type", "1"},
                                                        {"ext", "e1"},
                                                        {"unreadcount", std::nullopt}}}));
    // An empty batch succeeds. carol is inserted with the record's defaults.
    EXPECT_TRUE(database->insertConversations({}));
    TQConversationRecord carol;
    carol.id = "carol";
    TQConversationRecord dave;
    dave.id = "dave";
    dave.type = 2;
    EXPECT_TRUE(database->insertConversations({carol, dave}));
    EXPECT_EQ(conversationRows().size(), 3u);
}

// Rows are picked by id ignoring case; message rows carry the lower-cased
// id, whatever case they were written in.
TEST_F(ConversationTableTest, StatementsOnTheTableAndOnMessageRowsIgnoreCase) {
    ASSERT_TRUE(database->insertConversation("bob", 0, ""));
    // The second builder writes under "BOB". Both rows end up as one conversation of two messages.
    conversation("bob").add("lower", 1, 1);
    conversation("BOB").add("upper", 2, 2);
    EXPECT_TRUE(database->updateConversationExtField("BOB", "ext"));
    EXPECT_TRUE(database->updateConversationUnreadCount("Bob", 3));
    EXPECT_EQ(conversationRows(),
              (std::vector<SqlRow>{{{"id", "bob"}, {"type", "0"}, {"ext", "ext"}, {"unreadcount", "3"}}}));
    TQConversationRecord record;
    ASSERT_TRUE(database->loadConversationInfo("BOB", record));
    EXPECT_TRUE(record.hasRow);
    EXPECT_EQ(record.ext, "ext");
    EXPECT_EQ(record.storedUnreadCount, 3);
    EXPECT_EQ(record.messagesCount, 2);
    EXPECT_EQ(record.latestMessage->msgId(), "upper");
    EXPECT_EQ(record.latestMessage->conversationId(), "bob");

    // Passing true also removes the message rows, whichever case they were written in.
    EXPECT_TRUE(database->removeConversation("BOB", true));
    EXPECT_TRUE(conversationRows().empty());
    EXPECT_FALSE(database->messageExists("upper"));
    EXPECT_FALSE(database->messageExists("lower"));
    // An empty id is refused by each of these statements.
    EXPECT_FALSE(database->removeConversation("", true));
    EXPECT_FALSE(database->updateConversationExtField("", "x"));
    EXPECT_FALSE(database->updateConversationUnreadCount("", 1));
}

TEST_F(ConversationTableTest, InfoGivesTheRowAndTheCountersWithTheLatestBySortTime) {
    // No conversation row is inserted, so the record has counters from the messages but no row,
    // and loading still succeeds.
    fiveMessagesThreeRead("bob");
    TQConversationRecord record;
    ASSERT_TRUE(database->loadConversationInfo("bob", record));
    EXPECT_FALSE(record.hasRow);
    EXPECT_TRUE(record.hasCounters);
    EXPECT_EQ(record.messagesCount, 5);
    EXPECT_EQ(record.readCount, 3);
    EXPECT_EQ(record.latestMessage->msgId(), "bob4");

    sort.byServerTime(false);
    TQConversationRecord byLocal;
    ASSERT_TRUE(database->loadConversationInfo("bob", byLocal));
    EXPECT_EQ(byLocal.latestMessage->msgId(), "bob0");

    // The opposite case: a row without messages has no counters. An id with neither fails to load.
    ASSERT_TRUE(database->insertConversation("empty", 0, "x"));
    TQConversationRecord empty;
    ASSERT_TRUE(database->loadConversationInfo("empty", empty));
    EXPECT_TRUE(empty.hasRow);
    EXPECT_FALSE(empty.hasCounters);
    TQConversationRecord none;
    EXPECT_FALSE(database->loadConversationInfo("none", none));
}

// storedUnread is pasted as a SQL literal into the UPDATE. expectedStored is what the record reads
// back, and expectedUnread is what unreadCountOf gives.
struct CounterCase {
    const char* name;
    std::string storedUnread;  // SQL value
    int expectedStored;
    int expectedUnread;
};

// Gives gtest the case name for failure messages.
void PrintTo(const CounterCase& c, std::ostream* out) { *out << c.name; }

class CounterRuleTest : public ConversationTableTest, public ::testing::WithParamInterface<CounterCase> {};

// Unread = messages + stored marks - read, within 0 and the messages.
TEST_P(CounterRuleTest, FiveMessagesThreeRead) {
    const CounterCase& c = GetParam();
    fiveMessagesThreeRead("bob");
    ASSERT_TRUE(database->insertConversation("bob", 0, ""));
    // No WHERE clause: every row is updated, and bob's is the only one.
    RawDatabase(databaseFile()).exec("UPDATE conversation SET unreadcount = " + c.storedUnread);
    TQConversationRecord record;
    ASSERT_TRUE(database->loadConversationInfo("bob", record));
    EXPECT_EQ(record.storedUnreadCount, c.expectedStored);
    // With 5 messages and 3 read: "2" gives 5+2−3=4; "10" gives 12, capped at 5; NULL reads as 0,
    // giving 2; "−3" gives −1, clamped to 0, while the stored value stays −3.
    EXPECT_EQ(unreadCountOf(record.messagesCount, record.storedUnreadCount, record.readCount), c.expectedUnread);
}

INSTANTIATE_TEST_SUITE_P(Stored, CounterRuleTest,
                         ::testing::Values(CounterCase{"Two", "2", 2, 4}, CounterCase{"TenIsCapped", "10", 10, 5},
                                           CounterCase{"Null", "NULL", 0, 2},
                                           CounterCase{"NegativeIsClampedAtZero", "-3", -3, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConversationTableTest, BulkLoadOrderKnownConversationsAndMixedCaseIds) {
    for (const char* id : {"bob", "carol", "dave", "alpha", "known"})
        ASSERT_TRUE(database->insertConversation(id, 1, ""));
    // Its result goes unchecked. dave has no messages, so this stored 4 must not surface (see
    // records[4]).
    database->updateConversationUnreadCount("dave", 4);
    // "bob"'s messages are given its id in two cases; "eve" has no row.
    conversation("carol").add("c1", 5, 5);
    conversation("bob").add("b1", 1, 1).add("b2", 2, 2);
    conversation("Bob").add("B1", 3, 3);
    // eve has messages but no row, so she is not among the five records.
    conversation("eve").add("e1", 9, 9);
    conversation("known").add("k1", 1, 1);

    // The callback is asked per id; only "known" answers true, which sets records[2].known.
    const auto records = database->loadAllConversations([](const std::string& id) { return id == "known"; });
    std::vector<std::string> ids;
    for (const auto& record : records) ids.push_back(record.id);
    // Those with messages in the order of their message ids, then the
    // others in id order.
    EXPECT_EQ(ids, (std::vector<std::string>{"bob", "carol", "known", "alpha", "dave"}));
    ASSERT_EQ(records.size(), 5u);
    EXPECT_TRUE(records[0].hasCounters);
    // Its messages in either case: one conversation, counted whole.
    EXPECT_EQ(records[0].messagesCount, 3);
    // B1 has the highest times (3, 3) of bob's three rows, so it is the latest despite its
    // upper-case id.
    EXPECT_EQ(records[0].latestMessage->msgId(), "B1");
    EXPECT_EQ(records[0].type, 1);
    EXPECT_EQ(records[1].latestMessage->msgId(), "c1");
    EXPECT_TRUE(records[2].known);
    EXPECT_FALSE(records[2].hasCounters);
    EXPECT_FALSE(records[4].hasCounters);
    // Not read for a conversation without messages.
    EXPECT_EQ(records[4].storedUnreadCount, 0);
}

// A file an older version wrote may hold one conversation's message rows
// under ids that differ in letter case only: opened, they read as the one
// case-folded conversation everywhere (its counters, its latest message and
// its pages agree).
TEST_F(ConversationTableTest, MixedCaseIdsOfAnOlderFileReadAsOneConversation) {
    ASSERT_TRUE(database->insertConversation("bob", 0, ""));
    ASSERT_TRUE(database->insertConversation("carol", 0, ""));
    conversation("bob").add("b1", 1, 1).add("b2", 2, 2).add("b3", 3, 3).add("b4", 4, 4);
    conversation("carol").add("c1", 5, 5);
    {
        // The scope ends this raw connection before the store closes and reopens, so the
        // mixed-case rows are on disk when the open folds them.
        RawDatabase file(databaseFile());
        file.exec("UPDATE message SET conversation = 'Bob' WHERE msgid IN ('b1', 'b4')");
        file.exec("UPDATE message SET conversation = 'BOB' WHERE msgid = 'b3'");
    }
    database->close();
    ASSERT_EQ(database->open(kUser), TQDatabase::OpenResult::Opened);

    // After the reopen the message rows carry only lower-case ids.
    const auto rows = RawDatabase(databaseFile()).rows("SELECT DISTINCT conversation FROM message ORDER BY 1");
    EXPECT_EQ(rows, (std::vector<SqlRow>{{{"conversation", "bob"}}, {{"conversation", "carol"}}}));
    const auto records = database->loadAllConversations(nullptr);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].id, "bob");
    EXPECT_EQ(records[0].messagesCount, 4);
    EXPECT_EQ(records[0].latestMessage->msgId(), "b4");
    EXPECT_EQ(records[0].latestMessage->conversationId(), "bob");
    TQConversationRecord one;
    ASSERT_TRUE(database->loadConversationInfo("BOB", one));
    EXPECT_EQ(one.messagesCount, 4);
    EXPECT_EQ(one.latestMessage->msgId(), "b4");
    std::vector<std::string> page;
    // Paging up from an empty anchor with limit 10 returns all four in ascending order.
    for (const auto& message : database->loadMoreConversationMessages("Bob", "", 10, TQMessageSearch::UP))
        page.push_back(message->msgId());
    EXPECT_EQ(page, (std::vector<std::string>{"b1", "b2", "b3", "b4"}));
    EXPECT_EQ(database->messagesCount("bOb"), 4);
    EXPECT_TRUE(database->markAllMessagesAsRead("BOB", true));
    EXPECT_EQ(database->unreadMessagesCount("bob"), 0);
    // Only bob's messages go; carol's one message remains.
    EXPECT_TRUE(database->removeConversationMessages("Bob"));
    EXPECT_EQ(database->messagesCount("bob"), 0);
    EXPECT_EQ(database->messagesCount("carol"), 1);
}

TEST_F(ConversationTableTest, ClosedDatabaseGivesEmptyResults) {
    // Once closed, each write reports failure, the single load fails and the bulk load is empty.
    database->close();
    EXPECT_FALSE(database->insertConversation("bob", 0, ""));
    EXPECT_FALSE(database->removeConversation("bob", true));
    EXPECT_FALSE(database->updateConversationExtField("bob", "x"));
    EXPECT_FALSE(database->updateConversationUnreadCount("bob", 1));
    TQConversationRecord record;
    EXPECT_FALSE(database->loadConversationInfo("bob", record));
    EXPECT_TRUE(database->loadAllConversations(nullptr).empty());
}

}  // namespace
}  // namespace quorlin::test
