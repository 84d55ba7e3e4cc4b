#include "store/sqlite/Statement.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "foundation/TQCoreLog.h"
#include "store/sqlite/SqliteLog.h"

namespace quorlin {

Statement::Statement(sqlite3* connection, sqlite3_stmt* statement)
    : connection(connection), statement(statement) {}

Statement::Statement(sqlite3* connection, sqlite3_stmt* statement, std::weak_ptr<StatementPool> pool,
                     std::string sql, std::unique_ptr<std::map<std::string, int>> nameIndex,
                     int nameIndexPreparation)
    : connection(connection),
      statement(statement),
      nameIndex(std::move(nameIndex)),
      nameIndexPreparation(nameIndexPreparation),
      pool(std::move(pool)),
      sql(std::move(sql)) {}

Statement::~Statement() {
    const std::shared_ptr<StatementPool> owner = pool.lock();
    if (owner && owner->idle.size() < StatementPool::kCapacity && owner->idle.count(sql) == 0) {
        // Reset ends the statement's read, so an idle one holds no lock.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        owner->idle.emplace(std::move(sql),
                            StatementPool::Idle{statement, std::move(nameIndex), nameIndexPreparation});
        return;
    }
    sqlite3_finalize(statement);
}

StatementPool::~StatementPool() {
    for (auto& entry : idle) sqlite3_finalize(entry.second.statement);
}

int Statement::step() { return sqlite3_step(statement); }

Column Statement::getColumn(int index) { return Column(statement, index); }

Column Statement::getColumn(const std::string& name) {
    const auto& indexes = columnIndexes();
    const auto found = indexes.find(name);
    return Column(statement, found == indexes.end() ? -1 : found->second);
}

const std::map<std::string, int>& Statement::columnIndexes() {
    // A statement kept across a schema change is prepared again at its next
    // step, and its columns may have changed with the tables.
    const int preparation = sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (!nameIndex || preparation != nameIndexPreparation) {
        if (nameIndex)
            nameIndex->clear();
        else
            nameIndex = std::make_unique<std::map<std::string, int>>();
        nameIndexPreparation = preparation;
        const int count = sqlite3_column_count(statement);
        for (int i = 0; i < count; ++i) {
            const char* name = sqlite3_column_name(statement, i);
            // emplace keeps an existing name: the first column of a name wins.
            if (name) nameIndex->emplace(name, i);
        }
    }
    return *nameIndex;
}

void Statement::bind(int position, const std::string& value) {
    // A private copy that SQLite frees, so the caller's string may change.
    char* copy = static_cast<char*>(std::malloc(value.size() + 1));
    if (copy) std::memcpy(copy, value.c_str(), value.size() + 1);
    const int rc = copy ? sqlite3_bind_text(statement, position, copy, static_cast<int>(value.size()), std::free)
                        : SQLITE_NOMEM;
    // The value itself stays out of the log: it may be a token or a message.
    if (rc != SQLITE_OK)
        TQCoreLog::getInstance()->error() << "Failed to bind string: " << value.size() << " bytes to position "
                                          << position << ", " << sqliteErrorText(connection);
}

void Statement::bind(int position, int value) {
    if (sqlite3_bind_int(statement, position, value) != SQLITE_OK)
        TQCoreLog::getInstance()->error() << "Failed to bind int: " << value << " to position " << position << ", "
                                          << sqliteErrorText(connection);
}

void Statement::bind(int position, std::int64_t value) {
    if (sqlite3_bind_int64(statement, position, value) != SQLITE_OK)
        TQCoreLog::getInstance()->error() << "Failed to bind sqlite3_int64: " << value << " to position " << position
                                          << ", " << sqliteErrorText(connection);
}

void Statement::bindNull(int position) {
    if (sqlite3_bind_null(statement, position) != SQLITE_OK)
        TQCoreLog::getInstance()->error() << "Failed to bind NULL to position " << position << ", "
                                          << sqliteErrorText(connection);
}

}  // namespace quorlin
