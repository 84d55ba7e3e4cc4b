#ifndef QUORLIN_STORE_SQLITE_STATEMENT_H
#define QUORLIN_STORE_SQLITE_STATEMENT_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "store/sqlite/Column.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorlin {

// One prepared statement, finalized when the last shared pointer to it goes.
// No lock: the database holds its mutex around every use.
class Statement {
public:
    // Takes ownership of `statement`; `connection` is the handle it was
    // prepared on (not owned, used for error messages).
    Statement(sqlite3* connection, sqlite3_stmt* statement);
    virtual ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // One sqlite3_step; SQLite's code unchanged (100 row, 101 done).
    int step();

    Column getColumn(int index);
    // -1 as index when the result has no column of that name.
    Column getColumn(const std::string& name);

    // Result-column name to index, built on first use. Where two columns
    // share a name the lower index is kept.
    const std::map<std::string, int>& columnIndexes();

    // Bind one parameter (positions from 1); failures are logged only. The
    // string is copied, so the caller's text may change before the step.
    void bind(int position, const std::string& value);
    void bind(int position, int value);
    void bind(int position, std::int64_t value);
    void bindNull(int position);

private:
    sqlite3* connection;
    sqlite3_stmt* statement;
    std::unique_ptr<std::map<std::string, int>> nameIndex;
};

}  // namespace quorlin

#endif
