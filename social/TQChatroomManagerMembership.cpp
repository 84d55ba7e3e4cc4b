// The chat-room manager's membership: joining and leaving, the records they
// leave, the room events the service pushes, and the login, logout, connect
// and disconnect steps.
#include <utility>

#include "TQChatConfigs.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQUtils.h"
#include "protocol/ChatClient.h"
#include "protocol/JID.h"
#include "protocol/MucNodes.h"
#include "social/TQChatroomManager.h"
#include "social/TQGroupService.h"
#include "store/TQChatroomPrivate.h"

namespace quorlin {

namespace {

TQCoreLog& logger() { return *TQCoreLog::getInstance(); }

using Operation = protocol::MUCBody::Operation;

}  // namespace

// ---- Shared steps

std::string TQChatroomManager::loginUser() const { return mConfigManager->getLoginUser(); }

bool TQChatroomManager::ownerMayNotLeave(const std::shared_ptr<TQChatroom>& room) const {
    const std::shared_ptr<TQChatConfigs> configs = mConfigManager->getChatConfigs();
    if (!configs || configs->getIsChatroomOwnerLeaveAllowed()) return false;
    const std::string owner = TQChatroomPrivate::of(*room).locked()->owner;
    return toLowerCase(owner) == loginUser();
}

void TQChatroomManager::removeLeftConversation(const std::string& id) {
    const std::shared_ptr<TQChatConfigs> configs = mConfigManager->getChatConfigs();
    if ((!configs || configs->getDeleteMessageAsExitChatRoom()) && mConversations)
        mConversations->removeConversation(id, true);
}

void TQChatroomManager::attach(const std::shared_ptr<TQChatroom>& room) {
    TQChatroomPrivate& data = TQChatroomPrivate::of(*room);
    // A room's JID carries the group domain, so that the client files it
    // apart from a group of the same id.
    TQGroupService::of(data).setupMuc(mChatClient, loginUser(), mChatDomain,
                                      protocol::JID(data.id, mConfigManager->getAppKey(), mGroupDomain, std::string()));
}

void TQChatroomManager::recordJoin(const std::shared_ptr<TQChatroom>& room) {
    TQChatroomPrivate& data = TQChatroomPrivate::of(*room);
    // The user enters the count with the join, once, as the leave record
    // takes the user out of it: a join and leave cycle, refused joins
    // included, leaves the count where it was.
    const bool entered = mJoinedChatrooms.insert({data.id, room}).second;
    data.addMember(loginUser(), entered);
    if (mDatabase) mDatabase->saveChatroom(room);
}

bool TQChatroomManager::recordLeave(const std::string& id) {
    const std::shared_ptr<TQChatroom> room = lookup(mJoinedChatrooms, id);
    if (!room) return false;
    TQChatroomPrivate::of(*room).removeMember(loginUser());
    mJoinedChatrooms.erase(id);
    if (mDatabase) mDatabase->removeChatroom(id);
    return true;
}

void TQChatroomManager::reportLeave(const TQLoginRef& login, const std::string& id) {
    {
        // The conversation is in the login's store.
        TQLogin::Scope scope(login);
        if (scope) removeLeftConversation(id);
    }
    tellJoinedChatrooms(login);
}

int TQChatroomManager::runBusy(const TQLoginRef& login, const std::shared_ptr<TQChatroom>& room, bool join) {
    TQChatroomPrivate& data = TQChatroomPrivate::of(*room);
    // Busy before the checks: the end of the login, or the destructor, set
    // their flag before they detach the busy rooms.
    const auto busy = mContext->busy().mark(std::shared_ptr<TQGroupPrivate>(room, &data));
    {
        TQLogin::Scope scope(login);
        if (!scope || mClosing) return TQError::USER_NOT_LOGIN;
        attach(room);
    }
    TQGroupService& service = TQGroupService::of(data);
    return join ? service.join() : service.leave();
}

void TQChatroomManager::detachBusyChatrooms() {
    for (const std::shared_ptr<TQGroupPrivate>& data : mContext->busy().snapshot())
        if (data->isChatroom) TQGroupService::teardownMucOf(*data);
}

// ---- Joining and leaving

std::shared_ptr<TQChatroom> TQChatroomManager::joinChatroom(const std::string& chatroomId, TQError& error) {
    logger().debug() << "TQChatroomManager::joinChatroom";
    const TQCallGuard::Call call(mContext->calls());
    const TQLoginRef login = begin(chatroomId, false, error);
    if (!login || !mContext->connection().checkConnection(error)) return nullptr;

    std::shared_ptr<TQChatroom> room = joinedChatroomById(chatroomId);
    if (!room) room = chatroomWithId(chatroomId);
    TQChatroomPrivate& data = TQChatroomPrivate::of(*room);
    if (!data.groupSetting()) {
        int code = TQGroupService::of(data).fetchGroupSpecification(mConfigManager, false, login);
        // A reply that left no setting is no success: the capacity is unknown.
        if (code == TQError::NO_ERROR && !data.groupSetting()) code = TQError::SERVER_UNKNOWN_ERROR;
        if (code != TQError::NO_ERROR) {
            error.setErrorCode(code, "");
            return nullptr;
        }
    }
    bool full = false;
    {
        const TQGroupPrivate::Locked fields = data.locked();
        full = fields->memberCount >= fields->setting.get()->maxUserCount();
    }
    if (full) {
        error.setErrorCode(TQError::CHATROOM_MEMBERS_FULL, "");
        return nullptr;
    }

    std::unique_lock<std::mutex> lock(mMutex);
    {
        // Recorded before the service answers; undone when it refuses. Told
        // with the lock released: the callback is the chat manager's code.
        TQLogin::Scope scope(login);
        if (!scope) {
            error.setErrorCode(TQError::USER_NOT_LOGIN, "");
            return nullptr;
        }
        mPendingLeaveChatrooms.erase(chatroomId);
        attach(room);
        recordJoin(room);
        ++mJoinsUnderWay[room.get()];
    }
    lock.unlock();
    tellJoinedChatrooms(login);
    lock.lock();
    const int code = runBusy(login, room, true);
    const auto underWay = mJoinsUnderWay.find(room.get());
    const bool last = --underWay->second == 0;
    if (last) mJoinsUnderWay.erase(underWay);
    // A join of the room recorded meanwhile answers after this one: its
    // answer decides, as if the two had run one after the other. A login
    // that ended leaves the row to the next login, which leaves the room.
    bool undone = false;
    if (code != TQError::NO_ERROR && last) {
        TQLogin::Scope scope(login);
        undone = scope && recordLeave(chatroomId);
    }
    lock.unlock();
    if (undone) tellJoinedChatrooms(login);
    error.setErrorCode(code, "");
    return code == TQError::NO_ERROR ? room : nullptr;
}

std::shared_ptr<TQChatroom> TQChatroomManager::leaveChatroom(const std::string& chatroomId, TQError& error) {
    const TQCallGuard::Call call(mContext->calls());
    const TQLoginRef login = begin(chatroomId, false, error);
    if (!login) return nullptr;
    bool left = false;
    std::shared_ptr<TQChatroom> room = leaveAndRecord(login, chatroomId, error, left);
    if (left) reportLeave(login, chatroomId);
    return room;
}

std::shared_ptr<TQChatroom> TQChatroomManager::leaveAndRecord(const TQLoginRef& login, const std::string& chatroomId,
                                                              TQError& error, bool& left) {
    left = false;
    std::shared_ptr<TQChatroom> room = joinedChatroomById(chatroomId);
    if (!room) {
        error.setErrorCode(TQError::CHATROOM_NOT_JOINED, "");
        return nullptr;
    }
    if (ownerMayNotLeave(room)) {
        error.setErrorCode(TQError::NO_ERROR, "");
        return room;
    }
    {
        TQLogin::Scope scope(login);
        if (!scope) {
            error.setErrorCode(TQError::USER_NOT_LOGIN, "");
            return room;
        }
        mPendingLeaveChatrooms.insert({chatroomId, room});
    }
    // Without a connection the room stays pending: left after the connect.
    if (!mContext->connection().checkConnection(error)) return room;
    const int code = runBusy(login, room, false);
    error.setErrorCode(code, "");
    if (code == TQError::NO_ERROR || code == TQError::CHATROOM_NOT_EXIST) {
        TQLogin::Scope scope(login);
        if (!scope) return room;
        left = recordLeave(chatroomId);
        mPendingLeaveChatrooms.erase(chatroomId);
    }
    return room;
}

// ---- Room events

void TQChatroomManager::handleMucEvent(protocol::MUCBody* body) {
    if (!body || !body->isChatroom()) return;
    const std::string id = body->mucId().name();
    const std::string from = body->from().name();
    const int operation = body->operation();
    if (id.empty()) return;
    // The event is the login's whose connection it came on; its records
    // land only while that login is current.
    const TQLoginRef login = mContext->connection().connectionLogin();
    if (!login) return;

    if (from == loginUser()) {
        // The user acted on another device (or the answer found no waiter).
        if (operation == Operation::JOIN || operation == Operation::DIRECT_JOINED) {
            if (joinedChatroomById(id)) return;
            {
                TQLogin::Scope scope(login);
                if (!scope) return;
                mPendingLeaveChatrooms.erase(id);
                const std::shared_ptr<TQChatroom> room = chatroomWithId(id);
                attach(room);
                recordJoin(room);
            }
            tellJoinedChatrooms(login);
        } else if (operation == Operation::LEAVE) {
            bool left = false;
            {
                TQLogin::Scope scope(login);
                if (!scope) return;
                mPendingLeaveChatrooms.erase(id);
                left = recordLeave(id);
            }
            if (left) reportLeave(login, id);
        }
        return;
    }

    switch (operation) {
        case Operation::DESTROY:
        case Operation::KICK: {
            const TQChatroom::TQChatroomLeaveReason reason =
                operation == Operation::DESTROY ? TQChatroom::DESTROYED : TQChatroom::BE_KICKED;
            std::shared_ptr<TQChatroom> room;
            bool left = false;
            {
                TQLogin::Scope scope(login);
                if (!scope) return;
                mPendingLeaveChatrooms.erase(id);
                // Whoever a kick names, the room is left.
                room = joinedChatroomById(id);
                if (!room) return;
                left = recordLeave(id);
            }
            if (left) reportLeave(login, id);
            postToListeners(login, [room, reason](TQChatroomManagerListener& listener) {
                listener.onLeaveChatroom(room, reason);
            });
            return;
        }
        case Operation::PRESENCE:
        case Operation::ABSENCE: {
            const std::shared_ptr<TQChatroom> room = joinedChatroomById(id);
            if (!room) return;
            const bool entered = operation == Operation::PRESENCE;
            // The listeners first, then the member list.
            postToListeners(login, [room, from, entered](TQChatroomManagerListener& listener) {
                if (entered)
                    listener.onMemberJoinedChatroom(room, from);
                else
                    listener.onMemberLeftChatroom(room, from);
            });
            TQLogin::Scope scope(login);
            if (!scope) return;
            if (entered)
                TQChatroomPrivate::of(*room).addMember(from, true);
            else
                TQChatroomPrivate::of(*room).removeMember(from);
            return;
        }
        default:
            return;
    }
}

// ---- Login, logout and the connection

void TQChatroomManager::onLogin() {
    const TQLoginRef login = mContext->login();
    std::vector<std::shared_ptr<TQChatroom>> rooms;
    {
        // The remembered rooms become the login's only while it is current.
        TQLogin::Scope scope(login);
        if (!scope) return;
        mPendingLeaveChatrooms.clear();
        mAllChatrooms.clear();
        mJoinedChatrooms.clear();
        if (!mDatabase) return;
        rooms = mDatabase->loadAllChatrooms(mAllChatrooms);
        if (rooms.empty()) return;
        for (const std::shared_ptr<TQChatroom>& room : rooms)
            mJoinedChatrooms.insert({TQChatroomPrivate::of(*room).id, room});
        mPendingLeaveChatrooms = mJoinedChatrooms;
    }
    // Never on this thread: a leave waits for the service. The tasks run
    // only while the login is told.
    if (!mContext->connection().isConnected()) {
        mContext->post(mTaskQueue, login, [this, login] { tellJoinedChatrooms(login); });
        return;
    }
    mContext->post(mTaskQueue, login, [this, login, rooms] { leaveRememberedChatrooms(login, rooms); });
}

void TQChatroomManager::leaveRememberedChatrooms(const TQLoginRef& login,
                                                 const std::vector<std::shared_ptr<TQChatroom>>& rooms) {
    for (const std::shared_ptr<TQChatroom>& room : rooms) {
        // A manager going away, or a login that ended, tells nobody and
        // leaves the remaining rows for the next login to leave again.
        if (mClosing || !login->isCurrent()) return;
        // Skipped rooms stay pending, for the next connect.
        if (!mContext->connection().isConnected()) continue;
        const std::string& id = TQChatroomPrivate::of(*room).id;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            {
                TQLogin::Scope scope(login);
                if (!scope || mPendingLeaveChatrooms.erase(id) == 0) continue;
            }
            if (ownerMayNotLeave(room)) continue;
            (void)runBusy(login, room, false);
            // Cut short by the manager going away or the end of the login:
            // the row stays, for the next login to leave the room again.
            if (mClosing) return;
            TQLogin::Scope scope(login);
            if (!scope) return;
            if (mDatabase) mDatabase->removeChatroom(id);
            // The own name stays in the member list here.
            mJoinedChatrooms.erase(id);
        }
        TQLogin::Scope scope(login);
        if (!scope) return;
        removeLeftConversation(id);
    }
    if (!mClosing) tellJoinedChatrooms(login);
}

