// Message rows and the cache of live messages.
#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "TQMessage.h"
#include "TQMessageBody.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQLiveObjects.h"
#include "foundation/TQPathUtil.h"
#include "foundation/TQUtils.h"
#include "platform/Files.h"
#include "platform/ContainedFiles.h"
#include "store/TQDatabase.h"
#include "store/TQMessageJson.h"
#include "store/TQMessagePrivate.h"
#include "store/TQStoreNames.h"
#include "store/TQStoredEnum.h"
#include "store/sqlite/Connection.h"

namespace quorlin {

namespace {

// Stores messages as rows of the SQLite message table and keeps messageCache, a map from message
// id to weak pointers, so that a load hands back the object already in use for an id. Public
// methods take the database's recursive mutex, write the rows first and change the cache only
// after the write has succeeded; batch calls wait for their commit before touching it.
// Conversation ids are written in lower case, and foldConversationIds rewrites rows stored in
// mixed case. Lookups drop expired cache entries as they meet them. Message ids that the server
// replaces are followed into the cache by rekeyCachedMessage.
const std::string& insertSql() {
    static const std::string sql = "INSERT OR IGNORE INTO " + TABLE_MESSAGE + " (" + COLUMN_MESSAGE_ID + ", " +
                                   COLUMN_MESSAGE_TIME + ", " + COLUMN_MESSAGE_DIRECTION + ", " +
                                   COLUMN_MESSAGE_CONVERSATION + ", " + COLUMN_MESSAGE_BODY + ", " +
                                   COLUMN_MESSAGE_ISREAD + ", " + COLUMN_MESSAGE_ISACKED + ", " +
                                   COLUMN_MESSAGE_ISDELIVERED + ", " + COLUMN_MESSAGE_ISLISTENED + ", " +
                                   COLUMN_MESSAGE_STATUS + ", " + COLUMN_MESSAGE_TYPE + ", " +
                                   COLUMN_MESSAGE_BODYTYPE + ", " + COLUMN_MESSAGE_SERVERTIME +
                                   ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
    return sql;
}

// This order differs from insertSql, and updateMessage binds its values in this order with the id
// last. The direction column is not in the list, so an update never changes it.
const std::string& updateSql() {
    static const std::string sql = "UPDATE " + TABLE_MESSAGE + " SET " + COLUMN_MESSAGE_TIME + "=?, " +
                                   COLUMN_MESSAGE_ISLISTENED + "=?, " + COLUMN_MESSAGE_CONVERSATION + "=?, " +
                                   COLUMN_MESSAGE_BODY + "=?, " + COLUMN_MESSAGE_ISREAD + "=?, " +
                                   COLUMN_MESSAGE_ISACKED + "=?, " + COLUMN_MESSAGE_ISDELIVERED + "=?, " +
                                   COLUMN_MESSAGE_STATUS + "=?, " + COLUMN_MESSAGE_TYPE + "=?, " +
                                   COLUMN_MESSAGE_BODYTYPE + "=?, " + COLUMN_MESSAGE_SERVERTIME + "=? WHERE " +
                                   COLUMN_MESSAGE_ID + "=?";
    return sql;
}

// Shared by loadMessage and messageExists; each call prepares a new statement with the id bound as
// its only parameter.
const std::string& selectByIdSql() {
    static const std::string sql = "SELECT * FROM " + TABLE_MESSAGE + " WHERE " + COLUMN_MESSAGE_ID + "=?";
    return sql;
}

// The type of the first body; 0 without bodies.
int firstBodyType(const TQMessage& message) {
    const auto bodies = message.bodies();
    // Both a message with no bodies and one whose first body is null give 0.
    return bodies.empty() || !bodies.front() ? 0 : static_cast<int>(bodies.front()->type());
}

// The local files of a message's attachments, thumbnails included; empty
// paths left out.
std::vector<std::string> attachmentPaths(const TQMessage& message) {
    std::vector<std::string> paths;
    const auto add = [&paths](const std::string& path) {
        // Empty paths are skipped, so a body with no thumbnail adds only its own file.
        if (!path.empty()) paths.push_back(path);
    };
    for (const auto& body : message.bodies()) {
        if (!body) continue;
        // Only image, video, voice and file bodies add paths; bodies of any other type add none.
        switch (body->type()) {
        case TQMessageBody::IMAGE: {
            const auto& image = static_cast<const TQImageMessageBody&>(*body);
            add(image.localPath());
            add(image.thumbnailLocalPath());
            break;
        }
        case TQMessageBody::VIDEO: {
            const auto& video = static_cast<const TQVideoMessageBody&>(*body);
            add(video.localPath());
            add(video.thumbnailLocalPath());
            break;
        }
        case TQMessageBody::VOICE:
        case TQMessageBody::FILE:
            add(static_cast<const TQFileMessageBody&>(*body).localPath());
            break;
        default:
            break;
        }
    }
    return paths;
}

}  // namespace

bool TQDatabase::executeWrite(const std::string& sql, const std::vector<TQAttributeValue>& params) {
    // Without a connection this gives false. Any result other than SQLITE_DONE, including a row,
    // also gives false. No lock is taken here, so callers hold the mutex.
    return connection && connection->execute(sql, params) == SQLITE_DONE;
}

bool TQDatabase::deleteMessagesWhere(const std::string& column, const std::string& value) {
    // The column name is pasted into the SQL and only the value is bound. Callers in this file
    // pass column-name constants.
    return executeWrite("DELETE FROM " + TABLE_MESSAGE + " WHERE " + column + " = ?", {TQAttributeValue(value)});
}

bool TQDatabase::setReadWhere(const std::string& column, const std::string& value, bool isRead) {
    return executeWrite("UPDATE " + TABLE_MESSAGE + " SET " + COLUMN_MESSAGE_ISREAD + "=? WHERE " + column + "=?",
                        {TQAttributeValue(isRead), TQAttributeValue(value)});
}

bool TQDatabase::insertMessageRow(const TQMessage& message) {
    // The connection is used without a check, so callers test it before calling.
    std::shared_ptr<Statement> statement = connection->query(insertSql());
    if (!statement) return false;
    // A message on its way out is stored as new until its outcome is written;
    // one still new when the store opens again failed with its process.
    TQMessage::TQMessageStatus status = message.status();
    if (status == TQMessage::DELIVERING) status = TQMessage::NEW;
    // The conversation is the case-folded id, in every row.
    statement->bindAll(message.msgId(), std::int64_t{message.localTime()}, static_cast<int>(message.msgDirection()),
                       toLowerCase(message.conversationId()), messageToJson(message, true), message.isRead(),
                       message.isReadAcked(), message.isDeliverAcked(), message.isListened(),
                       static_cast<int>(status), static_cast<int>(message.chatType()), firstBodyType(message),
                       std::int64_t{message.timestamp()});
    // SQLite ends an insert that OR IGNORE skipped with SQLITE_DONE too. A message whose id is
    // already stored therefore counts as inserted, and its row is left as it was.
    return statement->step() == SQLITE_DONE;
}

bool TQDatabase::insertMessage(const std::shared_ptr<TQMessage>& message, bool addToCache) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!message || !connection) return false;
    if (!insertMessageRow(*message)) return false;
    // Caching is done only after the row is written. cacheMessage keeps any live entry that
    // already has the same id.
    if (addToCache) cacheMessage(message);
    return true;
}

