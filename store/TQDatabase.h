#ifndef QUORLIN_STORE_TQDATABASE_H
#define QUORLIN_STORE_TQDATABASE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "TQAttributeValue.h"
#include "TQCallback.h"
#include "TQMessageSearch.h"
#include "TQMessageBody.h"
#include "platform/FileLock.h"
#include "store/TQConversationRecord.h"
#include "store/TQStoreSettings.h"
#include "tqstl"

namespace quorlin {

class Connection;
class LogCheckpoints;
class Statement;
class TQChatroom;
class TQGroup;
class TQMessage;
class TQPathUtil;

// The logged-in user's local store: one SQLite file per user name,
// <work>/quorlinDB/<user>.db (directory 0700, file 0600), schema version 3.
//
// One recursive mutex is held from the start to the end of every operation,
// so operations may call one another. The write-ahead log is copied back
// into the file by a worker of the database's own, over a second connection
// that needs none of it (store/sqlite/LogCheckpoints.h). While closed (before the first open,
// after close or after a failed open) every operation returns its empty
// result: false, 0, "", an empty list or null.
//
// The message cache maps message ids to the live messages handed out, so one
// id has one object while somebody holds it; it never keeps a message alive
// and is emptied whenever the file is closed or switched.
class TQDatabase {
public:
    explicit TQDatabase(std::shared_ptr<TQPathUtil> pathUtil);
    virtual ~TQDatabase();
    TQDatabase(const TQDatabase&) = delete;
    TQDatabase& operator=(const TQDatabase&) = delete;

    void setPathUtil(std::shared_ptr<TQPathUtil> pathUtil);

    // The configuration manager, as far as the database reads it. It holds
    // this database too: whoever sets it breaks the cycle by setting it
    // empty again.
    void setConfigManager(std::shared_ptr<TQStoreSettings> configManager);
    std::shared_ptr<TQStoreSettings> getConfigManager();
    // Read afresh at every call: the configuration manager's setting, true
    // without one. Every query and the conversations order by it.
    bool sortByServerTime();

    // A caller's step run once inside one operation of the database, with
    // its lock still held: what it notes or reads of the caller's own state
    // goes together with what the operation wrote or read, no other
    // operation falls between. It must be short and call nothing else (the
    // database neither).
    using Alongside = std::function<void()>;

    // What open came to. Every answer but Opened leaves the database
    // closed (as after close, with no user name).
    enum class OpenResult {
        Opened,           // the user's file is open (also when it was already)
        InvalidUserName,  // not a valid user name or not a single path component: nothing created
        InUse,            // another client, in this process or another, holds the user's store
        Failed,           // the file could not be made owner-only, locked or opened (logged)
    };
    // The description of InUse for the application.
    static constexpr char kStoreInUseText[] = "the user's store is in use by another client";

    // Opens the user's file, or switches to it from another user's (the
    // cache is emptied), and marks the outgoing messages an earlier process
    // or login left NEW or DELIVERING as FAIL; for the user already open
    // only re-checks the schema version. While open, the database holds the
    // user's store exclusively: an advisory lock on "<user>.db.lock" beside
    // the file, which another TQDatabase (in this process or another one)
    // opening the same user's store in the same folder is refused with
    // InUse. The lock goes with the file (close, a switch of user,
    // destruction, the end of the process).
    OpenResult open(const std::string& userName);
    // Closes the file, lets the user's store go and empties the message
    // cache; the user name stays.
    void close();

    // The profile row of the open user: token, its time, roster version.
    bool saveToken(const std::string& userName, const std::string& token, std::int64_t savedTime);
    bool loadToken(const std::string& userName, std::string& token, std::int64_t& savedTime);
    bool saveRosterVersion(const std::string& version);
    std::string loadRosterVersion();

    // Drops every table but the profile and creates the schema again.
    void dropTables();

    // ---- Message rows and the message cache ----
    //
    // Writes report true when their statement ran to its end. A message the
    // database hands out, inserts or loads is cached by id while somebody
    // holds it: every later load of the id gives that same object.

