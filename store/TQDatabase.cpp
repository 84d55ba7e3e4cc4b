#include "store/TQDatabase.h"

#include <sqlite3.h>

#include <initializer_list>
#include <utility>

#include "TQMessage.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQPathUtil.h"
#include "foundation/TQUtils.h"
#include "platform/Files.h"
#include "store/TQMessageQueries.h"
#include "store/TQStoreNames.h"
#include "store/sqlite/Connection.h"
#include "store/sqlite/LogCheckpoints.h"

namespace quorlin {

namespace {

// The version the file format records. The objects the store adds where
// they are missing (the conversation counters, the index of the messages
// in flight) are checked at every open instead, so a file keeps the
// version other readers of it know; a higher version is left as found.
constexpr int kSchemaVersion = 3;

// Beside the user's file: the lock that one client at a time holds.
const std::string kStoreLockSuffix = ".lock";

const std::string kBeginTransaction = "BEGIN TRANSACTION;";
const std::string kEndTransaction = "END TRANSACTION;";
const std::string kRollback = "ROLLBACK;";

// The items joined with ", ".
std::string commaList(const std::vector<std::string>& items) {
    std::string list;
    for (const std::string& item : items) list += (list.empty() ? "" : ", ") + item;
    return list;
}

// A column of a CREATE TABLE statement: its name and what follows it.
struct ColumnDefinition {
    const std::string& name;
    const char* type;
};

std::string createTableSql(const std::string& table, std::initializer_list<ColumnDefinition> columns) {
    std::vector<std::string> definitions;
    for (const ColumnDefinition& column : columns) definitions.push_back(column.name + " " + column.type);
    return "CREATE TABLE IF NOT EXISTS " + table + " (" + commaList(definitions) + ");";
}

// "CREATE INDEX IF NOT EXISTS <index> ON <table> (<columns>)", then the
// condition of a partial index.
std::string createIndexSql(const std::string& index, const std::string& table,
                           const std::vector<std::string>& columns, const std::string& condition = std::string()) {
    return "CREATE INDEX IF NOT EXISTS " + index + " ON " + table + " (" + commaList(columns) + ")" +
           (condition.empty() ? "" : " WHERE " + condition) + ";";
}

const std::string& createMessageIndexSql() {
    static const std::string sql = createIndexSql("message_index", TABLE_MESSAGE,
                                                  {COLUMN_MESSAGE_CONVERSATION, COLUMN_MESSAGE_SERVERTIME,
                                                   COLUMN_MESSAGE_TIME});
    return sql;
}

// The schema, in order; each statement runs exactly as written.
const std::vector<std::string>& schemaStatements() {
    static const std::vector<std::string> statements = {
        createTableSql(quotedName(TABLE_PROFILE), {{COLUMN_PROFILE_USERNAME, "TEXT PRIMARY KEY"},
                                                   {COLUMN_PROFILE_TOKEN, "TEXT"},
                                                   {COLUMN_PROFILE_TOKEN_SAVEDTIME, "INT8"},
                                                   {COLUMN_PROFILE_ROSTERVERSION, "TEXT"}}),
        createTableSql(TABLE_MESSAGE, {{COLUMN_MESSAGE_ID, "TEXT NOT NULL UNIQUE"},
                                       {COLUMN_MESSAGE_TIME, "INT8"},
                                       {COLUMN_MESSAGE_DIRECTION, "INT1"},
                                       {COLUMN_MESSAGE_CONVERSATION, "TEXT NOT NULL"},
                                       {COLUMN_MESSAGE_ISREAD, "INT1"},
                                       {COLUMN_MESSAGE_ISACKED, "INT1"},
                                       {COLUMN_MESSAGE_ISDELIVERED, "INT1"},
                                       {COLUMN_MESSAGE_ISLISTENED, "INT1"},
                                       {COLUMN_MESSAGE_STATUS, "INT1"},
                                       {COLUMN_MESSAGE_BODY, "TEXT NOT NULL"},
                                       {COLUMN_MESSAGE_TYPE, "INT1"},
                                       {COLUMN_MESSAGE_BODYTYPE, "INT1"},
                                       {COLUMN_MESSAGE_SERVERTIME, "INT8"}}),
        createMessageIndexSql(),
        createTableSql(TABLE_CONVERSATION, {{COLUMN_CONVERSATION_ID, "TEXT NOT NULL UNIQUE"},
                                            {COLUMN_CONVERSATION_TYPE, "INT1"},
                                            {COLUMN_CONVERSATION_EXT, "TEXT"},
                                            {COLUMN_CONVERSATION_UNREADCOUNT, "INTEGER"}}),
        createTableSql(TABLE_CONTACT, {{COLUMN_CONTACT_USERNAME, "TEXT PRIMARY KEY"}}),
        createTableSql(TABLE_BLACKLIST, {{COLUMN_BLACKLIST_USERNAME, "TEXT PRIMARY KEY"}}),
        createTableSql(quotedName(TABLE_GROUP), {{COLUMN_GROUP_ID, "TEXT NOT NULL UNIQUE"},
                                                 {COLUMN_GROUP_SUBJECT, "TEXT"},
                                                 {COLUMN_GROUP_DESCRIPTION, "TEXT"},
                                                 {COLUMN_GROUP_STYLE, "INTEGER"},
                                                 {COLUMN_GROUP_MAXUSERSCOUNT, "INTEGER"},
                                                 {COLUMN_GROUP_OWNER, "TEXT"},
                                                 {COLUMN_GROUP_MEMBERS, "TEXT"},
                                                 {COLUMN_GROUP_BANNEDLIST, "TEXT"},
                                                 {COLUMN_GROUP_ISBLOCKED, "INTEGER"},
                                                 {COLUMN_GROUP_MEMBERSCOUNT, "INTEGER"}}),
        createTableSql(quotedName(TABLE_CHATROOM), {{COLUMN_CHATROOM_ID, "TEXT NOT NULL UNIQUE"},
                                                    {COLUMN_CHATROOM_OWNER, "TEXT"},
                                                    {COLUMN_CHATROOM_SUBJECT, "TEXT"},
                                                    {COLUMN_CHATROOM_DESCRIPTION, "TEXT"}}),
    };
    return statements;
}

// The counters of the conversation list, added where missing whatever the
// file's version: per conversation id of the message rows (exactly as the
// rows carry it), how many rows and the sum of their read flags, kept by
// triggers as rows come, go and change, whichever version writes the file;
// and an index for the latest message by local time. Partial, so that
// statements without a condition on msgtime (the older versions' scan for
// the list among them) keep the plan they had. Made in one transaction; the
// triggers go with the message table when a version that does not know them
// makes that table anew, and are then made again (conversationCounterNames
// tells).
//
// A counter row is made (at 0) before a row of a new id is written, and
// counted after: an INSERT ... SELECT in a trigger would have SQLite keep a
// statement journal for every insert of a message, which doubled the cost
// of the triggers. A row made for a write that then did not happen stays
// at 0 and is no conversation. No conflict clause anywhere: an outer
// INSERT OR REPLACE would impose its own on the statements of a trigger.
const std::vector<std::string>& conversationCounterStatements() {
    static const std::vector<std::string> statements = [] {
        const std::string& counters = TABLE_MESSAGE_COUNT;
        const std::string& id = COLUMN_MESSAGE_COUNT_CONVERSATION;
        const std::string& total = COLUMN_MESSAGE_COUNT_TOTAL;
        const std::string& readCount = COLUMN_MESSAGE_COUNT_READCOUNT;
        // A column of the message row a trigger sees: "NEW" or "OLD".
        const auto of = [](const char* row, const std::string& column) { return row + ("." + column); };
        const std::string newConversation = of("NEW", COLUMN_MESSAGE_CONVERSATION);
        const std::string oldConversation = of("OLD", COLUMN_MESSAGE_CONVERSATION);
        const std::string counterColumns = " (" + commaList({id, total, readCount}) + ")";
        // The new row's id has no counter row yet; then one is made at 0.
        const std::string noCounter =
            "NOT EXISTS (SELECT 1 FROM " + counters + " WHERE " + id + " = " + newConversation + ")";
        const std::string makeCounter =
            " BEGIN INSERT INTO " + counters + counterColumns + " VALUES (" + newConversation + ", 0, 0); END;";
        // The row counted into ("+") or out of ("-") its id's counters.
        const auto count = [&](const char* row, const char* sign) {
            return "UPDATE " + counters + " SET " + total + " = " + total + " " + sign + " 1, " + readCount + " = " +
                   readCount + " " + sign + " IFNULL(" + of(row, COLUMN_MESSAGE_ISREAD) + ", 0) WHERE " + id +
                   " = " + of(row, COLUMN_MESSAGE_CONVERSATION) + ";";
        };
        const std::string dropEmpty =
            "DELETE FROM " + counters + " WHERE " + id + " = " + oldConversation + " AND " + total + " <= 0;";
        return std::vector<std::string>{
            createIndexSql("message_msgtime_index", TABLE_MESSAGE,
                           {COLUMN_MESSAGE_CONVERSATION, COLUMN_MESSAGE_TIME, COLUMN_MESSAGE_SERVERTIME},
                           COLUMN_MESSAGE_TIME + " IS NOT NULL"),
            createTableSql(counters, {{id, "TEXT NOT NULL PRIMARY KEY"},
                                      {total, "INTEGER NOT NULL"},
                                      {readCount, "INTEGER NOT NULL"}}),
            "DELETE FROM " + counters + ";",
            "DROP TRIGGER IF EXISTS message_count_new;",
            "DROP TRIGGER IF EXISTS message_count_insert;",
            "DROP TRIGGER IF EXISTS message_count_delete;",
            "DROP TRIGGER IF EXISTS message_count_move;",
            "DROP TRIGGER IF EXISTS message_count_update;",
            "CREATE TRIGGER message_count_new BEFORE INSERT ON " + TABLE_MESSAGE + " WHEN " + noCounter + makeCounter,
            "CREATE TRIGGER message_count_insert AFTER INSERT ON " + TABLE_MESSAGE + " BEGIN " + count("NEW", "+") +
                " END;",
            "CREATE TRIGGER message_count_delete AFTER DELETE ON " + TABLE_MESSAGE + " BEGIN " + count("OLD", "-") +
                " " + dropEmpty + " END;",
            "CREATE TRIGGER message_count_move BEFORE UPDATE OF " + COLUMN_MESSAGE_CONVERSATION + " ON " +
                TABLE_MESSAGE + " WHEN " + oldConversation + " IS NOT " + newConversation + " AND " + noCounter +
                makeCounter,
            // Out of the old id, into the new one, then the old one's row
            // goes when nothing is left in it.
            "CREATE TRIGGER message_count_update AFTER UPDATE OF " + COLUMN_MESSAGE_CONVERSATION + ", " +
                COLUMN_MESSAGE_ISREAD + " ON " + TABLE_MESSAGE + " WHEN " + oldConversation + " IS NOT " +
                newConversation + " OR " + of("OLD", COLUMN_MESSAGE_ISREAD) + " IS NOT " +
                of("NEW", COLUMN_MESSAGE_ISREAD) + " BEGIN " + count("OLD", "-") + " " + count("NEW", "+") + " " +
                dropEmpty + " END;",
            // Read in the table's order (a full scan, grouped apart): through
            // the index each row would be a seek of its own.
            "INSERT INTO " + counters + counterColumns + " SELECT " + COLUMN_MESSAGE_CONVERSATION +
                ", COUNT(*), IFNULL(SUM(" + COLUMN_MESSAGE_ISREAD + "), 0) FROM " + TABLE_MESSAGE +
                " NOT INDEXED GROUP BY " + COLUMN_MESSAGE_CONVERSATION + ";",
        };
    }();
    return statements;
}
const std::string& conversationCounterNames() {
    static const std::string names = "'message_msgtime_index', " + quotedName(TABLE_MESSAGE_COUNT) +
                                     ", 'message_count_new', 'message_count_insert', 'message_count_delete', "
                                     "'message_count_move', 'message_count_update'";
    return names;
}
constexpr int kConversationCounterObjects = 7;

// The outgoing rows still NEW or DELIVERING, which the open marks FAIL: an
// index of its own holds them alone (a handful, as sends finish), so the
// open reads them and not every message. SQLite uses a partial index only
// for a statement whose condition repeats the index's terms, which it cannot
// tell of bound values; so the numbers stand in the text, the same text in
// both. They are the enumerations' own stored numbers, no outside input.
const std::string& unsentCondition() {
    static const std::string condition =
        COLUMN_MESSAGE_DIRECTION + " = " + intToString(TQMessage::SEND) + " AND " + COLUMN_MESSAGE_STATUS + " IN (" +
        intToString(TQMessage::NEW) + ", " + intToString(TQMessage::DELIVERING) + ")";
    return condition;
}
const std::string& unsentIndexStatement() {
    static const std::string statement =
        createIndexSql("message_unsent_index", TABLE_MESSAGE, {COLUMN_MESSAGE_STATUS}, unsentCondition());
    return statement;
}

// The one profile write, shared by the token and the roster version.
const std::string& profileReplaceSql() {
    static const std::string sql = "INSERT OR REPLACE INTO " + quotedName(TABLE_PROFILE) + " (" +
                                   commaList({COLUMN_PROFILE_USERNAME, COLUMN_PROFILE_TOKEN,
                                              COLUMN_PROFILE_TOKEN_SAVEDTIME, COLUMN_PROFILE_ROSTERVERSION}) +
                                   ") VALUES(?, ?, ?, ?);";
    return sql;
}

}  // namespace

std::string failUnsentMessagesSql() {
    return "UPDATE " + TABLE_MESSAGE + " SET " + COLUMN_MESSAGE_STATUS + "=? WHERE " + unsentCondition();
}

TQDatabase::TQDatabase(std::shared_ptr<TQPathUtil> pathUtil)
    : pathUtil(std::move(pathUtil)),
      detachedCallback(std::make_shared<TQCallback>(
          callbackOwner, [] { return true; }, [](std::shared_ptr<TQError>) { return true; }, [](int) {})) {}

TQDatabase::~TQDatabase() { close(); }

void TQDatabase::setPathUtil(std::shared_ptr<TQPathUtil> util) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    pathUtil = std::move(util);
}

