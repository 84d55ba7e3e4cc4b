#ifndef QUORLIN_SOCIAL_TQGROUPMANAGER_H
#define QUORLIN_SOCIAL_TQGROUPMANAGER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TQCallback.h"
#include "TQConnectionListener.h"
#include "TQCursorResult.h"
#include "TQError.h"
#include "TQGroup.h"
#include "TQGroupManagerInterface.h"
#include "TQGroupManagerListener.h"
#include "chat/TQConversationRemover.h"
#include "chat/TQGroupLookup.h"
#include "client/TQConfigManager.h"
#include "client/TQLogin.h"
#include "client/TQManagerBase.h"
#include "client/TQManagerContext.h"
#include "client/TQSessionManager.h"
#include "foundation/TQJson.h"
#include "foundation/TQListenerList.h"
#include "foundation/TQTaskQueue.h"
#include "protocol/Handlers.h"
#include "store/TQDatabase.h"
#include "tqstl"

namespace quorlin {

class TQGroupService;
class TQRestCall;

namespace protocol {
class ChatClient;
class MUCBody;
}  // namespace protocol

// The group manager: the user's groups in memory and in the database, one
// TQGroup object per group id, the REST listings of the user's groups and
// of the public groups, the group operations, the service's group events
// and the application's group listeners.
//
// Threads:
//   the caller's thread     every interface operation (they block on REST
//                           calls and on the group's keyed result waits);
//   the connection worker   handleMucEvent, which copies the event and
//                           posts it to "GroupEventQueue" (a bounded
//                           backlog: beyond it events are dropped);
//   "GroupEventQueue" (one) the events in arrival order, with their REST
//                           reads of groups not among the user's;
//   "GroupTaskQueue" (one)  the automatic accept of invitations: its
//                           connection check and result wait never hold the
//                           callback worker or the receiving thread;
//   "CallbackTaskQueue"     every listener call, in posting order.
//
// Logins: every operation, listing and store read takes the login it belongs
// to when it begins (the context's), every event the login of the
// connection it came on, and each carries it: its REST transfers end
// (USER_NOT_LOGIN) once the login ended, its waits are ended by the logout,
// its queued tasks and listener calls run only while the login is still told,
// and its changes of the user's groups, rows and objects land only inside a
// scope of the login, which the logout waits for before it forgets them.
// Nothing of an ended login reaches the next one.
//
// Listener calls: the listeners are walked as a copy, in set order, with no
// lock held; each entry has a guard, so once removeListener (or
// clearListeners) returns no call to that listener runs on another thread.
//
// Locks: each map has its own recursive mutex, held only for its own steps;
// the database, the chat manager, the groups' operations and the listeners
// are called with none held.
class TQGroupManager : public TQGroupManagerInterface,
                       public TQManagerBase,
                       public protocol::MucEventHandler,
                       public TQConnectionListener,
                       public TQGroupLookup {
public:
    // The connection, the details reads and the MUC waits are bounded where
    // they are taken; this is the REST listings' time-out.
    // The joined-group listing (detailed: setting, owner, name and
    // description) or the public-group listing (the name only) as the
    // service sends it; the reader is also driven on its own by a fuzz
    // target. Each element with a non-empty string "groupid" is filled into
    // the group groupWithId gives for that id. count: the elements of
    // "data"; cursor: the reply's, when it has one. False with
    // SERVER_UNKNOWN_ERROR for a reply of another shape.
    using GroupFactory = std::function<std::shared_ptr<TQGroup>(const std::string&)>;
    static bool readGroupListing(const std::string& body, bool detailed, const GroupFactory& groupWithId,
                                 std::vector<std::shared_ptr<TQGroup>>& groups, std::string& cursor, int& count,
                                 TQError& error);

    // The service's events waiting for "GroupEventQueue", the one being
    // handled included, are bounded by count and by the bytes of their
    // texts (a details read may hold each one a while): an event beyond
    // either bound is dropped, so the receiving thread never waits and
    // memory never grows with the service's rate, and the count dropped is
    // logged once events are taken again.
    static constexpr std::size_t kMaxQueuedEvents = 1000;
    static constexpr std::size_t kMaxQueuedEventBytes = 4u << 20;
    struct EventBacklog {
        std::size_t events = 0;
        std::size_t bytes = 0;
    };
    // What waits for the event worker now.
    EventBacklog eventBacklog() const;

    // Registers itself as the protocol client's MUC event handler. The
    // caller makes it a connection listener of the session's connection.
    // conversations (the chat manager; not owned, may be null) removes the
    // conversations of groups the user no longer has.
    TQGroupManager(std::shared_ptr<TQManagerContext> context, TQConversationRemover* conversations);
    // Unregisters from the protocol client, stops "GroupEventQueue",
    // releases the waiting operations, stops "GroupTaskQueue", then lets the
    // members go. The client logs out first: the login's reads and waits
    // have ended by then.
    ~TQGroupManager() override;
    TQGroupManager(const TQGroupManager&) = delete;
    TQGroupManager& operator=(const TQGroupManager&) = delete;

    // ---- TQGroupManagerInterface: listeners and listings
    void addListener(TQGroupManagerListener* listener) override;
    void removeListener(TQGroupManagerListener* listener) override;
    void clearListeners() override;
    std::shared_ptr<TQGroup> groupWithId(const std::string& groupId) override;
    std::vector<std::shared_ptr<TQGroup>> allMyGroups(TQError& error) override;
    std::vector<std::shared_ptr<TQGroup>> loadAllMyGroupsFromDB() override;
    std::vector<std::shared_ptr<TQGroup>> fetchAllMyGroups(TQError& error) override;
    TQCursorResult fetchPublicGroupsWithCursor(const std::string& cursor, int pageSize, TQError& error) override;

    // ---- TQGroupManagerInterface: operations
    std::shared_ptr<TQGroup> createGroup(const std::string& subject, const std::string& description,
                                         const std::string& welcomeMessage, const TQGroupSetting& setting,
                                         const std::vector<std::string>& members, TQError& error) override;
    std::shared_ptr<TQGroup> joinPublicGroup(const std::string& groupId, TQError& error) override;
    std::shared_ptr<TQGroup> applyJoinPublicGroup(const std::string& groupId, const std::string& nickName,
                                                  const std::string& message, TQError& error) override;
    std::shared_ptr<TQGroup> leaveGroup(const std::string& groupId, TQError& error) override;
    std::shared_ptr<TQGroup> destroyGroup(const std::string& groupId, TQError& error) override;
    std::shared_ptr<TQGroup> addGroupMembers(const std::string& groupId, const std::vector<std::string>& members,
                                             const std::string& welcomeMessage, TQError& error) override;
    std::shared_ptr<TQGroup> removeGroupMembers(const std::string& groupId, const std::vector<std::string>& members,
                                                TQError& error) override;
    std::shared_ptr<TQGroup> blockGroupMembers(const std::string& groupId, const std::vector<std::string>& members,
                                               TQError& error, const std::string& reason) override;
    std::shared_ptr<TQGroup> unblockGroupMembers(const std::string& groupId, const std::vector<std::string>& members,
                                                 TQError& error) override;
    std::shared_ptr<TQGroup> changeGroupSubject(const std::string& groupId, const std::string& subject,
                                                TQError& error) override;
    std::shared_ptr<TQGroup> changeGroupDescription(const std::string& groupId, const std::string& description,
                                                    TQError& error) override;
    std::shared_ptr<TQGroup> fetchGroupSpecification(const std::string& groupId, TQError& error,
                                                     bool fetchMembers = true) override;
    const std::vector<std::string>* fetchGroupBans(const std::string& groupId, TQError& error) override;
    std::shared_ptr<TQGroup> searchPublicGroup(const std::string& groupId, TQError& error) override;
    std::shared_ptr<TQGroup> blockGroupMessage(const std::string& groupId, TQError& error) override;
    std::shared_ptr<TQGroup> unblockGroupMessage(const std::string& groupId, TQError& error) override;
    std::shared_ptr<TQGroup> acceptJoinGroupApplication(const std::string& groupId, const std::string& applicant,
                                                        TQError& error) override;
    std::shared_ptr<TQGroup> declineJoinGroupApplication(const std::string& groupId, const std::string& applicant,
                                                         const std::string& reason, TQError& error) override;
    std::shared_ptr<TQGroup> acceptInvitationFromGroup(const std::string& groupId, const std::string& inviter,
                                                       TQError& error) override;
    void declineInvitationFromGroup(const std::string& groupId, const std::string& inviter,
                                    const std::string& reason, TQError& error) override;

    // ---- The user's group set (also used by the chat manager's receive side)
    // The entry of exactly that id, or null.
    std::shared_ptr<TQGroup> myGroupById(const std::string& groupId);
    // Enters the group (an entry of its id stays), writes its row and posts
    // onUpdateMyGroupList, for the login an operation starting now belongs
    // to. Nothing for null or without a login.
    void saveMyGroup(const std::shared_ptr<TQGroup>& group);
    // The same for login: false, and nothing done, once it ended.
    bool saveMyGroup(const TQLoginRef& login, const std::shared_ptr<TQGroup>& group) override;
    // TQGroupLookup: the details read with members, for login.
    std::shared_ptr<TQGroup> lookupGroup(const TQLoginRef& login, const std::string& groupId,
                                         TQError& error) override;
    // Drops the user's group, its row (the conversation row stays) and, when
    // configured, its conversation with the messages, then posts the list;
    // for an id not among the user's only the conversation goes. Nothing
    // without a login.
    void removeMyGroup(const std::string& groupId);
    // A successful listing: the user's groups become these; a group no
    // longer listed loses its row and conversation row and, when
    // configured, its conversation (the messages stay). False, and nothing
    // changed, without a login.
    bool replaceMyGroups(const std::vector<std::shared_ptr<TQGroup>>& groups);
    // The names in order without the own user name and without repeats.
    std::vector<std::string> filterMembers(const std::vector<std::string>& members) const;

    // ---- TQManagerBase
    void onLogin() override;
    // The login ended: the operations waiting for the service end with
    // USER_NOT_LOGIN. Does not block.
    void onLoginEnding() override;
    // Forgets the user's groups and the cached objects and detaches the
    // live objects; events and automatic accepts of the ended login still
    // queued do nothing; listeners stay. Called once every scope of the
    // ended login has closed.
    void onLogout() override;

    // ---- The service's group events (copied on the connection worker,
    // handled in order on "GroupEventQueue")
    void handleMucEvent(protocol::MUCBody* body) override;

    // ---- TQConnectionListener
    void onConnect() override;
    // Every group operation waiting for a result ends with the error's code
    // (SERVER_NOT_REACHABLE for none or NO_ERROR).
    void onDisconnect(std::shared_ptr<TQError> error) override;

private:
    using GroupMap = TQMap<std::string, std::shared_ptr<TQGroup>>;
    using Listeners = TQListenerList<TQGroupManagerListener>;

    // Posts a round of call over the listeners to the callback worker; it
    // runs only while login is still told.
    void postToListeners(const TQLoginRef& login, std::function<void(TQGroupManagerListener&)> call);
    // Posts onUpdateMyGroupList with the user's groups as they are now.
    void notifyUpdateMyGroupList(const TQLoginRef& login);

    std::string ownUserName() const;
    bool isOwner(const std::shared_ptr<TQGroup>& group) const;
    // Whether the chat configuration asks for a left group's conversation
    // to go (also when there is none).
    bool removesConversations() const;
    void removeConversation(const std::string& groupId, bool removeMessages);
    // The next id of a created group: the time in ms, or the last one + 1.
    std::string nextCreatedGroupId();

    // ---- Changes of the user's groups, each inside a scope of its login
    // (false, and nothing done, once the login ended). The steps without a
    // login of their own run inside one the caller holds.
    // Gives the group its MUC session on the current protocol client: the
    // logout's teardown, which follows every scope, detaches it again.
    bool attachMuc(const TQLoginRef& login, const std::shared_ptr<TQGroup>& group);
    void attach(const std::shared_ptr<TQGroup>& group);
    // attachMuc and saveMyGroup in one scope.
    bool adoptGroup(const TQLoginRef& login, const std::shared_ptr<TQGroup>& group);
    void enterMyGroup(const TQLoginRef& login, const std::shared_ptr<TQGroup>& group);
    bool removeMyGroup(const TQLoginRef& login, const std::string& groupId);
    void replaceMyGroupsInScope(const TQLoginRef& login, const std::vector<std::shared_ptr<TQGroup>>& groups);
    // Rewrites the group's row.
    bool updateRow(const TQLoginRef& login, const std::shared_ptr<TQGroup>& group);
    // An operation's code once its effect is in the group's row: a success
    // whose login ended before the row was written gives USER_NOT_LOGIN.
    int storeEffect(const TQLoginRef& login, const std::shared_ptr<TQGroup>& group, int code);
    // The user's groups: from memory once read, else from the store (filling
    // the memory and the object cache).
    std::vector<std::shared_ptr<TQGroup>> myGroupsOf(const TQLoginRef& login);
    std::vector<std::shared_ptr<TQGroup>> loadMyGroups(const TQLoginRef& login);

    // Ends the waits of the groups (not the chat rooms) with an operation
    // waiting for the service: they are detached, and end with
    // USER_NOT_LOGIN.
    void detachBusyGroups();
    // The same for every group object handed out, which is forgotten.
    void detachAllGroups();

    // Runs the group's service operation, the group attached and marked
    // busy in the context meanwhile; returns its code.
    int sendOperation(const TQLoginRef& login, const std::shared_ptr<TQGroup>& group,
                      const std::function<int(TQGroupService&)>& operation);
    // The opening checks of an operation on one of the user's groups, in
    // order: login (USER_NOT_LOGIN), id (GROUP_INVALID_ID), lookup,
    // connection, membership (notMine). False when one fails, with group the
    // one to return (the looked-up group after a failed connection check,
    // else null).
    bool openMyGroup(const std::string& groupId, TQError& error, int notMine, TQLoginRef& login,
                     std::shared_ptr<TQGroup>& group);
    // The same for an application's answer: login, connection, id, lookup,
    // membership (GROUP_PERMISSION_DENIED), applicant (INVALID_USER_NAME;
    // the group is returned).
    bool openApplication(const std::string& groupId, const std::string& applicant, TQError& error,
                         TQLoginRef& login, std::shared_ptr<TQGroup>& group);
    // The owner read when unknown: NO_ERROR, or the fetch's code.
    int ensureOwnerKnown(const TQLoginRef& login, const std::shared_ptr<TQGroup>& group);
    // ensureOwnerKnown, then GROUP_PERMISSION_DENIED unless the user's
    // ownership is mustOwn; false with the code set when either fails.
    bool hasOwnership(const TQLoginRef& login, const std::shared_ptr<TQGroup>& group, bool mustOwn,
                      TQError& error);
    // Shared form of leaving and destroying.
    std::shared_ptr<TQGroup> leaveOrDestroy(const std::string& groupId, TQError& error, bool destroy);
    // The details read, and SERVER_UNKNOWN_ERROR when it named another
    // group (no setting).
    int fetchSettingOf(const TQLoginRef& login, const std::shared_ptr<TQGroup>& group);
    // fetchGroupSpecification past its login check.
    std::shared_ptr<TQGroup> readDetails(const TQLoginRef& login, const std::string& groupId, TQError& error,
                                         bool fetchMembers);
    // acceptInvitationFromGroup past its id and login checks.
    std::shared_ptr<TQGroup> acceptInvitation(const TQLoginRef& login, const std::string& groupId,
                                              const std::string& inviter, TQError& error);
    // Shared form of the member operations (kick, ban, allow).
    using MemberOperation = std::function<int(TQGroupService&, const std::vector<std::string>&)>;
    std::shared_ptr<TQGroup> changeMembers(const std::string& groupId, const std::vector<std::string>& members,
                                           TQError& error, const MemberOperation& send);
    // Shared form of the join and the application.
    std::shared_ptr<TQGroup> joinOrApply(const std::string& groupId, const std::string* message, TQError& error);
    // Shared form of the owner's single-value updates.
    std::shared_ptr<TQGroup> changeText(const std::string& groupId, const std::string& text, TQError& error,
                                        bool isSubject);
    // Shared form of message blocking.
    std::shared_ptr<TQGroup> changeMessageBlock(const std::string& groupId, TQError& error, bool block);
    // One listing call, aborted once login ends; the status, or -1 with
    // the error set. For the user's own groups (ownGroups), -2 with
    // USER_NOT_LOGIN once the login ended, whatever the reply.
    int performListing(const TQLoginRef& login, TQRestCall& call, std::string& body, TQError& error,
                       bool ownGroups);

    // An event as the receiving thread copied it.
    struct GroupEvent {
        std::string groupId;
        std::string actor;
        std::string reason;
        std::string own;  // the user name when it came
        int operation = 0;
        bool failed = false;    // it has a status with an error code
        bool namesOwn = false;  // the user is among its targets
    };
    // On the event worker, for the login of the connection it came on.
    void handleGroupEvent(const GroupEvent& event, const TQLoginRef& login);
    // The count and bytes of the events posted to the event worker whose
    // tasks have not gone yet (see kMaxQueuedEvents).
    class EventBudget;

    // Event steps.
    void leaveAndNotify(const TQLoginRef& login, const std::shared_ptr<TQGroup>& group,
                        TQGroup::TQGroupLeaveReason reason);
    void handleJoinApplication(const TQLoginRef& login, const std::string& groupId, const std::string& applicant,
                               const std::string& reason);
    void handleApplicationAccepted(const TQLoginRef& login, const std::string& groupId);
    void acceptInvitationAndNotify(const TQLoginRef& login, const std::string& groupId, const std::string& inviter,
                                   const std::string& reason);
    void handleInvitationAccepted(const TQLoginRef& login, const std::string& groupId, const std::string& invitee);
    void handleDirectJoined(const TQLoginRef& login, const std::string& groupId, const std::string& inviter,
                            const std::string& reason);

    // Registered listeners, called in the order of their addresses. Shared
    // with the posted rounds, which never reach this manager.
    const std::shared_ptr<Listeners> mGroupListeners;
    GroupMap mMyGroups;
    TQMap<std::string, std::weak_ptr<TQGroup>> mGroupObjects;
    std::size_t mGroupObjectsSwept = 0;  // under mGroupObjects' lock
    const std::shared_ptr<TQManagerContext> mContext;
    std::shared_ptr<TQConfigManager> mConfigManager;
    std::shared_ptr<TQSessionManager> mSessionManager;
    protocol::ChatClient* mChatClient;
    std::shared_ptr<TQDatabase> mDatabase;
    TQConversationRemover* mConversations;
    const std::string mChatDomain;
    std::atomic<bool> myGroupsLoaded{false};
    std::atomic<long long> mLastCreatedId{0};
    // "GroupTaskQueue": the automatic accepts.
    std::shared_ptr<TQTaskQueue::TQTaskQueueThread> mGroupQueue;
    // Shared with the event tasks, which give their share back as they go.
    const std::shared_ptr<EventBudget> mEventBudget;
    // "GroupEventQueue": the service's group events, in arrival order. A
    // logout leaves its tasks to their login, without waiting for a running
    // read, which its login's end cuts off.
    std::shared_ptr<TQTaskQueue::TQTaskQueueThread> mEventQueue;
};

}  // namespace quorlin

#endif
