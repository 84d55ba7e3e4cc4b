/*
 * Checks the store's contact and blacklist writes against the database file itself. A separate
 * RawDatabase connection seeds rows and reads them back, while the writes go through the fixture's
 * TQDatabase. A table of cases resets both tables, seeds one, runs a single write, and compares
 * the raw rows and the store's load with the expected names. Further tests cover three more
 * behaviours. An empty contact save must leave the file's data_version alone. A replace blocked by
 * another connection's write lock must keep the old rows. A closed database must load empty lists,
 * return false and change no row.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/StoreFixture.h"
#include "foundation/TQTimeScale.h"
#include "store/TQDatabase.h"

namespace quorlin::test {
namespace {

using Names = std::vector<std::string>;

Names sorted(Names names) {
    // The store's loads are compared after sorting, so their order is not part of what is checked.
    // rawNames gets its order from SQL instead.
    std::sort(names.begin(), names.end());
    return names;
}

class ContactTableTest : public StoreTest {
protected:
    Names rawNames(const std::string& table) {
        // Opens a fresh connection for each read, so it sees only what has been committed. A NULL
        // username reads as "<null>" and fails the comparison visibly.
        Names names;
        for (SqlRow& row : RawDatabase(databaseFile()).rows("SELECT username FROM " + table + " ORDER BY username"))
            names.push_back(row["username"].value_or("<null>"));
        return names;
    }
    void seed(const std::string& table, const Names& names) {
        RawDatabase raw(databaseFile());
        // One INSERT per name with a single value. A duplicate name here would be seeded twice.
        for (const std::string& name : names) raw.exec("INSERT INTO " + table + " VALUES ('" + name + "');");
    }
};

// The single-row writes and the list saves of both tables, against the file.
TEST_F(ContactTableTest, WritesLeaveTheRowsTheyDescribe) {
    // before is seeded into table, write runs once, and after lists the rows expected in username
    // order. For example, saveContacts with {"b","","a","c","b"} over {"a"} gives {"a","b","c"}:
    // the empty name is dropped and each name is stored once. saveBlackList with {"x","","x","b"}
    // over {"a","b"} gives {"b","x"}, because it replaces the table rather than adding to it.
    struct Case {
        const char* name;
        const char* table;
        Names before;
        std::function<void(TQDatabase&)> write;
        Names after;
    };
    const std::vector<Case> cases = {
        {"save contacts skips empty names and keeps one row per name", "contact", {"a"},
         [](TQDatabase& db) { db.saveContacts(TQVector<std::string>{"b", "", "a", "c", "b"}); },
         {"a", "b", "c"}},
        {"save contacts of nothing keeps the table", "contact", {"a", "b"},
         [](TQDatabase& db) { db.saveContacts(TQVector<std::string>{}); }, {"a", "b"}},
        {"save contact of a stored name", "contact", {"a"}, [](TQDatabase& db) { db.saveContact("a"); }, {"a"}},
        {"save contact of an empty name", "contact", {}, [](TQDatabase& db) { db.saveContact(""); }, {}},
        {"delete contact", "contact", {"a", "b"}, [](TQDatabase& db) { db.deleteContact("a"); }, {"b"}},
        {"delete an absent contact", "contact", {"a"}, [](TQDatabase& db) { db.deleteContact("zz"); }, {"a"}},
        {"clear contacts", "contact", {"a", "b"}, [](TQDatabase& db) { EXPECT_TRUE(db.clearContacts()); }, {}},
        {"replace contacts", "contact", {"a", "b"},
         [](TQDatabase& db) { EXPECT_TRUE(db.replaceContacts({"c", "", "b", "c"})); }, {"b", "c"}},
        {"replace contacts by nothing", "contact", {"a"},
         [](TQDatabase& db) { EXPECT_TRUE(db.replaceContacts({})); }, {}},
        {"save blacklist replaces the table", "blacklist", {"a", "b"},
         [](TQDatabase& db) { db.saveBlackList(TQVector<std::string>{"x", "", "x", "b"}); }, {"b", "x"}},
        {"save blacklist of nothing empties it", "blacklist", {"a", "b"},
         [](TQDatabase& db) { db.saveBlackList(TQVector<std::string>{}); }, {}},
        {"add a stored name to the blacklist", "blacklist", {"a"}, [](TQDatabase& db) { db.addToBlackList("a"); },
         {"a"}},
        {"add to the blacklist", "blacklist", {"a"}, [](TQDatabase& db) { db.addToBlackList("b"); }, {"a", "b"}},
        {"remove an absent name from the blacklist", "blacklist", {"a"},
         [](TQDatabase& db) { db.removeFromBlackList("zz"); }, {"a"}},
        {"remove from the blacklist", "blacklist", {"a", "b"},
         [](TQDatabase& db) { db.removeFromBlackList("b"); }, {"a"}},
        {"clear the blacklist", "blacklist", {"a"}, [](TQDatabase& db) { EXPECT_TRUE(db.clearBlackList()); }, {}},
        {"replace the blacklist", "blacklist", {"a"},
         [](TQDatabase& db) { EXPECT_TRUE(db.replaceBlackList({"y", "z", "y"})); }, {"y", "z"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both tables are emptied before each case, so a case sees only its own seed.
        RawDatabase(databaseFile()).exec("DELETE FROM contact; DELETE FROM blacklist;");
        seed(c.table, c.before);
        c.write(*database);
        EXPECT_EQ(rawNames(c.table), c.after);
        // The load is chosen by the case's table name.
        const Names loaded = std::string(c.table) == "contact" ? database->loadContacts() : database->loadBlackList();
        EXPECT_EQ(sorted(loaded), c.after);
    }
}

// An empty contact list writes nothing: the file's data version, as another
// connection sees it, stays; a one-name list moves it.
TEST_F(ContactTableTest, EmptyContactSaveWritesNothing) {
    seed("contact", {"a"});
    RawDatabase watcher(databaseFile());
    const auto version = [&] { return watcher.rows("PRAGMA data_version").at(0).begin()->second.value_or(""); };
    const std::string before = version();
    database->saveContacts(TQVector<std::string>{});
    EXPECT_EQ(version(), before);
    // A single-name save does commit, which shows the watcher would notice a write.
    database->saveContacts(TQVector<std::string>{"b"});
    EXPECT_NE(version(), before);
}

// A replace that cannot empty its table (another connection holds the write
// lock) keeps the old rows and leaves no transaction open behind it.
TEST_F(ContactTableTest, FailedReplaceKeepsTheOldRows) {
    seed("contact", {"a", "b"});
    seed("blacklist", {"x"});
    // The outside hold outlasts the busy wait, shortened for the reopened file.
    quorlin::testing::ScopedTimeScale brief(0.01);
    database->close();
    database->open(kUser);
    RawDatabase locker(databaseFile());
    // BEGIN IMMEDIATE takes the write lock at once, so both replaces below fail to write.
    locker.exec("BEGIN IMMEDIATE;");
    EXPECT_FALSE(database->replaceContacts({"c"}));
    EXPECT_FALSE(database->replaceBlackList({}));
    // Releases the lock before the tables are read back.
    locker.exec("COMMIT;");
    EXPECT_EQ(rawNames("contact"), (Names{"a", "b"}));
    EXPECT_EQ(rawNames("blacklist"), Names{"x"});
    // With the lock gone, the same kind of replace succeeds and swaps a and b for e.
    EXPECT_TRUE(database->replaceContacts({"e"}));
    EXPECT_EQ(rawNames("contact"), Names{"e"});
}

TEST_F(ContactTableTest, ClosedDatabaseAnswersEmptyAndFalse) {
    seed("contact", {"a"});
    seed("blacklist", {"x"});
    // Every call below runs with no open file. The seeded rows must be exactly what is read back
    // afterwards.
    database->close();
    EXPECT_TRUE(database->loadContacts().empty());
    EXPECT_TRUE(database->loadBlackList().empty());
    EXPECT_FALSE(database->clearContacts());
    EXPECT_FALSE(database->clearBlackList());
    EXPECT_FALSE(database->replaceContacts({"b"}));
    EXPECT_FALSE(database->replaceBlackList({"y"}));
    database->saveContact("b");
    database->saveContacts(TQVector<std::string>{"c"});
    database->deleteContact("a");
    database->saveBlackList(TQVector<std::string>{});
    database->addToBlackList("y");
    database->removeFromBlackList("x");
    EXPECT_EQ(rawNames("contact"), Names{"a"});
    EXPECT_EQ(rawNames("blacklist"), Names{"x"});
}

}  // namespace
}  // namespace quorlin::test
