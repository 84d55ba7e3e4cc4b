/*
 * Builds and holds chat messages. Ids come from generateMessageId, and the two factories fill in a
 * message being sent or one received. Every field is read or replaced under the message's
 * recursive mutex, with each accessor taking it for its one access. Bodies are kept as shared
 * pointers and attributes as value objects that only the message holds, and ext() hands out copies
 * of them. TQMessagePrivate reaches the fields directly under the same mutex: it writes sender,
 * receiver and attributes as JSON and takes the stored columns in one locked step, while progress
 * is an atomic kept outside the lock.
 */
#include "TQMessage.h"

#include <atomic>
#include <cstdint>
#include <utility>

#include "foundation/TQConstants.h"
#include "foundation/TQUtils.h"
#include "store/TQLocked.h"
#include "store/TQMessagePrivate.h"

namespace quorlin {

// The id is the time in milliseconds times 10000 plus a low part: the counter's last three digits
// times ten, plus getRandomNumber(10).
std::string generateMessageId() {
    static std::atomic<std::uint16_t> counter{0};
    // Every id is above the one before: a send's acknowledgement finds its
    // message by id, so two messages must never share one. Within one
    // millisecond the counter part wraps after a thousand ids; the time
    // part then moves on past the last id's.
    static std::atomic<std::int64_t> lastId{0};
    const std::int64_t c = counter.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t low = (c % 1000) * 10 + getRandomNumber(10);
    std::int64_t last = lastId.load(std::memory_order_relaxed);
    for (;;) {
        std::int64_t t = getCurrentTimeMs();
        // Example: with last 503005, t 50 and low 2000 the candidate is 502000, which is not above
        // last, and 3005 is not below 2000, so t becomes 51 and the id 512000. With t 49 and low
        // 4000 the candidate is 494000, also not above, but 3005 is below 4000, so t becomes 50
        // and the id 504000.
        if (t * 10000 + low <= last) t = last / 10000 + (last % 10000 < low ? 0 : 1);
        const std::int64_t id = t * 10000 + low;
        // When the exchange fails, compare_exchange_weak reloads last with the other thread's id
        // and the loop computes again. An id is therefore returned only once it has replaced the
        // newest one, and a spurious weak failure just repeats the loop.
        if (lastId.compare_exchange_weak(last, id, std::memory_order_relaxed)) return int64ToString(id);
    }
}

// A new message gets a fresh id from generateMessageId.
TQMessage::TQMessage(TQChatType type) : TQMessage(generateMessageId(), type) {}

// mLocalTime starts as a copy of mTimestamp, which holds only if mTimestamp is initialised first,
// that is, declared before it. A message begins as NEW, outgoing and unread, with every
// acknowledgement flag clear.
TQMessage::TQMessage(const std::string& msgId, TQChatType type)
    : mMsgId(msgId),
      mStatus(NEW),
      mChatType(type),
      mDirection(SEND),
      mIsRead(false),
      mIsListened(false),
      mIsReadAcked(false),
      mIsDeliverAcked(false),
      mIsOffline(false),
      mTimestamp(getCurrentTimeMs()),
      mLocalTime(mTimestamp),
      mPrivate(new TQMessagePrivate(this)),
      mProgress(0.0f) {}

TQMessage::~TQMessage() = default;

std::shared_ptr<TQMessage> TQMessage::createSendMessage(const std::string& from, const std::string& to,
                                                        const std::shared_ptr<TQMessageBody>& body,
                                                        TQChatType type) {
    // A sent message counts as read and belongs to the receiver's conversation; its status stays
    // NEW.
    std::shared_ptr<TQMessage> message(new TQMessage(type));
    message->mFrom = from;
    message->mTo = to;
    message->mIsRead = true;
    // A null body leaves the message without bodies.
    if (body) message->mBodies.push_back(body);
    message->mConversationId = to;
    message->mDirection = SEND;
    return message;
}

std::shared_ptr<TQMessage> TQMessage::createReceiveMessage(const std::string& from, const std::string& to,
                                                           const std::shared_ptr<TQMessageBody>& body,
                                                           TQChatType type, const std::string& msgId) {
    // An empty msgId takes a generated id, while any other is kept as given. A received message is
    // already SUCCESS and belongs to the sender's conversation.
    std::shared_ptr<TQMessage> message(msgId.empty() ? new TQMessage(type) : new TQMessage(msgId, type));
    message->mFrom = from;
    message->mTo = to;
    if (body) message->mBodies.push_back(body);
    message->mStatus = SUCCESS;
    message->mConversationId = from;
    message->mDirection = RECEIVE;
    return message;
}

// Each getter returns a copy taken under the lock and each setter replaces the field under it, so
// none hands out a reference into the message.
std::string TQMessage::msgId() const { return lockedGet(mMutex, mMsgId); }
void TQMessage::setMsgId(const std::string& msgId) { lockedSet(mMutex, mMsgId, msgId); }
std::string TQMessage::from() const { return lockedGet(mMutex, mFrom); }
void TQMessage::setFrom(const std::string& from) { lockedSet(mMutex, mFrom, from); }
std::string TQMessage::to() const { return lockedGet(mMutex, mTo); }
void TQMessage::setTo(const std::string& to) { lockedSet(mMutex, mTo, to); }
std::string TQMessage::conversationId() const { return lockedGet(mMutex, mConversationId); }
void TQMessage::setConversationId(const std::string& conversationId) {
    lockedSet(mMutex, mConversationId, conversationId);
}

TQMessage::TQMessageStatus TQMessage::status() const { return lockedGet(mMutex, mStatus); }
void TQMessage::setStatus(TQMessageStatus status) { lockedSet(mMutex, mStatus, status); }
TQMessage::TQChatType TQMessage::chatType() const { return lockedGet(mMutex, mChatType); }
void TQMessage::setChatType(TQChatType type) { lockedSet(mMutex, mChatType, type); }
TQMessage::TQMessageDirection TQMessage::msgDirection() const { return lockedGet(mMutex, mDirection); }
void TQMessage::setMsgDirection(TQMessageDirection direction) { lockedSet(mMutex, mDirection, direction); }

bool TQMessage::isRead() const { return lockedGet(mMutex, mIsRead); }
void TQMessage::setIsRead(bool isRead) { lockedSet(mMutex, mIsRead, isRead); }
bool TQMessage::isListened() const { return lockedGet(mMutex, mIsListened); }
void TQMessage::setIsListened(bool isListened) { lockedSet(mMutex, mIsListened, isListened); }
bool TQMessage::isReadAcked() const { return lockedGet(mMutex, mIsReadAcked); }
void TQMessage::setIsReadAcked(bool isReadAcked) { lockedSet(mMutex, mIsReadAcked, isReadAcked); }
bool TQMessage::isDeliverAcked() const { return lockedGet(mMutex, mIsDeliverAcked); }
void TQMessage::setIsDeliverAcked(bool isDeliverAcked) { lockedSet(mMutex, mIsDeliverAcked, isDeliverAcked); }
bool TQMessage::isOffline() const { return lockedGet(mMutex, mIsOffline); }
void TQMessage::setIsOffline(bool isOffline) { lockedSet(mMutex, mIsOffline, isOffline); }

std::int64_t TQMessage::timestamp() const { return lockedGet(mMutex, mTimestamp); }
void TQMessage::setTimestamp(std::int64_t timestamp) { lockedSet(mMutex, mTimestamp, timestamp); }
std::int64_t TQMessage::localTime() const { return lockedGet(mMutex, mLocalTime); }
void TQMessage::setLocalTime(std::int64_t localTime) { lockedSet(mMutex, mLocalTime, localTime); }

// The vector is copied, but the bodies in it are shared with the message.
std::vector<std::shared_ptr<TQMessageBody>> TQMessage::bodies() const { return lockedGet(mMutex, mBodies); }

void TQMessage::addBody(const std::shared_ptr<TQMessageBody>& body) {
    // A null body is dropped without taking the lock.
    if (!body) return;
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mBodies.push_back(body);
}

void TQMessage::clearBodies() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mBodies.clear();
}

