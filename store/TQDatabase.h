#ifndef QUORLIN_STORE_TQDATABASE_H
#define QUORLIN_STORE_TQDATABASE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TQAttributeValue.h"
#include "TQCallback.h"
#include "store/TQStoreSettings.h"
#include "tqstl"

namespace quorlin {

class Connection;
class Statement;
class TQMessage;
class TQPathUtil;

// The logged-in user's local store: one SQLite file per user name,
// <work>/quorlinDB/<user>.db (directory 0700, file 0600), schema version 3.
//
// One recursive mutex is held from the start to the end of every operation,
// so operations may call one another. While closed (before the first open,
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

    // Opens the user's file, or switches to it from another user's (the
    // cache is emptied); for the user already open only re-checks the
    // schema version. A name that is not a valid user name, or not a single
    // path component, is refused: the database ends closed, as after a
    // failed open, and nothing is created.
    void open(const std::string& userName);
    // Closes the file and empties the message cache; the user name stays.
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
    // The live object of the id, else one built from its row; null when
    // there is no row or its stored text does not decode.
    std::shared_ptr<TQMessage> loadMessage(const std::string& msgId);
    bool messageExists(const std::string& msgId);
    // The conversation's rows (id compared exactly), its attachment folder,
    // and its live messages' cache entries (they get the detached callback).
    bool removeConversationMessages(const std::string& conversationId);
    // The stored flags and those of the conversation's live messages.
    bool markAllMessagesAsRead(const std::string& conversationId, bool isRead);

private:
    // The schema statements, each executed as it stands.
    static void createTables(Connection& connection);
    // "BEGIN TRANSACTION;"; true when it ran.
    static bool beginTransaction(Connection& connection);
    // "END TRANSACTION;" and, when it fails, "ROLLBACK;", so a failed
    // commit never leaves later writes inside an open transaction. False
    // when the commit failed.
    static bool endTransaction(Connection& connection);

    void upgradeSchema();
    int getUserVersion();
    bool setUserVersion(int version);
    bool messageTableHasServerTime();
    bool addServerTimeColumn();
    bool rebuildMessageIndex();

    // Under the mutex: the connection goes and the cache is emptied.
    void closeConnection();

    // The row without the cache.
    bool insertMessageRow(const TQMessage& message);
    // Where a statement's result has the message columns (-1: absent),
    // looked up once for all its rows.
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
    // Runs a statement that changes rows; true when it ran to its end.
    bool executeWrite(const std::string& sql, const std::vector<TQAttributeValue>& params);

    // The cache, under the mutex.
    std::shared_ptr<TQMessage> findCachedMessage(const std::string& msgId);
    void cacheMessage(const std::shared_ptr<TQMessage>& message);
    void uncacheMessage(const std::string& msgId);
    void uncacheConversationMessages(const std::string& conversationId);
    void markCachedMessagesRead(const std::string& conversationId, bool isRead);
    void rekeyCachedMessage(const std::string& oldId, const std::string& newId);
    // Erases every entry whose message has gone.
    void sweepMessageCache();
    // Every entry goes; the messages keep whatever callback they have.
    void clearMessageCache();

    std::shared_ptr<TQPathUtil> pathUtil;
    std::string userName;
    std::recursive_mutex mutex;
    std::unique_ptr<Connection> connection;
    std::shared_ptr<TQStoreSettings> configManager;
    TQMap<std::string, std::weak_ptr<TQMessage>> messageCache;
    // Entries of released messages go when met, and all at once whenever
    // the cache reaches this size (then twice what stays, at least
    // kCacheSweepMinimum), so it never grows with messages nobody holds.
    static constexpr std::size_t kCacheSweepMinimum = 1024;
    std::size_t cacheSweepAt = kCacheSweepMinimum;
    // Given to messages that leave the cache, so a pending result of an
    // earlier request no longer reaches the application through them.
    TQCallbackObserverHandle callbackOwner;
    std::shared_ptr<TQCallback> detachedCallback;
};

}  // namespace quorlin

#endif
