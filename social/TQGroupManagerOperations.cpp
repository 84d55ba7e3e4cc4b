// The group manager's operations: the local checks in their order, then one
// request through the group's service, then the stored effect.
#include <algorithm>
#include <utility>

#include "foundation/TQCollector.h"
#include "foundation/TQUtils.h"
#include "social/TQGroupManager.h"
#include "social/TQGroupService.h"
#include "store/TQGroupPrivate.h"

namespace quorlin {

namespace {

// Sets the code with an empty text. Callers also pass an operation's result through unchanged,
// NO_ERROR included, so on success the error ends up holding NO_ERROR.
void fail(TQError& error, int code) { error.setErrorCode(code, ""); }

using Names = std::vector<std::string>;

// A group's style, capacity and size, read together under its lock.
struct Capacity {
    bool known = false;
    // These defaults stand when the group has no setting: it counts as private, and with max 0
    // every count of zero or more passes the max <= count test, so the group counts as full.
    TQGroupSetting::TQGroupStyle style = TQGroupSetting::PRIVATE_OWNER_INVITE;
    int max = 0;
    int count = 0;
};

// Style, maximum and member count come from one locked read, so they describe one state of the
// group. The count is read even when there is no setting.
Capacity capacityOf(const TQGroup& group) {
    const TQGroupPrivate::Locked fields = TQGroupPrivate::of(group).locked();
    Capacity capacity;
    if (const TQGroupSetting* setting = fields->setting.get()) {
        capacity.known = true;
        capacity.style = setting->style();
        capacity.max = setting->maxUserCount();
    }
    capacity.count = fields->memberCount;
    return capacity;
}

}  // namespace

// ---- Shared steps

std::string TQGroupManager::nextCreatedGroupId() {
    // Two creations in one millisecond would name one group.
    const long long now = getCurrentTimeMs();
    // Lock-free: if another creation stores a value between the load and the exchange,
    // compare_exchange_weak refreshes last and the loop picks again (it may also fail spuriously,
    // hence the loop). Example: last 4000 and two calls at now 5000; the first stores 5000, the
    // second sees last 5000 and stores 5001.
    long long last = mLastCreatedId.load();
    long long next = 0;
    do {
        next = now > last ? now : last + 1;
    } while (!mLastCreatedId.compare_exchange_weak(last, next));
    return std::to_string(next);
}

int TQGroupManager::sendOperation(const TQLoginRef& login, const std::shared_ptr<TQGroup>& group,
                                  const std::function<int(TQGroupService&)>& operation) {
    // The busy mark below points at data through an aliasing shared_ptr that shares the group's
    // ownership, so the group object stays alive as long as it is marked.
    TQGroupPrivate& data = TQGroupPrivate::of(*group);
    // Busy while the request waits, so that a dropped connection or the end
    // of the login can end it; marked before the attach, so that an end of
    // the login after it finds the group.
    const auto busy = mContext->busy().mark(std::shared_ptr<TQGroupPrivate>(group, &data));
    // A login that ended since the checks attaches nothing again.
    if (!attachMuc(login, group)) return TQError::USER_NOT_LOGIN;
    // The mark is released only when this function returns, so the request runs its whole wait
    // while marked busy; its code is returned as is.
    return operation(TQGroupService::of(data));
}

bool TQGroupManager::openMyGroup(const std::string& groupId, TQError& error, int notMine, TQLoginRef& login,
                                 std::shared_ptr<TQGroup>& group) {
    // Cleared first, so a check that fails before the lookup hands the caller a null group to
    // return.
    group.reset();
    login = mContext->loginForCall(error);
    if (!login) return false;
    if (groupId.empty()) {
        fail(error, TQError::GROUP_INVALID_ID);
        return false;
    }
    // Looked up before the connection check. When that check fails, group is already set and the
    // caller returns it; fetchGroupBans uses this to give its last known list.
    group = myGroupById(groupId);
    if (!mContext->connection().checkConnection(error)) return false;
    // Membership is judged only once connected. notMine lets each caller choose the code:
    // GROUP_NOT_JOINED for leaving or destroying, GROUP_PERMISSION_DENIED for the others.
    if (group) return true;
    fail(error, notMine);
    return false;
}

bool TQGroupManager::openApplication(const std::string& groupId, const std::string& applicant, TQError& error,
                                     TQLoginRef& login, std::shared_ptr<TQGroup>& group) {
    group.reset();
    login = mContext->loginForCall(error);
    // Unlike openMyGroup, the connection is checked before the id, and a failed connection check
    // leaves group null.
    if (!login || !mContext->connection().checkConnection(error)) return false;
    if (groupId.empty()) {
        fail(error, TQError::GROUP_INVALID_ID);
        return false;
    }
    group = myGroupById(groupId);
    if (!group) {
        fail(error, TQError::GROUP_PERMISSION_DENIED);
        return false;
    }
    // An empty applicant fails after the lookup, so the caller still returns the user's group
    // along with INVALID_USER_NAME.
    if (!applicant.empty()) return true;
    fail(error, TQError::INVALID_USER_NAME);
    return false;
}

bool TQGroupManager::hasOwnership(const TQLoginRef& login, const std::shared_ptr<TQGroup>& group, bool mustOwn,
                                  TQError& error) {
    int code = ensureOwnerKnown(login, group);
    // mustOwn picks the side. Destroying, changing members, texts or bans needs true; leaving and
    // message blocking need false. Example: an owner calling leaveGroup gets
    // GROUP_PERMISSION_DENIED.
    if (code == TQError::NO_ERROR && isOwner(group) != mustOwn) code = TQError::GROUP_PERMISSION_DENIED;
    if (code == TQError::NO_ERROR) return true;
    fail(error, code);
    return false;
}

int TQGroupManager::ensureOwnerKnown(const TQLoginRef& login, const std::shared_ptr<TQGroup>& group) {
    // A known owner costs no request. Otherwise the details read runs without members, and its
    // code is returned.
    if (!group->groupOwner().empty()) return TQError::NO_ERROR;
    return TQGroupService::of(*group).fetchGroupSpecification(mConfigManager, false, login);
}

int TQGroupManager::fetchSettingOf(const TQLoginRef& login, const std::shared_ptr<TQGroup>& group) {
    // Always a fresh read without members, even when a setting is already cached.
    const int code = TQGroupService::of(*group).fetchGroupSpecification(mConfigManager, false, login);
    if (code != TQError::NO_ERROR) return code;
    // A reply about another group leaves the setting unknown: no success
    // without it.
    return group->groupSetting() ? TQError::NO_ERROR : TQError::SERVER_UNKNOWN_ERROR;
}

// ---- Creating, joining, leaving

std::shared_ptr<TQGroup> TQGroupManager::createGroup(const std::string& subject, const std::string& description,
                                                     const std::string& welcomeMessage, const TQGroupSetting& setting,
                                                     const Names& members, TQError& error) {
    const TQCallGuard::Call call(mContext->calls());
    const TQLoginRef login = mContext->loginForCall(error);
    if (!login) return nullptr;
    if (!mContext->connection().checkConnection(error)) return nullptr;
    // The id is made locally, so groupWithId gives a new object for it; it becomes one of the
    // user's groups only once saved below.
    std::shared_ptr<TQGroup> group = groupWithId(nextCreatedGroupId());
    const std::string owner = ownUserName();
    // The owner is set before the request, so the group already names the user as owner when it is
    // saved.
    TQGroupPrivate::of(*group).locked()->owner = owner;
    // The user's own name and repeated names are dropped before sending.
    const Names names = filterMembers(members);
    int code = sendOperation(login, group, [&](TQGroupService& data) {
        return data.create(subject, description, setting, names, welcomeMessage);
    });
    // A creation counts only once the group is saved; a login that ended meanwhile turns the
    // success into USER_NOT_LOGIN and a null result.
    if (code == TQError::NO_ERROR && !saveMyGroup(login, group)) code = TQError::USER_NOT_LOGIN;
    if (code != TQError::NO_ERROR) {
        fail(error, code);
        return nullptr;
    }
    return group;
}

// message null means a direct join; non-null means an application with that text.
std::shared_ptr<TQGroup> TQGroupManager::joinOrApply(const std::string& groupId, const std::string* message,
                                                     TQError& error) {
    const TQCallGuard::Call call(mContext->calls());
    const TQLoginRef login = mContext->loginForCall(error);
    if (!login) return nullptr;
    if (!mContext->connection().checkConnection(error)) return nullptr;
    if (groupId.empty()) {
        fail(error, TQError::GROUP_INVALID_ID);
        return nullptr;
    }
    // An existing membership is returned with GROUP_ALREADY_JOINED rather than null.
    if (std::shared_ptr<TQGroup> mine = myGroupById(groupId)) {
        fail(error, TQError::GROUP_ALREADY_JOINED);
        return mine;
    }
    std::shared_ptr<TQGroup> group = groupWithId(groupId);
    // The ban list is read first; when it fails, nothing else is checked.
    int code = TQGroupService::of(*group).fetchGroupBans(mConfigManager, login);
    if (code != TQError::NO_ERROR) {
        fail(error, code);
        return nullptr;
    }
    bool banned = false;
    {
        const std::string own = ownUserName();
        const TQGroupPrivate::Locked fields = TQGroupPrivate::of(*group).locked();
        const Names* bans = fields->bans.get();
        // A group with no ban list counts as not banning the user.
        banned = bans && std::find(bans->begin(), bans->end(), own) != bans->end();
    }
    if (banned) {
        fail(error, TQError::GROUP_PERMISSION_DENIED);
        return nullptr;
    }
    code = fetchSettingOf(login, group);
    if (code != TQError::NO_ERROR) {
        fail(error, code);
        return nullptr;
    }
    const Capacity capacity = capacityOf(*group);
    const TQGroupSetting::TQGroupStyle style = capacity.style;
    // Example: max 200 with 200 members is full; so is a group whose setting stayed unknown (max
    // 0).
    const bool full = capacity.max <= capacity.count;
    const bool open = style == TQGroupSetting::PUBLIC_JOIN_OPEN;
    // The order of the checks decides the code. A join tests fullness first, an application tests
    // style first. Example: a full private group gives GROUP_MEMBERS_FULL to a join and
    // GROUP_PERMISSION_DENIED to an application.
    if (!message) {
        if (full) {
            fail(error, TQError::GROUP_MEMBERS_FULL);
            return nullptr;
        }
        if (!open) {
            fail(error, TQError::GROUP_PERMISSION_DENIED);
            return nullptr;
        }
    } else {
        // An application is accepted for open and approval groups alike.
        if (!open && style != TQGroupSetting::PUBLIC_JOIN_APPROVAL) {
            fail(error, TQError::GROUP_PERMISSION_DENIED);
            return nullptr;
        }
        if (full) {
            fail(error, TQError::GROUP_MEMBERS_FULL);
            return nullptr;
        }
    }
    code = sendOperation(login, group, [&](TQGroupService& target) {
        // An open group is joined directly even through applyJoinPublicGroup; the message is sent
        // only to approval groups.
        return open ? target.join() : target.applyToJoin(*message);
    });
    // An application stores nothing: the group becomes the user's once accepted.
    if (code == TQError::NO_ERROR && open && !saveMyGroup(login, group)) code = TQError::USER_NOT_LOGIN;
    // Set in every case, so on success error holds NO_ERROR.
    fail(error, code);
    return code == TQError::NO_ERROR ? group : nullptr;
}

std::shared_ptr<TQGroup> TQGroupManager::joinPublicGroup(const std::string& groupId, TQError& error) {
    return joinOrApply(groupId, nullptr, error);
}

std::shared_ptr<TQGroup> TQGroupManager::applyJoinPublicGroup(const std::string& groupId,
                                                              const std::string& /*nickName*/,
                                                              const std::string& message, TQError& error) {
    return joinOrApply(groupId, &message, error);
}

std::shared_ptr<TQGroup> TQGroupManager::leaveOrDestroy(const std::string& groupId, TQError& error, bool destroy) {
    const TQCallGuard::Call call(mContext->calls());
    TQLoginRef login;
    std::shared_ptr<TQGroup> group;
    // On a failed check, group is null, except after a failed connection check, where it is the
    // user's group.
    if (!openMyGroup(groupId, error, TQError::GROUP_NOT_JOINED, login, group)) return group;
    // An owner may only destroy the group, a member only leave it.
    if (!hasOwnership(login, group, destroy, error)) return group;
    int code = sendOperation(login, group,
                             [destroy](TQGroupService& data) { return destroy ? data.destroy() : data.leave(); });
    // The group leaves the user's set only after the service succeeded; a login that ended
    // meanwhile gives USER_NOT_LOGIN.
    if (code == TQError::NO_ERROR && !removeMyGroup(login, groupId)) code = TQError::USER_NOT_LOGIN;
    fail(error, code);
    // The group is returned even on failure, with the code in error.
    return group;
}

std::shared_ptr<TQGroup> TQGroupManager::leaveGroup(const std::string& groupId, TQError& error) {
    return leaveOrDestroy(groupId, error, false);
}

std::shared_ptr<TQGroup> TQGroupManager::destroyGroup(const std::string& groupId, TQError& error) {
    return leaveOrDestroy(groupId, error, true);
}

// ---- Members

std::shared_ptr<TQGroup> TQGroupManager::addGroupMembers(const std::string& groupId, const Names& members,
                                                         const std::string& welcomeMessage, TQError& error) {
    const TQCallGuard::Call call(mContext->calls());
    TQLoginRef login;
    std::shared_ptr<TQGroup> group;
    // A group that is not among the user's gives GROUP_PERMISSION_DENIED here.
    if (!openMyGroup(groupId, error, TQError::GROUP_PERMISSION_DENIED, login, group)) return group;
    // A fresh setting and count are read before every invitation, so the capacity test below uses
    // the service's numbers.
    int code = fetchSettingOf(login, group);
    if (code != TQError::NO_ERROR) {
        fail(error, code);
        return group;
    }
    const Capacity capacity = capacityOf(*group);
    // In private-owner-invite and public-approval groups only the owner invites; in the other
    // styles any member may.
    if ((capacity.style == TQGroupSetting::PRIVATE_OWNER_INVITE ||
         capacity.style == TQGroupSetting::PUBLIC_JOIN_APPROVAL) &&
        !isOwner(group)) {
        fail(error, TQError::GROUP_PERMISSION_DENIED);
        return group;
    }
    const Names names = filterMembers(members);
    // Compared as unsigned numbers, before the test for nothing to send.
    const unsigned long long total =
        static_cast<unsigned long long>(static_cast<unsigned>(capacity.count)) + names.size();
    // Example: 199 members, max 200, two names: 201 > 200 gives GROUP_MEMBERS_FULL. With 200
    // members and no names the total 200 passes, and the empty test below returns.
    if (total > static_cast<unsigned>(capacity.max)) {
        fail(error, TQError::GROUP_MEMBERS_FULL);
        return group;
    }
    // Nothing to send: the group comes back with error untouched.
    if (names.empty()) return group;
    code = sendOperation(login, group,
                         [&](TQGroupService& data) { return data.inviteMembers(names, welcomeMessage); });
    // The invitation's result is reported without writing the group's row, unlike the owner's
    // other member changes.
    fail(error, code);
    return group;
}

std::shared_ptr<TQGroup> TQGroupManager::changeMembers(const std::string& groupId, const Names& members,
                                                       TQError& error, const MemberOperation& send) {
    const TQCallGuard::Call call(mContext->calls());
    TQLoginRef login;
    std::shared_ptr<TQGroup> group;
    if (!openMyGroup(groupId, error, TQError::GROUP_PERMISSION_DENIED, login, group)) return group;
    // Kicking, banning and allowing all need the user to own the group.
    if (!hasOwnership(login, group, true, error)) return group;
    const Names names = filterMembers(members);
    // An empty list after filtering sends no request and leaves error untouched.
    if (names.empty()) return group;
    // storeEffect writes the row after a success and turns a success whose login has ended into
    // USER_NOT_LOGIN.
    fail(error, storeEffect(login, group, sendOperation(login, group, [&](TQGroupService& data) {
                                return send(data, names);
                            })));
    return group;
}

std::shared_ptr<TQGroup> TQGroupManager::removeGroupMembers(const std::string& groupId, const Names& members,
                                                            TQError& error) {
    return changeMembers(groupId, members, error,
                         [](TQGroupService& data, const Names& names) { return data.kickMembers(names); });
}

std::shared_ptr<TQGroup> TQGroupManager::blockGroupMembers(const std::string& groupId, const Names& members,
                                                           TQError& error, const std::string& /*reason*/) {
    return changeMembers(groupId, members, error,
                         [](TQGroupService& data, const Names& names) { return data.banMembers(names); });
}

std::shared_ptr<TQGroup> TQGroupManager::unblockGroupMembers(const std::string& groupId, const Names& members,
                                                             TQError& error) {
    return changeMembers(groupId, members, error,
                         [](TQGroupService& data, const Names& names) { return data.allowMembers(names); });
}

// ---- Subject, description, message blocking

std::shared_ptr<TQGroup> TQGroupManager::changeText(const std::string& groupId, const std::string& text,
                                                    TQError& error, bool isSubject) {
    const TQCallGuard::Call call(mContext->calls());
    TQLoginRef login;
    std::shared_ptr<TQGroup> group;
    if (!openMyGroup(groupId, error, TQError::GROUP_PERMISSION_DENIED, login, group)) return group;
    if (!hasOwnership(login, group, true, error)) return group;
    // An unchanged value sends nothing. Example: setting the subject "Team" when it already is
    // "Team" returns the group with error untouched.
    if (text == (isSubject ? group->groupSubject() : group->groupDescription())) return group;
    fail(error, storeEffect(login, group, sendOperation(login, group, [&](TQGroupService& data) {
                                return isSubject ? data.changeSubject(text) : data.changeDescription(text);
                            })));
    return group;
}

std::shared_ptr<TQGroup> TQGroupManager::changeGroupSubject(const std::string& groupId, const std::string& subject,
                                                            TQError& error) {
    return changeText(groupId, subject, error, true);
}

std::shared_ptr<TQGroup> TQGroupManager::changeGroupDescription(const std::string& groupId,
                                                                const std::string& description, TQError& error) {
    return changeText(groupId, description, error, false);
}

std::shared_ptr<TQGroup> TQGroupManager::changeMessageBlock(const std::string& groupId, TQError& error, bool block) {
    const TQCallGuard::Call call(mContext->calls());
    TQLoginRef login;
    std::shared_ptr<TQGroup> group;
    if (!openMyGroup(groupId, error, TQError::GROUP_PERMISSION_DENIED, login, group)) return group;
    // The owner's messages are never blocked.
    if (!hasOwnership(login, group, false, error)) return group;
    // The row is rewritten after a success, as in the other owner changes.
    fail(error, storeEffect(login, group, sendOperation(login, group, [block](TQGroupService& data) {
                                return block ? data.blockMessages() : data.unblockMessages();
                            })));
    return group;
}

std::shared_ptr<TQGroup> TQGroupManager::blockGroupMessage(const std::string& groupId, TQError& error) {
    return changeMessageBlock(groupId, error, true);
}

std::shared_ptr<TQGroup> TQGroupManager::unblockGroupMessage(const std::string& groupId, TQError& error) {
    return changeMessageBlock(groupId, error, false);
}

// ---- REST reads

std::shared_ptr<TQGroup> TQGroupManager::fetchGroupSpecification(const std::string& groupId, TQError& error,
                                                                 bool fetchMembers) {
    const TQCallGuard::Call call(mContext->calls());
    const TQLoginRef login = mContext->loginForCall(error);
    // Only the login is checked here; readDetails checks the id and the network.
    if (!login) return nullptr;
    return readDetails(login, groupId, error, fetchMembers);
}

std::shared_ptr<TQGroup> TQGroupManager::lookupGroup(const TQLoginRef& login, const std::string& groupId,
                                                     TQError& error) {
    const TQCallGuard::Call call(mContext->calls());
    // The login comes from the caller, so it is tested directly: it must still be current and the
    // context not closing.
    if (mContext->closing() || !TQLogin::isCurrent(login)) {
        fail(error, TQError::USER_NOT_LOGIN);
        return nullptr;
    }
    return readDetails(login, groupId, error, true);
}

std::shared_ptr<TQGroup> TQGroupManager::readDetails(const TQLoginRef& login, const std::string& groupId,
                                                     TQError& error, bool fetchMembers) {
    // An empty id fails before any object is made.
    if (groupId.empty()) {
        fail(error, TQError::GROUP_INVALID_ID);
        return nullptr;
    }
    std::shared_ptr<TQGroup> group = groupWithId(groupId);
    // With no network state, no request is made and the cached object is returned with
    // SERVER_NOT_REACHABLE.
    if (mContext->connection().getNetState() == 0) {
        fail(error, TQError::SERVER_NOT_REACHABLE);
        return group;
    }
    // The time covers both the read and the row write, and is collected under the group's id.
    TQStopwatch stopwatch;
    stopwatch.start();
    fail(error,
         storeEffect(login, group, TQGroupService::of(*group).fetchGroupSpecification(mConfigManager, fetchMembers, login)));
    stopwatch.stop();
    TQCollector::collectSyncGroupsTime(stopwatch, groupId);
    return group;
}

const Names* TQGroupManager::fetchGroupBans(const std::string& groupId, TQError& error) {
    const TQCallGuard::Call call(mContext->calls());
    TQLoginRef login;
    std::shared_ptr<TQGroup> group;
    // A failed connection check still gives the list last known.
    if (!openMyGroup(groupId, error, TQError::GROUP_PERMISSION_DENIED, login, group))
        return group ? group->groupBans() : nullptr;
    // Only the owner may read the bans; a non-owner gets null.
    if (!hasOwnership(login, group, true, error)) return nullptr;
    fail(error, storeEffect(login, group, TQGroupService::of(*group).fetchGroupBans(mConfigManager, login)));
    // Returned whatever the read's code, so a failed read still gives the list last known.
    return group->groupBans();
}

std::shared_ptr<TQGroup> TQGroupManager::searchPublicGroup(const std::string& groupId, TQError& error) {
    const TQCallGuard::Call call(mContext->calls());
    const TQLoginRef login = mContext->loginForCall(error);
    if (!login) return nullptr;
    if (groupId.empty()) {
        fail(error, TQError::GROUP_INVALID_ID);
        return nullptr;
    }
    std::shared_ptr<TQGroup> group = groupWithId(groupId);
    // A cached setting sends no request, so the style may be the one read earlier.
    if (!group->groupSetting()) {
        const int code = fetchSettingOf(login, group);
        if (code != TQError::NO_ERROR) {
            fail(error, code);
            return nullptr;
        }
    }
    // Without a setting the group counts as private.
    const TQGroupSetting::TQGroupStyle style = capacityOf(*group).style;
    // Only the two public styles are found; any other style gives GROUP_NOT_EXIST, as though the
    // group did not exist.
    if (style == TQGroupSetting::PUBLIC_JOIN_APPROVAL || style == TQGroupSetting::PUBLIC_JOIN_OPEN) return group;
    fail(error, TQError::GROUP_NOT_EXIST);
    return nullptr;
}

// ---- Applications and invitations

std::shared_ptr<TQGroup> TQGroupManager::acceptJoinGroupApplication(const std::string& groupId,
                                                                    const std::string& applicant, TQError& error) {
    const TQCallGuard::Call call(mContext->calls());
    TQLoginRef login;
    std::shared_ptr<TQGroup> group;
    if (!openApplication(groupId, applicant, error, login, group)) return group;
    // A fresh details read precedes the owner test and the capacity test, so both use the
    // service's current values.
    int code = fetchSettingOf(login, group);
    if (code == TQError::NO_ERROR && !isOwner(group)) code = TQError::GROUP_PERMISSION_DENIED;
    if (code == TQError::NO_ERROR) {
        const Capacity capacity = capacityOf(*group);
        // The same fullness test as for joining: accepting into a group with max <= count is
        // refused.
        if (capacity.max <= capacity.count) code = TQError::GROUP_MEMBERS_FULL;
    }
    if (code != TQError::NO_ERROR) {
        fail(error, code);
        return group;
    }
    fail(error, storeEffect(login, group, sendOperation(login, group, [&](TQGroupService& data) {
                                return data.acceptApplication(applicant);
                            })));
    return group;
}

std::shared_ptr<TQGroup> TQGroupManager::declineJoinGroupApplication(const std::string& groupId,
                                                                     const std::string& applicant,
                                                                     const std::string& reason, TQError& error) {
    const TQCallGuard::Call call(mContext->calls());
    TQLoginRef login;
    std::shared_ptr<TQGroup> group;
    if (!openApplication(groupId, applicant, error, login, group)) return group;
    // Declining needs ownership but no capacity check, and the result is reported without writing
    // the row.
    if (!hasOwnership(login, group, true, error)) return group;
    fail(error, sendOperation(login, group,
                              [&](TQGroupService& data) { return data.declineApplication(applicant, reason); }));
    return group;
}

std::shared_ptr<TQGroup> TQGroupManager::acceptInvitationFromGroup(const std::string& groupId,
                                                                   const std::string& inviter, TQError& error) {
    const TQCallGuard::Call call(mContext->calls());
    // Here the id is checked before the login, unlike the other operations.
    if (groupId.empty()) {
        fail(error, TQError::GROUP_INVALID_ID);
        return nullptr;
    }
    const TQLoginRef login = mContext->loginForCall(error);
    if (!login) return nullptr;
    return acceptInvitation(login, groupId, inviter, error);
}

std::shared_ptr<TQGroup> TQGroupManager::acceptInvitation(const TQLoginRef& login, const std::string& groupId,
                                                          const std::string& inviter, TQError& error) {
    if (!mContext->connection().checkConnection(error)) return nullptr;
    // A group the user already has is returned with no request and error untouched.
    if (std::shared_ptr<TQGroup> mine = myGroupById(groupId)) return mine;
    std::shared_ptr<TQGroup> group = groupWithId(groupId);
    const int code =
        sendOperation(login, group, [&](TQGroupService& data) { return data.acceptInvitation(inviter); });
    fail(error, code);
    if (code != TQError::NO_ERROR) return nullptr;
    // The details read fills the accepted group. Its code is not checked, so the group is saved
    // even when that read fails.
    TQGroupService::of(*group).fetchGroupSpecification(mConfigManager, false, login);
    // A login that ended since the accept leaves the group unsaved and gives USER_NOT_LOGIN and
    // null.
    if (saveMyGroup(login, group)) return group;
    fail(error, TQError::USER_NOT_LOGIN);
    return nullptr;
}

void TQGroupManager::declineInvitationFromGroup(const std::string& groupId, const std::string& inviter,
                                                const std::string& reason, TQError& error) {
    const TQCallGuard::Call call(mContext->calls());
    if (groupId.empty()) {
        fail(error, TQError::GROUP_INVALID_ID);
        return;
    }
    const TQLoginRef login = mContext->loginForCall(error);
    if (!login || !mContext->connection().checkConnection(error)) return;
    // An invitation to a group the user already has is refused with GROUP_PERMISSION_DENIED.
    if (myGroupById(groupId)) {
        fail(error, TQError::GROUP_PERMISSION_DENIED);
        return;
    }
    std::shared_ptr<TQGroup> group = groupWithId(groupId);
    // The decline's code is reported as is; nothing is stored, since the group never becomes the
    // user's.
    fail(error, sendOperation(login, group,
                              [&](TQGroupService& data) { return data.declineInvitation(inviter, reason); }));
}

}  // namespace quorlin
