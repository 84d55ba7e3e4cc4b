#ifndef QUORLIN_STORE_TQDATABASE_H
#define QUORLIN_STORE_TQDATABASE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TQAttributeValue.h"
#include "TQCallback.h"
#include "tqstl"

namespace quorlin {

class Connection;
class TQConfigManager;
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

    // The configuration manager holds this database too: whoever sets it
    // breaks the cycle by setting it empty again.
    void setConfigManager(std::shared_ptr<TQConfigManager> configManager);
    std::shared_ptr<TQConfigManager> getConfigManager();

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

private:
    // The schema statements, each executed as it stands.
    static void createTables(Connection& connection);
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
    // Every entry goes; the messages keep whatever callback they have.
    void clearMessageCache();

    std::shared_ptr<TQPathUtil> pathUtil;
    std::string userName;
    std::recursive_mutex mutex;
    std::unique_ptr<Connection> connection;
    std::shared_ptr<TQConfigManager> configManager;
    TQMap<std::string, std::weak_ptr<TQMessage>> messageCache;
    // Given to messages that leave the cache, so a pending result of an
    // earlier request no longer reaches the application through them.
    TQCallbackObserverHandle callbackOwner;
    std::shared_ptr<TQCallback> detachedCallback;
};

}  // namespace quorlin

#endif
