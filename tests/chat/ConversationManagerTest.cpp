/*
 * Checks TQConversationManager through the ConversationTest fixture. It covers how getConversation
 * folds the case of ids, keeps one cached object per id and writes a row only when persisting, and
 * how the list comes from the database until loaded and then from the cache until clear(). It also
 * checks what the recording listener hears and how removal, bulk loading and message forwarding
 * affect objects and counters. The last two tests post tasks to a conversation's worker queue and
 * use Signals to hold it: one checks writes queued behind a busy worker, the other a clear()
 * called from that worker.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ConversationTestSupport.h"
#include "fixtures/Wait.h"

namespace quorlin::test {
namespace {

using Ids = std::vector<std::string>;

// Keeps the order of the given vector, so comparing with Ids also checks the order the manager
// returns.
Ids idsOf(const std::vector<std::shared_ptr<TQConversation>>& conversations) {
    Ids ids;
    for (const auto& conversation : conversations) ids.push_back(conversation->conversationId());
    return ids;
}

using ConversationManagerTest = ConversationTest;

TEST_F(ConversationManagerTest, IdsIgnoreCaseAndAreKeptLowerCase) {
    // Asked with GROUPCHAT and persisting, both the object and its row get the lowercase id, and
    // the stored type column reads 1.
    auto mixed = manager->getConversation("BoB", TQConversation::GROUPCHAT, true, true);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->conversationId(), "bob");
    EXPECT_EQ(mixed->conversationType(), TQConversation::GROUPCHAT);
    EXPECT_EQ(get("bob"), mixed);
    // A later call with CHAT and the third argument false returns the cached object, which keeps
    // the type of the first call.
    EXPECT_EQ(manager->getConversation("BOB", TQConversation::CHAT, false, true), mixed);
    EXPECT_EQ(RawDatabase(databaseFile()).rows("SELECT id, type FROM conversation"),
              (std::vector<SqlRow>{{{"id", "bob"}, {"type", "1"}}}));
    // An empty id gives null even when creating; an unknown id gives null when the third argument
    // is false.
    EXPECT_EQ(manager->getConversation("", TQConversation::CHAT, true, true), nullptr);
    EXPECT_EQ(manager->getConversation("carol", TQConversation::CHAT, false, true), nullptr);
}

TEST_F(ConversationManagerTest, WithoutPersistEveryCallMakesANewUnstoredObject) {
    // The list is loaded first, so a later listener count of zero shows that unpersisted objects
    // never count as new conversations.
    manager->getConversations();
    auto first = get("carol", false);
    auto second = get("carol", false);
    ASSERT_TRUE(first);
    EXPECT_NE(first, second);
    EXPECT_TRUE(RawDatabase(databaseFile()).rows("SELECT id FROM conversation").empty());
    EXPECT_EQ(listener.lists.size(), 0u);
}

TEST_F(ConversationManagerTest, StoredConversationComesWithItsCountersAndLatest) {
    // Messages are stored before the row exists; the object made afterwards reads both counters,
    // the latest by time and the ext from the database, with BOB folded to bob.
    conversation("bob").add("m1", 1, 1).add("m2", 2, 2);
    ASSERT_TRUE(database->insertConversation("bob", 0, "saved"));
    auto chat = get("BOB");
    EXPECT_EQ(chat->messagesCount(), 2);
    EXPECT_EQ(chat->unreadMessagesCount(), 2);
    EXPECT_EQ(chat->latestMessage()->msgId(), "m2");
    EXPECT_EQ(chat->extField(), "saved");
}

TEST_F(ConversationManagerTest, ListComesFromTheDatabaseUntilLoadedThenFromTheCacheUntilCleared) {
    ASSERT_TRUE(database->insertConversation("bob", 0, ""));
    // This first call reads the table and from then on the list counts as loaded.
    EXPECT_EQ(idsOf(manager->getConversations()), (Ids{"bob"}));
    // Loaded: a row written behind the manager's back is not seen...
    RawDatabase(databaseFile()).exec("INSERT INTO conversation (id, type) VALUES ('carol', 0)");
    EXPECT_EQ(idsOf(manager->getConversations()), (Ids{"bob"}));
    // ...until the cache is cleared.
    manager->clear();
    EXPECT_EQ(idsOf(manager->getConversations()), (Ids{"bob", "carol"}));
}

TEST_F(ConversationManagerTest, ListenerHearsOfRemovalsAndOfNewConversationsOnceAllAreLoaded) {
    get("bob");
    // Before the list is loaded, creating a conversation notifies nothing, and loading the list
    // does not notify either.
    EXPECT_EQ(listener.lists.size(), 0u);
    manager->getConversations();
    EXPECT_EQ(listener.lists.size(), 0u);
    get("carol");
    ASSERT_EQ(listener.lists.size(), 1u);
    EXPECT_EQ(listener.lists.snapshot()[0], (Ids{"bob", "carol"}));
    get("carol");
    EXPECT_EQ(listener.lists.size(), 1u);

    // Removal folds the id's case, reports the remaining list and deletes the row, even with the
    // second argument false.
    manager->removeConversation("CAROL", false);
    ASSERT_EQ(listener.lists.size(), 2u);
    EXPECT_EQ(listener.lists.snapshot()[1], (Ids{"bob"}));
    EXPECT_TRUE(RawDatabase(databaseFile()).rows("SELECT id FROM conversation WHERE id = 'carol'").empty());

    // Not cached: removed from the database, nobody told.
    ASSERT_TRUE(database->insertConversation("dave", 0, ""));
    manager->removeConversation("dave", true);
    EXPECT_EQ(listener.lists.size(), 2u);
    EXPECT_TRUE(RawDatabase(databaseFile()).rows("SELECT id FROM conversation WHERE id = 'dave'").empty());
}

TEST_F(ConversationManagerTest, RemovingWithMessagesDeletesThemAndKeepsTheObjectUsable) {
    auto chat = get("bob");
    chat->insertMessage(message("m1", "bob", 1, 1));
    flush(chat);
    // With true the messages go too; the held object keeps its id but leaves the cache, so get
    // makes a new object.
    manager->removeConversation("bob", true);
    EXPECT_FALSE(database->messageExists("m1"));
    EXPECT_EQ(chat->conversationId(), "bob");
    EXPECT_NE(get("bob"), chat);
}

TEST_F(ConversationManagerTest, BulkLoadKeepsKnownObjectsAndGivesOneObjectPerId) {
    auto known = get("carol");
    conversation("carol").add("c1", 1, 1);
    ASSERT_TRUE(database->insertConversation("bob", 0, ""));
    conversation("bob").add("b1", 1, 1);
    conversation("Bob").add("B1", 2, 2);
    // Messages alone make no conversation: nobody and the capitalised Bob have no row and are left
    // out, while the already cached carol is kept.
    conversation("nobody").add("n1", 1, 1);

    const auto all = manager->loadAllConversationsFromDB();
    EXPECT_EQ(idsOf(all), (Ids{"bob", "carol"}));
    EXPECT_EQ(all[1], known);
    // Counted when made, not touched by the load.
    EXPECT_EQ(known->messagesCount(), 0);
    // Objects made by the bulk load enter the cache, so get returns the same one.
    EXPECT_EQ(get("bob"), all[0]);
    EXPECT_EQ(idsOf(manager->getConversations()), (Ids{"bob", "carol"}));
}

TEST_F(ConversationManagerTest, MessageForwardingTouchesNoCounters) {
    auto chat = get("bob");
    auto m = message("m1", "bob", 1, 1);
    // Inserting through the manager stores the message but leaves the cached conversation's
    // counters at zero; loadMessage then returns the same object.
    manager->insertMessage(m);
    EXPECT_EQ(chat->messagesCount(), 0);
    EXPECT_EQ(manager->loadMessage("m1"), m);
    m->setIsRead(true);
    manager->updateMessage(m);
    EXPECT_EQ(storedFlag("m1", "isread"), "1");
    // After the rename, the object is found under the new id.
    EXPECT_TRUE(manager->updateMessageId("m1", "m2"));
    EXPECT_EQ(manager->loadMessage("m2"), m);
}

TEST_F(ConversationManagerTest, MessageAppendedJustBeforeClearIsStored) {
    auto chat = get("bob");
    for (int i = 0; i < 20; ++i) chat->appendMessage(message("m" + std::to_string(i), "bob", i, i));
    // clear() must let the queued appends run before returning, so all 20 rows are counted.
    manager->clear();
    EXPECT_EQ(database->messagesCount("bob"), 20);
}

// The last holder lets go while writes are queued behind a busy worker: the
// writes still run, and the conversation, its database and the queue itself
// go on the worker afterwards.
TEST_F(ConversationManagerTest, LastConversationDroppedWithWritesQueued) {
    auto gone = std::make_shared<Signal>();
    // The deleter signals when the database object is destroyed, so the test can wait until the
    // last reference to it is gone.
    std::shared_ptr<TQDatabase> own(new TQDatabase(pathUtil), [gone](TQDatabase* d) {
        delete d;
        gone->notify();
    });
    own->open("dora");
    // A null listener: this manager reports list changes to no one.
    auto ownManager = std::make_unique<TQConversationManager>(nullptr, own);
    auto chat = ownManager->getConversation("bob", TQConversation::CHAT, true, true);

    Signal started;
    Signal release;
    postConversationTask(TQConversationPrivate::of(*chat).taskQueue(), [&] {
        started.notify();
        release.wait();
    });
    ASSERT_TRUE(started.wait());
    for (int i = 0; i < 5; ++i) chat->insertMessage(message("d" + std::to_string(i), "bob", i, i));
    chat->setExtField("late");
    // The test drops every reference it holds while the worker is still blocked, so the queued
    // writes run after all three are released.
    chat.reset();
    ownManager.reset();
    own.reset();
    release.notify();
    ASSERT_TRUE(gone->wait());

    // Opens the file directly: all five inserts and the late ext must be stored.
    RawDatabase file(databaseFile("dora"));
    EXPECT_EQ(file.rows("SELECT msgid FROM message").size(), 5u);
    EXPECT_EQ(file.rows("SELECT ext FROM conversation")[0].at("ext"), "late");
}

TEST_F(ConversationManagerTest, ClearFromAConversationWriteDoesNotWaitForItself) {
    auto chat = get("bob");
    Signal done;
    // clear() runs on this conversation's own worker; waiting there for the same queue to drain
    // could not finish, so the test expects a return and the logged line.
    postConversationTask(TQConversationPrivate::of(*chat).taskQueue(), [&] {
        manager->clear();
        done.notify();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_GE(log.count("TQConversationManager::clear(): called from a conversation write"), 1u);
}

}  // namespace
}  // namespace quorlin::test