bool TQDatabase::insertMessages(const std::vector<std::shared_ptr<TQMessage>>& messages, bool addToCache) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // An empty batch succeeds even while the store is closed.
    if (messages.empty()) return true;
    if (!connection) return false;
    if (!beginTransaction(*connection)) return false;
    bool result = true;
    std::size_t stored = 0;
    for (const auto& message : messages) {
        // A null message counts as a failed insert and ends the loop; the messages after it are
        // not written.
        result = message && insertMessageRow(*message);
        if (!result) break;
        ++stored;
    }
    // The rows before a failed insert stay; a failed commit keeps none, so
    // nothing of the batch is cached then.
    if (!endTransaction(*connection)) return false;
    if (addToCache)
        for (std::size_t i = 0; i < stored; ++i) cacheMessage(messages[i]);
    return result;
}

bool TQDatabase::updateMessage(const std::shared_ptr<TQMessage>& message) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!message || !connection) return false;
    std::shared_ptr<Statement> statement = connection->query(updateSql());
    if (!statement) return false;
    // The twelve values follow updateSql's order, with the id last for the WHERE. The status is
    // written as it is, without the DELIVERING-to-NEW change that inserts make.
    statement->bindAll(std::int64_t{message->localTime()}, message->isListened(), toLowerCase(message->conversationId()),
                       messageToJson(*message, true), message->isRead(), message->isReadAcked(),
                       message->isDeliverAcked(), static_cast<int>(message->status()),
                       static_cast<int>(message->chatType()), firstBodyType(*message),
                       std::int64_t{message->timestamp()}, message->msgId());
    // An UPDATE that matches no row also ends in SQLITE_DONE, so an unknown id reports success.
    return statement->step() == SQLITE_DONE;
}

