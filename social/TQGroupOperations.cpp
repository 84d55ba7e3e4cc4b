// A group's operations over the sync connection: its MUC, the requests, the
// keyed waits for the service's answers and their effects.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "TQError.h"
#include "foundation/TQTimeScale.h"
#include "protocol/ChatClient.h"
#include "protocol/MUC.h"
#include "protocol/SyncNodes.h"
#include "store/TQGroupPrivate.h"

namespace quorlin {

namespace {

// The MUC of one attached group and the handler it reports to: the reports
// go on to the group, which outlives this object.
class GroupMucSession final : public TQGroupPrivate::MucSession, public protocol::MUCOperationHandler {
public:
    GroupMucSession(TQGroupPrivate& group, protocol::ChatClient* client, const protocol::JID& groupJid,
                    const protocol::JID& serviceJid)
        : mGroup(group), mMuc(client, groupJid, serviceJid, this) {
        // Before any request: the group learns each one's item id before it
        // leaves, so that the acknowledgement finds its request.
        mMuc.setRequestObserver(
            [&group](int operation, std::uint64_t itemId) { group.handleRequestSent(operation, itemId); });
    }
    // No report after this; the MUC's own destructor then waits for one
    // under way on another thread.
    ~GroupMucSession() override { mMuc.clearOperationHandler(); }

    protocol::MUC& muc() override { return mMuc; }

    void handleOperationAck(protocol::MUC* muc, int operation, bool success, const protocol::SyncDL& ack) override {
        mGroup.handleOperationAck(muc, operation, success, ack);
    }
    bool handleOperationResult(protocol::MUC* muc, int operation, bool success, protocol::MUCBody* body) override {
        return mGroup.handleOperationResult(muc, operation, success, body);
    }
    bool awaitsOperationResult(protocol::MUC* /*muc*/, int operation) override {
        return mGroup.isOperationPending(operation);
    }

private:
    TQGroupPrivate& mGroup;
    protocol::MUC mMuc;  // after mGroup: it may report as soon as it exists
};

std::vector<protocol::JID> jidsOf(const std::vector<std::string>& names) {
    std::vector<protocol::JID> jids;
    jids.reserve(names.size());
    for (const std::string& name : names) jids.emplace_back(name);
    return jids;
}

// Erases the first occurrence of each name that is listed.
void eraseFirstOf(std::vector<std::string>& list, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        const auto it = std::find(list.begin(), list.end(), name);
        if (it != list.end()) list.erase(it);
    }
}

// Kicked or banned members leave the count only when it exceeds their
// number: the count may not have held them.
void lowerCount(int& memberCount, std::size_t removed) {
    if (static_cast<long long>(memberCount) > static_cast<long long>(removed))
        memberCount -= static_cast<int>(removed);
}

using Operation = protocol::MUCBody::Operation;

// The operations the service confirms with a pushed result; the others end
// with their acknowledgement.
bool endsByResult(int operation) {
    return operation == Operation::CREATE || operation == Operation::DESTROY || operation == Operation::JOIN ||
           operation == Operation::LEAVE || operation == Operation::UPDATE;
}

const char* const kMucNotFound = "muc_not_found";

// Runs its action when the scope ends, however it ends.
template <class Action>
class AtExit {
public:
    explicit AtExit(Action action) : mAction(std::move(action)) {}
    ~AtExit() { mAction(); }
    AtExit(const AtExit&) = delete;
    AtExit& operator=(const AtExit&) = delete;

private:
    Action mAction;
};

}  // namespace

// ---- Attaching and detaching

void TQGroupPrivate::setupMuc(protocol::ChatClient* client, const std::string& userName, const std::string& domain,
                              const protocol::JID& groupJid) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (muc && muc->muc().client() == client) return;
    reportingMuc = nullptr;
    muc.reset();
    mucDomain = domain;
    ownUserName = userName;
    auto session = std::make_unique<GroupMucSession>(*this, client, groupJid,
                                                     protocol::JID(std::string(), std::string(), mucDomain,
                                                                   std::string()));
    reportingMuc = &session->muc();
    muc = std::move(session);
}

void TQGroupPrivate::teardownMuc(int code) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!muc) return;
    // Nothing reaches this group from the MUC once its handler is cleared;
    // the waits end before it goes.
    reportingMuc = nullptr;
    detachedCode = code != 0 ? code : TQError::USER_NOT_LOGIN;
    operationTracker->cancelAll(detachedCode);
    muc.reset();
}