    // INSERT OR IGNORE: an id stored already keeps its row and still reports
    // true (a live object of that id keeps its cache place). DELIVERING is
    // stored as NEW.
    bool insertMessage(const std::shared_ptr<TQMessage>& message, bool addToCache = true);
    // One transaction, in list order, ending at the first insert that fails
    // (the rows before it stay). False when an insert or the commit failed;
    // a failed commit is rolled back and caches nothing. True for an empty
    // list.
    bool insertMessages(const std::vector<std::shared_ptr<TQMessage>>& messages, bool addToCache = true);
    // Every column but the direction, status as it stands (DELIVERING too).
    bool updateMessage(const std::shared_ptr<TQMessage>& message);
    // The row goes; a live message leaves the cache with the detached
    // callback. Attachment files stay (removeMessageFiles).
    bool removeMessage(const std::string& msgId);
    // Deletes the message's local attachment files (file, image, video and
    // voice bodies, and image and video thumbnails) that lie inside its
    // conversation's attachment folder; anything else stays.
    void removeMessageFiles(const std::shared_ptr<TQMessage>& message);
    // The stored flag only; the cached object is not touched.
    bool markMessageAsRead(const std::string& msgId, bool isRead);
    // The row and the live object's cache entry move to the new id.
    bool updateMessageId(const std::string& oldId, const std::string& newId);
    // The service accepted the sent message msgId. In one statement its row
    // moves to serverId (stays when serverId is empty), its status becomes
    // SUCCESS and, when serverTime is not 0, its servertime serverTime; so a
    // crash leaves the row as it was or accepted, never re-keyed and NEW.
    // The live object's cache entry follows the id; the object itself is
    // the caller's to change (setMsgId, setStatus, setTimestamp). False for
    // an empty msgId or when the statement failed (serverId is another
    // message's already: nothing changes).
    bool acceptMessage(const std::string& msgId, const std::string& serverId, std::int64_t serverTime);
    // One accepted message for acceptMessages: the arguments of acceptMessage.
    struct Acceptance {
        std::string msgId;
        std::string serverId;
        std::int64_t serverTime = 0;
    };
    // acceptMessage for each, in list order, in one transaction: the
    // acknowledgements that arrive together cost one commit. One whose
    // statement fails changes nothing and the others still apply; a failed
    // commit keeps none. Answers, for each, whether it was stored.
    std::vector<bool> acceptMessages(const std::vector<Acceptance>& acceptances);
    // The live object of the id, else one built from its row; null when
    // there is no row or its stored text does not decode.
    std::shared_ptr<TQMessage> loadMessage(const std::string& msgId);
    bool messageExists(const std::string& msgId);
    // The ids among these that messageExists finds, in a few queries.
    std::set<std::string> existingMessageIds(const std::vector<std::string>& msgIds);
    // The conversation's rows (id lower-cased), its attachment folder,
    // and its live messages' cache entries (they get the detached callback).
    bool removeConversationMessages(const std::string& conversationId);
    // The stored flags and those of the conversation's live messages.
    bool markAllMessagesAsRead(const std::string& conversationId, bool isRead);

    // ---- Received pages (TQDatabaseReceived.cpp) ----
    //
    // What a received page leaves behind: its message rows, and the ids of
    // the command messages taken from it (handed to the listeners or
    // consumed as debug commands), which are never stored as messages. The
    // ids go to a table of their own beside the schema, the newest
    // kKeptCommandIds of them: a command is not taken again when the service
    // serves its page again (also after a restart) or its sender resends it.
    //
    // A repeat comes within a page or two of its first copy, or within its
    // sender's tries: five thousand ids reach far past both, in a few
    // hundred kilobytes.
    static constexpr std::size_t kKeptCommandIds = 5000;

    // The ids among these that a stored page took as commands.
    std::set<std::string> receivedCommandIds(const std::vector<std::string>& msgIds);
    // One received page in one transaction: its rows (as insertMessages,
    // cached) and its command ids. When that fails, one by one: the rows
    // not stored yet, then the ids. A page with rows is durable when this
    // returns (its commit survives a power loss: the service may forget the
    // page once it is confirmed); every other commit stays quick. True when
    // everything was stored. `alongside` (see Alongside) runs after the
    // rows went in, stored or not.
    bool storeReceivedPage(const std::vector<std::shared_ptr<TQMessage>>& messages,
                           const std::vector<std::string>& commandIds, const Alongside& alongside = nullptr);

    // ---- Message queries ----
    //
    // Lists are in ascending sort order (sortByServerTime), ties in row
    // order. Each page form logs its start at debug level and its size as
    // " sql result: " at error level. A conversation id is taken lower-cased.
    using MessageList = std::vector<std::shared_ptr<TQMessage>>;

