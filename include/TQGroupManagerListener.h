/*
 * Declares the callbacks the library uses to report group events to the application: invitations,
 * their acceptance or decline, join applications and their outcome, leaving a group, and a
 * refreshed list of the user's groups. Each handler is virtual with an empty body, so a subclass
 * overrides only the events it cares about. Listeners are plain copyable objects.
 */
#ifndef QUORLIN_TQGROUPMANAGERLISTENER_H
#define QUORLIN_TQGROUPMANAGERLISTENER_H

#include <memory>
#include <string>
#include <vector>

#include "QuorlinExport.h"
#include "TQGroup.h"

namespace quorlin {

// Group events; every slot is optional and does nothing by default.
class QUORLIN_API TQGroupManagerListener {
public:
    TQGroupManagerListener() = default;
    TQGroupManagerListener(const TQGroupManagerListener&) = default;
    TQGroupManagerListener& operator=(const TQGroupManagerListener&) = default;
    // Virtual so that deleting a subclass through this base type runs the subclass's destructor.
    virtual ~TQGroupManagerListener();

    // The inviting group arrives as an id taken by value, not as a TQGroup like most other events.
    virtual void onReceiveInviteFromGroup(std::string /*groupId*/, const std::string& /*inviter*/,
                                          const std::string& /*message*/) {}
    virtual void onReceiveInviteAcceptionFromGroup(std::shared_ptr<TQGroup> /*group*/,
                                                   const std::string& /*invitee*/) {}
    virtual void onReceiveInviteDeclineFromGroup(std::shared_ptr<TQGroup> /*group*/,
                                                 const std::string& /*invitee*/,
                                                 const std::string& /*reason*/) {}
    virtual void onAutoAcceptInvitationFromGroup(std::shared_ptr<TQGroup> /*group*/,
                                                 const std::string& /*inviter*/,
                                                 const std::string& /*message*/) {}
    virtual void onLeaveGroup(std::shared_ptr<TQGroup> /*group*/,
                              TQGroup::TQGroupLeaveReason /*reason*/) {}
    virtual void onReceiveJoinGroupApplication(std::shared_ptr<TQGroup> /*group*/,
                                               const std::string& /*applicant*/,
                                               const std::string& /*reason*/) {}
    virtual void onReceiveAcceptionFromGroup(std::shared_ptr<TQGroup> /*group*/) {}
    // A rejection carries only the group id and a reason, with no TQGroup object.
    virtual void onReceiveRejectionFromGroup(const std::string& /*groupId*/,
                                             const std::string& /*reason*/) {}
    // The whole group list arrives in one call as a const reference.
    virtual void onUpdateMyGroupList(const std::vector<std::shared_ptr<TQGroup>>& /*groups*/) {}
};

}  // namespace quorlin

#endif