void TQDatabase::setConfigManager(std::shared_ptr<TQStoreSettings> manager) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    configManager = std::move(manager);
}

std::shared_ptr<TQStoreSettings> TQDatabase::getConfigManager() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return configManager;
}

bool TQDatabase::sortByServerTime() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return !configManager || configManager->sortMessagesByServerTime();
}

TQDatabase::OpenResult TQDatabase::open(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // The name becomes a file name: nothing is created for one that is not a
    // valid user name ("." and ".." pass that check, not this one).
    if (!isValidUserName(name) || !platform::isSafePathComponent(name)) {
        TQCoreLog::getInstance()->error() << "TQDatabase::open(): invalid user name";
        closeConnection();
        userName.clear();
        return OpenResult::InvalidUserName;
    }
    if (connection && userName == name) {
        upgradeSchema();
        return OpenResult::Opened;
    }
    // Another user's live messages must not be found under this user.
    closeConnection();
    userName.clear();

    const std::string path = pathUtil ? pathUtil->getUserDatabasePath(name) : std::string();
    // Tokens and messages: the folder and the files are owner-only, also
    // when an earlier version left them wider.
    if (path.empty() ||
        !platform::setPermissions(pathUtil->getDatabasePath(), platform::kOwnerOnlyDirectoryMode)) {
        TQCoreLog::getInstance()->error() << "TQDatabase::open(): cannot make the database folder private";
        return OpenResult::Failed;
    }
    // Two clients writing one store lose rows without a word: the store is
    // taken before its file is touched, and kept until it is closed.
    switch (storeLock.lock(path + kStoreLockSuffix, platform::kOwnerOnlyFileMode)) {
    case platform::FileLock::Result::Locked:
        break;
    case platform::FileLock::Result::HeldElsewhere:
        TQCoreLog::getInstance()->error() << "TQDatabase::open(): " << kStoreInUseText;
        return OpenResult::InUse;
    default:
        TQCoreLog::getInstance()->error() << "TQDatabase::open(): cannot lock the user's store";
        return OpenResult::Failed;
    }
    // The file is made before SQLite opens it, so it never exists with a
    // wider mode.
    auto opened = std::make_unique<Connection>();
    if (!platform::setPermissions(path, platform::kOwnerOnlyFileMode, true)) {
        TQCoreLog::getInstance()->error() << "TQDatabase::open(): cannot make the database file private";
        storeLock.unlock();
        return OpenResult::Failed;
    }
    if (!opened->open(path)) {
        storeLock.unlock();
        return OpenResult::Failed;
    }
    connection = std::move(opened);
    const bool logged = useWriteAheadLog(*connection);
    connection->run(&TQDatabase::createTables);
    if (logged) checkpoints = std::make_unique<LogCheckpoints>(*connection, path);
    userName = name;
    upgradeSchema();
    foldConversationIds();
    // Only here, where the file was not open: this login has sent nothing
    // yet, so what is in flight was left by an earlier process or login.
    failUnsentMessages();
    return OpenResult::Opened;
}

