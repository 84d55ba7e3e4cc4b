/*
 * ConferenceBody wraps a pb::ConferenceBody. Its enum setters pass each int through the generated
 * IsValid check before storing it, and toString writes every present field as a key and value into
 * one object. Enum fields are written as names from the tables below. Conference is a CONFERENCE
 * item holding such a body, built either from a received meta or from a recipient and a body to
 * send.
 */
#include "protocol/ConferenceNodes.h"

namespace quorlin::protocol {

namespace {

// Each table is indexed by the enum value. A value at or past the table's length gets its key and
// no label, e.g. end_reason 5 against the five names here.
const char* const kOperationNames[] = {"JOIN",      "INITIATE", "ACCEPT_INITIATE", "ANSWER",
                                       "TERMINATE", "REMOVE",   "STREAM_CONTROL",  "MEDIA_REQUEST"};
const char* const kTypeNames[] = {"VOICE", "VIDEO"};
const char* const kIdentityNames[] = {"CALLER", "CALLEE"};
const char* const kEndReasonNames[] = {"HANGUP", "NORESPONSE", "REJECT", "BUSY", "FAIL"};
const char* const kControlTypeNames[] = {"PAUSE_VOICE", "RESUME_VOICE", "PAUSE_VIDEO", "RESUME_VIDEO"};

} // namespace

// With route_flag set, a body holding nothing else still serializes the field and prints as "{
// route_flag : 1 }".
ConferenceBody::ConferenceBody() { mPb.set_route_flag(1); }

ConferenceBody::ConferenceBody(int operation) : ConferenceBody() { setOperation(operation); }

void ConferenceBody::setOperation(int operation) {
    // An undeclared value leaves any earlier operation in place rather than clearing it.
    if (pb::ConferenceBody_Operation_IsValid(operation))
        mPb.set_operation(static_cast<pb::ConferenceBody_Operation>(operation));
}

void ConferenceBody::setType(int type) {
    // The type > 0 test also turns away VOICE, so after setType(0) type() still answers -1.
    if (type > 0 && pb::ConferenceBody_Type_IsValid(type)) mPb.set_type(static_cast<pb::ConferenceBody_Type>(type));
}

void ConferenceBody::setIdentity(int identity) {
    if (pb::ConferenceBody_Identity_IsValid(identity))
        mPb.set_identity(static_cast<pb::ConferenceBody_Identity>(identity));
}

void ConferenceBody::setEndReason(int reason) {
    if (pb::ConferenceBody_EndReason_IsValid(reason))
        mPb.set_end_reason(static_cast<pb::ConferenceBody_EndReason>(reason));
}

void ConferenceBody::setControlType(int type) {
    if (pb::ConferenceBody_StreamControlType_IsValid(type))
        mPb.set_control_type(static_cast<pb::ConferenceBody_StreamControlType>(type));
}

std::string ConferenceBody::toString() {
    beginObject();
    if (mPb.has_session_id()) writeStringEntry("session_id", mPb.session_id());
    if (mPb.has_operation()) writeLabelOrKeyOnly("operation", mPb.operation(), kOperationNames);
    if (mPb.has_conference_id()) writeStringEntry("conference_id", mPb.conference_id());
    if (mPb.has_type()) writeLabelOrKeyOnly("type", mPb.type(), kTypeNames);
    if (mPb.has_peer_name()) writeStringEntry("peer_name", mPb.peer_name());
    if (mPb.has_network()) writeStringEntry("network", mPb.network());
    if (mPb.has_version()) writeStringEntry("version", mPb.version());
    if (mPb.has_route_flag()) writeInt64Entry("route_flag", mPb.route_flag());
    if (mPb.has_route_key()) writeStringEntry("route_key", mPb.route_key());
    if (mPb.has_identity()) writeLabelOrKeyOnly("identity", mPb.identity(), kIdentityNames);
    if (mPb.has_duration()) writeStringEntry("duration", mPb.duration());
    if (mPb.has_content()) writeStringEntry("content", mPb.content());
    if (mPb.has_end_reason()) writeLabelOrKeyOnly("end_reason", mPb.end_reason(), kEndReasonNames);
    // A status without an error_code still writes its key, followed by an empty nested object.
    if (mPb.has_status()) {
        writeKey("status");
        beginObject();
        if (mPb.status().has_error_code()) writeInt64Entry("error_code", mPb.status().error_code());
        endObject();
    }
    if (mPb.has_is_direct()) {
        writeKey("is_direct");
        writeBool(mPb.is_direct());
    }
    if (mPb.has_control_type()) writeLabelOrKeyOnly("control_type", mPb.control_type(), kControlTypeNames);
    endObject();
    return BaseNode::toString();
}

Conference::Conference(const pb::Meta& meta) : MetaWithBody(meta, pb::Meta::CONFERENCE, false) {}

Conference::Conference(const Meta& meta) : Conference(*meta.pb()) {}

// The body is set after the recipient, and it may be null.
Conference::Conference(const JID& to, ConferenceBody* body) : MetaWithBody(pb::Meta::CONFERENCE) {
    setTo(to);
    setBody(body);
}

} // namespace quorlin::protocol