bool TQDatabase::removeMessage(const std::string& msgId) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (msgId.empty()) return false;
    if (!deleteMessagesWhere(COLUMN_MESSAGE_ID, msgId)) return false;
    // The cache entry goes only once the row is deleted. uncacheMessage also sets detachedCallback
    // on a live object.
    uncacheMessage(msgId);
    return true;
}

void TQDatabase::removeMessageFiles(const std::shared_ptr<TQMessage>& message) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Only attachment files are removed; the message's row and cache entry stay.
    if (!message || message->msgId().empty() || !connection || !pathUtil) return;
    const std::vector<std::string> paths = attachmentPaths(*message);
    if (paths.empty()) return;
    // Paths and conversation ids come from peers: only files inside this
    // conversation's own folder go, and "" (an unsafe id) means no folder.
    const std::string folder = pathUtil->getAttachmentPath(userName, toLowerCase(message->conversationId()));
    if (folder.empty()) return;
    for (const std::string& path : paths) platform::removeContainedFile(folder, path);
}

bool TQDatabase::markMessageAsRead(const std::string& msgId, bool isRead) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (msgId.empty()) return false;
    return setReadWhere(COLUMN_MESSAGE_ID, msgId, isRead);
}

bool TQDatabase::updateMessageId(const std::string& oldId, const std::string& newId) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (oldId.empty() || newId.empty()) return false;
    if (!executeWrite("UPDATE " + TABLE_MESSAGE + " SET " + COLUMN_MESSAGE_ID + "=? WHERE " + COLUMN_MESSAGE_ID +
                          "=?",
                      {TQAttributeValue(newId), TQAttributeValue(oldId)}))
        return false;
    // The cache follows the row only after the row has been updated.
    rekeyCachedMessage(oldId, newId);
    return true;
}

bool TQDatabase::acceptMessageRow(const Acceptance& acceptance) {
    // An empty server id keeps the local id. Acceptance {"a", "", 0} leaves the row under "a" and
    // marks it SUCCESS.
    const std::string& newId = acceptance.serverId.empty() ? acceptance.msgId : acceptance.serverId;
    // A NULL time keeps the stored one.
    static const std::string sql = "UPDATE " + TABLE_MESSAGE + " SET " + COLUMN_MESSAGE_ID + "=?, " +
                                   COLUMN_MESSAGE_STATUS + "=?, " + COLUMN_MESSAGE_SERVERTIME + "=COALESCE(?, " +
                                   COLUMN_MESSAGE_SERVERTIME + ") WHERE " + COLUMN_MESSAGE_ID + "=?";
    return executeWrite(sql,
                        {TQAttributeValue(newId), TQAttributeValue(static_cast<int>(TQMessage::SUCCESS)),
                         acceptance.serverTime != 0 ? TQAttributeValue(acceptance.serverTime) : TQAttributeValue(),
                         TQAttributeValue(acceptance.msgId)});
}

