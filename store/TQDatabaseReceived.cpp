// Received pages: their message rows and the ids of the commands taken from
// them, stored together, durably when the page holds rows.
#include <sqlite3.h>

#include "TQMessage.h"
#include "foundation/TQCoreLog.h"
#include "store/TQDatabase.h"
#include "store/sqlite/Connection.h"

namespace quorlin {

namespace {

// The ids of the commands taken from received pages, numbered in the order
// they came (the oldest go first).
const std::string kCommandTable = "received_command";
const std::string kCommandOrder = "seq";
const std::string kCommandId = "msgid";

const std::string& createCommandTableSql() {
    static const std::string sql = "CREATE TABLE IF NOT EXISTS " + kCommandTable + " (" + kCommandOrder +
                                   " INTEGER PRIMARY KEY, " + kCommandId + " TEXT NOT NULL UNIQUE);";
    return sql;
}

const std::string& insertCommandSql() {
    static const std::string sql = "INSERT OR IGNORE INTO " + kCommandTable + " (" + kCommandId + ") VALUES (?);";
    return sql;
}

// The numbers only grow (a new row takes the highest one plus one) and only
// the oldest rows go: the rows numbered up to the highest less the bound are
// those beyond it.
const std::string& pruneCommandsSql() {
    static const std::string sql = "DELETE FROM " + kCommandTable + " WHERE " + kCommandOrder + " <= (SELECT MAX(" +
                                   kCommandOrder + ") FROM " + kCommandTable + ") - ?;";
    return sql;
}

const std::string kSynchronous = "PRAGMA synchronous";
const std::string kSynchronousFull = "PRAGMA synchronous=FULL";
// The levels below FULL, by SQLite's number for them.
const std::string kSynchronousBelowFull[] = {"PRAGMA synchronous=OFF", "PRAGMA synchronous=NORMAL"};
constexpr int kFullLevel = 2;

TQCoreLog& logger() { return *TQCoreLog::getInstance(); }

// While it lives, commits wait until the disk has them (with the
// write-ahead log, NORMAL leaves the last few to a power loss); then the
// level it found is back. Made before a transaction begins and gone after it
// ended: the level cannot change inside one.
class DurableCommits {
public:
    DurableCommits(Connection& connection, bool wanted) : mConnection(connection) {
        if (!wanted) return;
        std::shared_ptr<Statement> level = connection.query(kSynchronous);
        if (!level || level->step() != SQLITE_ROW) {
            logger().error() << "TQDatabase: the commit level could not be read";
            return;
        }
        const int found = level->getColumn(0).getInt();
        level.reset();
        if (found >= kFullLevel || found < 0) return;
        if (connection.execute(kSynchronousFull) != SQLITE_DONE) {
            logger().error() << "TQDatabase: commits could not be made durable";
            return;
        }
        mRestore = found;
    }
    ~DurableCommits() {
        if (mRestore >= 0 && mConnection.execute(kSynchronousBelowFull[mRestore]) != SQLITE_DONE)
            logger().error() << "TQDatabase: the commit level could not be restored";
    }
    DurableCommits(const DurableCommits&) = delete;
    DurableCommits& operator=(const DurableCommits&) = delete;

private:
    Connection& mConnection;
    int mRestore = -1;
};

}  // namespace

void TQDatabase::keepReceivedCommandIds() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (connection && connection->execute(createCommandTableSql()) != SQLITE_DONE)
        logger().error() << "TQDatabase: the table of received commands could not be made";
}

bool TQDatabase::recordCommandIds(const std::vector<std::string>& ids) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (ids.empty()) return true;
    if (!connection) return false;
    bool recorded = true;
    for (const std::string& id : ids)
        if (!id.empty() && connection->execute(insertCommandSql(), {TQAttributeValue(id)}) != SQLITE_DONE)
            recorded = false;
    const TQAttributeValue kept(static_cast<std::int64_t>(kKeptCommandIds));
    return connection->execute(pruneCommandsSql(), {kept}) == SQLITE_DONE && recorded;
}

std::set<std::string> TQDatabase::receivedCommandIds(const std::vector<std::string>& msgIds) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!connection) return {};
    std::vector<std::string> asked;
    for (const std::string& id : msgIds)
        if (!id.empty()) asked.push_back(id);
    return idsFoundIn(kCommandTable, kCommandId, asked);
}

bool TQDatabase::storeReceivedPage(const std::vector<std::shared_ptr<TQMessage>>& messages,
                                   const std::vector<std::string>& commandIds, const Alongside& alongside) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const bool whole = storePageLocked(messages, commandIds);
    if (alongside) alongside();
    return whole;
}

bool TQDatabase::storePageLocked(const std::vector<std::shared_ptr<TQMessage>>& messages,
                                 const std::vector<std::string>& commandIds) {
    if (messages.empty() && commandIds.empty()) return true;
    if (!connection) return false;
    // Command ids alone need no wait for the disk: the service never serves
    // a confirmed page again.
    const DurableCommits durable(*connection, !messages.empty());
    if (beginTransaction(*connection)) {
        bool whole = true;
        std::size_t stored = 0;
        for (const std::shared_ptr<TQMessage>& message : messages) {
            whole = message && insertMessageRow(*message);
            if (!whole) break;
            ++stored;
        }
        whole = recordCommandIds(commandIds) && whole;
        // A failed commit keeps nothing, so nothing is cached then.
        if (endTransaction(*connection)) {
            for (std::size_t i = 0; i < stored; ++i) cacheMessage(messages[i]);
            if (whole) return true;
        }
    }
    // What the transaction did not store, one by one.
    bool whole = true;
    for (const std::shared_ptr<TQMessage>& message : messages)
        if (!message || (!messageExists(message->msgId()) && !insertMessage(message, true))) whole = false;
    whole = recordCommandIds(commandIds) && whole;
    if (!whole) logger().error() << "TQDatabase: a received page was not stored whole";
    return whole;
}

}  // namespace quorlin
