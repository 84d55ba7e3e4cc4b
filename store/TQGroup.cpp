// The group and chat-room objects and their private part; what they do over
// the service is in social/.
#include "TQGroup.h"

#include <utility>

#include "TQChatroom.h"
#include "foundation/TQConstants.h"
#include "store/TQChatroomPrivate.h"
#include "store/TQGroupPrivate.h"

namespace quorlin {

// ---- TQGroup

TQGroup::TQGroup(const std::string& id) : mPrivate(new TQGroupPrivate(id, false)) {}

TQGroup::~TQGroup() = default;

// id is read without going through locked(), unlike the other fields.
const std::string& TQGroup::groupId() const { return mPrivate->id; }

// Each getter of this kind reads through locked() and returns a copy, so the caller's value does
// not depend on the fields after the call.
std::string TQGroup::groupSubject() const { return mPrivate->locked()->subject; }

std::string TQGroup::groupDescription() const { return mPrivate->locked()->description; }

std::string TQGroup::groupOwner() const { return mPrivate->locked()->owner; }

// The pointer may be null when no setting has been stored; it points into the private part, not at
// a copy.
const TQGroupSetting* TQGroup::groupSetting() const { return mPrivate->groupSetting(); }

int TQGroup::groupMembersCount() const { return mPrivate->locked()->memberCount; }

bool TQGroup::isPushEnabled() const { return mPrivate->locked()->isPushEnabled; }

bool TQGroup::isMessageBlocked() const { return mPrivate->locked()->isMessageBlocked; }

// This may be null, as chatroomMembers below allows for.
const std::vector<std::string>* TQGroup::groupMembers() const { return mPrivate->groupMembers(); }

const std::vector<std::string>* TQGroup::groupBans() const { return mPrivate->groupBans(); }

// ---- TQChatroom

TQChatroom::TQChatroom(const std::string& id) : mPrivate(new TQChatroomPrivate(id)) {}

TQChatroom::~TQChatroom() = default;

const std::string& TQChatroom::chatroomId() const { return mPrivate->id; }

std::string TQChatroom::chatroomSubject() const { return mPrivate->locked()->subject; }

std::string TQChatroom::chatroomDescription() const { return mPrivate->locked()->description; }

std::string TQChatroom::owner() const { return mPrivate->locked()->owner; }

int TQChatroom::chatroomMemberCount() const { return mPrivate->locked()->memberCount; }

int TQChatroom::chatroomMemberMaxCount() const {
    // fields stays alive across both lines, so the setting is read through the same locked()
    // result that found it.
    const auto fields = mPrivate->locked();
    const TQGroupSetting* setting = fields->setting.get();
    // A room with no stored setting reports a maximum of 0.
    return setting ? setting->maxUserCount() : 0;
}

std::vector<std::string> TQChatroom::chatroomMembers() const {
    const auto fields = mPrivate->locked();
    const std::vector<std::string>* members = fields->members.get();
    // The list is copied while fields is held; with no stored list the result is an empty vector.
    return members ? *members : std::vector<std::string>();
}

std::shared_ptr<TQChatroom> TQChatroomPrivate::makeChatroom(const std::string& id) {
    // The TQChatroom constructor creates its own TQChatroomPrivate, so each room made here gets a
    // fresh private part.
    return std::shared_ptr<TQChatroom>(new TQChatroom(id));
}

// The reference is into the room's own private part, so it is valid only as long as the room is.
TQChatroomPrivate& TQChatroomPrivate::of(const TQChatroom& room) { return *room.mPrivate; }

// ---- TQGroupPrivate

TQGroupPrivate::TQGroupPrivate(const std::string& id, bool isChatroom) : isChatroom(isChatroom), id(id) {}

TQGroupPrivate::~TQGroupPrivate() {
    // Until it is gone the service may report to this group and write its
    // record.
    mService.reset();
}

std::shared_ptr<TQGroup> TQGroupPrivate::makeGroup(const std::string& id) {
    return std::shared_ptr<TQGroup>(new TQGroup(id));
}

TQGroupPrivate& TQGroupPrivate::of(const TQGroup& group) { return *group.mPrivate; }

const TQGroupSetting* TQGroupPrivate::groupSetting() const { return locked()->setting.get(); }

const std::vector<std::string>* TQGroupPrivate::groupMembers() const { return locked()->members.get(); }

const std::vector<std::string>* TQGroupPrivate::groupBans() const { return locked()->bans.get(); }

void TQGroupPrivate::setGroupSetting(std::unique_ptr<TQGroupSetting> value) {
    locked()->setting.replace(std::move(value));
}

void TQGroupPrivate::setGroupMembers(std::unique_ptr<std::vector<std::string>> value) {
    locked()->members.replace(std::move(value));
}

void TQGroupPrivate::setGroupBans(std::unique_ptr<std::vector<std::string>> value) {
    locked()->bans.replace(std::move(value));
}

void TQGroupPrivate::addMember(const std::string& name, bool raiseCount) { locked()->addMember(name, raiseCount); }

void TQGroupPrivate::removeMember(const std::string& name) { locked()->removeMember(name); }

// make runs only when no service exists yet, under mServiceMutex, so two threads asking at once
// get the same service. It receives this private part, and the reference stays valid while
// mService holds the service.
TQGroupPrivate::Service& TQGroupPrivate::service(const ServiceMaker& make) {
    std::lock_guard<std::mutex> lock(mServiceMutex);
    if (!mService) mService = make(*this);
    return *mService;
}

// This returns null until service() has made one, and it never creates a service.
TQGroupPrivate::Service* TQGroupPrivate::findService() const {
    std::lock_guard<std::mutex> lock(mServiceMutex);
    return mService.get();
}

// ---- TQGroupPrivate: one group object of a REST reply

namespace {

bool boolMember(const rapidjson::Value& object, const std::string& key) {
    const auto it = object.FindMember(key.c_str());
    // A key that is absent or not a bool reads as false, just like an explicit false.
    return it != object.MemberEnd() && it->value.IsBool() && it->value.GetBool();
}

// The member's text, when it is one.
bool stringMember(const rapidjson::Value& object, const std::string& key, std::string& out) {
    const auto it = object.FindMember(key.c_str());
    // out is left untouched on false, so a field whose key is absent or not text keeps its old
    // value in updateFromJson.
    if (it == object.MemberEnd() || !it->value.IsString()) return false;
    out.assign(it->value.GetString(), it->value.GetStringLength());
    return true;
}

}  // namespace

std::unique_ptr<TQGroupSetting> TQGroupPrivate::settingFromJson(const rapidjson::Value& element) {
    int maxUsers = 0;
    TQGroupSetting::TQGroupStyle style = TQGroupSetting::PRIVATE_OWNER_INVITE;
    if (element.IsObject()) {
        const auto max = element.FindMember(KEY_MAXUSERS.c_str());
        // A capacity below zero is none the checks could hold to (compared
        // as unsigned it would be boundless): refused, read as absent.
        if (max != element.MemberEnd() && max->value.IsInt() && max->value.GetInt() >= 0)
            maxUsers = max->value.GetInt();
        // public with membersonly gives join approval; public alone gives open joining; otherwise
        // allowinvites gives member invites. With none of these, the default of owner invites
        // stays. A non-object element gives owner invites and 0 users.
        if (boolMember(element, KEY_PUBLIC))
            style = boolMember(element, KEY_MEMBERSONLY) ? TQGroupSetting::PUBLIC_JOIN_APPROVAL
                                                         : TQGroupSetting::PUBLIC_JOIN_OPEN;
        else if (boolMember(element, KEY_ALLOWINVITES))
            style = TQGroupSetting::PRIVATE_MEMBER_INVITE;
    }
    return std::make_unique<TQGroupSetting>(style, maxUsers);
}

// This takes the lock through locked() and then updates through the overload below.
bool TQGroupPrivate::updateFromJson(const rapidjson::Value& element) { return updateFromJson(element, locked()); }

bool TQGroupPrivate::updateFromJson(const rapidjson::Value& element, const Locked& fields) const {
    std::string groupId;
    // A reply for another group, or one with no text groupid, changes nothing and returns false.
    if (!element.IsObject() || !stringMember(element, KEY_GROUPID, groupId) || groupId != id) return false;
    // The setting is always replaced, and rebuilt from defaults when its keys are absent. The
    // owner, name and description below keep their old values when their keys are absent.
    fields->setting.replace(settingFromJson(element));
    stringMember(element, KEY_OWNER, fields->owner);
    stringMember(element, KEY_GROUPNAME, fields->subject);
    stringMember(element, KEY_DESCRIPTION, fields->description);
    const auto shield = element.FindMember(KEY_SHIELDGROUP.c_str());
    if (shield != element.MemberEnd() && shield->value.IsBool()) fields->isMessageBlocked = shield->value.GetBool();
    const auto count = element.FindMember(KEY_AFFILIATIONS_COUNT.c_str());
    // The member count changes only when the reply carries it as an integer.
    if (count != element.MemberEnd() && count->value.IsInt()) fields->memberCount = count->value.GetInt();
    return true;
}

}  // namespace quorlin
