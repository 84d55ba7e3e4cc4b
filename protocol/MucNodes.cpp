/*
 * Implements the group-operation body and its sync item. Setters check enum values against the
 * wire's declared values and ignore the rest, so an unset operation or type stays absent. The
 * constructors fill the body field by field. toString writes the present fields, with the settings
 * as a nested object. MUCMeta ties a MUCBody to a MUC-namespace item: it takes a received item, or
 * builds an outgoing one from a body.
 */
#include "protocol/MucNodes.h"

namespace quorlin::protocol {

namespace {

// Two labels carry their historical spelling: the trace format keeps them.
const char* const kOperationNames[] = {
    "CREATE", "DESTROY", "JOIN", "LEAVE", "APPLY",
    "APPLY_ACCEPT", "APPLY_DECLINE", "INVITE", "INVITE_ACCEPT", "NVITE_DECLINE",
    "KICK", "GEt_BLACKLIST", "BAN", "ALLOW", "UPDATE",
    "BLOCK", "UNBLOCK", "PRESENCE", "ABSENCE", "DIRECT_JOINED"};

} // namespace

void MUCBody::Setting::setMucType(int type) {
    // An invalid type keeps whatever muc_type was stored before.
    if (pb::MUCBody_Setting_Type_IsValid(type)) mPb.set_muc_type(static_cast<pb::MUCBody_Setting_Type>(type));
}

MUCBody::MUCBody(const JID& mucId) { setMucId(mucId); }

MUCBody::MUCBody(const JID& mucId, int operation, const JID& from, const std::vector<JID>* tos,
                 const std::string& reason, const Setting* setting) {
    setMucId(mucId);
    setOperation(operation);
    setFrom(from);
    if (tos)
        for (const JID& to : *tos) addTo(to);
    setReason(reason);
    if (setting) setSetting(*setting);
}

// Unlike the list form, this one never sets a setting. A null to leaves the target list empty.
MUCBody::MUCBody(const JID& mucId, int operation, const JID& from, const JID* to, const std::string& reason) {
    setMucId(mucId);
    setOperation(operation);
    setFrom(from);
    if (to) addTo(*to);
    setReason(reason);
}

void MUCBody::setOperation(int operation) {
    // An invalid value keeps the earlier operation; on a fresh body it stays absent, and
    // operation() returns -1.
    if (pb::MUCBody_Operation_IsValid(operation)) mPb.set_operation(static_cast<pb::MUCBody_Operation>(operation));
}

void MUCBody::setReason(const std::string& reason) {
    // Clearing first makes an empty reason remove the previous one, so has_reason turns false and
    // toString leaves the entry out.
    mPb.clear_reason();
    if (!reason.empty()) mPb.set_reason(reason);
}

std::string MUCBody::toString() {
    beginObject();
    if (mPb.has_muc_id()) writeJidEntry("muc_id", mPb.muc_id());
    if (mPb.has_operation()) writeLabelEntry("operation", mPb.operation(), kOperationNames);
    if (mPb.has_from()) writeJidEntry("from", mPb.from());
    // The targets are written with no presence check, unlike the other fields.
    writeJidList("tos", tos());
    if (mPb.has_setting()) {
        const pb::MUCBody_Setting& setting = mPb.setting();
        writeKey("setting");
        beginObject();
        if (setting.has_name()) writeStringEntry("name", setting.name());
        if (setting.has_desc()) writeStringEntry("desc", setting.desc());
        // The group style is written as its number, not as a label.
        if (setting.has_muc_type()) writeInt64Entry("muc_type", setting.muc_type());
        if (setting.has_max_users()) writeInt64Entry("max_users", setting.max_users());
        if (setting.has_owner()) writeStringEntry("owner", setting.owner());
        endObject();
    }
    if (mPb.has_reason()) writeStringEntry("reason", mPb.reason());
    if (mPb.has_is_chatroom()) {
        writeKey("is_chatroom");
        writeBool(mPb.is_chatroom());
    }
    if (mPb.has_status()) writeStatusObject("status", mPb.status());
    endObject();
    return BaseNode::toString();
}

MUCMeta::MUCMeta(const pb::Meta& meta) : MetaWithBody(meta, pb::Meta::MUC, false) {}

// setTo runs before setBody, so the body's encoding is stored into an item that already has its id
// and target.
MUCMeta::MUCMeta(const JID& to, MUCBody* body) : MetaWithBody(pb::Meta::MUC) {
    setTo(to);
    setBody(body);
}

} // namespace quorlin::protocol
