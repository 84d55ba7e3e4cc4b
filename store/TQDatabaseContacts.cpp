// The contact and blacklist tables: one user name per row.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "foundation/TQCoreLog.h"
#include "store/TQDatabase.h"
#include "store/TQStoreNames.h"
#include "store/sqlite/Connection.h"

namespace quorlin {

namespace {

const std::string kInsertContact = "INSERT INTO " + TABLE_CONTACT + " (" + COLUMN_CONTACT_USERNAME + ") VALUES (?)";
const std::string kDeleteContact = "DELETE from " + TABLE_CONTACT + " where " + COLUMN_CONTACT_USERNAME + " = ?";
const std::string kSelectContacts = "SELECT * from " + TABLE_CONTACT;
const std::string kInsertBlocked =
    "INSERT INTO " + TABLE_BLACKLIST + " (" + COLUMN_BLACKLIST_USERNAME + ") VALUES (?)";
const std::string kDeleteBlocked = "DELETE FROM " + TABLE_BLACKLIST + " where " + COLUMN_BLACKLIST_USERNAME + " = ?";
const std::string kSelectBlocked = "SELECT * from " + TABLE_BLACKLIST;
// Removes every blacklist row. Unlike clearSql, it joins the table name unquoted.
const std::string kEmptyBlocked = "DELETE from " + TABLE_BLACKLIST;

// There is no WHERE clause, so the statement empties the whole table. The name passes through
// quotedName before it joins the SQL text.
std::string clearSql(const std::string& table) { return "DELETE FROM " + quotedName(table); }

}  // namespace

// Reads column 0 of each result row, which is the table's first column under SELECT *. A missing
// connection or a query that fails to prepare gives an empty list. The loop stops at the first
// step that is not SQLITE_ROW, so an error partway returns the names read up to it.
std::vector<std::string> TQDatabase::loadNames(Connection* connection, const std::string& sql) {
    std::vector<std::string> names;
    const std::shared_ptr<Statement> rows = connection ? connection->query(sql) : nullptr;
    if (!rows) return names;
    while (rows->step() == SQLITE_ROW) names.push_back(rows->getColumn(0).getString());
    return names;
}

// Empty names and a missing connection are skipped without notice, and execute's result is
// dropped. Callers cannot tell a written name from a refused one.
void TQDatabase::writeName(const std::string& sql, const std::string& userName) {
    if (!userName.empty() && connection) connection->execute(sql, {TQAttributeValue(userName)});
}

void TQDatabase::insertNames(const std::string& insertSql, const std::vector<std::string>& userNames) {
    for (const std::string& name : userNames)
        writeName(insertSql, name);
}

// Empties and refills the table inside one transaction. It returns false for a missing connection,
// a transaction that cannot start, or a failed delete. Otherwise the result is endTransaction's
// alone, since failed inserts are not counted.
bool TQDatabase::replaceNames(const std::string& table, const std::string& insertSql,
                              const std::vector<std::string>& userNames) {
    if (!connection || !beginTransaction(*connection)) return false;
    if (connection->execute(clearSql(table)) != SQLITE_DONE) {
        // The old rows stay whole rather than half replaced.
        TQCoreLog::getInstance()->error() << "TQDatabase: could not empty " << table << ", rolling back";
        // Closes the transaction begun above directly, without going through endTransaction.
        connection->execute("ROLLBACK;");
        return false;
    }
    insertNames(insertSql, userNames);
    return endTransaction(*connection);
}

void TQDatabase::saveContact(const std::string& userName) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    writeName(kInsertContact, userName);
}

// Unlike saveBlackList, an empty list returns before any transaction and leaves the table
// untouched. The names are added to the existing rows rather than replacing them.
void TQDatabase::saveContacts(const TQVector<std::string>& userNames) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // A copy taken under the list's lock.
    TQVector<std::string> copy(userNames);
    const std::vector<std::string>& names = copy.getContainer();
    if (names.empty() || !connection) return;
    // Its result is not checked; the inserts run either way.
    beginTransaction(*connection);
    insertNames(kInsertContact, names);
    // What was inserted is committed, also when some names were refused.
    endTransaction(*connection);
}

void TQDatabase::deleteContact(const std::string& userName) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    writeName(kDeleteContact, userName);
}

std::vector<std::string> TQDatabase::loadContacts() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return loadNames(connection.get(), kSelectContacts);
}

bool TQDatabase::clearContacts() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return executeWrite(clearSql(TABLE_CONTACT), {});
}

bool TQDatabase::replaceContacts(const std::vector<std::string>& userNames) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return replaceNames(TABLE_CONTACT, kInsertContact, userNames);
}

std::vector<std::string> TQDatabase::loadBlackList() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return loadNames(connection.get(), kSelectBlocked);
}

// Empties the table and adds the copied names with no transaction around them. The delete's result
// is not checked, so the inserts run even if the old rows remain. An empty list leaves the table
// empty.
void TQDatabase::saveBlackList(const TQVector<std::string>& userNames) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!connection) return;
    TQVector<std::string> copy(userNames);
    connection->execute(kEmptyBlocked);
    insertNames(kInsertBlocked, copy.getContainer());
}

void TQDatabase::addToBlackList(const std::string& userName) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    writeName(kInsertBlocked, userName);
}

void TQDatabase::removeFromBlackList(const std::string& userName) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    writeName(kDeleteBlocked, userName);
}

bool TQDatabase::clearBlackList() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return executeWrite(clearSql(TABLE_BLACKLIST), {});
}

// Works like replaceContacts on the blacklist table; replaceNames decides when it returns false.
bool TQDatabase::replaceBlackList(const std::vector<std::string>& userNames) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return replaceNames(TABLE_BLACKLIST, kInsertBlocked, userNames);
}

}  // namespace quorlin