void TQMessage::assignAttribute(const std::string& key, const TQAttributeValue& value) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // operator[] makes an empty slot for a new key, which is then filled. An existing value object
    // is overwritten in place rather than replaced.
    std::shared_ptr<TQAttributeValue>& slot = mExt[key];
    // Only the message holds its value objects (ext() copies them).
    if (slot)
        *slot = value;
    else
        slot = std::make_shared<TQAttributeValue>(value);
}

// Returns false for an absent key or an empty slot, leaving value as it was; otherwise value
// receives a copy.
bool TQMessage::copyAttribute(const std::string& key, TQAttributeValue& value) const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const auto found = mExt.find(key);
    if (found == mExt.end() || !found->second) return false;
    value = *found->second;
    return true;
}

// Removing a key that is not there changes nothing.
void TQMessage::removeAttribute(const std::string& key) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mExt.erase(key);
}

void TQMessage::clearAttributes() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mExt.clear();
}

TQMessage::Attributes TQMessage::ext() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // The values copied too: a shared value object would be read by the
    // caller while setAttribute changes it.
    Attributes copy;
    // Empty slots are left out of the copy.
    for (const auto& [key, value] : mExt)
        if (value) copy.emplace_hint(copy.end(), key, std::make_shared<TQAttributeValue>(*value));
    return copy;
}