void TQChatroomManager::onConnect() {
    const TQLoginRef login = mContext->login();
    if (!login) return;
    std::vector<std::shared_ptr<TQChatroom>> rooms;
    for (const auto& [id, room] : mPendingLeaveChatrooms.snapshot()) rooms.push_back(room);
    if (rooms.empty()) return;
    // Leaves wait for the connection and the service: never on the callback
    // worker, which the connection check itself is released through.
    mContext->post(mTaskQueue, login, [this, login, rooms] { leavePendingChatrooms(login, rooms); });
}

void TQChatroomManager::leavePendingChatrooms(const TQLoginRef& login,
                                              const std::vector<std::shared_ptr<TQChatroom>>& rooms) {
    for (const std::shared_ptr<TQChatroom>& room : rooms) {
        if (mClosing || !login->isCurrent()) return;
        const std::string& id = TQChatroomPrivate::of(*room).id;
        bool left = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            {
                TQLogin::Scope scope(login);
                if (!scope || mPendingLeaveChatrooms.erase(id) == 0) continue;
            }
            if (ownerMayNotLeave(room)) continue;
            TQError error(TQError::NO_ERROR);
            (void)leaveAndRecord(login, id, error, left);
        }
        if (left) reportLeave(login, id);
    }
}

void TQChatroomManager::onDisconnect(std::shared_ptr<TQError> error) {
    const int code = error ? error->mErrorCode : TQError::SERVER_NOT_REACHABLE;
    for (const std::shared_ptr<TQGroupPrivate>& data : mContext->busy().snapshot())
        if (data->isChatroom) TQGroupService::cancelPendingOperationsOf(*data, code);
}

void TQChatroomManager::onLoginEnding() {
    // The joins and leaves of the ended login stop waiting for the service;
    // their records, refused from here on, are theirs to skip.
    detachBusyChatrooms();
}

void TQChatroomManager::onLogout() {
    TQMap<std::string, std::weak_ptr<TQChatroom>>::container_type taken;
    mAllChatrooms.swap(taken);
    mPendingLeaveChatrooms.clear();
    mJoinedChatrooms.clear();
    for (const auto& [id, weak] : taken)
        if (const std::shared_ptr<TQChatroom> room = weak.lock())
            TQGroupService::teardownMucOf(TQChatroomPrivate::of(*room));
    // A join or leave under way on a room the cache no longer names ends too.
    detachBusyChatrooms();
}

}  // namespace quorlin
