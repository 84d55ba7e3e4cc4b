#ifndef QUORLIN_STORE_SQLITE_SQLITELOG_H
#define QUORLIN_STORE_SQLITE_SQLITELOG_H

#include <sqlite3.h>

namespace quorlin {

// SQLite's message for the last failure on a handle, never null.
inline const char* sqliteErrorText(sqlite3* handle) {
    const char* text = sqlite3_errmsg(handle);
    return text ? text : "";
}

}  // namespace quorlin

#endif
