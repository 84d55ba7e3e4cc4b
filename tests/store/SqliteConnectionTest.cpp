/*
 * Tests a SQLite wrapper in which a Connection prepares SQL text into statements, binds a list of
 * TQAttributeValue parameters in order, and hands out statements that step through rows and read
 * columns by name or by index. Each test opens a fresh file in a temporary folder, and the log
 * capture lets tests check failures by their exact log lines. Statements handed out by query are
 * pooled per text, so several tests check how a statement comes back from the pool: its reads and
 * bindings reset and its column names still current.
 */
#include "store/sqlite/Connection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/CoreLogCapture.h"
#include "fixtures/TempDir.h"

namespace quorlin::test {
namespace {

class SqliteConnectionTest : public ::testing::Test {
protected:
    // ASSERT inside SetUp stops the test before its body when the file cannot be opened.
    void SetUp() override { ASSERT_TRUE(connection.open(dir.file("test.db"))); }

    CoreLogCapture log;
    TempDir dir;
    // Members are destroyed in reverse order of declaration, so the connection goes before the
    // folder and the log capture.
    Connection connection;
};

TEST_F(SqliteConnectionTest, ParametersBindInListOrderByType) {
    // 5000000000 is above the 32-bit int maximum of 2147483647, so this value only survives the
    // round trip if it is bound and read as 64-bit.
    const std::int64_t big = 5000000000LL;
    auto statement = connection.query("SELECT ? AS i, ? AS big, ? AS d, ? AS s, ? AS n, ? AS b",
                                      {TQAttributeValue(42), TQAttributeValue(big), TQAttributeValue(1.5),
                                       TQAttributeValue(std::string("text\xC3\xA9")), TQAttributeValue(),
                                       TQAttributeValue(true)});
    ASSERT_TRUE(statement);
    ASSERT_EQ(statement->step(), SQLITE_ROW);
    EXPECT_EQ(statement->getColumn("i").getInt(), 42);
    EXPECT_EQ(static_cast<std::int64_t>(statement->getColumn("big")), big);
    // A real bound as 1.5 comes back through getString as SQLite's text form of it, "1.5".
    EXPECT_EQ(statement->getColumn("d").getString(), "1.5");
    EXPECT_EQ(statement->getColumn("s").getString(), "text\xC3\xA9");
    // A bound NULL reads as a null text pointer, an empty string and 0, depending on which getter
    // reads it.
    EXPECT_EQ(statement->getColumn("n").getText(), nullptr);
    EXPECT_EQ(statement->getColumn("n").getString(), "");
    EXPECT_EQ(statement->getColumn("n").getInt64(), 0);
    // Bound true reads back as the integer 1, here through the column's index (5) rather than its
    // name.
    EXPECT_EQ(static_cast<int>(statement->getColumn(5)), 1);
    EXPECT_EQ(statement->step(), SQLITE_DONE);
}

TEST_F(SqliteConnectionTest, TextWithANulInsideReadsWhole) {
    // The string is built with an explicit length of 5, so the NUL stays inside it; reading all 5
    // bytes back shows the length comes from the column's byte count and not from the first NUL.
    auto statement = connection.query("SELECT ? AS s", {TQAttributeValue(std::string("ev\0il", 5))});
    ASSERT_TRUE(statement);
    ASSERT_EQ(statement->step(), SQLITE_ROW);
    EXPECT_EQ(statement->getColumn("s").getString(), std::string("ev\0il", 5));
}

TEST_F(SqliteConnectionTest, WritesReportDoneAndTheirRowId) {
    EXPECT_EQ(connection.execute("CREATE TABLE t (v TEXT)"), SQLITE_DONE);
    EXPECT_EQ(connection.execute("INSERT INTO t VALUES (?)", {TQAttributeValue("a")}), SQLITE_DONE);
    EXPECT_EQ(connection.execute("INSERT INTO t VALUES (?)", {TQAttributeValue("b")}), SQLITE_DONE);
    // Rowids of a fresh table start at 1, so the second insert reports 2.
    EXPECT_EQ(connection.lastInsertRowId(), 2);
    // No parameters: prepared and returned with nothing bound.
    auto statement = connection.query("SELECT count(*) AS n FROM t");
    ASSERT_TRUE(statement);
    ASSERT_EQ(statement->step(), SQLITE_ROW);
    EXPECT_EQ(statement->getColumn("n").getInt(), 2);

    Connection* seen = nullptr;
    // run calls the callback with the connection it was called on.
    connection.run([&seen](Connection& c) { seen = &c; });
    EXPECT_EQ(seen, &connection);
}

TEST_F(SqliteConnectionTest, ColumnNamesResolveToTheFirstOfTheirNameOrToNothing) {
    auto statement = connection.query("SELECT 1 AS x, 2 AS y, 3 AS x");
    ASSERT_TRUE(statement);
    ASSERT_EQ(statement->step(), SQLITE_ROW);
    const auto& indexes = statement->columnIndexes();
    // "x" occurs at indexes 0 and 2 and the map keeps 0, the first; the second call returns the
    // same map object, so it is built once and kept.
    EXPECT_EQ(indexes, (std::map<std::string, int>{{"x", 0}, {"y", 1}}));
    EXPECT_EQ(&statement->columnIndexes(), &indexes);
    EXPECT_EQ(statement->getColumn("x").getInt(), 1);

    // An unknown name gives index -1, and every getter on it yields null, 0 or "" instead of
    // failing.
    Column missing = statement->getColumn("z");
    EXPECT_EQ(missing.getIndex(), -1);
    EXPECT_EQ(missing.getText(), nullptr);
    EXPECT_EQ(missing.getInt(), 0);
    EXPECT_EQ(missing.getInt64(), 0);
    EXPECT_EQ(missing.getString(), "");
}

TEST_F(SqliteConnectionTest, BoundStringIsACopy) {
    auto statement = connection.query("SELECT ? AS s");
    ASSERT_TRUE(statement);
    std::string text = "before";
    statement->bind(1, text);
    // The new text is longer than the old, so a bind that kept only a pointer would read changed
    // or freed memory; reading "before" shows the value was copied.
    text.assign("after, and longer than before");
    ASSERT_EQ(statement->step(), SQLITE_ROW);
    EXPECT_EQ(statement->getColumn("s").getString(), "before");
}

TEST_F(SqliteConnectionTest, StatementBindsEachTypeAndLogsAFailedBindWithoutTheString) {
    auto statement = connection.query("SELECT ? AS s, ? AS i, ? AS l, ? AS n");
    ASSERT_TRUE(statement);
    statement->bind(1, std::string("v"));
    statement->bind(2, 7);
    statement->bind(3, std::int64_t{1} << 40);
    statement->bindNull(4);
    // Out of range: logged, nothing else happens.
    statement->bind(9, std::string("hunter2-secret"));
    // Parameter positions start at 1, so 0 is as far out of range as 9.
    statement->bind(0, 7);
    statement->bind(9, std::int64_t{8});
    statement->bindNull(9);
    ASSERT_EQ(statement->step(), SQLITE_ROW);
    EXPECT_EQ(statement->getColumn("s").getString(), "v");
    EXPECT_EQ(statement->getColumn("i").getInt(), 7);
    EXPECT_EQ(statement->getColumn("l").getInt64(), std::int64_t{1} << 40);
    EXPECT_EQ(statement->getColumn("n").getText(), nullptr);

    const std::string range = "column index out of range";
    // A failed string bind logs its size and not its content: "hunter2-secret" is 14 bytes.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Failed to bind string: 14 bytes to position 9, " + range,
                               "Failed to bind int: 7 to position 0, " + range,
                               "Failed to bind sqlite3_int64: 8 to position 9, " + range,
                               "Failed to bind NULL to position 9, " + range,
                           }));
    EXPECT_EQ(log.count("hunter2"), 0u);
}

