#ifndef QUORLIN_CHAT_TQCHATSENDER_H
#define QUORLIN_CHAT_TQCHATSENDER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "TQError.h"
#include "TQMessage.h"
#include "chat/TQChatAttachments.h"
#include "chat/TQChatNotifier.h"
#include "chat/TQConversationManager.h"
#include "client/TQConfigManager.h"
#include "client/TQLogin.h"
#include "client/TQManagerContext.h"
#include "client/TQSessionConnection.h"
#include "client/TQSessionManager.h"
#include "foundation/TQTaskQueue.h"
#include "protocol/Handlers.h"
#include "protocol/SyncNodes.h"
#include "tqstl"

namespace quorlin {

namespace protocol {
class ChatClient;
class Message;
}  // namespace protocol

// The chat manager's sending: the send operations, the upload step of
// messages with attachments, the send window, the acknowledgements of sent
// items (it is the protocol client's track handler for them), and read and
// delivery acknowledgements.
//
// Threads: "FastMessageQueue" (1 worker) runs the send window (below);
// "SlowMessageQueue" (2 workers) runs the upload step of messages with
// attachments and read acknowledgements; the session's connection worker
// handles the acknowledgements of sent items.
//
// Every message goes through the send window, which alone sends, resends
// and completes it: up to kSendWindow messages are on the wire at once, in
// the order they entered it, each with its own deadlines and its own tries,
// counted from its admission into the window: no send waits for another's
// try to end, and a try ends a connection wait and an acknowledgement wait
// after it began at the latest, so each outcome comes within kSendTries of
// them (3 x 60 s) of the admission. The acknowledgement completes its
// message on the connection worker: those read together are stored in one
// transaction once the frames read with them were handled (and before
// received items are), then their reports are posted.
//
// Whether the service answers is the connection's to judge, never the
// window's clock alone: the deadlines run on the connection's listening
// clock, which stands still while the library does not read (reading held
// back for slow listeners, frames being handled, the connection worker busy
// between two reads), so an acknowledgement
// that waits unread costs no try. A deadline that passes makes the
// connection suspect (TQSessionConnection::overdue): nothing more goes out
// on it until its check ends; one check settles every deadline passed on
// it by then, and when it goes unanswered the connection drops it and makes
// a new one, on which what was in flight goes again in its order, under the
// same ids (the receiver drops repeats). A connection that ends costs a try
// of the oldest send on it alone (TQSessionConnection::chargeEnd). A send
// goes out on the connection the window planned it for or not at all: one
// made meanwhile would carry it ahead of the resends of older ones.
//
// A message with attachments first has its files put in the file store by
// its upload step, which spends the send's tries until one uploads (each try
// waits for a connection, as the window's would, then uploads: a failed
// upload spends the try, an unusable local file ends the send at once, the
// upload of the last try reports its failure), and hands the message to the
// window in that try, with the tries it has left. No order is kept between
// such a message and others. A wait for a connection, the window's or an
// upload's, asks the connection for one on the send's first try. The
// connection decides: asks made together share one connect, each failed
// connect is heard once, and after one the next connect is the reconnect
// delay's. A failed connect spends a try of a send waiting for it only when
// a reconnect delay ran out since the send last paid for a failed connect
// or an ended connection (connects made at once meanwhile, by others' asks,
// a login, the application or the network coming back, cost it nothing),
// so a send's three tries span at least two reconnect delays from its
// first failure, cut off in flight or sent while the service refuses.
//
// Each send has one outcome, told once through the notifier: by the send
// itself, or, for a send of a login that ended, USER_NOT_LOGIN.
class TQChatSender : public protocol::SyncTrackHandler, private TQSessionConnection::HealthWatcher {
public:
    // The refusal of a send under an id that is being sent already.
    static constexpr const char* kIdBeingSent = "the message id is being sent already";

    // Messages on the wire at once through the send window.
    static constexpr std::size_t kSendWindow = 256;
    // Production limits, applied through scaledMs where they are waited.
    static constexpr std::int64_t kAckWaitMs = 30000;
    static constexpr int kConnectionWaitSeconds = 30;
    static constexpr int kSendTries = 3;

