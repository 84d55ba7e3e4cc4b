#include "chat/TQConversationPrivate.h"

#include <algorithm>
#include <utility>

#include "chat/TQConversationTasks.h"
#include "chat/TQMessageSize.h"
#include "foundation/TQUtils.h"

namespace quorlin {

TQConversationPrivate::TQConversationPrivate(const std::string& id, TQConversation::TQConversationType type,
                                             const std::string& ext)
    : mId(toLowerCase(id)), mType(type), mExt(ext) {}

TQConversationPrivate::~TQConversationPrivate() = default;

std::shared_ptr<TQConversation> TQConversationPrivate::make(const std::string& id,
                                                            TQConversation::TQConversationType type,
                                                            const std::string& ext) {
    return std::shared_ptr<TQConversation>(new TQConversation(id, type, ext));
}

TQConversationPrivate& TQConversationPrivate::of(const TQConversation& conversation) {
    return *conversation.mPrivate;
}

void TQConversationPrivate::setDatabase(std::shared_ptr<TQDatabase> database) { mDatabase = std::move(database); }

void TQConversationPrivate::setLogin(TQLoginRef login) { mLogin = std::move(login); }

TQConversationPrivate::Store::Store(const TQConversationPrivate& owner) : mScope(owner.mLogin) {
    if (!owner.mLogin || mScope) mDatabase = owner.mDatabase.get();
}

void TQConversationPrivate::setTaskQueue(std::shared_ptr<TQTaskQueue> taskQueue) {
    mTaskQueue = std::move(taskQueue);
}

void TQConversationPrivate::setPendingArrivals(std::shared_ptr<TQPendingArrivals> arrivals) {
    mArrivals = std::move(arrivals);
}

bool TQConversationPrivate::sortByServerTime() const { return !mDatabase || mDatabase->sortByServerTime(); }

std::int64_t TQConversationPrivate::timeOf(const TQMessage& message, bool byServerTime) {
    return byServerTime ? message.timestamp() : message.localTime();
}

bool TQConversationPrivate::isOurs(const TQMessage& message) const {
    return toLowerCase(message.conversationId()) == mId;
}

std::int64_t TQConversationPrivate::latestTimeLocked(bool byServerTime) const {
    if (mLatest.kept) return timeOf(*mLatest.kept, byServerTime);
    // Live elsewhere, its times may have moved since (an accepted send).
    if (const std::shared_ptr<TQMessage> live = mLatest.live.lock()) return timeOf(*live, byServerTime);
    return byServerTime ? mLatest.serverTime : mLatest.localTime;
}

std::string TQConversationPrivate::latestIdLocked() const {
    if (mLatest.kept) return mLatest.kept->msgId();
    if (const std::shared_ptr<TQMessage> live = mLatest.live.lock()) return live->msgId();
    return mLatest.id;
}

void TQConversationPrivate::setLatestLocked(const std::shared_ptr<TQMessage>& message) {
    mLatest = Latest();
    if (!message) return;
    mLatest.live = message;
    mLatest.id = message->msgId();
    mLatest.serverTime = message->timestamp();
    mLatest.localTime = message->localTime();
    if (approximateMessageBytes(*message) <= kMaxKeptLatestBytes) mLatest.kept = message;
}

void TQConversationPrivate::takeIfLatest(const std::shared_ptr<TQMessage>& message, bool byServerTime) {
    // Of two messages with one time, the one counted last wins.
    if (!mLatest.any() || timeOf(*message, byServerTime) >= latestTimeLocked(byServerTime)) setLatestLocked(message);
}

void TQConversationPrivate::post(std::function<void(TQConversationPrivate&)> write) {
    // Entered now and left once the write ran: the logout waits for what its
    // login queued, and a write of an ended login never runs.
    auto scope = std::make_shared<TQLogin::Scope>(mLogin);
    if (mLogin && !*scope) return;
    // The task owns this object: the last holder may let go meanwhile.
    postConversationTask(mTaskQueue,
                         [self = shared_from_this(), scope, write = std::move(write)] { write(*self); });
}

bool TQConversationPrivate::insertMessage(std::shared_ptr<TQMessage> message) {
    return addMessage(std::move(message), false);
}

bool TQConversationPrivate::addMessage(std::shared_ptr<TQMessage> message, bool now) {
    if (!message) return false;
    const bool ours = isOurs(*message);
    if (ours) {
        if (message->conversationId() != mId) message->setConversationId(mId);
        const bool byServerTime = sortByServerTime();
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        ++mMessagesCount;
        if (!message->isRead() && message->msgDirection() == TQMessage::RECEIVE) ++mUnreadCount;
        takeIfLatest(message, byServerTime);
    }
    const auto write = [message, ours](TQConversationPrivate& self) {
        if (self.mDatabase && self.mDatabase->insertMessage(message, true)) return true;
        if (ours) self.refreshInfo();
        return false;
    };
    if (!now) {
        post([write](TQConversationPrivate& self) { write(self); });
        return true;
    }
    // Held open for the write, as a queued write holds its scope.
    const TQLogin::Scope scope(mLogin);
    if (mLogin && !scope) return false;
    bool stored = false;
    runConversationTaskNow(mTaskQueue, [&] { stored = write(*this); });
    return stored;
}

void TQConversationPrivate::placeAfterLatest(TQMessage& message) {
    const bool byServerTime = sortByServerTime();
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!mLatest.any()) return;
    const std::int64_t latest = latestTimeLocked(byServerTime);
    if (latest <= timeOf(message, byServerTime)) return;
    if (byServerTime)
        message.setTimestamp(latest + 1);
    else
        message.setLocalTime(latest + 1);
}

