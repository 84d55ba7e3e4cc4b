#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TQCallback.h"
#include "TQMessage.h"
#include "TQMessageBody.h"
#include "fixtures/StoreFixture.h"
#include "foundation/TQTimeScale.h"
#include "store/TQDatabase.h"
#include "store/TQMessageJson.h"
#include "store/TQMessageQueries.h"

namespace quorlin::test {
namespace {

class MessageStoreTest : public StoreTest {
protected:
    std::shared_ptr<TQMessage> text(const std::string& id, const std::string& conversationId = "bob") {
        MessageSpec spec;
        spec.id = id;
        spec.serverTime = 2000;
        spec.localTime = 1000;
        return makeTextMessage(spec, conversationId);
    }

    SqlRow row(const std::string& id) {
        RawDatabase file(databaseFile());
        const auto rows = file.rows("SELECT * FROM message WHERE msgid = '" + id + "'");
        return rows.empty() ? SqlRow() : rows[0];
    }
};

TEST_F(MessageStoreTest, InsertWritesEveryColumnAndLoadReadsThemBack) {
    auto image = std::make_shared<TQImageMessageBody>();
    image->setRemotePath("https://files/1");
    auto message = TQMessage::createReceiveMessage("bob", "alice", image, TQMessage::GROUP, "m1");
    message->setConversationId("team");
    message->setLocalTime(111);
    message->setTimestamp(222);
    message->setIsRead(true);
    message->setIsReadAcked(true);
    message->setIsDeliverAcked(false);
    message->setIsListened(true);
    message->setStatus(TQMessage::FAIL);
    message->setAttribute("k", 7);
    ASSERT_TRUE(database->insertMessage(message, true));

    EXPECT_EQ(row("m1"), (SqlRow{{"msgid", "m1"},
                                 {"msgtime", "111"},
                                 {"msgdirection", "1"},
                                 {"conversation", "team"},
                                 {"msgbody", messageToJson(*message, true)},
                                 {"isread", "1"},
                                 {"isacked", "1"},
                                 {"isdelivered", "0"},
                                 {"islistened", "1"},
                                 {"status", "3"},
                                 {"msgtype", "1"},
                                 {"bodytype", "1"},
                                 {"servertime", "222"}}));

    // A message without bodies is stored with body type 0.
    auto bare = text("m2");
    bare->clearBodies();
    bare->setIsDeliverAcked(true);
    ASSERT_TRUE(database->insertMessage(bare, false));
    EXPECT_EQ(row("m2").at("bodytype"), "0");
    EXPECT_EQ(row("m2").at("isdelivered"), "1");

    message.reset();
    auto loaded = database->loadMessage("m1");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->msgId(), "m1");
    EXPECT_EQ(loaded->localTime(), 111);
    EXPECT_EQ(loaded->timestamp(), 222);
    EXPECT_EQ(loaded->msgDirection(), TQMessage::RECEIVE);
    EXPECT_EQ(loaded->conversationId(), "team");
    EXPECT_TRUE(loaded->isRead());
    EXPECT_TRUE(loaded->isReadAcked());
    EXPECT_FALSE(loaded->isDeliverAcked());
    EXPECT_TRUE(loaded->isListened());
    EXPECT_EQ(loaded->status(), TQMessage::FAIL);
    EXPECT_EQ(loaded->chatType(), TQMessage::GROUP);
    ASSERT_EQ(loaded->bodies().size(), 1u);
    EXPECT_EQ(loaded->bodies()[0]->type(), TQMessageBody::IMAGE);
    int attribute = 0;
    EXPECT_TRUE(loaded->getAttribute("k", attribute));
    EXPECT_EQ(attribute, 7);
}

struct StatusCase {
    const char* name;
    bool update;
    TQMessage::TQMessageStatus status;
    const char* stored;
};

class StatusTest : public MessageStoreTest, public ::testing::WithParamInterface<StatusCase> {};

// A message on its way out is stored as new by an insert (a restart sends
// it again), as it stands by an update.
TEST_P(StatusTest, DeliveringIsStoredAsNewOnInsertOnly) {
    const StatusCase& c = GetParam();
    auto message = text("m1");
    message->setStatus(c.update ? TQMessage::NEW : c.status);
    ASSERT_TRUE(database->insertMessage(message, true));
    if (c.update) {
        message->setStatus(c.status);
        ASSERT_TRUE(database->updateMessage(message));
    }
    EXPECT_EQ(row("m1").at("status"), c.stored);
}

INSTANTIATE_TEST_SUITE_P(Statuses, StatusTest,
                         ::testing::Values(StatusCase{"InsertDelivering", false, TQMessage::DELIVERING, "0"},
                                           StatusCase{"InsertSuccess", false, TQMessage::SUCCESS, "2"},
                                           StatusCase{"UpdateDelivering", true, TQMessage::DELIVERING, "1"},
                                           StatusCase{"UpdateFail", true, TQMessage::FAIL, "3"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessageStoreTest, UpdateWritesAllButTheDirection) {
    auto message = text("m1");
    ASSERT_TRUE(database->insertMessage(message, true));
    message->setMsgDirection(TQMessage::SEND);
    message->setConversationId("carol");
    message->setTimestamp(5);
    message->setIsRead(true);
    ASSERT_TRUE(database->updateMessage(message));
    const SqlRow stored = row("m1");
    EXPECT_EQ(stored.at("msgdirection"), "1");
    EXPECT_EQ(stored.at("conversation"), "carol");
    EXPECT_EQ(stored.at("servertime"), "5");
    EXPECT_EQ(stored.at("isread"), "1");
    EXPECT_FALSE(database->updateMessage(nullptr));
}

TEST_F(MessageStoreTest, InsertOfAStoredIdChangesNothingAndKeepsTheLiveObject) {
    auto first = text("m1");
    ASSERT_TRUE(database->insertMessage(first, true));
    auto second = text("m1", "carol");
    EXPECT_TRUE(database->insertMessage(second, true));
    EXPECT_EQ(row("m1").at("conversation"), "bob");
    EXPECT_EQ(database->loadMessage("m1"), first);
    EXPECT_FALSE(database->insertMessage(nullptr, true));
}

TEST_F(MessageStoreTest, UndecodableRowGivesNoMessage) {
    RawDatabase file(databaseFile());
    file.exec("INSERT INTO message (msgid, conversation, msgbody) VALUES ('g', 'bob', 'not json')");
    EXPECT_EQ(database->loadMessage("g"), nullptr);
    EXPECT_TRUE(database->messageExists("g"));
    // Nothing was cached under the id: a repaired row loads.
    file.exec("UPDATE message SET msgbody = '" + messageToJson(*text("x"), true) + "' WHERE msgid = 'g'");
    auto repaired = database->loadMessage("g");
    ASSERT_TRUE(repaired);
    EXPECT_EQ(repaired->msgId(), "g");
}

TEST_F(MessageStoreTest, BatchStopsAtTheFirstFailedInsertAndKeepsTheRowsBefore) {
    RawDatabase file(databaseFile());
    file.exec("CREATE TRIGGER refuse BEFORE INSERT ON message WHEN NEW.msgid = 'm3' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    std::vector<std::shared_ptr<TQMessage>> batch = {text("m1"), text("m2"), text("m3"), text("m4")};
    EXPECT_FALSE(database->insertMessages(batch, true));
    EXPECT_EQ(file.rows("SELECT msgid FROM message ORDER BY msgid"),
              (std::vector<SqlRow>{{{"msgid", "m1"}}, {{"msgid", "m2"}}}));
    EXPECT_EQ(database->loadMessage("m2"), batch[1]);
    EXPECT_EQ(database->loadMessage("m3"), nullptr);
    EXPECT_TRUE(database->insertMessages({}, true));
}

TEST_F(MessageStoreTest, FailedCommitOfABatchIsRolledBackAndLaterInsertsAreDurable) {
    // The file back in the rollback journal, opened while another connection
    // reads it (the write-ahead log cannot be switched on then): that read
    // transaction makes the batch's commit fail, once the (shortened) busy
    // wait is over.
    quorlin::testing::ScopedTimeScale brief(0.01);
    database->close();
    RawDatabase(databaseFile()).exec("PRAGMA journal_mode=DELETE");
    RawDatabase reader(databaseFile());
    reader.exec("BEGIN; SELECT count(*) FROM message;");
    database->open(kUser);
    std::vector<std::shared_ptr<TQMessage>> batch = {text("m1"), text("m2")};
    EXPECT_FALSE(database->insertMessages(batch, true));
    reader.exec("COMMIT");
    EXPECT_GE(log.count("TQDatabase: commit failed, rolling back"), 1u);
    // Nothing of the batch stayed, so nothing of it may be found.
    EXPECT_TRUE(reader.rows("SELECT msgid FROM message").empty());
    EXPECT_EQ(database->loadMessage("m1"), nullptr);

    ASSERT_TRUE(database->insertMessage(text("m3"), true));
    RawDatabase later(databaseFile());
    EXPECT_EQ(later.rows("SELECT msgid FROM message"), (std::vector<SqlRow>{{{"msgid", "m3"}}}));
}

TEST_F(MessageStoreTest, OneObjectPerIdWhileHeldAndANewOneAfterRelease) {
    ConversationBuilder chat = conversation("bob");
    chat.add("m1", 1, 1);
    auto first = database->loadMessage("m1");
    ASSERT_TRUE(first);
    EXPECT_EQ(database->loadMessage("m1"), first);
    EXPECT_TRUE(database->messageExists("m1"));
    // The row changes; the live object is what a load gives.
    RawDatabase(databaseFile()).exec("UPDATE message SET isread = 1 WHERE msgid = 'm1'");
    EXPECT_FALSE(database->loadMessage("m1")->isRead());

    first.reset();
    auto second = database->loadMessage("m1");
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->isRead());
    EXPECT_FALSE(database->messageExists("none"));
    EXPECT_EQ(database->loadMessage(""), nullptr);
}

// The cache is swept as released messages pile up; messages somebody holds,
// stored or built from their rows, keep their one object through every
// sweep.
TEST_F(MessageStoreTest, HeldMessagesKeepTheirObjectThroughSweepsOfTheCache) {
    std::vector<std::shared_ptr<TQMessage>> held;
    for (int round = 0; round < 20; ++round) {
        std::vector<std::shared_ptr<TQMessage>> batch;
        for (int i = 0; i < 500; ++i) batch.push_back(text("m" + std::to_string(round) + "-" + std::to_string(i)));
        ASSERT_TRUE(database->insertMessages(batch));
        held.push_back(batch[round]);
        if (round == 10) {
            const auto page = database->loadMoreConversationMessages("bob", "", 20, TQMessageSearch::UP);
            ASSERT_EQ(page.size(), 20u);
            held.insert(held.end(), page.begin(), page.end());
        }
    }
    for (const auto& message : held) EXPECT_EQ(database->loadMessage(message->msgId()), message) << message->msgId();
}

TEST_F(MessageStoreTest, ChangedIdMovesTheLiveObjectAlsoOverADeadEntry) {
    ConversationBuilder chat = conversation("bob");
    chat.add("old", 1, 1).add("new", 2, 2).add("plain", 3, 3);
    // The entry of "new" dies while still in the cache.
    database->loadMessage("new");
    RawDatabase(databaseFile()).exec("DELETE FROM message WHERE msgid = 'new'");
    auto held = database->loadMessage("old");
    ASSERT_TRUE(database->updateMessageId("old", "new"));
    EXPECT_EQ(database->loadMessage("new"), held);
    EXPECT_EQ(database->loadMessage("old"), nullptr);

    auto plain = database->loadMessage("plain");
    ASSERT_TRUE(database->updateMessageId("plain", "moved"));
    EXPECT_EQ(database->loadMessage("moved"), plain);
    EXPECT_FALSE(database->updateMessageId("", "x"));
    EXPECT_FALSE(database->updateMessageId("x", ""));
}

TEST_F(MessageStoreTest, RemovedMessagesGetTheDetachedCallback) {
    ConversationBuilder chat = conversation("bob");
    chat.add("m1", 1, 1).add("m2", 2, 2);
    conversation("carol").add("c1", 1, 1);
    TQCallbackObserverHandle owner;
    int successes = 0;
    const auto callback = std::make_shared<TQCallback>(
        owner, [&successes] { return ++successes > 0; }, [](std::shared_ptr<TQError>) { return true; },
        [](int) {});
    std::vector<std::shared_ptr<TQMessage>> held;
    for (const char* id : {"m1", "m2", "c1"}) {
        held.push_back(database->loadMessage(id));
        held.back()->setCallback(callback);
    }

    ASSERT_TRUE(database->removeMessage("m1"));
    EXPECT_NE(held[0]->callback(), callback);
    EXPECT_TRUE(held[0]->callback()->onSuccess());
    ASSERT_TRUE(database->removeConversationMessages("bob"));
    EXPECT_NE(held[1]->callback(), callback);
    EXPECT_EQ(held[2]->callback(), callback);
    EXPECT_EQ(successes, 0);
    EXPECT_EQ(database->loadMessage("m2"), nullptr);
    EXPECT_EQ(database->loadMessage("c1"), held[2]);
}

TEST_F(MessageStoreTest, MarkingReadChangesRowsAndTheConversationsLiveMessages) {
    ConversationBuilder chat = conversation("bob");
    chat.add("m1", 1, 1).add("m2", 2, 2);
    conversation("Bob").add("x1", 1, 1);
    auto m1 = database->loadMessage("m1");
    auto x1 = database->loadMessage("x1");

    ASSERT_TRUE(database->markMessageAsRead("m2", true));
    EXPECT_EQ(row("m2").at("isread"), "1");
    EXPECT_FALSE(m1->isRead());

    ASSERT_TRUE(database->markAllMessagesAsRead("bob", true));
    EXPECT_TRUE(m1->isRead());
    EXPECT_EQ(row("m1").at("isread"), "1");
    // The conversation is the case-folded id: "Bob"'s message is bob's.
    EXPECT_TRUE(x1->isRead());
    EXPECT_EQ(row("x1").at("isread"), "1");
    EXPECT_EQ(row("x1").at("conversation"), "bob");
    EXPECT_FALSE(database->markAllMessagesAsRead("", true));
    EXPECT_FALSE(database->markMessageAsRead("", true));
}

TEST_F(MessageStoreTest, ExistingIdsAreReadWhole) {
    const std::string withNul("n\0ul", 4);
    ASSERT_TRUE(database->insertMessages({text(withNul), text("plain")}));
    // Released: the ids are read from the rows, not the live objects.
    EXPECT_EQ(database->existingMessageIds({withNul, "plain", "n", "none"}), (std::set<std::string>{withNul, "plain"}));
}

TEST_F(MessageStoreTest, SwitchingUserEmptiesTheCache) {
    conversation("bob").add("m1", 1, 1);
    auto held = database->loadMessage("m1");
    ASSERT_TRUE(held);
    database->open("carol");
    EXPECT_EQ(database->loadMessage("m1"), nullptr);
    EXPECT_FALSE(database->messageExists("m1"));
    database->open(kUser);
    auto again = database->loadMessage("m1");
    ASSERT_TRUE(again);
    EXPECT_NE(again, held);
}

TEST_F(MessageStoreTest, ClosedDatabaseGivesEmptyResults) {
    conversation("bob").add("m1", 1, 1);
    auto held = database->loadMessage("m1");
    database->close();
    EXPECT_FALSE(database->insertMessage(text("m2"), true));
    EXPECT_FALSE(database->insertMessages({text("m3")}, true));
    EXPECT_FALSE(database->updateMessage(held));
    EXPECT_FALSE(database->removeMessage("m1"));
    EXPECT_FALSE(database->markMessageAsRead("m1", true));
    EXPECT_FALSE(database->updateMessageId("m1", "m9"));
    EXPECT_EQ(database->loadMessage("m1"), nullptr);
    EXPECT_FALSE(database->messageExists("m1"));
    EXPECT_FALSE(database->removeConversationMessages("bob"));
    EXPECT_FALSE(database->markAllMessagesAsRead("bob", true));
    database->open(kUser);
    EXPECT_TRUE(database->messageExists("m1"));
}

// What a process that died while sending left: outgoing messages still new
// or being sent. The next open of the store (the next process, or the next
// login after the store was closed) marks them failed, so the application
// sees them failed and may send them again; nothing else changes. Opening
// the user already open touches nothing: its own sends may be under way.
TEST_F(MessageStoreTest, OutgoingMessagesLeftInFlightFailWhenTheStoreOpensAgain) {
    struct Stored {
        const char* id;
        TQMessage::TQMessageDirection direction;
        TQMessage::TQMessageStatus status;
        const char* afterReopen;
    };
    const std::vector<Stored> rows = {
        {"new", TQMessage::SEND, TQMessage::NEW, "3"},
        {"delivering", TQMessage::SEND, TQMessage::DELIVERING, "3"},
        {"sent", TQMessage::SEND, TQMessage::SUCCESS, "2"},
        {"failed", TQMessage::SEND, TQMessage::FAIL, "3"},
        {"in-new", TQMessage::RECEIVE, TQMessage::NEW, "0"},
        {"in-delivering", TQMessage::RECEIVE, TQMessage::DELIVERING, "1"},
        {"in", TQMessage::RECEIVE, TQMessage::SUCCESS, "2"},
    };
    for (const Stored& stored : rows) {
        auto message = text(stored.id);
        message->setMsgDirection(stored.direction);
        message->setStatus(TQMessage::NEW);
        ASSERT_TRUE(database->insertMessage(message, false));
        message->setStatus(stored.status);
        ASSERT_TRUE(database->updateMessage(message));
    }

    database->open(kUser);
    EXPECT_EQ(row("new").at("status"), "0");
    EXPECT_EQ(row("delivering").at("status"), "1");

    database->close();
    database->open(kUser);
    for (const Stored& stored : rows)
        EXPECT_EQ(row(stored.id).at("status"), std::string(stored.afterReopen)) << stored.id;
    const auto loaded = database->loadMessage("delivering");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->status(), TQMessage::FAIL);
}

// The marking reads the rows in flight through an index that holds only
// them, so opening the store costs the same however many messages it keeps.
TEST_F(MessageStoreTest, MarkingMessagesLeftInFlightReadsOnlyThemThroughAnIndex) {
    RawDatabase file(databaseFile());
    std::string plan;
    for (const auto& step : file.rows("EXPLAIN QUERY PLAN " + failUnsentMessagesSql()))
        plan += step.at("detail").value_or("") + "\n";
    EXPECT_NE(plan.find("INDEX message_unsent_index"), std::string::npos) << plan;
    EXPECT_NE(file.schemaText("message_unsent_index"), "");
}

// Numbers in the status, direction and chat-type columns that name no value
// of their enumeration (a damaged file, or one a later version wrote) read
// as the value a new message has: NEW, SEND, SINGLE.
TEST_F(MessageStoreTest, UnknownStatusDirectionAndChatTypeReadAsTheDefaults) {
    struct Stored {
        const char* column;
        const char* value;
        TQMessage::TQMessageStatus status;
        TQMessage::TQMessageDirection direction;
        TQMessage::TQChatType chatType;
    };
    // The row as stored: SUCCESS, RECEIVE, GROUP, then one column changed.
    const std::vector<Stored> cases = {
        {"status", "3", TQMessage::FAIL, TQMessage::RECEIVE, TQMessage::GROUP},
        {"status", "4", TQMessage::NEW, TQMessage::RECEIVE, TQMessage::GROUP},
        {"status", "-1", TQMessage::NEW, TQMessage::RECEIVE, TQMessage::GROUP},
        {"status", "100000", TQMessage::NEW, TQMessage::RECEIVE, TQMessage::GROUP},
        {"msgdirection", "0", TQMessage::SUCCESS, TQMessage::SEND, TQMessage::GROUP},
        {"msgdirection", "2", TQMessage::SUCCESS, TQMessage::SEND, TQMessage::GROUP},
        {"msgdirection", "-7", TQMessage::SUCCESS, TQMessage::SEND, TQMessage::GROUP},
        {"msgtype", "2", TQMessage::SUCCESS, TQMessage::RECEIVE, TQMessage::CHATROOM},
        {"msgtype", "3", TQMessage::SUCCESS, TQMessage::RECEIVE, TQMessage::SINGLE},
        {"msgtype", "-1", TQMessage::SUCCESS, TQMessage::RECEIVE, TQMessage::SINGLE},
        {"msgtype", "'x'", TQMessage::SUCCESS, TQMessage::RECEIVE, TQMessage::SINGLE},
    };
    RawDatabase file(databaseFile());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Stored& c = cases[i];
        SCOPED_TRACE(std::string(c.column) + " = " + c.value);
        const std::string id = "m" + std::to_string(i);
        auto message = text(id);
        message->setChatType(TQMessage::GROUP);
        ASSERT_TRUE(database->insertMessage(message, false));
        message.reset();
        file.exec("UPDATE message SET " + std::string(c.column) + " = " + c.value + " WHERE msgid = '" + id + "'");
        const auto loaded = database->loadMessage(id);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->status(), c.status);
        EXPECT_EQ(loaded->msgDirection(), c.direction);
        EXPECT_EQ(loaded->chatType(), c.chatType);
    }
}

