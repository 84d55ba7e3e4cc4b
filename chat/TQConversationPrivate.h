#ifndef QUORLIN_CHAT_TQCONVERSATIONPRIVATE_H
#define QUORLIN_CHAT_TQCONVERSATIONPRIVATE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TQConversation.h"
#include "TQMessage.h"
#include "foundation/TQTaskQueue.h"
#include "chat/TQPendingArrivals.h"
#include "client/TQLogin.h"
#include "store/TQConversationRecord.h"
#include "store/TQDatabase.h"

namespace quorlin {

// The state and the logic behind a TQConversation. Counters, the latest
// message, ext and the stored unread count are guarded by one recursive
// mutex; id and type never change. Reads go to the database on the calling
// thread; writes change memory first and then run, in posting order, on the
// task queue, each holding this object, so a conversation dropped with
// writes pending lives until they have run. A write that fails there makes
// the conversation reload its values (refreshInfo).
//
// A conversation handed out for a login reaches the store only while that
// login is current: its reads and writes go through the login's scope, and
// a write queued while it was current holds the scope until it ran, so the
// logout waits for it and the next user's store is never reached. Without
// a login (none logged in) it reaches whatever store is open.
//
// The counters follow the received messages of the conversation from the
// first load of them on: the load leaves out what was pending then, and
// what is taken since counts in (TQPendingArrivals says why that counts
// each message once).
//
// Lock order: this mutex, then the database's, then the pending arrivals'.
class TQConversationPrivate : public std::enable_shared_from_this<TQConversationPrivate> {
public:
    // The largest latest message a conversation keeps in memory (as
    // approximateMessageBytes counts it). A larger one, which a peer can
    // send within one frame, is named only (its id and times) and read from
    // the store when asked for: every conversation with a peer would
    // otherwise hold one such message.
    static constexpr std::size_t kMaxKeptLatestBytes = 64 * 1024;

    // The id is lower-cased.
    TQConversationPrivate(const std::string& id, TQConversation::TQConversationType type, const std::string& ext);
    virtual ~TQConversationPrivate();
    TQConversationPrivate(const TQConversationPrivate&) = delete;
    TQConversationPrivate& operator=(const TQConversationPrivate&) = delete;

    // A new conversation: empty counters, no database or queue yet.
    static std::shared_ptr<TQConversation> make(const std::string& id, TQConversation::TQConversationType type,
                                                const std::string& ext);
    static TQConversationPrivate& of(const TQConversation& conversation);

    // Given once, before the conversation is shared with other threads.
    void setDatabase(std::shared_ptr<TQDatabase> database);
    void setLogin(TQLoginRef login);
    void setTaskQueue(std::shared_ptr<TQTaskQueue> taskQueue);
    void setPendingArrivals(std::shared_ptr<TQPendingArrivals> arrivals);

    const std::string& conversationId() const { return mId; }
    TQConversation::TQConversationType conversationType() const { return mType; }

    // The exported operations (TQConversation). A message whose conversation
    // id equals this id but for letter case is this conversation's: it is
    // given the lower-cased id.
    bool insertMessage(std::shared_ptr<TQMessage> message);
    bool appendMessage(std::shared_ptr<TQMessage> message);
    // As appendMessage, and the row is written by the time it returns, in
    // its place among the queued writes (on the calling thread when none is
    // waiting). False when it was not written.
    bool appendMessageNow(std::shared_ptr<TQMessage> message);
    bool removeMessage(const std::string& msgId);
    bool removeMessage(std::shared_ptr<TQMessage> message);
    bool updateMessage(std::shared_ptr<TQMessage> message);
    bool clearAllMessages();
    bool markMessageAsRead(const std::string& msgId, bool isRead);
    bool markAllMessagesAsRead(bool isRead);
    bool setExtField(const std::string& ext);
    std::string extField() const;
    int unreadMessagesCount() const;
    int messagesCount() const;
    std::shared_ptr<TQMessage> latestMessage() const;
    std::shared_ptr<TQMessage> loadMessage(const std::string& msgId);
    std::shared_ptr<TQMessage> latestMessageFromOthers();
    TQDatabase::MessageList loadMoreMessages(const std::string& refMsgId, int count,
                                             TQConversation::TQMessageSearchDirection direction);
    TQDatabase::MessageList loadMoreMessages(std::int64_t timestamp, int count,
                                             TQConversation::TQMessageSearchDirection direction);
    TQDatabase::MessageList loadMoreMessages(TQMessageBody::TQMessageBodyType type, std::int64_t timestamp, int count,
                                             const std::string& sender,
                                             TQConversation::TQMessageSearchDirection direction);
    TQDatabase::MessageList loadMoreMessages(const std::string& keywords, std::int64_t timestamp, int count,
                                             const std::string& sender,
                                             TQConversation::TQMessageSearchDirection direction);
    TQDatabase::MessageList loadMoreMessages(std::int64_t startTimestamp, std::int64_t endTimestamp, int count);

