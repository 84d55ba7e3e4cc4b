/*
 * Implements the roster body's checked operation setter and its text dump, and the two ways a
 * ROSTER item is built: decoded from a received item, or assembled from targets and a body it then
 * owns.
 */
#include "protocol/RosterNodes.h"

#include "foundation/TQConstants.h"

namespace quorlin::protocol {

namespace {

const char* const kOperationNames[] = {
    "GET_ROSTER", "GET_BLACKLIST", "ADD", "REMOVE", "ACCEPT",
    "DECLINE", "BAN", "ALLOW", "REMOTE_ACCEPT", "REMOTE_DECLINE"};

} // namespace

void RosterBody::setOperation(int operation) {
    // An operation the schema does not declare is dropped, and any earlier operation stays; e.g.
    // 10 changes nothing.
    if (pb::RosterBody_Operation_IsValid(operation))
        mPb.set_operation(static_cast<pb::RosterBody_Operation>(operation));
}

std::string RosterBody::toString() {
    beginObject();
    // The operation prints by its name from kOperationNames, e.g. ADD as "ADD".
    if (mPb.has_operation()) writeLabelEntry("operation", mPb.operation(), kOperationNames);
    if (mPb.has_status()) writeStatusObject("status", mPb.status());
    if (mPb.has_from()) writeJidEntry("from", mPb.from());
    writeJidList("tos", tos());
    if (mPb.has_reason()) writeStringEntry("reason", mPb.reason());
    if (mPb.has_roster_ver()) writeStringEntry("roster_ver", mPb.roster_ver());
    if (mPb.has_bi_direction()) writeInt64Entry("bi_direction", mPb.bi_direction() ? 1 : 0);
    endObject();
    return BaseNode::toString();
}

RosterMeta::RosterMeta(const pb::Meta& meta) : MetaWithBody(meta, pb::Meta::ROSTER, false) {}

RosterMeta::RosterMeta(const std::vector<JID>& tos, RosterBody* body) : MetaWithBody(pb::Meta::ROSTER) {
    // The item is addressed to the service; the targets travel inside the body, not in the item's
    // to.
    setTo(JID(std::string(), std::string(), DEFAULT_CHAT_DOMAIN, std::string()));
    if (body)
        for (const JID& to : tos) body->addTo(to);
    setBody(body);
}

} // namespace quorlin::protocol
