#ifndef QUORLIN_PROTOCOL_BODYNODE_H
#define QUORLIN_PROTOCOL_BODYNODE_H

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jid.pb.h"
#include "protocol/BaseNode.h"
#include "protocol/JID.h"
#include "protocol/Meta.h"

// Pieces shared by the nodes of the item bodies (chat, roster, group,
// statistics and conference payloads).
namespace quorlin::protocol {

// Dump writers for what the body nodes have in common: addresses, lists of
// addresses or nodes, and the inline result status.
class BodyNode : public BaseNode {
protected:
    void writeJidEntry(std::string_view key, const pb::JID& jid);
    // Written only when the list is not empty.
    void writeJidList(std::string_view key, const std::vector<JID>& jids);
    template <class Node>
    void writeNodeList(std::string_view key, const std::vector<std::unique_ptr<Node>>& nodes) {
        if (nodes.empty()) return;
        writeKey(key);
        beginArray();
        for (const auto& node : nodes) writeDump(node->toString());
        endArray();
    }
    void writeDoubleEntry(std::string_view key, double value);
    // An enum value by its label, or as a number when it has none.
    template <std::size_t N>
    void writeLabelEntry(std::string_view key, int value, const char* const (&labels)[N]) {
        writeLabelEntry(key, value, labels, N);
    }
    void writeLabelEntry(std::string_view key, int value, const char* const* labels, std::size_t count);
    // The label when the value has one; nothing otherwise.
    void writeLabelIfAny(int value, const char* const* labels, std::size_t count);
    // A roster or group result: "{ error_code : 2, description : ... }",
    // each entry only when present.
    template <class WireStatus>
    void writeStatusObject(std::string_view key, const WireStatus& status) {
        writeKey(key);
        beginObject();
        if (status.has_error_code()) writeInt64Entry("error_code", status.error_code());
        if (status.has_description()) writeStringEntry("description", status.description());
        endObject();
    }
};

// The server's answer to a roster or group operation: a copy of the wire
// status.
template <class Wire>
class BodyStatus {
public:
    explicit BodyStatus(const Wire& status) : mPb(status) {}
    BodyStatus(const BodyStatus&) = default;
    BodyStatus& operator=(const BodyStatus&) = default;
    virtual ~BodyStatus() = default;

    // -1 when absent.
    int errorCode() const { return mPb.has_error_code() ? static_cast<int>(mPb.error_code()) : -1; }
    const std::string& description() const { return mPb.description(); }
    const Wire* pb() const { return &mPb; }

private:
    Wire mPb;
};

// A body that names target users and may carry the server's status: the
// roster and group bodies. The target list mirrors the wire list; the status
// exists when the wire body has one. Copies are deep.
template <class Wire, class WireStatus>
class TargetedBody : public BodyNode {
public:
    // error_code (-1 when absent) and description of a server reply.
    using Status = BodyStatus<WireStatus>;

    // Replaces the whole content with the decoded bytes. False when they do
    // not decode; the targets and status then read as none.
    bool parse(const std::string& bytes) {
        mTos.clear();
        mStatus.reset();
        if (!mPb.ParseFromString(bytes)) return false;
        wrapChildren();
        return true;
    }

    const std::vector<JID>& tos() const { return mTos; }
    // Appends a copy to the wire targets and to the list.
    void addTo(const JID& to) {
        *mPb.add_tos() = *to.pb();
        mTos.push_back(to);
    }
    // Borrowed; null when the body carries no status.
    const Status* status() const { return mStatus ? &*mStatus : nullptr; }

    std::string serialize() const { return mPb.SerializeAsString(); }
    std::unique_ptr<Wire> clonePb() const { return std::make_unique<Wire>(mPb); }
    const Wire* pb() const { return &mPb; }

protected:
    TargetedBody() = default;
    // Copies the wire body, its targets and its status.
    explicit TargetedBody(const Wire& body) : mPb(body) { wrapChildren(); }

    void clearTos() {
        mPb.clear_tos();
        mTos.clear();
    }

    Wire mPb;

private:
    void wrapChildren() {
        mTos.reserve(static_cast<std::size_t>(mPb.tos_size()));
        for (const pb::JID& to : mPb.tos()) mTos.emplace_back(to);
        if (mPb.has_status()) mStatus.emplace(mPb.status());
    }

    std::vector<JID> mTos;
    std::optional<Status> mStatus;
};

// A Meta of one namespace that owns the body node whose encoding is its
// payload. The payload is a snapshot taken when the body is set.
// Not copyable: the body is owned by exactly one item.
template <class Body>
class MetaWithBody : public Meta {
public:
    MetaWithBody(const MetaWithBody&) = delete;
    MetaWithBody& operator=(const MetaWithBody&) = delete;

    // The body's dump, or "" without a body.
    std::string bodyToString() override { return mBody ? mBody->toString() : std::string(); }

protected:
    // A received item. When its namespace is ns the payload is decoded into a
    // body; a body that does not decode is dropped unless keepUndecoded.
    MetaWithBody(const pb::Meta& meta, int ns, bool keepUndecoded) : Meta(meta) { decode(ns, keepUndecoded); }
    MetaWithBody(pb::Meta&& meta, int ns, bool keepUndecoded) : Meta(std::move(meta)) { decode(ns, keepUndecoded); }
    // An item to send: the namespace and a fresh id; no body yet.
    explicit MetaWithBody(int ns) : Meta(ns) {}

    // Borrowed; null without a body.
    Body* body() const { return mBody.get(); }
    // Takes ownership of body and deletes a different body held before. The
    // payload becomes the body's encoding, or is cleared when body is null;
    // passing the held body again refreshes the payload.
    void setBody(Body* body) {
        if (body != mBody.get()) mBody.reset(body);
        if (mBody)
            setPayload(mBody->serialize());
        else
            clearPayload();
    }

private:
    void decode(int ns, bool keepUndecoded) {
        if (this->ns() != ns) return;
        auto body = std::make_unique<Body>();
        if (body->parse(payload()) || keepUndecoded) mBody = std::move(body);
    }

    std::unique_ptr<Body> mBody;
};

} // namespace quorlin::protocol

#endif
