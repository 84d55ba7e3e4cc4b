#ifndef QUORLIN_PROTOCOL_MESSAGENODES_H
#define QUORLIN_PROTOCOL_MESSAGENODES_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "messagebody.pb.h"
#include "protocol/BodyNode.h"
#include "protocol/JID.h"
#include "protocol/KeyValue.h"

// Chat traffic: a CHAT item (Message) carries one MessageBody, which holds
// content items (MessageBodyContent) and extension attributes (KeyValue).
//
// Adding a child copies its wire message into the parent's at that moment and
// hands the child object itself to the parent, which owns it from then on;
// later changes to the child do not reach the parent's wire message. The
// children of a decoded body are views of its wire items instead (one object
// per item, not two): a change made through one reaches the body's wire
// message. The node lists hold the same items, in the same order, as the
// wire lists. These
// nodes own children through pointers and are therefore not copyable.
// Setters that take an enum number ignore a value the schema does not
// declare, so an undeclared value never reaches the wire.
namespace quorlin::protocol {

// One content item: text, image, video, location, voice, file or command.
class MessageBodyContent : public BodyNode {
public:
    // A width and a height.
    struct Size {
        Size(double width, double height) : width(width), height(height) {}
        double width;
        double height;
    };

    // contenttype = type (TEXT 0 .. COMMAND 6; another value leaves it
    // absent); no params.
    explicit MessageBodyContent(int type);
    // Copies the wire content and wraps each of its params.
    explicit MessageBodyContent(const pb::MessageBody_Content& content);
    MessageBodyContent(const MessageBodyContent&) = delete;
    MessageBodyContent& operator=(const MessageBodyContent&) = delete;

    // contenttype, or -1 when absent.
    int type() const;
    const std::vector<std::unique_ptr<KeyValue>>& params() const { return mParams; }
    // Takes ownership of kv; null is ignored.
    void addParam(KeyValue* kv);

    // These setters always store: an empty string is present and empty.
    void setText(const std::string& text) { mPb->set_text(text); }
    void setLatitude(double latitude) { mPb->set_latitude(latitude); }
    void setLongitude(double longitude) { mPb->set_longitude(longitude); }
    void setAddress(const std::string& address) { mPb->set_address(address); }
    void setDisplayName(const std::string& name) { mPb->set_displayname(name); }
    void setRemotePath(const std::string& path) { mPb->set_remotepath(path); }
    void setSecretKey(const std::string& key) { mPb->set_secretkey(key); }
    void setFileLength(int32_t length) { mPb->set_filelength(length); }
    void setAction(const std::string& action) { mPb->set_action(action); }
    void setDuration(int32_t duration) { mPb->set_duration(duration); }
    void setThumbnailFileLength(int32_t length) { mPb->set_thumbnailfilelength(length); }
    // Clear the field, then store only a size whose width and height are
    // both above 0.
    void setSize(const Size& size);
    void setThumbnailSize(const Size& size);
    // Clear the field, then store only a non-empty value.
    void setThumbnailRemotePath(const std::string& path);
    void setThumbnailSecretKey(const std::string& key);
    void setThumbnailDisplayName(const std::string& name);

    const std::string& text() const { return mPb->text(); }
    double latitude() const { return mPb->latitude(); }
    double longitude() const { return mPb->longitude(); }
    const std::string& address() const { return mPb->address(); }
    const std::string& displayName() const { return mPb->displayname(); }
    const std::string& remotePath() const { return mPb->remotepath(); }
    const std::string& secretKey() const { return mPb->secretkey(); }
    int32_t fileLength() const { return mPb->filelength(); }
    const std::string& action() const { return mPb->action(); }
    int32_t duration() const { return mPb->duration(); }
    // {0, 0} when absent.
    Size size() const;
    const std::string& thumbnailRemotePath() const { return mPb->thumbnailremotepath(); }
    const std::string& thumbnailSecretKey() const { return mPb->thumbnailsecretkey(); }
    const std::string& thumbnailDisplayName() const { return mPb->thumbnaildisplayname(); }
    int32_t thumbnailFileLength() const { return mPb->thumbnailfilelength(); }
    Size thumbnailSize() const;

