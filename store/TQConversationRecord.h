#ifndef QUORLIN_STORE_TQCONVERSATIONRECORD_H
#define QUORLIN_STORE_TQCONVERSATIONRECORD_H

#include <memory>
#include <string>

namespace quorlin {

class TQMessage;

// What the database knows of one conversation: its row in the conversation
// table and the counters of its message rows. The conversation objects (a
// layer above) are made and filled from it.
struct TQConversationRecord {
    // From the conversation row (hasRow): the id (as stored; lower-cased by
    // the bulk loader), the type (TQConversation::TQConversationType), ext
    // ("" for NULL) and the stored unread count (0 for NULL).
    bool hasRow = false;
    std::string id;
    int type = 0;
    std::string ext;
    int storedUnreadCount = 0;

    // From the message rows (hasCounters): the message of the greatest sort
    // time (null when its row does not decode), how many rows, how many of
    // them read.
    bool hasCounters = false;
    std::shared_ptr<TQMessage> latestMessage;
    int messagesCount = 0;
    int readCount = 0;

    // Set by the bulk loader for a conversation its caller holds already:
    // only the id is filled in.
    bool known = false;
};

// The counter rule: messages + stored unread marks - read messages, at
// most the messages and never below 0.
inline int unreadCountOf(int messages, int storedUnread, int read) {
    const long long unread = static_cast<long long>(messages) + storedUnread - read;
    return unread < 0 ? 0 : unread > messages ? messages : static_cast<int>(unread);
}

}  // namespace quorlin

#endif
