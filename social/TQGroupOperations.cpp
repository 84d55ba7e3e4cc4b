// A group's operations over the sync connection: its MUC, the requests, the
// keyed waits for the service's answers and their effects.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "TQError.h"
#include "foundation/TQTimeScale.h"
#include "protocol/ChatClient.h"
#include "protocol/MUC.h"
#include "protocol/SyncNodes.h"
#include "social/TQGroupService.h"
#include "store/TQChatroomPrivate.h"

namespace quorlin {

namespace {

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

// ---- The MUC session

// The MUC of one attached group and the handler it reports to: the reports
// go on to the service, which outlives this object.
class TQGroupService::MucSession final : public protocol::MUCOperationHandler {
public:
    MucSession(TQGroupService& service, protocol::ChatClient* client, const protocol::JID& groupJid,
               const protocol::JID& serviceJid)
        : mService(service), mMuc(client, groupJid, serviceJid, this) {
        // Before any request: the service learns each one's item id before
        // it leaves, so that the acknowledgement finds its request.
        mMuc.setRequestObserver(
            [&service](int operation, std::uint64_t itemId) { service.handleRequestSent(operation, itemId); });
    }
    // No report after this; the MUC's own destructor then waits for one
    // under way on another thread.
    ~MucSession() override { mMuc.clearOperationHandler(); }

    protocol::MUC& muc() { return mMuc; }

    void handleOperationAck(protocol::MUC* muc, int operation, bool success, const protocol::SyncDL& ack) override {
        mService.handleOperationAck(muc, operation, success, ack);
    }
    bool handleOperationResult(protocol::MUC* muc, int operation, bool success, protocol::MUCBody* body) override {
        return mService.handleOperationResult(muc, operation, success, body);
    }
    bool awaitsOperationResult(protocol::MUC* /*muc*/, int operation) override {
        return mService.isOperationPending(operation);
    }

private:
    TQGroupService& mService;
    protocol::MUC mMuc;  // after mService: it may report as soon as it exists
};

// ---- The service of a group

TQGroupService& TQGroupService::of(TQGroupPrivate& group) {
    // The only part any layer keeps with a group.
    return static_cast<TQGroupService&>(
        group.service([](TQGroupPrivate& owner) { return std::make_unique<TQGroupService>(owner); }));
}

TQGroupService& TQGroupService::of(const TQGroup& group) { return of(TQGroupPrivate::of(group)); }

TQGroupService& TQGroupService::of(const TQChatroom& room) { return of(TQChatroomPrivate::of(room)); }

TQGroupService* TQGroupService::find(TQGroupPrivate& group) {
    return static_cast<TQGroupService*>(group.findService());
}

void TQGroupService::teardownMucOf(TQGroupPrivate& group, int code) {
    if (TQGroupService* service = find(group)) service->teardownMuc(code);
}

void TQGroupService::cancelPendingOperationsOf(TQGroupPrivate& group, int code) {
    if (TQGroupService* service = find(group)) service->cancelPendingOperations(code);
}

TQGroupService::TQGroupService(TQGroupPrivate& group)
    : mGroup(group), mOperationTracker(std::make_shared<TQSemaphoreTracker>()) {}

TQGroupService::~TQGroupService() {
    std::lock_guard<std::mutex> lock(mMutex);
    // The MUC goes first: until it is gone it may report to this service,
    // and its reports use the tracker.
    mReportingMuc = nullptr;
    mMuc.reset();
}

// ---- Attaching and detaching

void TQGroupService::setupMuc(protocol::ChatClient* client, const std::string& userName, const std::string& domain,
                              const protocol::JID& groupJid) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mMuc && mMuc->muc().client() == client) return;
    mReportingMuc = nullptr;
    mMuc.reset();
    mMucDomain = domain;
    mOwnUserName = userName;
    auto session = std::make_unique<MucSession>(*this, client, groupJid,
                                                protocol::JID(std::string(), std::string(), mMucDomain, std::string()));
    mReportingMuc = &session->muc();
    mMuc = std::move(session);
}

