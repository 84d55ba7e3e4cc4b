#ifndef QUORLIN_STORE_TQGROUPPRIVATE_H
#define QUORLIN_STORE_TQGROUPPRIVATE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TQGroup.h"
#include "TQGroupSetting.h"
#include "foundation/TQJson.h"
#include "foundation/TQSemaphoreTracker.h"

namespace quorlin {

class TQConfigManager;
class TQLogin;

namespace protocol {
class ChatClient;
class JID;
class MUC;
class MUCBody;
class SyncDL;
}  // namespace protocol

// Everything a group (or a chat room, TQChatroomPrivate) is and does behind
// its TQGroup: its data, and its operations over the sync connection and
// REST.
//
// The data and its small locked operations live here, with the store, since
// the database makes and fills groups. The operations that talk to the
// service (setupMuc and everything after it below, but for the JSON mapping)
// are defined in social/, the layer that reaches the protocol client and the
// REST layer; only code of that layer or above calls them.
//
// `mutex` (recursive) guards every field; the managers and the database
// write the public scalar fields directly, holding it. The setting, member
// and ban objects, once made, stay for the group's life: a replacement is
// copied into them and "not known" only hides them, so a pointer that an
// accessor handed out never dangles.
//
// Sync operations: each sends one request through the group's MUC and
// blocks its caller until the service answers (the pushed result for
// CREATE, DESTROY, JOIN, LEAVE and UPDATE, the acknowledgement for the
// others; a failing acknowledgement for any), or 40 s pass (301). Each
// request's wait is armed before it leaves, under the mutex, so a fast
// answer is kept. An answer completes only its own request: an
// acknowledgement the one whose item id it names, so a late one of a
// request that stopped waiting completes nothing; a result, which names no
// request, the oldest request of its operation that has left. One request
// per operation ("muc_<id>_<operation>") is in flight, CREATE aside: a
// second caller gets 302 and sends nothing. A detached group sends nothing
// and returns the code of its last teardown (201 before any). The mutex is
// not held while waiting; the answers touch only the tracker and the table
// of waiting requests.
class TQGroupPrivate {
public:
    // A group's end of the sync connection: its MUC, reporting this group's
    // answers to it. Made by setupMuc; destroying it detaches the MUC and
    // waits for a report under way on another thread.
    class MucSession {
    public:
        virtual ~MucSession() = default;
        virtual protocol::MUC& muc() = 0;
    };

    // How long an operation waits for its answer (scaled in tests only).
    static constexpr int kOperationTimeoutMs = 40000;

    TQGroupPrivate(const std::string& id, bool isChatroom);
    // Detaches the MUC first, then lets the tracker go.
    virtual ~TQGroupPrivate();
    TQGroupPrivate(const TQGroupPrivate&) = delete;
    TQGroupPrivate& operator=(const TQGroupPrivate&) = delete;

    // A new group of the id, and the private part of a group.
    static std::shared_ptr<TQGroup> makeGroup(const std::string& id);
    static TQGroupPrivate& of(const TQGroup& group);

    // ---- Data, under `mutex`
    mutable std::recursive_mutex mutex;
    const bool isChatroom;
    const std::string id;
    std::string subject;      // REST "groupname"
    std::string description;
    std::string owner;
    int memberCount = 0;      // as the service counts (REST "affiliations_count")
    bool isPushEnabled = false;
    bool isMessageBlocked = false;  // REST "shieldgroup"

    // Null while not known.
    const TQGroupSetting* groupSetting() const;
    const std::vector<std::string>* groupMembers() const;
    const std::vector<std::string>* groupBans() const;

    // Replace the value; null makes it "not known". Copied into the object
    // held, when there is one.
    void setGroupSetting(std::unique_ptr<TQGroupSetting> setting);
    void setGroupMembers(std::unique_ptr<std::vector<std::string>> members);
    void setGroupBans(std::unique_ptr<std::vector<std::string>> bans);

    // Join and leave events. addMember: appended when the list is known and
    // lacks the name, the count raised (when raiseCount) unless the name was
    // listed. removeMember: the first occurrence erased and the count
    // lowered when listed; without a known list the count alone is lowered,
    // also below 0.
    void addMember(const std::string& name, bool raiseCount);
    void removeMember(const std::string& name);
    // One member more or fewer in the count, which stays at int's limits: a
    // count read from a reply may sit at either of them.
    void raiseMemberCount();
    void lowerMemberCount();

    // ---- The sync connection (social/)

