/*
 * Implements the chat node types: a Message item wraps one MessageBody, which wraps content items
 * and ext attributes, each node keeping a protobuf message as its wire form. A node built from a
 * wire message copies it, and each child is then a view onto an element of that copy, so both
 * lists stay in step with the wire lists. A child added later is copied into the parent's wire
 * list and also kept as a node. Enum setters check the value against the schema, and the toString
 * methods print fields in a fixed order, masking secret keys.
 */
#include "protocol/MessageNodes.h"

#include <utility>

namespace quorlin::protocol {

namespace {

// Label tables for the dumps, indexed by enum value: TEXT is 0 and COMMAND 6, NORMAL is 0 and
// DELIVER_ACK 5, in schema order.
const char* const kContentTypeNames[] = {"TEXT", "IMAGE", "VIDEO", "LOCATION", "VOICE", "FILE", "COMMAND"};
const char* const kChatTypeNames[] = {"NORMAL", "CHAT", "GROUPCHAT", "CHATROOM", "READ_ACK", "DELIVER_ACK"};

// Attachment keys grant access to the files: traces show that one is there,
// never what it is.

void storeSize(pb::MessageBody_Content_Size& wire, const MessageBodyContent::Size& size) {
    wire.set_width(size.width);
    wire.set_height(size.height);
}

// An absent size reads as {0, 0}, the same as one that was never set.
MessageBodyContent::Size readSize(bool present, const pb::MessageBody_Content_Size& wire) {
    return present ? MessageBodyContent::Size(wire.width(), wire.height()) : MessageBodyContent::Size(0, 0);
}

// {100, 0} fails this test, so setSize drops it and leaves the field absent.
bool isPositive(const MessageBodyContent::Size& size) { return size.width > 0 && size.height > 0; }

} // namespace

// ---- MessageBodyContent ----

MessageBodyContent::MessageBodyContent(int type) {
    // For example, 7 fails the check and leaves contenttype absent, so type() answers -1.
    if (pb::MessageBody_Content_Type_IsValid(type))
        mPb->set_contenttype(static_cast<pb::MessageBody_Content_Type>(type));
}

// The params are wrapped from this node's own copy, so each KeyValue views an element of mPb, not
// of content.
MessageBodyContent::MessageBodyContent(const pb::MessageBody_Content& content) : mPb(content) { wrapParams(); }

// The element belongs to the parent's wire message, so this node must not outlive the parent or a
// reparse of it.
MessageBodyContent::MessageBodyContent(pb::MessageBody_Content* element, ViewTag)
    : mPb(NodeWire<pb::MessageBody_Content>::view(element)) {
    wrapParams();
}

void MessageBodyContent::wrapParams() {
    mParams.reserve(static_cast<size_t>(mPb->params_size()));
    for (int i = 0; i < mPb->params_size(); ++i)
        mParams.emplace_back(new KeyValue(mPb->mutable_params(i), KeyValue::ViewTag{}));
}

int MessageBodyContent::type() const { return mPb->has_contenttype() ? static_cast<int>(mPb->contenttype()) : -1; }

void MessageBodyContent::addParam(KeyValue* kv) {
    if (!kv) return;
    *mPb->add_params() = *kv->pb();
    mParams.emplace_back(kv);
}

// Clearing first means a size that fails isPositive removes any earlier size instead of leaving it
// in place.
void MessageBodyContent::setSize(const Size& size) {
    mPb->clear_size();
    if (isPositive(size)) storeSize(*mPb->mutable_size(), size);
}

void MessageBodyContent::setThumbnailSize(const Size& size) {
    mPb->clear_thumbnailsize();
    if (isPositive(size)) storeSize(*mPb->mutable_thumbnailsize(), size);
}

// Unlike setText, an empty value here leaves the field absent, not present and empty.
void MessageBodyContent::setThumbnailRemotePath(const std::string& path) {
    mPb->clear_thumbnailremotepath();
    if (!path.empty()) mPb->set_thumbnailremotepath(path);
}

void MessageBodyContent::setThumbnailSecretKey(const std::string& key) {
    mPb->clear_thumbnailsecretkey();
    if (!key.empty()) mPb->set_thumbnailsecretkey(key);
}

void MessageBodyContent::setThumbnailDisplayName(const std::string& name) {
    mPb->clear_thumbnaildisplayname();
    if (!name.empty()) mPb->set_thumbnaildisplayname(name);
}

MessageBodyContent::Size MessageBodyContent::size() const { return readSize(mPb->has_size(), mPb->size()); }

MessageBodyContent::Size MessageBodyContent::thumbnailSize() const {
    return readSize(mPb->has_thumbnailsize(), mPb->thumbnailsize());
}

// Only the parts that are present are written, so a size with no height prints as { width : ... }
// alone.
void MessageBodyContent::writeSizeObject(const char* key, const pb::MessageBody_Content_Size& size) {
    writeKey(key);
    beginObject();
    if (size.has_width()) writeDoubleEntry("width", size.width());
    if (size.has_height()) writeDoubleEntry("height", size.height());
    endObject();
}

std::string MessageBodyContent::toString() {
    beginObject();
    if (mPb->has_contenttype()) writeLabelEntry("contenttype", mPb->contenttype(), kContentTypeNames);
    if (mPb->has_text()) writeStringEntry("text", mPb->text());
    if (mPb->has_latitude()) writeDoubleEntry("latitude", mPb->latitude());
    if (mPb->has_longitude()) writeDoubleEntry("longitude", mPb->longitude());
    if (mPb->has_address()) writeStringEntry("address", mPb->address());
    if (mPb->has_displayname()) writeStringEntry("displayname", mPb->displayname());
    if (mPb->has_remotepath()) writeStringEntry("remotepath", mPb->remotepath());
    // Only the presence of the key is shown, and the wire value is left unchanged.
    if (mPb->has_secretkey()) writeStringEntry("secretkey", kMaskedSecret);
    if (mPb->has_filelength()) writeInt64Entry("filelength", mPb->filelength());
    if (mPb->has_action()) writeStringEntry("action", mPb->action());
    // The params are dumped from the node list, which holds the same items in the same order as
    // the wire list.
    writeNodeList("params", mParams);
    if (mPb->has_duration()) writeInt64Entry("duration", mPb->duration());
    if (mPb->has_size()) writeSizeObject("size", mPb->size());
    if (mPb->has_thumbnailremotepath()) writeStringEntry("thumbnailremotepath", mPb->thumbnailremotepath());
    if (mPb->has_thumbnailsecretkey()) writeStringEntry("thumbnailsecretkey", kMaskedSecret);
    if (mPb->has_thumbnaildisplayname()) writeStringEntry("thumbnaildisplayname", mPb->thumbnaildisplayname());
    if (mPb->has_thumbnailfilelength()) writeInt64Entry("thumbnailfilelength", mPb->thumbnailfilelength());
    if (mPb->has_thumbnailsize()) writeSizeObject("thumbnailsize", mPb->thumbnailsize());
    endObject();
    return BaseNode::toString();
}

// ---- MessageBody ----

MessageBody::MessageBody(int type) { setChatType(type); }

MessageBody::MessageBody(const pb::MessageBody& body) : mPb(body) { wrapChildren(); }

MessageBody::MessageBody(int type, const JID& from, const JID& to, MessageBodyContent* content) {
    setChatType(type);
    *mPb.mutable_from() = *from.pb();
    *mPb.mutable_to() = *to.pb();
    addContent(content);
}

MessageBody::MessageBody(int type, const JID& from, const JID& to, uint64_t ackMessageId) {
    setChatType(type);
    *mPb.mutable_from() = *from.pb();
    *mPb.mutable_to() = *to.pb();
    // An id of 0 is left unset, and reading the field back still gives 0.
    if (ackMessageId != 0) mPb.set_ack_message_id(ackMessageId);
}

void MessageBody::setChatType(int type) {
    if (pb::MessageBody_Type_IsValid(type)) mPb.set_chattype(static_cast<pb::MessageBody_Type>(type));
}

// Clearing first keeps a second wrap from adding duplicate entries; each new node views an element
// of mPb.
void MessageBody::wrapChildren() {
    mContents.clear();
    mExts.clear();
    mContents.reserve(static_cast<size_t>(mPb.contents_size()));
    for (int i = 0; i < mPb.contents_size(); ++i)
        mContents.emplace_back(new MessageBodyContent(mPb.mutable_contents(i), MessageBodyContent::ViewTag{}));
    mExts.reserve(static_cast<size_t>(mPb.exts_size()));
    for (int i = 0; i < mPb.exts_size(); ++i) mExts.emplace_back(new KeyValue(mPb.mutable_exts(i), KeyValue::ViewTag{}));
}

bool MessageBody::parse(const std::string& bytes) {
    // The old views point into mPb's repeated elements, which parsing replaces, so they are
    // dropped before the parse can free those elements.
    mContents.clear();
    mExts.clear();
    if (!mPb.ParseFromString(bytes)) return false;
    wrapChildren();
    return true;
}

int MessageBody::type() const { return mPb.has_chattype() ? static_cast<int>(mPb.chattype()) : -1; }

void MessageBody::addContent(MessageBodyContent* content) {
    if (!content) return;
    *mPb.add_contents() = *content->pb();
    mContents.emplace_back(content);
}

void MessageBody::addExt(KeyValue* ext) {
    if (!ext) return;
    *mPb.add_exts() = *ext->pb();
    mExts.emplace_back(ext);
}

// The wire list and the node list are cleared together, so they keep matching item for item.
void MessageBody::clearContents() {
    mPb.clear_contents();
    mContents.clear();
}

void MessageBody::clearExts() {
    mPb.clear_exts();
    mExts.clear();
}

std::string MessageBody::toString() {
    beginObject();
    // The from and to entries are written only when they are present on the wire, so an empty body
    // prints with neither.
    if (mPb.has_chattype()) writeLabelEntry("chattype", mPb.chattype(), kChatTypeNames);
    if (mPb.has_from()) writeJidEntry("from", mPb.from());
    if (mPb.has_to()) writeJidEntry("to", mPb.to());
    writeNodeList("contents", mContents);
    writeNodeList("exts", mExts);
    if (mPb.has_ack_message_id()) writeUInt64Entry("ack_message_id", mPb.ack_message_id());
    endObject();
    return BaseNode::toString();
}

// ---- Message ----

Message::Message(const pb::Meta& meta) : MetaWithBody(meta, pb::Meta::CHAT, false) {}

// Takes over the wire item like the copying constructor does, passing the CHAT namespace to the
// base class.
Message::Message(pb::Meta&& meta) : MetaWithBody(std::move(meta), pb::Meta::CHAT, false) {}

Message::Message(const JID& to, MessageBody* body, uint64_t id) : MetaWithBody(pb::Meta::CHAT) {
    // With id 0 the id assigned by the base class stays in place.
    if (id != 0) setId(id);
    setTo(to);
    setBody(body);
}

} // namespace quorlin::protocol