    const pb::MessageBody_Content* pb() const { return mPb.get(); }
    // "{ contenttype : IMAGE, remotepath : ..., secretkey : ***, ... }".
    // Secret keys are masked; the wire keeps them.
    std::string toString() override;

private:
    friend class MessageBody;
    struct ViewTag {};

    // A child of a decoded body: views the parent's element.
    MessageBodyContent(pb::MessageBody_Content* element, ViewTag);
    void wrapParams();
    void writeSizeObject(const char* key, const pb::MessageBody_Content_Size& size);

    NodeWire<pb::MessageBody_Content> mPb;
    std::vector<std::unique_ptr<KeyValue>> mParams;
};

// One chat message, or a read or delivery acknowledgement.
class MessageBody : public BodyNode {
public:
    // The chattype values the chat layer sends and tells apart.
    static constexpr int kChat = pb::MessageBody::CHAT;
    static constexpr int kGroupChat = pb::MessageBody::GROUPCHAT;
    static constexpr int kChatroom = pb::MessageBody::CHATROOM;
    static constexpr int kReadAck = pb::MessageBody::READ_ACK;
    static constexpr int kDeliverAck = pb::MessageBody::DELIVER_ACK;

    // Empty; filled by parse.
    MessageBody() = default;
    // chattype = type (NORMAL 0 .. DELIVER_ACK 5; another value leaves it
    // absent).
    explicit MessageBody(int type);
    // Copies the wire body and wraps each content and ext.
    explicit MessageBody(const pb::MessageBody& body);
    // A message: chattype, from and to (always present); a non-null content is
    // added as addContent does.
    MessageBody(int type, const JID& from, const JID& to, MessageBodyContent* content);
    // An acknowledgement: chattype, from, to, and ack_message_id when not 0.
    MessageBody(int type, const JID& from, const JID& to, uint64_t ackMessageId);
    MessageBody(const MessageBody&) = delete;
    MessageBody& operator=(const MessageBody&) = delete;

    // Replaces the whole content with the decoded bytes. False when they do
    // not decode; the lists are then empty and the wire body keeps what was
    // read before the fault.
    bool parse(const std::string& bytes);

    // chattype, or -1 when absent.
    int type() const;
    // All parts empty when absent.
    JID from() const { return JID(mPb.from()); }
    JID to() const { return JID(mPb.to()); }
    const std::vector<std::unique_ptr<MessageBodyContent>>& contents() const { return mContents; }
    const std::vector<std::unique_ptr<KeyValue>>& exts() const { return mExts; }
    // Take ownership; null is ignored.
    void addContent(MessageBodyContent* content);
    void addExt(KeyValue* ext);
    void clearContents();
    void clearExts();
    // 0 when absent.
    uint64_t ackMessageId() const { return mPb.ack_message_id(); }

    std::string serialize() const { return mPb.SerializeAsString(); }
    std::unique_ptr<pb::MessageBody> clonePb() const { return std::make_unique<pb::MessageBody>(mPb); }
    const pb::MessageBody* pb() const { return &mPb; }
    // "{ chattype : CHAT, from : ..., to : ..., contents : [ ... ], exts : [ ... ] }"
    std::string toString() override;

private:
    void setChatType(int type);
    void wrapChildren();

    pb::MessageBody mPb;
    std::vector<std::unique_ptr<MessageBodyContent>> mContents;
    std::vector<std::unique_ptr<KeyValue>> mExts;
};

// A CHAT item that owns the MessageBody whose encoding is its payload.
class Message : public MetaWithBody<MessageBody> {
public:
    // A received item: when its namespace is CHAT the payload is decoded; a
    // payload that does not decode leaves the message without a body.
    explicit Message(const pb::Meta& meta);
    // The same, taking the wire item over.
    explicit Message(pb::Meta&& meta);
    // An item to send: a fresh id, replaced by id when id is not 0; to; and
    // body (owned, may be null) as payload.
    Message(const JID& to, MessageBody* body, uint64_t id);

    using MetaWithBody::body;
    using MetaWithBody::setBody;
};

} // namespace quorlin::protocol

#endif