bool TQDatabase::acceptMessage(const std::string& msgId, const std::string& serverId, std::int64_t serverTime) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (msgId.empty()) return false;
    if (!acceptMessageRow({msgId, serverId, serverTime})) return false;
    // The cache is rekeyed only when the id actually changed.
    if (!serverId.empty() && serverId != msgId) rekeyCachedMessage(msgId, serverId);
    return true;
}

std::vector<bool> TQDatabase::acceptMessages(const std::vector<Acceptance>& acceptances) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    std::vector<bool> stored(acceptances.size(), false);
    // If the batch cannot start, the answer has one false per acceptance.
    if (acceptances.empty() || !connection || !beginTransaction(*connection)) return stored;
    for (std::size_t i = 0; i < acceptances.size(); ++i)
        stored[i] = !acceptances[i].msgId.empty() && acceptMessageRow(acceptances[i]);
    // A failed commit turns every entry into false and leaves the cache untouched.
    if (!endTransaction(*connection)) return std::vector<bool>(acceptances.size(), false);
    for (std::size_t i = 0; i < acceptances.size(); ++i) {
        const Acceptance& acceptance = acceptances[i];
        // The cache changes only after the commit, and only for rows that were updated and whose
        // id changed.
        if (stored[i] && !acceptance.serverId.empty() && acceptance.serverId != acceptance.msgId)
            rekeyCachedMessage(acceptance.msgId, acceptance.serverId);
    }
    return stored;
}

std::shared_ptr<TQMessage> TQDatabase::loadMessage(const std::string& msgId) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (msgId.empty() || !connection) return nullptr;
    // A live cached object wins, and the row is not read, so unsaved changes to that object are
    // what the caller gets.
    if (auto cached = findCachedMessage(msgId)) return cached;
    std::shared_ptr<Statement> statement = connection->query(selectByIdSql());
    if (!statement) return nullptr;
    statement->bindAll(msgId);
    if (statement->step() != SQLITE_ROW) return nullptr;
    // messageFromRow also puts the new object into the cache.
    return messageFromRow(*statement);
}

bool TQDatabase::messageExists(const std::string& msgId) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (msgId.empty() || !connection) return false;
    if (findCachedMessage(msgId)) return true;
    std::shared_ptr<Statement> statement = connection->query(selectByIdSql());
    if (!statement) return false;
    statement->bindAll(msgId);
    return statement->step() == SQLITE_ROW;
}

std::set<std::string> TQDatabase::existingMessageIds(const std::vector<std::string>& msgIds) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    std::set<std::string> found;
    if (!connection) return found;
    std::vector<std::string> asked;
    for (const std::string& id : msgIds) {
        if (id.empty()) continue;
        // Ids with a live cached object count as found without a query; only the rest are looked
        // up in the table.
        if (findCachedMessage(id))
            found.insert(id);
        else
            asked.push_back(id);
    }
    // merge moves the table's hits into found. An id asked twice still appears once in the set.
    found.merge(idsFoundIn(TABLE_MESSAGE, COLUMN_MESSAGE_ID, asked));
    return found;
}

std::set<std::string> TQDatabase::idsFoundIn(const std::string& table, const std::string& column,
                                             const std::vector<std::string>& ids) {
    // Bound parameters per query: well inside SQLite's limit of 999.
    constexpr std::size_t kChunk = 500;
    std::set<std::string> found;
    for (std::size_t first = 0; first < ids.size(); first += kChunk) {
        const std::size_t count = std::min(kChunk, ids.size() - first);
        std::string sql = "SELECT " + column + " FROM " + table + " WHERE " + column + " IN (?";
        for (std::size_t i = 1; i < count; ++i) sql += ",?";
        sql += ")";
        // connection is used without a check; existingMessageIds tests it first.
        std::shared_ptr<Statement> statement = connection->query(sql);
        // When a chunk cannot be prepared, it is skipped and its ids count as absent; the later
        // chunks still run.
        if (!statement) continue;
        for (std::size_t i = 0; i < count; ++i) statement->bind(static_cast<int>(i + 1), ids[first + i]);
        while (statement->step() == SQLITE_ROW) found.insert(statement->getColumn(0).getString());
    }
    return found;
}