void TQGroupService::teardownMuc(int code) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mMuc) return;
    // Nothing reaches this group from the MUC once its handler is cleared;
    // the waits end before it goes.
    mReportingMuc = nullptr;
    mDetachedCode = code != 0 ? code : TQError::USER_NOT_LOGIN;
    mOperationTracker->cancelAll(mDetachedCode);
    mMuc.reset();
}

void TQGroupService::cancelPendingOperations(int code) {
    mOperationTracker->cancelAll(code != 0 ? code : TQError::SERVER_NOT_REACHABLE);
}

// ---- The shared steps

std::string TQGroupService::operationKey(int operation) const {
    return "muc_" + mGroup.id + "_" + std::to_string(operation);
}

std::string TQGroupService::requestKey(int operation, std::uint64_t serial) const {
    return operationKey(operation) + "#" + std::to_string(serial);
}

bool TQGroupService::isOperationPending(int operation) {
    std::lock_guard<std::mutex> lock(mRequestsMutex);
    return std::any_of(mWaitingRequests.begin(), mWaitingRequests.end(),
                       [operation](const WaitingRequest& request) { return request.operation == operation; });
}

std::uint64_t TQGroupService::openRequest(int operation) {
    std::lock_guard<std::mutex> lock(mRequestsMutex);
    WaitingRequest request;
    request.operation = operation;
    request.serial = ++mLastSerial;
    mWaitingRequests.push_back(request);
    return request.serial;
}

void TQGroupService::closeRequest(std::uint64_t serial) {
    std::lock_guard<std::mutex> lock(mRequestsMutex);
    mWaitingRequests.erase(std::remove_if(mWaitingRequests.begin(), mWaitingRequests.end(),
                                         [serial](const WaitingRequest& request) { return request.serial == serial; }),
                          mWaitingRequests.end());
}

// Called from the MUC inside runOperation's send, on its thread, under
// mMutex: mSendingSerial names the request.
void TQGroupService::handleRequestSent(int operation, std::uint64_t itemId) {
    std::lock_guard<std::mutex> lock(mRequestsMutex);
    for (WaitingRequest& request : mWaitingRequests)
        if (request.serial == mSendingSerial && request.operation == operation) request.itemId = itemId;
}

int TQGroupService::waitForOperation(TQSemaphoreTracker::Ticket& ticket) {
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

// send(MUC&, const JID& from) sends the request; effect applies a success:
// effect(record) to the group's record, under its lock; effect() with no
// lock held.
template <class Send, class Effect>
int TQGroupService::runOperation(int operation, Send send, Effect effect) {
    TQSemaphoreTracker::Ticket ticket;
    std::uint64_t serial = 0;
    // Out of the table once its wait is over (or its send threw): a late
    // answer then finds no request.
    const AtExit close([this, &serial] {
        if (serial != 0) closeRequest(serial);
    });
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mMuc) return mDetachedCode;
        protocol::MUC& session = mMuc->muc();
        // The check and the opening are one step under the lock: of two
        // racing callers one sends, the other is refused. Creations are not
        // limited.
        if (operation != Operation::CREATE && isOperationPending(operation)) return TQError::SERVER_BUSY;
        // A MUC whose client is gone would send nothing.
        if (!session.client()) return mDetachedCode;
        serial = openRequest(operation);
        ticket = mOperationTracker->expect(requestKey(operation, serial));
        mSendingSerial = serial;
        send(session, protocol::JID(mOwnUserName));
        mSendingSerial = 0;
    }
    const int code = waitForOperation(ticket);
    if (code == TQError::NO_ERROR) {
        if constexpr (std::is_invocable_v<Effect, TQGroupRecord&>)
            effect(*mGroup.locked());
        else
            effect();
    }
    return code;
}

// ---- The answers

int TQGroupService::notJoinedCode() const {
    return mGroup.isChatroom ? TQError::CHATROOM_NOT_JOINED : TQError::GROUP_NOT_JOINED;
}

int TQGroupService::notExistCode() const {
    return mGroup.isChatroom ? TQError::CHATROOM_NOT_EXIST : TQError::GROUP_NOT_EXIST;
}