    std::shared_ptr<TQMessage> loadLatestMessage(const std::string& conversationId);
    // The newest message not from the open user.
    std::shared_ptr<TQMessage> loadLatestMessageFromOthers(const std::string& conversationId);
    // `count` messages before (UP) or after (DOWN) the reference message's
    // position; messages sharing its sort time come before or after it by
    // row order, so paging on never skips them. No reference: the newest
    // for UP, nothing for DOWN. A reference that is not stored: nothing. A
    // negative count: all.
    MessageList loadMoreConversationMessages(const std::string& conversationId, const std::string& refMsgId, int count,
                                             TQMessageSearch::TQMessageSearchDirection direction);
    // Strictly before (UP) or after (DOWN) the time.
    MessageList loadMoreConversationMessages(const std::string& conversationId, std::int64_t timestamp, int count,
                                             TQMessageSearch::TQMessageSearchDirection direction);
    // Of one body type (an unknown type searches text), from the sender
    // when one is given; every conversation when the id is empty.
    MessageList loadMoreConversationMessages(const std::string& conversationId, std::int64_t timestamp,
                                             TQMessageBody::TQMessageBodyType type, int count,
                                             const std::string& sender,
                                             TQMessageSearch::TQMessageSearchDirection direction);
    // Text messages whose text contains the keyword ("%" and "_" in it act
    // as wildcards; letters compare without case), from the sender when one
    // is given; every conversation when the id is empty.
    MessageList loadMoreConversationMessages(const std::string& conversationId, std::int64_t timestamp,
                                             const std::string& keywords, int count, const std::string& sender,
                                             TQMessageSearch::TQMessageSearchDirection direction);
    // Strictly between the two times; the newest maxCount of them.
    MessageList loadMoreConversationMessages(const std::string& conversationId, std::int64_t startTime,
                                             std::int64_t endTime, int maxCount);
    int unreadMessagesCount(const std::string& conversationId);
    int messagesCount(const std::string& conversationId);

    // ---- The conversation table ----
    //
    // Rows are picked by id without regard to case; message rows carry the
    // lower-cased conversation id (folded as they are written, and in rows
    // of older files when the file opens).

    // An id stored already keeps its row and still reports true; the stored
    // unread count stays NULL.
    bool insertConversation(const std::string& id, int type, const std::string& ext);
    // One transaction, ending at the first insert that fails; true for an
    // empty list.
    bool insertConversations(const std::vector<TQConversationRecord>& conversations);
    // With removeMessages, also removeConversationMessages (its outcome does
    // not change the answer).
    bool removeConversation(const std::string& id, bool removeMessages);
    bool updateConversationExtField(const std::string& id, const std::string& ext);
    bool updateConversationUnreadCount(const std::string& id, int count);
    // The row (hasRow) and the counters of the message rows (hasCounters)
    // of the id; true when either was found. `alongside` (see Alongside)
    // runs after they were read.
    bool loadConversationInfo(const std::string& id, TQConversationRecord& record,
                              const Alongside& alongside = nullptr);
    // Every conversation with messages, in the order of their message
    // conversation ids, then those without, in id order; a conversation
    // whose messages carry its id in several letter cases comes once.
    // Messages without a conversation row are left out. Ids are lower-cased;
    // for an id isKnown accepts only `id` is set (the caller keeps its own
    // object), and isKnown is called with the database locked. `alongside`
    // (see Alongside) runs after every record was read.
    std::vector<TQConversationRecord> loadAllConversations(const std::function<bool(const std::string&)>& isKnown,
                                                           const Alongside& alongside = nullptr);

    // ---- Groups and chat rooms ----
    //
    // A group row keeps the group's fields, its member and ban lists as the
    // names joined with "," (an unknown list as ""), and style 0 and capacity
    // 200 when the group has no setting. A chat-room row keeps its id, owner,
    // subject and description. The loads fill the caller's map of live
    // objects: a row updates the object alive under its id, else a new one
    // is made and entered; rows without an id are left out. Each object is
    // written under its own lock. Lock order: this database, the map, the
    // object; callers hold neither the map's lock nor an object's while they
    // call.

    // INSERT OR REPLACE; false for null.
    bool saveGroup(std::shared_ptr<TQGroup> group);
    // The row of the group's id, if there is one (true also without).
    bool updateGroup(std::shared_ptr<TQGroup> group);
    // With removeConversation, the conversation row of the id too (in any
    // letter case), and the answer is that delete's.
    bool removeGroup(const std::string& groupId, bool removeConversation);
    bool clearGroups();
    // Replaces the table in one transaction, stopping at the first save that
    // fails (what went before stays). True for an empty list.
    bool saveGroups(const TQVector<std::shared_ptr<TQGroup>>& groups);
    std::vector<std::shared_ptr<TQGroup>> loadAllGroups(TQMap<std::string, std::weak_ptr<TQGroup>>& groups);
    // INSERT OR IGNORE: a room stored already keeps its row.
    bool saveChatroom(std::shared_ptr<TQChatroom> room);
    bool removeChatroom(const std::string& chatroomId);
    std::vector<std::shared_ptr<TQChatroom>> loadAllChatrooms(TQMap<std::string, std::weak_ptr<TQChatroom>>& rooms);

