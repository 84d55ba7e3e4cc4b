// The conversation list and the counters of one conversation, read from the
// counters the file keeps, against what the scan of every message row gave:
// the statements the store ran before, run here on the same file by a
// connection of its own (with the scan's index pinned), and the steps the
// store took after them.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "TQMessage.h"
#include "fixtures/SortSetting.h"
#include "fixtures/StoreFixture.h"
#include "foundation/TQTimeScale.h"
#include "foundation/TQUtils.h"
#include "store/TQConversationRecord.h"
#include "store/TQDatabase.h"
#include "store/TQMessageJson.h"

namespace quorlin::test {
namespace {

using KnownIds = std::set<std::string>;

std::string quoted(const std::string& text) {
    std::string result = "'";
    for (const char c : text) result += c == '\'' ? std::string("''") : std::string(1, c);
    return result + "'";
}

std::string valueOf(const SqlRow& row, const std::string& column, const std::string& null = "0") {
    return row.at(column).value_or(null);
}

// A record in one line, so that lists compare and print whole.
std::string describe(const TQConversationRecord& record) {
    if (record.known) return record.id + " known";
    std::string text = record.id;
    if (record.hasRow)
        text += " row(" + std::to_string(record.type) + "," + record.ext + "," +
                std::to_string(record.storedUnreadCount) + ")";
    if (record.hasCounters)
        text += " counters(" + std::to_string(record.messagesCount) + "," + std::to_string(record.readCount) + "," +
                (record.latestMessage ? record.latestMessage->msgId() : std::string("null")) + ")";
    return text;
}

std::vector<std::string> describe(const std::vector<TQConversationRecord>& records) {
    std::vector<std::string> lines;
    for (const auto& record : records) lines.push_back(describe(record));
    return lines;
}

std::string rowText(const SqlRow& row) {
    return " row(" + valueOf(row, "type") + "," + valueOf(row, "ext", "") + "," + valueOf(row, "unreadcount") + ")";
}

std::string countersText(const SqlRow& row) {
    return " counters(" + valueOf(row, "total") + "," + valueOf(row, "readcount") + "," + valueOf(row, "latest") +
           ")";
}

// The scan of the message rows: one row per conversation id, the bare
// columns from the row holding MAX(sort).
std::string scanSql(const std::string& sort, const std::string& from, const std::string& where) {
    return "SELECT a.msgid AS latest, a.conversation AS conversation, MAX(a." + sort +
           "), COUNT(*) AS total, SUM(a.isread) AS readcount" + from + where + " GROUP BY a.conversation";
}

// The list as the scan gave it.
std::vector<std::string> scannedList(RawDatabase& file, bool byServerTime, const KnownIds& known) {
    const std::string sort = byServerTime ? "servertime" : "msgtime";
    std::vector<std::string> lines;
    std::set<std::string> seen;
    for (const auto& row : file.rows("SELECT a.msgid AS latest, b.id AS id, b.type AS type, b.ext AS ext, "
                                     "b.unreadcount AS unreadcount, MAX(a." + sort +
                                     "), COUNT(*) AS total, SUM(a.isread) AS readcount FROM message AS a INDEXED BY "
                                     "message_index, conversation AS b WHERE a.conversation=b.id COLLATE NOCASE "
                                     "GROUP BY a.conversation")) {
        const std::string id = toLowerCase(valueOf(row, "id", ""));
        if (!seen.insert(id).second) continue;
        lines.push_back(known.count(id) ? id + " known" : id + rowText(row) + countersText(row));
    }
    std::map<std::string, std::string> rest;
    for (const auto& row : file.rows("SELECT * FROM conversation")) {
        const std::string id = toLowerCase(valueOf(row, "id", ""));
        if (seen.count(id) || rest.count(id)) continue;
        SqlRow withoutMarks = row;
        withoutMarks["unreadcount"] = "0";
        rest[id] = known.count(id) ? id + " known" : id + rowText(withoutMarks);
    }
    for (const auto& entry : rest) lines.push_back(entry.second);
    return lines;
}

// loadConversationInfo as the scan gave it: the first row of the id in any
// letter case, the counters of the rows of the case-folded id (the
// conversation's; rows are written with it).
std::string scannedInfo(RawDatabase& file, bool byServerTime, const std::string& id) {
    std::string text = "none";
    const auto rows = file.rows("SELECT * FROM conversation WHERE id=" + quoted(id) + " COLLATE NOCASE");
    if (!rows.empty()) text = valueOf(rows[0], "id", "") + rowText(rows[0]);
    const auto counters = file.rows(scanSql(byServerTime ? "servertime" : "msgtime",
                                            " FROM message AS a INDEXED BY message_index",
                                            " WHERE a.conversation=" + quoted(toLowerCase(id))));
    if (!counters.empty()) text = (rows.empty() ? std::string() : text) + countersText(counters[0]);
    return text;
}

std::string loadedInfo(TQDatabase& database, const std::string& id) {
    TQConversationRecord record;
    if (!database.loadConversationInfo(id, record)) return "none";
    return describe(record);
}

class ConversationListTest : public StoreTest {
public:
    // For the cases of the table.
    TQDatabase& store() { return *database; }
    std::string file() const { return databaseFile(); }

