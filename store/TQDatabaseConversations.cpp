// The conversation table and the counters of conversations.
#include <sqlite3.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/TQConstants.h"
#include "foundation/TQUtils.h"
#include "store/TQDatabase.h"
#include "store/sqlite/Connection.h"

namespace quorlin {

namespace {

// The other columns SQLite gives beside a lone MAX() come from the row that
// holds the maximum: the latest message.
std::string countersSelect(const std::string& sort) {
    return "SELECT *, MAX(" + sort + "), COUNT(*) AS totalCount, SUM(" + COLUMN_MESSAGE_ISREAD +
           ") AS readCount FROM " + TABLE_MESSAGE;
}

// The conversation row on the statement into the record.
void readRow(Statement& statement, TQConversationRecord& record) {
    record.hasRow = true;
    record.id = statement.getColumn(COLUMN_CONVERSATION_ID).getString();
    record.type = statement.getColumn(COLUMN_CONVERSATION_TYPE).getInt();
    record.ext = statement.getColumn(COLUMN_CONVERSATION_EXT).getString();
    record.storedUnreadCount = statement.getColumn(COLUMN_CONVERSATION_UNREADCOUNT).getInt();
}

const std::string& byIdNoCase() {
    static const std::string condition = " WHERE " + COLUMN_CONVERSATION_ID + "=? COLLATE NOCASE";
    return condition;
}

}  // namespace

void TQDatabase::readCounters(Statement& statement, TQConversationRecord& record) {
    record.hasCounters = true;
    record.latestMessage = messageFromRow(statement);
    record.messagesCount = statement.getColumn("totalCount").getInt();
    record.readCount = statement.getColumn("readCount").getInt();
}

bool TQDatabase::insertConversation(const std::string& id, int type, const std::string& ext) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return executeWrite("INSERT OR IGNORE INTO " + TABLE_CONVERSATION + " (" + COLUMN_CONVERSATION_ID + ", " +
                            COLUMN_CONVERSATION_TYPE + ", " + COLUMN_CONVERSATION_EXT + ") VALUES (?, ?, ?);",
                        {TQAttributeValue(id), TQAttributeValue(type), TQAttributeValue(ext)});
}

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
    if (!executeWrite("DELETE FROM " + TABLE_CONVERSATION + byIdNoCase(), {TQAttributeValue(id)})) return false;
    // The message rows match their conversation id exactly.
    if (removeMessages) removeConversationMessages(id);
    return true;
}

bool TQDatabase::updateConversationExtField(const std::string& id, const std::string& ext) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (id.empty()) return false;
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

bool TQDatabase::loadConversationInfo(const std::string& id, TQConversationRecord& record) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!connection) return false;
    if (auto row = connection->query("SELECT * FROM " + TABLE_CONVERSATION + byIdNoCase(), {TQAttributeValue(id)}))
        if (row->step() == SQLITE_ROW) readRow(*row, record);
    // Message rows carry the lower-cased id.
    auto counters = connection->query(countersSelect(sortColumn()) + " WHERE " + COLUMN_MESSAGE_CONVERSATION +
                                          "=? GROUP BY " + COLUMN_MESSAGE_CONVERSATION,
                                      {TQAttributeValue(toLowerCase(id))});
    if (counters && counters->step() == SQLITE_ROW) readCounters(*counters, record);
    return record.hasRow || record.hasCounters;
}

std::vector<TQConversationRecord> TQDatabase::loadAllConversations(
    const std::function<bool(const std::string&)>& isKnown) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    std::vector<TQConversationRecord> result;
    if (!connection) return result;
    // Lower-cased ids already in the result: message rows under "Bob" and
    // "bob" join the same conversation row and must give one conversation.
    std::set<std::string> seen;
    const auto known = [](const std::string& id) {
        TQConversationRecord record;
        record.id = id;
        record.known = true;
        return record;
    };

    auto counters = connection->query(countersSelect(sortColumn()) + " AS a, " + TABLE_CONVERSATION +
                                      " AS b WHERE a." + COLUMN_MESSAGE_CONVERSATION + "=b." +
                                      COLUMN_CONVERSATION_ID + " COLLATE NOCASE GROUP BY " +
                                      COLUMN_MESSAGE_CONVERSATION);
    while (counters && counters->step() == SQLITE_ROW) {
        const std::string id = toLowerCase(counters->getColumn(COLUMN_CONVERSATION_ID).getString());
        if (!seen.insert(id).second) continue;
        if (isKnown && isKnown(id)) {
            result.push_back(known(id));
            continue;
        }
        TQConversationRecord record;
        readRow(*counters, record);
        record.id = id;
        readCounters(*counters, record);
        result.push_back(std::move(record));
    }
    counters.reset();

    // The conversations without messages follow, in id order.
    std::map<std::string, TQConversationRecord> rest;
    auto rows = connection->query("SELECT * FROM " + TABLE_CONVERSATION);
    while (rows && rows->step() == SQLITE_ROW) {
        const std::string id = toLowerCase(rows->getColumn(COLUMN_CONVERSATION_ID).getString());
        if (seen.count(id) != 0 || rest.count(id) != 0) continue;
        if (isKnown && isKnown(id)) {
            rest.emplace(id, known(id));
            continue;
        }
        TQConversationRecord record;
        readRow(*rows, record);
        record.id = id;
        // Not read from the row for a conversation without messages.
        record.storedUnreadCount = 0;
        rest.emplace(id, std::move(record));
    }
    for (auto& entry : rest) result.push_back(std::move(entry.second));
    return result;
}

}  // namespace quorlin
