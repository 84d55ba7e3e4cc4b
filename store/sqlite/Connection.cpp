#include "store/sqlite/Connection.h"

#include <sqlite3.h>

#include <exception>
#include <map>
#include <utility>

#include "foundation/TQCoreLog.h"
#include "foundation/TQTimeScale.h"
#include "store/sqlite/SqliteLog.h"

namespace quorlin {

namespace {

// Nothing may leave through SQLite's frames; the commit stands either way.
int callCommitHook(void* hook, sqlite3*, const char*, int logPages) {
    try {
        (*static_cast<Connection::CommitHook*>(hook))(logPages);
    } catch (const std::exception& e) {
        TQCoreLog::getInstance()->error() << "Connection: the commit hook failed: " << e.what();
    } catch (...) {
        TQCoreLog::getInstance()->error() << "Connection: the commit hook failed";
    }
    return SQLITE_OK;
}

}  // namespace

Connection::~Connection() {
    // Statements still out finalize themselves once the pool is gone.
    pool.reset();
    if (handle) sqlite3_close(handle);
}

bool Connection::open(const std::string& path) {
    return openWith(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

bool Connection::openExisting(const std::string& path) { return openWith(path, SQLITE_OPEN_READWRITE); }

bool Connection::openWith(const std::string& path, int flags) {
    int rc = sqlite3_initialize();
    if (rc != SQLITE_OK) {
        TQCoreLog::getInstance()->error() << "Failed to initialize sqlite3 library: " << rc;
        return false;
    }
    if (handle) {
        pool = std::make_shared<StatementPool>();
        sqlite3_close(handle);
        handle = nullptr;
        commitHook.reset();
    }
    // One thread at a time uses a connection (its owner serialises every
    // use), so SQLite's own locking of each call is left out.
    rc = sqlite3_open_v2(path.c_str(), &handle, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        TQCoreLog::getInstance()->error() << "Failed to open conn: " << rc;
        return false;
    }
    // Short contention from outside waits instead of failing a write.
    sqlite3_busy_timeout(handle, static_cast<int>(scaledMs(kBusyTimeoutMs)));
    return true;
}

std::shared_ptr<Statement> Connection::query(const std::string& sql,
                                             const std::vector<TQAttributeValue>& params) {
    sqlite3_stmt* statement = nullptr;
    std::unique_ptr<std::map<std::string, int>> nameIndex;
    int nameIndexPreparation = 0;
    int rc = SQLITE_OK;
    const auto idle = pool->idle.find(sql);
    if (idle != pool->idle.end()) {
        statement = idle->second.statement;
        nameIndex = std::move(idle->second.nameIndex);
        nameIndexPreparation = idle->second.nameIndexPreparation;
        pool->idle.erase(idle);
    } else {
        // Without a handle SQLite is not asked at all: it may not check for one.
        rc = handle ? sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) : SQLITE_MISUSE;
    }
    if (rc != SQLITE_OK || statement == nullptr) {
        // An empty or comment-only text prepares to no statement: a failure
        // here, since there is nothing to step.
        TQCoreLog::getInstance()->error() << "sqlite failed to prepare statement (" << sql << "): " << rc << ", "
                                          << sqliteErrorText(handle);
        sqlite3_finalize(statement);
        return nullptr;
    }
    auto result = std::make_shared<Statement>(handle, statement, pool, sql, std::move(nameIndex), nameIndexPreparation);
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (!params[i].bind(statement, static_cast<int>(i) + 1)) {
            TQCoreLog::getInstance()->error() << "Failed to bind type: " << params[i].type() << " to position " << i
                                              << ", " << sqliteErrorText(handle);
            // Goes back to the pool with its bindings cleared.
            return nullptr;
        }
    }
    return result;
}

std::shared_ptr<Statement> Connection::query(const std::string& sql) { return query(sql, {}); }

int Connection::execute(const std::string& sql, const std::vector<TQAttributeValue>& params) {
    std::shared_ptr<Statement> statement = query(sql, params);
    return statement ? statement->step() : SQLITE_ERROR;
}

int Connection::execute(const std::string& sql) { return execute(sql, {}); }

void Connection::run(const std::function<void(Connection&)>& steps) {
    if (steps) steps(*this);
}

std::int64_t Connection::lastInsertRowId() const {
    return handle ? static_cast<std::int64_t>(sqlite3_last_insert_rowid(handle)) : 0;
}

void Connection::setCommitHook(CommitHook hook) {
    if (!handle) return;
    // Replaced only once SQLite no longer calls the old one.
    std::unique_ptr<CommitHook> previous = std::move(commitHook);
    if (hook) commitHook = std::make_unique<CommitHook>(std::move(hook));
    sqlite3_wal_hook(handle, commitHook ? callCommitHook : nullptr, commitHook.get());
}

int Connection::checkpoint(int& copied) {
    copied = -1;
    if (!handle) return SQLITE_MISUSE;
    int logPages = -1;
    return sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logPages, &copied);
}

void Connection::interrupt() {
    if (handle) sqlite3_interrupt(handle);
}

}  // namespace quorlin
