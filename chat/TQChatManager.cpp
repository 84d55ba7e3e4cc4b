#include "chat/TQChatManager.h"

#include <utility>

#include "foundation/TQEncryptProviderImpl.h"
#include "foundation/TQUtils.h"

namespace quorlin {

TQChatManager::TQChatManager(std::shared_ptr<TQManagerContext> context)
    : mContext(std::move(context)),
      mSessionManager(mContext->sessionPtr()),
      mDatabase(mContext->databasePtr()),
      mNotifier(mContext),
      mConversationManager(std::make_unique<TQConversationManager>(
          this, mDatabase, [session = mSessionManager] { return session->currentLogin(); })),
      mAttachments(mContext, *mConversationManager, mNotifier, mClosing),
      mDebug(mContext, mAttachments, mClosing),
      mSender(mContext, *mConversationManager, mNotifier, mAttachments, mClosing),
      mReceiver(mContext, *mConversationManager, mNotifier, mSender, mAttachments, mDebug) {}

TQChatManager::~TQChatManager() {
    // Senders first: a sender waiting for its acknowledgement would hold its
    // worker, and the queues' release, for the whole wait. A wait armed after
    // this sees the flag, and so does a transfer's abort check.
    mClosing = true;
    mSender.stop();
    mAttachments.stop();
    mDebug.stop();
    // No task is left to register the parts again: once these return no
    // handler call of the protocol client is under way.
    mReceiver.detach();
    mSender.detach();
    // Callback tasks still queued hold the notifier's guard, not this manager.
    mNotifier.silence();
    mNotifier.clearListeners();
    mConversationManager.reset();
    delete mEncryptProvider;
}

// ---- Listeners

void TQChatManager::addListener(TQChatManagerListener* listener) { mNotifier.addListener(listener); }

void TQChatManager::removeListener(TQChatManagerListener* listener) { mNotifier.removeListener(listener); }

void TQChatManager::clearListeners() { mNotifier.clearListeners(); }

void TQChatManager::notifyMessageStatusChanged(std::shared_ptr<TQMessage> message, std::shared_ptr<TQError> error) {
    mNotifier.notifyMessageStatusChanged(std::move(message), std::move(error));
}

void TQChatManager::onUpdateConversationList(const std::vector<std::shared_ptr<TQConversation>>& conversations) {
    auto tell = [this, conversations] {
        mNotifier.callListeners(
            [&](TQChatManagerListener& listener) { listener.onUpdateConversationList(conversations); });
    };
    // The conversations of the login under way; with none they are nobody's.
    if (const TQLoginRef login = mSessionManager->currentLogin())
        mNotifier.postTask(login, std::move(tell));
    else
        mNotifier.postTask(std::move(tell));
}

// ---- Sending (TQChatSender)

void TQChatManager::sendMessage(std::shared_ptr<TQMessage> message) { mSender.sendMessage(std::move(message)); }

void TQChatManager::resendMessage(std::shared_ptr<TQMessage> message) { mSender.resendMessage(std::move(message)); }

void TQChatManager::sendReadAckForMessage(std::shared_ptr<TQMessage> message) {
    mSender.sendReadAckForMessage(std::move(message));
}

bool TQChatManager::isSendableMessageId(const std::string& id) { return TQChatSender::isSendableMessageId(id); }

bool TQChatManager::sendAck(const std::shared_ptr<TQMessage>& message, int ackType) {
    return mSender.sendAck(message, ackType);
}

void TQChatManager::handleTrack(const protocol::SyncDL& response) { mSender.handleTrack(response); }

// The send window hears of the connection from the connection itself (its
// watcher): these calls come on the callback thread, behind whatever the
// listeners are still told, possibly after the connection they tell of was
// replaced.
void TQChatManager::onConnect() {}

void TQChatManager::onDisconnect(std::shared_ptr<TQError>) {}

// ---- Receiving (TQChatReceiver)

bool TQChatManager::handleMessages(std::vector<protocol::Message*>& messages) {
    return mReceiver.handleMessages(messages);
}

void TQChatManager::setGroupManager(TQGroupLookup* groupManager) { mReceiver.setGroupManager(groupManager); }

void TQChatManager::onUpdateMyGroupList(const std::vector<std::shared_ptr<TQGroup>>& groups) {
    mReceiver.onUpdateMyGroupList(groups);
}

void TQChatManager::onUpdateMyChatroomList(const std::vector<std::shared_ptr<TQChatroom>>& chatrooms) {
    mReceiver.onUpdateMyChatroomList(chatrooms);
}

// ---- Attachments (TQChatAttachments)

void TQChatManager::downloadMessageThumbnail(std::shared_ptr<TQMessage> message) {
    if (message) mAttachments.queueDownload(message, true, true, mContext->login());
}

void TQChatManager::downloadMessageAttachments(std::shared_ptr<TQMessage> message) {
    if (message) mAttachments.queueDownload(message, false, true, mContext->login());
}

void TQChatManager::setAttachmentLocalPaths(const std::shared_ptr<TQMessage>& message) {
    mAttachments.setAttachmentLocalPaths(message);
}

bool TQChatManager::checkAttachmentFile(const std::string& path, std::string& error, bool checkTooSmall) {
    return TQChatAttachments::checkAttachmentFile(path, error, checkTooSmall);
}

// ---- Log upload (TQChatDebugCommands)

void TQChatManager::uploadLog() { mDebug.uploadLog(); }

// ---- Conversations, messages and the encrypt provider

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

TQConversation::TQConversationType TQChatManager::toConversationType(TQMessage::TQChatType type) {
    return TQConversationManager::toConversationType(type);
}

void TQChatManager::setEncryptProvider(TQEncryptProviderInterface* provider) {
    std::lock_guard<std::mutex> lock(mEncryptProviderMutex);
    mEncryptProvider = provider;
}

TQEncryptProviderInterface* TQChatManager::getEncryptProvider(bool createIfNotExist) {
    std::lock_guard<std::mutex> lock(mEncryptProviderMutex);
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

// ---- Login and logout

void TQChatManager::onLogin() {}

void TQChatManager::onLoginEnding() {
    // Work queued for the login (debug commands, downloads, sends) does
    // nothing once it starts; the senders waiting now wake.
    mSender.onLoginEnding();
}

void TQChatManager::onLogout() {
    // The messages' rows first: a send's conversation write may still be
    // queued, and the failures below must not be overwritten by it.
    mConversationManager->clear();
    mSender.endSendsOfEndedLogin();
    mAttachments.endDownloadsOfEndedLogin();
    // Every outcome of the login reaches its caller before the logout returns.
    mNotifier.deliverPendingOutcomes();
    mReceiver.onLogout();
}

}  // namespace quorlin