TEST_F(SqliteConnectionTest, FailuresGiveNoStatementAndOneLogLineEach) {
    // Text that does not prepare: no statement, and execute reports 1.
    EXPECT_FALSE(connection.query("SELEC 1"));
    EXPECT_EQ(connection.execute("SELEC 1"), SQLITE_ERROR);
    // A list of strings cannot be bound: the whole query fails.
    EXPECT_FALSE(connection.query("SELECT ?, ?", {TQAttributeValue(1), TQAttributeValue(std::vector<std::string>{"a"})}));
    // Empty text prepares to no statement.
    EXPECT_FALSE(connection.query(""));
    // The same prepare failure is logged once by query and once by execute, each with SQLite's
    // code and message.
    const std::string prepareFailure = "sqlite failed to prepare statement (SELEC 1): 1, near \"SELEC\": syntax error";
    // Where no SQLite call reported a failure, the logged message is SQLite's text for code 0,
    // "not an error".
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               prepareFailure,
                               prepareFailure,
                               "Failed to bind type: 12 to position 1, not an error",
                               "sqlite failed to prepare statement (): 0, not an error",
                           }));
}

TEST_F(SqliteConnectionTest, OpenFailureAndAnUnopenedConnection) {
    Connection other;
    EXPECT_FALSE(other.query("SELECT 1"));
    EXPECT_EQ(other.execute("SELECT 1"), SQLITE_ERROR);
    // A missing parent folder makes the open fail; the logged code 14 is SQLITE_CANTOPEN.
    EXPECT_FALSE(other.open(dir.file("missing/folder/test.db")));
    EXPECT_EQ(log.count("Failed to open conn: 14"), 1u);
}