void TQGroupPrivate::cancelPendingOperations(int code) {
    operationTracker->cancelAll(code != 0 ? code : TQError::SERVER_NOT_REACHABLE);
}

// ---- The shared steps

std::string TQGroupPrivate::operationKey(int operation) const { return "muc_" + id + "_" + std::to_string(operation); }

std::string TQGroupPrivate::requestKey(int operation, std::uint64_t serial) const {
    return operationKey(operation) + "#" + std::to_string(serial);
}

bool TQGroupPrivate::isOperationPending(int operation) {
    std::lock_guard<std::mutex> lock(requestsMutex);
    return std::any_of(waitingRequests.begin(), waitingRequests.end(),
                       [operation](const WaitingRequest& request) { return request.operation == operation; });
}

std::uint64_t TQGroupPrivate::openRequest(int operation) {
    std::lock_guard<std::mutex> lock(requestsMutex);
    WaitingRequest request;
    request.operation = operation;
    request.serial = ++lastSerial;
    waitingRequests.push_back(request);
    return request.serial;
}

void TQGroupPrivate::closeRequest(std::uint64_t serial) {
    std::lock_guard<std::mutex> lock(requestsMutex);
    waitingRequests.erase(std::remove_if(waitingRequests.begin(), waitingRequests.end(),
                                         [serial](const WaitingRequest& request) { return request.serial == serial; }),
                          waitingRequests.end());
}

// Called from the MUC inside runOperation's send, on its thread, under
// `mutex`: sendingSerial names the request.
void TQGroupPrivate::handleRequestSent(int operation, std::uint64_t itemId) {
    std::lock_guard<std::mutex> lock(requestsMutex);
    for (WaitingRequest& request : waitingRequests)
        if (request.serial == sendingSerial && request.operation == operation) request.itemId = itemId;
}

int TQGroupPrivate::waitForOperation(TQSemaphoreTracker::Ticket& ticket) {
    int result = 0;
    switch (ticket.wait(result, static_cast<int>(scaledMs(kOperationTimeoutMs)))) {
        case TQSemaphoreTracker::TQSemaphore::NOTIFIED:
            return result;
        case TQSemaphoreTracker::TQSemaphore::TIMED_OUT:
            return TQError::SERVER_TIMEOUT;
        default:
            // Cancelled: by a teardown or a dropped connection, with their
            // code; never a success.
            return result != 0 ? result : TQError::USER_NOT_LOGIN;
    }
}

// send(MUC&, const JID& from) sends the request; effect() applies a success
// under the mutex.
template <class Send, class Effect>
int TQGroupPrivate::runOperation(int operation, Send send, Effect effect) {
    TQSemaphoreTracker::Ticket ticket;
    std::uint64_t serial = 0;
    // Out of the table once its wait is over (or its send threw): a late
    // answer then finds no request.
    const AtExit close([this, &serial] {
        if (serial != 0) closeRequest(serial);
    });
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (!muc) return detachedCode;
        protocol::MUC& session = muc->muc();
        // The check and the opening are one step under the mutex: of two
        // racing callers one sends, the other is refused. Creations are not
        // limited.
        if (operation != Operation::CREATE && isOperationPending(operation)) return TQError::SERVER_BUSY;
        // A MUC whose client is gone would send nothing.
        if (!session.client()) return detachedCode;
        serial = openRequest(operation);
        ticket = operationTracker->expect(requestKey(operation, serial));
        sendingSerial = serial;
        send(session, protocol::JID(ownUserName));
        sendingSerial = 0;
    }
    const int code = waitForOperation(ticket);
    if (code == TQError::NO_ERROR) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        effect();
    }
    return code;
}

// ---- The answers

int TQGroupPrivate::notExistCode() const {
    return isChatroom ? TQError::CHATROOM_NOT_EXIST : TQError::GROUP_NOT_EXIST;
}

int TQGroupPrivate::ackErrorCode(const protocol::SyncDL& ack) const {
    const protocol::Status* status = ack.status();
    if (!status || status->errorCode() == 0) return TQError::NO_ERROR;
    switch (status->errorCode()) {
        case protocol::Status::FAILURE:
            return status->reason() == kMucNotFound ? notExistCode() : TQError::SERVER_UNKNOWN_ERROR;
        case protocol::Status::NOT_ALLOWED:
            return TQError::GROUP_PERMISSION_DENIED;
        default:
            return TQError::SERVER_UNKNOWN_ERROR;
    }
}

