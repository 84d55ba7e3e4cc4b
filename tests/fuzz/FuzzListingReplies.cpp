// The joined-group listing, the public-group listing and the "/chatrooms"
// listing over arbitrary text, filled into the objects a manager's cache
// hands out the way a listing request fills them.
//
// Input: one option byte, then the body. Option bits:
//   1, 2  0 the joined groups, 1 the public groups, 2 or 3 the chat rooms
//   4     the cache already holds "g1" (or room "r1") with known fields
// A reply of another shape is 303, lists nothing and changes nothing; every
// listed object came from the cache under a non-empty id; a room's owner is
// a user name, never JID text with its domain; the accessors stay usable.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FuzzClientSupport.h"
#include "TQChatroom.h"
#include "TQError.h"
#include "TQGroup.h"
#include "social/TQChatroomManager.h"
#include "social/TQGroupManager.h"
#include "store/TQChatroomPrivate.h"
#include "store/TQGroupPrivate.h"

using namespace quorlin;
using quorlin::test::require;

namespace {

enum Option : uint8_t {
    kListingBits = 3,
    kPublicGroups = 1,
    kKnown = 4,
};

// A manager's cache: one object per id.
template <typename T>
struct Cache {
    std::map<std::string, std::shared_ptr<T>> objects;

    std::shared_ptr<T> get(const std::string& id, std::shared_ptr<T> (*make)(const std::string&)) {
        require(!id.empty());
        std::shared_ptr<T>& object = objects[id];
        if (!object) object = make(id);
        return object;
    }

    bool holds(const T* object) const {
        for (const auto& entry : objects)
            if (entry.second.get() == object) return true;
        return false;
    }
};

void fillKnown(TQGroupPrivate& group) {
    const auto fields = group.locked();
    fields->setting.assign(TQGroupSetting(TQGroupSetting::PUBLIC_JOIN_OPEN, 10));
    fields->owner = "alice";
    fields->subject = "known";
    fields->description = "kept";
}

void readGroups(uint8_t options, const std::string& body) {
    Cache<TQGroup> cache;
    if (options & kKnown) fillKnown(TQGroupPrivate::of(*cache.get("g1", &TQGroupPrivate::makeGroup)));
    const TQGroupSetting* const knownSetting = (options & kKnown) ? cache.objects["g1"]->groupSetting() : nullptr;
    std::vector<std::shared_ptr<TQGroup>> groups;
    std::string cursor = "before";
    int count = -1;
    TQError error;
    const bool detailed = (options & kListingBits) != kPublicGroups;
    const bool read = TQGroupManager::readGroupListing(
        body, detailed, [&](const std::string& id) { return cache.get(id, &TQGroupPrivate::makeGroup); }, groups,
        cursor, count, error);
    require(read == (error.mErrorCode == TQError::NO_ERROR));
    if (!read) {
        require(error.mErrorCode == TQError::SERVER_UNKNOWN_ERROR && groups.empty() && cursor == "before");
        require(cache.objects.size() == ((options & kKnown) ? 1u : 0u));
        if (options & kKnown) require(cache.objects["g1"]->groupSubject() == "known");
        return;
    }
    require(count >= 0 && groups.size() <= static_cast<size_t>(count));
    // A setting the application may hold stays the same object.
    if (knownSetting) require(cache.objects["g1"]->groupSetting() == knownSetting);
    for (const std::shared_ptr<TQGroup>& group : groups) {
        require(group && cache.holds(group.get()) && !group->groupId().empty());
        group->groupSubject();
        group->groupOwner();
        group->groupDescription();
        if (const TQGroupSetting* setting = group->groupSetting()) {
            const int style = setting->style();
            require(style >= TQGroupSetting::PRIVATE_OWNER_INVITE && style <= TQGroupSetting::PUBLIC_JOIN_OPEN);
        }
        // The public listing names the group only.
        if (!detailed && group->groupId() == "g1" && (options & kKnown)) require(group->groupOwner() == "alice");
    }
}

void readRooms(uint8_t options, const std::string& body, const std::string& appKey) {
    Cache<TQChatroom> cache;
    if (options & kKnown) fillKnown(TQChatroomPrivate::of(*cache.get("r1", &TQChatroomPrivate::makeChatroom)));
    std::vector<std::shared_ptr<TQChatroom>> rooms;
    std::string cursor = "before";
    const int code = TQChatroomManager::readChatroomListing(
        body, appKey, [&](const std::string& id) { return cache.get(id, &TQChatroomPrivate::makeChatroom); },
        rooms, cursor);
    require(code == TQError::NO_ERROR || code == TQError::SERVER_UNKNOWN_ERROR);
    if (code != TQError::NO_ERROR) {
        require(rooms.empty() && cursor == "before");
        require(cache.objects.size() == ((options & kKnown) ? 1u : 0u));
        if (options & kKnown) require(cache.objects["r1"]->owner() == "alice");
        return;
    }
    for (const std::shared_ptr<TQChatroom>& room : rooms) {
        require(room && cache.holds(room.get()) && !room->chatroomId().empty());
        require(room->owner().find('@') == std::string::npos);
        room->chatroomSubject();
        room->chatroomMembers();
        room->chatroomMemberCount();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    auto& client = test::FuzzClient::instance();
    static const std::string appKey = client.config().getAppKey();
    const uint8_t options = data[0];
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((options & kListingBits) >= 2)
        readRooms(options, body, appKey);
    else
        readGroups(options, body);
    client.requireOnlyFiles({"config.json"});
    return 0;
}
