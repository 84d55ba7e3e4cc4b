// Received pages: rows and the ids of the commands taken from them stored
// together, the ids kept across a reopen and bounded, and the page's commit
// the only one that waits for the disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TQMessage.h"
#include "fixtures/StoreFixture.h"
#include "fixtures/SyncCountingVfs.h"
#include "store/TQConversationRecord.h"
#include "store/TQDatabase.h"

namespace quorlin::test {
namespace {

class ReceivedPageTest : public StoreTest {
protected:
    std::shared_ptr<TQMessage> arrival(const std::string& id) {
        MessageSpec spec;
        spec.id = id;
        spec.serverTime = 2000;
        spec.localTime = 1000;
        return makeTextMessage(spec, "carol");
    }
    std::vector<std::string> commandIds(int first, int count) {
        std::vector<std::string> ids;
        for (int i = first; i < first + count; ++i) ids.push_back("c" + std::to_string(i));
        return ids;
    }
};

TEST_F(ReceivedPageTest, RowsAndCommandIdsOfAPageAreStoredTogetherAndKeptAcrossAReopen) {
    ASSERT_TRUE(database->storeReceivedPage({arrival("m1"), arrival("m2")}, {"c1", "c2"}));
    EXPECT_TRUE(database->messageExists("m1"));
    EXPECT_TRUE(database->messageExists("m2"));
    // A page of commands alone, one of them taken before.
    ASSERT_TRUE(database->storeReceivedPage({}, {"c2", "c3"}));

    database->close();
    ASSERT_EQ(database->open(kUser), TQDatabase::OpenResult::Opened);
    EXPECT_EQ(database->receivedCommandIds({"c1", "c2", "c3", "c4", "m1", ""}),
              (std::set<std::string>{"c1", "c2", "c3"}));
    EXPECT_TRUE(database->messageExists("m2"));
    // Beside the schema: the message table holds no command.
    RawDatabase file(databaseFile());
    EXPECT_EQ(file.rows("SELECT msgid FROM message").size(), 2u);
}

TEST_F(ReceivedPageTest, OnlyTheNewestCommandIdsAreKept) {
    constexpr int kKept = static_cast<int>(TQDatabase::kKeptCommandIds);
    ASSERT_TRUE(database->storeReceivedPage({}, commandIds(0, kKept)));
    // Beyond the bound the oldest go, in the page's own commit.
    ASSERT_TRUE(database->storeReceivedPage({}, commandIds(kKept, 10)));
    EXPECT_TRUE(database->receivedCommandIds(commandIds(0, 10)).empty());
    EXPECT_EQ(database->receivedCommandIds(commandIds(10, kKept)).size(), TQDatabase::kKeptCommandIds);
    RawDatabase file(databaseFile());
    EXPECT_EQ(file.rows("SELECT msgid FROM received_command").size(), TQDatabase::kKeptCommandIds);
}

// The service forgets a page once it is confirmed: the page's commit must
// survive a power loss, so it waits until the disk has the log; every other
// commit stays quick, and so does a page of commands alone (a confirmed page
// is never served again).
TEST_F(ReceivedPageTest, OnlyAPageWithRowsWaitsForTheDisk) {
    SyncCountingVfs vfs;
    database->close();
    ASSERT_EQ(database->open(kUser), TQDatabase::OpenResult::Opened);
    const std::string wal = std::filesystem::canonical(databaseFile()).string() + "-wal";
    const auto syncsOf = [&](const std::function<void()>& write) {
        const std::size_t before = vfs.syncs(wal);
        write();
        return vfs.syncs(wal) - before;
    };
    const auto first = arrival("m1");

    EXPECT_GE(syncsOf([&] { ASSERT_TRUE(database->storeReceivedPage({first}, {"c1"})); }), 1u);
    EXPECT_EQ(syncsOf([&] { ASSERT_TRUE(database->storeReceivedPage({}, {"c2"})); }), 0u);
    EXPECT_EQ(syncsOf([&] {
                  first->setIsRead(true);
                  ASSERT_TRUE(database->updateMessage(first));
              }),
              0u);
    EXPECT_EQ(syncsOf([&] { ASSERT_TRUE(database->insertMessage(arrival("m2"))); }), 0u);

    // A commit that fails goes one row at a time, each as durable; then the
    // quick commits are back.
    vfs.failSyncs(1);
    EXPECT_GE(syncsOf([&] { EXPECT_TRUE(database->storeReceivedPage({arrival("m3"), arrival("m4")}, {"c3"})); }),
              3u);
    EXPECT_EQ(log.count("commit failed, rolling back"), 1u);
    EXPECT_TRUE(database->messageExists("m3"));
    EXPECT_TRUE(database->messageExists("m4"));
    EXPECT_EQ(database->receivedCommandIds({"c3"}).size(), 1u);
    EXPECT_EQ(syncsOf([&] { ASSERT_TRUE(database->updateMessage(first)); }), 0u);
    // And so after a page whose one-by-one fallback ran (a row that is no
    // message stops the transaction's inserts).
    EXPECT_FALSE(database->storeReceivedPage({arrival("m5"), nullptr}, {}));
    EXPECT_TRUE(database->messageExists("m5"));
    EXPECT_EQ(syncsOf([&] { ASSERT_TRUE(database->updateMessage(first)); }), 0u);
}

// A caller's step beside a page's store or a conversation's load runs once,
// after the rows went in or were read, whatever the store did (a closed
// one too).
TEST_F(ReceivedPageTest, TheStepAlongsideRunsOnceAfterTheStoreOrTheLoad) {
    for (const bool open : {true, false}) {
        if (!open) database->close();
        int steps = 0;
        const TQDatabase::Alongside step = [&] { ++steps; };
        EXPECT_EQ(database->storeReceivedPage({arrival(open ? "m1" : "m2")}, {}, step), open);
        EXPECT_EQ(steps, 1) << open;
        TQConversationRecord record;
        EXPECT_EQ(database->loadConversationInfo("carol", record, step), open);
        EXPECT_EQ(record.messagesCount, open ? 1 : 0);
        EXPECT_EQ(steps, 2) << open;
        EXPECT_EQ(database->loadAllConversations(nullptr, step).size(), 0u);
        EXPECT_EQ(steps, 3) << open;
    }
}

}  // namespace
}  // namespace quorlin::test