void TQDatabase::close() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    closeConnection();
}

void TQDatabase::closeConnection() {
    // Its worker and its connection go first: the file's last connection
    // to close copies the log back and deletes it.
    checkpoints.reset();
    connection.reset();
    countersKept = false;
    // Only once the file is closed may another client take it.
    storeLock.unlock();
    clearMessageCache();
}

void TQDatabase::failUnsentMessages() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!connection) return;
    // One statement, so a crash leaves them all or none.
    const int rc = connection->execute(failUnsentMessagesSql(), {TQAttributeValue(static_cast<int>(TQMessage::FAIL))});
    if (rc != SQLITE_DONE)
        TQCoreLog::getInstance()->error() << "TQDatabase: unsent messages could not be marked failed";
}

bool TQDatabase::useWriteAheadLog(Connection& connection) {
    // A commit appends to the write-ahead log without waiting for the disk:
    // a transaction that ended survives a crash of the process (its pages
    // are in the log), a power loss may take back the last few, and the file
    // is never left damaged. With the rollback journal every commit waited
    // for several syncs, three of them for each message sent. The log and
    // its index ("-wal", "-shm") are made with the database file's mode.
    // Its pages go back into the file at checkpoints, which LogCheckpoints
    // runs off the committing threads.
    std::shared_ptr<Statement> mode = connection.query("PRAGMA journal_mode=WAL");
    if (!mode || mode->step() != SQLITE_ROW || mode->getColumn(0).getString() != "wal") {
        TQCoreLog::getInstance()->error() << "TQDatabase: no write-ahead log, commits stay synchronous";
        return false;
    }
    mode.reset();
    connection.execute("PRAGMA synchronous=NORMAL");
    return true;
}

