/*
 * Tests the in-memory group and chatroom model. Each test makes a group with
 * TQGroupPrivate::makeGroup or a room with TQChatroomPrivate::makeChatroom, writes through the
 * private data reached with of(), and reads back through the public getters. The tests cover what
 * a new object holds, and that handed-out lists and settings keep their address through
 * replacement and reset. They also cover how adding and removing members moves the list and the
 * count, including at int's limits, and how JSON settings and updates are read.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TQChatroom.h"
#include "TQGroup.h"
#include "TQGroupSetting.h"
#include "foundation/TQJson.h"
#include "store/TQChatroomPrivate.h"
#include "store/TQGroupPrivate.h"

namespace quorlin::test {
namespace {

using Names = std::vector<std::string>;

// The setters take their lists as a unique_ptr, and passing nullptr means "not known", so this
// helper builds the heap list a setter wants.
std::unique_ptr<Names> names(Names list) { return std::make_unique<Names>(std::move(list)); }

// A parse failure records a non-fatal failure that names the text, but the document is still
// returned, so the test runs on and fails on its own checks.
rapidjson::Document json(const std::string& text) {
    rapidjson::Document document;
    EXPECT_TRUE(parseJson(text, document)) << text;
    return document;
}

// A fresh group knows only its id: every text is empty, the setting and both lists are null ("not
// known"), the count is zero and both flags are false.
TEST(GroupModel, NewGroupsAndRoomsKnowOnlyTheirId) {
    const auto group = TQGroupPrivate::makeGroup("g1");
    EXPECT_EQ(group->groupId(), "g1");
    EXPECT_EQ(group->groupSubject(), "");
    EXPECT_EQ(group->groupDescription(), "");
    EXPECT_EQ(group->groupOwner(), "");
    EXPECT_EQ(group->groupSetting(), nullptr);
    EXPECT_EQ(group->groupMembers(), nullptr);
    EXPECT_EQ(group->groupBans(), nullptr);
    EXPECT_EQ(group->groupMembersCount(), 0);
    EXPECT_FALSE(group->isPushEnabled());
    EXPECT_FALSE(group->isMessageBlocked());
    // The isChatroom flag is what tells the two kinds apart: false for makeGroup, true for
    // makeChatroom.
    EXPECT_FALSE(TQGroupPrivate::of(*group).isChatroom);

    const auto room = TQChatroomPrivate::makeChatroom("r1");
    EXPECT_EQ(room->chatroomId(), "r1");
    // With nothing set, a room's getters return values rather than pointers: zero capacity and an
    // empty member vector.
    EXPECT_EQ(room->chatroomMemberMaxCount(), 0);
    EXPECT_TRUE(room->chatroomMembers().empty());
    EXPECT_EQ(room->chatroomMemberCount(), 0);
    EXPECT_TRUE(TQChatroomPrivate::of(*room).isChatroom);

    // A room's private data has the same setters and locked fields as a group's, and the room
    // getters read them: capacity comes from the setting's maxUserCount (500), and members come
    // from the member list.
    TQChatroomPrivate& data = TQChatroomPrivate::of(*room);
    data.setGroupSetting(std::make_unique<TQGroupSetting>(TQGroupSetting::PUBLIC_JOIN_OPEN, 500));
    data.setGroupMembers(names({"owner", "bob"}));
    {
        // The braces end the guard's scope before the getters below run.
        const auto fields = data.locked();
        fields->subject = "s";
        fields->description = "d";
        fields->owner = "owner";
        fields->memberCount = 2;
    }
    EXPECT_EQ(room->chatroomMemberMaxCount(), 500);
    EXPECT_EQ(room->chatroomMembers(), (Names{"owner", "bob"}));
    EXPECT_EQ(room->chatroomSubject(), "s");
    EXPECT_EQ(room->chatroomDescription(), "d");
    EXPECT_EQ(room->owner(), "owner");
    EXPECT_EQ(room->chatroomMemberCount(), 2);
}

// A list or setting handed out stays readable for the group's life: a new
// value is copied into it, "not known" hides it without freeing it.
TEST(GroupModel, HandedOutListsAndSettingsStayValidThroughReplacements) {
    // Each pointer is taken once, and the test then checks that it never moves or dangles while
    // values are replaced and cleared.
    const auto group = TQGroupPrivate::makeGroup("g1");
    TQGroupPrivate& data = TQGroupPrivate::of(*group);
    data.setGroupMembers(names({"a", "b"}));
    data.setGroupBans(names({"x"}));
    data.setGroupSetting(std::make_unique<TQGroupSetting>(TQGroupSetting::PRIVATE_MEMBER_INVITE, 10));
    const Names* members = group->groupMembers();
    const Names* bans = group->groupBans();
    const TQGroupSetting* setting = group->groupSetting();
    ASSERT_NE(members, nullptr);
    ASSERT_NE(bans, nullptr);
    ASSERT_NE(setting, nullptr);

    // New values are copied into the objects already handed out, so the recorded addresses show
    // the new contents. An empty list gives an empty vector, not null.
    data.setGroupMembers(names({"c"}));
    data.setGroupBans(names({}));
    data.setGroupSetting(std::make_unique<TQGroupSetting>(TQGroupSetting::PUBLIC_JOIN_OPEN, 20));
    EXPECT_EQ(group->groupMembers(), members);
    EXPECT_EQ(*members, Names{"c"});
    EXPECT_TRUE(bans->empty());
    EXPECT_EQ(setting->style(), TQGroupSetting::PUBLIC_JOIN_OPEN);
    EXPECT_EQ(setting->maxUserCount(), 20);

    // Setting nullptr makes the getters return null again, but the objects at the recorded
    // addresses keep their last values.
    data.setGroupMembers(nullptr);
    data.setGroupBans(nullptr);
    data.setGroupSetting(nullptr);
    EXPECT_EQ(group->groupMembers(), nullptr);
    EXPECT_EQ(group->groupBans(), nullptr);
    EXPECT_EQ(group->groupSetting(), nullptr);
    // Still readable (the address sanitizer checks it).
    EXPECT_EQ(*members, Names{"c"});
    EXPECT_EQ(setting->maxUserCount(), 20);

    // A value that comes after "not known" reuses the same object, so the getter returns the old
    // address again.
    data.setGroupMembers(names({"d", "e"}));
    EXPECT_EQ(group->groupMembers(), members);
    EXPECT_EQ(*members, (Names{"d", "e"}));
}

TEST(GroupModel, AddAndRemoveMemberKeepListAndCount) {
    constexpr int kMaxCount = std::numeric_limits<int>::max();
    constexpr int kMinCount = std::numeric_limits<int>::min();
    struct Case {
        const char* what;
        std::optional<Names> list;  // none: not known
        int count;
        bool add;
        bool raiseCount;
        std::string name;
        std::optional<Names> listAfter;
        int countAfter;
    };
    // "add listed" shows that a name already listed is neither added twice nor counted. "remove
    // unlisted" leaves the count alone, but removing without a list still lowers it (0 to -1). At
    // INT_MAX an add leaves the count at INT_MAX, and at INT_MIN a remove leaves it at INT_MIN, so
    // neither wraps.
    const std::vector<Case> cases = {
        {"add new", Names{"a"}, 2, true, true, "b", Names{"a", "b"}, 3},
        {"add new without raising", Names{"a"}, 2, true, false, "b", Names{"a", "b"}, 2},
        {"add listed", Names{"a"}, 2, true, true, "a", Names{"a"}, 2},
        {"add without list", std::nullopt, 2, true, true, "a", std::nullopt, 3},
        {"add without list, no raise", std::nullopt, 2, true, false, "a", std::nullopt, 2},
        {"remove listed (first only)", Names{"a", "b", "a"}, 3, false, false, "a", Names{"b", "a"}, 2},
        {"remove unlisted", Names{"a"}, 1, false, false, "z", Names{"a"}, 1},
        {"remove without list", std::nullopt, 0, false, false, "a", std::nullopt, -1},
        // A reply's "affiliations_count" may sit at int's limits.
        {"add at the largest count", Names{"a"}, kMaxCount, true, true, "b", Names{"a", "b"}, kMaxCount},
        {"remove at the smallest count", std::nullopt, kMinCount, false, false, "a", std::nullopt, kMinCount},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto group = TQGroupPrivate::makeGroup("g");
        TQGroupPrivate& data = TQGroupPrivate::of(*group);
        // Cases without a list leave the members null, so the add or remove runs on a list that is
        // not known.
        if (c.list) data.setGroupMembers(names(*c.list));
        // The guard from locked() lives only until the end of this statement.
        data.locked()->memberCount = c.count;
        if (c.add)
            data.addMember(c.name, c.raiseCount);
        else
            data.removeMember(c.name);
        EXPECT_EQ(group->groupMembersCount(), c.countAfter);
        if (c.listAfter) {
            ASSERT_NE(group->groupMembers(), nullptr);
            EXPECT_EQ(*group->groupMembers(), *c.listAfter);
        } else {
            EXPECT_EQ(group->groupMembers(), nullptr);
        }
    }
}

// The flags map as follows: not public without allowinvites gives PRIVATE_OWNER_INVITE, and not
// public with allowinvites gives PRIVATE_MEMBER_INVITE. Public with membersonly true gives
// PUBLIC_JOIN_APPROVAL, and public otherwise gives PUBLIC_JOIN_OPEN. An empty object falls to
// PRIVATE_OWNER_INVITE with capacity 0.
TEST(GroupModel, SettingFromJsonMapsTheFlagsToAStyle) {
    struct Case {
        const char* json;
        TQGroupSetting::TQGroupStyle style;
        int maxUsers;
    };
    const std::vector<Case> cases = {
        {R"({})", TQGroupSetting::PRIVATE_OWNER_INVITE, 0},
        {R"({"public":false,"allowinvites":false,"membersonly":true,"maxusers":50})",
         TQGroupSetting::PRIVATE_OWNER_INVITE, 50},
        {R"({"public":false,"allowinvites":true,"maxusers":7})", TQGroupSetting::PRIVATE_MEMBER_INVITE, 7},
        {R"({"public":true,"allowinvites":true,"membersonly":true})", TQGroupSetting::PUBLIC_JOIN_APPROVAL, 0},
        {R"({"public":true,"membersonly":false,"maxusers":3})", TQGroupSetting::PUBLIC_JOIN_OPEN, 3},
        // Values of another type count as absent.
        {R"({"public":"true","allowinvites":1,"maxusers":"9"})", TQGroupSetting::PRIVATE_OWNER_INVITE, 0},
        {R"({"public":true,"membersonly":"yes","maxusers":1.5})", TQGroupSetting::PUBLIC_JOIN_OPEN, 0},
        // A capacity below zero is refused: no capacity.
        {R"({"maxusers":-5})", TQGroupSetting::PRIVATE_OWNER_INVITE, 0},
        {R"({"maxusers":-2147483648})", TQGroupSetting::PRIVATE_OWNER_INVITE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // Every case, even an empty or badly typed object, yields a setting rather than null.
        const auto setting = TQGroupPrivate::settingFromJson(json(c.json));
        ASSERT_NE(setting, nullptr);
        EXPECT_EQ(setting->style(), c.style);
        EXPECT_EQ(setting->maxUserCount(), c.maxUsers);
    }
}

TEST(GroupModel, UpdateFromJsonTakesOnlyItsOwnGroupAndWellTypedValues) {
    const auto group = TQGroupPrivate::makeGroup("g1");
    TQGroupPrivate& data = TQGroupPrivate::of(*group);
    // Another group (ids compare exactly), or no id: nothing changes.
    for (const char* other : {R"({"groupid":"G1","groupname":"x"})", R"({"groupname":"x"})", R"([1])"}) {
        EXPECT_FALSE(data.updateFromJson(json(other))) << other;
        EXPECT_EQ(group->groupSubject(), "");
        EXPECT_EQ(group->groupSetting(), nullptr);
    }

    // A matching id applies every member: shieldgroup sets the blocked flag, affiliations_count
    // sets the member count, and public with membersonly gives PUBLIC_JOIN_APPROVAL with capacity
    // 8.
    EXPECT_TRUE(data.updateFromJson(json(R"({"groupid":"g1","groupname":"n","description":"d","owner":"o",
        "shieldgroup":true,"affiliations_count":4,"public":true,"membersonly":true,"maxusers":8})")));
    EXPECT_EQ(group->groupSubject(), "n");
    EXPECT_EQ(group->groupDescription(), "d");
    EXPECT_EQ(group->groupOwner(), "o");
    EXPECT_TRUE(group->isMessageBlocked());
    EXPECT_EQ(group->groupMembersCount(), 4);
    ASSERT_NE(group->groupSetting(), nullptr);
    EXPECT_EQ(group->groupSetting()->style(), TQGroupSetting::PUBLIC_JOIN_APPROVAL);
    EXPECT_EQ(group->groupSetting()->maxUserCount(), 8);

    // Absent or mistyped members leave their fields; the setting is read anew.
    EXPECT_TRUE(data.updateFromJson(json(R"({"groupid":"g1","groupname":5,"owner":null,"shieldgroup":"no",
        "affiliations_count":"7"})")));
    // Subject, owner, blocked flag and count keep the values from the first update, because 5,
    // null, "no" and "7" have the wrong types.
    EXPECT_EQ(group->groupSubject(), "n");
    EXPECT_EQ(group->groupDescription(), "d");
    EXPECT_EQ(group->groupOwner(), "o");
    EXPECT_TRUE(group->isMessageBlocked());
    EXPECT_EQ(group->groupMembersCount(), 4);
    // Unlike the scalar fields, the setting is rebuilt from each update. With no flags or maxusers
    // present, it falls back to PRIVATE_OWNER_INVITE with 0 instead of keeping the earlier
    // approval setting of 8.
    EXPECT_EQ(group->groupSetting()->style(), TQGroupSetting::PRIVATE_OWNER_INVITE);
    EXPECT_EQ(group->groupSetting()->maxUserCount(), 0);
}

}  // namespace
}  // namespace quorlin::test
