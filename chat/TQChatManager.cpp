#include "chat/TQChatManager.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "foundation/TQEncryptProviderImpl.h"
#include "foundation/TQUtils.h"
#include "protocol/ChatClient.h"

namespace quorlin {

TQChatManager::TQChatManager(std::shared_ptr<TQManagerContext> context)
    : mContext(std::move(context)),
      mConfigManager(mContext->configPtr()),
      mSessionManager(mContext->sessionPtr()),
      mDatabase(mContext->databasePtr()),
      mChatClient(&mSessionManager->getChatClient()),
      mBacklog(std::make_shared<TQReceivedBacklog>(kMaxWaitingMessages, kMaxWaitingBytes)),
      mTaskGuard(std::make_unique<TQCallbackObserverHandle>()) {
    mBacklog->setClient(mChatClient);
    mChatClient->setPagingGate(mBacklog);
    mChatClient->addChatHandler(this);
    mSemaphoreTracker = std::make_shared<TQSemaphoreTracker>();
    mFastQueue = TQTaskQueue::create(1, "FastMessageQueue");
    mSlowQueue = TQTaskQueue::create(2, "SlowMessageQueue");
    mDownloadQueue = TQTaskQueue::create(2, "DownloadAttachmentsQueue");
    mDebugQueue = TQTaskQueue::create(1, "DebugCommandQueue");
    mConversationManager = std::make_unique<TQConversationManager>(
        this, mDatabase, [session = mSessionManager] { return session->currentLogin(); });
    mGroupDomain = mConfigManager->getGroupDomain();
}

TQChatManager::~TQChatManager() {
    // Senders first: a sender waiting for its acknowledgement would hold its
    // worker, and the queues' release, for the whole wait. A wait armed after
    // this sees the flag, and so does a transfer's abort check.
    mClosing = true;
    mSemaphoreTracker->cancelAll(kWaitClosing);
    wakeWindow();
    mFastQueue.reset();
    mSlowQueue.reset();
    // Taken away under the lock the receive side adds tasks under, then
    // joined outside it.
    std::shared_ptr<TQTaskQueue> downloads;
    std::shared_ptr<TQTaskQueue> debug;
    {
        std::lock_guard<std::mutex> lock(mQueuesMutex);
        downloads.swap(mDownloadQueue);
        debug.swap(mDebugQueue);
    }
    downloads.reset();
    debug.reset();
    // No task is left to register this manager again: once these return no
    // handler call of the protocol client is under way.
    mChatClient->removeChatHandler(this);
    mChatClient->removeSyncTrackHandler(this);
    // Pages held for this manager's listeners go on without it; tasks still
    // queued release their messages later, into a backlog that no longer
    // reaches the client.
    mChatClient->setPagingGate(nullptr);
    mBacklog->setClient(nullptr);
    // Callback tasks still queued hold the guard, not this manager.
    mTaskGuard.reset();
    clearListeners();
    mConversationManager.reset();
    delete mEncryptProvider;
}

// ---- Listeners and posted tasks

namespace {

// The task as one that runs only while guard lives: destroying the guard
// silences it, and waits for it when it runs on another thread.
std::function<void()> guardedBy(const TQCallbackObserverHandle& guard, std::function<void()> task) {
    auto guarded = std::make_shared<TQCallback>(
        guard,
        [task = std::move(task)] {
            task();
            return true;
        },
        nullptr, nullptr);
    return [guarded] { guarded->onSuccess(); };
}

}  // namespace

void TQChatManager::postTask(std::function<void()> task) {
    if (mTaskGuard) mContext->post(guardedBy(*mTaskGuard, std::move(task)));
}

void TQChatManager::postTask(const TQLoginRef& login, std::function<void()> task) {
    if (mTaskGuard) mContext->post(login, guardedBy(*mTaskGuard, std::move(task)));
}

bool TQChatManager::postToConnectionWorker(std::function<void()> task) {
    return mTaskGuard && mSessionManager->postToConnectionWorker(guardedBy(*mTaskGuard, std::move(task)));
}

void TQChatManager::addListener(TQChatManagerListener* listener) { mListeners.add(listener); }

void TQChatManager::removeListener(TQChatManagerListener* listener) { mListeners.remove(listener); }

void TQChatManager::clearListeners() { mListeners.clear(); }

void TQChatManager::callListeners(const std::function<void(TQChatManagerListener&)>& call) {
    mListeners.forEach("TQChatManager", call);
}

void TQChatManager::onUpdateConversationList(const std::vector<std::shared_ptr<TQConversation>>& conversations) {
    auto tell = [this, conversations] {
        callListeners([&](TQChatManagerListener& listener) { listener.onUpdateConversationList(conversations); });
    };
    // The conversations of the login under way; with none they are nobody's.
    if (const TQLoginRef login = mSessionManager->currentLogin())
        postTask(login, std::move(tell));
    else
        postTask(std::move(tell));
}

// ---- Interface operations that are not sending or transfers

void TQChatManager::downloadMessageThumbnail(std::shared_ptr<TQMessage> message) {
    if (message) queueDownload(message, true, true, mContext->login());
}

void TQChatManager::downloadMessageAttachments(std::shared_ptr<TQMessage> message) {
    if (message) queueDownload(message, false, true, mContext->login());
}

void TQChatManager::removeConversation(const std::string& conversationId, bool removeMessages) {
    mConversationManager->removeConversation(conversationId, removeMessages);
}

std::shared_ptr<TQConversation> TQChatManager::getConversation(const std::string& conversationId,
                                                               TQConversation::TQConversationType type,
                                                               bool createIfNotExist) {
    return mConversationManager->getConversation(conversationId, type, createIfNotExist, true);
}

std::vector<std::shared_ptr<TQConversation>> TQChatManager::getConversations() {
    return mConversationManager->getConversations();
}

std::vector<std::shared_ptr<TQConversation>> TQChatManager::loadAllConversationsFromDB() {
    return mConversationManager->loadAllConversationsFromDB();
}

void TQChatManager::setEncryptProvider(TQEncryptProviderInterface* provider) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mEncryptProvider = provider;
}

