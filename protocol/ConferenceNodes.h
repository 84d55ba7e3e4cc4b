#ifndef QUORLIN_PROTOCOL_CONFERENCENODES_H
#define QUORLIN_PROTOCOL_CONFERENCENODES_H

#include <cstdint>
#include <memory>
#include <string>

#include "conferencebody.pb.h"
#include "protocol/BodyNode.h"
#include "protocol/JID.h"

// CONFERENCE items: call signalling. The library defines the nodes but builds
// none and acts on none.
namespace quorlin::protocol {

class ConferenceBody : public BodyNode {
public:
    // An empty body with route_flag 1.
    ConferenceBody();
    explicit ConferenceBody(int operation);

    // Replaces the content with the decoded bytes; false when they do not
    // decode.
    bool parse(const std::string& bytes) { return mPb.ParseFromString(bytes); }

    // Enum getters answer -1 when absent; enum setters ignore values their
    // enum does not declare.
    const std::string& sessionId() const { return mPb.session_id(); }
    void setSessionId(const std::string& id) { mPb.set_session_id(id); }
    int operation() const { return mPb.has_operation() ? static_cast<int>(mPb.operation()) : -1; }
    void setOperation(int operation);
    const std::string& conferenceId() const { return mPb.conference_id(); }
    void setConferenceId(const std::string& id) { mPb.set_conference_id(id); }
    int type() const { return mPb.has_type() ? static_cast<int>(mPb.type()) : -1; }
    // Only VIDEO (1) is stored: VOICE (0) leaves the field absent.
    void setType(int type);
    const std::string& content() const { return mPb.content(); }
    void setContent(const std::string& content) { mPb.set_content(content); }
    const std::string& network() const { return mPb.network(); }
    void setNetwork(const std::string& network) { mPb.set_network(network); }
    const std::string& version() const { return mPb.version(); }
    void setVersion(const std::string& version) { mPb.set_version(version); }
    int identity() const { return mPb.has_identity() ? static_cast<int>(mPb.identity()) : -1; }
    void setIdentity(int identity);
    const std::string& duration() const { return mPb.duration(); }
    void setDuration(const std::string& duration) { mPb.set_duration(duration); }
    const std::string& peerName() const { return mPb.peer_name(); }
    void setPeerName(const std::string& name) { mPb.set_peer_name(name); }
    int endReason() const { return mPb.has_end_reason() ? static_cast<int>(mPb.end_reason()) : -1; }
    void setEndReason(int reason);
    // true when absent.
    bool isDirect() const { return mPb.has_is_direct() ? mPb.is_direct() : true; }
    void setIsDirect(bool direct) { mPb.set_is_direct(direct); }
    int controlType() const { return mPb.has_control_type() ? static_cast<int>(mPb.control_type()) : -1; }
    void setControlType(int type);
    // 1 when absent.
    int32_t routeFlag() const { return mPb.has_route_flag() ? mPb.route_flag() : 1; }
    void setRouteFlag(int32_t flag) { mPb.set_route_flag(flag); }
    const std::string& routeKey() const { return mPb.route_key(); }
    void setRouteKey(const std::string& key) { mPb.set_route_key(key); }
    // The status's error_code, or 0 without a status.
    int32_t errorCode() const { return mPb.has_status() ? mPb.status().error_code() : 0; }

    std::string serialize() const { return mPb.SerializeAsString(); }
    std::unique_ptr<pb::ConferenceBody> clonePb() const { return std::make_unique<pb::ConferenceBody>(mPb); }
    const pb::ConferenceBody* pb() const { return &mPb; }
    // "{ route_flag : 1 }". A value without a label (end_reason 5) writes
    // its key and no value.
    std::string toString() override;

private:
    // The key, then the label when the value has one: an unlabelled value
    // writes nothing after its key.
    template <std::size_t N>
    void writeLabelOrKeyOnly(const char* key, int value, const char* const (&labels)[N]) {
        writeKey(key);
        writeLabelIfAny(value, labels, N);
    }

    pb::ConferenceBody mPb;
};

// A CONFERENCE item that owns its ConferenceBody.
class Conference : public MetaWithBody<ConferenceBody> {
public:
    // A received item: when its namespace is CONFERENCE the payload is
    // decoded; a payload that does not decode leaves the item without a body.
    explicit Conference(const pb::Meta& meta);
    explicit Conference(const Meta& meta);
    // An item to send: a fresh id, to, and body (owned, may be null) as
    // payload.
    Conference(const JID& to, ConferenceBody* body);

    using MetaWithBody::body;
};

} // namespace quorlin::protocol

#endif
