// The group manager's structure: listeners, the user's group set, the REST
// listings, login and logout, the service's group events and the
// connection events.
#include "social/TQGroupManager.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "TQChatConfigs.h"
#include "client/http/TQRestCall.h"
#include "foundation/TQCollector.h"
#include "foundation/TQConstants.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQLiveObjects.h"
#include "foundation/TQUtils.h"
#include "protocol/ChatClient.h"
#include "protocol/JID.h"
#include "protocol/MucNodes.h"
#include "social/TQGroupService.h"
#include "social/TQListingFailure.h"
#include "store/TQGroupPrivate.h"

namespace quorlin {

namespace {

TQCoreLog& logger() { return *TQCoreLog::getInstance(); }

// A string member of a JSON object, when it is one.
bool stringMember(const rapidjson::Value& object, const std::string& key, std::string& value) {
    // Looks the key up once; a missing member or one that is not a string returns false and leaves
    // value as it was. GetStringLength keeps the whole string, embedded NUL bytes included.
    const auto it = object.FindMember(key.c_str());
    if (it == object.MemberEnd() || !it->value.IsString()) return false;
    value.assign(it->value.GetString(), it->value.GetStringLength());
    return true;
}

// The non-empty "groupid" of a listing element, or "".
std::string groupIdOf(const rapidjson::Value& element) {
    std::string id;
    // A non-object element, a missing or non-string "groupid", and an empty "groupid" all come out
    // as "", which callers treat as an element to skip.
    if (!element.IsObject() || !stringMember(element, KEY_GROUPID, id)) return std::string();
    return id;
}

// The "data" array of a listing reply, with the error set to 0; else null
// and 303.
const rapidjson::Value* readListing(const std::string& body, rapidjson::Document& document, TQError& error) {
    // The returned pointer points into document, so the caller's document must outlive every use
    // of it. A reply that parses but is not an object, or has no "data" array, fails the same way
    // as one that does not parse.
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

using Operation = protocol::MUCBody::Operation;

}  // namespace

// ---- The bound of the event worker's backlog

class TQGroupManager::EventBudget : public std::enable_shared_from_this<EventBudget> {
public:
    // One event's share of the budget, given back when its last copy goes.
    using Share = std::shared_ptr<void>;

    // The share of an event of `bytes`; null when it does not fit, and the
    // event is counted as dropped.
    Share take(std::size_t bytes) {
        // Counting is done under the lock and logging after it, so the mutex guards only the
        // counters. full, dropped and droppedInAll carry what is to be logged out of the locked
        // block.
        EventBacklog full;
        std::uint64_t dropped = 0;
        std::uint64_t droppedInAll = 0;
        bool admitted = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Written as a subtraction so that mBacklog.bytes + bytes cannot overflow;
            // mBacklog.bytes never exceeds the bound because only admitted events add to it. For
            // example, with a bound of 1000 bytes and 900 queued, a 150-byte event is refused
            // since 150 > 100.
            if (mBacklog.events < kMaxQueuedEvents && bytes <= kMaxQueuedEventBytes - mBacklog.bytes) {
                ++mBacklog.events;
                mBacklog.bytes += bytes;
                admitted = true;
                // The first event admitted after a run of drops takes the run's count for its
                // report and starts the next run at zero.
                dropped = std::exchange(mDroppedRun, 0);
            } else if (mDroppedRun++ == 0) {
                full = mBacklog;
            }
            // Every refusal counts toward the lifetime total, which is never reset.
            if (!admitted) ++mDroppedInAll;
            droppedInAll = mDroppedInAll;
        }
        if (!admitted) {
            // The warning is logged only when the run began with events still queued.
            if (full.events != 0)
                logger().warn() << "TQGroupManager: group events waiting at the bound (" << full.events
                                << " events, " << full.bytes << " bytes): dropping until the worker catches up";
            return nullptr;
        }
        if (dropped != 0)
            logger().warn() << "TQGroupManager: " << dropped << " group events dropped at the bound, "
                            << droppedInAll << " in all";
        // The share points at the budget itself and never deletes it. Its deleter holds
        // shared_from_this, so the budget outlives every share even after the manager lets go of
        // mEventBudget. This requires the budget to be owned by a shared_ptr, as the constructor
        // arranges.
        return Share(this, [self = shared_from_this(), bytes](void*) { self->give(bytes); });
    }

