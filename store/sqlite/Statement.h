#ifndef QUORLIN_STORE_SQLITE_STATEMENT_H
#define QUORLIN_STORE_SQLITE_STATEMENT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "store/sqlite/Column.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorlin {

struct StatementPool;

// One prepared statement. When the last shared pointer to it goes it is
// finalized, or, when it came from its connection's pool, reset (bindings
// cleared, any read it held released) and given back for the next use of
// the same text. No lock: the database holds its mutex around every use.
class Statement {
public:
    // Takes ownership of `statement`; `connection` is the handle it was
    // prepared on (not owned, used for error messages).
    Statement(sqlite3* connection, sqlite3_stmt* statement);
    // The same for a statement of the pool, under its SQL text, with the
    // name index it had built (null when none yet) and the statement's
    // re-preparation count when it was built.
    Statement(sqlite3* connection, sqlite3_stmt* statement, std::weak_ptr<StatementPool> pool, std::string sql,
              std::unique_ptr<std::map<std::string, int>> nameIndex, int nameIndexPreparation);
    virtual ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // One sqlite3_step; SQLite's code unchanged (100 row, 101 done).
    int step();

    Column getColumn(int index);
    // -1 as index when the result has no column of that name.
    Column getColumn(const std::string& name);

    // Result-column name to index, built on first use and built again (in
    // the same map) once SQLite has prepared the statement anew, as it does
    // at a step after the schema changed: "SELECT *" may then have other
    // columns. Where two columns share a name the lower index is kept.
    const std::map<std::string, int>& columnIndexes();

    // Bind one parameter (positions from 1); failures are logged only. The
    // string is copied, so the caller's text may change before the step.
    void bind(int position, const std::string& value);
    void bind(int position, int value);
    void bind(int position, std::int64_t value);
    void bindNull(int position);
    // Binds the values at positions 1, 2, ... in order.
    template <class... Values>
    void bindAll(const Values&... values) {
        int position = 0;
        (bind(++position, values), ...);
    }

private:
    sqlite3* connection;
    sqlite3_stmt* statement;
    std::unique_ptr<std::map<std::string, int>> nameIndex;
    // SQLite's count of re-preparations of the statement when the name
    // index was built.
    int nameIndexPreparation = 0;
    // Set for a pooled statement: where it goes back, under which text.
    std::weak_ptr<StatementPool> pool;
    std::string sql;
};

// The idle prepared statements of one connection, by SQL text.
struct StatementPool {
    // Texts kept at most; beyond, statements are finalized after use.
    static constexpr std::size_t kCapacity = 64;

    struct Idle {
        sqlite3_stmt* statement;
        std::unique_ptr<std::map<std::string, int>> nameIndex;
        int nameIndexPreparation;
    };

    StatementPool() = default;
    StatementPool(const StatementPool&) = delete;
    StatementPool& operator=(const StatementPool&) = delete;
    // Finalizes every idle statement.
    ~StatementPool();

    std::map<std::string, Idle> idle;
};

}  // namespace quorlin

#endif
