#include "protocol/MUC.h"

#include <memory>
#include <utility>

#include "protocol/ChatClient.h"
#include "protocol/SyncNodes.h"

namespace quorlin::protocol {

namespace {

// The highest operation a request can name (UNBLOCK); later ones are events.
constexpr int kLastRequest = pb::MUCBody::UNBLOCK;

// Operations whose success comes with a pushed result, not with the ack.
bool succeedsByResult(int operation) {
    switch (operation) {
    case pb::MUCBody::CREATE:
    case pb::MUCBody::DESTROY:
    case pb::MUCBody::JOIN:
    case pb::MUCBody::LEAVE:
    case pb::MUCBody::GET_BLACKLIST:
    case pb::MUCBody::UPDATE:
        return true;
    default:
        return false;
    }
}

} // namespace

ChatClient* MucLink::acquire() {
    std::lock_guard<std::mutex> lock(mutex);
    ChatClient* const held = client.load();
    if (held) ++uses;
    return held;
}

void MucLink::release() {
    std::lock_guard<std::mutex> lock(mutex);
    --uses;
    released.notify_all();
}

ChatClient* MucLink::take() {
    std::lock_guard<std::mutex> lock(mutex);
    ChatClient* const held = client.exchange(nullptr);
    if (held) ++uses;
    return held;
}

void MucLink::detach() {
    std::unique_lock<std::mutex> lock(mutex);
    client = nullptr;
    released.wait(lock, [this] { return uses == 0; });
}

namespace {

// One counted use of the client through a link, for its scope.
class LinkUse {
public:
    LinkUse(std::shared_ptr<MucLink> link, ChatClient* client) : mLink(std::move(link)), mClient(client) {}
    ~LinkUse() {
        if (mClient) mLink->release();
    }
    LinkUse(const LinkUse&) = delete;
    LinkUse& operator=(const LinkUse&) = delete;
    ChatClient* client() const { return mClient; }

private:
    // Held by the use: a callback of the client may destroy the MUC meanwhile.
    const std::shared_ptr<MucLink> mLink;
    ChatClient* const mClient;
};

} // namespace

MUC::MUC(ChatClient* client, const JID& mucJid, const JID& serviceJid, MUCOperationHandler* handler)
    : mLink(std::make_shared<MucLink>()), mMucJid(mucJid), mServiceJid(serviceJid), mHandler(handler) {
    mLink->client = client;
    if (client) client->registerMUC(this);
}

MUC::~MUC() {
    // Counted as a use: a client being destroyed on another thread waits for
    // this to finish, or this finds it gone. Requests from now on do nothing.
    const LinkUse use(mLink, mLink->take());
    if (!use.client()) return;
    use.client()->removeSyncTrackHandler(this);
    use.client()->unregisterMUC(this);
}

void MUC::create(const JID& from, const MUCBody::Setting* setting, const std::vector<JID>* members,
                 const std::string& reason) {
    request(pb::MUCBody::CREATE, from, members, reason, setting);
}

void MUC::destroy(const JID& from) { request(pb::MUCBody::DESTROY, from, nullptr, std::string()); }

void MUC::join(const JID& from) { request(pb::MUCBody::JOIN, from, nullptr, std::string()); }

void MUC::leave(const JID& from) { request(pb::MUCBody::LEAVE, from, nullptr, std::string()); }

void MUC::apply(const JID& from, const JID& to, const std::string& reason) {
    request(pb::MUCBody::APPLY, from, &to, reason);
}

void MUC::applyAccept(const JID& from, const JID& applicant) {
    request(pb::MUCBody::APPLY_ACCEPT, from, &applicant, std::string());
}

void MUC::applyDecline(const JID& from, const JID& applicant, const std::string& reason) {
    request(pb::MUCBody::APPLY_DECLINE, from, &applicant, reason);
}

void MUC::invite(const JID& from, const std::vector<JID>* members, const std::string& reason) {
    request(pb::MUCBody::INVITE, from, members, reason, nullptr);
}

void MUC::inviteAccept(const JID& from, const JID& inviter) {
    request(pb::MUCBody::INVITE_ACCEPT, from, &inviter, std::string());
}

void MUC::inviteDecline(const JID& from, const JID& inviter, const std::string& reason) {
    request(pb::MUCBody::INVITE_DECLINE, from, &inviter, reason);
}

void MUC::kick(const JID& from, const std::vector<JID>* members) {
    request(pb::MUCBody::KICK, from, members, std::string(), nullptr);
}

void MUC::getBlacklist(const JID& from) { request(pb::MUCBody::GET_BLACKLIST, from, nullptr, std::string()); }

void MUC::ban(const JID& from, const std::vector<JID>* members) {
    request(pb::MUCBody::BAN, from, members, std::string(), nullptr);
}

void MUC::allow(const JID& from, const std::vector<JID>* members) {
    request(pb::MUCBody::ALLOW, from, members, std::string(), nullptr);
}

void MUC::update(const JID& from, const MUCBody::Setting* setting) {
    request(pb::MUCBody::UPDATE, from, nullptr, std::string(), setting);
}

void MUC::block(const JID& from) { request(pb::MUCBody::BLOCK, from, nullptr, std::string()); }

void MUC::unblock(const JID& from) { request(pb::MUCBody::UNBLOCK, from, nullptr, std::string()); }

void MUC::request(int operation, const JID& from, const std::vector<JID>* tos, const std::string& reason,
                  const MUCBody::Setting* setting) {
    const LinkUse use(mLink, mLink->acquire());
    if (!use.client()) return;
    send(*use.client(), new MUCBody(mMucJid, operation, from, tos, reason, setting), operation);
}

void MUC::request(int operation, const JID& from, const JID* to, const std::string& reason) {
    const LinkUse use(mLink, mLink->acquire());
    if (!use.client()) return;
    send(*use.client(), new MUCBody(mMucJid, operation, from, to, reason), operation);
}

// Nothing is read from this object once the item is handed to the client: a
// callback on this thread (a drop report) may destroy the MUC.
void MUC::send(ChatClient& client, MUCBody* body, int operation) {
    MUCMeta meta(mServiceJid, body);  // owns the body from here
    if (mRequestObserver) mRequestObserver(operation, meta.id());
    client.sendMeta(meta, this, operation, true);
}

// Nothing is read from this object after the handler call: the handler may
// destroy it.
void MUC::handleTrack(const SyncDL& ack, int context) {
    if (context < 0 || context > kLastRequest) return;
    MUCOperationHandler* handler = mHandler.load();
    if (!handler) return;
    const Status* status = ack.status();
    if (status && status->errorCode() != pb::Status::OK)
        handler->handleOperationAck(this, context, false, ack);
    else if (!succeedsByResult(context))
        handler->handleOperationAck(this, context, true, ack);
}

bool MUC::handleResult(MUCBody& body) {
    const int operation = body.operation();
    if (operation < 0 || operation > kLastRequest) return false;
    if (operation == pb::MUCBody::JOIN)
        mJoined = true;
    else if (operation == pb::MUCBody::LEAVE)
        mJoined = false;
    MUCOperationHandler* handler = mHandler.load();
    if (!handler) return false;
    const MUCBody::Status* status = body.status();
    const bool success = !status || status->errorCode() == pb::MUCBody_Status::OK;
    return handler->handleOperationResult(this, operation, success, &body);
}

bool MUC::awaitsResult(int operation) {
    MUCOperationHandler* handler = mHandler.load();
    return handler && handler->awaitsOperationResult(this, operation);
}

} // namespace quorlin::protocol
