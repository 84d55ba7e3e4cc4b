#ifndef QUORLIN_PROTOCOL_SYNCNODES_H
#define QUORLIN_PROTOCOL_SYNCNODES_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "msync.pb.h"
#include "protocol/BaseNode.h"
#include "protocol/JID.h"
#include "protocol/Meta.h"
#include "protocol/NodeWire.h"

// Nodes of the sync commands. Every node owns its wire message by value and
// any child node it holds, so copies are deep. Constructors that parse bytes
// report no decoding failure: the node keeps what was read before the fault.
// Setters that take an enum number ignore a value the schema does not declare.
namespace quorlin::protocol {

// One entry of an unread reply: a queue and its count of unread items.
class MetaQueue {
public:
    explicit MetaQueue(const pb::MetaQueue& queue) : mPb(queue) {}
    virtual ~MetaQueue() = default;
    MetaQueue(const MetaQueue&) = default;
    MetaQueue& operator=(const MetaQueue&) = default;

    JID queue() const { return JID(mPb.queue()); }
    uint32_t n() const { return mPb.n(); }
    std::unique_ptr<pb::MetaQueue> clonePb() const { return std::make_unique<pb::MetaQueue>(mPb); }

private:
    pb::MetaQueue mPb;
};

// Outcome of a request, inside sync, unread and provision replies.
class Status : public BaseNode {
public:
    // One server of a redirection; host "" and port -1 stand for none.
    class RedirectInfo {
    public:
        RedirectInfo(const std::string& host, int port) : host(host), port(port) {}
        RedirectInfo(const RedirectInfo&) = default;
        RedirectInfo& operator=(const RedirectInfo&) = default;
        virtual ~RedirectInfo() = default;

        std::string host;
        int port;
    };

    // The codes (errorCode()) that have a name.
    enum Code {
        OK = pb::Status::OK,
        FAILURE = pb::Status::FAILURE,
        UNAUTHORIZED = pb::Status::UNAUTHORIZED,
        REDIRECT = pb::Status::REDIRECT,
        NOT_ALLOWED = pb::Status::NOT_ALLOWED
    };

    explicit Status(const pb::Status& status) : mPb(status) {}

    // -1 when absent.
    int errorCode() const { return mPb->has_error_code() ? static_cast<int>(mPb->error_code()) : -1; }
    const std::string& reason() const { return mPb->reason(); }
    int redirectInfoSize() const { return mPb->redirect_info_size(); }
    // Host "" and port -1 for an index outside 0..size-1 and for fields an
    // entry lacks.
    RedirectInfo redirectInfo(int i) const;

    // "{ error_code : 5, redirect_info : [ { host : h1, port : 80 } ] }"
    std::string toString() override;

    const pb::Status* pb() const { return mPb.get(); }
    std::unique_ptr<pb::Status> clonePb() const { return std::make_unique<pb::Status>(*mPb); }

    // A reply's status node views the reply's own wire status, which must
    // outlive it; it is only read through the node.
    struct ViewTag {};
    Status(const pb::Status* status, ViewTag) : mPb(NodeWire<pb::Status>::view(const_cast<pb::Status*>(status))) {}

private:
    NodeWire<pb::Status> mPb;
};

// Server notice: a queue has new items.
class Notice : public BaseNode {
public:
    explicit Notice(const std::string& bytes);

    JID queue() const { return JID(mPb.queue()); }
    std::string toString() override; // "{ queue : K_N@D }"

private:
    pb::CommNotice mPb;
};

// Server reply to a sync request: an acknowledgement or a page of a queue.
class SyncDL : public BaseNode {
public:
    explicit SyncDL(const std::string& bytes);
    // A reply that holds one copy of the item and no status.
    explicit SyncDL(const Meta& meta);

