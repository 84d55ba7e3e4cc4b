#ifndef QUORLIN_STORE_TQGROUPPRIVATE_H
#define QUORLIN_STORE_TQGROUPPRIVATE_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TQGroup.h"
#include "TQGroupSetting.h"
#include "foundation/TQJson.h"
#include "store/TQGroupRecord.h"
#include "store/TQLocked.h"

namespace quorlin {

// What a group (or a chat room, TQChatroomPrivate) is behind its TQGroup:
// its id, its kind and its record, under the group's lock. The database
// makes groups and fills their records from its rows; the layers above read
// and change the record through the accessors or a locked view.
//
// The lock guards the record only and nothing is called while it is held
// (no accessor of this group, no other group, no code of another layer).
//
// What the group does over the service lives with the layer that reaches
// the service, which keeps its part with the group (service()): made on
// first use, it lives as long as the group and goes first when the group
// goes.
class TQGroupPrivate {
public:
    // A layer's part of the group, kept and destroyed with it.
    class Service {
    public:
        virtual ~Service() = default;
    };
    using ServiceMaker = std::function<std::unique_ptr<Service>(TQGroupPrivate&)>;

    TQGroupPrivate(const std::string& id, bool isChatroom);
    // Lets the service go first: it may write the record until it is gone.
    virtual ~TQGroupPrivate();
    TQGroupPrivate(const TQGroupPrivate&) = delete;
    TQGroupPrivate& operator=(const TQGroupPrivate&) = delete;

    // A new group of the id, and the private part of a group.
    static std::shared_ptr<TQGroup> makeGroup(const std::string& id);
    static TQGroupPrivate& of(const TQGroup& group);

    const bool isChatroom;
    const std::string id;

    // The record under the group's lock, held while the view lives.
    using Locked = TQLockedView<std::mutex, TQGroupRecord>;
    using ConstLocked = TQLockedView<std::mutex, const TQGroupRecord>;
    Locked locked() { return Locked(mMutex, mRecord); }
    ConstLocked locked() const { return ConstLocked(mMutex, mRecord); }

    // Each of these is one step under the lock.
    // Null while not known.
    const TQGroupSetting* groupSetting() const;
    const std::vector<std::string>* groupMembers() const;
    const std::vector<std::string>* groupBans() const;
    // Replace the value; null makes it "not known". Copied into the object
    // held, when there is one.
    void setGroupSetting(std::unique_ptr<TQGroupSetting> setting);
    void setGroupMembers(std::unique_ptr<std::vector<std::string>> members);
    void setGroupBans(std::unique_ptr<std::vector<std::string>> bans);
    // TQGroupRecord::addMember and removeMember.
    void addMember(const std::string& name, bool raiseCount);
    void removeMember(const std::string& name);

    // ---- One group object of a REST reply

    // False, and nothing changed, unless "groupid" is this id; else the
    // setting and the scalar fields the element names are stored, in one
    // step under the lock, or into the record of this group held locked.
    bool updateFromJson(const rapidjson::Value& element);
    bool updateFromJson(const rapidjson::Value& element, const Locked& fields) const;
    // The style from "public", "allowinvites" and "membersonly", the
    // capacity from "maxusers" (0 when absent, not an int or below 0).
    static std::unique_ptr<TQGroupSetting> settingFromJson(const rapidjson::Value& element);

    // ---- The service's part

    // The part kept with this group, made by make on the first call.
    Service& service(const ServiceMaker& make);
    // The part, or null while none was made.
    Service* findService() const;

private:
    mutable std::mutex mMutex;
    TQGroupRecord mRecord;  // under mMutex
    mutable std::mutex mServiceMutex;
    std::unique_ptr<Service> mService;  // under mServiceMutex
};

}  // namespace quorlin

#endif
