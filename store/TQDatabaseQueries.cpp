// Message queries: the newest messages, pages of history and counts.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/TQConstants.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQJson.h"
#include "foundation/TQUtils.h"
#include "store/TQDatabase.h"
#include "store/TQMessageQueries.h"
#include "store/TQStoreNames.h"
#include "store/sqlite/Connection.h"

namespace quorlin {

namespace {

using SqlValue = std::variant<std::string, std::int64_t>;

// The statement with the values bound in order; null when it does not
// prepare (logged by the connection).
std::shared_ptr<Statement> prepare(Connection& connection, const std::string& sql,
                                   const std::vector<SqlValue>& values) {
    // The connection reports a failed prepare itself, so a null statement is simply passed on and
    // each caller treats it as an empty result.
    std::shared_ptr<Statement> statement = connection.query(sql);
    if (!statement) return nullptr;
    int position = 0;
    // SQLite numbers parameters from 1, so the counter is raised before each bind: the first value
    // goes to 1. std::visit picks the string or the 64-bit integer bind for each value, in the
    // order given.
    for (const SqlValue& value : values) std::visit([&](const auto& v) { statement->bind(++position, v); }, value);
    return statement;
}

// Every LIKE below takes its pattern as a parameter with this escape
// character, so no text from outside reaches the SQL itself.
const std::string kLike = " LIKE ? ESCAPE '\\'";

// The text as the stored form writes it inside a JSON string.
std::string jsonEscaped(const std::string& text) {
    // The writer emits the text as a quoted JSON string. For a"b the buffer holds "a\"b" (6
    // bytes), and dropping the first and last byte leaves a\"b. This is how the text appears
    // inside a stored body, so quotes and other escaped characters in it can still be matched.
    rapidjson::StringBuffer buffer;
    TQJsonWriter writer(buffer);
    writeString(writer, text);
    // Without the surrounding quotes.
    return std::string(buffer.GetString() + 1, buffer.GetSize() - 2);
}

// Matched literally: "%", "_" and the escape character itself escaped.
std::string likeLiteral(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    // For 50%_off the result is 50\%\_off, which matches only those exact characters under kLike's
    // escape. Backslashes that jsonEscaped added are doubled here too, so they also match
    // literally.
    for (const char c : text) {
        if (c == '%' || c == '_' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Only the escape character escaped: "%" and "_" stay wildcards.
std::string likeKeepingWildcards(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    // A keyword such as a_b keeps "_" as a one-character wildcard. Only a backslash is doubled, so
    // it cannot turn the character after it into a literal.
    for (const char c : text) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// A stored message whose "from" is the sender.
std::string senderPattern(const std::string& sender) {
    // Both quotes around the value are part of the pattern, so the stored value must equal the
    // sender exactly: the sender bo does not match a stored bob, because a closing quote must
    // follow the o.
    return "%\"" + MESSAGE_KEY_FROM + "\":\"" + likeLiteral(jsonEscaped(sender)) + "\"%";
}

// A stored message with a body of the type; "txt" for an unknown type.
std::string typePattern(TQMessageBody::TQMessageBodyType type) {
    // The index is the enum's number, so the order of this array must match the enum's numbering:
    // seven entries, 0 to 6.
    static const std::string* const names[] = {&BODY_TYPE_TEXT,  &BODY_TYPE_IMAGE, &BODY_TYPE_VIDEO,
                                               &BODY_TYPE_LOCATION, &BODY_TYPE_VOICE, &BODY_TYPE_FILE,
                                               &BODY_TYPE_COMMAND};
    const int index = static_cast<int>(type);
    // Any number outside 0 to 6 is read as text, so it never indexes past the array.
    const std::string& name = index >= 0 && index <= 6 ? *names[index] : BODY_TYPE_TEXT;
    return "%\"" + MESSAGE_KEY_TYPE + "\":\"" + likeLiteral(name) + "\"%";
}

// A stored message with a text that contains the keyword.
std::string keywordPattern(const std::string& keyword) {
    // The extra "%" just inside both quotes lets the keyword sit anywhere in the text value. For
    // hi the middle part is :"%hi%", which matches a text of say hi there.
    return "%\"" + MESSAGE_KEY_TEXT + "\":\"%" + likeKeepingWildcards(jsonEscaped(keyword)) + "%\"%";
}

bool isUp(TQMessageSearch::TQMessageSearchDirection direction) { return direction == TQMessageSearch::UP; }

// " ORDER BY <sort> DESC, rowid DESC" (UP) or ASC, and the limit.
std::string orderAndLimit(const std::string& sort, bool descending) {
    const char* order = descending ? " DESC" : " ASC";
    // The count is the last parameter, and the offset is always 0. rowid breaks ties between equal
    // times, so rows sharing a time keep one fixed order from one page to the next.
    return " ORDER BY " + sort + order + ", rowid" + order + " LIMIT 0,?";
}

// This ends in WHERE, so every query built on it must append a condition.
const std::string kSelectMessages = "SELECT * FROM " + TABLE_MESSAGE + " WHERE ";

// A page that starts strictly before (UP) or after the time, optionally in
// one conversation and with LIKE filters on the stored text, in the order
// given.
struct FilteredPage {
    std::string sql;
    // These are in the same order as the "?" placeholders in sql: conversation, then each pattern,
    // then the time, then the count.
    std::vector<SqlValue> values;

    FilteredPage(const std::string& conversationId, const std::vector<std::string>& patterns,
                 const std::string& sort, std::int64_t timestamp, int count, bool up) {
        std::string conditions;
        // With an empty id there is no conversation filter at all, so the page is taken from every
        // conversation.
        if (!conversationId.empty()) {
            conditions = COLUMN_MESSAGE_CONVERSATION + "=?";
            values.emplace_back(conversationId);
        }
        for (const std::string& pattern : patterns) {
            if (!conditions.empty()) conditions += " AND ";
            conditions += COLUMN_MESSAGE_BODY + kLike;
            values.emplace_back(pattern);
        }
        // The time comparison is always added, so the WHERE clause is never empty.
        if (!conditions.empty()) conditions += " AND ";
        // The comparison is strict, so a message at exactly the given time is left out.
        conditions += sort + (up ? "<?" : ">?");
        values.emplace_back(timestamp);
        values.emplace_back(std::int64_t{count});
        // For UP with time 1000 and count 20, the query takes the 20 newest rows before 1000,
        // newest first. loadMessageList then reverses them, so the page comes back oldest first.
        sql = kSelectMessages + conditions + orderAndLimit(sort, up);
    }
};

// "SELECT conversation, total, readcount FROM message_count WHERE ", then
// the condition.
std::string countersWhere(const std::string& condition) {
    return "SELECT " + COLUMN_MESSAGE_COUNT_CONVERSATION + ", " + COLUMN_MESSAGE_COUNT_TOTAL + ", " +
           COLUMN_MESSAGE_COUNT_READCOUNT + " FROM " + TABLE_MESSAGE_COUNT + " WHERE " + condition;
}

}  // namespace

std::string referencePageSql(const std::string& sortColumn, bool up) {
    // The reference's place is its stored sort time and then its row: the
    // messages sharing its time lie before or after it by row, so paging on
    // never drops them. Looked up inside the statement: one read of the file.
    const auto ofReference = [](const std::string& column) {
        // The reference id is ?2 in all three subqueries, and numbered parameters let one bound
        // value serve each of them. If no message has that id, each subquery yields NULL, every
        // comparison with it is NULL, and the page is empty.
        return "(SELECT " + column + " FROM " + TABLE_MESSAGE + " WHERE " + COLUMN_MESSAGE_ID + "=?2)";
    };
    const std::string cmp = up ? "<" : ">";
    const char* order = up ? " DESC" : " ASC";
    // For UP with a reference at time 500 and rowid 40: a row at 499 is kept, a row at 500 with
    // rowid 39 is kept, and a row at 500 with rowid 41 is not. The reference itself is never kept,
    // because the rowid test is strict.
    return kSelectMessages + COLUMN_MESSAGE_CONVERSATION + "=?1 AND " + sortColumn + cmp + "=" +
           ofReference(sortColumn) + " AND (" + sortColumn + cmp + ofReference(sortColumn) + " OR rowid" + cmp +
           ofReference("rowid") + ") ORDER BY " + sortColumn + order + ", rowid" + order + " LIMIT 0,?3";
}

std::string conversationCountersSql() {
    // Only conversations with at least one message are listed, in the order of their ids.
    return countersWhere(COLUMN_MESSAGE_COUNT_TOTAL + " > 0 ORDER BY " + COLUMN_MESSAGE_COUNT_CONVERSATION);
}

std::string conversationCounterSql() {
    // A conversation with a total of 0 gives no row, the same as one that has no counter row.
    return countersWhere(COLUMN_MESSAGE_COUNT_CONVERSATION + "=?1 AND " + COLUMN_MESSAGE_COUNT_TOTAL + " > 0");
}

std::string latestMessageSql(const std::string& sortColumn) {
    const std::string& other =
        sortColumn == COLUMN_MESSAGE_SERVERTIME ? COLUMN_MESSAGE_TIME : COLUMN_MESSAGE_SERVERTIME;
    // "IS NOT NULL" lets the greatest time come from the partial index on
    // msgtime; MAX() leaves NULL out all the same.
    return kSelectMessages + COLUMN_MESSAGE_CONVERSATION + "=?1 AND " + sortColumn + "=(SELECT MAX(" + sortColumn +
           ") FROM " + TABLE_MESSAGE + " WHERE " + COLUMN_MESSAGE_CONVERSATION + "=?1 AND " + sortColumn +
           " IS NOT NULL) ORDER BY " + other + ", rowid LIMIT 1";
}

std::string lastMessageSql() {
    // This orders by server time first whatever sortColumn chooses. SQLite sorts NULL below every
    // value, so under DESC rows with no server time come last.
    return kSelectMessages + COLUMN_MESSAGE_CONVERSATION + "=?1 ORDER BY " + COLUMN_MESSAGE_SERVERTIME + " DESC, " +
           COLUMN_MESSAGE_TIME + " DESC, rowid DESC LIMIT 1";
}

const std::string& TQDatabase::sortColumn() {
    return sortByServerTime() ? COLUMN_MESSAGE_SERVERTIME : COLUMN_MESSAGE_TIME;
}

TQDatabase::MessageList TQDatabase::loadMessageList(Statement& statement, bool descending) {
    MessageList messages;
    // No row on the first step, whether the result is empty or the step failed, gives an empty
    // list.
    if (statement.step() != SQLITE_ROW) return messages;
    // Looked up once the first step has run: a statement kept across a
    // schema change is prepared again there, and its columns may differ.
    const MessageColumns columns(statement);
    // do/while, because the first row has already been stepped to above.
    do {
        // Rows that messageFromRow cannot turn into a message are skipped, so the list may be
        // shorter than the limit.
        if (auto message = messageFromRow(statement, columns)) messages.push_back(std::move(message));
    } while (statement.step() == SQLITE_ROW);
    // Descending queries fetch the rows next to the boundary first; reversing returns every page
    // in ascending time.
    if (descending) std::reverse(messages.begin(), messages.end());
    return messages;
}

TQDatabase::MessageList TQDatabase::loadFilteredPage(const std::string& conversationId,
                                                     const std::vector<std::string>& patterns, std::int64_t timestamp,
                                                     int count, TQMessageSearch::TQMessageSearchDirection direction) {
    // This takes no lock; the callers in this file take the mutex first.
    if (!connection) return MessageList();
    const FilteredPage page(conversationId, patterns, sortColumn(), timestamp, count, isUp(direction));
    auto statement = prepare(*connection, page.sql, page.values);
    return statement ? loadMessageList(*statement, isUp(direction)) : MessageList();
}

std::shared_ptr<TQMessage> TQDatabase::loadLatestMessage(const std::string& id) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const std::string conversationId = toLowerCase(id);
    if (conversationId.empty() || !connection) return nullptr;
    const std::string& sort = sortColumn();
    auto statement = prepare(*connection,
                             kSelectMessages + COLUMN_MESSAGE_CONVERSATION + "=? ORDER BY " + sort +
                                 " DESC, rowid DESC LIMIT 0,1",
                             {conversationId});
    // The one row is the newest by the sort column, with ties going to the highest rowid.
    if (!statement || statement->step() != SQLITE_ROW) return nullptr;
    return messageFromRow(*statement);
}

std::shared_ptr<TQMessage> TQDatabase::loadLatestMessageFromOthers(const std::string& id) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const std::string conversationId = toLowerCase(id);
    if (conversationId.empty() || !connection) return nullptr;
    const std::string& sort = sortColumn();
    // NOT LIKE leaves out every body whose "from" equals this account's userName, so the newest
    // row left came from someone else.
    auto statement = prepare(*connection,
                             kSelectMessages + COLUMN_MESSAGE_CONVERSATION + "=? AND NOT " + COLUMN_MESSAGE_BODY +
                                 kLike + " ORDER BY " + sort + " DESC, rowid DESC LIMIT 0,1",
                             {conversationId, senderPattern(userName)});
    if (!statement || statement->step() != SQLITE_ROW) return nullptr;
    return messageFromRow(*statement);
}

TQDatabase::MessageList TQDatabase::loadMoreConversationMessages(const std::string& id,
                                                                 const std::string& refMsgId, int count,
                                                                 TQMessageSearch::TQMessageSearchDirection direction) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const std::string conversationId = toLowerCase(id);
    TQCoreLog::getInstance()->debug() << "loadMoreConversationMessages with msg id: " << refMsgId;
    MessageList messages;
    const bool up = isUp(direction);
    // DOWN with no reference id has no point to start from, so it returns an empty list.
    if (!conversationId.empty() && connection && (up || !refMsgId.empty())) {
        const std::string& sort = sortColumn();
        std::shared_ptr<Statement> statement;
        if (refMsgId.empty()) {
            // UP with no reference gives the newest count messages of the conversation, returned
            // oldest first.
            statement = prepare(*connection,
                                kSelectMessages + COLUMN_MESSAGE_CONVERSATION + "=?" + orderAndLimit(sort, true),
                                {conversationId, std::int64_t{count}});
        } else {
            statement =
                prepare(*connection, referencePageSql(sort, up), {conversationId, refMsgId, std::int64_t{count}});
        }
        if (statement) messages = loadMessageList(*statement, up);
    }
    TQCoreLog::getInstance()->error() << " sql result: " << messages.size();
    return messages;
}

TQDatabase::MessageList TQDatabase::loadMoreConversationMessages(const std::string& id,
                                                                 std::int64_t timestamp, int count,
                                                                 TQMessageSearch::TQMessageSearchDirection direction) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const std::string conversationId = toLowerCase(id);
    TQCoreLog::getInstance()->debug() << "loadMoreConversationMessages with timestamp: " << timestamp;
    MessageList messages;
    // This check matters: FilteredPage would drop the conversation filter for an empty id and
    // search every conversation.
    if (!conversationId.empty()) messages = loadFilteredPage(conversationId, {}, timestamp, count, direction);
    TQCoreLog::getInstance()->error() << " sql result: " << messages.size();
    return messages;
}

TQDatabase::MessageList TQDatabase::loadMoreConversationMessages(const std::string& id,
                                                                 std::int64_t timestamp,
                                                                 TQMessageBody::TQMessageBodyType type, int count,
                                                                 const std::string& sender,
                                                                 TQMessageSearch::TQMessageSearchDirection direction) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const std::string conversationId = toLowerCase(id);
    TQCoreLog::getInstance()->debug() << "loadMoreConversationMessages with type: " << static_cast<int>(type);
    std::vector<std::string> patterns;
    // The sender filter is optional, but the type filter is always added. An empty id is not
    // checked here, so it searches all conversations.
    if (!sender.empty()) patterns.push_back(senderPattern(sender));
    patterns.push_back(typePattern(type));
    const MessageList messages = loadFilteredPage(conversationId, patterns, timestamp, count, direction);
    TQCoreLog::getInstance()->error() << " sql result: " << messages.size();
    return messages;
}