void TQDatabase::createTables(Connection& connection) {
    beginTransaction(connection);
    for (const std::string& statement : schemaStatements()) connection.execute(statement);
    endTransaction(connection);
}

bool TQDatabase::beginTransaction(Connection& connection) {
    return connection.execute(kBeginTransaction) == SQLITE_DONE;
}

bool TQDatabase::endTransaction(Connection& connection) {
    if (connection.execute(kEndTransaction) == SQLITE_DONE) return true;
    TQCoreLog::getInstance()->error() << "TQDatabase: commit failed, rolling back";
    connection.execute(kRollback);
    return false;
}

void TQDatabase::upgradeSchema() {
    int version = getUserVersion();
    // A file written before the version was recorded may still have the
    // message table without servertime: it needs the version-1 upgrade.
    if (version == 0 && !messageTableHasServerTime()) version = 1;
    // A step that fails leaves the version as it was, so the next open
    // tries again.
    bool upgraded = true;
    switch (version) {
    case 1:
        upgraded = addServerTimeColumn() && rebuildMessageIndex();
        break;
    case 2:
        upgraded = rebuildMessageIndex();
        break;
    default:
        break;
    }
    if (upgraded && version < kSchemaVersion) setUserVersion(kSchemaVersion);
    // Checked at every version: an older version may have made the message
    // table anew, and its triggers and indexes went with the old one.
    keepConversationCounters();
    keepUnsentIndex();
    keepReceivedCommandIds();
}