    // Returns a copy taken under the lock; other threads may change the backlog as soon as it
    // returns.
    EventBacklog backlog() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mBacklog;
    }

private:
    // Called only from a share's deleter, so each decrement matches exactly one admission in take.
    void give(std::size_t bytes) {
        std::lock_guard<std::mutex> lock(mMutex);
        --mBacklog.events;
        mBacklog.bytes -= bytes;
    }

    mutable std::mutex mMutex;
    EventBacklog mBacklog;
    std::uint64_t mDroppedRun = 0;    // dropped since an event was last taken
    // Total number of refused events over the budget's life.
    std::uint64_t mDroppedInAll = 0;
};

TQGroupManager::EventBacklog TQGroupManager::eventBacklog() const { return mEventBudget->backlog(); }

// The initializers after mContext read it, so they depend on mContext being declared before them.
// mChatClient is a plain pointer into the session's connection.
TQGroupManager::TQGroupManager(std::shared_ptr<TQManagerContext> context, TQConversationRemover* conversations)
    : mGroupListeners(std::make_shared<Listeners>(true)),
      mContext(std::move(context)),
      mConfigManager(mContext->configPtr()),
      mSessionManager(mContext->sessionPtr()),
      mChatClient(&mSessionManager->connection().getChatClient()),
      mDatabase(mContext->databasePtr()),
      mConversations(conversations),
      mChatDomain(mConfigManager->getChatDomain()),
      mGroupQueue(std::make_shared<TQTaskQueue::TQTaskQueueThread>("GroupTaskQueue")),
      mEventBudget(std::make_shared<EventBudget>()),
      mEventQueue(std::make_shared<TQTaskQueue::TQTaskQueueThread>("GroupEventQueue")) {
    // Registered last, once the budget and the event queue exist, because handleMucEvent uses
    // both.
    mChatClient->addMucEventHandler(this);
}

TQGroupManager::~TQGroupManager() {
    // Once this returns no event is being handled on another thread, and
    // none can queue an automatic accept.
    mChatClient->removeMucEventHandler(this);
    mEventQueue.reset();
    // Waiting operations (an automatic accept's among them) end now, and the
    // objects send nothing more.
    detachAllGroups();
    // The group worker goes only after the groups are detached, so an accept queued on it finds
    // its waits already ended.
    mGroupQueue.reset();
    // Listener tasks that are already posted hold their own reference to the listener set, so any
    // still queued find it empty.
    clearListeners();
}

// ---- Listeners and posted tasks

void TQGroupManager::addListener(TQGroupManagerListener* listener) { mGroupListeners->add(listener); }

void TQGroupManager::removeListener(TQGroupManagerListener* listener) { mGroupListeners->remove(listener); }

void TQGroupManager::clearListeners() { mGroupListeners->clear(); }

// The task captures the shared listener set and not this, so running it never touches the manager.
// It is posted for the given login.
void TQGroupManager::postToListeners(const TQLoginRef& login, std::function<void(TQGroupManagerListener&)> call) {
    mContext->post(login, [listeners = mGroupListeners, call = std::move(call)] {
        listeners->forEach("TQGroupManager", call);
    });
}

// The list is built from a snapshot taken now, so listeners see the set as it was at this change,
// not as it is when the task runs.
void TQGroupManager::notifyUpdateMyGroupList(const TQLoginRef& login) {
    std::vector<std::shared_ptr<TQGroup>> groups;
    for (const auto& entry : mMyGroups.snapshot()) groups.push_back(entry.second);
    postToListeners(login, [groups](TQGroupManagerListener& listener) { listener.onUpdateMyGroupList(groups); });
}

// ---- Small shared steps

std::string TQGroupManager::ownUserName() const { return mConfigManager->getLoginUser(); }

// A null group is never owned. The owner is lowercased before being compared with the login user's
// name.
bool TQGroupManager::isOwner(const std::shared_ptr<TQGroup>& group) const {
    return group && toLowerCase(group->groupOwner()) == ownUserName();
}

// With no chat configs at hand, leaving a group removes its conversation by default.
bool TQGroupManager::removesConversations() const {
    const std::shared_ptr<TQChatConfigs> configs = mConfigManager->getChatConfigs();
    return !configs || configs->getDeleteMessageAsExitGroup();
}

void TQGroupManager::removeConversation(const std::string& groupId, bool removeMessages) {
    // Needs both a conversation remover and the setting; otherwise the conversation stays.
    if (mConversations && removesConversations()) mConversations->removeConversation(groupId, removeMessages);
}

