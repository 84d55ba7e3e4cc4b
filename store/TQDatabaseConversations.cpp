// The conversation table and the counters of conversations.
#include <sqlite3.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/TQUtils.h"
#include "store/TQDatabase.h"
#include "store/TQMessageQueries.h"
#include "store/TQStoreNames.h"
#include "store/sqlite/Connection.h"

namespace quorlin {

namespace {

// Without the kept counters: the message rows scanned, one row per
// conversation id. The other columns SQLite gives beside a lone MAX() come
// from the row that holds the maximum: the latest message.
std::string countersSelect(const std::string& sort) {
    // totalCount counts every message row of the group, and readCount sums the isread column.
    // readCount therefore equals the number of read messages only while that column holds 0 or 1.
    // readCounters reads both by these alias names.
    return "SELECT *, MAX(" + sort + "), COUNT(*) AS totalCount, SUM(" + COLUMN_MESSAGE_ISREAD +
           ") AS readCount FROM " + TABLE_MESSAGE;
}

// The conversation row on the statement into the record.
void readRow(Statement& statement, TQConversationRecord& record) {
    // Sets only hasRow and the row's fields; readCounters or readKeptCounters fill the counter
    // fields.
    record.hasRow = true;
    record.id = statement.getColumn(COLUMN_CONVERSATION_ID).getString();
    record.type = statement.getColumn(COLUMN_CONVERSATION_TYPE).getInt();
    record.ext = statement.getColumn(COLUMN_CONVERSATION_EXT).getString();
    record.storedUnreadCount = statement.getColumn(COLUMN_CONVERSATION_UNREADCOUNT).getInt();
}

const std::string& byIdNoCase() {
    // Built once on first call. The ? takes the id, and NOCASE lets a call with "Bob" match a
    // stored "bob".
    static const std::string condition = " WHERE " + COLUMN_CONVERSATION_ID + "=? COLLATE NOCASE";
    return condition;
}

}  // namespace

// Reads one row of countersSelect. The latest message comes from that row's message columns, the
// counts from the aliases.
void TQDatabase::readCounters(Statement& statement, TQConversationRecord& record) {
    record.hasCounters = true;
    record.latestMessage = messageFromRow(statement);
    record.messagesCount = statement.getColumn("totalCount").getInt();
    record.readCount = statement.getColumn("readCount").getInt();
}

// Reads the kept counter table instead of scanning messages: columns 1 and 2 hold the total and
// read counts. A failed query or no row returns false and leaves the record untouched. It takes no
// lock and needs a non-null connection; readConversationInfo provides both.
bool TQDatabase::readKeptCounters(const std::string& conversationId, TQConversationRecord& record) {
    std::shared_ptr<Statement> counter = connection->query(conversationCounterSql());
    if (!counter) return false;
    counter->bind(1, conversationId);
    if (counter->step() != SQLITE_ROW) return false;
    record.hasCounters = true;
    record.messagesCount = counter->getColumn(1).getInt();
    record.readCount = counter->getColumn(2).getInt();
    record.latestMessage = loadListedLatestMessage(conversationId);
    return true;
}

// Tries the latest-message query for the current sort order first, then lastMessageSql. For
// example, with server-time sorting and no row found, the second query runs, and the result is
// null only if it also finds no row. A query that fails to prepare ends the search at once,
// without trying the fallback. The SQL strings are built once; sortByServerTime picks between them
// on each call.
std::shared_ptr<TQMessage> TQDatabase::loadListedLatestMessage(const std::string& conversationId) {
    static const std::string byServerTime = latestMessageSql(COLUMN_MESSAGE_SERVERTIME);
    static const std::string byLocalTime = latestMessageSql(COLUMN_MESSAGE_TIME);
    static const std::string last = lastMessageSql();
    for (const std::string* sql : {sortByServerTime() ? &byServerTime : &byLocalTime, &last}) {
        std::shared_ptr<Statement> statement = connection->query(*sql);
        if (!statement) return nullptr;
        statement->bind(1, conversationId);
        if (statement->step() == SQLITE_ROW) return messageFromRow(*statement);
    }
    return nullptr;
}

bool TQDatabase::insertConversation(const std::string& id, int type, const std::string& ext) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // OR IGNORE skips a row that would break a uniqueness constraint instead of failing. The
    // existing row stays unchanged and the call is not an error.
    return executeWrite("INSERT OR IGNORE INTO " + TABLE_CONVERSATION + " (" + COLUMN_CONVERSATION_ID + ", " +
                            COLUMN_CONVERSATION_TYPE + ", " + COLUMN_CONVERSATION_EXT + ") VALUES (?, ?, ?);",
                        {TQAttributeValue(id), TQAttributeValue(type), TQAttributeValue(ext)});
}