    // Borrowed; null when the reply carries no status.
    Status* status() { return mStatus ? &*mStatus : nullptr; }
    const Status* status() const { return mStatus ? &*mStatus : nullptr; }
    uint64_t metaId() const { return mPb.meta_id(); }
    uint64_t serverId() const { return mPb.server_id(); }
    uint64_t nextKey() const { return mPb.next_key(); }
    uint64_t timestamp() const { return mPb.timestamp(); }
    bool isLast() const { return mPb.is_last(); }
    // The default instance when absent.
    const pb::JID& queue() const { return mPb.queue(); }
    int metasSize() const { return mPb.metas_size(); }
    // i must lie in 0..metasSize()-1.
    const pb::Meta& metas(int i) const { return mPb.metas(i); }
    // The same, for a handler that takes the item over (moving it out).
    pb::Meta* mutableMetas(int i) { return mPb.mutable_metas(i); }

    std::string serialize() const { return mPb.SerializeAsString(); }
    std::string toString() override;

private:
    pb::CommSyncDL mPb;
    std::optional<Status> mStatus;
};

// Client sync request: one item to deliver, or a queue to read from a key.
class SyncUL : public BaseNode {
public:
    explicit SyncUL(const Meta& meta);
    // key 0 stays absent: read the queue from its start.
    SyncUL(const JID& queue, uint64_t key);

    std::string serialize() const { return mPb.SerializeAsString(); }
    std::string toString() override;

    const pb::CommSyncUL* pb() const { return &mPb; }

private:
    pb::CommSyncUL mPb;
};

// Client unread request; also the ping. Encodes as nothing.
class UnreadUL : public BaseNode {
public:
    UnreadUL() = default;

    std::string serialize() const { return mPb.SerializeAsString(); }
    std::string toString() override; // always "{  }"

private:
    pb::CommUnreadUL mPb;
};

// Server reply to an unread request: the queues that hold items.
class UnreadDL : public BaseNode {
public:
    explicit UnreadDL(const std::string& bytes);

    int unreadSize() const { return mPb.unread_size(); }
    // i must lie in 0..unreadSize()-1.
    const pb::MetaQueue& unread(int i) const { return mPb.unread(i); }
    // Borrowed; null when the reply carries no status.
    Status* status() { return mStatus ? &*mStatus : nullptr; }
    const Status* status() const { return mStatus ? &*mStatus : nullptr; }
    uint64_t timestamp() const { return mPb.timestamp(); }

    std::string toString() override;

private:
    pb::CommUnreadDL mPb;
    std::optional<Status> mStatus;
};

// The login body (client) and the login reply (server, with a status).
class Provision : public BaseNode {
public:
    Provision() = default;
    explicit Provision(const std::string& bytes);

    // Enum getters answer -1 when absent; the setters ignore undeclared values
    // (os type 0..4 and 16, network type 0..5).
    int osType() const { return mPb.has_os_type() ? static_cast<int>(mPb.os_type()) : -1; }
    void setOsType(int osType);
    const std::string& version() const { return mPb.version(); }
    void setVersion(const std::string& version) { mPb.set_version(version); }
    int networkType() const { return mPb.has_network_type() ? static_cast<int>(mPb.network_type()) : -1; }
    void setNetworkType(int networkType);
    const std::string& appSign() const { return mPb.app_sign(); }
    void setAppSign(const std::string& appSign) { mPb.set_app_sign(appSign); }
    const std::string& encryptKey() const { return mPb.encrypt_key(); }
    void setEncryptKey(const std::string& encryptKey) { mPb.set_encrypt_key(encryptKey); }

    // The first element of the list, or 0 (none) when it is empty.
    int compressType() const { return mPb.compress_type_size() > 0 ? mPb.compress_type(0) : 0; }
    // Replaces the list by the one value (0 none, 1 zlib); others are ignored.
    void setCompressType(int compressType);
    int encryptType() const { return mPb.encrypt_type_size() > 0 ? mPb.encrypt_type(0) : 0; }
    // Replaces the list by the one value (0 only); others are ignored.
    void setEncryptType(int encryptType);

    // Borrowed; null when the reply carries no status.
    Status* status() { return mStatus ? &*mStatus : nullptr; }
    const Status* status() const { return mStatus ? &*mStatus : nullptr; }

    std::string serialize() const { return mPb.SerializeAsString(); }
    std::string toString() override;

    const pb::Provision* pb() const { return &mPb; }

private:
    pb::Provision mPb;
    std::optional<Status> mStatus;
};

} // namespace quorlin::protocol

#endif
