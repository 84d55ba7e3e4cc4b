// The group and chat-room details reply and the group bans reply over
// arbitrary text, applied to a group ("g1") or a room ("r1") the way a
// successful read applies them, followed by the join and leave events the
// sync connection may bring next.
//
// Input: one option byte, then the body. Option bits:
//   1  a chat room instead of a group
//   2  the details are read with their members
//   4  the bans reply instead of the details
//   8  a join event after the reply (the count raised)
//   16 a leave event after it
//   32 the group already knows a setting, members and bans
// A body that is not the reply's shape changes nothing; one about another
// group changes nothing but is no failure; a group's member list never holds
// its owner or an empty name; the accessors' objects stay valid.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FuzzClientSupport.h"
#include "TQGroup.h"
#include "social/TQGroupService.h"
#include "store/TQChatroomPrivate.h"
#include "store/TQGroupPrivate.h"

using namespace quorlin;
using quorlin::test::require;

namespace {

enum Option : uint8_t {
    kRoom = 1,
    kWithMembers = 2,
    kBans = 4,
    kJoin = 8,
    kLeave = 16,
    kKnown = 32,
};

struct Snapshot {
    std::string subject, description, owner;
    int memberCount = 0;
    bool blocked = false;
    bool hasSetting = false, hasMembers = false, hasBans = false;
    std::vector<std::string> members, bans;

    explicit Snapshot(const TQGroupPrivate& group) {
        const auto fields = group.locked();
        subject = fields->subject;
        description = fields->description;
        owner = fields->owner;
        memberCount = fields->memberCount;
        blocked = fields->isMessageBlocked;
        hasSetting = fields->setting.get() != nullptr;
        if (const auto* list = fields->members.get()) hasMembers = true, members = *list;
        if (const auto* list = fields->bans.get()) hasBans = true, bans = *list;
    }

    bool operator==(const Snapshot& o) const {
        return subject == o.subject && description == o.description && owner == o.owner &&
               memberCount == o.memberCount && blocked == o.blocked && hasSetting == o.hasSetting &&
               hasMembers == o.hasMembers && hasBans == o.hasBans && members == o.members && bans == o.bans;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t options = data[0];
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const bool room = (options & kRoom) != 0;

    std::shared_ptr<TQGroup> group;
    std::shared_ptr<TQChatroom> chatroom;
    if (room)
        chatroom = TQChatroomPrivate::makeChatroom("r1");
    else
        group = TQGroupPrivate::makeGroup("g1");
    TQGroupPrivate& state = room ? static_cast<TQGroupPrivate&>(TQChatroomPrivate::of(*chatroom))
                                 : TQGroupPrivate::of(*group);
    if (options & kKnown) {
        state.setGroupSetting(std::make_unique<TQGroupSetting>(TQGroupSetting::PUBLIC_JOIN_OPEN, 10));
        state.setGroupMembers(std::make_unique<std::vector<std::string>>(std::vector<std::string>{"bob", "carol"}));
        state.setGroupBans(std::make_unique<std::vector<std::string>>(std::vector<std::string>{"eve"}));
        const auto fields = state.locked();
        fields->owner = "alice";
        fields->memberCount = 3;
    }
    const TQGroupSetting* const settingBefore = state.groupSetting();
    const Snapshot before(state);

    const bool withMembers = (options & kWithMembers) != 0;
    TQGroupService& service = TQGroupService::of(state);
    const int code = options & kBans ? service.applyBans(body) : service.applyDetails(body, withMembers);
    require(code == TQError::NO_ERROR || code == TQError::SERVER_UNKNOWN_ERROR);
    const Snapshot after(state);
    if (code != TQError::NO_ERROR) require(after == before);
    // A known setting stays the same object, whatever the reply.
    if (settingBefore) require(state.groupSetting() == nullptr || state.groupSetting() == settingBefore);
    if (!room && !(options & kBans) && withMembers && after.hasMembers) {
        for (const std::string& name : after.members) require(!name.empty() && name != after.owner);
    }
    if (const TQGroupSetting* setting = state.groupSetting()) {
        const int style = setting->style();
        require(style >= TQGroupSetting::PRIVATE_OWNER_INVITE && style <= TQGroupSetting::PUBLIC_JOIN_OPEN);
    }

    if (options & kJoin) state.addMember("dave", true);
    if (options & kLeave) state.removeMember(after.hasMembers && !after.members.empty() ? after.members[0] : "dave");
    if (room) {
        chatroom->chatroomMembers();
        chatroom->chatroomMemberMaxCount();
        chatroom->chatroomMemberCount();
    } else {
        group->groupMembersCount();
        group->groupSubject();
    }
    return 0;
}
