#include "store/TQDatabase.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "TQMessage.h"
#include "fixtures/ConversationBuilder.h"
#include "fixtures/StoreFixture.h"
#include "foundation/TQPathUtil.h"
#include "foundation/TQTimeScale.h"
#include "store/TQMessageJson.h"

namespace quorlin::test {
namespace {

// Every path below the folder, for "nothing was created" checks.
std::set<std::string> treeOf(const std::string& folder) {
    std::set<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) paths.insert(entry.path());
    return paths;
}

// The text a current file keeps for a table or index.
const std::string& currentSchema(const std::string& name) {
    for (const auto& entry : kSchemaTexts)
        if (entry.first == name) return entry.second;
    throw std::out_of_range(name);
}

// What the store adds to a file where it is missing, whatever the file's
// version: the conversation counters, their triggers, the partial index on
// local time, and the index of the outgoing messages in flight.
const std::vector<std::string> kAddedObjects = {
    "message_msgtime_index", "message_count",        "message_count_new",   "message_count_insert",
    "message_count_delete",  "message_count_move",   "message_count_update", "message_unsent_index"};
const std::string kMsgtimeIndex =
    "CREATE INDEX message_msgtime_index ON message (conversation, msgtime, servertime) WHERE msgtime IS NOT NULL";
const std::string kUnsentIndex =
    "CREATE INDEX message_unsent_index ON message (status) WHERE msgdirection = 0 AND status IN (0, 1)";

// The counter rows as "conversation total readcount", in id order.
std::vector<std::string> counterRows(RawDatabase& file) {
    std::vector<std::string> rows;
    for (const auto& row : file.rows("SELECT conversation, total, readcount FROM message_count ORDER BY conversation"))
        rows.push_back(row.at("conversation").value_or("NULL") + " " + row.at("total").value_or("NULL") + " " +
                       row.at("readcount").value_or("NULL"));
    return rows;
}

using DatabaseTest = StoreTest;

TEST_F(DatabaseTest, FreshFileHasTheSchemaVersion3AndOwnerOnlyModes) {
    const mode_t previous = umask(022);
    database->open("carol");
    umask(previous);

    RawDatabase file(databaseFile("carol"));
    std::set<std::string> named;
    for (const auto& row : file.rows("SELECT name FROM sqlite_master WHERE sql IS NOT NULL"))
        named.insert(row.at("name").value_or(""));
    std::set<std::string> expected(kAddedObjects.begin(), kAddedObjects.end());
    expected.insert("received_command");
    for (const auto& [name, text] : kSchemaTexts) {
        expected.insert(name);
        EXPECT_EQ(file.schemaText(name), text) << name;
    }
    EXPECT_EQ(named, expected);
    EXPECT_EQ(file.schemaText("message_msgtime_index"), kMsgtimeIndex);
    EXPECT_EQ(file.schemaText("message_unsent_index"), kUnsentIndex);
    EXPECT_EQ(file.userVersion(), 3);
    EXPECT_EQ(fileMode(databaseFolder()), 0700);
    EXPECT_EQ(fileMode(databaseFile("carol")), 0600);
}

// Commits go to a write-ahead log beside the file, owner-only like it; what
// a commit wrote is in the files while the connection is still open, so a
// process that dies without closing keeps it (a copy of the files as they
// stand is what the next start finds).
TEST_F(DatabaseTest, CommitsGoToAnOwnerOnlyWriteAheadLogThatOutlivesTheProcess) {
    const mode_t previous = umask(022);
    database->open("carol");
    const bool saved = database->saveToken("carol", "t-42", 7);
    umask(previous);
    ASSERT_TRUE(saved);

    const std::string file = databaseFile("carol");
    EXPECT_EQ(RawDatabase(file).rows("PRAGMA journal_mode").at(0).at("journal_mode"), "wal");
    EXPECT_EQ(fileMode(file + "-wal"), 0600);
    EXPECT_EQ(fileMode(file + "-shm"), 0600);

    const std::string copy = databaseFolder() + "/copy";
    std::filesystem::create_directory(copy);
    for (const char* suffix : {"", "-wal"})
        std::filesystem::copy_file(file + suffix, copy + "/carol.db" + suffix);
    const std::vector<SqlRow> rows = RawDatabase(copy + "/carol.db").rows("SELECT token FROM profile");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("token"), "t-42");
}

TEST_F(DatabaseTest, ModesAreNarrowedWhenFoundWider) {
    database->close();
    ASSERT_EQ(chmod(databaseFolder().c_str(), 0755), 0);
    { RawDatabase create(databaseFile("bob")); }
    ASSERT_EQ(chmod(databaseFile("bob").c_str(), 0666), 0);
    database->open("bob");
    EXPECT_EQ(fileMode(databaseFolder()), 0700);
    EXPECT_EQ(fileMode(databaseFile("bob")), 0600);
    EXPECT_TRUE(database->saveToken("bob", "t", 1));
}

