#ifndef QUORLIN_PROTOCOL_MUCNODES_H
#define QUORLIN_PROTOCOL_MUCNODES_H

#include <memory>
#include <string>
#include <vector>

#include "mucbody.pb.h"
#include "protocol/BodyNode.h"
#include "protocol/JID.h"

// Group and chat-room operations and events: MUC items carrying a MUCBody.
namespace quorlin::protocol {

// One operation on a group or chat room: the group, the operation, the acting
// user, the target users (tos, addTo), the settings, a reason, the chat-room
// flag and the server's status. parse, status, serialize, clonePb and pb come
// with the targeted body. Copies are deep.
class MUCBody : public TargetedBody<pb::MUCBody, pb::MUCBody_Status> {
public:
    // The operations, as the wire numbers them.
    enum Operation {
        CREATE = pb::MUCBody::CREATE,
        DESTROY = pb::MUCBody::DESTROY,
        JOIN = pb::MUCBody::JOIN,
        LEAVE = pb::MUCBody::LEAVE,
        APPLY = pb::MUCBody::APPLY,
        APPLY_ACCEPT = pb::MUCBody::APPLY_ACCEPT,
        APPLY_DECLINE = pb::MUCBody::APPLY_DECLINE,
        INVITE = pb::MUCBody::INVITE,
        INVITE_ACCEPT = pb::MUCBody::INVITE_ACCEPT,
        INVITE_DECLINE = pb::MUCBody::INVITE_DECLINE,
        KICK = pb::MUCBody::KICK,
        GET_BLACKLIST = pb::MUCBody::GET_BLACKLIST,
        BAN = pb::MUCBody::BAN,
        ALLOW = pb::MUCBody::ALLOW,
        UPDATE = pb::MUCBody::UPDATE,
        BLOCK = pb::MUCBody::BLOCK,
        UNBLOCK = pb::MUCBody::UNBLOCK,
        PRESENCE = pb::MUCBody::PRESENCE,
        ABSENCE = pb::MUCBody::ABSENCE,
        DIRECT_JOINED = pb::MUCBody::DIRECT_JOINED
    };
    // The codes of a result's status (Status::errorCode()) that have a name.
    enum StatusCode {
        OK = pb::MUCBody_Status::OK,
        PERMISSION_DENIED = pb::MUCBody_Status::PERMISSION_DENIED,
        NOT_FOUND = pb::MUCBody_Status::NOT_FOUND,
        USER_NOT_FOUND = pb::MUCBody_Status::USER_NOT_FOUND
    };

    // The settings of a group.
    class Setting {
    public:
        Setting() = default;
        explicit Setting(const pb::MUCBody_Setting& setting) : mPb(setting) {}
        Setting(const Setting&) = default;
        Setting& operator=(const Setting&) = default;
        virtual ~Setting() = default;

        void setName(const std::string& name) { mPb.set_name(name); }
        void setDesc(const std::string& desc) { mPb.set_desc(desc); }
        void setOwner(const std::string& owner) { mPb.set_owner(owner); }
        // The group style (PRIVATE 0 .. TYPE_4 4); other values are ignored.
        void setMucType(int type);
        // A value of 0 or below is stored as 1.
        void setMaxUsers(int maxUsers) { mPb.set_max_users(maxUsers > 0 ? maxUsers : 1); }

        const pb::MUCBody_Setting* pb() const { return &mPb; }
        std::unique_ptr<pb::MUCBody_Setting> clonePb() const { return std::make_unique<pb::MUCBody_Setting>(mPb); }

    private:
        pb::MUCBody_Setting mPb;
    };

    // Empty; filled by parse or the setters.
    MUCBody() = default;
    // Copies the wire body, its targets and its status.
    explicit MUCBody(const pb::MUCBody& body) : TargetedBody(body) {}
    // An empty body naming the group.
    explicit MUCBody(const JID& mucId);
    // A request: muc_id, operation, from, then each of tos (when given), the
    // reason (only when non-empty) and a copy of setting (when given). The
    // caller keeps tos and setting.
    MUCBody(const JID& mucId, int operation, const JID& from, const std::vector<JID>* tos,
            const std::string& reason, const Setting* setting);
    // A request with at most one target.
    MUCBody(const JID& mucId, int operation, const JID& from, const JID* to, const std::string& reason);

    // Empty JIDs when absent.
    JID mucId() const { return JID(mPb.muc_id()); }
    void setMucId(const JID& mucId) { *mPb.mutable_muc_id() = *mucId.pb(); }
    JID from() const { return JID(mPb.from()); }
    void setFrom(const JID& from) { *mPb.mutable_from() = *from.pb(); }
    // operation, or -1 when absent. The setter ignores a value outside
    // CREATE 0 .. DIRECT_JOINED 19.
    int operation() const { return mPb.has_operation() ? static_cast<int>(mPb.operation()) : -1; }
    void setOperation(int operation);
    // Drops every target, from the list and the wire.
    using TargetedBody::clearTos;
    // Stores a copy of the setting's wire message.
    void setSetting(const Setting& setting) { *mPb.mutable_setting() = *setting.pb(); }
    const std::string& reason() const { return mPb.reason(); }
    // Clears the reason, then stores only a non-empty one.
    void setReason(const std::string& reason);
    // false when absent.
    bool isChatroom() const { return mPb.is_chatroom(); }
    void setIsChatroom() { mPb.set_is_chatroom(true); }
    // "{ muc_id : ..., operation : JOIN, from : ..., tos : [ ... ], setting : { ... },
    // reason : ..., is_chatroom : true, status : { ... } }"
    std::string toString() override;
};

// A MUC item that owns the MUCBody whose encoding is its payload.
class MUCMeta : public MetaWithBody<MUCBody> {
public:
    // A received item: when its namespace is MUC the payload is decoded; a
    // payload that does not decode leaves the item without a body.
    explicit MUCMeta(const pb::Meta& meta);
    // A request: a fresh id, to, and body (owned, may be null) as payload.
    MUCMeta(const JID& to, MUCBody* body);

    using MetaWithBody::body;
    using MetaWithBody::setBody;
};

} // namespace quorlin::protocol

#endif