// Keeps the first occurrence of each name, in order, and drops the user's own name. For example,
// {"a","me","b","a"} with own name "me" gives {"a","b"}.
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
    // Goes through mGroupObjects, the map of ids to weak references that detachAllGroups empties,
    // with makeGroup as the maker.
    return liveObject(mGroupObjects, groupId, TQGroupPrivate::makeGroup, &mGroupObjectsSwept);
}

// Only reads the user's set; a group the user does not hold gives null and nothing is created.
std::shared_ptr<TQGroup> TQGroupManager::myGroupById(const std::string& groupId) {
    std::shared_ptr<TQGroup> group;
    synchronize(&mMyGroups, [&] {
        const auto it = mMyGroups.getContainer().find(groupId);
        if (it != mMyGroups.getContainer().end()) group = it->second;
    });
    return group;
}

// Uses whatever login is current at the time of the call.
void TQGroupManager::saveMyGroup(const std::shared_ptr<TQGroup>& group) { saveMyGroup(mContext->login(), group); }

// A null group or an ended login stores nothing and returns false.
bool TQGroupManager::saveMyGroup(const TQLoginRef& login, const std::shared_ptr<TQGroup>& group) {
    if (!group) return false;
    TQLogin::Scope scope(login);
    if (!scope) return false;
    enterMyGroup(login, group);
    return true;
}

// The caller must hold the login's scope. The memory set, the store and the listeners are updated
// in that order.
void TQGroupManager::enterMyGroup(const TQLoginRef& login, const std::shared_ptr<TQGroup>& group) {
    mMyGroups.insert(std::make_pair(group->groupId(), group));
    mDatabase->saveGroup(group);
    notifyUpdateMyGroupList(login);
}

// The group is attached to the chat client before it enters the set, so it is wired up by the time
// listeners hear of it.
bool TQGroupManager::adoptGroup(const TQLoginRef& login, const std::shared_ptr<TQGroup>& group) {
    TQLogin::Scope scope(login);
    if (!scope) return false;
    attach(group);
    enterMyGroup(login, group);
    return true;
}

void TQGroupManager::removeMyGroup(const std::string& groupId) { removeMyGroup(mContext->login(), groupId); }

bool TQGroupManager::removeMyGroup(const TQLoginRef& login, const std::string& groupId) {
    TQLogin::Scope scope(login);
    if (!scope) return false;
    // Of two removers of one group only the one that took it out goes on.
    if (mMyGroups.erase(groupId) == 0) {
        // The group was not in the set: its conversation still goes, but no store row is removed
        // and no list update is posted. The call still reports success.
        removeConversation(groupId, true);
        return true;
    }
    mDatabase->removeGroup(groupId, false);
    removeConversation(groupId, true);
    // Posted only by the caller that actually erased the group, so listeners get one list update
    // per removal.
    notifyUpdateMyGroupList(login);
    return true;
}

// Uses the current login; an ended login changes nothing and returns false.
bool TQGroupManager::replaceMyGroups(const std::vector<std::shared_ptr<TQGroup>>& groups) {
    const TQLoginRef login = mContext->login();
    TQLogin::Scope scope(login);
    if (!scope) return false;
    replaceMyGroupsInScope(login, groups);
    return true;
}

void TQGroupManager::replaceMyGroupsInScope(const TQLoginRef& login,
                                            const std::vector<std::shared_ptr<TQGroup>>& groups) {
    // The old map is swapped into dropped, and each listed id is erased from it while the new set
    // is filled, so what remains is every group no longer listed. For example, old {A,B} and new
    // {B,C} leave dropped = {A}.
    GroupMap::container_type dropped;
    synchronize(&mMyGroups, [&] {
        mMyGroups.getContainer().swap(dropped);
        for (const std::shared_ptr<TQGroup>& group : groups) {
            dropped.erase(group->groupId());
            mMyGroups.getContainer().emplace(group->groupId(), group);
        }
        myGroupsLoaded = true;
    });
    // Store rows and conversations of dropped groups are removed outside the set's lock. Their
    // messages are kept (removeMessages is false).
    for (const auto& entry : dropped) {
        mDatabase->removeGroup(entry.first, true);
        removeConversation(entry.first, false);
    }
    TQVector<std::shared_ptr<TQGroup>> rows;
    for (const std::shared_ptr<TQGroup>& group : groups) rows.push_back(group);
    // The whole listing is written to the store in one call.
    mDatabase->saveGroups(rows);
    notifyUpdateMyGroupList(login);
}