// A statement is prepared once per text and handed out to one user at a
// time; one given back holds no read and no bindings.
TEST_F(SqliteConnectionTest, StatementsOfATextAreReusedOneUserAtATime) {
    ASSERT_EQ(connection.execute("CREATE TABLE t (v INTEGER)"), SQLITE_DONE);
    ASSERT_EQ(connection.execute("INSERT INTO t VALUES (1), (2)"), SQLITE_DONE);
    const std::string select = "SELECT ? AS p, v FROM t ORDER BY v";

    auto first = connection.query(select, {TQAttributeValue(7)});
    ASSERT_TRUE(first);
    ASSERT_EQ(first->step(), SQLITE_ROW);
    // The same text while the first is in use: a statement of its own.
    auto second = connection.query(select, {TQAttributeValue(8)});
    ASSERT_TRUE(second);
    ASSERT_EQ(second->step(), SQLITE_ROW);
    // Each statement keeps its own bound value, so the two reads never mix.
    EXPECT_EQ(first->getColumn("p").getInt(), 7);
    EXPECT_EQ(second->getColumn("p").getInt(), 8);
    ASSERT_EQ(first->step(), SQLITE_ROW);
    // The first statement advances to its second row regardless of what the second statement did.
    EXPECT_EQ(first->getColumn("v").getInt(), 2);

    // Given back in the middle of its rows: the other connection can write.
    first.reset();
    second.reset();
    sqlite3* other = nullptr;
    // A plain sqlite3 handle on the same file, outside the Connection, is used here for the write.
    ASSERT_EQ(sqlite3_open(dir.file("test.db").c_str(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, "INSERT INTO t VALUES (3)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    // Taken again: starts from the first row, nothing bound.
    auto again = connection.query(select);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->step(), SQLITE_ROW);
    // p reads as NULL because the earlier binding of 7 was cleared, and v reads 1 because the read
    // starts again from the first row.
    EXPECT_EQ(again->getColumn("p").getText(), nullptr);
    EXPECT_EQ(again->getColumn("v").getInt(), 1);
    // A failed bind also gives the statement back with its bindings cleared.
    EXPECT_FALSE(connection.query("SELECT ? AS a, ? AS b",
                                  {TQAttributeValue(1), TQAttributeValue(std::vector<std::string>{"x"})}));
    // Same text as the failed query, so this statement can come from the pool; a reads NULL,
    // meaning the value 1 bound before the failure is gone.
    auto cleared = connection.query("SELECT ? AS a, ? AS b");
    ASSERT_TRUE(cleared);
    ASSERT_EQ(cleared->step(), SQLITE_ROW);
    EXPECT_EQ(cleared->getColumn("a").getText(), nullptr);
}

// A statement given back keeps its column names; when the table changes,
// SQLite prepares the text again at its next step and "SELECT *" then has
// other columns: the names follow, so no column reads as missing (0) or as
// another one.
TEST_F(SqliteConnectionTest, PooledStatementColumnNamesFollowASchemaChange) {
    ASSERT_EQ(connection.execute("CREATE TABLE t (a INTEGER, b INTEGER)"), SQLITE_DONE);
    ASSERT_EQ(connection.execute("INSERT INTO t VALUES (1, 2)"), SQLITE_DONE);
    const std::string select = "SELECT * FROM t";
    {
        // The block ends here, so the statement goes back to the pool still holding the old
        // table's column names.
        auto before = connection.query(select);
        ASSERT_TRUE(before);
        ASSERT_EQ(before->step(), SQLITE_ROW);
        EXPECT_EQ(before->getColumn("b").getInt(), 2);
    }
    // The table made again with a column more, in another order.
    ASSERT_EQ(connection.execute("ALTER TABLE t RENAME TO old"), SQLITE_DONE);
    ASSERT_EQ(connection.execute("CREATE TABLE t (c INTEGER, b INTEGER, a INTEGER)"), SQLITE_DONE);
    ASSERT_EQ(connection.execute("INSERT INTO t SELECT 3, b, a FROM old"), SQLITE_DONE);
    ASSERT_EQ(connection.execute("DROP TABLE old"), SQLITE_DONE);

    auto after = connection.query(select);
    ASSERT_TRUE(after);
    ASSERT_EQ(after->step(), SQLITE_ROW);
    EXPECT_EQ(after->getColumn("a").getInt(), 1);
    EXPECT_EQ(after->getColumn("b").getInt(), 2);
    EXPECT_EQ(after->getColumn("c").getInt(), 3);
    // The new column order is c, b, a, so the names map to 0, 1 and 2 and no longer to the old
    // positions of a and b.
    EXPECT_EQ(after->columnIndexes(), (std::map<std::string, int>{{"a", 2}, {"b", 1}, {"c", 0}}));
}

}  // namespace
}  // namespace quorlin::test
