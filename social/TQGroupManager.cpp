// The group manager's structure: listeners, the user's group set, the REST
// listings, login and logout, the service's group events and the
// connection events.
#include "social/TQGroupManager.h"

#include <utility>

#include "TQChatConfigs.h"
#include "chat/TQChatManager.h"
#include "client/TQUrlEncode.h"
#include "client/http/TQHttpRequest.h"
#include "foundation/TQCollector.h"
#include "foundation/TQConstants.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQGuardedTasks.h"
#include "foundation/TQLiveObjects.h"
#include "foundation/TQUtils.h"
#include "protocol/ChatClient.h"
#include "protocol/JID.h"
#include "protocol/MucNodes.h"
#include "store/TQGroupPrivate.h"

namespace quorlin {

namespace {

TQCoreLog& logger() { return *TQCoreLog::getInstance(); }

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// A string member of a JSON object, when it is one.
bool stringMember(const rapidjson::Value& object, const std::string& key, std::string& value) {
    const auto it = object.FindMember(key.c_str());
    if (it == object.MemberEnd() || !it->value.IsString()) return false;
    value.assign(it->value.GetString(), it->value.GetStringLength());
    return true;
}

// The non-empty "groupid" of a listing element, or "".
std::string groupIdOf(const rapidjson::Value& element) {
    std::string id;
    if (!element.IsObject() || !stringMember(element, KEY_GROUPID, id)) return std::string();
    return id;
}

// The "data" array of a listing reply, with the error set to 0; else null
// and 303.
const rapidjson::Value* readListing(const std::string& body, rapidjson::Document& document, TQError& error) {
    if (parseJson(body, document) && document.IsObject()) {
        const auto it = document.FindMember(KEY_DATA.c_str());
        if (it != document.MemberEnd() && it->value.IsArray()) {
            error.setErrorCode(TQError::NO_ERROR, "");
            return &it->value;
        }
    }
    error.setErrorCode(TQError::SERVER_UNKNOWN_ERROR, "");
    return nullptr;
}

using Operation = pb::MUCBody;

}  // namespace

TQGroupManager::TQGroupManager(std::shared_ptr<TQManagerContext> context, TQChatManager* chatManager)
    : mContext(std::move(context)),
      mConfigManager(mContext->configPtr()),
      mSessionManager(mContext->sessionPtr()),
      mChatClient(&mSessionManager->getChatClient()),
      mDatabase(mContext->databasePtr()),
      mChatManager(chatManager),
      chatDomain(mConfigManager->getChatDomain()),
      mCallbackQueue(mSessionManager->callbackQueue()),
      mGroupQueue(TQTaskQueue::create(1, "GroupTaskQueue")),
      mEventQueue(TQTaskQueue::create(1, "GroupEventQueue")),
      mTaskGuard(std::make_unique<TQCallbackObserverHandle>()) {
    mChatClient->addMucEventHandler(this);
}

TQGroupManager::~TQGroupManager() {
    mClosing = true;
    // Once this returns no event is being handled on another thread, and
    // none can queue an automatic accept.
    mChatClient->removeMucEventHandler(this);
    mEventQueue.reset();
    // Waiting operations (an automatic accept's among them) end now, and the
    // objects send nothing more.
    std::map<std::string, std::weak_ptr<TQGroup>> objects;
    groupObjects.swap(objects);
    for (const auto& entry : objects)
        if (std::shared_ptr<TQGroup> group = entry.second.lock()) TQGroupPrivate::of(*group).teardownMuc();
    mGroupQueue.reset();
    // Listener calls still queued hold the guard, not this manager.
    mTaskGuard.reset();
    clearListeners();
}

// ---- Listeners and posted tasks

void TQGroupManager::post(std::function<void()> task) { postGuarded(mCallbackQueue, *mTaskGuard, std::move(task)); }

void TQGroupManager::addListener(TQGroupManagerListener* listener) { groupListeners.add(listener); }

void TQGroupManager::removeListener(TQGroupManagerListener* listener) { groupListeners.remove(listener); }

void TQGroupManager::clearListeners() { groupListeners.clear(); }

void TQGroupManager::postToListeners(std::function<void(TQGroupManagerListener&)> call) {
    post([this, call = std::move(call)] { groupListeners.forEach("TQGroupManager", call); });
}

void TQGroupManager::notifyUpdateMyGroupList() {
    std::vector<std::shared_ptr<TQGroup>> groups;
    for (const auto& entry : myGroups.snapshot()) groups.push_back(entry.second);
    postToListeners([groups](TQGroupManagerListener& listener) { listener.onUpdateMyGroupList(groups); });
}

// ---- Small shared steps

std::string TQGroupManager::ownUserName() const { return mConfigManager->getLoginUser(); }

bool TQGroupManager::isOwner(const std::shared_ptr<TQGroup>& group) const {
    return group && toLowerCase(group->groupOwner()) == ownUserName();
}

bool TQGroupManager::removesConversations() const {
    const std::shared_ptr<TQChatConfigs> configs = mConfigManager->getChatConfigs();
    return !configs || configs->getDeleteMessageAsExitGroup();
}

void TQGroupManager::removeConversation(const std::string& groupId, bool removeMessages) {
    if (mChatManager && removesConversations()) mChatManager->removeConversation(groupId, removeMessages);
}

std::vector<std::string> TQGroupManager::filterMembers(const std::vector<std::string>& members) const {
    const std::string own = ownUserName();
    std::vector<std::string> kept;
    for (const std::string& name : members) {
        if (name == own) continue;
        bool taken = false;
        for (const std::string& earlier : kept) taken = taken || earlier == name;
        if (!taken) kept.push_back(name);
    }
    return kept;
}

// ---- The group set

std::shared_ptr<TQGroup> TQGroupManager::groupWithId(const std::string& groupId) {
    return liveObject(groupObjects, groupId, TQGroupPrivate::makeGroup, &mGroupObjectsSwept);
}

std::shared_ptr<TQGroup> TQGroupManager::myGroupById(const std::string& groupId) {
    std::shared_ptr<TQGroup> group;
    synchronize(&myGroups, [&] {
        const auto it = myGroups.getContainer().find(groupId);
        if (it != myGroups.getContainer().end()) group = it->second;
    });
    return group;
}

void TQGroupManager::saveMyGroup(const std::shared_ptr<TQGroup>& group) {
    if (!group) return;
    myGroups.insert(std::make_pair(group->groupId(), group));
    mDatabase->saveGroup(group);
    notifyUpdateMyGroupList();
}

void TQGroupManager::removeMyGroup(const std::string& groupId) {
    // Of two removers of one group only the one that took it out goes on.
    if (myGroups.erase(groupId) == 0) {
        removeConversation(groupId, true);
        return;
    }
    mDatabase->removeGroup(groupId, false);
    removeConversation(groupId, true);
    notifyUpdateMyGroupList();
}

bool TQGroupManager::replaceMyGroups(const std::vector<std::shared_ptr<TQGroup>>& groups,
                                     std::optional<std::uint64_t> logoutsAtStart) {
    // Checked under the lock onLogout's clearing takes: a listing of the
    // last login never refills the next one's set.
    const auto loggedOut = [&] { return logoutsAtStart && mLogouts.load() != *logoutsAtStart; };
    GroupMap::container_type dropped;
    bool stale = false;
    synchronize(&myGroups, [&] {
        if ((stale = loggedOut())) return;
        myGroups.getContainer().swap(dropped);
        for (const std::shared_ptr<TQGroup>& group : groups) {
            dropped.erase(group->groupId());
            myGroups.getContainer().emplace(group->groupId(), group);
        }
        myGroupsLoaded = true;
    });
    if (stale) return false;
    for (const auto& entry : dropped) {
        if (loggedOut()) return false;
        mDatabase->removeGroup(entry.first, true);
        removeConversation(entry.first, false);
    }
    TQVector<std::shared_ptr<TQGroup>> rows;
    for (const std::shared_ptr<TQGroup>& group : groups) rows.push_back(group);
    if (loggedOut()) return false;
    mDatabase->saveGroups(rows);
    notifyUpdateMyGroupList();
    return true;
}

void TQGroupManager::attachMuc(const std::shared_ptr<TQGroup>& group) {
    if (!group) return;
    const protocol::JID jid(group->groupId(), mConfigManager->getAppKey(), std::string(), std::string());
    TQGroupPrivate::of(*group).setupMuc(mChatClient, ownUserName(), chatDomain, jid);
}

// ---- Listings

std::vector<std::shared_ptr<TQGroup>> TQGroupManager::loadAllMyGroupsFromDB() {
    TQStopwatch stopwatch;
    stopwatch.start();
    std::vector<std::shared_ptr<TQGroup>> groups = mDatabase->loadAllGroups(groupObjects);
    synchronize(&myGroups, [&] {
        myGroups.getContainer().clear();
        for (const std::shared_ptr<TQGroup>& group : groups) myGroups.getContainer().emplace(group->groupId(), group);
    });
    myGroupsLoaded = true;
    stopwatch.stop();
    TQCollector::collectLoadAllLocalGroupsTime(stopwatch, static_cast<int>(groups.size()));
    return groups;
}

std::vector<std::shared_ptr<TQGroup>> TQGroupManager::allMyGroups(TQError& error) {
    if (!mSessionManager->isLoggedIn()) {
        error.setErrorCode(TQError::USER_NOT_LOGIN, "");
        return {};
    }
    if (!myGroupsLoaded) return loadAllMyGroupsFromDB();
    std::vector<std::shared_ptr<TQGroup>> groups;
    for (const auto& entry : myGroups.snapshot()) groups.push_back(entry.second);
    return groups;
}

int TQGroupManager::performListing(const std::string& path, std::string& body, TQError& error, bool logFailures,
                                   const std::string* userAtStart) {
    std::string base = mConfigManager->restBaseUrl(true, false);
    if (base.empty()) {
        error.setErrorCode(TQError::SERVER_NOT_REACHABLE, "");
        return -1;
    }
    bool retried = false;
    for (;;) {
        TQVector<std::string> headers;
        headers.push_back("Authorization:" + mConfigManager->getBearerToken(false));
        TQHttpRequest request(base + path, headers, TQMap<std::string, TQAttributeValue>(), kRestTimeoutSeconds);
        body.clear();
        const int status = request.perform(body, "GET");
        if (userAtStart && mConfigManager->getLoginUser() != *userAtStart) {
            logger().error() << "fetchAllMyGroups: user changed: " << *userAtStart;
            error.setErrorCode(TQError::USER_ILLEGAL_ARGUMENT, "");
            return -2;
        }
        if (isSuccess(status)) return status;
        if (logFailures)
            logger().error() << "TQGroupManager::fetchAllMyGroups code: " << status << " response: " << body;
        switch (status) {
            case 404:
                error.setErrorCode(TQError::USER_NOT_FOUND, "");
                return -1;
            case 401:
                if (!retried) {
                    retried = true;
                    mConfigManager->getBearerToken(true);
                    continue;
                }
                error.setErrorCode(TQError::USER_AUTHENTICATION_FAILED, "");
                return -1;
            case TQHttpRequest::CONNECT_FAILED:
                error.setErrorCode(TQError::SERVER_NOT_REACHABLE, request.getErrorDescription());
                return -1;
            case TQHttpRequest::TRY_AGAIN:
            case TQHttpRequest::UNREACHABLE:
                error.setErrorCode(TQError::SERVER_NOT_REACHABLE, request.getErrorDescription());
                if (retried) return -1;
                retried = true;
                if (status == TQHttpRequest::UNREACHABLE) {
                    base = mConfigManager->restBaseUrl(true, true);
                    if (base.empty()) return -1;
                }
                continue;
            default:
                error.setErrorCode(TQError::SERVER_UNKNOWN_ERROR, request.getErrorDescription());
                return -1;
        }
    }
}

bool TQGroupManager::readGroupListing(const std::string& body, bool detailed, const GroupFactory& groupWithId,
                                      std::vector<std::shared_ptr<TQGroup>>& groups, std::string& cursor,
                                      int& count, TQError& error) {
    rapidjson::Document document;
    const rapidjson::Value* data = readListing(body, document, error);
    if (!data) return false;
    for (const rapidjson::Value& element : data->GetArray()) {
        const std::string id = groupIdOf(element);
        if (id.empty()) continue;
        std::shared_ptr<TQGroup> group = groupWithId(id);
        TQGroupPrivate& fields = TQGroupPrivate::of(*group);
        std::lock_guard<std::recursive_mutex> lock(fields.mutex);
        stringMember(element, KEY_GROUPNAME, fields.subject);
        if (detailed) {
            fields.setGroupSetting(TQGroupPrivate::settingFromJson(element));
            stringMember(element, KEY_OWNER, fields.owner);
            stringMember(element, KEY_DESCRIPTION, fields.description);
        }
        groups.push_back(std::move(group));
    }
    count = static_cast<int>(data->Size());
    stringMember(document, KEY_CURSOR, cursor);
    return true;
}

std::vector<std::shared_ptr<TQGroup>> TQGroupManager::fetchAllMyGroups(TQError& error) {
    const std::uint64_t logouts = mLogouts.load();
    if (!mSessionManager->isLoggedIn()) {
        error.setErrorCode(TQError::USER_NOT_LOGIN, "");
        return {};
    }
    if (mSessionManager->getNetState() == 0) {
        error.setErrorCode(TQError::SERVER_NOT_REACHABLE, "");
        return allMyGroups(error);
    }
    TQStopwatch stopwatch;
    stopwatch.start();
    const std::string user = ownUserName();
    int count = 0;
    std::vector<std::shared_ptr<TQGroup>> result;
    // The user name is one path segment.
    const std::string path = "/users/" + urlEncode(user) + "/joined_chatgroups?detail=true";
    std::string body;
    const int status = performListing(path, body, error, true, &user);
    if (status == -2) return {};
    std::string cursor;
    const auto lookup = [this](const std::string& id) { return groupWithId(id); };
    if (status > 0 && readGroupListing(body, true, lookup, result, cursor, count, error)) {
        for (const std::shared_ptr<TQGroup>& group : result)
            if (mLogouts.load() == logouts) attachMuc(group);
        if (!replaceMyGroups(result, logouts)) {
            // A logout came while the listing ran: its teardown may have
            // passed groups attached here.
            for (const std::shared_ptr<TQGroup>& group : result) TQGroupPrivate::of(*group).teardownMuc();
            logger().error() << "fetchAllMyGroups: logged out meanwhile: " << user;
            error.setErrorCode(TQError::USER_ILLEGAL_ARGUMENT, "");
            result.clear();
        }
    }
    stopwatch.stop();
    TQCollector::collectRetrieveGroupsTime(stopwatch, count);
    return result;
}

TQCursorResult TQGroupManager::fetchPublicGroupsWithCursor(const std::string& cursor, int pageSize, TQError& error) {
    std::vector<std::shared_ptr<TQBaseObject>> list;
    std::string next;
    if (!mSessionManager->isLoggedIn()) {
        error.setErrorCode(TQError::USER_NOT_LOGIN, "");
        return TQCursorResult(list, next);
    }
    if (mSessionManager->getNetState() == 0) {
        error.setErrorCode(TQError::SERVER_NOT_REACHABLE, "");
        return TQCursorResult(list, next);
    }
    std::string path = "/publicchatgroups";
    if (pageSize > 0) {
        path += "?limit=" + std::to_string(pageSize);
        // The cursor is the service's text: one query value.
        if (!cursor.empty()) path += "&cursor=" + urlEncode(cursor);
    }
    std::string body;
    if (performListing(path, body, error, false, nullptr) > 0) {
        std::vector<std::shared_ptr<TQGroup>> groups;
        int count = 0;
        const auto lookup = [this](const std::string& id) { return groupWithId(id); };
        if (readGroupListing(body, false, lookup, groups, next, count, error))
            list.assign(groups.begin(), groups.end());
    }
    return TQCursorResult(list, next);
}

// ---- Login and logout

void TQGroupManager::onLogin() {}

void TQGroupManager::onLogout() {
    ++mLogouts;
    std::map<std::string, std::weak_ptr<TQGroup>> objects;
    synchronize(&groupObjects, [&] {
        groupObjects.swap(objects);
        mGroupObjectsSwept = 0;
    });
    myGroups.clear();
    // operatingGroups stays: the teardown below ends the waits of the
    // operations in flight, and each then takes out its own count.
    myGroupsLoaded = false;
    for (const auto& entry : objects)
        if (std::shared_ptr<TQGroup> group = entry.second.lock()) TQGroupPrivate::of(*group).teardownMuc();
    // An invitation of this user is never accepted for the next one: the
    // running accept has just been released, the queued ones go.
    mGroupQueue->clearTasks();
}

// ---- Connection events

void TQGroupManager::onConnect() {}

void TQGroupManager::onDisconnect(std::shared_ptr<TQError> error) {
    const int code = error ? error->mErrorCode : 0;
    for (const auto& entry : operatingGroups.snapshot())
        TQGroupPrivate::of(*entry.second).cancelPendingOperations(code);
}

// ---- Events

void TQGroupManager::handleMucEvent(protocol::MUCBody* body) {
    if (!body || body->isChatroom()) return;
    GroupEvent event;
    event.groupId = body->mucId().name();
    event.actor = body->from().name();
    event.reason = body->reason();
    event.operation = body->operation();
    event.own = ownUserName();
    const protocol::MUCBody::Status* status = body->status();
    event.failed = status && status->errorCode() != 0;
    for (const protocol::JID& target : body->tos()) event.namesOwn = event.namesOwn || target.name() == event.own;
    // Some events read the group's details over REST: the receiving thread
    // only hands them on, in order, to the event worker.
    const std::uint64_t logouts = mLogouts.load();
    mEventQueue->addTask([this, event = std::move(event), logouts] {
        if (!mClosing && mLogouts.load() == logouts) handleGroupEvent(event, logouts);
    });
}

void TQGroupManager::handleGroupEvent(const GroupEvent& event, std::uint64_t logouts) {
    const std::string& groupId = event.groupId;
    const std::string& actor = event.actor;
    const std::string& reason = event.reason;
    const std::string& own = event.own;
    const int operation = event.operation;

    if (actor == own) {
        // What the user's own account did, on another device or through an
        // operation of this one that no longer waits.
        if (event.failed) return;
        switch (operation) {
            case Operation::CREATE:
            case Operation::JOIN:
            case Operation::INVITE_ACCEPT: {
                if (groupId.empty() || myGroupById(groupId)) return;
                std::shared_ptr<TQGroup> group = groupWithId(groupId);
                // Only a creation makes the user the owner: a joined group's
                // owner is somebody else, and an owner cannot leave.
                if (operation == Operation::CREATE) {
                    TQGroupPrivate& data = TQGroupPrivate::of(*group);
                    std::lock_guard<std::recursive_mutex> lock(data.mutex);
                    data.owner = own;
                }
                attachMuc(group);
                saveMyGroup(group);
                return;
            }
            case Operation::DESTROY:
            case Operation::LEAVE:
                removeMyGroup(groupId);
                return;
            case Operation::DIRECT_JOINED:
                break;
            default:
                return;
        }
    }

    switch (operation) {
        case Operation::DESTROY: {
            std::shared_ptr<TQGroup> group = myGroupById(groupId);
            leaveAndNotify(group ? group : groupWithId(groupId), TQGroup::DESTROYED);
            return;
        }
        case Operation::APPLY:
            if (!groupId.empty()) handleJoinApplication(groupId, actor, reason, logouts);
            return;
        case Operation::APPLY_ACCEPT:
            handleApplicationAccepted(groupId, logouts);
            return;
        case Operation::APPLY_DECLINE:
            postToListeners([groupId, reason](TQGroupManagerListener& listener) {
                listener.onReceiveRejectionFromGroup(groupId, reason);
            });
            return;
        case Operation::INVITE: {
            if (groupId.empty()) return;
            const std::shared_ptr<TQChatConfigs> configs = mConfigManager->getChatConfigs();
            if (configs && configs->getAutoAcceptGroup()) {
                acceptInvitationAndNotify(groupId, actor, reason);
            } else {
                postToListeners([groupId, actor, reason](TQGroupManagerListener& listener) {
                    listener.onReceiveInviteFromGroup(groupId, actor, reason);
                });
            }
            return;
        }
        case Operation::INVITE_ACCEPT:
            if (!groupId.empty()) handleInvitationAccepted(groupId, actor);
            return;
        case Operation::INVITE_DECLINE: {
            if (groupId.empty()) return;
            std::shared_ptr<TQGroup> group = myGroupById(groupId);
            if (!group) return;
            postToListeners([group, actor, reason](TQGroupManagerListener& listener) {
                listener.onReceiveInviteDeclineFromGroup(group, actor, reason);
            });
            return;
        }
        case Operation::KICK: {
            if (!event.namesOwn) return;
            std::shared_ptr<TQGroup> group = myGroupById(groupId);
            if (!group) {
                group = groupWithId(groupId);
                TQGroupPrivate::of(*group).fetchGroupSpecification(mConfigManager, false);
                if (mLogouts.load() != logouts) return;
            }
            leaveAndNotify(group, TQGroup::BE_KICKED);
            return;
        }
        case Operation::DIRECT_JOINED:
            if (!groupId.empty()) handleDirectJoined(groupId, actor, reason, logouts);
            return;
        default:
            return;
    }
}

void TQGroupManager::leaveAndNotify(const std::shared_ptr<TQGroup>& group, TQGroup::TQGroupLeaveReason reason) {
    if (!group) return;
    removeMyGroup(group->groupId());
    postToListeners([group, reason](TQGroupManagerListener& listener) { listener.onLeaveGroup(group, reason); });
}

void TQGroupManager::handleJoinApplication(const std::string& groupId, const std::string& applicant,
                                           const std::string& reason, std::uint64_t logouts) {
    std::shared_ptr<TQGroup> group = myGroupById(groupId);
    if (!group) {
        TQError error;
        group = fetchGroupSpecification(groupId, error, false);
        if (!group || !isOwner(group) || mLogouts.load() != logouts) return;
    }
    postToListeners([group, applicant, reason](TQGroupManagerListener& listener) {
        listener.onReceiveJoinGroupApplication(group, applicant, reason);
    });
}

void TQGroupManager::handleApplicationAccepted(const std::string& groupId, std::uint64_t logouts) {
    std::shared_ptr<TQGroup> group = groupWithId(groupId);
    TQGroupPrivate::of(*group).fetchGroupSpecification(mConfigManager, false);
    // A logout during the read: the group is not the next login's.
    if (mLogouts.load() != logouts) return;
    attachMuc(group);
    saveMyGroup(group);
    postToListeners([group](TQGroupManagerListener& listener) { listener.onReceiveAcceptionFromGroup(group); });
}

void TQGroupManager::acceptInvitationAndNotify(const std::string& groupId, const std::string& inviter,
                                               const std::string& reason) {
    // On the manager's own worker: the accept waits for the connection and
    // for the service's result, which must reach it through the receiving
    // thread and the callback worker meanwhile.
    mGroupQueue->addTask([this, groupId, inviter, reason] {
        if (mClosing) return;
        TQError error;
        std::shared_ptr<TQGroup> group = acceptInvitationFromGroup(groupId, inviter, error);
        if (error.mErrorCode != TQError::NO_ERROR) return;
        // After the list update that saveMyGroup posted.
        postToListeners([group, inviter, reason](TQGroupManagerListener& listener) {
            listener.onAutoAcceptInvitationFromGroup(group, inviter, reason);
        });
    });
}

void TQGroupManager::handleInvitationAccepted(const std::string& groupId, const std::string& invitee) {
    std::shared_ptr<TQGroup> group = myGroupById(groupId);
    if (!group) return;
    TQGroupPrivate::of(*group).addMember(invitee, true);
    mDatabase->updateGroup(group);
    postToListeners([group, invitee](TQGroupManagerListener& listener) {
        listener.onReceiveInviteAcceptionFromGroup(group, invitee);
    });
}

void TQGroupManager::handleDirectJoined(const std::string& groupId, const std::string& inviter,
                                        const std::string& reason, std::uint64_t logouts) {
    std::shared_ptr<TQGroup> group = myGroupById(groupId);
    if (!group) {
        TQError error;
        group = fetchGroupSpecification(groupId, error, false);
        if (mLogouts.load() != logouts) return;
        if (group) saveMyGroup(group);
    }
    if (!group) return;
    postToListeners([group, inviter, reason](TQGroupManagerListener& listener) {
        listener.onAutoAcceptInvitationFromGroup(group, inviter, reason);
    });
}

}  // namespace quorlin
