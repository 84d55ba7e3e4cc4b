#ifndef QUORLIN_PROTOCOL_JID_H
#define QUORLIN_PROTOCOL_JID_H

#include <memory>
#include <string>

#include "jid.pb.h"
#include "protocol/BaseNode.h"

namespace quorlin::protocol {

// Address of a user, group, chat room or service. Owns a copy of its wire
// message; copies are deep. The text form is for output only.
class JID : public BaseNode {
public:
    // Only a non-empty name is set; the other parts stay absent.
    explicit JID(const std::string& name = std::string());
    // Each part is set only when non-empty.
    JID(const std::string& name, const std::string& appKey, const std::string& domain,
        const std::string& clientResource);
    explicit JID(const pb::JID& jid);

    // A setter always marks the part present, also with "".
    void setAppKey(const std::string& appKey) { mPb.set_app_key(appKey); }
    void setName(const std::string& name) { mPb.set_name(name); }
    void setDomain(const std::string& domain) { mPb.set_domain(domain); }
    void setClientResource(const std::string& resource) { mPb.set_client_resource(resource); }
    const std::string& appKey() const { return mPb.app_key(); }
    const std::string& name() const { return mPb.name(); }
    const std::string& domain() const { return mPb.domain(); }
    const std::string& clientResource() const { return mPb.client_resource(); }

    // "K_N@D": "_" only between a non-empty key and name, "@D" only for a
    // non-empty domain.
    std::string toBareString() const;
    // The bare text, then "/R" when both it and the resource are non-empty.
    std::string toFullString() const;
    std::string toString() override { return toFullString(); }
    // The same texts of a wire address, read in place (the traces use these
    // to dump every address without copying it).
    static std::string bareText(const pb::JID& jid);
    static std::string fullText(const pb::JID& jid);

    const pb::JID* pb() const { return &mPb; }
    pb::JID* pb() { return &mPb; }
    std::unique_ptr<pb::JID> clonePb() const { return std::make_unique<pb::JID>(mPb); }

private:
    pb::JID mPb;
};

} // namespace quorlin::protocol

#endif