// Writes the row only while the login is current; otherwise returns false and writes nothing.
bool TQGroupManager::updateRow(const TQLoginRef& login, const std::shared_ptr<TQGroup>& group) {
    TQLogin::Scope scope(login);
    if (!scope) return false;
    mDatabase->updateGroup(group);
    return true;
}

// A failure code passes through unchanged. Success turns into USER_NOT_LOGIN when the login ended
// before the row could be written.
int TQGroupManager::storeEffect(const TQLoginRef& login, const std::shared_ptr<TQGroup>& group, int code) {
    if (code != TQError::NO_ERROR) return code;
    return updateRow(login, group) ? code : static_cast<int>(TQError::USER_NOT_LOGIN);
}

bool TQGroupManager::attachMuc(const TQLoginRef& login, const std::shared_ptr<TQGroup>& group) {
    if (!group) return false;
    TQLogin::Scope scope(login);
    if (!scope) return false;
    attach(group);
    return true;
}

// The group's JID carries the group id and the app key, with its other two parts empty.
void TQGroupManager::attach(const std::shared_ptr<TQGroup>& group) {
    const protocol::JID jid(group->groupId(), mConfigManager->getAppKey(), std::string(), std::string());
    TQGroupService::of(*group).setupMuc(mChatClient, ownUserName(), mChatDomain, jid);
}

// Groups with pending operations, taken from a snapshot; chatrooms are skipped, as handleMucEvent
// ignores them too.
void TQGroupManager::detachBusyGroups() {
    for (const std::shared_ptr<TQGroupPrivate>& data : mContext->busy().snapshot())
        if (!data->isChatroom) TQGroupService::teardownMucOf(*data);
}

void TQGroupManager::detachAllGroups() {
    std::map<std::string, std::weak_ptr<TQGroup>> objects;
    synchronize(&mGroupObjects, [&] {
        // The cache is emptied and its sweep count reset under the lock. Teardown then runs
        // outside the lock, and only on objects that are still alive; expired references are
        // skipped.
        mGroupObjects.swap(objects);
        mGroupObjectsSwept = 0;
    });
    for (const auto& entry : objects)
        if (std::shared_ptr<TQGroup> group = entry.second.lock())
            TQGroupService::teardownMucOf(TQGroupPrivate::of(*group));
    // A waiting group the cache no longer named (one of an earlier login).
    detachBusyGroups();
}

// ---- Listings

std::vector<std::shared_ptr<TQGroup>> TQGroupManager::loadAllMyGroupsFromDB() {
    // The error from loginForCall is discarded here: with no login the caller gets an empty list
    // and nothing more.
    const TQCallGuard::Call call(mContext->calls());
    TQError error;
    const TQLoginRef login = mContext->loginForCall(error);
    if (!login) return {};
    return loadMyGroups(login);
}

std::vector<std::shared_ptr<TQGroup>> TQGroupManager::loadMyGroups(const TQLoginRef& login) {
    TQStopwatch stopwatch;
    stopwatch.start();
    std::vector<std::shared_ptr<TQGroup>> groups;
    {
        // The read fills the login's groups and objects: only while it is
        // current, and its logout forgets them only once the read is done.
        TQLogin::Scope scope(login);
        if (!scope) return {};
        // The store read also fills mGroupObjects, so the returned groups are the objects the
        // cache hands out for later lookups.
        groups = mDatabase->loadAllGroups(mGroupObjects);
        synchronize(&mMyGroups, [&] {
            // Any earlier set is cleared first: the store's groups become the whole set.
            mMyGroups.getContainer().clear();
            for (const std::shared_ptr<TQGroup>& group : groups)
                mMyGroups.getContainer().emplace(group->groupId(), group);
        });
        myGroupsLoaded = true;
    }
    stopwatch.stop();
    // Not reached when the login had ended, so no time is collected for a read that never ran.
    TQCollector::collectLoadAllLocalGroupsTime(stopwatch, static_cast<int>(groups.size()));
    return groups;
}

std::vector<std::shared_ptr<TQGroup>> TQGroupManager::allMyGroups(TQError& error) {
    const TQCallGuard::Call call(mContext->calls());
    const TQLoginRef login = mContext->loginForCall(error);
    if (!login) return {};
    return myGroupsOf(login);
}