bool TQDatabase::removeConversationMessages(const std::string& id) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Lower case matches the form every row stores. An id that is empty after this is refused.
    const std::string conversationId = toLowerCase(id);
    if (conversationId.empty()) return false;
    // Files and cache entries are removed only after the rows are deleted. A failed delete leaves
    // all three as they were.
    if (!deleteMessagesWhere(COLUMN_MESSAGE_CONVERSATION, conversationId)) return false;
    // An unsafe id has no folder; removeTree follows no link out of it.
    const std::string folder = pathUtil ? pathUtil->getAttachmentPath(userName, conversationId) : std::string();
    if (!folder.empty()) platform::removeTree(folder);
    // Both dead entries and entries of this conversation are erased, and the live ones are
    // detached.
    uncacheConversationMessages(conversationId);
    return true;
}

bool TQDatabase::markAllMessagesAsRead(const std::string& id, bool isRead) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const std::string conversationId = toLowerCase(id);
    if (conversationId.empty()) return false;
    if (!setReadWhere(COLUMN_MESSAGE_CONVERSATION, conversationId, isRead)) return false;
    // Cached objects are set to the same read state as their rows, so later loads that hit the
    // cache agree with the table.
    markCachedMessagesRead(conversationId, isRead);
    return true;
}

void TQDatabase::foldConversationIds() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!connection) return;
    // The distinct ids: read from the counters when they are kept (a row
    // per id, however many messages), else one index seek each
    // (message_index leads with the conversation).
    std::vector<std::string> mixed;
    {
        // GLOB is case-sensitive, so '*[A-Z]*' keeps only ids with at least one ASCII upper-case
        // letter.
        static const std::string fromCounters = "SELECT " + COLUMN_MESSAGE_COUNT_CONVERSATION + " FROM " +
                                                TABLE_MESSAGE_COUNT + " WHERE " +
                                                COLUMN_MESSAGE_COUNT_CONVERSATION + " GLOB '*[A-Z]*'";
        // Each step asks for the smallest id greater than the one before, and the walk ends when
        // MIN returns NULL. For ids "Ab", "ab" and "cd", the steps give "Ab", "ab", "cd" and then
        // NULL, and the GLOB keeps only "Ab".
        const std::string fromRows =
            "WITH RECURSIVE ids(id) AS (SELECT MIN(" + COLUMN_MESSAGE_CONVERSATION + ") FROM " + TABLE_MESSAGE +
            " UNION ALL SELECT (SELECT MIN(" + COLUMN_MESSAGE_CONVERSATION + ") FROM " + TABLE_MESSAGE + " WHERE " +
            COLUMN_MESSAGE_CONVERSATION + " > ids.id) FROM ids WHERE ids.id IS NOT NULL) SELECT id FROM ids WHERE "
            "id GLOB '*[A-Z]*'";
        // countersKept decides which of the two queries runs.
        std::shared_ptr<Statement> ids = connection->query(countersKept ? fromCounters : fromRows);
        while (ids && ids->step() == SQLITE_ROW) mixed.push_back(ids->getColumn(0).getString());
    }
    if (mixed.empty()) return;
    // All or none: a file left half folded is folded at the next open.
    if (!beginTransaction(*connection)) return;
    bool folded = true;
    for (const std::string& id : mixed)
        folded = folded && executeWrite("UPDATE " + TABLE_MESSAGE + " SET " + COLUMN_MESSAGE_CONVERSATION +
                                            "=? WHERE " + COLUMN_MESSAGE_CONVERSATION + "=?",
                                        {TQAttributeValue(toLowerCase(id)), TQAttributeValue(id)});
    if (!folded) {
        // Rolling back instead of calling endTransaction discards every update already made, which
        // leaves the mixed-case ids for the next open.
        connection->execute("ROLLBACK;");
        TQCoreLog::getInstance()->error() << "TQDatabase: conversation ids not folded to lower case";
        return;
    }
    // The warning is logged only when the commit succeeds.
    if (endTransaction(*connection))
        TQCoreLog::getInstance()->warn() << "TQDatabase: " << mixed.size()
                                         << " conversation id(s) of message rows folded to lower case";
}