int TQGroupService::ackErrorCode(const protocol::SyncDL& ack) const {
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

int TQGroupService::resultErrorCode(const protocol::MUCBody* body) const {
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

void TQGroupService::handleOperationAck(protocol::MUC* reporter, int operation, bool success,
                                        const protocol::SyncDL& ack) {
    if (!reporter || reporter != mReportingMuc.load()) return;
    // A clean acknowledgement ends only what ends with it; a failing one
    // ends any operation.
    if (success && endsByResult(operation)) return;
    // The request the acknowledgement names; none when that one no longer
    // waits (it timed out or was cancelled), and then nothing ends.
    std::string key;
    {
        std::lock_guard<std::mutex> lock(mRequestsMutex);
        for (const WaitingRequest& request : mWaitingRequests)
            if (request.itemId != 0 && request.itemId == ack.metaId() && request.operation == operation)
                key = requestKey(request.operation, request.serial);
    }
    if (key.empty()) return;
    mOperationTracker->notify(key, success ? TQError::NO_ERROR : ackErrorCode(ack));
}

bool TQGroupService::handleOperationResult(protocol::MUC* reporter, int operation, bool success,
                                           protocol::MUCBody* body) {
    if (!reporter || reporter != mReportingMuc.load()) return false;
    // An operation that ends with its acknowledgement takes no result: the
    // same operation made on another device of the user's is an event.
    if (!endsByResult(operation)) return false;
    // A result names no request: the oldest of its operation that has left
    // takes it.
    std::string key;
    {
        std::lock_guard<std::mutex> lock(mRequestsMutex);
        for (const WaitingRequest& request : mWaitingRequests)
            if (request.operation == operation && request.itemId != 0) {
                key = requestKey(request.operation, request.serial);
                break;
            }
    }
    if (key.empty()) return false;
    return mOperationTracker->notify(key, success ? TQError::NO_ERROR : resultErrorCode(body));
}

// ---- The operations

int TQGroupService::create(const std::string& newSubject, const std::string& newDescription,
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
            wire.setOwner(mOwnUserName);
            wire.setMaxUsers(newSetting.maxUserCount());
            wire.setMucType(newSetting.style());
            const std::vector<protocol::JID> targets = jidsOf(names);
            session.create(from, &wire, &targets, reason);
        },
        [&](TQGroupRecord& record) {
            record.subject = newSubject;
            record.description = newDescription;
            record.isMessageBlocked = false;
            // The owner and the members: the list leaves the owner out.
            record.memberCount =
                static_cast<int>(std::min<std::size_t>(names.size() + 1, std::numeric_limits<int>::max()));
            record.isPushEnabled = true;
            record.setting.assign(newSetting);
            record.bans.assign(std::vector<std::string>());
            record.members.assign(names);
        });
}

int TQGroupService::destroy() {
    return runOperation(
        Operation::DESTROY, [](protocol::MUC& session, const protocol::JID& from) { session.destroy(from); },
        [this] { teardownMuc(notJoinedCode()); });
}

int TQGroupService::join() {
    return runOperation(
        Operation::JOIN, [](protocol::MUC& session, const protocol::JID& from) { session.join(from); }, [] {});
}

int TQGroupService::leave() {
    return runOperation(
        Operation::LEAVE, [](protocol::MUC& session, const protocol::JID& from) { session.leave(from); },
        [this] { teardownMuc(notJoinedCode()); });
}

int TQGroupService::applyToJoin(const std::string& message) {
    // Read first: the record's lock is not held while the request goes out.
    const std::string owner = mGroup.locked()->owner;
    return runOperation(
        Operation::APPLY,
        [&](protocol::MUC& session, const protocol::JID& from) { session.apply(from, protocol::JID(owner), message); },
        [] {});
}

int TQGroupService::acceptApplication(const std::string& applicant) {
    const int code = runOperation(
        Operation::APPLY_ACCEPT,
        [&](protocol::MUC& session, const protocol::JID& from) {
            session.applyAccept(from, protocol::JID(applicant));
        },
        [&](TQGroupRecord& record) {
            record.addMember(applicant, true);
        });
    return code == TQError::NO_ERROR ? code : TQError::SERVER_TIMEOUT;
}

