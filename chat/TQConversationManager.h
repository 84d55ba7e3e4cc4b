#ifndef QUORLIN_CHAT_TQCONVERSATIONMANAGER_H
#define QUORLIN_CHAT_TQCONVERSATIONMANAGER_H

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TQConversation.h"
#include "TQMessage.h"
#include "chat/TQConversationManagerListener.h"
#include "chat/TQPendingArrivals.h"
#include "client/TQLogin.h"
#include "foundation/TQTaskQueue.h"
#include "store/TQDatabase.h"
#include "tqstl"

namespace quorlin {

// The chat manager's cache of conversations, keyed by lower-cased id, and
// its door to the database for whole conversations and single messages.
// Owns "ConversationTaskQueue", the one worker on which every conversation
// it hands out writes to the database; the conversations co-own it.
//
// Conversations belong to the login current when they are handed out (the
// login source's answer): what they read and write, and what a load puts in
// the cache, reaches the store only while that login is current.
//
// Lock order: the database's mutex, then the map's; the map's lock is never
// held while the database or the listener is called. The pending arrivals'
// mutex comes after every other (nothing is called under it).
class TQConversationManager {
public:
    // The login now (null: none, and then the open store is reached as it is).
    using LoginSource = std::function<TQLoginRef()>;

    // The listener (not owned, may be null) is called on the calling thread.
    TQConversationManager(TQConversationManagerListener* listener, std::shared_ptr<TQDatabase> database,
                          LoginSource loginSource = nullptr);
    // Writes still queued run afterwards: each holds its conversation,
    // which holds the queue.
    virtual ~TQConversationManager();
    TQConversationManager(const TQConversationManager&) = delete;
    TQConversationManager& operator=(const TQConversationManager&) = delete;

    // The cached conversation of the id (letter case ignored). Otherwise,
    // with createIfNotExist and a non-empty id, a new object filled from
    // the database; with persist it is stored and cached, and when two
    // threads create one id at once both get the object cached first.
    // Without persist every call makes a new, unstored object. Null when
    // there is none.
    std::shared_ptr<TQConversation> getConversation(const std::string& id, TQConversation::TQConversationType type,
                                                    bool createIfNotExist, bool persist);
    // The conversation of a message: its conversation id, the type its chat
    // type makes (toConversationType), otherwise as getConversation.
    std::shared_ptr<TQConversation> getConversationForMessage(const TQMessage& message, bool createIfNotExist,
                                                              bool persist);
    // One-to-one chats are CHAT, chat rooms CHATROOM, everything else
    // GROUPCHAT.
    static TQConversation::TQConversationType toConversationType(TQMessage::TQChatType type);
    // Every conversation in id order from the cache once all are loaded,
    // until then loadAllConversationsFromDB.
    std::vector<std::shared_ptr<TQConversation>> getConversations();
    // Every stored conversation (those with messages first), the cached
    // objects kept for ids the cache holds; the cache becomes exactly these.
    std::vector<std::shared_ptr<TQConversation>> loadAllConversationsFromDB();
    // The row, with removeMessages the messages too, and the cache entry;
    // the listener hears of it when an entry went.
    void removeConversation(const std::string& id, bool removeMessages);
    // At logout: the queued writes run first (waited for), then the cache
    // empties and the next getConversations reads the database. Not to be
    // called from a conversation's write (there it does not wait).
    void clear();

    // Straight to the database on the calling thread; no counter changes.
    void insertMessage(std::shared_ptr<TQMessage> message);
    void updateMessage(std::shared_ptr<TQMessage> message);
    bool updateMessageId(const std::string& oldId, const std::string& newId);
    // The store's acceptMessages: each the re-key to serverId ("" keeps the
    // id), the SUCCESS status and serverTime (0 keeps it) in one statement,
    // all in one transaction.
    std::vector<bool> acceptMessages(const std::vector<TQDatabase::Acceptance>& acceptances);
    std::shared_ptr<TQMessage> loadMessage(const std::string& msgId);

    // The listener, with every cached conversation.
    void notifyConversationListUpdated();

    // A received page: its rows and the commands it hands on stored as
    // TQDatabase::storeReceivedPage stores them, and its messages pending
    // in the same step of the store's. Every conversation handed out leaves
    // pending messages out when it loads its counters, and counts them in
    // once taken (TQPendingArrivals).
    bool storeReceivedPage(const std::vector<std::shared_ptr<TQMessage>>& messages,
                           const std::vector<std::string>& commandIds);
    // Stored messages of one conversation announced: no longer pending.
    // With count they are counted in their conversation from now (the
    // cached object, returned, also weighs the latest of them); without,
    // left out. Null when none is cached (or without count).
    std::shared_ptr<TQConversation> takeArrivals(const std::vector<std::shared_ptr<TQMessage>>& messages,
                                                 bool count);
    // What is pending and taken, for reading.
    const TQPendingArrivals& pendingArrivals() const { return *arrivals; }

private:
    using ConversationMap = TQMap<std::string, std::shared_ptr<TQConversation>>;

    // The database, the login and the queue, before the conversation is
    // handed out.
    void adopt(const std::shared_ptr<TQConversation>& conversation, const TQLoginRef& login);
    TQLoginRef currentLogin() const { return loginSource ? loginSource() : nullptr; }

    TQConversationManagerListener* listener;
    ConversationMap conversations;
    std::shared_ptr<TQDatabase> database;
    const LoginSource loginSource;
    std::shared_ptr<TQTaskQueue> taskQueue;
    std::shared_ptr<TQPendingArrivals> arrivals = std::make_shared<TQPendingArrivals>();
    std::atomic<bool> allLoaded{false};
};

}  // namespace quorlin

#endif