// Column positions are looked up by name once per statement. A column the statement lacks gets -1.
TQDatabase::MessageColumns::MessageColumns(Statement& statement) {
    const auto& names = statement.columnIndexes();
    const auto index = [&names](const std::string& name) {
        const auto found = names.find(name);
        return found == names.end() ? -1 : found->second;
    };
    id = index(COLUMN_MESSAGE_ID);
    body = index(COLUMN_MESSAGE_BODY);
    serverTime = index(COLUMN_MESSAGE_SERVERTIME);
    listened = index(COLUMN_MESSAGE_ISLISTENED);
    conversation = index(COLUMN_MESSAGE_CONVERSATION);
    read = index(COLUMN_MESSAGE_ISREAD);
    readAcked = index(COLUMN_MESSAGE_ISACKED);
    deliverAcked = index(COLUMN_MESSAGE_ISDELIVERED);
    direction = index(COLUMN_MESSAGE_DIRECTION);
    status = index(COLUMN_MESSAGE_STATUS);
    chatType = index(COLUMN_MESSAGE_TYPE);
    localTime = index(COLUMN_MESSAGE_TIME);
}

std::shared_ptr<TQMessage> TQDatabase::messageFromRow(Statement& statement) {
    // For one row. Callers reading many rows from one statement can build MessageColumns once and
    // pass it each time.
    return messageFromRow(statement, MessageColumns(statement));
}

std::shared_ptr<TQMessage> TQDatabase::messageFromRow(Statement& statement, const MessageColumns& columns) {
    TQMessagePrivate::StoredColumns stored;
    stored.msgId = statement.getColumn(columns.id).getString();
    // One lookup serves both the answer and, for a message that has gone,
    // the entry the new one takes over.
    const auto entry = messageCache.find(stored.msgId);
    // A live object for the id is returned unchanged, and the row's values are not applied to it.
    if (entry != messageCache.end())
        if (std::shared_ptr<TQMessage> live = entry->second.lock()) return live;
    std::shared_ptr<TQMessage> message = messageFromJson(statement.getColumn(columns.body).getString());
    // A body that messageFromJson cannot turn into a message gives null, and nothing is cached.
    if (!message) return nullptr;
    const auto flag = [&statement](int column) { return statement.getColumn(column).getInt() != 0; };
    // Lower-cased again on reading, so the object carries the same form as the rows written.
    stored.conversationId = toLowerCase(statement.getColumn(columns.conversation).getString());
    stored.timestamp = statement.getColumn(columns.serverTime).getInt64();
    stored.localTime = statement.getColumn(columns.localTime).getInt64();
    // A number no value of its enumeration has reads as a new message's.
    stored.direction = storedEnum(statement.getColumn(columns.direction).getInt(), TQMessage::SEND,
                                  TQMessage::RECEIVE, TQMessage::SEND);
    stored.status =
        storedEnum(statement.getColumn(columns.status).getInt(), TQMessage::NEW, TQMessage::FAIL, TQMessage::NEW);
    stored.chatType = storedEnum(statement.getColumn(columns.chatType).getInt(), TQMessage::SINGLE,
                                 TQMessage::CHATROOM, TQMessage::SINGLE);
    stored.read = flag(columns.read);
    stored.readAcked = flag(columns.readAcked);
    stored.deliverAcked = flag(columns.deliverAcked);
    stored.listened = flag(columns.listened);
    TQMessagePrivate::setStoredColumns(*message, std::move(stored));
    // A dead entry found above is refilled in place. Otherwise cacheMessage adds the new entry.
    if (entry != messageCache.end())
        entry->second = message;
    else
        cacheMessage(message);
    return message;
}

