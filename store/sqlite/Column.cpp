#include "store/sqlite/Column.h"

#include <sqlite3.h>

namespace quorlin {

const char* Column::getText() const {
    if (index < 0) return nullptr;
    return reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
}

int Column::getInt() const { return index < 0 ? 0 : sqlite3_column_int(statement, index); }

std::int64_t Column::getInt64() const {
    return index < 0 ? 0 : static_cast<std::int64_t>(sqlite3_column_int64(statement, index));
}

std::string Column::getString() const {
    const char* text = getText();
    // The stored length, read after the text: a name from outside may hold a
    // NUL, and stopping there would give another name.
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, index))) : std::string();
}

}  // namespace quorlin
