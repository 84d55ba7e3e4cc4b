#ifndef QUORLIN_STORE_TQMESSAGEPRIVATE_H
#define QUORLIN_STORE_TQMESSAGEPRIVATE_H

#include <cstdint>
#include <memory>
#include <string>

#include "TQMessage.h"
#include "foundation/TQJson.h"

namespace quorlin {

// The message's part in its stored JSON form, and the one way besides the
// two factories to make a message.
class TQMessagePrivate {
public:
    explicit TQMessagePrivate(TQMessage* message);
    TQMessagePrivate(const TQMessagePrivate&) = delete;
    TQMessagePrivate& operator=(const TQMessagePrivate&) = delete;
    virtual ~TQMessagePrivate();

    // Writes "from" and "to" into the object the caller has opened.
    virtual void encode(TQJsonWriter& writer) const;
    // Writes "ext", one object per attribute in key order, when there is an
    // attribute, read under the message's lock.
    void encodeExt(TQJsonWriter& writer) const;

    // A message with exactly this id (also when empty) and chat type.
    static std::shared_ptr<TQMessage> make(const std::string& msgId, TQMessage::TQChatType type);

    // The members the database keeps in columns of their own beside the
    // stored text.
    struct StoredColumns {
        std::string msgId;
        std::string conversationId;
        std::int64_t timestamp = 0;
        std::int64_t localTime = 0;
        TQMessage::TQMessageDirection direction = TQMessage::SEND;
        TQMessage::TQMessageStatus status = TQMessage::NEW;
        TQMessage::TQChatType chatType = TQMessage::SINGLE;
        bool read = false;
        bool readAcked = false;
        bool deliverAcked = false;
        bool listened = false;
    };
    // Sets them all under one hold of the message's lock.
    static void setStoredColumns(TQMessage& message, StoredColumns columns);
    static const TQMessagePrivate& of(const TQMessage& message);

private:
    TQMessage* mMessage;  // the owner
};

// A new message id: the decimal text of t * 10000 + (c mod 1000) * 10 + d,
// with t the time in milliseconds, c a process-wide 16-bit counter and d a
// random digit. Sending reads it back as the number of the wire message.
std::string generateMessageId();

}  // namespace quorlin

#endif