    void add(const std::string& conversation, const std::string& id, std::int64_t serverTime, std::int64_t localTime,
             bool read = false) {
        MessageSpec spec;
        spec.id = id;
        spec.serverTime = serverTime;
        spec.localTime = localTime;
        spec.read = read;
        ConversationBuilder(database, conversation).add(spec);
    }

    // Conversation rows of types 0, 1, 2, 0, ... and ext "e-<id>".
    void rows(const std::vector<std::string>& ids) {
        int type = 0;
        for (const std::string& id : ids) EXPECT_TRUE(database->insertConversation(id, type++ % 3, "e-" + id));
    }

protected:
    ConversationListTest() : sort(database, pathUtil, work.path()) {}

    // The list and the counters of every id the file holds (in any letter
    // case, and one it does not) equal what the scan gave, in both orders.
    void expectAsScanned(const KnownIds& known = {}) {
        RawDatabase file(databaseFile());
        std::set<std::string> ids = {"nobody"};
        for (const auto& row : file.rows("SELECT conversation AS id FROM message UNION SELECT id FROM conversation")) {
            const std::string id = valueOf(row, "id", "");
            ids.insert(id);
            ids.insert(toLowerCase(id));
            std::string upper = id;
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            ids.insert(upper);
        }
        for (const bool byServerTime : {true, false}) {
            sort.byServerTime(byServerTime);
            const auto list = database->loadAllConversations([&known](const std::string& id) {
                return known.count(id) != 0;
            });
            EXPECT_EQ(describe(list), scannedList(file, byServerTime, known)) << "by server time: " << byServerTime;
            for (const std::string& id : ids)
                EXPECT_EQ(loadedInfo(*database, id), scannedInfo(file, byServerTime, id))
                    << "id " << id << ", by server time: " << byServerTime;
        }
    }