std::vector<std::shared_ptr<TQGroup>> TQGroupManager::myGroupsOf(const TQLoginRef& login) {
    // The first call reads the store; later calls answer from memory until onLogout resets the
    // flag.
    if (!myGroupsLoaded) return loadMyGroups(login);
    std::vector<std::shared_ptr<TQGroup>> groups;
    for (const auto& entry : mMyGroups.snapshot()) groups.push_back(entry.second);
    return groups;
}

// Returns the HTTP status on success; -1 on failure, with error filled by setListingFailure; -2
// only for the user's own listing once its login has ended. Callers therefore test for a positive
// result.
int TQGroupManager::performListing(const TQLoginRef& login, TQRestCall& call, std::string& body, TQError& error,
                                   bool ownGroups) {
    call.belongsTo(login);
    if (ownGroups) {
        // Failed attempts are logged only for the user's own listing, and only while the asking
        // login is still current.
        call.onFailedAttempt([login](const TQRestCall::Reply& reply) {
            if (login->isCurrent())
                logger().error() << "TQGroupManager::fetchAllMyGroups code: " << reply.status
                                 << " response: " << reply.body;
        });
    }
    const TQRestCall::Reply reply = call.run();
    // The body is copied even on failure, so the caller always receives what came back.
    body = reply.body;
    // The user's groups as the login that asked saw them: once it ended
    // (a logout, maybe another user) the reply is nobody's.
    if (ownGroups && !login->isCurrent()) {
        logger().error() << "fetchAllMyGroups: user changed: " << login->user();
        error.setErrorCode(TQError::USER_NOT_LOGIN, "");
        return -2;
    }
    if (reply.ok()) return reply.status;
    setListingFailure(reply, error);
    return -1;
}

// Groups are appended to the vector, which is not cleared first. count is the size of the "data"
// array, skipped and repeated elements included: three elements of which one repeats give two
// groups and a count of 3.
bool TQGroupManager::readGroupListing(const std::string& body, bool detailed, const GroupFactory& groupWithId,
                                      std::vector<std::shared_ptr<TQGroup>>& groups, std::string& cursor,
                                      int& count, TQError& error) {
    rapidjson::Document document;
    const rapidjson::Value* data = readListing(body, document, error);
    if (!data) return false;
    // A group the reply names twice is listed once, where it first stands.
    std::set<std::string> listed;
    for (const rapidjson::Value& element : data->GetArray()) {
        const std::string id = groupIdOf(element);
        if (id.empty() || !listed.insert(id).second) continue;
        std::shared_ptr<TQGroup> group = groupWithId(id);
        {
            // Fields are written under the group's lock. Only members present as strings overwrite
            // a field; absent ones keep their earlier values.
            const TQGroupPrivate::Locked fields = TQGroupPrivate::of(*group).locked();
            stringMember(element, KEY_GROUPNAME, fields->subject);
            if (detailed) {
                // The setting, owner and description are read only from a detailed listing; a
                // public listing updates the subject alone.
                fields->setting.replace(TQGroupPrivate::settingFromJson(element));
                stringMember(element, KEY_OWNER, fields->owner);
                stringMember(element, KEY_DESCRIPTION, fields->description);
            }
        }
        groups.push_back(std::move(group));
    }
    count = static_cast<int>(data->Size());
    // A reply without a cursor leaves the cursor untouched.
    stringMember(document, KEY_CURSOR, cursor);
    return true;
}

