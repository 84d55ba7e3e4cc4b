/*
 * Tests the store's group and chatroom tables through the database of the StoreTest fixture. The
 * tests check the columns a save writes, and that a load builds objects and records each one as a
 * weak pointer in the map it is given, reusing objects still alive there. They also check how
 * lists, flags and style codes are stored and read back, and the replace, update and remove rules.
 * RawDatabase opens the same file apart from the store to read rows or run SQL, so tests can
 * inspect or seed stored state directly. Finally, a closed database refuses every operation.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TQChatroom.h"
#include "TQGroup.h"
#include "fixtures/StoreFixture.h"
#include "store/TQChatroomPrivate.h"
#include "store/TQDatabase.h"
#include "store/TQGroupPrivate.h"

namespace quorlin::test {
namespace {

using Names = std::vector<std::string>;
using GroupMap = TQMap<std::string, std::weak_ptr<TQGroup>>;
using RoomMap = TQMap<std::string, std::weak_ptr<TQChatroom>>;

class GroupTableTest : public StoreTest {
protected:
    // Every field is filled under one lock, with the setting and both lists assigned in place, so
    // each column of the saved row has a value to check.
    static std::shared_ptr<TQGroup> fullGroup(const std::string& id) {
        auto group = TQGroupPrivate::makeGroup(id);
        const auto fields = TQGroupPrivate::of(*group).locked();
        fields->subject = "subject " + id;
        fields->description = "about " + id;
        fields->owner = "alice";
        fields->memberCount = 3;
        fields->isMessageBlocked = true;
        fields->setting.assign(TQGroupSetting(TQGroupSetting::PUBLIC_JOIN_APPROVAL, 50));
        fields->members.assign(Names{"bob", "carol"});
        fields->bans.assign(Names{"mallory"});
        return group;
    }
    // Only the texts are set, since the chatroom table shown below holds just id, owner, subject
    // and description.
    static std::shared_ptr<TQChatroom> room(const std::string& id, const std::string& subject) {
        auto made = TQChatroomPrivate::makeChatroom(id);
        const auto fields = TQChatroomPrivate::of(*made).locked();
        fields->subject = subject;
        fields->description = "about " + id;
        fields->owner = "owner";
        return made;
    }
    // Rows are sorted by id so their order does not depend on insertion or storage order.
    std::vector<SqlRow> groupRows() {
        return RawDatabase(databaseFile()).rows("SELECT * FROM 'group' ORDER BY groupid");
    }
    // Seeds a row without going through the store, so tests can load values a save would not
    // produce: a trailing comma in the members text, an unknown style, isblocked 7 and a NULL
    // banned list.
    void rawGroupRow(const std::string& id, const std::string& members, int style = 1) {
        RawDatabase(databaseFile())
            .exec("INSERT INTO 'group' (groupid, groupsubject, groupstyle, maxuserscount, members, bannedlist, "
                  "isblocked, memberscount) VALUES ('" + id + "', 's', " + std::to_string(style) + ", 9, '" +
                  members + "', NULL, 7, 2);");
    }

    // Passed to every load, which fills them and reuses any object still alive in them.
    GroupMap groups;
    RoomMap rooms;
};

TEST_F(GroupTableTest, AGroupRoundTripsThroughItsRow) {
    ASSERT_TRUE(database->saveGroup(fullGroup("g1")));
    // The row shows how the fields are stored: PUBLIC_JOIN_APPROVAL as style 2, lists joined with
    // commas, and the blocked flag as 1.
    EXPECT_EQ(groupRows(), (std::vector<SqlRow>{{{"groupid", "g1"},
                                                 {"groupsubject", "subject g1"},
                                                 {"groupdescription", "about g1"},
                                                 {"groupstyle", "2"},
                                                 {"maxuserscount", "50"},
                                                 {"groupowner", "alice"},
                                                 {"members", "bob,carol"},
                                                 {"bannedlist", "mallory"},
                                                 {"isblocked", "1"},
                                                 {"memberscount", "3"}}}));

    // Each loaded group is also recorded in the map under its id.
    const auto loaded = database->loadAllGroups(groups);
    ASSERT_EQ(loaded.size(), 1u);
    const TQGroup& group = *loaded[0];
    EXPECT_EQ(group.groupId(), "g1");
    EXPECT_EQ(group.groupSubject(), "subject g1");
    EXPECT_EQ(group.groupDescription(), "about g1");
    EXPECT_EQ(group.groupOwner(), "alice");
    EXPECT_EQ(group.groupMembersCount(), 3);
    EXPECT_TRUE(group.isMessageBlocked());
    // No column stores the push flag, so it loads as false.
    EXPECT_FALSE(group.isPushEnabled());
    ASSERT_NE(group.groupSetting(), nullptr);
    EXPECT_EQ(group.groupSetting()->style(), TQGroupSetting::PUBLIC_JOIN_APPROVAL);
    EXPECT_EQ(group.groupSetting()->maxUserCount(), 50);
    ASSERT_NE(group.groupMembers(), nullptr);
    EXPECT_EQ(*group.groupMembers(), (Names{"bob", "carol"}));
    ASSERT_NE(group.groupBans(), nullptr);
    EXPECT_EQ(*group.groupBans(), Names{"mallory"});
    EXPECT_EQ(groups.find("g1")->second.lock(), loaded[0]);

    // Saving again replaces the row.
    TQGroupPrivate::of(group).locked()->subject = "renamed";
    // Saving a group whose id is already stored replaces its row instead of adding a second one,
    // and saving a null group returns false.
    ASSERT_TRUE(database->saveGroup(loaded[0]));
    ASSERT_EQ(groupRows().size(), 1u);
    EXPECT_EQ(groupRows()[0].at("groupsubject"), "renamed");
    EXPECT_FALSE(database->saveGroup(nullptr));
}

// What a group does not know yet is stored as the defaults and loads as
// known empty values.
TEST_F(GroupTableTest, UnknownSettingAndListsStoreAsDefaults) {
    ASSERT_TRUE(database->saveGroup(TQGroupPrivate::makeGroup("bare")));
    const SqlRow row = groupRows().at(0);
    // A group with no setting and no lists is stored with style 0, capacity 200, empty list texts
    // and flag 0.
    EXPECT_EQ(row.at("groupstyle"), "0");
    EXPECT_EQ(row.at("maxuserscount"), "200");
    EXPECT_EQ(row.at("members"), "");
    EXPECT_EQ(row.at("bannedlist"), "");
    EXPECT_EQ(row.at("isblocked"), "0");

    // Reading those defaults back yields a real setting (PRIVATE_OWNER_INVITE, 200) and empty
    // lists, not nulls, so after a round trip "not known" becomes "known and empty".
    const auto loaded = database->loadAllGroups(groups);
    ASSERT_EQ(loaded.size(), 1u);
    ASSERT_NE(loaded[0]->groupSetting(), nullptr);
    EXPECT_EQ(loaded[0]->groupSetting()->style(), TQGroupSetting::PRIVATE_OWNER_INVITE);
    EXPECT_EQ(loaded[0]->groupSetting()->maxUserCount(), 200);
    ASSERT_NE(loaded[0]->groupMembers(), nullptr);
    EXPECT_TRUE(loaded[0]->groupMembers()->empty());
    ASSERT_NE(loaded[0]->groupBans(), nullptr);
    EXPECT_TRUE(loaded[0]->groupBans()->empty());
}

TEST_F(GroupTableTest, StoredTextsSplitAtEveryComma) {
    // "a,b," splits into three names with an empty last one, and style 1 reads as
    // PRIVATE_MEMBER_INVITE.
    rawGroupRow("g1", "a,b,");
    // Style 9 matches no enumerator.
    rawGroupRow("g2", "", /*style*/ 9);
    // A row with an empty id is skipped, so two groups load and the map ends with two entries.
    rawGroupRow("", "x");  // no id: left out
    const auto loaded = database->loadAllGroups(groups);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(*loaded[0]->groupMembers(), (Names{"a", "b", ""}));
    // A NULL banned list loads as a null pointer, while an empty text loads as an empty list (see
    // the previous test).
    EXPECT_EQ(loaded[0]->groupBans(), nullptr) << "a NULL text is no list";
    EXPECT_TRUE(loaded[0]->isMessageBlocked()) << "any non-zero value";
    EXPECT_EQ(loaded[0]->groupSetting()->style(), TQGroupSetting::PRIVATE_MEMBER_INVITE);
    EXPECT_TRUE(loaded[1]->groupMembers()->empty());
    // A style the enumeration does not know reads as the default.
    EXPECT_EQ(loaded[1]->groupSetting()->style(), TQGroupSetting::PRIVATE_OWNER_INVITE);
    EXPECT_EQ(groups.size(), 2u);
}