bool TQConversationPrivate::appendMessage(std::shared_ptr<TQMessage> message) {
    if (!message) return false;
    placeAfterLatest(*message);
    return addMessage(std::move(message), false);
}

bool TQConversationPrivate::appendMessageNow(std::shared_ptr<TQMessage> message) {
    if (!message) return false;
    placeAfterLatest(*message);
    return addMessage(std::move(message), true);
}

bool TQConversationPrivate::removeMessage(const std::string& msgId) {
    std::shared_ptr<TQMessage> message;
    {
        const Store store(*this);
        if (!store) return false;
        message = store->loadMessage(msgId);
    }
    return removeMessage(message);
}

bool TQConversationPrivate::removeMessage(std::shared_ptr<TQMessage> message) {
    const Store store(*this);
    if (!message || !store) return false;
    const std::string msgId = message->msgId();
    const bool removed = store->removeMessage(msgId);
    if (!removed) return false;
    store->removeMessageFiles(message);
    if (!isOurs(*message)) return true;
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    catchUpLocked();
    if (mLatest.any() && latestIdLocked() == msgId) setLatestLocked(store->loadLatestMessage(mId));
    if (mMessagesCount > 0) --mMessagesCount;
    if (!message->isRead() && mUnreadCount > 0) --mUnreadCount;
    return true;
}

bool TQConversationPrivate::updateMessage(std::shared_ptr<TQMessage> message) {
    bool updated = false;
    {
        const Store store(*this);
        if (!store) return false;
        updated = store->updateMessage(message);
    }
    if (updated) refreshInfo();
    return updated;
}

bool TQConversationPrivate::clearAllMessages() {
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        catchUpLocked();
        mLatest = Latest();
        mMessagesCount = 0;
        mUnreadCount = 0;
    }
    post([](TQConversationPrivate& self) {
        if (!self.mDatabase || !self.mDatabase->removeConversationMessages(self.mId)) self.refreshInfo();
    });
    return true;
}