std::vector<std::shared_ptr<TQGroup>> TQGroupManager::fetchAllMyGroups(TQError& error) {
    const TQCallGuard::Call call(mContext->calls());
    const TQLoginRef login = mContext->loginForCall(error);
    if (!login) return {};
    // With no network, the groups already known are returned, loaded from the store on first use,
    // together with SERVER_NOT_REACHABLE.
    if (mContext->connection().getNetState() == 0) {
        error.setErrorCode(TQError::SERVER_NOT_REACHABLE, "");
        return myGroupsOf(login);
    }
    TQStopwatch stopwatch;
    stopwatch.start();
    const std::string user = ownUserName();
    int count = 0;
    std::vector<std::shared_ptr<TQGroup>> result;
    TQRestCall listing(*mConfigManager, "GET", {"users", user, "joined_chatgroups"});
    listing.query("detail", "true");
    std::string body;
    const int status = performListing(login, listing, body, error, true);
    // The reply arrived after its login ended: nothing is returned, and error already says
    // USER_NOT_LOGIN.
    if (status == -2) return {};
    if (status > 0) {
        // The listed groups become the login's only while it is current; its
        // logout forgets and detaches them once this is done.
        TQLogin::Scope scope(login);
        if (!scope) {
            logger().error() << "fetchAllMyGroups: user changed: " << login->user();
            error.setErrorCode(TQError::USER_NOT_LOGIN, "");
            return {};
        }
        const auto lookup = [this](const std::string& id) { return groupWithId(id); };
        std::string cursor;
        // A reply that cannot be read leaves the set as it was, returns an empty result and
        // reports SERVER_UNKNOWN_ERROR.
        if (readGroupListing(body, true, lookup, result, cursor, count, error)) {
            // Every listed group is attached before it replaces the set, so the new set holds only
            // wired-up groups.
            for (const std::shared_ptr<TQGroup>& group : result) attach(group);
            replaceMyGroupsInScope(login, result);
        }
    }
    stopwatch.stop();
    // Collected on every path that reaches here, with a count of 0 when nothing was read.
    TQCollector::collectRetrieveGroupsTime(stopwatch, count);
    return result;
}

TQCursorResult TQGroupManager::fetchPublicGroupsWithCursor(const std::string& cursor, int pageSize, TQError& error) {
    const TQCallGuard::Call call(mContext->calls());
    std::vector<std::shared_ptr<TQBaseObject>> list;
    std::string next;
    const TQLoginRef login = mContext->loginForCall(error);
    if (!login) return TQCursorResult(list, next);
    if (mContext->connection().getNetState() == 0) {
        error.setErrorCode(TQError::SERVER_NOT_REACHABLE, "");
        return TQCursorResult(list, next);
    }
    TQRestCall listing(*mConfigManager, "GET", {"publicchatgroups"});
    // A page size of zero or less sends neither a limit nor the cursor, so the cursor is then
    // ignored.
    if (pageSize > 0) {
        listing.query("limit", std::to_string(pageSize));
        if (!cursor.empty()) listing.query("cursor", cursor);
    }
    std::string body;
    // With ownGroups false the result is never -2; only a positive status goes on to be read.
    if (performListing(login, listing, body, error, false) > 0) {
        // The objects filled are the login's: only while it is current.
        TQLogin::Scope scope(login);
        std::vector<std::shared_ptr<TQGroup>> groups;
        int count = 0;
        const auto lookup = [this](const std::string& id) { return groupWithId(id); };
        // The reply came back after the login ended: nothing is read, and the result is empty with
        // USER_NOT_LOGIN.
        if (!scope)
            error.setErrorCode(TQError::USER_NOT_LOGIN, "");
        else if (readGroupListing(body, false, lookup, groups, next, count, error))
            list.assign(groups.begin(), groups.end());
    }
    return TQCursorResult(list, next);
}

// ---- Login and logout

void TQGroupManager::onLogin() {}

// Operations of the ending login stop waiting before the logout forgets the set.
void TQGroupManager::onLoginEnding() {
    // The operations of the ended login stop waiting for the service; their
    // changes of the user's groups, refused from here on, are theirs to skip.
    detachBusyGroups();
}

void TQGroupManager::onLogout() {
    // Clearing the flag makes the next myGroupsOf call read the store again.
    mMyGroups.clear();
    myGroupsLoaded = false;
    // The objects of the ended login send nothing more; the next login gets
    // its own. Its queued events and automatic accepts do nothing: they run
    // only while their login is told.
    detachAllGroups();
}

// ---- Connection events

void TQGroupManager::onConnect() {}

// With no error given the code is 0. Pending operations of waiting non-chatroom groups are
// cancelled with that code.
void TQGroupManager::onDisconnect(std::shared_ptr<TQError> error) {
    const int code = error ? error->mErrorCode : 0;
    for (const std::shared_ptr<TQGroupPrivate>& data : mContext->busy().snapshot())
        if (!data->isChatroom) TQGroupService::cancelPendingOperationsOf(*data, code);
}

// ---- Events