struct UpgradeCase {
    std::string name;
    std::string messageTable;
    std::string messageIndex;
    int versionBefore;
    int versionAfter;
    // Expected servertime of the rows (msgtime 100 and 200, servertime 7
    // where the column exists).
    std::vector<std::string> serverTimes;
    bool indexRebuilt;
};

void PrintTo(const UpgradeCase& c, std::ostream* out) { *out << c.name; }

class UpgradeTest : public StoreTest, public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(UpgradeTest, BringsOlderFilesToVersion3AndLeavesTheOthersAsTheyAre) {
    const UpgradeCase& c = GetParam();
    const std::string path = databaseFile("bob");
    writeOldDatabase(path, c.messageTable, c.messageIndex, c.versionBefore);
    {
        RawDatabase file(path);
        const bool hasServerTime = c.messageTable != kVersion1MessageTable;
        const std::string columns = hasServerTime ? "msgid, msgtime, conversation, msgbody, servertime"
                                                  : "msgid, msgtime, conversation, msgbody";
        const std::string tail = hasServerTime ? ", 7)" : ")";
        file.exec("INSERT INTO message (" + columns + ") VALUES ('m1', 100, 'c', '{}'" + tail);
        file.exec("INSERT INTO message (" + columns + ") VALUES ('m2', 200, 'c', '{}'" + tail);
    }
    database->open("bob");

    RawDatabase file(path);
    EXPECT_EQ(file.userVersion(), c.versionAfter);
    std::vector<std::string> serverTimes;
    for (const auto& row : file.rows("SELECT servertime FROM message ORDER BY msgid"))
        serverTimes.push_back(row.at("servertime").value_or("NULL"));
    EXPECT_EQ(serverTimes, c.serverTimes);
    // After an upgrade the message table reads as a fresh one.
    EXPECT_EQ(file.schemaText("message"), currentSchema("message"));
    EXPECT_EQ(file.schemaText("message_index"), c.indexRebuilt ? currentSchema("message_index") : c.messageIndex);
    // The added objects are made at every version; the counters from the
    // rows there.
    EXPECT_EQ(counterRows(file), std::vector<std::string>{"c 2 0"});
    EXPECT_EQ(file.schemaText("message_msgtime_index"), kMsgtimeIndex);
    EXPECT_EQ(file.schemaText("message_unsent_index"), kUnsentIndex);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, UpgradeTest,
    ::testing::Values(
        UpgradeCase{"V1WithOldIndex", kVersion1MessageTable, kOldMessageIndex, 1, 3, {"100", "200"}, true},
        UpgradeCase{"V1WithoutIndex", kVersion1MessageTable, "", 1, 3, {"100", "200"}, true},
        // Written before the version was recorded: the old table decides.
        UpgradeCase{"V0WithOldTable", kVersion1MessageTable, kOldMessageIndex, 0, 3, {"100", "200"}, true},
        UpgradeCase{"V0", currentSchema("message"), currentSchema("message_index"), 0, 3, {"7", "7"}, false},
        UpgradeCase{"V2", currentSchema("message"), kOldMessageIndex, 2, 3, {"7", "7"}, true},
        UpgradeCase{"V3", currentSchema("message"), kOldMessageIndex, 3, 3, {"7", "7"}, false},
        // An earlier build of this library wrote 4.
        UpgradeCase{"V4", currentSchema("message"), kOldMessageIndex, 4, 4, {"7", "7"}, false},
        UpgradeCase{"V7", currentSchema("message"), kOldMessageIndex, 7, 7, {"7", "7"}, false}),
    [](const ::testing::TestParamInfo<UpgradeCase>& info) { return info.param.name; });

TEST_F(DatabaseTest, FailedVersion1CopyKeepsVersion1UntilTheNextOpen) {
    const std::string path = databaseFile("bob");
    writeOldDatabase(path, kVersion1MessageTable, kOldMessageIndex, 1);
    RawDatabase file(path);
    file.exec("INSERT INTO message (msgid, msgtime, conversation, msgbody) VALUES ('m1', 100, 'c', '{}')");
    file.exec("CREATE TRIGGER refuse BEFORE UPDATE ON message BEGIN SELECT RAISE(ABORT, 'refused'); END");

    database->open("bob");
    EXPECT_EQ(file.userVersion(), 1);
    EXPECT_EQ(file.schemaText("message_index"), kOldMessageIndex);

    // The same user again: nothing reopened, but the upgrade is retried.
    file.exec("DROP TRIGGER refuse");
    database->open("bob");
    EXPECT_EQ(file.userVersion(), 3);
    EXPECT_EQ(file.rows("SELECT servertime FROM message")[0].at("servertime"), "100");
    EXPECT_EQ(file.schemaText("message_index"), currentSchema("message_index"));
}

