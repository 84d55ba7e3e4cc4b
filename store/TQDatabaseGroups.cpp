// The group and chat-room tables, and the objects their rows fill.
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TQChatroom.h"
#include "TQGroup.h"
#include "foundation/TQLiveObjects.h"
#include "foundation/TQUtils.h"
#include "store/TQChatroomPrivate.h"
#include "store/TQDatabase.h"
#include "store/TQGroupPrivate.h"
#include "store/TQStoreNames.h"
#include "store/TQStoredEnum.h"
#include "store/sqlite/Connection.h"

namespace quorlin {

namespace {

// Keeps groups and chat rooms in their own SQLite tables and rebuilds objects from their rows. A
// group write reads the group's fields under its lock into one value list: the id first, then the
// value columns in table order. saveGroup binds that list to an INSERT OR REPLACE, and updateGroup
// moves the id to the end for the UPDATE's WHERE. Loading walks every row with loadRows, and
// groupFromRow or chatroomFromRow gets the object for each id from liveObject, using the caller's
// map of weak pointers, then overwrites its fields. Each public method holds the database's
// recursive mutex, so saveGroups can call clearGroups and saveGroup inside its own transaction.
const std::string& groupTable() {
    static const std::string name = quotedName(TABLE_GROUP);
    return name;
}

const std::string& chatroomTable() {
    static const std::string name = quotedName(TABLE_CHATROOM);
    return name;
}

// The columns after the id, in table order.
const std::vector<std::string>& groupValueColumns() {
    // This order must match groupColumnValues after its id. Both generated SQL strings and the
    // bound values rely on that, so a column added here needs its value at the same position
    // there.
    static const std::vector<std::string> columns = {
        COLUMN_GROUP_SUBJECT, COLUMN_GROUP_DESCRIPTION, COLUMN_GROUP_STYLE,    COLUMN_GROUP_MAXUSERSCOUNT,
        COLUMN_GROUP_OWNER,   COLUMN_GROUP_MEMBERS,     COLUMN_GROUP_BANNEDLIST, COLUMN_GROUP_ISBLOCKED,
        COLUMN_GROUP_MEMBERSCOUNT};
    return columns;
}

const std::string& saveGroupSql() {
    // Built once, on the first call. With the nine value columns this gives ten names and ten "?"
    // marks, id first, which is the layout of groupColumnValues.
    static const std::string sql = [] {
        std::string names = COLUMN_GROUP_ID;
        std::string marks = "?";
        for (const std::string& column : groupValueColumns()) {
            names += ", " + column;
            marks += ", ?";
        }
        return "INSERT OR REPLACE INTO " + groupTable() + " (" + names + ") VALUES (" + marks + ");";
    }();
    return sql;
}

const std::string& updateGroupSql() {
    static const std::string sql = [] {
        std::string assignments;
        for (const std::string& column : groupValueColumns())
            assignments += (assignments.empty() ? "" : ", ") + column + "=?";
        return "UPDATE " + groupTable() + " SET " + assignments + " WHERE " + COLUMN_GROUP_ID + "=?";
    }();
    return sql;
}

// The names joined with ","; "" for none.
std::string joinNames(const std::vector<std::string>* names) {
    std::string text;
    // A null list and an empty list both store "", so a reload cannot tell them apart. For
    // example, {"a","b"} is stored as "a,b".
    if (!names) return text;
    for (std::size_t i = 0; i < names->size(); ++i) {
        if (i > 0) text += LIST_SEPARATOR;
        text += (*names)[i];
    }
    return text;
}

// The stored text split at every ","; none for NULL.
std::unique_ptr<std::vector<std::string>> splitNames(const char* text) {
    // A NULL column gives no vector at all, while stored text, even "", is passed to splitString
    // and gives a vector.
    if (!text) return nullptr;
    auto names = std::make_unique<std::vector<std::string>>();
    splitString(text, LIST_SEPARATOR, *names);
    return names;
}

// A stored style the enumeration does not know reads as the default one.
TQGroupSetting::TQGroupStyle styleOf(int stored) {
    return storedEnum(stored, TQGroupSetting::PRIVATE_OWNER_INVITE, TQGroupSetting::PUBLIC_JOIN_OPEN,
                      TQGroupSetting::PRIVATE_OWNER_INVITE);
}

// The object of every row of the table that gives one, in row order.
template <class Object, class FromRow>
std::vector<std::shared_ptr<Object>> loadRows(Connection* connection, const std::string& table, FromRow fromRow) {
    std::vector<std::shared_ptr<Object>> result;
    // A closed store or a failed query gives an empty result. Rows for which fromRow returns null,
    // such as rows with an empty id, are skipped rather than ending the walk.
    const std::shared_ptr<Statement> rows = connection ? connection->query("SELECT * FROM " + table) : nullptr;
    if (!rows) return result;
    while (rows->step() == SQLITE_ROW)
        if (std::shared_ptr<Object> object = fromRow(*rows)) result.push_back(std::move(object));
    return result;
}

}  // namespace

std::vector<TQAttributeValue> TQDatabase::groupColumnValues(const TQGroup& group) {
    const TQGroupPrivate& data = TQGroupPrivate::of(group);
    // The group's lock is held until the list is built, so all nine values come from one state of
    // the group.
    const TQGroupPrivate::ConstLocked fields = data.locked();
    const TQGroupSetting* setting = fields->setting.get();
    // The id must stay at index 0: saveGroup binds the list as it is, and updateGroup rotates
    // exactly one element off the front.
    return {TQAttributeValue(data.id),
            TQAttributeValue(fields->subject),
            TQAttributeValue(fields->description),
            TQAttributeValue(setting ? static_cast<int>(setting->style()) : 0),
            TQAttributeValue(setting ? setting->maxUserCount() : 200),
            TQAttributeValue(fields->owner),
            TQAttributeValue(joinNames(fields->members.get())),
            TQAttributeValue(joinNames(fields->bans.get())),
            TQAttributeValue(fields->isMessageBlocked ? 1 : 0),
            TQAttributeValue(fields->memberCount)};
}

bool TQDatabase::saveGroup(std::shared_ptr<TQGroup> group) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!group) return false;
    return executeWrite(saveGroupSql(), groupColumnValues(*group));
}