void TQGroupManager::handleMucEvent(protocol::MUCBody* body) {
    // Null bodies and chatroom events are ignored.
    if (!body || body->isChatroom()) return;
    // The event is the login's whose connection it came on.
    const TQLoginRef login = mContext->connection().connectionLogin();
    if (!login) return;
    GroupEvent event;
    event.groupId = body->mucId().name();
    event.actor = body->from().name();
    event.reason = body->reason();
    event.operation = body->operation();
    event.own = ownUserName();
    const protocol::MUCBody::Status* status = body->status();
    // A status with a non-zero error code marks the event as failed; an event without a status is
    // not failed.
    event.failed = status && status->errorCode() != 0;
    // Set when any target of the event is the user.
    for (const protocol::JID& target : body->tos()) event.namesOwn = event.namesOwn || target.name() == event.own;
    // Some events read the group's details over REST: the receiving thread
    // only hands them on, in order, to the event worker, as far as they fit
    // in its bound.
    const std::size_t bytes = sizeof(GroupEvent) + event.groupId.size() + event.actor.size() + event.reason.size() +
                              event.own.size();
    EventBudget::Share share = mEventBudget->take(bytes);
    if (!share) return;
    // The share travels with the task, so its bytes are given back when the task and its copies
    // are destroyed, whether or not it ever ran.
    mContext->post(mEventQueue, login, [this, event = std::move(event), login, share = std::move(share)] {
        handleGroupEvent(event, login);
    });
}

void TQGroupManager::handleGroupEvent(const GroupEvent& event, const TQLoginRef& login) {
    const std::string& groupId = event.groupId;
    const std::string& actor = event.actor;
    const std::string& reason = event.reason;
    const std::string& own = event.own;
    const int operation = event.operation;

    // The user's own actions are handled apart; DIRECT_JOINED alone goes on to the general
    // handling below.
    if (actor == own) {
        // What the user's own account did, on another device or through an
        // operation of this one that no longer waits.
        if (event.failed) return;
        switch (operation) {
            case Operation::CREATE:
            case Operation::JOIN:
            case Operation::INVITE_ACCEPT: {
                // An empty id, or a group already held, is ignored, so a repeated event does not
                // add the group twice.
                if (groupId.empty() || myGroupById(groupId)) return;
                std::shared_ptr<TQGroup> group = groupWithId(groupId);
                // Only a creation makes the user the owner: a joined group's
                // owner is somebody else, and an owner cannot leave.
                if (operation == Operation::CREATE) TQGroupPrivate::of(*group).locked()->owner = own;
                adoptGroup(login, group);
                return;
            }
            case Operation::DESTROY:
            case Operation::LEAVE:
                removeMyGroup(login, groupId);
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
            // A group that is not held still goes through leaveAndNotify with the cached object,
            // and removeMyGroup then still reports success, so listeners are told while the login
            // is current.
            leaveAndNotify(login, group ? group : groupWithId(groupId), TQGroup::DESTROYED);
            return;
        }
        case Operation::APPLY:
            if (!groupId.empty()) handleJoinApplication(login, groupId, actor, reason);
            return;
        case Operation::APPLY_ACCEPT:
            handleApplicationAccepted(login, groupId);
            return;
        case Operation::APPLY_DECLINE:
            postToListeners(login, [groupId, reason](TQGroupManagerListener& listener) {
                listener.onReceiveRejectionFromGroup(groupId, reason);
            });
            return;
        case Operation::INVITE: {
            if (groupId.empty()) return;
            const std::shared_ptr<TQChatConfigs> configs = mConfigManager->getChatConfigs();
            // With automatic acceptance on, the accept runs on the group worker and listeners hear
            // of it only after it succeeds.
            if (configs && configs->getAutoAcceptGroup()) {
                acceptInvitationAndNotify(login, groupId, actor, reason);
            } else {
                postToListeners(login, [groupId, actor, reason](TQGroupManagerListener& listener) {
                    listener.onReceiveInviteFromGroup(groupId, actor, reason);
                });
            }
            return;
        }
        case Operation::INVITE_ACCEPT:
            if (!groupId.empty()) handleInvitationAccepted(login, groupId, actor);
            return;
        case Operation::INVITE_DECLINE: {
            if (groupId.empty()) return;
            std::shared_ptr<TQGroup> group = myGroupById(groupId);
            if (!group) return;
            postToListeners(login, [group, actor, reason](TQGroupManagerListener& listener) {
                listener.onReceiveInviteDeclineFromGroup(group, actor, reason);
            });
            return;
        }
        case Operation::KICK: {
            // A kick concerns this user only when the user is among its targets.
            if (!event.namesOwn) return;
            std::shared_ptr<TQGroup> group = myGroupById(groupId);
            if (!group) {
                group = groupWithId(groupId);
                // A group that is not held has its specification read first, so listeners receive
                // its details.
                TQGroupService::of(*group).fetchGroupSpecification(mConfigManager, false, login);
            }
            leaveAndNotify(login, group, TQGroup::BE_KICKED);
            return;
        }
        case Operation::DIRECT_JOINED:
            if (!groupId.empty()) handleDirectJoined(login, groupId, actor, reason);
            return;
        default:
            return;
    }
}