// The acknowledgement of a sent message: its row moves to the server's id
// with status SUCCESS and the server's time in one statement, so no state
// in between (the row under the new id still NEW) is ever written, and a
// crash cannot leave one. A trigger records every row state a statement
// writes.
TEST_F(MessageStoreTest, AcceptedMessageMovesToItsServerIdWithItsStatusInOneStep) {
    auto message = text("local");
    message->setMsgDirection(TQMessage::SEND);
    message->setStatus(TQMessage::NEW);
    ASSERT_TRUE(database->insertMessage(message, true));
    ASSERT_TRUE(database->insertMessage(text("taken"), false));
    RawDatabase file(databaseFile());
    file.exec("CREATE TABLE seen (msgid TEXT, status INT1, servertime INT8)");
    file.exec("CREATE TRIGGER watch AFTER UPDATE ON message "
              "BEGIN INSERT INTO seen VALUES (NEW.msgid, NEW.status, NEW.servertime); END");

    ASSERT_TRUE(database->acceptMessage("local", "9001", 4242));
    EXPECT_EQ(file.rows("SELECT * FROM seen"),
              (std::vector<SqlRow>{{{"msgid", "9001"}, {"status", "2"}, {"servertime", "4242"}}}));
    EXPECT_TRUE(row("local").empty());
    EXPECT_EQ(database->loadMessage("9001"), message);
    EXPECT_EQ(database->loadMessage("local"), nullptr);

    // Without a server id or time the row keeps its id and its time.
    file.exec("DELETE FROM seen");
    ASSERT_TRUE(database->acceptMessage("taken", "", 0));
    EXPECT_EQ(file.rows("SELECT * FROM seen"),
              (std::vector<SqlRow>{{{"msgid", "taken"}, {"status", "2"}, {"servertime", "2000"}}}));
    // A server id stored already: the statement fails whole.
    ASSERT_TRUE(database->insertMessage(text("other"), false));
    file.exec("UPDATE message SET status = 0 WHERE msgid = 'other'");
    EXPECT_FALSE(database->acceptMessage("other", "9001", 1));
    EXPECT_EQ(row("other").at("status"), "0");
    EXPECT_EQ(database->loadMessage("9001"), message);
    EXPECT_FALSE(database->acceptMessage("", "x", 1));
    database->close();
    EXPECT_FALSE(database->acceptMessage("9001", "x", 1));
}