    // ---- Contacts and the blacklist
    //
    // Two one-column tables of user names. Empty names are never stored; a
    // name stored already stays one row (its second insert fails on the
    // key, unreported). Lists read back come in the order SQLite gives.

    void saveContact(const std::string& userName);
    // One transaction; an empty list runs no statement.
    void saveContacts(const TQVector<std::string>& userNames);
    void deleteContact(const std::string& userName);
    std::vector<std::string> loadContacts();
    bool clearContacts();
    // Replaces the whole table in one transaction, so a reader sees the old
    // rows or the new ones, never none in between. False (the old rows
    // kept) when the table could not be emptied or the commit failed.
    bool replaceContacts(const std::vector<std::string>& userNames);

    std::vector<std::string> loadBlackList();
    // Empties the table, then stores the names; an empty list only empties.
    void saveBlackList(const TQVector<std::string>& userNames);
    void addToBlackList(const std::string& userName);
    void removeFromBlackList(const std::string& userName);
    bool clearBlackList();
    // As replaceContacts, for the blacklist.
    bool replaceBlackList(const std::vector<std::string>& userNames);

private:
    // The schema statements, each executed as it stands.
    // True when commits go to the write-ahead log.
    static bool useWriteAheadLog(Connection& connection);
    static void createTables(Connection& connection);
    // "BEGIN TRANSACTION;"; true when it ran.
    static bool beginTransaction(Connection& connection);
    // "END TRANSACTION;" and, when it fails, "ROLLBACK;", so a failed
    // commit never leaves later writes inside an open transaction. False
    // when the commit failed.
    static bool endTransaction(Connection& connection);

    void upgradeSchema();
    // Makes the counters of the conversation list (and their index), unless
    // they are all there, in one transaction; true when they are kept.
    bool keepConversationCounters();
    // Makes the table of received command ids when it is missing.
    void keepReceivedCommandIds();
    // Records the ids, and lets the oldest beyond kKeptCommandIds go; no
    // transaction of its own. True when every statement ran.
    bool recordCommandIds(const std::vector<std::string>& ids);
    // The ids among `ids` that stand in table's column (constant names), a
    // query a few hundred ids at a time; the caller holds the mutex.
    std::set<std::string> idsFoundIn(const std::string& table, const std::string& column,
                                     const std::vector<std::string>& ids);
    // Makes the partial index of the outgoing messages in flight, which
    // failUnsentMessages reads, unless it is there; true when it is.
    bool keepUnsentIndex();
    // storeReceivedPage under the mutex.
    bool storePageLocked(const std::vector<std::shared_ptr<TQMessage>>& messages,
                         const std::vector<std::string>& commandIds);
    // Outgoing messages still NEW or DELIVERING become FAIL: their sending
    // ended with the process or login that stored them.
    void failUnsentMessages();
    // Message rows whose conversation id holds capitals (written by older
    // versions) take the lower-cased id, the conversation's.
    void foldConversationIds();
    int getUserVersion();
    bool setUserVersion(int version);
    bool messageTableHasServerTime();
    bool addServerTimeColumn();
    bool rebuildMessageIndex();

    // Under the mutex: the connection and the store lock go and the cache
    // is emptied.
    void closeConnection();

