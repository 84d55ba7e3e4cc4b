// The group and chat-room objects and the data half of their private part;
// the operations over the service are in social/.
#include "TQGroup.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "TQChatroom.h"
#include "foundation/TQConstants.h"
#include "store/TQChatroomPrivate.h"
#include "store/TQGroupPrivate.h"

namespace quorlin {

namespace {

template <class T>
T copyUnder(std::recursive_mutex& mutex, const T& member) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return member;
}

}  // namespace

// ---- TQGroup

TQGroup::TQGroup(const std::string& id) : mPrivate(new TQGroupPrivate(id, false)) {}

TQGroup::~TQGroup() = default;

const std::string& TQGroup::groupId() const { return mPrivate->id; }

std::string TQGroup::groupSubject() const { return copyUnder(mPrivate->mutex, mPrivate->subject); }

std::string TQGroup::groupDescription() const { return copyUnder(mPrivate->mutex, mPrivate->description); }

std::string TQGroup::groupOwner() const { return copyUnder(mPrivate->mutex, mPrivate->owner); }

const TQGroupSetting* TQGroup::groupSetting() const { return mPrivate->groupSetting(); }

int TQGroup::groupMembersCount() const { return copyUnder(mPrivate->mutex, mPrivate->memberCount); }

bool TQGroup::isPushEnabled() const { return copyUnder(mPrivate->mutex, mPrivate->isPushEnabled); }

bool TQGroup::isMessageBlocked() const { return copyUnder(mPrivate->mutex, mPrivate->isMessageBlocked); }

const std::vector<std::string>* TQGroup::groupMembers() const { return mPrivate->groupMembers(); }

const std::vector<std::string>* TQGroup::groupBans() const { return mPrivate->groupBans(); }

// ---- TQChatroom

TQChatroom::TQChatroom(const std::string& id) : mPrivate(new TQChatroomPrivate(id)) {}

TQChatroom::~TQChatroom() = default;

const std::string& TQChatroom::chatroomId() const { return mPrivate->id; }

std::string TQChatroom::chatroomSubject() const { return copyUnder(mPrivate->mutex, mPrivate->subject); }

std::string TQChatroom::chatroomDescription() const { return copyUnder(mPrivate->mutex, mPrivate->description); }

std::string TQChatroom::owner() const { return copyUnder(mPrivate->mutex, mPrivate->owner); }

int TQChatroom::chatroomMemberCount() const { return copyUnder(mPrivate->mutex, mPrivate->memberCount); }

int TQChatroom::chatroomMemberMaxCount() const {
    std::lock_guard<std::recursive_mutex> lock(mPrivate->mutex);
    const TQGroupSetting* setting = mPrivate->groupSetting();
    return setting ? setting->maxUserCount() : 0;
}

std::vector<std::string> TQChatroom::chatroomMembers() const {
    std::lock_guard<std::recursive_mutex> lock(mPrivate->mutex);
    const std::vector<std::string>* members = mPrivate->groupMembers();
    return members ? *members : std::vector<std::string>();
}

std::shared_ptr<TQChatroom> TQChatroomPrivate::makeChatroom(const std::string& id) {
    return std::shared_ptr<TQChatroom>(new TQChatroom(id));
}

TQChatroomPrivate& TQChatroomPrivate::of(const TQChatroom& room) { return *room.mPrivate; }

// ---- TQGroupPrivate: data

TQGroupPrivate::TQGroupPrivate(const std::string& id, bool isChatroom)
    : isChatroom(isChatroom), id(id), operationTracker(std::make_shared<TQSemaphoreTracker>()) {}

TQGroupPrivate::~TQGroupPrivate() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // The MUC goes first: until it is gone it may report to this group, and
    // its reports use the tracker.
    reportingMuc = nullptr;
    muc.reset();
}

std::shared_ptr<TQGroup> TQGroupPrivate::makeGroup(const std::string& id) {
    return std::shared_ptr<TQGroup>(new TQGroup(id));
}

TQGroupPrivate& TQGroupPrivate::of(const TQGroup& group) { return *group.mPrivate; }

const TQGroupSetting* TQGroupPrivate::groupSetting() const {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return setting.get();
}

const std::vector<std::string>* TQGroupPrivate::groupMembers() const {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return members.get();
}

const std::vector<std::string>* TQGroupPrivate::groupBans() const {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return bans.get();
}

void TQGroupPrivate::setGroupSetting(std::unique_ptr<TQGroupSetting> value) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    setting.replace(std::move(value));
}

void TQGroupPrivate::setGroupMembers(std::unique_ptr<std::vector<std::string>> value) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    members.replace(std::move(value));
}

void TQGroupPrivate::setGroupBans(std::unique_ptr<std::vector<std::string>> value) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    bans.replace(std::move(value));
}

void TQGroupPrivate::addMember(const std::string& name, bool raiseCount) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (std::vector<std::string>* list = members.get()) {
        if (std::find(list->begin(), list->end(), name) != list->end()) return;
        list->push_back(name);
    }
    if (raiseCount) raiseMemberCount();
}

void TQGroupPrivate::removeMember(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (std::vector<std::string>* list = members.get()) {
        const auto it = std::find(list->begin(), list->end(), name);
        if (it == list->end()) return;
        list->erase(it);
    }
    lowerMemberCount();
}

void TQGroupPrivate::raiseMemberCount() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (memberCount < std::numeric_limits<int>::max()) ++memberCount;
}

void TQGroupPrivate::lowerMemberCount() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (memberCount > std::numeric_limits<int>::min()) --memberCount;
}

// ---- TQGroupPrivate: one group object of a REST reply

namespace {

bool boolMember(const rapidjson::Value& object, const std::string& key) {
    const auto it = object.FindMember(key.c_str());
    return it != object.MemberEnd() && it->value.IsBool() && it->value.GetBool();
}

// The member's text, when it is one.
bool stringMember(const rapidjson::Value& object, const std::string& key, std::string& out) {
    const auto it = object.FindMember(key.c_str());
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
        if (boolMember(element, KEY_PUBLIC))
            style = boolMember(element, KEY_MEMBERSONLY) ? TQGroupSetting::PUBLIC_JOIN_APPROVAL
                                                         : TQGroupSetting::PUBLIC_JOIN_OPEN;
        else if (boolMember(element, KEY_ALLOWINVITES))
            style = TQGroupSetting::PRIVATE_MEMBER_INVITE;
    }
    return std::make_unique<TQGroupSetting>(style, maxUsers);
}

bool TQGroupPrivate::updateFromJson(const rapidjson::Value& element) {
    std::string groupId;
    if (!element.IsObject() || !stringMember(element, KEY_GROUPID, groupId) || groupId != id) return false;
    std::lock_guard<std::recursive_mutex> lock(mutex);
    setGroupSetting(settingFromJson(element));
    stringMember(element, KEY_OWNER, owner);
    stringMember(element, KEY_GROUPNAME, subject);
    stringMember(element, KEY_DESCRIPTION, description);
    const auto shield = element.FindMember(KEY_SHIELDGROUP.c_str());
    if (shield != element.MemberEnd() && shield->value.IsBool()) isMessageBlocked = shield->value.GetBool();
    const auto count = element.FindMember(KEY_AFFILIATIONS_COUNT.c_str());
    if (count != element.MemberEnd() && count->value.IsInt()) memberCount = count->value.GetInt();
    return true;
}

}  // namespace quorlin