// An empty list returns true without opening a transaction. The loop stops at the first failed
// insert, but the transaction is still ended, so the result is false if that insert or
// endTransaction failed. insertConversation locks again, which the recursive mutex allows.
bool TQDatabase::insertConversations(const std::vector<TQConversationRecord>& conversations) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (conversations.empty()) return true;
    if (!connection || !beginTransaction(*connection)) return false;
    bool result = true;
    for (const TQConversationRecord& conversation : conversations) {
        result = insertConversation(conversation.id, conversation.type, conversation.ext);
        if (!result) break;
    }
    return endTransaction(*connection) && result;
}

bool TQDatabase::removeConversation(const std::string& id, bool removeMessages) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (id.empty()) return false;
    // The conversation row is matched ignoring case, but the id goes to removeConversationMessages
    // as given. Removing "Bob" deletes the row stored as "bob" yet passes "Bob" on unchanged.
    // Messages are removed only after the row delete succeeds, and their result does not affect
    // the return value.
    if (!executeWrite("DELETE FROM " + TABLE_CONVERSATION + byIdNoCase(), {TQAttributeValue(id)})) return false;
    // The message rows match their conversation id exactly.
    if (removeMessages) removeConversationMessages(id);
    return true;
}

bool TQDatabase::updateConversationExtField(const std::string& id, const std::string& ext) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (id.empty()) return false;
    // The values follow the placeholder order: ext for SET, then id for the WHERE clause.
    return executeWrite("UPDATE " + TABLE_CONVERSATION + " SET " + COLUMN_CONVERSATION_EXT + "=?" + byIdNoCase(),
                        {TQAttributeValue(ext), TQAttributeValue(id)});
}

bool TQDatabase::updateConversationUnreadCount(const std::string& id, int count) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (id.empty()) return false;
    return executeWrite("UPDATE " + TABLE_CONVERSATION + " SET " + COLUMN_CONVERSATION_UNREADCOUNT + "=?" +
                            byIdNoCase(),
                        {TQAttributeValue(count), TQAttributeValue(id)});
}

// alongside runs under the same lock, after the read, even with no connection. The result is true
// when a conversation row or counters were found. This path only ever sets hasRow and hasCounters,
// so a record passed in with either already true also gives true.
bool TQDatabase::loadConversationInfo(const std::string& id, TQConversationRecord& record,
                                      const Alongside& alongside) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const bool open = connection != nullptr;
    if (open) readConversationInfo(id, record);
    if (alongside) alongside();
    return open && (record.hasRow || record.hasCounters);
}

void TQDatabase::readConversationInfo(const std::string& id, TQConversationRecord& record) {
    if (auto row = connection->query("SELECT * FROM " + TABLE_CONVERSATION + byIdNoCase(), {TQAttributeValue(id)}))
        if (row->step() == SQLITE_ROW) readRow(*row, record);
    // Message rows carry the lower-cased id.
    const std::string folded = toLowerCase(id);
    if (countersKept) {
        // A false result is dropped, and the record then simply has no counters.
        readKeptCounters(folded, record);
    } else {
        auto counters = connection->query(countersSelect(sortColumn()) + " WHERE " + COLUMN_MESSAGE_CONVERSATION +
                                              "=? GROUP BY " + COLUMN_MESSAGE_CONVERSATION,
                                          {TQAttributeValue(folded)});
        if (counters && counters->step() == SQLITE_ROW) readCounters(*counters, record);
    }
}

