#ifndef QUORLIN_PROTOCOL_META_H
#define QUORLIN_PROTOCOL_META_H

#include <cstdint>
#include <memory>
#include <string>

#include "msync.pb.h"
#include "protocol/BaseNode.h"
#include "protocol/JID.h"

namespace quorlin::protocol {

// The next id for an item the client sends: a process-wide counter (from 1)
// shifted left by 8 over a low byte fixed at the first call (0xB0 | the low
// four bits of the time in seconds). Ids rise by 256. Any thread.
uint64_t generateMetaId();

// One sync item. Subclasses, one per namespace, hold a body node and override
// bodyToString only.
class Meta : public BaseNode {
public:
    // A received item: copies the wire message, or takes it over.
    explicit Meta(const pb::Meta& meta);
    explicit Meta(pb::Meta&& meta);
    // An item to send: sets the namespace (an undeclared one is ignored and
    // left absent) and draws a fresh id.
    explicit Meta(int ns);

    // The namespace, or -1 when absent.
    int ns() const { return mPb.has_ns() ? static_cast<int>(mPb.ns()) : -1; }
    void setId(uint64_t id) { mPb.set_id(id); }
    uint64_t id() const { return mPb.id(); }
    // Store a copy of the JID's wire message, replacing the previous one.
    void setFrom(const JID& from) { *mPb.mutable_from() = *from.pb(); }
    void setTo(const JID& to) { *mPb.mutable_to() = *to.pb(); }
    // An empty JID when absent.
    JID from() const { return JID(mPb.from()); }
    JID to() const { return JID(mPb.to()); }
    uint64_t timestamp() const { return mPb.timestamp(); }
    void setPayload(const std::string& payload) { mPb.set_payload(payload); }
    const std::string& payload() const { return mPb.payload(); }
    void clearPayload() { mPb.clear_payload(); }

    std::string serialize() const { return mPb.SerializeAsString(); }

    // "{ id : ..., from : ..., to : ..., timestamp : ..., ns : CHAT, payload : <body> }"
    std::string toString() override;
    // The text of the decoded payload; "" without one.
    virtual std::string bodyToString();

    const pb::Meta* pb() const { return &mPb; }
    pb::Meta* pb() { return &mPb; }
    std::unique_ptr<pb::Meta> clonePb() const { return std::make_unique<pb::Meta>(mPb); }

private:
    pb::Meta mPb;
};

} // namespace quorlin::protocol

#endif