void TQGroupManager::leaveAndNotify(const TQLoginRef& login, const std::shared_ptr<TQGroup>& group,
                                    TQGroup::TQGroupLeaveReason reason) {
    // Listeners are told only when removeMyGroup returns true, which it does while the login is
    // current, whether or not the group was in the set.
    if (!group || !removeMyGroup(login, group->groupId())) return;
    postToListeners(login, [group, reason](TQGroupManagerListener& listener) { listener.onLeaveGroup(group, reason); });
}

void TQGroupManager::handleJoinApplication(const TQLoginRef& login, const std::string& groupId,
                                           const std::string& applicant, const std::string& reason) {
    // A held group is reported without an owner check. One that is not held is read from the
    // service and reported only when the user owns it.
    std::shared_ptr<TQGroup> group = myGroupById(groupId);
    if (!group) {
        TQError error;
        group = readDetails(login, groupId, error, false);
        if (!group || !isOwner(group)) return;
    }
    postToListeners(login, [group, applicant, reason](TQGroupManagerListener& listener) {
        listener.onReceiveJoinGroupApplication(group, applicant, reason);
    });
}

void TQGroupManager::handleApplicationAccepted(const TQLoginRef& login, const std::string& groupId) {
    std::shared_ptr<TQGroup> group = groupWithId(groupId);
    TQGroupService::of(*group).fetchGroupSpecification(mConfigManager, false, login);
    // A logout during the read: the group is not the next login's.
    if (!adoptGroup(login, group)) return;
    postToListeners(login,
                    [group](TQGroupManagerListener& listener) { listener.onReceiveAcceptionFromGroup(group); });
}

void TQGroupManager::acceptInvitationAndNotify(const TQLoginRef& login, const std::string& groupId,
                                               const std::string& inviter, const std::string& reason) {
    // On the manager's own worker: the accept waits for the connection and
    // for the service's result, which must reach it through the receiving
    // thread and the callback worker meanwhile. An accept of an ended login
    // never starts.
    mContext->post(mGroupQueue, login, [this, login, groupId, inviter, reason] {
        TQError error;
        std::shared_ptr<TQGroup> group = acceptInvitation(login, groupId, inviter, error);
        // A failed accept is not reported to listeners.
        if (error.mErrorCode != TQError::NO_ERROR) return;
        // After the list update that saveMyGroup posted.
        postToListeners(login, [group, inviter, reason](TQGroupManagerListener& listener) {
            listener.onAutoAcceptInvitationFromGroup(group, inviter, reason);
        });
    });
}

void TQGroupManager::handleInvitationAccepted(const TQLoginRef& login, const std::string& groupId,
                                              const std::string& invitee) {
    // Only groups in the user's set take the new member; for others the event is dropped.
    std::shared_ptr<TQGroup> group = myGroupById(groupId);
    if (!group) return;
    {
        TQLogin::Scope scope(login);
        if (!scope) return;
        // The member is added and the row written together inside the login's scope; listeners are
        // told afterwards, outside it.
        TQGroupPrivate::of(*group).addMember(invitee, true);
        mDatabase->updateGroup(group);
    }
    postToListeners(login, [group, invitee](TQGroupManagerListener& listener) {
        listener.onReceiveInviteAcceptionFromGroup(group, invitee);
    });
}

void TQGroupManager::handleDirectJoined(const TQLoginRef& login, const std::string& groupId,
                                        const std::string& inviter, const std::string& reason) {
    std::shared_ptr<TQGroup> group = myGroupById(groupId);
    if (!group) {
        TQError error;
        group = readDetails(login, groupId, error, false);
        // A group whose details cannot be read, or that cannot be saved because the login ended,
        // is not reported.
        if (!group || !saveMyGroup(login, group)) return;
    }
    postToListeners(login, [group, inviter, reason](TQGroupManagerListener& listener) {
        listener.onAutoAcceptInvitationFromGroup(group, inviter, reason);
    });
}

}  // namespace quorlin