// The first load is scoped so that only held keeps a reference; released expires once the returned
// vector is gone.
TEST_F(GroupTableTest, ALoadUpdatesHeldGroupsAndRemakesReleasedOnes) {
    ASSERT_TRUE(database->saveGroups({fullGroup("held"), fullGroup("released")}));
    std::shared_ptr<TQGroup> held;
    std::weak_ptr<TQGroup> released;
    {
        const auto first = database->loadAllGroups(groups);
        ASSERT_EQ(first.size(), 2u);
        held = first[0];
        released = first[1];
    }
    ASSERT_TRUE(released.expired());
    const Names* heldMembers = held->groupMembers();
    TQGroupPrivate::of(*held).locked()->subject = "changed in memory";
    // Changes the stored row apart from the store, while held carries an unsaved change in memory.
    RawDatabase(databaseFile()).exec("UPDATE 'group' SET members = 'dave', groupsubject = 'stored';");

    // The second load hands back the same held object, overwrites its in-memory subject with the
    // stored one, and updates its member list in place at the old address. It makes a new object
    // for the expired entry and puts it in the map, which still holds two entries.
    const auto second = database->loadAllGroups(groups);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0], held);
    EXPECT_EQ(held->groupSubject(), "stored");
    EXPECT_EQ(held->groupMembers(), heldMembers);
    EXPECT_EQ(*heldMembers, Names{"dave"});
    EXPECT_EQ(second[1]->groupId(), "released");
    EXPECT_EQ(groups.find("released")->second.lock(), second[1]);
    EXPECT_EQ(groups.size(), 2u);
}

