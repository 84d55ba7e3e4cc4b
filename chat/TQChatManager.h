#ifndef QUORLIN_CHAT_TQCHATMANAGER_H
#define QUORLIN_CHAT_TQCHATMANAGER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "TQCallback.h"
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
#include "chat/TQConversationManager.h"
#include "chat/TQConversationManagerListener.h"
#include "chat/TQGroupLookup.h"
#include "chat/TQReceivedBacklog.h"
#include "client/TQConfigManager.h"
#include "client/TQManagerBase.h"
#include "client/TQManagerContext.h"
#include "client/TQSessionManager.h"
#include "client/http/TQHttpRequest.h"
#include "foundation/TQListenerList.h"
#include "foundation/TQSemaphoreTracker.h"
#include "foundation/TQTaskQueue.h"
#include "protocol/Handlers.h"
#include "protocol/SyncNodes.h"
#include "store/TQDatabase.h"
#include "tqstl"

namespace quorlin {

namespace protocol {
class ChatClient;
class Message;
}  // namespace protocol

// The chat manager: sends messages and their acknowledgements, uploads and
// downloads attachments, keeps the conversations (through its conversation
// manager) and tells the application's chat listeners.
//
// Threads and queues:
//   "FastMessageQueue" (1 worker)   the send window of text, location and
//                                   command messages (below);
//   "SlowMessageQueue" (2 workers)  sends with attachments (their uploads
//                                   included) and read acknowledgements;
//   "DownloadAttachmentsQueue" (2)  attachment and thumbnail downloads;
//   the session's "CallbackTaskQueue" every callback and listener call, in
//                                   posting order;
//   the session's connection worker handleTrack (acknowledgements of sent
//                                   items) and handleMessages (received
//                                   items), which only convert, store and
//                                   post.
//
// The send window: up to kSendWindow messages are on the wire at once, in
// the order of the calls, each with its own acknowledgement deadline and its
// tries. The acknowledgement completes its message on the connection worker:
// those read together are stored in one transaction once the frames read
// with them were handled (and before received items are), then their
// reports are posted. A deadline that passes makes the connection suspect: a
// ping with a short limit checks it, and when that goes unanswered the
// connection is dropped (the listeners hear of it) and a new one is made, on
// which what was in flight goes again in its order, under the same ids (the
// receiver drops repeats).
//
// A send with attachments waits for its acknowledgement on the semaphore
// tracker under the message id it was queued with, armed before the item
// leaves. Connection events and logout cancel those waits with the codes
// below.
//
// Logins: every piece of work takes the login it belongs to when it begins
// (a send, a read acknowledgement, a download, a debug command's work, the
// announcement of received items) and carries it. Once that login ended the
// work sends nothing, stores nothing and tells no listener; its store writes
// run inside the login's scopes, so none lands in the next user's store.
// Each send and each download has one outcome, told once to its callback
// (or, without one, to the listeners): by the work itself, or, for work of
// a login that ended, 201 (USER_NOT_LOGIN). The logout returns once every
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
                      public TQConversationManagerListener,
                      public TQManagerBase,
                      public TQGroupManagerListener,
                      public protocol::ChatHandler,
                      public protocol::SyncTrackHandler,
                      public TQConnectionListener {
public:
    // Result codes of an acknowledgement wait besides the server's answer
    // (0: accepted; a TQError code: refused).
    static constexpr int kWaitLoggedOut = -1;
    static constexpr int kWaitConnected = -2;
    static constexpr int kWaitDisconnected = -3;
    static constexpr int kWaitClosing = -4;

    // The refusal of a send under an id that is being sent already.
    static constexpr const char* kIdBeingSent = "the message id is being sent already";

    // Messages on the wire at once through the send window.
    static constexpr std::size_t kSendWindow = 256;
    // Production limits, applied through scaledMs where they are waited.
    static constexpr std::int64_t kAckWaitMs = 30000;
    // How long a suspect connection has to answer its ping.
    static constexpr long kSuspectPingMs = 5000;
    static constexpr int kConnectionWaitSeconds = 30;
    static constexpr std::int64_t kTransferTimeoutMs = 40000;
    static constexpr int kSendTries = 3;
    // Attachment files: at most 10 MiB; voice and video files at least 7 bytes.
    static constexpr std::int64_t kMaxAttachmentBytes = 10485760;
    static constexpr std::int64_t kMinMediaBytes = 7;

    // Bounds on what the network feeds (at a bound the rest is dropped with
    // a logged count, or refused):
    // - a received message keeps its first bodies and attributes (a message
    //   carries one body and a few attributes in practice);
    static constexpr std::size_t kMaxReceivedBodies = 8;
    static constexpr std::size_t kMaxReceivedAttributes = 256;
    // - received messages waiting for the listeners (posted, not yet told):
    //   past either bound the client asks for no further page of a queue
    //   until they are down to half;
    static constexpr std::size_t kMaxWaitingMessages = 1000;
    static constexpr std::size_t kMaxWaitingBytes = 8u << 20;
    // - downloads queued and not yet begun: the thumbnails fetched on
    //   receipt (past the bound they are dropped and stay PENDING, for the
    //   application to ask for), and those the application asked for (past
    //   the bound refused through their callback, 403 with this text).
    static constexpr std::size_t kMaxQueuedReceiptDownloads = 32;
    static constexpr std::size_t kMaxQueuedDownloads = 64;
    static constexpr const char* kTooManyDownloads = "too many downloads queued";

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
    // the upload names the file, registers it (uploadLogUUID). Runs on the
    // calling thread, for the login logged in then (if any); the joined file
    // is deleted whatever the outcome.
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
    // every send and download of it not yet told gets 201; the call returns
    // once those outcomes have been delivered. Then the user's state goes
    // (the known groups again behind any list already queued for them).
    void onLogout() override;

    // ---- Connection events (TQConnectionListener, on the callback thread)
    void onConnect() override;
    void onDisconnect(std::shared_ptr<TQError> error) override;

    // ---- Protocol handlers (on the connection worker)
    // Received chat items: applies read and delivery acknowledgements to sent
    // messages, consumes debug commands, drops repeats, stores the rest and
    // posts the announcements, per conversation, to the callback thread.
    // They belong to the connection's login: items of a connection whose
    // login has ended are dropped (false: the page is left unconfirmed, for
    // the next login), and so are announcements still queued when it ends
    // (those ahead of the final notice of a session the service ended are
    // told, as that notice is). What it posts waits for the listeners
    // (mBacklog): while too much waits, no further page is asked for.
    bool handleMessages(std::vector<protocol::Message*>& messages) override;
    // The server's answer to a sent chat item: re-keys the message to the
    // server's id on acceptance and wakes its sender with a result code.
    void handleTrack(const protocol::SyncDL& response) override;
    using protocol::SyncTrackHandler::handleTrack;

    // ---- Shared operations
    static TQConversation::TQConversationType toConversationType(TQMessage::TQChatType type);
    // The message's conversation (persisted while a user is logged in).
    std::shared_ptr<TQConversation> getConversationForMessage(const std::shared_ptr<TQMessage>& message,
                                                              bool createIfNotExist);
    // Appends the message to its conversation, or stores it alone when there
    // is none; returns the conversation.
    std::shared_ptr<TQConversation> appendMessageToConversation(const std::shared_ptr<TQMessage>& message,
                                                                bool createIfNotExist);
    TQConversationManager& conversationManager() { return *mConversationManager; }
    // The senders' acknowledgement waits, keyed by the id a message was
    // queued with.
    const std::shared_ptr<TQSemaphoreTracker>& ackWaits() const { return mSemaphoreTracker; }

    // ---- Sending
    // True for the decimal text of 1..9223372036854775807 without sign or
    // leading zero: the ids a message can be sent under.
    static bool isSendableMessageId(const std::string& id);
    static bool isCmdMessage(const TQMessage& message);
    // The read (0) or delivery (1) acknowledgement of a received one-to-one
    // message, handed to the protocol client for the login logged in now;
    // false when nothing was sent.
    bool sendAck(const std::shared_ptr<TQMessage>& message, int ackType);
    // Fills the protocol message (its body) from the message, as sent by
    // `sender` (the user of the send's login); sets the message's sender to
    // it when it has none.
    void toProtocolMessage(const std::shared_ptr<TQMessage>& message, protocol::Message& wire,
                           const std::string& sender);
    // The message being sent under the id, else the stored one.
    std::shared_ptr<TQMessage> getMessageById(const std::string& id);
    // The message being sent under the id (its queued id), or null.
    std::shared_ptr<TQMessage> sendingMessage(const std::string& id);
    // An accepted message moves to the server's id and time (those the
    // acknowledgement gives), stored as SUCCESS in the same step.
    void acceptSentMessage(const std::shared_ptr<TQMessage>& message, const protocol::SyncDL& response);
    // Acknowledgement waits: each item's wait is filed with the session's
    // connection count when it left, so a connection event ends only the
    // waits of items that went out on a connection before the current one
    // (a connect heard late must not send again an item that left on the
    // very connection it announces).
    void fileAckWait(const std::string& id);
    void unfileAckWait(const std::string& id);
    // Cancels, with result, the waits of items that left before connection
    // number `before`.
    void cancelAckWaitsBefore(std::uint64_t before, int result);
    // The connection numbered `connection` left an acknowledgement unanswered
    // past its deadline: a ping with a short limit checks it, and when none
    // comes back it is dropped (the listeners hear of it) and a new one made.
    enum class SuspectConnection {
        ANSWERS,  // the pong came: it is alive
        DROPPED,  // dropped now; a new one is being made
        GONE,     // it had ended or been replaced already
    };
    SuspectConnection checkSuspectConnection(std::uint64_t connection);

    // ---- Receiving
    // The received chat item as a message of `user` (the receiving login's
    // user; null for anything but a one-to-one, group or chat-room item with
    // a body): its first kMaxReceivedBodies bodies and kMaxReceivedAttributes
    // attributes; in the conversation of its case-folded id, which for a
    // one-to-one item received is its sender (the user is its `to`).
    std::shared_ptr<TQMessage> fromProtocolMessage(const protocol::Message& wire, const std::string& user);
    // Whether a received message of `user` may be announced: one-to-one, or
    // of a known group or joined chat room (a known room makes it CHATROOM),
    // or of a group the service says the user is in (then recorded as the
    // user's).
    bool checkReceivedMessageTarget(const std::shared_ptr<TQMessage>& message, const TQLoginRef& login);
    static bool hasMediaBody(const TQMessage& message);
    // Image, video, voice and file bodies: the ones with a file.
    static bool isAttachmentType(TQMessageBody::TQMessageBodyType type);
    static bool hasAttachmentBody(const TQMessage& message);

    // ---- Debug commands
    // True when the message is a debug command (its first body a command
    // whose action is one of the library's): it never reaches the
    // application. It acts only when it came one-to-one from a sender the
    // configuration trusts (sender: the name the server set as the item's
    // sender; "" when it set none); otherwise a warning names it. Its work
    // belongs to login, the login that received it.
    bool handleDebugCommand(const std::shared_ptr<TQMessage>& message, const std::string& sender,
                            const TQLoginRef& login);
    // Registers an uploaded log file with the service's device log, for the
    // login (null: none).
    void uploadLogUUID(const std::string& uuid, const TQLoginRef& login);
    // Longest connection idle and delay a debug command may ask for.
    static constexpr int kMaxDebugDelaySeconds = 86400;

    // ---- Reporting: each returns at once; the work runs on the callback thread.
    void reportSuccess(std::shared_ptr<TQCallback> callback, std::shared_ptr<TQMessage> message, bool isAttachment);
    void reportFailure(std::shared_ptr<TQCallback> callback, std::shared_ptr<TQMessage> message,
                       std::shared_ptr<TQError> error, bool isAttachment);
    void reportProgress(std::shared_ptr<TQCallback> callback, int progress);
    void notifyMessageStatusChanged(std::shared_ptr<TQMessage> message, std::shared_ptr<TQError> error);
    void notifyAttachmentsStatusChanged(std::shared_ptr<TQMessage> message, std::shared_ptr<TQError> error);

    // ---- Attachments
    // Uploads every attachment of the message for the send's login (true
    // also when it has none), setting remote paths and secrets; a transfer
    // aborts once the login ends. abort: the local file is unusable; failure:
    // the send's outcome when the upload ends it (the unusable file, 401, or
    // without willRetry the failed upload, 402).
    bool uploadAttachments(const std::shared_ptr<TQMessage>& message, bool willRetry, bool& abort,
                           std::shared_ptr<TQError>& failure, const TQLoginRef& login);
    static void setAttachmentDownloadStatus(const std::shared_ptr<TQMessageBody>& body,
                                            TQFileMessageBody::TQDownloadStatus status, bool isThumbnail);
    // Local names for a received message's attachments, in its conversation's
    // folder below user's download folder (without user: the user logged in
    // now); a name from outside that is not a safe path component leaves its
    // local path empty.
    void setAttachmentLocalPaths(const std::shared_ptr<TQMessage>& message);
    void setAttachmentLocalPaths(const std::shared_ptr<TQMessage>& message, const std::string& user);
    // The local file check before an upload: "" passes; error holds
    // path + " not exist" / " is empty" / " is too big" / " is too small".
    static bool checkAttachmentFile(const std::string& path, std::string& error, bool checkTooSmall);
    // A 2xx HTTP status.
    static bool isSuccessStatus(int code);
    // The transfer limit in whole seconds (libcurl's unit), at least 1.
    static int transferTimeoutSeconds();

private:
    struct UploadResult;
    struct Sending;
    struct Download;
    struct PendingOutcome;
    struct WindowPass;
    // An acknowledgement of a window send, kept until it is stored.
    struct Acknowledged {
        std::shared_ptr<Sending> send;
        int code = 0;               // 0: accepted; else the refusal's code
        std::string serverId;       // accepted: the server's id ("" keeps the id)
        std::int64_t serverTime = 0;  // accepted: the server's time (0 keeps it)
    };
    using SendingMap = TQMap<std::string, std::shared_ptr<Sending>>;

    // Posts task to the callback thread through the context: it runs once
    // (an outcome, whatever became of its login), only while this manager
    // lives and the context is open.
    void postTask(std::function<void()> task);
    // The same, bound to login: it runs only while login is still told, so
    // what was posted for one login never reaches the next.
    void postTask(const TQLoginRef& login, std::function<void()> task);
    // Calls call(listener) for every listener; on the callback thread.
    void callListeners(const std::function<void(TQChatManagerListener&)>& call);
    // Posts announceStatus (bound to login when there is one).
    void tellStatusChanged(const std::shared_ptr<TQMessage>& message, const std::shared_ptr<TQError>& error,
                           bool isAttachment, const TQLoginRef& login = nullptr);
    // The status listeners' calls, on the callback thread.
    void announceStatus(const std::shared_ptr<TQMessage>& message, const std::shared_ptr<TQError>& error,
                        bool isAttachment);

    // ---- Outcomes
    // Posts the report of an outcome (error null: success): the callback,
    // and the listeners when it does not take the report or there is none.
    void postOutcome(const std::shared_ptr<TQCallback>& callback, const std::shared_ptr<TQMessage>& message,
                     const std::shared_ptr<TQError>& error, bool isAttachment);
    // Several of them, told in their order by one task.
    struct Outcome {
        std::shared_ptr<TQCallback> callback;
        std::shared_ptr<TQMessage> message;
        std::shared_ptr<TQError> error;
        bool isAttachment = false;
    };
    void postOutcomes(const std::vector<Outcome>& outcomes);
    // Delivers one posted outcome unless it was delivered already.
    void deliverOutcome(const std::shared_ptr<PendingOutcome>& outcome);
    // Returns once every outcome posted before the call has been delivered:
    // on the callback thread by delivering them, elsewhere by waiting.
    void deliverPendingOutcomes();

    // ---- Sending
    // sendMessage and resendMessage: checks, then queues the sending task.
    void queueSend(std::shared_ptr<TQMessage> message, bool append);
    // The sending task of a message with attachments. The send's id is the
    // message's id when it was queued (the wait key, the wire id and the
    // sending-map key, whatever the message is re-keyed to).
    void asyncSendMessage(const std::shared_ptr<Sending>& send);
    // The task's first step: DELIVERING (told when it was not). False when
    // the send has ended (its login with it).
    bool beginSend(Sending& send);
    // The send's one outcome, unless it has one: accepted, or failed with
    // failure (null: 300, SERVER_NOT_REACHABLE). Once the login has ended
    // the outcome is 201 unless accepted, and the logout stores it.
    void endSend(Sending& send, bool accepted, std::shared_ptr<TQError> failure);
    bool addSendingMessage(const std::shared_ptr<Sending>& send);
    void removeSendingMessage(const std::string& id);
    // The logout's part: every send of the ended login ends (above).
    void endSendsOfEndedLogin();
    bool sendAck(const std::shared_ptr<TQMessage>& message, int ackType, const TQLoginRef& login);
    // The result code of an acknowledgement (0: accepted), message being the
    // one it answers (null: unknown).
    static int resultCodeOf(const protocol::SyncDL& response, const std::shared_ptr<TQMessage>& message);

    // ---- The send window (see the class comment)
    // Queues the send behind those already in the window's queue.
    void queueWindowSend(const std::shared_ptr<Sending>& send);
    // The window's worker: admits, sends, resends and ends its sends until
    // none is left; runs on "FastMessageQueue".
    void pumpWindow();
    // One look at the window under its lock: what to do outside it.
    void planWindowPass(WindowPass& pass);
    // Hands the planned sends to the protocol client; those that could not
    // go are planned again.
    void sendWindowItems(WindowPass& pass);
    // Waits for the next connection for the sends waiting for one; false
    // when it did not wait (no new outcome since the connection was seen).
    bool waitWindowConnection(const WindowPass& pass);
    // Ends the sends planned to end, logs the pass's lines.
    void endWindowItems(WindowPass& pass);
    // Takes the sends that fit into the window out of its queue, begins
    // them (DELIVERING) and puts them in.
    void admitWindowSends();
    // The kept acknowledgements [first, end) of one login: stored (the
    // acceptances in one transaction), then their sends completed.
    void completeAcknowledged(std::vector<Acknowledged>& batch, std::size_t first, std::size_t end);
    // Posts task to the connection worker, guarded like postTask; false
    // when it could not be posted.
    bool postToConnectionWorker(std::function<void()> task);
    // Wakes the window's worker (after its lock was let go).
    void wakeWindow();
    // The send of the acknowledged id, taken out of the window; null when
    // it is not there.
    std::shared_ptr<Sending> takeWindowSend(const std::string& id);
    // The acknowledgement of a window send: kept, with those read together,
    // for flushAcknowledged.
    void acknowledgeWindowSend(const std::shared_ptr<Sending>& send, const protocol::SyncDL& response);
    // Stores the kept acknowledgements (the acceptances in one transaction)
    // and completes their sends: status, id, time, report. Those of a login
    // that ended wait for the logout, which passes atEndOfLogin and stores
    // them in that login's store.
    void flushAcknowledged(bool atEndOfLogin = false);

    // ---- Transfers
    // One file to the service's file store (one retry on 401, -5, -6); it
    // aborts once the login ends.
    UploadResult uploadFile(const std::string& path, const char* failureText, const std::shared_ptr<TQMessage>& message,
                            bool reportsProgress, const TQLoginRef& login);
    // Reports progress percentages of one transfer (each value once) while
    // its login is told.
    std::function<void(double, double)> progressReporter(const std::shared_ptr<TQMessage>& message,
                                                         const TQLoginRef& login);
    // What ends a transfer of the login at once: the login's end, this
    // manager going or the client closing (without a login, the work of
    // nobody logged in: the latter two only).
    TQHttpRequest::AbortCheck abortCheckFor(const TQLoginRef& login);
    // The folder every attachment write of the user stays in.
    std::string userDownloadFolder(const std::string& user) const;
    // Queues the download of a message's files (or thumbnails) for login;
    // without a login it fails with 201 at once (when it reports). onReceipt:
    // a received message's thumbnails, dropped past their bound (counted in
    // mReceiptDownloadsDropped); else the application's, refused past theirs.
    // False when nothing was queued.
    bool queueDownload(const std::shared_ptr<TQMessage>& message, bool isThumbnail, bool notify,
                       const TQLoginRef& login, bool onReceipt = false);
    // Under mDownloadsMutex: the download is no longer counted as queued.
    void leaveDownloadQueueLocked(Download& download);
    // The download task: each body's file into its local path, through a
    // temporary file beside it, cut off past the length the message
    // declares and the configured maximum. It replaces only the body's own
    // file (an earlier download of it); anything else at the path stays,
    // the file goes under a free name beside it, and the body's path follows.
    void downloadAttachments(const std::shared_ptr<Download>& download);
    // The download's report for its body in progress: failed (403 with the
    // description), or for a download whose login has ended, 201. False
    // when the download had ended already.
    bool failDownloadBody(Download& download, const std::shared_ptr<TQMessageBody>& body,
                          const std::string& description);
    void endDownloadOfEndedLogin(Download& download);
    // The logout's part: every download of the ended login ends (201).
    void endDownloadsOfEndedLogin();

    // ---- Receiving
    // One conversation's new messages, on the callback thread, for login.
    void announceReceived(const std::vector<std::shared_ptr<TQMessage>>& messages, const TQLoginRef& login);
    // A read (ackType 0) or delivery (1) acknowledgement from `from` for
    // the sent message `id`; the message when it applies.
    std::shared_ptr<TQMessage> applyAck(const std::string& id, const std::string& from, int ackType);
    // Adds task to the download or debug queue unless the manager is going.
    bool addQueueTask(std::shared_ptr<TQTaskQueue> TQChatManager::*queue, std::function<void()> task);
    // The debug actions with effects, for a trusted sender.
    void runDebugAction(const std::string& action, const std::shared_ptr<TQMessage>& message,
                        const TQLoginRef& login);
    void retrieveServerList(const TQLoginRef& login);
    void delayConnection(long long idleSeconds, long long delaySeconds);
    void uploadLogFor(const TQLoginRef& login);

    const std::shared_ptr<TQManagerContext> mContext;
    std::shared_ptr<TQConfigManager> mConfigManager;
    std::shared_ptr<TQSessionManager> mSessionManager;
    std::shared_ptr<TQDatabase> mDatabase;
    protocol::ChatClient* mChatClient;
    std::shared_ptr<TQSemaphoreTracker> mSemaphoreTracker;
    // The sends under way, by queued id.
    SendingMap mSendingMessages;
    // Held while a send's status changes (its start, its end: final status,
    // removal, store), while an acknowledgement re-keys its message, and
    // while the logout ends the sends of its login: none of these
    // interleave, and an acknowledgement that comes after the end changes
    // nothing the task already stored and reported.
    std::mutex mSendEndMutex;
    // The downloads queued or under way; their reports and states change
    // under the mutex.
    std::mutex mDownloadsMutex;
    std::list<std::shared_ptr<Download>> mDownloads;
    // Of those, the ones not begun, by kind; and the thumbnails of received
    // messages dropped at their bound so far.
    std::size_t mQueuedReceiptDownloads = 0;
    std::size_t mQueuedAskedDownloads = 0;
    std::uint64_t mReceiptDownloadsDropped = 0;
    // Outcomes posted and not yet delivered, in posting order.
    std::mutex mOutcomesMutex;
    std::condition_variable mOutcomesDelivered;
    std::list<std::shared_ptr<PendingOutcome>> mOutcomes;
    std::uint64_t mOutcomesPosted = 0;
    // The filed acknowledgement waits: queued id -> connection count.
    std::mutex mAckWaitsMutex;
    std::map<std::string, std::uint64_t> mAckWaitConnections;
    // Acknowledgements of window sends read and not yet stored, in the order
    // they came (under mSendEndMutex); a flush is posted to the connection
    // worker with the first.
    std::vector<Acknowledged> mAcknowledged;
    // The send window: the sends waiting to enter it in call order, those
    // in it in the order they entered (each found by its id), whether its
    // worker runs, and the connection it is dropping.
    std::mutex mWindowMutex;
    std::condition_variable mWindowChanged;
    std::deque<std::shared_ptr<Sending>> mWindowQueue;
    std::list<std::shared_ptr<Sending>> mWindow;
    std::unordered_map<std::string, std::list<std::shared_ptr<Sending>>::iterator> mWindowIndex;
    bool mWindowPumping = false;
    // Counts what the window's worker must look at again (under the mutex).
    std::uint64_t mWindowGeneration = 0;
    std::uint64_t mDroppingConnection = 0;
    // The last connection whose end cost a send its try: one send pays for
    // each ended connection, its oldest on the wire, or, for one dropped
    // after its check, the send whose deadline passed.
    std::uint64_t mChargedConnection = 0;
    // Connection outcomes the session had told when the window's worker last
    // saw a connection up or ended a wait for one: a wait begins only after
    // a newer one, so the end of the connection a send left on is not taken
    // for a failed connect.
    std::uint64_t mWindowOutcomesSeen = 0;
    bool mWindowMayWait = true;
    std::unique_ptr<TQConversationManager> mConversationManager;
    // Received messages posted for the listeners and not yet told: the
    // protocol client's paging gate.
    const std::shared_ptr<TQReceivedBacklog> mBacklog;
    std::atomic<TQGroupLookup*> mGroupManager{nullptr};
    // The groups and chat rooms the user is in, by id: what received items
    // are checked against. Filled by the group and chat-room managers.
    TQMap<std::string, std::shared_ptr<TQGroup>> mJoinedGroups;
    TQMap<std::string, std::shared_ptr<TQChatroom>> mJoinedChatrooms;
    std::string mGroupDomain;

    // Guards the encrypt provider.
    mutable std::recursive_mutex mMutex;
    TQListenerList<TQChatManagerListener> mListeners;
    TQEncryptProviderInterface* mEncryptProvider = nullptr;

    std::shared_ptr<TQTaskQueue> mFastQueue;
    std::shared_ptr<TQTaskQueue> mSlowQueue;
    std::shared_ptr<TQTaskQueue> mDownloadQueue;
    // "DebugCommandQueue" (1 worker): log uploads and server-list refreshes
    // of debug commands, off the connection worker; dropped at logout.
    std::shared_ptr<TQTaskQueue> mDebugQueue;
    // Guards taking the download and debug queues away (the destructor)
    // against tasks added from the connection and callback workers.
    std::mutex mQueuesMutex;
    // This manager going. At the client's teardown the login has ended and
    // the context closed before; these serve when the manager is taken down
    // on its own, while a login and the context go on: set first by the
    // destructor, the flag stops senders and transfers at their next step,
    // and the guard (held by every task this manager posts through the
    // context) silences what is still queued for it.
    std::atomic<bool> mClosing{false};
    std::unique_ptr<TQCallbackObserverHandle> mTaskGuard;
};

}  // namespace quorlin

#endif
