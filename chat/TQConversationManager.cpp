#include "chat/TQConversationManager.h"

#include <map>
#include <utility>

#include "chat/TQConversationPrivate.h"
#include "chat/TQConversationTasks.h"
#include "foundation/TQCollector.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQUtils.h"

namespace quorlin {

namespace {

// A stored type outside the enumeration reads as a one-to-one chat.
TQConversation::TQConversationType conversationTypeOf(int stored) {
    return stored == TQConversation::GROUPCHAT  ? TQConversation::GROUPCHAT
           : stored == TQConversation::CHATROOM ? TQConversation::CHATROOM
                                                : TQConversation::CHAT;
}

}  // namespace

TQConversationManager::TQConversationManager(TQConversationManagerListener* listener,
                                             std::shared_ptr<TQDatabase> database, LoginSource loginSource)
    : listener(listener),
      database(std::move(database)),
      loginSource(std::move(loginSource)),
      taskQueue(createConversationTaskQueue()) {}

TQConversationManager::~TQConversationManager() = default;

void TQConversationManager::adopt(const std::shared_ptr<TQConversation>& conversation, const TQLoginRef& login) {
    TQConversationPrivate& state = TQConversationPrivate::of(*conversation);
    state.setDatabase(database);
    state.setLogin(login);
    state.setTaskQueue(taskQueue);
    state.setPendingArrivals(arrivals);
}

std::shared_ptr<TQConversation> TQConversationManager::getConversation(const std::string& id,
                                                                       TQConversation::TQConversationType type,
                                                                       bool createIfNotExist, bool persist) {
    const std::string key = toLowerCase(id);
    {
        std::lock_guard<std::recursive_mutex> lock(conversations.getMutex());
        const auto found = conversations.find(key);
        if (found != conversations.end()) return found->second;
    }
    if (!createIfNotExist || id.empty()) return nullptr;

    // An announcement between the load and the caching counts in this
    // object too: the counters follow what is taken after the load.
    const TQLoginRef login = currentLogin();
    std::shared_ptr<TQConversation> conversation = TQConversationPrivate::make(id, type, "");
    adopt(conversation, login);
    TQConversationPrivate::of(*conversation).refreshInfo();
    if (!persist) return conversation;

    // Stored and cached for its login only: once that ended, the object
    // stays the caller's alone.
    const TQLogin::Scope scope(login);
    if (login && !scope) return conversation;
    if (database) database->insertConversation(conversation->conversationId(), type, "");
    // Another thread may have cached the id meanwhile: its object is the one.
    std::shared_ptr<TQConversation> cached;
    bool added = false;
    synchronize(&conversations, [&] {
        const auto inserted = conversations.insert({key, conversation});
        cached = inserted.first->second;
        added = inserted.second;
    });
    if (added && allLoaded) notifyConversationListUpdated();
    return cached;
}

std::shared_ptr<TQConversation> TQConversationManager::getConversationForMessage(const TQMessage& message,
                                                                                bool createIfNotExist, bool persist) {
    return getConversation(message.conversationId(), toConversationType(message.chatType()), createIfNotExist,
                           persist);
}

TQConversation::TQConversationType TQConversationManager::toConversationType(TQMessage::TQChatType type) {
    switch (type) {
    case TQMessage::SINGLE:
        return TQConversation::CHAT;
    case TQMessage::CHATROOM:
        return TQConversation::CHATROOM;
    default:
        return TQConversation::GROUPCHAT;
    }
}

std::vector<std::shared_ptr<TQConversation>> TQConversationManager::getConversations() {
    if (!allLoaded) return loadAllConversationsFromDB();
    std::vector<std::shared_ptr<TQConversation>> result;
    for (const auto& entry : conversations.snapshot()) result.push_back(entry.second);
    return result;
}

std::vector<std::shared_ptr<TQConversation>> TQConversationManager::loadAllConversationsFromDB() {
    TQStopwatch stopwatch;
    stopwatch.start();
    // The load fills the cache of its login only.
    const TQLoginRef login = currentLogin();
    const TQLogin::Scope scope(login);
    if (login && !scope) return {};
    const std::map<std::string, std::shared_ptr<TQConversation>> before = conversations.snapshot();
    std::vector<TQConversationRecord> records;
    // Read in the store's step: a page it holds is pending here, or was
    // taken.
    TQPendingArrivals::Marks marks;
    if (database)
        records = database->loadAllConversations([&before](const std::string& id) { return before.count(id) != 0; },
                                                 [&] { marks = arrivals->all(); });

    std::vector<std::shared_ptr<TQConversation>> result;
    result.reserve(records.size());
    for (const TQConversationRecord& record : records) {
        if (record.known) {
            result.push_back(before.at(record.id));
            continue;
        }
        std::shared_ptr<TQConversation> conversation =
            TQConversationPrivate::make(record.id, conversationTypeOf(record.type), "");
        adopt(conversation, login);
        TQConversationPrivate::of(*conversation).applyRecord(record, marks.of(record.id));
        result.push_back(std::move(conversation));
    }

    // One locked replacement. What other threads cached during the load
    // stays: their object for an id we loaded too, and ids the load could
    // not see yet.
    std::map<std::string, std::shared_ptr<TQConversation>> replaced;
    synchronize(&conversations, [&] {
        auto& current = conversations.getContainer();
        std::map<std::string, std::shared_ptr<TQConversation>> next;
        for (auto& conversation : result) {
            const std::string& key = conversation->conversationId();
            const auto found = current.find(key);
            if (found != current.end()) conversation = found->second;
            next.emplace(key, conversation);
        }
        for (const auto& entry : current)
            if (before.count(entry.first) == 0) next.insert(entry);
        current.swap(next);
        replaced.swap(next);
    });
    allLoaded = true;

    int messages = 0;
    for (const auto& conversation : result) messages += conversation->messagesCount();
    stopwatch.stop();
    TQCollector::collectLoadAllConversationsTime(stopwatch, static_cast<int>(result.size()), messages);
    return result;
}

void TQConversationManager::removeConversation(const std::string& id, bool removeMessages) {
    const TQLoginRef login = currentLogin();
    const TQLogin::Scope scope(login);
    if (login && !scope) return;
    if (database) database->removeConversation(id, removeMessages);
    std::shared_ptr<TQConversation> removed;
    synchronize(&conversations, [&] {
        const auto found = conversations.find(toLowerCase(id));
        if (found == conversations.end()) return;
        removed = found->second;
        conversations.erase(found);
    });
    if (removed) notifyConversationListUpdated();
}

void TQConversationManager::clear() {
    // A message sent just before logout must still reach the database.
    if (!drainConversationTasks(taskQueue))
        TQCoreLog::getInstance()->error()
            << "TQConversationManager::clear(): called from a conversation write, queued writes not awaited";
    std::map<std::string, std::shared_ptr<TQConversation>> dropped;
    conversations.swap(dropped);
    allLoaded = false;
    // The ended login's announcements are dropped unannounced.
    arrivals->clear();
}

void TQConversationManager::insertMessage(std::shared_ptr<TQMessage> message) {
    if (database) database->insertMessage(message, true);
}

void TQConversationManager::updateMessage(std::shared_ptr<TQMessage> message) {
    if (database) database->updateMessage(message);
}

bool TQConversationManager::updateMessageId(const std::string& oldId, const std::string& newId) {
    return database && database->updateMessageId(oldId, newId);
}

std::vector<bool> TQConversationManager::acceptMessages(const std::vector<TQDatabase::Acceptance>& acceptances) {
    return database ? database->acceptMessages(acceptances) : std::vector<bool>(acceptances.size(), false);
}

bool TQConversationManager::storeReceivedPage(const std::vector<std::shared_ptr<TQMessage>>& messages,
                                              const std::vector<std::string>& commandIds) {
    // Pending in the store's step: a load sees them stored and pending, or
    // neither.
    const auto pending = [&] { arrivals->add(messages); };
    if (database) return database->storeReceivedPage(messages, commandIds, pending);
    pending();
    return false;
}

std::shared_ptr<TQConversation> TQConversationManager::takeArrivals(
    const std::vector<std::shared_ptr<TQMessage>>& messages, bool count) {
    if (messages.empty() || !messages.front()) return nullptr;
    const TQMessage& first = *messages.front();
    std::shared_ptr<TQConversation> conversation;
    if (count) conversation = getConversationForMessage(first, false, false);
    if (conversation)
        TQConversationPrivate::of(*conversation).onNewMessages(messages);
    else
        arrivals->take(first.conversationId(), messages, count);
    return conversation;
}

std::shared_ptr<TQMessage> TQConversationManager::loadMessage(const std::string& msgId) {
    return database ? database->loadMessage(msgId) : nullptr;
}

void TQConversationManager::notifyConversationListUpdated() {
    if (!listener) return;
    std::vector<std::shared_ptr<TQConversation>> list;
    for (const auto& entry : conversations.snapshot()) list.push_back(entry.second);
    listener->onUpdateConversationList(list);
}

}  // namespace quorlin