int TQGroupService::declineApplication(const std::string& applicant, const std::string& reason) {
    return runOperation(
        Operation::APPLY_DECLINE,
        [&](protocol::MUC& session, const protocol::JID& from) {
            session.applyDecline(from, protocol::JID(applicant), reason);
        },
        [] {});
}

int TQGroupService::inviteMembers(const std::vector<std::string>& names, const std::string& reason) {
    return runOperation(
        Operation::INVITE,
        [&](protocol::MUC& session, const protocol::JID& from) {
            const std::vector<protocol::JID> targets = jidsOf(names);
            session.invite(from, &targets, reason);
        },
        [] {});
}

int TQGroupService::acceptInvitation(const std::string& inviter) {
    return runOperation(
        Operation::INVITE_ACCEPT,
        [&](protocol::MUC& session, const protocol::JID& from) { session.inviteAccept(from, protocol::JID(inviter)); },
        [] {});
}

int TQGroupService::declineInvitation(const std::string& inviter, const std::string& reason) {
    return runOperation(
        Operation::INVITE_DECLINE,
        [&](protocol::MUC& session, const protocol::JID& from) {
            session.inviteDecline(from, protocol::JID(inviter), reason);
        },
        [] {});
}

int TQGroupService::kickMembers(const std::vector<std::string>& names) {
    return runOperation(
        Operation::KICK,
        [&](protocol::MUC& session, const protocol::JID& from) {
            const std::vector<protocol::JID> targets = jidsOf(names);
            session.kick(from, &targets);
        },
        [&](TQGroupRecord& record) {
            if (std::vector<std::string>* list = record.members.get()) eraseFirstOf(*list, names);
            lowerCount(record.memberCount, names.size());
        });
}

int TQGroupService::banMembers(const std::vector<std::string>& names) {
    return runOperation(
        Operation::BAN,
        [&](protocol::MUC& session, const protocol::JID& from) {
            const std::vector<protocol::JID> targets = jidsOf(names);
            session.ban(from, &targets);
        },
        [&](TQGroupRecord& record) {
            if (std::vector<std::string>* list = record.bans.get())
                list->insert(list->end(), names.begin(), names.end());
            lowerCount(record.memberCount, names.size());
        });
}

int TQGroupService::allowMembers(const std::vector<std::string>& names) {
    return runOperation(
        Operation::ALLOW,
        [&](protocol::MUC& session, const protocol::JID& from) {
            const std::vector<protocol::JID> targets = jidsOf(names);
            session.allow(from, &targets);
        },
        [&](TQGroupRecord& record) {
            if (std::vector<std::string>* list = record.bans.get()) eraseFirstOf(*list, names);
        });
}

int TQGroupService::changeSubject(const std::string& newSubject) {
    return runOperation(
        Operation::UPDATE,
        [&](protocol::MUC& session, const protocol::JID& from) {
            protocol::MUCBody::Setting wire;
            wire.setName(newSubject);
            session.update(from, &wire);
        },
        [&](TQGroupRecord& record) { record.subject = newSubject; });
}

int TQGroupService::changeDescription(const std::string& newDescription) {
    return runOperation(
        Operation::UPDATE,
        [&](protocol::MUC& session, const protocol::JID& from) {
            protocol::MUCBody::Setting wire;
            wire.setDesc(newDescription);
            session.update(from, &wire);
        },
        [&](TQGroupRecord& record) { record.description = newDescription; });
}

int TQGroupService::blockMessages() {
    return runOperation(
        Operation::BLOCK, [](protocol::MUC& session, const protocol::JID& from) { session.block(from); },
        [](TQGroupRecord& record) { record.isMessageBlocked = true; });
}

int TQGroupService::unblockMessages() {
    return runOperation(
        Operation::UNBLOCK, [](protocol::MUC& session, const protocol::JID& from) { session.unblock(from); },
        [](TQGroupRecord& record) { record.isMessageBlocked = false; });
}

}  // namespace quorlin