bool TQConversationPrivate::markMessageAsRead(const std::string& msgId, bool isRead) {
    std::shared_ptr<TQMessage> message;
    bool ours = false;
    {
        const Store store(*this);
        if (!store) return false;
        // The live object when there is one: a mark still queued holds it.
        message = store->loadMessage(msgId);
        if (!message) return false;
        ours = isOurs(*message);
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        catchUpLocked();
        if (message->isRead() == isRead) {
            if (!isRead || !ours) return false;
            // Marking a read message read again uses up one of the
            // conversation's own unread marks.
            if (mStoredUnreadCount < 1) return false;
            const bool stored = store->updateConversationUnreadCount(mId, mStoredUnreadCount - 1);
            if (stored) {
                --mStoredUnreadCount;
                if (mUnreadCount > 0) --mUnreadCount;
            }
            return stored;
        }
        // Decided here, at the call: the flag changes now, so a second mark
        // made before the write runs finds nothing to change.
        message->setIsRead(isRead);
        if (ours) {
            if (!isRead)
                ++mUnreadCount;
            else if (mUnreadCount > 0)
                --mUnreadCount;
        }
    }
    post([message, isRead, ours](TQConversationPrivate& self) {
        if (self.mDatabase && self.mDatabase->markMessageAsRead(message->msgId(), isRead)) return;
        // Not stored: the flag goes back, and the counters follow the store.
        if (message->isRead() == isRead) message->setIsRead(!isRead);
        if (ours) self.refreshInfo();
    });
    return true;
}

bool TQConversationPrivate::markAllMessagesAsRead(bool isRead) {
    int storedBefore = 0;
    int unreadBefore = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        catchUpLocked();
        storedBefore = mStoredUnreadCount;
        unreadBefore = mUnreadCount;
        mStoredUnreadCount = 0;
        mUnreadCount = isRead ? 0 : mMessagesCount;
    }
    if (isRead && storedBefore == 0 && unreadBefore == 0) return true;
    post([storedBefore, unreadBefore, isRead](TQConversationPrivate& self) {
        bool ok = self.mDatabase != nullptr;
        if (ok && storedBefore != 0) ok = self.mDatabase->updateConversationUnreadCount(self.mId, 0);
        // Marking unread changes the rows whatever the unread count was: with
        // every message read it was 0, and the flags must still be stored.
        if (ok && (!isRead || unreadBefore != 0)) ok = self.mDatabase->markAllMessagesAsRead(self.mId, isRead);
        if (!ok) self.refreshInfo();
    });
    return true;
}

bool TQConversationPrivate::setExtField(const std::string& ext) {
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mExt = ext;
    }
    post([ext](TQConversationPrivate& self) {
        if (!self.mDatabase || !self.mDatabase->updateConversationExtField(self.mId, ext)) self.refreshInfo();
    });
    return true;
}

std::string TQConversationPrivate::extField() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mExt;
}

int TQConversationPrivate::unreadMessagesCount() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mUnreadCount + takenSinceLocked().unread;
}

int TQConversationPrivate::messagesCount() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mMessagesCount + takenSinceLocked().messages;
}

int TQConversationPrivate::storedUnreadCount() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mStoredUnreadCount;
}

std::shared_ptr<TQMessage> TQConversationPrivate::latestMessage() const {
    std::string id;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (mLatest.kept) return mLatest.kept;
        if (std::shared_ptr<TQMessage> live = mLatest.live.lock()) return live;
        if (mLatest.id.empty()) return nullptr;
        id = mLatest.id;
    }
    // A large one, read afresh; under a new id (an accepted send) it is
    // still the newest of the stored messages.
    const Store store(*this);
    if (!store) return nullptr;
    if (std::shared_ptr<TQMessage> stored = store->loadMessage(id)) return stored;
    return store->loadLatestMessage(mId);
}

std::shared_ptr<TQMessage> TQConversationPrivate::loadMessage(const std::string& msgId) {
    const Store store(*this);
    return store ? store->loadMessage(msgId) : nullptr;
}

std::shared_ptr<TQMessage> TQConversationPrivate::latestMessageFromOthers() {
    const Store store(*this);
    return store ? store->loadLatestMessageFromOthers(mId) : nullptr;
}

TQDatabase::MessageList TQConversationPrivate::loadMoreMessages(const std::string& refMsgId, int count,
                                                                TQConversation::TQMessageSearchDirection direction) {
    const Store store(*this);
    return store ? store->loadMoreConversationMessages(mId, refMsgId, count, direction)
                 : TQDatabase::MessageList();
}