// An upgrade that cannot run when the file is opened (another connection
// holds the write lock past the busy wait) runs at the next open of the same
// user, on the connection already open. Messages read in between were read
// by statements made for the old message table; afterwards the same texts
// read the new column: the server time is the copied one, and a message
// written back keeps it.
TEST_F(DatabaseTest, UpgradeCompletedOnTheOpenConnectionReadsAndKeepsTheServerTime) {
    quorlin::testing::ScopedTimeScale brief(0.01);
    // Pages by local time: their statements run on the old table too.
    struct ByLocalTime : TQStoreSettings {
        bool sortMessagesByServerTime() const override { return false; }
    };
    database->setConfigManager(std::make_shared<ByLocalTime>());
    const std::string path = databaseFile("bob");
    writeOldDatabase(path, kVersion1MessageTable, kOldMessageIndex, 1);
    MessageSpec spec;
    spec.id = "m1";
    spec.localTime = 100;
    RawDatabase file(path);
    file.exec("INSERT INTO message (msgid, msgtime, msgdirection, conversation, msgbody, status, msgtype) "
              "VALUES ('m1', 100, 1, 'bob', '" + messageToJson(*makeTextMessage(spec, "bob"), true) + "', 2, 0)");
    RawDatabase writer(path);
    writer.exec("BEGIN IMMEDIATE");
    database->open("bob");
    ASSERT_EQ(file.userVersion(), 1);
    ASSERT_TRUE(database->loadMessage("m1"));
    ASSERT_EQ(database->loadMoreConversationMessages("bob", "", 10, TQMessageSearch::UP).size(), 1u);
    writer.exec("COMMIT");

    database->open("bob");
    ASSERT_EQ(file.userVersion(), 3);
    {
        const auto page = database->loadMoreConversationMessages("bob", "", 10, TQMessageSearch::UP);
        ASSERT_EQ(page.size(), 1u);
        EXPECT_EQ(page[0]->timestamp(), 100);
    }
    const auto loaded = database->loadMessage("m1");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->timestamp(), 100);
    loaded->setIsRead(true);
    ASSERT_TRUE(database->updateMessage(loaded));
    EXPECT_EQ(file.rows("SELECT servertime FROM message")[0].at("servertime"), "100");
}

TEST_F(DatabaseTest, FailedCommitIsRolledBackSoLaterWritesAreDurable) {
    const std::string path = databaseFile("bob");
    writeOldDatabase(path, currentSchema("message"), kOldMessageIndex, 2);
    RawDatabase reader(path);
    // A read transaction of another connection: the index rebuild cannot
    // commit, once the (shortened) busy wait is over.
    quorlin::testing::ScopedTimeScale brief(0.01);
    reader.exec("BEGIN; SELECT count(*) FROM message;");

    database->open("bob");
    reader.exec("COMMIT");
    EXPECT_EQ(reader.userVersion(), 2);
    EXPECT_EQ(reader.schemaText("message_index"), kOldMessageIndex);
    EXPECT_GE(log.count("TQDatabase: commit failed, rolling back"), 1u);

    EXPECT_TRUE(database->saveToken("bob", "t", 5));
    RawDatabase later(path);
    EXPECT_EQ(later.rows("SELECT token FROM profile").size(), 1u);
    database->open("bob");
    EXPECT_EQ(later.userVersion(), 3);
}

TEST_F(DatabaseTest, SameUserReopensNothingAnotherUserSwitchesFiles) {
    ASSERT_TRUE(database->saveToken(kUser, "a-token", 1));
    // The open file is kept: removing its name does not make a new one.
    ASSERT_EQ(unlink(databaseFile().c_str()), 0);
    database->open(kUser);
    EXPECT_EQ(fileMode(databaseFile()), -1);
    std::string token;
    std::int64_t time = 0;
    EXPECT_TRUE(database->loadToken(kUser, token, time));
    EXPECT_EQ(token, "a-token");

    database->open("bob");
    EXPECT_TRUE(database->saveToken("bob", "b-token", 2));
    EXPECT_FALSE(database->loadToken(kUser, token, time));
    RawDatabase bob(databaseFile("bob"));
    EXPECT_EQ(bob.rows("SELECT username, token FROM profile"),
              (std::vector<SqlRow>{{{"username", "bob"}, {"token", "b-token"}}}));
}