int TQGroupPrivate::resultErrorCode(const protocol::MUCBody* body) const {
    const protocol::MUCBody::Status* status = body ? body->status() : nullptr;
    if (!status || status->errorCode() == 0) return TQError::NO_ERROR;
    switch (status->errorCode()) {
        case protocol::MUCBody::PERMISSION_DENIED:
            return TQError::GROUP_PERMISSION_DENIED;
        case protocol::MUCBody::NOT_FOUND:
            return notExistCode();
        case protocol::MUCBody::USER_NOT_FOUND:
            return TQError::USER_NOT_FOUND;
        default:
            return TQError::SERVER_UNKNOWN_ERROR;
    }
}

void TQGroupPrivate::handleOperationAck(protocol::MUC* reporter, int operation, bool success,
                                        const protocol::SyncDL& ack) {
    if (!reporter || reporter != reportingMuc.load()) return;
    // A clean acknowledgement ends only what ends with it; a failing one
    // ends any operation.
    if (success && endsByResult(operation)) return;
    // The request the acknowledgement names; none when that one no longer
    // waits (it timed out or was cancelled), and then nothing ends.
    std::string key;
    {
        std::lock_guard<std::mutex> lock(requestsMutex);
        for (const WaitingRequest& request : waitingRequests)
            if (request.itemId != 0 && request.itemId == ack.metaId() && request.operation == operation)
                key = requestKey(request.operation, request.serial);
    }
    if (key.empty()) return;
    operationTracker->notify(key, success ? TQError::NO_ERROR : ackErrorCode(ack));
}

bool TQGroupPrivate::handleOperationResult(protocol::MUC* reporter, int operation, bool success,
                                           protocol::MUCBody* body) {
    if (!reporter || reporter != reportingMuc.load()) return false;
    // An operation that ends with its acknowledgement takes no result: the
    // same operation made on another device of the user's is an event.
    if (!endsByResult(operation)) return false;
    // A result names no request: the oldest of its operation that has left
    // takes it.
    std::string key;
    {
        std::lock_guard<std::mutex> lock(requestsMutex);
        for (const WaitingRequest& request : waitingRequests)
            if (request.operation == operation && request.itemId != 0) {
                key = requestKey(request.operation, request.serial);
                break;
            }
    }
    if (key.empty()) return false;
    return operationTracker->notify(key, success ? TQError::NO_ERROR : resultErrorCode(body));
}

// ---- The operations

int TQGroupPrivate::create(const std::string& newSubject, const std::string& newDescription,
                           const TQGroupSetting& newSetting, const std::vector<std::string>& names,
                           const std::string& reason) {
    // The owner counts too.
    if (static_cast<long long>(newSetting.maxUserCount()) < static_cast<long long>(names.size()) + 1)
        return TQError::GROUP_MEMBERS_FULL;
    return runOperation(
        Operation::CREATE,
        [&](protocol::MUC& session, const protocol::JID& from) {
            protocol::MUCBody::Setting wire;
            wire.setName(newSubject);
            wire.setDesc(newDescription);
            wire.setOwner(ownUserName);
            wire.setMaxUsers(newSetting.maxUserCount());
            wire.setMucType(newSetting.style());
            const std::vector<protocol::JID> targets = jidsOf(names);
            session.create(from, &wire, &targets, reason);
        },
        [&] {
            subject = newSubject;
            description = newDescription;
            isMessageBlocked = false;
            // The owner and the members: the list leaves the owner out.
            memberCount = static_cast<int>(std::min<std::size_t>(names.size() + 1, std::numeric_limits<int>::max()));
            isPushEnabled = true;
            setGroupSetting(std::make_unique<TQGroupSetting>(newSetting));
            setGroupBans(std::make_unique<std::vector<std::string>>());
            setGroupMembers(std::make_unique<std::vector<std::string>>(names));
        });
}

int TQGroupPrivate::destroy() {
    return runOperation(
        Operation::DESTROY, [](protocol::MUC& session, const protocol::JID& from) { session.destroy(from); },
        [this] { teardownMuc(isChatroom ? TQError::CHATROOM_NOT_JOINED : TQError::GROUP_NOT_JOINED); });
}

int TQGroupPrivate::join() {
    return runOperation(
        Operation::JOIN, [](protocol::MUC& session, const protocol::JID& from) { session.join(from); }, [] {});
}

int TQGroupPrivate::leave() {
    return runOperation(
        Operation::LEAVE, [](protocol::MUC& session, const protocol::JID& from) { session.leave(from); },
        [this] { teardownMuc(isChatroom ? TQError::CHATROOM_NOT_JOINED : TQError::GROUP_NOT_JOINED); });
}