TQDatabase::MessageList TQConversationPrivate::loadMoreMessages(std::int64_t timestamp, int count,
                                                                TQConversation::TQMessageSearchDirection direction) {
    const Store store(*this);
    return store ? store->loadMoreConversationMessages(mId, timestamp, count, direction)
                 : TQDatabase::MessageList();
}

TQDatabase::MessageList TQConversationPrivate::loadMoreMessages(TQMessageBody::TQMessageBodyType type,
                                                                std::int64_t timestamp, int count,
                                                                const std::string& sender,
                                                                TQConversation::TQMessageSearchDirection direction) {
    const Store store(*this);
    return store ? store->loadMoreConversationMessages(mId, timestamp, type, count, sender, direction)
                 : TQDatabase::MessageList();
}

TQDatabase::MessageList TQConversationPrivate::loadMoreMessages(const std::string& keywords, std::int64_t timestamp,
                                                                int count, const std::string& sender,
                                                                TQConversation::TQMessageSearchDirection direction) {
    const Store store(*this);
    return store ? store->loadMoreConversationMessages(mId, timestamp, keywords, count, sender, direction)
                 : TQDatabase::MessageList();
}

TQDatabase::MessageList TQConversationPrivate::loadMoreMessages(std::int64_t startTimestamp,
                                                                std::int64_t endTimestamp, int count) {
    const Store store(*this);
    return store ? store->loadMoreConversationMessages(mId, startTimestamp, endTimestamp, count)
                 : TQDatabase::MessageList();
}

bool TQConversationPrivate::onNewMessages(std::vector<std::shared_ptr<TQMessage>> messages) {
    if (messages.empty()) return false;
    const bool byServerTime = sortByServerTime();
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Counted from here on, when no load set the counters yet.
    if (!mFollowing) {
        mFollowed = mArrivals->of(mId);
        mFollowing = true;
    }
    mArrivals->take(mId, messages, true);
    // The page's latest first: one message to weigh, not every one.
    std::shared_ptr<TQMessage> latest;
    for (const auto& message : messages) {
        if (!message) continue;
        if (!latest || timeOf(*message, byServerTime) >= timeOf(*latest, byServerTime)) latest = message;
    }
    if (latest) takeIfLatest(latest, byServerTime);
    return true;
}

void TQConversationPrivate::refreshInfo() {
    const Store store(*this);
    if (!store) return;
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    TQConversationRecord record;
    TQPendingArrivals::Mark arrivals;
    // In the store's step: a page it holds is pending here, or was taken.
    store->loadConversationInfo(mId, record, [&] { arrivals = mArrivals->of(mId); });
    applyRecord(record, arrivals);
}

void TQConversationPrivate::applyRecord(const TQConversationRecord& record, const TQPendingArrivals::Mark& arrivals) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (record.hasRow) {
        mExt = record.ext;
        mStoredUnreadCount = record.storedUnreadCount;
    }
    if (!record.hasCounters) {
        // No message rows: the counters stay as they are (a fresh object's
        // follow what is taken from here).
        if (!mFollowing) {
            mFollowed = arrivals;
            mFollowing = true;
        }
        return;
    }
    const auto& loaded = record.latestMessage;
    if (!loaded || !mLatest.any() || loaded->msgId() != latestIdLocked()) setLatestLocked(loaded);
    // Stored but not yet announced: counted once taken.
    mMessagesCount = std::max(0, record.messagesCount - arrivals.pending.messages);
    const int unread = unreadCountOf(record.messagesCount, mStoredUnreadCount, record.readCount);
    mUnreadCount = std::max(0, unread - arrivals.pending.unread);
    mFollowed = arrivals;
    mFollowing = true;
}

TQPendingArrivals::Counts TQConversationPrivate::takenSinceLocked() const {
    return mFollowing ? mArrivals->takenSince(mId, mFollowed) : TQPendingArrivals::Counts{};
}

void TQConversationPrivate::catchUpLocked() {
    const TQPendingArrivals::Counts taken = takenSinceLocked();
    mMessagesCount += taken.messages;
    mUnreadCount += taken.unread;
    mFollowed.taken.messages += taken.messages;
    mFollowed.taken.unread += taken.unread;
}

}  // namespace quorlin
