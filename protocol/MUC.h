#ifndef QUORLIN_PROTOCOL_MUC_H
#define QUORLIN_PROTOCOL_MUC_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/Handlers.h"
#include "protocol/JID.h"
#include "protocol/MucNodes.h"

namespace quorlin::protocol {

class ChatClient;

// What a MUC and the client it was built with share, so that either may go
// first. Every use of the client through the link (a request, the MUC's
// unregistering) is counted for its whole length, and the client's
// destructor detaches the link and waits for the uses under way; no lock is
// held meanwhile, so a use may call back into the MUC or the client.
struct MucLink {
    // The client for one use, counted until release; null once detached.
    ChatClient* acquire();
    void release();
    // Takes the client out of the link for a last use (the MUC's destructor):
    // later acquires find none. Null when already detached.
    ChatClient* take();
    // Detaches the client and waits until no use of it is under way.
    void detach();

    std::mutex mutex;
    std::condition_variable released;
    std::atomic<ChatClient*> client{nullptr};
    int uses = 0;  // under mutex
};

// One group or chat room as the sync connection sees it: builds its requests,
// sends them to the service address through the client, and reports the
// server's acknowledgements and pushed results to its operation handler.
//
// Threads: the builders run on callers' threads; acknowledgements and results
// arrive on the client's receiving thread, with no lock of the client held.
// The handler may be cleared from any thread. A MUC may be destroyed from
// inside its own handler's callback; once its destructor has run, no
// acknowledgement or result reaches it (it waits for one under way on another
// thread). A MUC may outlive its client: it is then detached (client()
// answers null) and its builders do nothing; a request under way while the
// client is destroyed holds the client until it is sent.
class MUC : public SyncTrackHandler {
public:
    // Registers with client (when not null) under the name of mucJid and its
    // kind, replacing any MUC of that kind filed there.
    MUC(ChatClient* client, const JID& mucJid, const JID& serviceJid, MUCOperationHandler* handler);
    // Drops this MUC's pending requests and its own filing with the client.
    ~MUC() override;
    MUC(const MUC&) = delete;
    MUC& operator=(const MUC&) = delete;

    // The client it was built with; null once that client is gone.
    ChatClient* client() const { return mLink->client.load(); }
    const JID& mucJid() const { return mMucJid; }
    // A chat room's JID carries the group domain; a group's has none. A group
    // and a room may share an id, so the client files them apart.
    bool isChatroom() const { return !mMucJid.domain().empty(); }
    // Set by a JOIN result, cleared by a LEAVE result, whatever their outcome.
    bool joined() const { return mJoined.load(); }
    // Acknowledgements are then swallowed and results left to the client's
    // group event handlers. Any thread.
    void clearOperationHandler() { mHandler.store(nullptr); }
    // Told the operation and the item id of each request on the sending
    // thread, just before the item leaves: the acknowledgement names that id
    // (SyncDL::metaId), so the owner can tell its request's answer from a
    // late one of an earlier request. Set before the first request, not
    // changed afterwards.
    using RequestObserver = std::function<void(int operation, std::uint64_t itemId)>;
    void setRequestObserver(RequestObserver observer) { mRequestObserver = std::move(observer); }

    // ---- Requests. Each names the acting user first and does nothing without
    // a client. A reason goes on the wire only when non-empty; the caller keeps
    // what it passes by pointer. CREATE, DESTROY, JOIN, LEAVE, GET_BLACKLIST
    // and UPDATE succeed through a pushed result, the others through the
    // acknowledgement.
    void create(const JID& from, const MUCBody::Setting* setting, const std::vector<JID>* members,
                const std::string& reason);
    void destroy(const JID& from);
    void join(const JID& from);
    void leave(const JID& from);
    void apply(const JID& from, const JID& to, const std::string& reason);
    void applyAccept(const JID& from, const JID& applicant);
    void applyDecline(const JID& from, const JID& applicant, const std::string& reason);
    void invite(const JID& from, const std::vector<JID>* members, const std::string& reason);
    void inviteAccept(const JID& from, const JID& inviter);
    void inviteDecline(const JID& from, const JID& inviter, const std::string& reason);
    void kick(const JID& from, const std::vector<JID>* members);
    void getBlacklist(const JID& from);
    void ban(const JID& from, const std::vector<JID>* members);
    void allow(const JID& from, const std::vector<JID>* members);
    void update(const JID& from, const MUCBody::Setting* setting);
    void block(const JID& from);
    void unblock(const JID& from);

    // The server's acknowledgement of a request; context is its operation.
    // A failing status is reported for every operation, a clean one only for
    // those that succeed through the acknowledgement.
    void handleTrack(const SyncDL& ack, int context) override;
    using SyncTrackHandler::handleTrack;
    // A result pushed for an operation of the user's own. True when the
    // operation handler consumed it.
    bool handleResult(MUCBody& body);
    // Whether the operation handler has a caller waiting for the result of
    // the operation; false without a handler.
    bool awaitsResult(int operation);

private:
    friend class ChatClient;

    // Build the request body, wrap it in an item to the service address and
    // send it; nothing without a client. The client is held for the whole
    // call.
    void request(int operation, const JID& from, const std::vector<JID>* tos, const std::string& reason,
                 const MUCBody::Setting* setting);
    void request(int operation, const JID& from, const JID* to, const std::string& reason);
    // Tracked by the item's id, context = operation, dropped after its first
    // acknowledgement.
    void send(ChatClient& client, MUCBody* body, int operation);

    const std::shared_ptr<MucLink> mLink;
    const JID mMucJid;
    const JID mServiceJid;
    std::atomic<MUCOperationHandler*> mHandler;
    RequestObserver mRequestObserver;
    std::atomic<bool> mJoined{false};
};

} // namespace quorlin::protocol

#endif