TQDatabase::MessageList TQDatabase::loadMoreConversationMessages(const std::string& id,
                                                                 std::int64_t timestamp, const std::string& keywords,
                                                                 int count, const std::string& sender,
                                                                 TQMessageSearch::TQMessageSearchDirection direction) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const std::string conversationId = toLowerCase(id);
    TQCoreLog::getInstance()->debug() << "loadMoreConversationMessages with keyword: " << keywords;
    std::vector<std::string> patterns;
    if (!sender.empty()) patterns.push_back(senderPattern(sender));
    // With neither a sender nor keywords, this is a plain time page; with an empty id it spans all
    // conversations.
    if (!keywords.empty()) patterns.push_back(keywordPattern(keywords));
    const MessageList messages = loadFilteredPage(conversationId, patterns, timestamp, count, direction);
    TQCoreLog::getInstance()->error() << " sql result: " << messages.size();
    return messages;
}

TQDatabase::MessageList TQDatabase::loadMoreConversationMessages(const std::string& id,
                                                                 std::int64_t startTime, std::int64_t endTime,
                                                                 int maxCount) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const std::string conversationId = toLowerCase(id);
    TQCoreLog::getInstance()->debug() << "loadMoreConversationMessages with duration: start: " << startTime
                                      << " end: " << endTime;
    MessageList messages;
    if (connection) {
        const std::string& sort = sortColumn();
        // Both bounds are strict. With times 120, 150 and 180, start 100, end 200 and maxCount 2,
        // the query takes 180 and 150, and the call returns them as 150 then 180.
        auto statement = prepare(*connection,
                                 kSelectMessages + COLUMN_MESSAGE_CONVERSATION + "=? AND " + sort + ">? AND " + sort +
                                     "<?" + orderAndLimit(sort, true),
                                 {conversationId, startTime, endTime, std::int64_t{maxCount}});
        if (statement) messages = loadMessageList(*statement, true);
    }
    TQCoreLog::getInstance()->error() << " sql result: " << messages.size();
    return messages;
}

int TQDatabase::unreadMessagesCount(const std::string& id) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const std::string conversationId = toLowerCase(id);
    if (conversationId.empty() || !connection) return 0;
    auto statement = prepare(*connection,
                             "SELECT COUNT(*) AS count FROM " + TABLE_MESSAGE + " WHERE " +
                                 COLUMN_MESSAGE_CONVERSATION + "=? AND " + COLUMN_MESSAGE_ISREAD + "=?",
                             {conversationId, std::int64_t{0}});
    if (!statement || statement->step() != SQLITE_ROW) return 0;
    return statement->getColumn("count").getInt();
}

int TQDatabase::messagesCount(const std::string& id) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const std::string conversationId = toLowerCase(id);
    if (conversationId.empty() || !connection) return 0;
    auto statement = prepare(*connection,
                             "SELECT COUNT(*) AS count FROM " + TABLE_MESSAGE + " WHERE " +
                                 COLUMN_MESSAGE_CONVERSATION + "=?",
                             {conversationId});
    if (!statement || statement->step() != SQLITE_ROW) return 0;
    // A missing connection, an empty id and a failed step all give 0 here too.
    return statement->getColumn("count").getInt();
}

}  // namespace quorlin