    TQChatSender(std::shared_ptr<TQManagerContext> context, TQConversationManager& conversations,
                 TQChatNotifier& notifier, TQChatAttachments& attachments, const std::atomic<bool>& closing);
    TQChatSender(const TQChatSender&) = delete;
    TQChatSender& operator=(const TQChatSender&) = delete;

    // ---- The send operations of the chat manager's interface
    void sendMessage(std::shared_ptr<TQMessage> message);
    void resendMessage(std::shared_ptr<TQMessage> message);
    void sendReadAckForMessage(std::shared_ptr<TQMessage> message);

    // True for the decimal text of 1..9223372036854775807 without sign or
    // leading zero: the ids a message can be sent under.
    static bool isSendableMessageId(const std::string& id);
    static bool isCmdMessage(const TQMessage& message);
    // The read (0) or delivery (1) acknowledgement of a received one-to-one
    // message, handed to the protocol client for login (without one: the
    // login logged in now); false when nothing was sent.
    bool sendAck(const std::shared_ptr<TQMessage>& message, int ackType);
    bool sendAck(const std::shared_ptr<TQMessage>& message, int ackType, const TQLoginRef& login);
    // Fills the protocol message (its body) from the message, as sent by
    // `sender` (the user of the send's login); sets the message's sender to
    // it when it has none.
    void toProtocolMessage(const std::shared_ptr<TQMessage>& message, protocol::Message& wire,
                           const std::string& sender);
    // The message being sent under the id, else the stored one.
    std::shared_ptr<TQMessage> getMessageById(const std::string& id);
    // The message being sent under the id (its queued id), or null.
    std::shared_ptr<TQMessage> sendingMessage(const std::string& id);

    // ---- Acknowledgements (on the connection worker)
    // The server's answer to a sent chat item: kept for its send in the
    // window, which it completes (see flushAcknowledged).
    void handleTrack(const protocol::SyncDL& response) override;
    using protocol::SyncTrackHandler::handleTrack;
    // Stores the kept acknowledgements (the acceptances in one transaction)
    // and completes their sends: status, id, time, report. Those of a login
    // that ended wait for the logout, which passes atEndOfLogin and stores
    // them in that login's store.
    void flushAcknowledged(bool atEndOfLogin = false);

    // ---- The login's end
    // The login has ended: the send window looks at its sends again.
    void onLoginEnding();
    // The logout's part: every message of the login still being sent that
    // did not succeed becomes FAIL in memory and in the store, and every
    // send not yet told gets USER_NOT_LOGIN.
    void endSendsOfEndedLogin();

    // The manager is going: the send window stops, hears no more of the
    // connection, and the queues are joined (an upload under way aborts
    // through its check).
    void stop();
    // No longer the protocol client's track handler.
    void detach();

private:
    struct Sending;
    struct WindowPass;
    // An acknowledgement of a window send, kept until it is stored.
    struct Acknowledged {
        std::shared_ptr<Sending> send;
        int code = 0;               // 0: accepted; else the refusal's code
        std::string serverId;       // accepted: the server's id ("" keeps the id)
        std::int64_t serverTime = 0;  // accepted: the server's time (0 keeps it)
    };
    using SendingMap = TQMap<std::string, std::shared_ptr<Sending>>;