std::shared_ptr<TQCallback> TQMessage::callback() const { return lockedGet(mMutex, mCallback); }
void TQMessage::setCallback(std::shared_ptr<TQCallback> callback) { lockedSet(mMutex, mCallback, callback); }

// Progress is an atomic apart from the mutex, so reading it never waits on a locked message. The
// relaxed order ties it to no other field.
float TQMessage::getProgress() const { return mProgress.load(std::memory_order_relaxed); }
void TQMessage::setProgress(float progress) { mProgress.store(progress, std::memory_order_relaxed); }

TQMessagePrivate::TQMessagePrivate(TQMessage* message) : mMessage(message) {}

TQMessagePrivate::~TQMessagePrivate() = default;

void TQMessagePrivate::encode(TQJsonWriter& writer) const {
    // Only the sender and receiver are written, both under the message's mutex so they come from
    // the same moment.
    std::lock_guard<std::recursive_mutex> lock(mMessage->mMutex);
    writeKey(writer, MESSAGE_KEY_FROM);
    writeString(writer, mMessage->mFrom);
    writeKey(writer, MESSAGE_KEY_TO);
    writeString(writer, mMessage->mTo);
}

void TQMessagePrivate::encodeExt(TQJsonWriter& writer) const {
    std::lock_guard<std::recursive_mutex> lock(mMessage->mMutex);
    // A message without attributes writes no ext key at all.
    if (mMessage->mExt.empty()) return;
    writeKey(writer, MESSAGE_KEY_EXT);
    writer.StartArray();
    // Each attribute becomes a one-key object in the array, and the value object writes its own
    // value. A TQJsonString value also carries the is-json-string flag, set to true.
    for (const auto& [key, value] : mMessage->mExt) {
        writer.StartObject();
        writeKey(writer, key);
        value->toJson(&writer);
        if (value->is<TQJsonString>()) {
            writeKey(writer, MESSAGE_KEY_IS_JSON_STRING);
            writer.Bool(true);
        }
        writer.EndObject();
    }
    writer.EndArray();
}

// Unlike createReceiveMessage, this keeps the id even when it is empty. The other fields keep the
// constructor's defaults until setStoredColumns fills them.
std::shared_ptr<TQMessage> TQMessagePrivate::make(const std::string& msgId, TQMessage::TQChatType type) {
    return std::shared_ptr<TQMessage>(new TQMessage(msgId, type));
}

void TQMessagePrivate::setStoredColumns(TQMessage& message, StoredColumns columns) {
    // All stored columns go in under one lock, so a reader never sees some from the row and others
    // from before. Sender, receiver, bodies and attributes are not among them.
    std::lock_guard<std::recursive_mutex> lock(message.mMutex);
    message.mMsgId = std::move(columns.msgId);
    message.mConversationId = std::move(columns.conversationId);
    message.mTimestamp = columns.timestamp;
    message.mLocalTime = columns.localTime;
    message.mDirection = columns.direction;
    message.mStatus = columns.status;
    message.mChatType = columns.chatType;
    message.mIsRead = columns.read;
    message.mIsReadAcked = columns.readAcked;
    message.mIsDeliverAcked = columns.deliverAcked;
    message.mIsListened = columns.listened;
}

// The private part exists from construction, so the reference stays bound for the message's whole
// life.
const TQMessagePrivate& TQMessagePrivate::of(const TQMessage& message) { return *message.mPrivate; }

}  // namespace quorlin