    // Attaches the group: a MUC of this client for groupJid, sending to the
    // service JID of mucDomain alone, from ownUserName. A MUC of the same
    // client is kept as it is (user name and domain included); one of
    // another client is replaced.
    void setupMuc(protocol::ChatClient* client, const std::string& ownUserName, const std::string& mucDomain,
                  const protocol::JID& groupJid);
    // Detaches the group: every waiting operation ends with `code` (0 is
    // taken as 201), later operations return it without sending. Nothing
    // when detached.
    void teardownMuc(int code = 201);
    // Ends every waiting operation with `code` (0 is taken as 300): the
    // connection dropped.
    void cancelPendingOperations(int code);

    // The operations, each returning a TQError code (0: done, and its effect
    // applied to the fields). None checks rights, membership or login.
    // create: 604 without sending when the members and the owner exceed the
    // setting's capacity.
    int create(const std::string& subject, const std::string& description, const TQGroupSetting& setting,
               const std::vector<std::string>& members, const std::string& reason);
    // destroy and leave detach the group once done (their waiting
    // neighbours get 602, 702 for a chat room).
    int destroy();
    int join();
    int leave();
    int applyToJoin(const std::string& message);  // to the owner
    // Any failure once sent is 301.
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
    // or 301 after the operation time-out.
    int waitForOperation(TQSemaphoreTracker::Ticket& ticket);

    // ---- REST (social/)

    // Reads the group's or room's details (with its members when asked) into
    // the fields: 0, or 202, 300, 303, 600. Each read belongs to the login
    // given (null: none) and ends with 201 once that login ended.
    int fetchGroupSpecification(const std::shared_ptr<TQConfigManager>& configManager, bool fetchMembers,
                                const std::shared_ptr<const TQLogin>& login);
    // Reads the users banned from the group into the bans: 0, or 202, 300,
    // 302, 303, 600.
    int fetchGroupBans(const std::shared_ptr<TQConfigManager>& configManager,
                       const std::shared_ptr<const TQLogin>& login);
    // The replies' bodies, once their status was 2xx: 0, or 303 for a body
    // that is not the reply's shape.
    int applyDetails(const std::string& body, bool fetchMembers);
    int applyBans(const std::string& body);

    // ---- One group object of a REST reply

    // False, and nothing changed, unless "groupid" is this id; else the
    // setting and the scalar fields the element names are stored.
    bool updateFromJson(const rapidjson::Value& element);
    // The style from "public", "allowinvites" and "membersonly", the
    // capacity from "maxusers" (0 when absent, not an int or below 0).
    static std::unique_ptr<TQGroupSetting> settingFromJson(const rapidjson::Value& element);

private:
    // A setting or list: made once, kept for the group's life.
    template <class T>
    class KeptValue {
    public:
        const T* get() const { return mKnown ? mObject.get() : nullptr; }
        T* get() { return mKnown ? mObject.get() : nullptr; }
        void replace(std::unique_ptr<T> given);

    private:
        std::unique_ptr<T> mObject;
        bool mKnown = false;
    };

    // One request whose caller waits for its answer.
    struct WaitingRequest {
        int operation = 0;
        std::uint64_t serial = 0;  // this group's number for it: the key of its wait
        std::uint64_t itemId = 0;  // the item it went out as; 0 until it leaves
    };

    // Common steps of the sync operations (social/).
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

    KeptValue<TQGroupSetting> setting;
    KeptValue<std::vector<std::string>> members;
    KeptValue<std::vector<std::string>> bans;

    std::unique_ptr<MucSession> muc;  // null while detached
    // The MUC the answers are taken from, readable without the mutex.
    std::atomic<protocol::MUC*> reportingMuc{nullptr};
    std::string mucDomain;
    std::string ownUserName;
    int detachedCode = 201;  // what an operation of a detached group returns
    std::uint64_t sendingSerial = 0;  // under `mutex`: the request whose item is being built
    // The requests waiting for their answers, in the order they were sent;
    // the lock is held for the table's own steps only.
    std::mutex requestsMutex;
    std::vector<WaitingRequest> waitingRequests;
    std::uint64_t lastSerial = 0;  // under requestsMutex
    const std::shared_ptr<TQSemaphoreTracker> operationTracker;
};

template <class T>
void TQGroupPrivate::KeptValue<T>::replace(std::unique_ptr<T> given) {
    if (!given) {
        mKnown = false;
        return;
    }
    if (mObject)
        *mObject = *given;
    else
        mObject = std::move(given);
    mKnown = true;
}

}  // namespace quorlin

#endif