bool TQDatabase::keepUnsentIndex() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!connection) return false;
    // Made once (one read of the rows); an index found changes nothing.
    return connection->execute(unsentIndexStatement()) == SQLITE_DONE;
}

bool TQDatabase::keepConversationCounters() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    countersKept = false;
    if (!connection) return false;
    std::shared_ptr<Statement> present = connection->query(
        "SELECT COUNT(*) FROM sqlite_master WHERE name IN (" + conversationCounterNames() + ")");
    if (present && present->step() == SQLITE_ROW && present->getColumn(0).getInt() == kConversationCounterObjects) {
        countersKept = true;
        return true;
    }
    present.reset();
    if (!beginTransaction(*connection)) return false;
    bool made = true;
    for (const std::string& statement : conversationCounterStatements())
        made = made && connection->execute(statement) == SQLITE_DONE;
    if (!made) {
        TQCoreLog::getInstance()->error() << "TQDatabase: conversation counters not made, rolling back";
        connection->execute(kRollback);
        return false;
    }
    countersKept = endTransaction(*connection);
    return countersKept;
}

int TQDatabase::getUserVersion() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!connection) return 0;
    std::shared_ptr<Statement> statement = connection->query("PRAGMA user_version");
    if (!statement || statement->step() != SQLITE_ROW) return 0;
    return statement->getColumn("user_version").getInt();
}

