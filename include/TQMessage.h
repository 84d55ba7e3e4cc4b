#ifndef QUORLIN_TQMESSAGE_H
#define QUORLIN_TQMESSAGE_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuorlinExport.h"
#include "TQAttributeValue.h"
#include "TQBaseObject.h"
#include "TQCallback.h"
#include "TQMessageBody.h"

namespace quorlin {

class TQMessagePrivate;

// One message, sent or received. The same object is shared by the
// application, the send and receive paths, the conversations and the local
// store; every accessor takes the message's own lock, so each single call is
// atomic (a sequence of calls is not). Getters return copies.
class QUORLIN_API TQMessage : public TQBaseObject {
public:
    // Values are stored and compared as they stand.
    enum TQChatType {
        SINGLE = 0,
        GROUP = 1,
        CHATROOM = 2
    };
    enum TQMessageDirection {
        SEND = 0,
        RECEIVE = 1
    };
    enum TQMessageStatus {
        NEW = 0,
        DELIVERING = 1,
        SUCCESS = 2,
        FAIL = 3
    };

    using Attributes = std::map<std::string, std::shared_ptr<TQAttributeValue>>;

    // A new message to send: a fresh id, read, status NEW, direction SEND, in
    // the conversation `to`. A null body adds none.
    static std::shared_ptr<TQMessage> createSendMessage(const std::string& from, const std::string& to,
                                                        const std::shared_ptr<TQMessageBody>& body,
                                                        TQChatType type);
    // A message that arrived: the given id (a fresh one when empty), unread,
    // status SUCCESS, direction RECEIVE, in the conversation `from`.
    static std::shared_ptr<TQMessage> createReceiveMessage(const std::string& from, const std::string& to,
                                                           const std::shared_ptr<TQMessageBody>& body,
                                                           TQChatType type, const std::string& msgId);

    TQMessage(const TQMessage&) = delete;
    TQMessage& operator=(const TQMessage&) = delete;
    ~TQMessage() override;

    std::string msgId() const;
    void setMsgId(const std::string& msgId);
    std::string from() const;
    void setFrom(const std::string& from);
    std::string to() const;
    void setTo(const std::string& to);
    std::string conversationId() const;
    void setConversationId(const std::string& conversationId);

    TQMessageStatus status() const;
    void setStatus(TQMessageStatus status);
    TQChatType chatType() const;
    void setChatType(TQChatType type);
    TQMessageDirection msgDirection() const;
    void setMsgDirection(TQMessageDirection direction);

    bool isRead() const;
    void setIsRead(bool isRead);
    bool isListened() const;
    void setIsListened(bool isListened);
    bool isReadAcked() const;
    void setIsReadAcked(bool isReadAcked);
    bool isDeliverAcked() const;
    void setIsDeliverAcked(bool isDeliverAcked);
    bool isOffline() const;
    void setIsOffline(bool isOffline);

    // Milliseconds since 1970: the service's time of the message, and the
    // time it was made or arrived here.
    std::int64_t timestamp() const;
    void setTimestamp(std::int64_t timestamp);
    std::int64_t localTime() const;
    void setLocalTime(std::int64_t localTime);

    // A copy of the list; the bodies themselves are shared.
    std::vector<std::shared_ptr<TQMessageBody>> bodies() const;
    // A null body is ignored.
    void addBody(const std::shared_ptr<TQMessageBody>& body);
    void clearBodies();

    // Any type TQAttributeValue takes (bool, int, unsigned int, int64_t,
    // float, double, texts, TQJsonString). An existing attribute changes in
    // place, type included.
    template <class T>
    void setAttribute(const std::string& key, const T& value) {
        assignAttribute(key, TQAttributeValue(value));
    }
    // False, and `value` untouched, when the key is absent; otherwise the
    // attribute converted to T, whatever type it was stored with.
    template <class T>
    bool getAttribute(const std::string& key, T& value) const {
        TQAttributeValue found;
        if (!copyAttribute(key, found)) return false;
        value = found.value<T>();
        return true;
    }
    void removeAttribute(const std::string& key);
    void clearAttributes();
    // A copy of the attributes as they stand, values included, taken under
    // the lock: it shares nothing with the message, so reading it races with
    // no setter, and later changes (on either side) do not show in the other.
    Attributes ext() const;

    // How sending and attachment transfers report back.
    std::shared_ptr<TQCallback> callback() const;
    void setCallback(std::shared_ptr<TQCallback> callback);

    // Transfer progress; lock-free.
    float getProgress() const;
    void setProgress(float progress);

private:
    friend class TQMessagePrivate;

    // A generated id; direction SEND until the creating path sets it.
    explicit TQMessage(TQChatType type = SINGLE);
    // The id as given, also when empty.
    TQMessage(const std::string& msgId, TQChatType type);

    void assignAttribute(const std::string& key, const TQAttributeValue& value);
    bool copyAttribute(const std::string& key, TQAttributeValue& value) const;

    mutable std::recursive_mutex mMutex;
    std::string mMsgId;
    std::string mFrom;
    std::string mTo;
    std::string mConversationId;
    TQMessageStatus mStatus;
    TQChatType mChatType;
    TQMessageDirection mDirection;
    bool mIsRead;
    bool mIsListened;
    bool mIsReadAcked;
    bool mIsDeliverAcked;
    bool mIsOffline;
    std::int64_t mTimestamp;
    std::int64_t mLocalTime;
    std::vector<std::shared_ptr<TQMessageBody>> mBodies;
    Attributes mExt;
    std::shared_ptr<TQCallback> mCallback;
    std::unique_ptr<TQMessagePrivate> mPrivate;
    std::atomic<float> mProgress;
};

}  // namespace quorlin

#endif