    // Counts messages the receive path has stored itself: no id compared,
    // nothing stored. They are taken out of the pending arrivals as this
    // conversation's, counted from now in every object of it, and this one
    // weighs the latest of them. False for an empty list.
    bool onNewMessages(std::vector<std::shared_ptr<TQMessage>> messages);
    // Replaces ext, the stored unread count, the counters and the latest
    // message with what the database holds.
    void refreshInfo();
    // Takes what the database gave, with the mark of the pending arrivals
    // read in the same step of the store: the row's ext and stored unread
    // count, and the counters (less what was pending) with the latest
    // message (the current one stays when it has the same id).
    void applyRecord(const TQConversationRecord& record, const TQPendingArrivals::Mark& arrivals);

    // The conversation's own unread marks, beside the messages' flags.
    int storedUnreadCount() const;
    // Where its writes go (drainConversationTasks waits for them).
    const std::shared_ptr<TQTaskQueue>& taskQueue() const { return mTaskQueue; }

private:
    // The store for one read or write: held open for its length while the
    // conversation's login is current (always, without a login); false
    // otherwise.
    class Store {
    public:
        explicit Store(const TQConversationPrivate& owner);
        Store(const Store&) = delete;
        Store& operator=(const Store&) = delete;
        explicit operator bool() const { return mDatabase != nullptr; }
        TQDatabase* operator->() const { return mDatabase; }

    private:
        TQLogin::Scope mScope;
        TQDatabase* mDatabase = nullptr;
    };

    // The latest message: kept when small, otherwise named by its id and
    // times, with the object itself while anyone else holds it.
    struct Latest {
        std::shared_ptr<TQMessage> kept;
        std::weak_ptr<TQMessage> live;
        std::string id;
        std::int64_t serverTime = 0;
        std::int64_t localTime = 0;
        bool any() const { return !id.empty() || kept != nullptr; }
    };

    bool sortByServerTime() const;
    // The message's server time when sorting by it, else its local time.
    static std::int64_t timeOf(const TQMessage& message, bool byServerTime);
    // Whether the message belongs here (its id lower-cased is this id).
    bool isOurs(const TQMessage& message) const;
    // Under the mutex: the latest message's time, its id.
    std::int64_t latestTimeLocked(bool byServerTime) const;
    std::string latestIdLocked() const;
    // Under the mutex: the message (may be null) becomes the latest.
    void setLatestLocked(const std::shared_ptr<TQMessage>& message);
    // Under the mutex: the message becomes the latest unless it is older.
    void takeIfLatest(const std::shared_ptr<TQMessage>& message, bool byServerTime);
    // Runs on the task queue, holding this object.
    void post(std::function<void(TQConversationPrivate&)> write);
    // The counters and the latest message take the message; its row is
    // written on the task queue, or with now before this returns (then the
    // result tells whether it was).
    bool addMessage(std::shared_ptr<TQMessage> message, bool now);
    // Its time moved past the latest message's, when it is older.
    void placeAfterLatest(TQMessage& message);
    // Under the mutex: what was taken in this conversation since the
    // counters were set (nothing while they follow no arrivals).
    TQPendingArrivals::Counts takenSinceLocked() const;
    // Under the mutex: the counters with those taken since, before they
    // change.
    void catchUpLocked();

    mutable std::recursive_mutex mMutex;
    const std::string mId;
    const TQConversation::TQConversationType mType;
    Latest mLatest;
    int mMessagesCount = 0;
    int mUnreadCount = 0;
    std::string mExt;
    int mStoredUnreadCount = 0;
    std::shared_ptr<TQDatabase> mDatabase;
    TQLoginRef mLogin;
    std::shared_ptr<TQTaskQueue> mTaskQueue;
    // A conversation of no manager has arrivals of its own.
    std::shared_ptr<TQPendingArrivals> mArrivals = std::make_shared<TQPendingArrivals>();
    // Where the counters stand in the arrivals, once they follow them.
    bool mFollowing = false;
    TQPendingArrivals::Mark mFollowed;
};

}  // namespace quorlin

#endif