    // The row without the cache.
    bool insertMessageRow(const TQMessage& message);
    // acceptMessage's statement, without the cache.
    bool acceptMessageRow(const Acceptance& acceptance);
    // "servertime" or "msgtime", as sortByServerTime says now.
    const std::string& sortColumn();
    // Where a statement's result has the message columns (-1: absent),
    // looked up once for all its rows, after its first step (a statement
    // prepared again for a changed schema has its new columns only then).
    struct MessageColumns {
        explicit MessageColumns(Statement& statement);
        int id, body, serverTime, listened, conversation, read, readAcked, deliverAcked, direction, status,
            chatType, localTime;
    };
    // The message of the statement's current row: the live one of its id,
    // else one decoded from msgbody with the columns set, then cached; null
    // when msgbody does not decode.
    std::shared_ptr<TQMessage> messageFromRow(Statement& statement, const MessageColumns& columns);
    std::shared_ptr<TQMessage> messageFromRow(Statement& statement);
    // Steps a bound query and builds a message of each row (rows that do
    // not decode are left out); rows in descending order are reversed, so
    // lists come out ascending.
    MessageList loadMessageList(Statement& statement, bool descending);
    // A page strictly before (UP) or after the time, in the conversation
    // (every one when the id is empty), whose stored text matches every
    // LIKE pattern.
    MessageList loadFilteredPage(const std::string& conversationId, const std::vector<std::string>& patterns,
                                 std::int64_t timestamp, int count,
                                 TQMessageSearch::TQMessageSearchDirection direction);
    // Runs a statement that changes rows; true when it ran to its end.
    bool executeWrite(const std::string& sql, const std::vector<TQAttributeValue>& params);
    // Message rows whose column equals the value: deleted, or their read
    // flag set.
    bool deleteMessagesWhere(const std::string& column, const std::string& value);
    bool setReadWhere(const std::string& column, const std::string& value, bool isRead);
    // loadConversationInfo and loadAllConversations under the mutex, the
    // connection open.
    void readConversationInfo(const std::string& id, TQConversationRecord& record);
    std::vector<TQConversationRecord> readAllConversations(const std::function<bool(const std::string&)>& isKnown);
    // The counter statement's current row into the record.
    void readCounters(Statement& statement, TQConversationRecord& record);
    // The kept counters of the message rows of the id (exactly) and their
    // latest message into the record; false when it has no rows.
    bool readKeptCounters(const std::string& conversationId, TQConversationRecord& record);
    // The latest message as the scan of the rows would pick it
    // (latestMessageSql); null without rows.
    std::shared_ptr<TQMessage> loadListedLatestMessage(const std::string& conversationId);

    // The group or room of the statement's current row (see the loads);
    // null for an empty id.
    std::shared_ptr<TQGroup> groupFromRow(Statement& statement, TQMap<std::string, std::weak_ptr<TQGroup>>& groups);
    std::shared_ptr<TQChatroom> chatroomFromRow(Statement& statement,
                                                TQMap<std::string, std::weak_ptr<TQChatroom>>& rooms);
    // The group's ten column values, in table order, read under its lock.
    static std::vector<TQAttributeValue> groupColumnValues(const TQGroup& group);

    // The first column of every row of the statement.
    static std::vector<std::string> loadNames(Connection* connection, const std::string& sql);
    // One statement with the name bound, unless it is empty or the file closed.
    void writeName(const std::string& sql, const std::string& userName);
    // One insert per non-empty name; no transaction of its own.
    void insertNames(const std::string& insertSql, const std::vector<std::string>& userNames);
    // Under one transaction: the table emptied, then the names inserted.
    bool replaceNames(const std::string& table, const std::string& insertSql,
                      const std::vector<std::string>& userNames);

    // The cache, under the mutex.
    std::shared_ptr<TQMessage> findCachedMessage(const std::string& msgId);
    void cacheMessage(const std::shared_ptr<TQMessage>& message);
    void uncacheMessage(const std::string& msgId);
    void uncacheConversationMessages(const std::string& conversationId);
    void markCachedMessagesRead(const std::string& conversationId, bool isRead);
    void rekeyCachedMessage(const std::string& oldId, const std::string& newId);
    // Every entry goes; the messages keep whatever callback they have.
    void clearMessageCache();

    std::shared_ptr<TQPathUtil> pathUtil;
    std::string userName;
    std::recursive_mutex mutex;
    std::unique_ptr<Connection> connection;
    // The log's checkpoints, off the committing threads; while the
    // connection is open with the write-ahead log.
    std::unique_ptr<LogCheckpoints> checkpoints;
    // Held exactly while the connection is open.
    platform::FileLock storeLock;
    // Whether the open file keeps the conversation counters; without them
    // (they could not be made) the conversations are counted from the rows.
    bool countersKept = false;
    std::shared_ptr<TQStoreSettings> configManager;
    TQMap<std::string, std::weak_ptr<TQMessage>> messageCache;
    // Entries of released messages go when met, and all at once when the
    // insertions since the last sweep reach an eighth of the cache
    // (countInsertionAndSweep), so the cache holds few entries beyond the
    // messages somebody holds.
    std::size_t cacheInsertions = 0;
    // Given to messages that leave the cache, so a pending result of an
    // earlier request no longer reaches the application through them.
    TQCallbackObserverHandle callbackOwner;
    std::shared_ptr<TQCallback> detachedCallback;
};

}  // namespace quorlin

#endif
