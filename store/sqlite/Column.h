#ifndef QUORLIN_STORE_SQLITE_COLUMN_H
#define QUORLIN_STORE_SQLITE_COLUMN_H

#include <cstdint>
#include <string>

struct sqlite3_stmt;

namespace quorlin {

// One value of the current row of a statement. Valid only while the
// statement lives and stands on a row. An index of -1 (a name the result
// does not have) reads as NULL: no text, 0, "".
class Column {
public:
    Column(sqlite3_stmt* statement, int index) : statement(statement), index(index) {}

    // UTF-8 text as SQLite gives it; null for NULL.
    const char* getText() const;
    // SQLite's integer conversion; 0 for NULL.
    int getInt() const;
    std::int64_t getInt64() const;
    // The whole text (a NUL inside included), or "" for NULL.
    std::string getString() const;

    operator int() const { return getInt(); }
    operator std::int64_t() const { return getInt64(); }
    operator const char*() const { return getText(); }

    int getIndex() const { return index; }

private:
    sqlite3_stmt* statement;
    int index;
};

}  // namespace quorlin

#endif
