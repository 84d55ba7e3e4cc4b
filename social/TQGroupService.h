#ifndef QUORLIN_SOCIAL_TQGROUPSERVICE_H
#define QUORLIN_SOCIAL_TQGROUPSERVICE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TQChatroom.h"
#include "TQGroup.h"
#include "TQGroupSetting.h"
#include "client/TQLogin.h"
#include "foundation/TQSemaphoreTracker.h"
#include "store/TQGroupPrivate.h"

namespace quorlin {

class TQConfigManager;

namespace protocol {
class ChatClient;
class JID;
class MUC;
class MUCBody;
class SyncDL;
}  // namespace protocol

// What a group (or a chat room) does over the service: its operations over
// the sync connection and its REST reads. One is kept with each group that
// used the service (TQGroupPrivate::service) and writes the effects of its
// operations into the group's record.
//
// Sync operations: each sends one request through the group's MUC and
// blocks its caller until the service answers (the pushed result for
// CREATE, DESTROY, JOIN, LEAVE and UPDATE, the acknowledgement for the
// others; a failing acknowledgement for any), or 40 s pass (SERVER_TIMEOUT).
// Each request's wait is armed before it leaves, under the service's lock, so
// a fast answer is kept. An answer completes only its own request: an
// acknowledgement the one whose item id it names, so a late one of a
// request that stopped waiting completes nothing; a result, which names no
// request, the oldest request of its operation that has left. One request
// per operation ("muc_<id>_<operation>") is in flight, CREATE aside: a
// second caller gets SERVER_BUSY and sends nothing. A detached group sends
// nothing and returns the code of its last teardown (USER_NOT_LOGIN before
// any). The lock is not held while waiting; the answers touch only the
// tracker and the table of waiting requests.
//
// Locks: the service's lock, then the group's record lock; never the other
// way round.
class TQGroupService final : public TQGroupPrivate::Service {
public:
    // How long an operation waits for its answer (scaled in tests only).
    static constexpr int kOperationTimeoutMs = 40000;

    // The service of the group or room, made on first use.
    static TQGroupService& of(TQGroupPrivate& group);
    static TQGroupService& of(const TQGroup& group);
    static TQGroupService& of(const TQChatroom& room);
    // The service of the group, or null while it never used one.
    static TQGroupService* find(TQGroupPrivate& group);
    // teardownMuc and cancelPendingOperations of the group's service;
    // nothing for a group that never used one (it has no MUC, nothing waits).
    static void teardownMucOf(TQGroupPrivate& group, int code = TQError::USER_NOT_LOGIN);
    static void cancelPendingOperationsOf(TQGroupPrivate& group, int code);

    explicit TQGroupService(TQGroupPrivate& group);
    // Detaches the MUC first, then lets the tracker go.
    ~TQGroupService() override;

    // The group it acts for.
    TQGroupPrivate& group() const { return mGroup; }

    // ---- The sync connection

    // Attaches the group: a MUC of this client for groupJid, sending to the
    // service JID of mucDomain alone, from ownUserName. A MUC of the same
    // client is kept as it is (user name and domain included); one of
    // another client is replaced.
    void setupMuc(protocol::ChatClient* client, const std::string& ownUserName, const std::string& mucDomain,
                  const protocol::JID& groupJid);
    // Detaches the group: every waiting operation ends with `code`
    // (NO_ERROR is taken as USER_NOT_LOGIN), later operations return it
    // without sending. Nothing when detached.
    void teardownMuc(int code = TQError::USER_NOT_LOGIN);
    // Ends every waiting operation with `code` (NO_ERROR is taken as
    // SERVER_NOT_REACHABLE): the connection dropped.
    void cancelPendingOperations(int code);

    // The operations, each returning a TQError code (NO_ERROR: done, and its
    // effect applied to the group's record). None checks rights, membership
    // or login.
    // create: GROUP_MEMBERS_FULL without sending when the members and the
    // owner exceed the setting's capacity.
    int create(const std::string& subject, const std::string& description, const TQGroupSetting& setting,
               const std::vector<std::string>& members, const std::string& reason);
    // destroy and leave detach the group once done (their waiting
    // neighbours get GROUP_NOT_JOINED, CHATROOM_NOT_JOINED for a chat room).
    int destroy();
    int join();
    int leave();
    int applyToJoin(const std::string& message);  // to the owner
    // Any failure once sent is SERVER_TIMEOUT.
    int acceptApplication(const std::string& applicant);
    int declineApplication(const std::string& applicant, const std::string& reason);
    int inviteMembers(const std::vector<std::string>& members, const std::string& reason);
    int acceptInvitation(const std::string& inviter);
    int declineInvitation(const std::string& inviter, const std::string& reason);
    int kickMembers(const std::vector<std::string>& members);
    // The names join the bans; the members list keeps them.
    int banMembers(const std::vector<std::string>& members);
    int allowMembers(const std::vector<std::string>& members);
    int changeSubject(const std::string& subject);
    int changeDescription(const std::string& description);
    int blockMessages();
    int unblockMessages();