std::shared_ptr<TQMessage> TQDatabase::findCachedMessage(const std::string& msgId) {
    auto found = messageCache.find(msgId);
    if (found == messageCache.end()) return nullptr;
    std::shared_ptr<TQMessage> message = found->second.lock();
    // An expired entry is erased when it is met, so lookups also shrink the cache.
    if (!message) messageCache.erase(found);
    return message;
}

void TQDatabase::cacheMessage(const std::shared_ptr<TQMessage>& message) {
    if (!message) return;
    const std::string msgId = message->msgId();
    // A live entry keeps its place, even for another object.
    if (findCachedMessage(msgId)) return;
    // The cache's own mutex is held while the container is changed directly.
    std::lock_guard<std::recursive_mutex> cacheLock(messageCache.getMutex());
    auto& entries = messageCache.getContainer();
    countInsertionAndSweep(entries, cacheInsertions);
    entries.emplace(msgId, message);
}

void TQDatabase::uncacheMessage(const std::string& msgId) {
    auto found = messageCache.find(msgId);
    if (found == messageCache.end()) return;
    // A live object gets detachedCallback before its entry is erased; a dead entry is simply
    // erased.
    if (std::shared_ptr<TQMessage> message = found->second.lock()) {
        TQCoreLog::getInstance()->warn() << "remove message: " << msgId;
        message->setCallback(detachedCallback);
    }
    messageCache.erase(found);
}

void TQDatabase::uncacheConversationMessages(const std::string& conversationId) {
    auto& entries = messageCache.getContainer();
    std::lock_guard<std::recursive_mutex> cacheLock(messageCache.getMutex());
    for (auto entry = entries.begin(); entry != entries.end();) {
        std::shared_ptr<TQMessage> message = entry->second.lock();
        // The object's id is lower-cased because the argument is already in lower case.
        if (message && toLowerCase(message->conversationId()) != conversationId) {
            ++entry;
            continue;
        }
        if (message) message->setCallback(detachedCallback);
        // Reached for dead entries and for this conversation's entries; erase returns the next
        // position, so the loop goes on.
        entry = entries.erase(entry);
    }
}

void TQDatabase::markCachedMessagesRead(const std::string& conversationId, bool isRead) {
    auto& entries = messageCache.getContainer();
    std::lock_guard<std::recursive_mutex> cacheLock(messageCache.getMutex());
    for (auto entry = entries.begin(); entry != entries.end();) {
        std::shared_ptr<TQMessage> message = entry->second.lock();
        if (!message) {
            // Dead entries are pruned along the way.
            entry = entries.erase(entry);
            continue;
        }
        if (toLowerCase(message->conversationId()) == conversationId) message->setIsRead(isRead);
        ++entry;
    }
}

void TQDatabase::rekeyCachedMessage(const std::string& oldId, const std::string& newId) {
    auto found = messageCache.find(oldId);
    if (found == messageCache.end()) return;
    std::shared_ptr<TQMessage> message = found->second.lock();
    // The old key is erased even when the message has expired, so no dead entry is left under it.
    messageCache.erase(found);
    if (!message) return;
    // A dead entry under the new id would keep the moved message out.
    findCachedMessage(newId);
    // insert leaves a live entry already under newId in place, and then the moved message stays
    // uncached.
    messageCache.insert({newId, message});
}

void TQDatabase::clearMessageCache() {
    std::lock_guard<std::recursive_mutex> cacheLock(messageCache.getMutex());
    messageCache.clear();
    // The insertion count passed to countInsertionAndSweep is reset together with the entries.
    cacheInsertions = 0;
}

}  // namespace quorlin