TEST_F(GroupTableTest, SaveGroupsReplacesTheTable) {
    ASSERT_TRUE(database->saveGroups({fullGroup("a"), fullGroup("b")}));
    ASSERT_TRUE(database->saveGroups({fullGroup("c")}));
    ASSERT_EQ(groupRows().size(), 1u);
    EXPECT_EQ(groupRows()[0].at("groupid"), "c");
    // A null group ends the batch; what went before stays.
    EXPECT_FALSE(database->saveGroups({fullGroup("d"), nullptr, fullGroup("e")}));
    ASSERT_EQ(groupRows().size(), 1u);
    EXPECT_EQ(groupRows()[0].at("groupid"), "d");
    // An empty batch succeeds and leaves the table empty, and clearing an already empty table also
    // succeeds.
    EXPECT_TRUE(database->saveGroups({}));
    EXPECT_TRUE(groupRows().empty());
    EXPECT_TRUE(database->clearGroups());
}

// Nothing is stored while closed, and no operation says it was.
TEST_F(GroupTableTest, AClosedDatabaseStoresNothingAndSaysSo) {
    // After close, every write returns false, even the empty batch that succeeds on an open store.
    // Loads return nothing and leave both maps empty.
    database->close();
    EXPECT_FALSE(database->saveGroups({}));
    EXPECT_FALSE(database->saveGroups({fullGroup("a")}));
    EXPECT_FALSE(database->saveGroup(fullGroup("a")));
    EXPECT_FALSE(database->updateGroup(fullGroup("a")));
    EXPECT_FALSE(database->removeGroup("a", true));
    EXPECT_FALSE(database->clearGroups());
    EXPECT_TRUE(database->loadAllGroups(groups).empty());
    EXPECT_FALSE(database->saveChatroom(room("r", "s")));
    EXPECT_FALSE(database->removeChatroom("r"));
    EXPECT_TRUE(database->loadAllChatrooms(rooms).empty());
    EXPECT_TRUE(groups.size() == 0 && rooms.size() == 0);
}

