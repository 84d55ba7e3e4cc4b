#ifndef QUORLIN_PROTOCOL_ROSTERNODES_H
#define QUORLIN_PROTOCOL_ROSTERNODES_H

#include <string>
#include <vector>

#include "protocol/BodyNode.h"
#include "protocol/JID.h"
#include "rosterbody.pb.h"

// Contact-list (roster) requests and events: ROSTER items carrying a
// RosterBody.
namespace quorlin::protocol {

// One roster operation: operation, reply status, acting user, target users
// (tos, addTo), reason, roster version and the bi-direction flag. parse,
// status, serialize, clonePb and pb come with the targeted body. Copies are
// deep.
class RosterBody : public TargetedBody<pb::RosterBody, pb::RosterBody_Status> {
public:
    // The operations, as the wire numbers them.
    enum Operation {
        GET_ROSTER = pb::RosterBody::GET_ROSTER,
        GET_BLACKLIST = pb::RosterBody::GET_BLACKLIST,
        ADD = pb::RosterBody::ADD,
        REMOVE = pb::RosterBody::REMOVE,
        ACCEPT = pb::RosterBody::ACCEPT,
        DECLINE = pb::RosterBody::DECLINE,
        BAN = pb::RosterBody::BAN,
        ALLOW = pb::RosterBody::ALLOW,
        REMOTE_ACCEPT = pb::RosterBody::REMOTE_ACCEPT,
        REMOTE_DECLINE = pb::RosterBody::REMOTE_DECLINE
    };

    // Empty; filled by parse or the setters.
    RosterBody() = default;
    // Copies the wire body, its targets and its status.
    explicit RosterBody(const pb::RosterBody& body) : TargetedBody(body) {}

    // operation, or -1 when absent. The setter ignores a value outside
    // GET_ROSTER 0 .. REMOTE_DECLINE 9.
    int operation() const { return mPb.has_operation() ? static_cast<int>(mPb.operation()) : -1; }
    void setOperation(int operation);
    // An empty JID when absent.
    JID from() const { return JID(mPb.from()); }
    void setFrom(const JID& from) { *mPb.mutable_from() = *from.pb(); }
    // These setters always store, also "".
    const std::string& reason() const { return mPb.reason(); }
    void setReason(const std::string& reason) { mPb.set_reason(reason); }
    const std::string& rosterVer() const { return mPb.roster_ver(); }
    void setRosterVer(const std::string& version) { mPb.set_roster_ver(version); }
    bool biDirection() const { return mPb.bi_direction(); }
    void setBiDirection(bool biDirection) { mPb.set_bi_direction(biDirection); }

    // "{ operation : ADD, status : { error_code : 2 }, from : ..., tos : [ ... ],
    // reason : ..., roster_ver : ..., bi_direction : 1 }"
    std::string toString() override;
};

// A ROSTER item that owns the RosterBody whose encoding is its payload.
class RosterMeta : public MetaWithBody<RosterBody> {
public:
    // A received item: when its namespace is ROSTER the payload is decoded; a
    // payload that does not decode leaves the item without a body.
    explicit RosterMeta(const pb::Meta& meta);
    // A request: a fresh id, addressed to the roster service (no name, the
    // default chat domain). The targets go into body (owned), in order, before
    // it becomes the payload; without a body they are dropped.
    RosterMeta(const std::vector<JID>& tos, RosterBody* body);

    using MetaWithBody::body;
    using MetaWithBody::setBody;
};

} // namespace quorlin::protocol

#endif