    SortSetting sort;
};

struct ListCase {
    const char* name;
    std::function<void(ConversationListTest&)> fill;
    KnownIds known;
};

void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

class ConversationListTable : public ConversationListTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ConversationListTable, EqualsTheScanOfEveryMessageRow) {
    GetParam().fill(*this);
    expectAsScanned(GetParam().known);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConversationListTable,
    ::testing::Values(
        // Message rows carry a conversation's id in several letter cases;
        // the first id in byte order gives the conversation.
        ListCase{"LetterCases",
                 [](ConversationListTest& t) {
                     t.rows({"bob", "Carol", "dave"});
                     t.add("Bob", "B1", 5, 5);
                     t.add("Bob", "B2", 6, 1, true);
                     t.add("bob", "b1", 3, 3);
                     t.add("bob", "b2", 9, 9, true);
                     t.add("BOB", "X1", 1, 1);
                     t.add("carol", "c1", 1, 2);
                     t.add("carol", "c2", 2, 1, true);
                     t.add("DAVE", "d1", 4, 4);
                 },
                 {}},
        // Rows sharing the greatest time: the first by the other time,
        // then by row, as the scan met them.
        ListCase{"TiesOfTheLatestTime",
                 [](ConversationListTest& t) {
                     t.rows({"t", "u"});
                     t.add("t", "t1", 10, 5);
                     t.add("t", "t2", 10, 3);
                     t.add("t", "t3", 10, 3);
                     t.add("t", "t4", 9, 20);
                     t.add("u", "u1", 1, 7);
                     t.add("u", "u2", 2, 7);
                     t.add("u", "u3", 0, 7);
                     t.add("u", "u4", 0, 7);
                 },
                 {}},
        // Times left NULL (as files of other writers may hold): MAX leaves
        // them out, and with none left the scan's last row is the latest.
        ListCase{"NullTimes",
                 [](ConversationListTest& t) {
                     t.rows({"k", "m", "n"});
                     for (const char* c : {"k", "m", "n"})
                         for (int i = 0; i < 4; ++i)
                             t.add(c, std::string(c) + std::to_string(i), 10 + i % 2, 20 - i % 2);
                     RawDatabase file(t.file());
                     file.exec("UPDATE message SET servertime = NULL WHERE conversation = 'n'");
                     file.exec("UPDATE message SET servertime = NULL WHERE msgid IN ('m1', 'm3')");
                     file.exec("UPDATE message SET msgtime = NULL WHERE conversation = 'k'");
                 },
                 {}},
        // Conversations without messages (the empty id among them) follow
        // in id order; messages without a conversation row are left out.
        ListCase{"RowsAndMessagesApart",
                 [](ConversationListTest& t) {
                     t.rows({"zed", "", "Amy", "empty", "with"});
                     t.add("", "e1", 1, 1);
                     t.add("ghost", "g1", 2, 2);
                     t.add("with", "w1", 3, 3);
                     t.store().updateConversationUnreadCount("zed", 4);
                 },
                 {}},
        // Rows moved, re-keyed, marked read, removed and stored twice after
        // they were stored; stored unread marks.
        ListCase{"ChangedRows",
                 [](ConversationListTest& t) {
                     t.rows({"r", "s", "x", "y", "w"});
                     for (int i = 0; i < 6; ++i) t.add("r", "r" + std::to_string(i), i, i);
                     for (int i = 0; i < 4; ++i) t.add("s", "s" + std::to_string(i), 10 + i, 10 + i);
                     t.add("x", "x1", 1, 1);
                     // Stored already: ignored, in its own conversation and
                     // in one that has no messages.
                     t.add("r", "r0", 99, 99);
                     t.add("y", "r0", 99, 99);
                     for (const auto& [id, to] : {std::pair<std::string, std::string>{"r5", "s"}, {"r4", "w"}}) {
                         auto moved = t.store().loadMessage(id);
                         ASSERT_TRUE(moved);
                         moved->setConversationId(to);
                         ASSERT_TRUE(t.store().updateMessage(moved));
                     }
                     ASSERT_TRUE(t.store().markMessageAsRead("r1", true));
                     ASSERT_TRUE(t.store().markMessageAsRead("r1", true));
                     ASSERT_TRUE(t.store().markAllMessagesAsRead("s", true));
                     ASSERT_TRUE(t.store().markMessageAsRead("s2", false));
                     ASSERT_TRUE(t.store().removeMessage("r2"));
                     ASSERT_TRUE(t.store().acceptMessage("r3", "r3-server", 50));
                     ASSERT_TRUE(t.store().updateMessageId("s0", "s0-moved"));
                     ASSERT_TRUE(t.store().removeConversationMessages("x"));
                     t.store().updateConversationUnreadCount("r", 2);
                     t.store().updateConversationUnreadCount("s", -1);
                 },
                 {}},
        // Rows stored in one batch (one of them twice), changed whole,
        // emptied one by one, and removed with their conversation.
        ListCase{"BatchesAndRemovals",
                 [](ConversationListTest& t) {
                     t.rows({"a", "b", "c"});
                     std::vector<std::shared_ptr<TQMessage>> batch;
                     for (const auto& [conversation, id, read] :
                          {std::tuple<const char*, const char*, bool>{"a", "a1", true}, {"a", "a2", false},
                           {"A", "a3", true}, {"b", "b1", false}, {"b", "b2", true}, {"c", "c1", false},
                           {"c", "c2", true}, {"a", "a1", false}}) {
                         MessageSpec spec;
                         spec.id = id;
                         spec.serverTime = static_cast<std::int64_t>(batch.size());
                         spec.localTime = 10 - spec.serverTime;
                         spec.read = read;
                         batch.push_back(makeTextMessage(spec, conversation));
                     }
                     ASSERT_TRUE(t.store().insertMessages(batch, false));
                     batch.clear();
                     auto changed = t.store().loadMessage("a2");
                     ASSERT_TRUE(changed);
                     changed->setIsRead(true);
                     changed->setStatus(TQMessage::FAIL);
                     ASSERT_TRUE(t.store().updateMessage(changed));
                     ASSERT_TRUE(t.store().removeMessage("a1"));
                     ASSERT_TRUE(t.store().removeMessage("c1"));
                     ASSERT_TRUE(t.store().removeMessage("c2"));
                     ASSERT_TRUE(t.store().removeConversation("B", true));
                 },
                 {}},
        // The tables made anew: the counters start again from nothing.
        ListCase{"AfterTheTablesAreReset",
                 [](ConversationListTest& t) {
                     t.rows({"a", "d"});
                     t.add("a", "a1", 1, 1, true);
                     t.add("d", "d1", 2, 2);
                     t.store().dropTables();
                     t.rows({"d", "e"});
                     t.add("d", "d2", 3, 3);
                     t.add("e", "e1", 4, 4, true);
                     t.add("a", "a2", 5, 5);
                 },
                 {}},
        // Conversations the caller holds come with their id only.
        ListCase{"KnownConversations",
                 [](ConversationListTest& t) {
                     t.rows({"a", "b", "c", "d"});
                     t.add("a", "a1", 1, 1);
                     t.add("B", "b1", 2, 2);
                     t.add("b", "b2", 3, 3);
                 },
                 {"b", "c"}}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

// Two conversation rows whose ids differ only in letter case both join the
// same message rows: the scan counted every message once per such row.
TEST_F(ConversationListTest, RowsDifferingInLetterCaseCountTheMessagesOnce) {
    rows({"Dan", "dan"});
    add("dan", "d1", 1, 1, true);
    add("dan", "d2", 2, 2);
    const auto list = database->loadAllConversations(nullptr);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(describe(list[0]), "dan row(0,e-Dan,0) counters(2,1,d2)");
    EXPECT_EQ(loadedInfo(*database, "dan"), "Dan row(0,e-Dan,0) counters(2,1,d2)");
}

// Another version wrote the file meanwhile: with the counters' triggers in
// the file its writes are counted; a version that made the message table
// anew took the triggers with the old table, and the next open counts the
// rows again.
TEST_F(ConversationListTest, CountersFollowWritesOfOtherVersions) {
    rows({"p", "q"});
    add("p", "p1", 1, 1);
    add("q", "q1", 2, 2);
    const std::string body = messageToJson(*makeTextMessage(MessageSpec{}, "p"), true);
    const auto insert = [&body](RawDatabase& file, const std::string& id, const std::string& conversation, int read) {
        file.exec("INSERT INTO message (msgid, msgtime, msgdirection, conversation, isread, msgbody, status, "
                  "servertime) VALUES (" + quoted(id) + ", 5, 1, " + quoted(conversation) + ", " +
                  std::to_string(read) + ", " + quoted(body) + ", 2, 5)");
    };
    database->close();
    {
        RawDatabase file(databaseFile());
        insert(file, "p2", "p", 1);
        insert(file, "p3", "P", 0);
        file.exec("UPDATE message SET conversation = 'q', isread = 1 WHERE msgid = 'p1'");
        file.exec("DELETE FROM message WHERE msgid = 'q1'");
    }
    ASSERT_EQ(database->open(kUser), TQDatabase::OpenResult::Opened);
    expectAsScanned();

    database->close();
    {
        RawDatabase file(databaseFile());
        const std::string table = file.schemaText("message");
        file.exec("DROP TABLE message");
        file.exec(table);
        file.exec("CREATE INDEX message_index ON message (conversation, servertime, msgtime)");
        insert(file, "n1", "p", 0);
        insert(file, "n2", "q", 1);
        insert(file, "n3", "q", 0);
    }
    ASSERT_EQ(database->open(kUser), TQDatabase::OpenResult::Opened);
    expectAsScanned();
    EXPECT_EQ(RawDatabase(databaseFile()).rows("SELECT total FROM message_count WHERE conversation = 'q'"),
              (std::vector<SqlRow>{{{"total", "2"}}}));
}

// While the counters cannot be made (another connection holds the file
// when it is opened), the list is counted from the rows; once they are
// made, from them; the same both times.
TEST_F(ConversationListTest, ListIsTheSameBeforeAndAfterTheCountersAreMade) {
    database->close();
    const std::string path = databaseFile("bob");
    std::map<std::string, std::string> schema(kSchemaTexts.begin(), kSchemaTexts.end());
    writeOldDatabase(path, schema.at("message"), schema.at("message_index"), 3);
    {
        RawDatabase file(path);
        file.exec("INSERT INTO conversation (id, type, ext) VALUES ('carol', 1, ''), ('dave', 0, 'x')");
        int n = 0;
        for (const char* conversation : {"carol", "Carol", "dave", "eve"}) {
            for (int i = 0; i < 3; ++i, ++n) {
                MessageSpec spec;
                spec.id = "m" + std::to_string(n);
                file.exec("INSERT INTO message (msgid, msgtime, msgdirection, conversation, isread, msgbody, status, "
                          "servertime) VALUES ('m" + std::to_string(n) + "', " + std::to_string(n % 4) + ", 1, '" +
                          conversation + "', " + std::to_string(i % 2) + ", " +
                          quoted(messageToJson(*makeTextMessage(spec, conversation), true)) + ", 2, " +
                          std::to_string(n % 3) + ")");
            }
        }
    }
    quorlin::testing::ScopedTimeScale brief(0.01);
    RawDatabase reader(path);
    reader.exec("BEGIN; SELECT count(*) FROM message;");
    database->open("bob");
    EXPECT_EQ(reader.userVersion(), 3);
    EXPECT_EQ(reader.schemaText("message_count"), "");
    const auto scanned = [&] {
        std::vector<std::vector<std::string>> lists;
        for (const bool byServerTime : {true, false}) {
            sort.byServerTime(byServerTime);
            lists.push_back(describe(database->loadAllConversations(nullptr)));
            RawDatabase file(path);
            EXPECT_EQ(lists.back(), scannedList(file, byServerTime, {}));
        }
        return lists;
    };
    const auto before = scanned();
    reader.exec("COMMIT");

    database->open("bob");
    EXPECT_EQ(reader.userVersion(), 3);
    EXPECT_NE(reader.schemaText("message_count"), "");
    EXPECT_EQ(scanned(), before);
}

}  // namespace
}  // namespace quorlin::test