bool TQDatabase::updateGroup(std::shared_ptr<TQGroup> group) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!group) return false;
    std::vector<TQAttributeValue> values = groupColumnValues(*group);
    // The id goes last, for the WHERE.
    std::rotate(values.begin(), values.begin() + 1, values.end());
    return executeWrite(updateGroupSql(), values);
}

bool TQDatabase::removeGroup(const std::string& groupId, bool removeConversation) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (groupId.empty()) return false;
    // The conversation is touched only after the group row is deleted. If the second delete fails,
    // the group row stays deleted and the call still returns false.
    if (!executeWrite("DELETE FROM " + groupTable() + " WHERE " + COLUMN_GROUP_ID + " = ?", {TQAttributeValue(groupId)}))
        return false;
    if (!removeConversation) return true;
    // COLLATE NOCASE makes the conversation row match the group id whatever the case of either.
    return executeWrite("DELETE FROM " + TABLE_CONVERSATION + " WHERE " + COLUMN_CONVERSATION_ID + " = ? COLLATE NOCASE",
                        {TQAttributeValue(groupId)});
}

bool TQDatabase::clearGroups() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return executeWrite("DELETE FROM " + groupTable(), {});
}

bool TQDatabase::saveGroups(const TQVector<std::shared_ptr<TQGroup>>& groups) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Nothing is stored while closed, and that is no success.
    if (!connection || !beginTransaction(*connection)) return false;
    // Clearing first means that, when every save succeeds, the table holds exactly the given
    // groups and no others.
    bool result = clearGroups();
    if (result) {
        // A copy taken under the list's lock: no group is locked inside it.
        TQVector<std::shared_ptr<TQGroup>> list(groups);
        for (const std::shared_ptr<TQGroup>& group : list.getContainer()) {
            // A null group makes saveGroup return false, which ends the loop. The groups after it
            // are not saved, while the table has already been cleared.
            result = saveGroup(group);
            if (!result) break;
        }
    }
    // What succeeded is committed; nothing is rolled back.
    return endTransaction(*connection) && result;
}

std::vector<std::shared_ptr<TQGroup>> TQDatabase::loadAllGroups(TQMap<std::string, std::weak_ptr<TQGroup>>& groups) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return loadRows<TQGroup>(connection.get(), groupTable(),
                             [&](Statement& row) { return groupFromRow(row, groups); });
}