    // ---- Sending
    // sendMessage and resendMessage: checks, then queues the send: into the
    // send window, or, with attachments, to its upload step first. The
    // send's id is the message's id when it was queued (the wire id and the
    // sending-map key, whatever the message is re-keyed to).
    void queueSend(std::shared_ptr<TQMessage> message, bool append);
    // The upload step of a message with attachments (see the class comment);
    // runs on "SlowMessageQueue".
    void uploadBeforeSend(const std::shared_ptr<Sending>& send);
    // A send's first step: DELIVERING (told when it was not). False when
    // the send has ended (its login with it).
    bool beginSend(Sending& send);
    // The send's one outcome, unless it has one, when it fails other than
    // by the server's answer (which completeAcknowledged tells): failure
    // (null: SERVER_NOT_REACHABLE). Once the login has ended the outcome is
    // USER_NOT_LOGIN, and the logout stores it.
    void failSend(Sending& send, std::shared_ptr<TQError> failure);
    bool addSendingMessage(const std::shared_ptr<Sending>& send);
    void removeSendingMessage(const std::string& id);
    // The result code of an acknowledgement (0: accepted) of the message.
    static int resultCodeOf(const protocol::SyncDL& response, const TQMessage& message);
    // How long a try waits for a connection (scaled).
    static std::chrono::milliseconds connectionWait();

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
    // Asks the connection about the sends whose acknowledgement is overdue
    // (outside the window's lock: a check's ping leaves then); those it
    // answers for, or that made it suspect, end their try.
    void judgeOverdue(const WindowPass& pass);
    // Waits, until `until` at the latest, for a connection for the sends
    // waiting for one (asking for it on a send's first try); a connect that
    // failed meanwhile spends their tries. False when it did not wait (no
    // login).
    bool waitWindowConnection(const WindowPass& pass, std::chrono::steady_clock::time_point until);
    // Ends the sends planned to end, logs the pass's lines.
    void endWindowItems(WindowPass& pass);
    // Takes the sends that fit into the window out of its queue, begins
    // them (DELIVERING) and puts them in.
    void admitWindowSends();
    // The kept acknowledgements [first, end) of one login: stored (the
    // acceptances in one transaction), then their sends completed.
    void completeAcknowledged(std::vector<Acknowledged>& batch, std::size_t first, std::size_t end);
    // Wakes the window's worker (after its lock was let go).
    void wakeWindow();
    // The connection's health changed: the window looks again.
    void healthChanged() override;
    // The send of the acknowledged id, taken out of the window; null when
    // it is not there.
    std::shared_ptr<Sending> takeWindowSend(const std::string& id);
    // The acknowledgement of a window send: kept, with those read together,
    // for flushAcknowledged.
    void acknowledgeWindowSend(const std::shared_ptr<Sending>& send, const protocol::SyncDL& response);

    const std::shared_ptr<TQManagerContext> mContext;
    std::shared_ptr<TQSessionManager> mSessionManager;
    // The session's connection: its state, counters, waits, pings and drops.
    TQSessionConnection* mConnection;
    protocol::ChatClient* mChatClient;
    TQConversationManager* const mConversationManager;
    TQChatNotifier& mNotifier;
    TQChatAttachments& mAttachments;
    const std::atomic<bool>& mClosing;
    const std::string mGroupDomain;
    // The sends under way, by queued id.
    SendingMap mSendingMessages;
    // Held while a send's status changes (its start, its end: final status,
    // removal, store), while its acknowledgement is kept or completes it,
    // and while the logout ends the sends of its login: none of these
    // interleave, and an acknowledgement that comes after the end changes
    // nothing already stored and reported.
    std::mutex mSendEndMutex;
    // Acknowledgements of window sends read and not yet stored, in the order
    // they came (under mSendEndMutex); a flush is posted to the connection
    // worker with the first.
    std::vector<Acknowledged> mAcknowledged;
    // The send window: the sends waiting to enter it in call order, those
    // in it in the order they entered (each found by its id), and whether
    // its worker runs. The connection's watcher takes it to wake the worker.
    std::mutex mWindowMutex;
    std::condition_variable mWindowChanged;
    std::deque<std::shared_ptr<Sending>> mWindowQueue;
    std::list<std::shared_ptr<Sending>> mWindow;
    std::unordered_map<std::string, std::list<std::shared_ptr<Sending>>::iterator> mWindowIndex;
    bool mWindowPumping = false;
    // Counts what the window's worker must look at again (under the mutex).
    std::uint64_t mWindowGeneration = 0;

    std::shared_ptr<TQTaskQueue> mFastQueue;
    std::shared_ptr<TQTaskQueue> mSlowQueue;
};

}  // namespace quorlin

#endif