TEST_F(GroupTableTest, UpdateChangesOnlyAnExistingRow) {
    const auto group = fullGroup("g1");
    // With no row for the id, the update still returns true but inserts nothing.
    EXPECT_TRUE(database->updateGroup(group));
    EXPECT_TRUE(groupRows().empty()) << "no row, nothing inserted";
    ASSERT_TRUE(database->saveGroup(TQGroupPrivate::makeGroup("g1")));
    ASSERT_TRUE(database->saveGroup(TQGroupPrivate::makeGroup("g2")));
    // Only g1's row changes, and every column is rewritten (subject, members, capacity), while g2
    // keeps its empty subject.
    EXPECT_TRUE(database->updateGroup(group));
    const auto rows = groupRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("groupsubject"), "subject g1");
    EXPECT_EQ(rows[0].at("members"), "bob,carol");
    EXPECT_EQ(rows[0].at("maxuserscount"), "50");
    EXPECT_EQ(rows[1].at("groupsubject"), "");
    EXPECT_FALSE(database->updateGroup(nullptr));
}

TEST_F(GroupTableTest, RemoveGroupTakesItsConversationInAnyCaseOnRequest) {
    for (const char* id : {"group1", "group2"}) ASSERT_TRUE(database->saveGroup(TQGroupPrivate::makeGroup(id)));
    ASSERT_TRUE(database->insertConversation("group1", 1, ""));
    ASSERT_TRUE(database->insertConversation("group2", 1, ""));
    // The second conversation's id is changed to upper case apart from the store, so only a match
    // that ignores case can find it.
    RawDatabase(databaseFile()).exec("UPDATE conversation SET id = 'GROUP2' WHERE id = 'group2';");

    // Without the flag, only the group row is removed and its conversation stays. With the flag,
    // the conversation whose id matches ignoring case ("GROUP2") is removed too, which leaves only
    // group1's conversation.
    EXPECT_TRUE(database->removeGroup("group1", false));
    EXPECT_TRUE(database->removeGroup("group2", true));
    EXPECT_TRUE(groupRows().empty());
    EXPECT_EQ(RawDatabase(databaseFile()).rows("SELECT id FROM conversation"),
              (std::vector<SqlRow>{{{"id", "group1"}}}));
    // An empty id returns false.
    EXPECT_FALSE(database->removeGroup("", true));
}

TEST_F(GroupTableTest, ARoomKeepsItsFirstRow) {
    ASSERT_TRUE(database->saveChatroom(room("r1", "first")));
    // Saving an id that is already stored keeps the first row: the call returns true, but the
    // subject stays "first".
    ASSERT_TRUE(database->saveChatroom(room("r1", "second")));
    ASSERT_TRUE(database->saveChatroom(room("r2", "other")));
    EXPECT_FALSE(database->saveChatroom(nullptr));
    EXPECT_EQ(RawDatabase(databaseFile()).rows("SELECT * FROM 'chatroom' WHERE chatroomid = 'r1'"),
              (std::vector<SqlRow>{{{"chatroomid", "r1"},
                                    {"chatroomowner", "owner"},
                                    {"chatroomsubject", "first"},
                                    {"chatroomdescription", "about r1"}}}));

    const auto held = room("r2", "in memory");
    rooms.insert({"r2", held});
    // The held r2 object is reused and its subject overwritten with the stored "other", while r1
    // is made anew; results come back in r1, r2 order.
    const auto loaded = database->loadAllChatrooms(rooms);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0]->chatroomSubject(), "first");
    EXPECT_EQ(loaded[0]->owner(), "owner");
    EXPECT_EQ(loaded[1], held);
    EXPECT_EQ(held->chatroomSubject(), "other");

    // Removing an existing id succeeds and an empty id fails, leaving one room to load.
    EXPECT_TRUE(database->removeChatroom("r1"));
    EXPECT_FALSE(database->removeChatroom(""));
    EXPECT_EQ(database->loadAllChatrooms(rooms).size(), 1u);
}

}  // namespace
}  // namespace quorlin::test