int TQGroupPrivate::applyToJoin(const std::string& message) {
    return runOperation(
        Operation::APPLY,
        [&](protocol::MUC& session, const protocol::JID& from) { session.apply(from, protocol::JID(owner), message); },
        [] {});
}

int TQGroupPrivate::acceptApplication(const std::string& applicant) {
    const int code = runOperation(
        Operation::APPLY_ACCEPT,
        [&](protocol::MUC& session, const protocol::JID& from) {
            session.applyAccept(from, protocol::JID(applicant));
        },
        [&] {
            if (std::vector<std::string>* list = members.get()) list->push_back(applicant);
            raiseMemberCount();
        });
    return code == TQError::NO_ERROR ? code : TQError::SERVER_TIMEOUT;
}

int TQGroupPrivate::declineApplication(const std::string& applicant, const std::string& reason) {
    return runOperation(
        Operation::APPLY_DECLINE,
        [&](protocol::MUC& session, const protocol::JID& from) {
            session.applyDecline(from, protocol::JID(applicant), reason);
        },
        [] {});
}

int TQGroupPrivate::inviteMembers(const std::vector<std::string>& names, const std::string& reason) {
    return runOperation(
        Operation::INVITE,
        [&](protocol::MUC& session, const protocol::JID& from) {
            const std::vector<protocol::JID> targets = jidsOf(names);
            session.invite(from, &targets, reason);
        },
        [] {});
}

int TQGroupPrivate::acceptInvitation(const std::string& inviter) {
    return runOperation(
        Operation::INVITE_ACCEPT,
        [&](protocol::MUC& session, const protocol::JID& from) { session.inviteAccept(from, protocol::JID(inviter)); },
        [] {});
}

int TQGroupPrivate::declineInvitation(const std::string& inviter, const std::string& reason) {
    return runOperation(
        Operation::INVITE_DECLINE,
        [&](protocol::MUC& session, const protocol::JID& from) {
            session.inviteDecline(from, protocol::JID(inviter), reason);
        },
        [] {});
}

int TQGroupPrivate::kickMembers(const std::vector<std::string>& names) {
    return runOperation(
        Operation::KICK,
        [&](protocol::MUC& session, const protocol::JID& from) {
            const std::vector<protocol::JID> targets = jidsOf(names);
            session.kick(from, &targets);
        },
        [&] {
            if (std::vector<std::string>* list = members.get()) eraseFirstOf(*list, names);
            lowerCount(memberCount, names.size());
        });
}

int TQGroupPrivate::banMembers(const std::vector<std::string>& names) {
    return runOperation(
        Operation::BAN,
        [&](protocol::MUC& session, const protocol::JID& from) {
            const std::vector<protocol::JID> targets = jidsOf(names);
            session.ban(from, &targets);
        },
        [&] {
            if (std::vector<std::string>* list = bans.get()) list->insert(list->end(), names.begin(), names.end());
            lowerCount(memberCount, names.size());
        });
}

int TQGroupPrivate::allowMembers(const std::vector<std::string>& names) {
    return runOperation(
        Operation::ALLOW,
        [&](protocol::MUC& session, const protocol::JID& from) {
            const std::vector<protocol::JID> targets = jidsOf(names);
            session.allow(from, &targets);
        },
        [&] {
            if (std::vector<std::string>* list = bans.get()) eraseFirstOf(*list, names);
        });
}

int TQGroupPrivate::changeSubject(const std::string& newSubject) {
    return runOperation(
        Operation::UPDATE,
        [&](protocol::MUC& session, const protocol::JID& from) {
            protocol::MUCBody::Setting wire;
            wire.setName(newSubject);
            session.update(from, &wire);
        },
        [&] { subject = newSubject; });
}

int TQGroupPrivate::changeDescription(const std::string& newDescription) {
    return runOperation(
        Operation::UPDATE,
        [&](protocol::MUC& session, const protocol::JID& from) {
            protocol::MUCBody::Setting wire;
            wire.setDesc(newDescription);
            session.update(from, &wire);
        },
        [&] { description = newDescription; });
}

int TQGroupPrivate::blockMessages() {
    return runOperation(
        Operation::BLOCK, [](protocol::MUC& session, const protocol::JID& from) { session.block(from); },
        [this] { isMessageBlocked = true; });
}

int TQGroupPrivate::unblockMessages() {
    return runOperation(
        Operation::UNBLOCK, [](protocol::MUC& session, const protocol::JID& from) { session.unblock(from); },
        [this] { isMessageBlocked = false; });
}

}  // namespace quorlin
