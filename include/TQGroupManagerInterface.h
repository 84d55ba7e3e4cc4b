#ifndef QUORLIN_TQGROUPMANAGERINTERFACE_H
#define QUORLIN_TQGROUPMANAGERINTERFACE_H

#include <memory>
#include <string>
#include <vector>

#include "QuorlinExport.h"
#include "TQCursorResult.h"
#include "TQError.h"
#include "TQGroup.h"
#include "TQGroupManagerListener.h"
#include "TQGroupSetting.h"

namespace quorlin {

// What the client hands out as its group manager: the user's groups, the
// public groups, the group operations and the listeners of group events.
//
// Every operation is synchronous and reports through its TQError argument
// (an empty description: the text comes from the code table). Operations
// that look a group up return it at every exit after the lookup, also on
// failure; checks that pass leave the error untouched. Listener calls come
// on the library's callback thread.
class QUORLIN_API TQGroupManagerInterface {
public:
    TQGroupManagerInterface() = default;
    TQGroupManagerInterface(const TQGroupManagerInterface&) = default;
    TQGroupManagerInterface& operator=(const TQGroupManagerInterface&) = default;
    virtual ~TQGroupManagerInterface();

    // ---- Listeners (not owned; each added once).
    virtual void addListener(TQGroupManagerListener* listener) = 0;
    virtual void removeListener(TQGroupManagerListener* listener) = 0;
    virtual void clearListeners() = 0;

    // ---- The user's groups and the public ones.
    // The one object of the id while anybody holds it.
    virtual std::shared_ptr<TQGroup> groupWithId(const std::string& groupId) = 0;
    // The groups the user is in: from the database until a listing or a
    // load filled them.
    virtual std::vector<std::shared_ptr<TQGroup>> allMyGroups(TQError& error) = 0;
    virtual std::vector<std::shared_ptr<TQGroup>> loadAllMyGroupsFromDB() = 0;
    // Replaces the user's groups with the service's list.
    virtual std::vector<std::shared_ptr<TQGroup>> fetchAllMyGroups(TQError& error) = 0;
    // One page of public groups (a page size of 0 or below: the whole list,
    // and the cursor is not sent).
    virtual TQCursorResult fetchPublicGroupsWithCursor(const std::string& cursor, int pageSize,
                                                       TQError& error) = 0;

    // ---- Operations.
    virtual std::shared_ptr<TQGroup> createGroup(const std::string& subject, const std::string& description,
                                                 const std::string& welcomeMessage, const TQGroupSetting& setting,
                                                 const std::vector<std::string>& members, TQError& error) = 0;
    virtual std::shared_ptr<TQGroup> joinPublicGroup(const std::string& groupId, TQError& error) = 0;
    // An open group is joined; a group that approves applicants gets the
    // application (the nick name is not sent) and is not stored.
    virtual std::shared_ptr<TQGroup> applyJoinPublicGroup(const std::string& groupId, const std::string& nickName,
                                                          const std::string& message, TQError& error) = 0;
    virtual std::shared_ptr<TQGroup> leaveGroup(const std::string& groupId, TQError& error) = 0;
    virtual std::shared_ptr<TQGroup> destroyGroup(const std::string& groupId, TQError& error) = 0;
    virtual std::shared_ptr<TQGroup> addGroupMembers(const std::string& groupId,
                                                     const std::vector<std::string>& members,
                                                     const std::string& welcomeMessage, TQError& error) = 0;
    virtual std::shared_ptr<TQGroup> removeGroupMembers(const std::string& groupId,
                                                        const std::vector<std::string>& members, TQError& error) = 0;
    // The reason is not sent.
    virtual std::shared_ptr<TQGroup> blockGroupMembers(const std::string& groupId,
                                                       const std::vector<std::string>& members, TQError& error,
                                                       const std::string& reason) = 0;
    virtual std::shared_ptr<TQGroup> unblockGroupMembers(const std::string& groupId,
                                                         const std::vector<std::string>& members, TQError& error) = 0;
    virtual std::shared_ptr<TQGroup> changeGroupSubject(const std::string& groupId, const std::string& subject,
                                                        TQError& error) = 0;
    virtual std::shared_ptr<TQGroup> changeGroupDescription(const std::string& groupId,
                                                            const std::string& description, TQError& error) = 0;
    // Any group, not only the user's.
    virtual std::shared_ptr<TQGroup> fetchGroupSpecification(const std::string& groupId, TQError& error,
                                                             bool fetchMembers = true) = 0;
    // The group's banned list (its last known one after a failure), or null.
    virtual const std::vector<std::string>* fetchGroupBans(const std::string& groupId, TQError& error) = 0;
    virtual std::shared_ptr<TQGroup> searchPublicGroup(const std::string& groupId, TQError& error) = 0;
    virtual std::shared_ptr<TQGroup> blockGroupMessage(const std::string& groupId, TQError& error) = 0;
    virtual std::shared_ptr<TQGroup> unblockGroupMessage(const std::string& groupId, TQError& error) = 0;
    virtual std::shared_ptr<TQGroup> acceptJoinGroupApplication(const std::string& groupId,
                                                                const std::string& applicant, TQError& error) = 0;
    virtual std::shared_ptr<TQGroup> declineJoinGroupApplication(const std::string& groupId,
                                                                 const std::string& applicant,
                                                                 const std::string& reason, TQError& error) = 0;
    virtual std::shared_ptr<TQGroup> acceptInvitationFromGroup(const std::string& groupId,
                                                               const std::string& inviter, TQError& error) = 0;
    virtual void declineInvitationFromGroup(const std::string& groupId, const std::string& inviter,
                                            const std::string& reason, TQError& error) = 0;
};

}  // namespace quorlin

#endif