std::vector<TQConversationRecord> TQDatabase::loadAllConversations(
    const std::function<bool(const std::string&)>& isKnown, const Alongside& alongside) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    std::vector<TQConversationRecord> result;
    if (connection) result = readAllConversations(isKnown);
    if (alongside) alongside();
    return result;
}

std::vector<TQConversationRecord> TQDatabase::readAllConversations(
    const std::function<bool(const std::string&)>& isKnown) {
    std::vector<TQConversationRecord> result;
    const auto known = [](const std::string& id) {
        TQConversationRecord record;
        record.id = id;
        record.known = true;
        return record;
    };

    // The conversation rows by lower-cased id, the first row of each: the
    // message rows join the rows whose id equals theirs under NOCASE, which
    // folds the ASCII letters, as toLowerCase does, and the first of them
    // gives the fields.
    std::map<std::string, TQConversationRecord> rows;
    // Ordered by rowid because emplace keeps the first row for a key. With rows "Bob" (rowid 1)
    // and "bob" (rowid 2), the key "bob" holds the fields of the "Bob" row.
    auto rowStatement = connection->query("SELECT * FROM " + TABLE_CONVERSATION + " ORDER BY rowid");
    while (rowStatement && rowStatement->step() == SQLITE_ROW) {
        TQConversationRecord record;
        readRow(*rowStatement, record);
        rows.emplace(toLowerCase(record.id), std::move(record));
    }
    rowStatement.reset();

    // The conversations with messages, in the order of the message rows'
    // conversation ids; message rows under "Bob" and "bob" join the same
    // conversation row and give one conversation, the first id's. Messages
    // without a conversation row are left out.
    std::set<std::string> seen;
    // Returns null for an id with no conversation row, an id already seen, or a known id. A known
    // id gets a record carrying only its id and the known flag. The returned pointer points into
    // result and is valid only until the next push_back, so each caller fills it before calling
    // listed again.
    const auto listed = [&](const std::string& conversationId) -> TQConversationRecord* {
        const std::string id = toLowerCase(conversationId);
        const auto row = rows.find(id);
        if (row == rows.end() || !seen.insert(id).second) return nullptr;
        if (isKnown && isKnown(id)) {
            result.push_back(known(id));
            return nullptr;
        }
        result.push_back(row->second);
        // The listed id is the lower-cased key, not the stored row's spelling.
        result.back().id = id;
        return &result.back();
    };
    if (countersKept) {
        auto counters = connection->query(conversationCountersSql());
        while (counters && counters->step() == SQLITE_ROW) {
            const std::string conversationId = counters->getColumn(0).getString();
            if (TQConversationRecord* record = listed(conversationId)) {
                record->hasCounters = true;
                record->messagesCount = counters->getColumn(1).getInt();
                record->readCount = counters->getColumn(2).getInt();
                // Loaded with the id as the counter row spells it, not the lower-cased key.
                record->latestMessage = loadListedLatestMessage(conversationId);
            }
        }
    } else {
        // GROUP BY compares ids exactly, so message rows under "Bob" and "bob" form two groups.
        // The second finds its id already seen, and its counts are not added to the first.
        auto counters = connection->query(countersSelect(sortColumn()) + " GROUP BY " + COLUMN_MESSAGE_CONVERSATION);
        while (counters && counters->step() == SQLITE_ROW)
            if (TQConversationRecord* record = listed(counters->getColumn(COLUMN_MESSAGE_CONVERSATION).getString()))
                readCounters(*counters, *record);
    }

    // The conversations without messages follow, in id order.
    for (auto& [id, record] : rows) {
        // rows is a std::map, so these come in ascending lower-cased id order. Known ids again get
        // only a placeholder record.
        if (seen.count(id) != 0) continue;
        if (isKnown && isKnown(id)) {
            result.push_back(known(id));
            continue;
        }
        record.id = id;
        // Not read from the row for a conversation without messages.
        record.storedUnreadCount = 0;
        result.push_back(std::move(record));
    }
    return result;
}

}  // namespace quorlin
