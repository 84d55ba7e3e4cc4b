/*
 * Gives the public conversation its behaviour by handing every call on to a TQConversationPrivate,
 * which the constructor makes from the id, type and ext and which is held through a shared
 * pointer. Apart from that pointer the wrapper keeps no state of its own. It adds one rule: the
 * type and keyword searches turn a negative timestamp into the current time before handing it on,
 * while the other searches pass their numbers unchanged. What each call answers, success or
 * failure, is the private object's answer.
 */
#include "TQConversation.h"

#include <utility>

#include "chat/TQConversationPrivate.h"
#include "foundation/TQUtils.h"

namespace quorlin {

namespace {

// A negative time in a search means now.
std::int64_t searchTime(std::int64_t timestamp) { return timestamp < 0 ? getCurrentTimeMs() : timestamp; }

}  // namespace

// mPrivate is set here alone, and each method below dereferences it without a check.
TQConversation::TQConversation(const std::string& id, TQConversationType type, const std::string& ext)
    : mPrivate(std::make_shared<TQConversationPrivate>(id, type, ext)) {}

TQConversation::~TQConversation() = default;

const std::string& TQConversation::conversationId() const { return mPrivate->conversationId(); }

TQConversation::TQConversationType TQConversation::conversationType() const { return mPrivate->conversationType(); }

bool TQConversation::insertMessage(std::shared_ptr<TQMessage> message) {
    // The pointer is moved on, so this wrapper keeps no reference of its own to the message.
    return mPrivate->insertMessage(std::move(message));
}

bool TQConversation::appendMessage(std::shared_ptr<TQMessage> message) {
    return mPrivate->appendMessage(std::move(message));
}

bool TQConversation::removeMessage(const std::string& msgId) { return mPrivate->removeMessage(msgId); }

bool TQConversation::removeMessage(std::shared_ptr<TQMessage> message) {
    // The same move as in insertMessage, here for removal by message rather than by id.
    return mPrivate->removeMessage(std::move(message));
}

bool TQConversation::updateMessage(std::shared_ptr<TQMessage> message) {
    return mPrivate->updateMessage(std::move(message));
}

bool TQConversation::clearAllMessages() { return mPrivate->clearAllMessages(); }

bool TQConversation::markMessageAsRead(const std::string& msgId, bool isRead) {
    return mPrivate->markMessageAsRead(msgId, isRead);
}

bool TQConversation::markAllMessagesAsRead(bool isRead) { return mPrivate->markAllMessagesAsRead(isRead); }

bool TQConversation::setExtField(const std::string& ext) { return mPrivate->setExtField(ext); }

std::string TQConversation::extField() const { return mPrivate->extField(); }

int TQConversation::unreadMessagesCount() const { return mPrivate->unreadMessagesCount(); }

int TQConversation::messagesCount() const { return mPrivate->messagesCount(); }

std::shared_ptr<TQMessage> TQConversation::latestMessage() const { return mPrivate->latestMessage(); }

std::shared_ptr<TQMessage> TQConversation::loadMessage(const std::string& msgId) {
    return mPrivate->loadMessage(msgId);
}

std::shared_ptr<TQMessage> TQConversation::latestMessageFromOthers() { return mPrivate->latestMessageFromOthers(); }

std::vector<std::shared_ptr<TQMessage>> TQConversation::loadMoreMessages(const std::string& refMsgId, int count,
                                                                         TQMessageSearchDirection direction) {
    return mPrivate->loadMoreMessages(refMsgId, count, direction);
}

std::vector<std::shared_ptr<TQMessage>> TQConversation::loadMoreMessages(std::int64_t timestamp, int count,
                                                                         TQMessageSearchDirection direction) {
    // Unlike the type and keyword searches, a negative timestamp goes on as given and is not
    // replaced by the current time.
    return mPrivate->loadMoreMessages(timestamp, count, direction);
}

std::vector<std::shared_ptr<TQMessage>> TQConversation::loadMoreMessages(TQMessageBody::TQMessageBodyType type,
                                                                         std::int64_t timestamp, int count,
                                                                         const std::string& sender,
                                                                         TQMessageSearchDirection direction) {
    // searchTime maps the timestamp first: -1 becomes getCurrentTimeMs(), so the search runs from
    // now, while 0 or 5000 pass as they are.
    return mPrivate->loadMoreMessages(type, searchTime(timestamp), count, sender, direction);
}

std::vector<std::shared_ptr<TQMessage>> TQConversation::loadMoreMessages(const std::string& keywords,
                                                                         std::int64_t timestamp, int count,
                                                                         const std::string& sender,
                                                                         TQMessageSearchDirection direction) {
    // The same mapping as in the type search: any timestamp below zero means now before the
    // keyword search runs.
    return mPrivate->loadMoreMessages(keywords, searchTime(timestamp), count, sender, direction);
}

std::vector<std::shared_ptr<TQMessage>> TQConversation::loadMoreMessages(std::int64_t startTimestamp,
                                                                         std::int64_t endTimestamp, int count) {
    // Both bounds and count go on untouched, and neither bound gets the negative-means-now rule.
    return mPrivate->loadMoreMessages(startTimestamp, endTimestamp, count);
}

}  // namespace quorlin