// Acceptances that arrive together are stored in one transaction: the
// write-ahead log grows by the pages of one commit, where the same number
// of single acceptances adds a commit's pages each. One whose server id is
// another message's already changes nothing; the others still apply.
TEST_F(MessageStoreTest, AcceptancesStoredTogetherAreOneCommit) {
    constexpr int kEach = 4;
    for (const char* prefix : {"one", "all"}) {
        for (int i = 0; i < kEach; ++i) {
            auto message = text(prefix + std::to_string(i));
            message->setMsgDirection(TQMessage::SEND);
            message->setStatus(TQMessage::NEW);
            ASSERT_TRUE(database->insertMessage(message, false));
        }
    }
    const std::string log = databaseFile() + "-wal";
    const auto logGrowth = [&](const std::function<void()>& write) {
        const auto before = std::filesystem::file_size(log);
        write();
        return std::filesystem::file_size(log) - before;
    };
    const auto singles = logGrowth([&] {
        for (int i = 0; i < kEach; ++i)
            ASSERT_TRUE(database->acceptMessage("one" + std::to_string(i), std::to_string(9100 + i), 4000 + i));
    });
    std::vector<TQDatabase::Acceptance> together;
    for (int i = 0; i < kEach; ++i) together.push_back({"all" + std::to_string(i), std::to_string(9200 + i), 5000 + i});
    together[1].serverId = "9100";  // taken
    std::vector<bool> stored;
    const auto batch = logGrowth([&] { stored = database->acceptMessages(together); });
    EXPECT_EQ(stored, (std::vector<bool>{true, false, true, true}));
    EXPECT_GT(batch, 0u);
    EXPECT_GE(singles, 2 * batch) << "singles " << singles << ", together " << batch;
    EXPECT_EQ(row("9200").at("status"), "2");
    EXPECT_EQ(row("9200").at("servertime"), "5000");
    EXPECT_EQ(row("all1").at("status"), "0");
    EXPECT_EQ(row("9203").at("status"), "2");
    EXPECT_TRUE(row("all0").empty());
    EXPECT_TRUE(database->acceptMessages({}).empty());
}

}  // namespace
}  // namespace quorlin::test