std::shared_ptr<TQGroup> TQDatabase::groupFromRow(Statement& statement,
                                                  TQMap<std::string, std::weak_ptr<TQGroup>>& groups) {
    const std::string id = statement.getColumn(COLUMN_GROUP_ID).getString();
    if (id.empty()) return nullptr;
    // The object comes from liveObject, given the caller's map and the factory for new groups. Its
    // current field values are replaced below.
    std::shared_ptr<TQGroup> group = liveObject(groups, id, TQGroupPrivate::makeGroup);
    // The new values are made first, then set under one hold of the group's
    // lock: a reader sees the row whole.
    auto setting = std::make_unique<TQGroupSetting>(styleOf(statement.getColumn(COLUMN_GROUP_STYLE).getInt()),
                                                    statement.getColumn(COLUMN_GROUP_MAXUSERSCOUNT).getInt());
    auto bans = splitNames(statement.getColumn(COLUMN_GROUP_BANNEDLIST).getText());
    auto members = splitNames(statement.getColumn(COLUMN_GROUP_MEMBERS).getText());
    // The lock is held until fields goes out of scope at the return, so every assignment below
    // happens under one hold.
    const TQGroupPrivate::Locked fields = TQGroupPrivate::of(*group).locked();
    fields->subject = statement.getColumn(COLUMN_GROUP_SUBJECT).getString();
    fields->description = statement.getColumn(COLUMN_GROUP_DESCRIPTION).getString();
    fields->owner = statement.getColumn(COLUMN_GROUP_OWNER).getString();
    // The stored count is taken as it is; it is not recomputed from the member list parsed above.
    fields->memberCount = statement.getColumn(COLUMN_GROUP_MEMBERSCOUNT).getInt();
    fields->setting.replace(std::move(setting));
    fields->isMessageBlocked = statement.getColumn(COLUMN_GROUP_ISBLOCKED).getInt() != 0;
    fields->bans.replace(std::move(bans));
    fields->members.replace(std::move(members));
    return group;
}

bool TQDatabase::saveChatroom(std::shared_ptr<TQChatroom> room) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!room) return false;
    const TQChatroomPrivate& data = TQChatroomPrivate::of(*room);
    std::vector<TQAttributeValue> values;
    {
        // The room's lock is released at the end of this block, before the SQL runs.
        const TQGroupPrivate::ConstLocked fields = data.locked();
        values = {TQAttributeValue(data.id), TQAttributeValue(fields->owner), TQAttributeValue(fields->subject),
                  TQAttributeValue(fields->description)};
    }
    // OR IGNORE skips a row that conflicts on a unique key, so saving a room already stored under
    // the same key leaves its row unchanged. saveGroup, in contrast, replaces the row.
    return executeWrite("INSERT OR IGNORE INTO " + chatroomTable() + " (" + COLUMN_CHATROOM_ID + ", " +
                            COLUMN_CHATROOM_OWNER + ", " + COLUMN_CHATROOM_SUBJECT + ", " +
                            COLUMN_CHATROOM_DESCRIPTION + ") VALUES (?, ?, ?, ?);",
                        values);
}

bool TQDatabase::removeChatroom(const std::string& chatroomId) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (chatroomId.empty()) return false;
    return executeWrite("DELETE FROM " + chatroomTable() + " WHERE " + COLUMN_CHATROOM_ID + " = ?",
                        {TQAttributeValue(chatroomId)});
}

std::vector<std::shared_ptr<TQChatroom>> TQDatabase::loadAllChatrooms(
    TQMap<std::string, std::weak_ptr<TQChatroom>>& rooms) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return loadRows<TQChatroom>(connection.get(), chatroomTable(),
                                [&](Statement& row) { return chatroomFromRow(row, rooms); });
}

std::shared_ptr<TQChatroom> TQDatabase::chatroomFromRow(Statement& statement,
                                                        TQMap<std::string, std::weak_ptr<TQChatroom>>& rooms) {
    const std::string id = statement.getColumn(COLUMN_CHATROOM_ID).getString();
    // A row without an id yields null, which loadRows drops.
    if (id.empty()) return nullptr;
    std::shared_ptr<TQChatroom> room = liveObject(rooms, id, TQChatroomPrivate::makeChatroom);
    // Only owner, subject and description are stored for a room. Any other fields of a reused
    // object keep the values they already had.
    const TQGroupPrivate::Locked fields = TQChatroomPrivate::of(*room).locked();
    fields->subject = statement.getColumn(COLUMN_CHATROOM_SUBJECT).getString();
    fields->description = statement.getColumn(COLUMN_CHATROOM_DESCRIPTION).getString();
    fields->owner = statement.getColumn(COLUMN_CHATROOM_OWNER).getString();
    return room;
}

}  // namespace quorlin
