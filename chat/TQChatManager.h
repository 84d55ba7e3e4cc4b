#ifndef QUORLIN_CHAT_TQCHATMANAGER_H
#define QUORLIN_CHAT_TQCHATMANAGER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TQChatManagerInterface.h"
#include "TQChatManagerListener.h"
#include "TQChatroom.h"
#include "TQConnectionListener.h"
#include "TQConversation.h"
#include "TQEncryptProviderInterface.h"
#include "TQError.h"
#include "TQGroup.h"
#include "TQGroupManagerListener.h"
#include "TQMessage.h"
#include "chat/TQChatAttachments.h"
#include "chat/TQChatDebugCommands.h"
#include "chat/TQChatNotifier.h"
#include "chat/TQChatReceiver.h"
#include "chat/TQChatSender.h"
#include "chat/TQConversationManager.h"
#include "chat/TQConversationManagerListener.h"
#include "chat/TQConversationRemover.h"
#include "chat/TQGroupLookup.h"
#include "client/TQManagerBase.h"
#include "client/TQManagerContext.h"
#include "client/TQSessionManager.h"
#include "protocol/SyncNodes.h"
#include "store/TQDatabase.h"

namespace quorlin {

namespace protocol {
class Message;
}  // namespace protocol

// The chat manager the API exposes: sends messages and their
// acknowledgements, uploads and downloads attachments, keeps the
// conversations (through its conversation manager) and tells the
// application's chat listeners. It owns its parts and delegates to them:
//   TQChatSender        sending, the send window, acknowledgements of sent
//                       items, read and delivery acknowledgements;
//   TQChatReceiver      received items and the group and chat-room filter;
//   TQChatAttachments   uploads, downloads, local names of attachments;
//   TQChatDebugCommands debug commands and the log upload;
//   TQChatNotifier      the listeners, the posted tasks and the outcomes.
//
// Threads and queues:
//   "FastMessageQueue" (1 worker)   the send window, which every message
//                                   goes through (the sender);
//   "SlowMessageQueue" (2 workers)  the uploads of messages with attachments,
//                                   before the window, and read
//                                   acknowledgements;
//   "DownloadAttachmentsQueue" (2)  attachment and thumbnail downloads;
//   "DebugCommandQueue" (1)         the network work of debug commands;
//   the session's "CallbackTaskQueue" every callback and listener call, in
//                                   posting order;
//   the session's connection worker handleTrack (acknowledgements of sent
//                                   items) and handleMessages (received
//                                   items), which only convert, store and
//                                   post.
//
// Logins: every piece of work takes the login it belongs to when it begins
// (a send, a read acknowledgement, a download, a debug command's work, the
// announcement of received items) and carries it. Once that login ended the
// work sends nothing, stores nothing and tells no listener; its store writes
// run inside the login's scopes, so none lands in the next user's store.
// Each send and each download has one outcome, told once to its callback
// (or, without one, to the listeners): by the work itself, or, for work of
// a login that ended, USER_NOT_LOGIN. The logout returns once every
// outcome of the ended login has been delivered; called on the callback
// thread it delivers them itself.
//
// Listener calls: the set is walked as a copy with no lock held; each entry
// has a guard of its own, so once removeListener (or clearListeners)
// returns no call to that listener runs on another thread. A listener may
// add or remove listeners from its own call.
//
// Destruction: every waiting sender is released first, then the queues are
// joined (transfers under way abort), the protocol handlers removed, and the
// tasks this manager posted silenced. At the client's teardown the logout
// has told every outcome before.
class TQChatManager : public TQChatManagerInterface,
                      public TQConversationRemover,
                      public TQConversationManagerListener,
                      public TQManagerBase,
                      public TQGroupManagerListener,
                      public TQConnectionListener {
public:
    // The parts' limits callers read through the manager.
    static constexpr std::size_t kSendWindow = TQChatSender::kSendWindow;
    static constexpr std::int64_t kMaxAttachmentBytes = TQChatAttachments::kMaxAttachmentBytes;
    static constexpr std::size_t kMaxReceivedBodies = TQChatReceiver::kMaxReceivedBodies;
    static constexpr std::size_t kMaxReceivedAttributes = TQChatReceiver::kMaxReceivedAttributes;
    static constexpr std::size_t kMaxWaitingMessages = TQChatReceiver::kMaxWaitingMessages;
    static constexpr std::size_t kMaxWaitingBytes = TQChatReceiver::kMaxWaitingBytes;
    static constexpr std::size_t kMaxQueuedReceiptDownloads = TQChatAttachments::kMaxQueuedReceiptDownloads;
    static constexpr std::size_t kMaxQueuedDownloads = TQChatAttachments::kMaxQueuedDownloads;
    static constexpr const char* kTooManyDownloads = TQChatAttachments::kTooManyDownloads;

    explicit TQChatManager(std::shared_ptr<TQManagerContext> context);
    ~TQChatManager() override;
    TQChatManager(const TQChatManager&) = delete;
    TQChatManager& operator=(const TQChatManager&) = delete;

    // ---- TQChatManagerInterface
    void sendMessage(std::shared_ptr<TQMessage> message) override;
    void sendReadAckForMessage(std::shared_ptr<TQMessage> message) override;
    void resendMessage(std::shared_ptr<TQMessage> message) override;
    void downloadMessageThumbnail(std::shared_ptr<TQMessage> message) override;
    void downloadMessageAttachments(std::shared_ptr<TQMessage> message) override;
    // (TQConversationRemover's too.)
    void removeConversation(const std::string& conversationId, bool removeMessages) override;
    std::shared_ptr<TQConversation> getConversation(const std::string& conversationId,
                                                    TQConversation::TQConversationType type,
                                                    bool createIfNotExist) override;
    std::vector<std::shared_ptr<TQConversation>> getConversations() override;
    std::vector<std::shared_ptr<TQConversation>> loadAllConversationsFromDB() override;
    void addListener(TQChatManagerListener* listener) override;
    void removeListener(TQChatManagerListener* listener) override;
    void clearListeners() override;
    void setEncryptProvider(TQEncryptProviderInterface* provider) override;
    TQEncryptProviderInterface* getEncryptProvider(bool createIfNotExist) override;
    bool insertMessages(const std::vector<std::shared_ptr<TQMessage>>& messages) override;
    std::shared_ptr<TQMessage> getMessage(const std::string& messageId) override;
    // Joins the log files, uploads them to the service's logger and, when
    // the upload names the file, registers it. Runs on the calling thread,
    // for the login logged in then (if any); the joined file is deleted
    // whatever the outcome.
    void uploadLog() override;

    // ---- Wiring and the other managers
    // The group manager, asked about groups of received messages that are
    // not among the user's known ones (null: none is asked).
    void setGroupManager(TQGroupLookup* groupManager);
    // TQGroupManagerListener: the user's groups, by id, replace the known
    // ones. Ignored while nobody is logged in.
    void onUpdateMyGroupList(const std::vector<std::shared_ptr<TQGroup>>& groups) override;
    // The chat-room manager's list of joined rooms replaces the known ones.
    // Ignored while nobody is logged in.
    void onUpdateMyChatroomList(const std::vector<std::shared_ptr<TQChatroom>>& chatrooms);
    // TQConversationManagerListener: posts the list to the chat listeners.
    void onUpdateConversationList(const std::vector<std::shared_ptr<TQConversation>>& conversations) override;
    void onLogin() override;
    // The login has ended: senders waiting for their acknowledgement wake
    // (their connection waits were woken by the session); transfers abort
    // through their checks. Does not block.
    void onLoginEnding() override;
    // Once the ended login's scopes have closed: the queued conversation
    // writes run (never dropped); every message of the login still being
    // sent that did not succeed becomes FAIL in memory and in the store, and
    // every send and download of it not yet told gets USER_NOT_LOGIN; the
    // call returns once those outcomes have been delivered. Then the user's
    // state goes (the known groups again behind any list already queued for
    // them).
    void onLogout() override;

    // ---- Connection events (TQConnectionListener, on the callback thread)
    void onConnect() override;
    void onDisconnect(std::shared_ptr<TQError> error) override;

    // ---- What the protocol client hands its chat handler and its track
    // handler (the receiver and the sender), on the connection worker.
    bool handleMessages(std::vector<protocol::Message*>& messages);
    void handleTrack(const protocol::SyncDL& response);

    // ---- The conversations and the parts' operations callers reach
    TQConversationManager& conversationManager() { return *mConversationManager; }
    static TQConversation::TQConversationType toConversationType(TQMessage::TQChatType type);
    static bool isSendableMessageId(const std::string& id);
    // The read (0) or delivery (1) acknowledgement of a received one-to-one
    // message, for the login logged in now; false when nothing was sent.
    bool sendAck(const std::shared_ptr<TQMessage>& message, int ackType);
    // Posts the status listeners' call for the message.
    void notifyMessageStatusChanged(std::shared_ptr<TQMessage> message, std::shared_ptr<TQError> error);
    // Local names for a received message's attachments, for the user logged
    // in now.
    void setAttachmentLocalPaths(const std::shared_ptr<TQMessage>& message);
    static bool checkAttachmentFile(const std::string& path, std::string& error, bool checkTooSmall);

private:
    const std::shared_ptr<TQManagerContext> mContext;
    std::shared_ptr<TQSessionManager> mSessionManager;
    std::shared_ptr<TQDatabase> mDatabase;
    // This manager going. At the client's teardown the login has ended and
    // the context closed before; these serve when the manager is taken down
    // on its own, while a login and the context go on: set first by the
    // destructor, the flag stops senders and transfers at their next step,
    // and the notifier's guard (held by every task this manager posts
    // through the context) silences what is still queued for it.
    std::atomic<bool> mClosing{false};
    TQChatNotifier mNotifier;
    std::unique_ptr<TQConversationManager> mConversationManager;
    TQChatAttachments mAttachments;
    TQChatDebugCommands mDebug;
    TQChatSender mSender;
    TQChatReceiver mReceiver;

    // Guards the encrypt provider.
    std::mutex mEncryptProviderMutex;
    TQEncryptProviderInterface* mEncryptProvider = nullptr;
};

}  // namespace quorlin

#endif
