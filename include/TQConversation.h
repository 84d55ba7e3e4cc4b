#ifndef QUORLIN_TQCONVERSATION_H
#define QUORLIN_TQCONVERSATION_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QuorlinExport.h"
#include "TQBaseObject.h"
#include "TQMessage.h"
#include "TQMessageBody.h"
#include "TQMessageSearch.h"

namespace quorlin {

class TQConversationPrivate;

// The messages exchanged with one peer, one group or one chat room: the
// counters and the latest message are kept in memory, the messages in the
// local store. Reads go to the store on the calling thread; writes change
// the counters at once and reach the store, in the order they were made, on
// the conversation manager's worker. Made by the library only.
//
// Message times are the service's times (TQMessage::timestamp) when the
// configuration sorts by server time, else the local times.
class QUORLIN_API TQConversation : public TQBaseObject, public TQMessageSearch {
public:
    // Values are stored as they stand.
    enum TQConversationType {
        CHAT = 0,
        GROUPCHAT = 1,
        CHATROOM = 2
    };
    ~TQConversation() override;
    TQConversation(const TQConversation&) = delete;
    TQConversation& operator=(const TQConversation&) = delete;

    // Lower case.
    const std::string& conversationId() const;
    TQConversationType conversationType() const;

    // Counts the message when it belongs here (conversation id compared
    // exactly): an unread received one raises the unread count, and one not
    // older than the latest becomes the latest. Stored in any case. False
    // for null only.
    bool insertMessage(std::shared_ptr<TQMessage> message);
    // insertMessage, after moving the message's time to one millisecond
    // past the latest message's when it is older.
    bool appendMessage(std::shared_ptr<TQMessage> message);
    // Deletes the message's row and attachment files; false when it is not
    // stored.
    bool removeMessage(const std::string& msgId);
    bool removeMessage(std::shared_ptr<TQMessage> message);
    // Stores every column but the direction; the counters are reloaded
    // after a success.
    bool updateMessage(std::shared_ptr<TQMessage> message);
    // Empties the counters at once; the rows go afterwards.
    bool clearAllMessages();
    // False when the message is not stored or nothing changes. Marking a
    // read message read again uses up one of the conversation's stored
    // unread marks.
    bool markMessageAsRead(const std::string& msgId, bool isRead);
    bool markAllMessagesAsRead(bool isRead);

    bool setExtField(const std::string& ext);
    std::string extField() const;

    int unreadMessagesCount() const;
    int messagesCount() const;
    // Null when there is none.
    std::shared_ptr<TQMessage> latestMessage() const;

    // Any stored message, whatever its conversation.
    std::shared_ptr<TQMessage> loadMessage(const std::string& msgId);
    // The newest message not sent by the logged-in user.
    std::shared_ptr<TQMessage> latestMessageFromOthers();
    // Pages of history in ascending order. From a reference message: the
    // count messages before (UP) or after (DOWN) it; an empty reference with
    // UP gives the newest. From a time: strictly before or after it.
    std::vector<std::shared_ptr<TQMessage>> loadMoreMessages(const std::string& refMsgId, int count,
                                                             TQMessageSearchDirection direction);
    std::vector<std::shared_ptr<TQMessage>> loadMoreMessages(std::int64_t timestamp, int count,
                                                             TQMessageSearchDirection direction);
    // Of one body type, or text messages containing the keywords ("%" and
    // "_" in them are wildcards), from the sender when one is given. A
    // negative timestamp means now.
    std::vector<std::shared_ptr<TQMessage>> loadMoreMessages(TQMessageBody::TQMessageBodyType type,
                                                             std::int64_t timestamp, int count,
                                                             const std::string& sender,
                                                             TQMessageSearchDirection direction);
    std::vector<std::shared_ptr<TQMessage>> loadMoreMessages(const std::string& keywords, std::int64_t timestamp,
                                                             int count, const std::string& sender,
                                                             TQMessageSearchDirection direction);
    // Strictly between the two times; the newest count of them.
    std::vector<std::shared_ptr<TQMessage>> loadMoreMessages(std::int64_t startTimestamp, std::int64_t endTimestamp,
                                                             int count);

private:
    friend class TQConversationPrivate;

    TQConversation(const std::string& id, TQConversationType type, const std::string& ext);

    // Shared with the writes queued for this conversation, which may outlive
    // the object.
    std::shared_ptr<TQConversationPrivate> mPrivate;
};

}  // namespace quorlin

#endif