TEST_F(DatabaseTest, InvalidUserNamesLeaveItClosedAndCreateNothing) {
    ASSERT_TRUE(database->saveToken(kUser, "t", 1));
    for (const std::string name : {"", ".", "..", "../x", "a/b", "a b", "x\\y"}) {
        database->open(kUser);
        const auto before = treeOf(work.path());
        database->open(name);
        // Closing the open file may take its write-ahead log away; nothing
        // may appear.
        const auto after = treeOf(work.path());
        EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end())) << name;
        EXPECT_FALSE(database->saveToken(name, "t", 1)) << name;
        EXPECT_EQ(database->loadRosterVersion(), "") << name;
    }
    // A database never opened creates not even its folder.
    TempDir other;
    TQDatabase fresh(std::make_shared<TQPathUtil>(other.path(), "", ""));
    const auto before = treeOf(other.path());
    fresh.open("..");
    EXPECT_EQ(treeOf(other.path()), before);
    EXPECT_FALSE(fresh.saveRosterVersion("v"));
}

TEST_F(DatabaseTest, ClosedDatabaseGivesEmptyResultsUntilOpenedAgain) {
    ASSERT_TRUE(database->saveToken(kUser, "t", 1));
    database->close();
    std::string token = "untouched";
    std::int64_t time = 99;
    EXPECT_FALSE(database->saveToken(kUser, "x", 2));
    EXPECT_FALSE(database->loadToken(kUser, token, time));
    EXPECT_EQ(token, "untouched");
    EXPECT_EQ(time, 99);
    EXPECT_FALSE(database->saveRosterVersion("v"));
    EXPECT_EQ(database->loadRosterVersion(), "");
    database->dropTables();
    database->close();

    database->open(kUser);
    EXPECT_TRUE(database->loadToken(kUser, token, time));
    EXPECT_EQ(token, "t");
    EXPECT_EQ(time, 1);
}

TEST_F(DatabaseTest, ProfileRowKeepsTokenAndRosterVersionOfTheOpenUser) {
    RawDatabase file(databaseFile());
    EXPECT_EQ(database->loadRosterVersion(), "");
    // The row is the open user's, whatever name is given.
    ASSERT_TRUE(database->saveToken("mallory", "tok", 5));
    EXPECT_EQ(file.rows("SELECT * FROM profile"),
              (std::vector<SqlRow>{
                  {{"username", "alice"}, {"token", "tok"}, {"token_savedtime", "5"}, {"rosterversion", ""}}}));

    ASSERT_TRUE(database->saveRosterVersion("v9"));
    ASSERT_TRUE(database->saveToken(kUser, "tok2", 6));
    EXPECT_EQ(database->loadRosterVersion(), "v9");
    std::string token = "untouched";
    std::int64_t time = -3;
    EXPECT_FALSE(database->loadToken("mallory", token, time));
    EXPECT_FALSE(database->loadToken("", token, time));
    EXPECT_EQ(token, "untouched");
    EXPECT_EQ(time, -3);
    EXPECT_TRUE(database->loadToken(kUser, token, time));
    EXPECT_EQ(token, "tok2");
    EXPECT_EQ(time, 6);

    // NULL reads as the empty text.
    file.exec("UPDATE profile SET token = NULL, rosterversion = NULL");
    EXPECT_TRUE(database->loadToken(kUser, token, time));
    EXPECT_EQ(token, "");
    EXPECT_EQ(database->loadRosterVersion(), "");
}

TEST_F(DatabaseTest, RosterVersionWithoutProfileRowStoresNoToken) {
    ASSERT_TRUE(database->saveRosterVersion("v1"));
    RawDatabase file(databaseFile());
    EXPECT_EQ(file.rows("SELECT * FROM profile"),
              (std::vector<SqlRow>{
                  {{"username", "alice"}, {"token", ""}, {"token_savedtime", "0"}, {"rosterversion", "v1"}}}));
}

TEST_F(DatabaseTest, DropTablesEmptiesEverythingButTheProfile) {
    RawDatabase file(databaseFile());
    ASSERT_TRUE(database->saveToken(kUser, "t", 1));
    file.exec("INSERT INTO message (msgid, conversation, msgbody) VALUES ('m', 'c', '{}')");
    file.exec("INSERT INTO contact VALUES ('bob')");
    file.exec("INSERT INTO 'group' (groupid) VALUES ('g')");
    file.exec("CREATE TABLE roster (username TEXT)");

    database->dropTables();
    for (const char* table : {"message", "contact", "'group'"})
        EXPECT_TRUE(file.rows(std::string("SELECT * FROM ") + table).empty()) << table;
    EXPECT_EQ(file.schemaText("roster"), "");
    EXPECT_EQ(file.rows("SELECT * FROM profile").size(), 1u);
    for (const auto& [name, text] : kSchemaTexts) EXPECT_EQ(file.schemaText(name), text) << name;
    for (const std::string& name : kAddedObjects) EXPECT_NE(file.schemaText(name), "") << name;
    EXPECT_TRUE(counterRows(file).empty());
}

}  // namespace
}  // namespace quorlin::test