TQEncryptProviderInterface* TQChatManager::getEncryptProvider(bool createIfNotExist) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!mEncryptProvider && createIfNotExist) mEncryptProvider = new TQEncryptProviderImpl();
    return mEncryptProvider;
}

bool TQChatManager::insertMessages(const std::vector<std::shared_ptr<TQMessage>>& messages) {
    // The conversation is the case-folded id, in memory as in the rows.
    for (const std::shared_ptr<TQMessage>& message : messages)
        if (message) message->setConversationId(toLowerCase(message->conversationId()));
    return mDatabase->insertMessages(messages);
}

std::shared_ptr<TQMessage> TQChatManager::getMessage(const std::string& messageId) {
    return mDatabase->loadMessage(messageId);
}

// ---- Wiring, login and logout

void TQChatManager::setGroupManager(TQGroupLookup* groupManager) { mGroupManager = groupManager; }

void TQChatManager::onUpdateMyGroupList(const std::vector<std::shared_ptr<TQGroup>>& groups) {
    if (mSessionManager->loginState() == TQSessionManager::NOT_LOGGED_IN) return;
    TQMap<std::string, std::shared_ptr<TQGroup>>::container_type byId;
    for (const std::shared_ptr<TQGroup>& group : groups)
        if (group) byId[group->groupId()] = group;
    mJoinedGroups = std::move(byId);
}

void TQChatManager::onUpdateMyChatroomList(const std::vector<std::shared_ptr<TQChatroom>>& chatrooms) {
    if (mSessionManager->loginState() == TQSessionManager::NOT_LOGGED_IN) return;
    TQMap<std::string, std::shared_ptr<TQChatroom>>::container_type byId;
    for (const std::shared_ptr<TQChatroom>& room : chatrooms)
        if (room) byId[room->chatroomId()] = room;
    mJoinedChatrooms = std::move(byId);
}

void TQChatManager::onLogin() {}

void TQChatManager::onLoginEnding() {
    // The login value has ended: a sender arming its wait from here on sees
    // that, and one waiting now wakes and stops. Work queued for the login
    // (debug commands, downloads, sends) does nothing once it starts.
    mSemaphoreTracker->cancelAll(kWaitLoggedOut);
    wakeWindow();
}

void TQChatManager::onLogout() {
    // The messages' rows first: a send's conversation write may still be
    // queued, and the failures below must not be overwritten by it.
    mConversationManager->clear();
    endSendsOfEndedLogin();
    endDownloadsOfEndedLogin();
    // Every outcome of the login reaches its caller before the logout returns.
    deliverPendingOutcomes();
    mJoinedGroups.clear();
    mJoinedChatrooms.clear();
    // A group list the group manager queued before this logout runs after
    // it, maybe once the next user is in: forgotten again behind it.
    postTask([this] { mJoinedGroups.clear(); });
}

// ---- Shared operations

TQConversation::TQConversationType TQChatManager::toConversationType(TQMessage::TQChatType type) {
    switch (type) {
    case TQMessage::SINGLE:
        return TQConversation::CHAT;
    case TQMessage::CHATROOM:
        return TQConversation::CHATROOM;
    default:
        return TQConversation::GROUPCHAT;
    }
}

std::shared_ptr<TQConversation> TQChatManager::getConversationForMessage(const std::shared_ptr<TQMessage>& message,
                                                                         bool createIfNotExist) {
    return mConversationManager->getConversation(message->conversationId(), toConversationType(message->chatType()),
                                                 createIfNotExist,
                                                 mSessionManager->loginState() != TQSessionManager::NOT_LOGGED_IN);
}

std::shared_ptr<TQConversation> TQChatManager::appendMessageToConversation(const std::shared_ptr<TQMessage>& message,
                                                                           bool createIfNotExist) {
    std::shared_ptr<TQConversation> conversation = getConversationForMessage(message, createIfNotExist);
    if (conversation)
        conversation->appendMessage(message);
    else
        mConversationManager->insertMessage(message);
    return conversation;
}

}  // namespace quorlin