    // The MUC's reports, on the receiving thread; they touch the tracker
    // and the waiting requests only. A result is taken (true) only when an
    // operation waits for it.
    void handleOperationAck(protocol::MUC* muc, int operation, bool success, const protocol::SyncDL& ack);
    bool handleOperationResult(protocol::MUC* muc, int operation, bool success, protocol::MUCBody* body);
    // The MUC's note of the item a request goes out as, on the sending
    // thread, before it leaves.
    void handleRequestSent(int operation, std::uint64_t itemId);

    // "muc_" + id + "_" + operation.
    std::string operationKey(int operation) const;
    // Whether a caller waits for an answer to a request of the operation.
    bool isOperationPending(int operation);
    // The code the armed operation ends with: the answer's, the canceller's,
    // or SERVER_TIMEOUT after the operation time-out.
    int waitForOperation(TQSemaphoreTracker::Ticket& ticket);

    // ---- REST

    // Reads the group's or room's details (with its members when asked) into
    // the record: NO_ERROR, or USER_AUTHENTICATION_FAILED,
    // SERVER_NOT_REACHABLE, SERVER_UNKNOWN_ERROR, GROUP_INVALID_ID. Each read
    // belongs to the login given (null: none) and ends with USER_NOT_LOGIN
    // once that login ended.
    int fetchGroupSpecification(const std::shared_ptr<TQConfigManager>& configManager, bool fetchMembers,
                                const TQLoginRef& login);
    // Reads the users banned from the group into the bans: NO_ERROR, or
    // USER_AUTHENTICATION_FAILED, SERVER_NOT_REACHABLE, SERVER_BUSY,
    // SERVER_UNKNOWN_ERROR, GROUP_INVALID_ID.
    int fetchGroupBans(const std::shared_ptr<TQConfigManager>& configManager, const TQLoginRef& login);
    // The replies' bodies, once their status was 2xx: NO_ERROR, or
    // SERVER_UNKNOWN_ERROR for a body that is not the reply's shape.
    int applyDetails(const std::string& body, bool fetchMembers);
    int applyBans(const std::string& body);

private:
    // The group's end of the sync connection: its MUC, reporting to this
    // service. Destroying it detaches the MUC and waits for a report under
    // way on another thread.
    class MucSession;

    // One request whose caller waits for its answer.
    struct WaitingRequest {
        int operation = 0;
        std::uint64_t serial = 0;  // this group's number for it: the key of its wait
        std::uint64_t itemId = 0;  // the item it went out as; 0 until it leaves
    };

    // Common steps of the sync operations.
    template <class Send, class Effect>
    int runOperation(int operation, Send send, Effect effect);
    // The key of one request's wait: its operation's key and its number.
    std::string requestKey(int operation, std::uint64_t serial) const;
    // Enters a request into the table, and takes it out when its wait ended.
    std::uint64_t openRequest(int operation);
    void closeRequest(std::uint64_t serial);
    // The code of a failing acknowledgement or result.
    int ackErrorCode(const protocol::SyncDL& ack) const;
    int resultErrorCode(const protocol::MUCBody* body) const;
    int notExistCode() const;
    // What the waiting neighbours of a destroy or leave get once it is done.
    int notJoinedCode() const;

    TQGroupPrivate& mGroup;
    // Guards the MUC and what is sent with it.
    std::mutex mMutex;
    std::unique_ptr<MucSession> mMuc;  // null while detached
    // The MUC the answers are taken from, readable without the lock.
    std::atomic<protocol::MUC*> mReportingMuc{nullptr};
    std::string mMucDomain;
    std::string mOwnUserName;
    int mDetachedCode = TQError::USER_NOT_LOGIN;  // what an operation of a detached group returns
    std::uint64_t mSendingSerial = 0;  // under mMutex: the request whose item is being built
    // The requests waiting for their answers, in the order they were sent;
    // the lock is held for the table's own steps only.
    std::mutex mRequestsMutex;
    std::vector<WaitingRequest> mWaitingRequests;
    std::uint64_t mLastSerial = 0;  // under mRequestsMutex
    const std::shared_ptr<TQSemaphoreTracker> mOperationTracker;
};

}  // namespace quorlin

#endif