bool TQDatabase::setUserVersion(int version) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!connection) return false;
    return connection->execute("PRAGMA user_version = " + intToString(version)) == SQLITE_DONE;
}

bool TQDatabase::messageTableHasServerTime() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!connection) return false;
    std::shared_ptr<Statement> statement = connection->query("PRAGMA table_info(" + TABLE_MESSAGE + ")");
    if (!statement) return false;
    while (statement->step() == SQLITE_ROW)
        if (statement->getColumn("name").getString() == COLUMN_MESSAGE_SERVERTIME) return true;
    return false;
}

bool TQDatabase::addServerTimeColumn() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!connection) return false;
    // Fails to prepare when the column is there already; the copy below
    // decides.
    connection->execute("ALTER TABLE " + TABLE_MESSAGE + " ADD " + COLUMN_MESSAGE_SERVERTIME + " INT8");
    return connection->execute("UPDATE " + TABLE_MESSAGE + " SET " + COLUMN_MESSAGE_SERVERTIME + " = " +
                               COLUMN_MESSAGE_TIME) == SQLITE_DONE;
}

bool TQDatabase::rebuildMessageIndex() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!connection) return false;
    bool committed = false;
    connection->run([&committed](Connection& c) {
        beginTransaction(c);
        c.execute("DROP INDEX IF EXISTS message_index");
        c.execute(createMessageIndexSql());
        committed = endTransaction(c);
    });
    return committed;
}

bool TQDatabase::saveToken(const std::string& name, const std::string& token, std::int64_t savedTime) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    TQCoreLog::getInstance()->debug() << "saveToken(): user: " << name << " time: " << savedTime;
    if (!connection) return false;
    const std::string rosterVersion = loadRosterVersion();
    // The row belongs to the open user, whatever name the caller gives.
    const bool result = connection->execute(profileReplaceSql(), {TQAttributeValue(userName), TQAttributeValue(token),
                                                                  TQAttributeValue(savedTime),
                                                                  TQAttributeValue(rosterVersion)}) == SQLITE_DONE;
    TQCoreLog::getInstance()->debug() << "savetoken() result: " << result;
    return result;
}

bool TQDatabase::loadToken(const std::string& name, std::string& token, std::int64_t& savedTime) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (name.empty() || !connection) return false;
    std::shared_ptr<Statement> statement = connection->query(
        "SELECT * FROM " + TABLE_PROFILE + " WHERE " + COLUMN_PROFILE_USERNAME + "=?", {TQAttributeValue(name)});
    if (!statement || statement->step() != SQLITE_ROW) return false;
    token = statement->getColumn(COLUMN_PROFILE_TOKEN).getString();
    savedTime = statement->getColumn(COLUMN_PROFILE_TOKEN_SAVEDTIME).getInt64();
    return true;
}

bool TQDatabase::saveRosterVersion(const std::string& version) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    TQCoreLog::getInstance()->debug() << "saveRosterVersion(): user: " << userName;
    if (!connection) return false;
    std::string token;
    // No profile row yet: no token and no time.
    std::int64_t savedTime = 0;
    loadToken(userName, token, savedTime);
    return connection->execute(profileReplaceSql(), {TQAttributeValue(userName), TQAttributeValue(token),
                                                     TQAttributeValue(savedTime), TQAttributeValue(version)}) ==
           SQLITE_DONE;
}

std::string TQDatabase::loadRosterVersion() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!connection) return std::string();
    std::shared_ptr<Statement> statement = connection->query("SELECT * FROM " + TABLE_PROFILE);
    if (!statement || statement->step() != SQLITE_ROW) return std::string();
    return statement->getColumn(COLUMN_PROFILE_ROSTERVERSION).getString();
}

void TQDatabase::dropTables() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!connection) return;
    // "rosterversion", "roster" and "token" are tables of older files.
    static const std::string names[] = {TABLE_MESSAGE, TABLE_MESSAGE_COUNT, TABLE_CONVERSATION, TABLE_CONTACT,
                                        TABLE_BLACKLIST, "rosterversion", "roster", quotedName(TABLE_GROUP), "token",
                                        TABLE_CHATROOM};
    for (const std::string& name : names) connection->execute("DROP TABLE IF EXISTS " + name);
    connection->run(&TQDatabase::createTables);
    keepConversationCounters();
    keepUnsentIndex();
}

}  // namespace quorlin
