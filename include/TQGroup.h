#ifndef QUORLIN_TQGROUP_H
#define QUORLIN_TQGROUP_H

#include <memory>
#include <string>
#include <vector>

#include "QuorlinExport.h"
#include "TQBaseObject.h"
#include "TQGroupSetting.h"

namespace quorlin {

class TQGroupPrivate;

// A group: what the application reads of it. One object per group id while
// anybody holds it; the library keeps it up to date, so later changes show
// through an object (and through the pointers it handed out) already held.
// Made by the library only.
//
// Each accessor takes the group's lock while it reads. Texts come back as
// copies. The setting, member and ban lists come back as pointers into the
// group, null while the value is not known yet (an empty list is a known
// one); a pointer once handed out stays valid for the group's life and shows
// later contents, so read it while no operation on the group is under way.
class QUORLIN_API TQGroup : public TQBaseObject {
public:
    // Why the user is no longer in a group.
    enum TQGroupLeaveReason {
        BE_KICKED = 0,
        DESTROYED = 1
    };

    ~TQGroup() override;
    TQGroup(const TQGroup&) = delete;
    TQGroup& operator=(const TQGroup&) = delete;

    // Never changes.
    const std::string& groupId() const;
    std::string groupSubject() const;
    std::string groupDescription() const;
    std::string groupOwner() const;
    const TQGroupSetting* groupSetting() const;
    // As the service counts them, the owner included.
    int groupMembersCount() const;
    bool isPushEnabled() const;
    bool isMessageBlocked() const;
    // A group's list leaves the owner out.
    const std::vector<std::string>* groupMembers() const;
    const std::vector<std::string>* groupBans() const;

private:
    friend class TQGroupPrivate;

    explicit TQGroup(const std::string& id);

    std::unique_ptr<TQGroupPrivate> mPrivate;
};

}  // namespace quorlin

#endif
