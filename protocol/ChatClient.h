#ifndef QUORLIN_PROTOCOL_CHATCLIENT_H
#define QUORLIN_PROTOCOL_CHATCLIENT_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/Connection.h"
#include "protocol/HandlerList.h"
#include "protocol/Handlers.h"
#include "protocol/JID.h"
#include "protocol/ListeningClock.h"
#include "protocol/LogSink.h"
#include "protocol/MSync.h"
#include "protocol/Mutex.h"
#include "protocol/Parser.h"
#include "protocol/SyncNodes.h"
#include "protocol/SyncThrottle.h"

namespace quorlin::protocol {

class MUC;
class MUCMeta;
class Message;
class RosterMeta;
struct MucLink;

// The protocol client of the sync connection: logs in on it, keeps it alive
// with pings, follows redirects and reports every drop to its connection
// listeners. Once logged in it pages through the server's queues, sends items
// with tracked acknowledgements and hands what arrives to its handlers.
//
// Threads: connect, recv and the handling of everything received run on one
// thread at a time (the session layer's connection worker), since the frame
// parser has no lock of its own. Senders, registrations and disconnect may be
// called from any thread; resumePaging, a new gate and a drop wake a recv
// that the paging gate holds back.
//
// Callbacks. No lock of the client is held while a listener, a handler or a
// MUC runs: each round takes what it needs under a lock, lets go, then calls.
// So a callback may call any operation of the client, and add or remove
// handlers, from its own thread or by waiting for another one.
// - Listener, chat, roster and group-event rounds call the handlers listed
//   when the round starts, skipping one removed before its turn.
// - A tracked entry is taken out (a one-shot one erased) before its
//   handleTrack runs; a group result goes to the MUC filed when it arrives.
// - Once a remove (of a listener or handler, removeSyncTrackHandler,
//   unregisterMUC and so a MUC's destructor) returns, no call to what it
//   removed is under way on another thread: it waits for those. A removal
//   from inside a call on its own thread does not wait for that call, so a
//   handler may remove or destroy itself. A removal must therefore not be
//   made while holding something the removed handler's call needs.
// An exception thrown by a handler stops at the call: it is logged and the
// round goes on.
//
// Drops. The transport names the connection (its generation) a drop report
// belongs to; a report that arrives once a later connect has started is
// ignored, so it cannot close the newer connection. Drops the client decides
// (disconnect, an unusable frame, a refused login, a statistics notice) end
// the current connection.
class ChatClient : public ConnectionDataHandler, public CommandHandler {
public:
    // The clock of the activity record and the sync throttle: whole seconds
    // of a monotonic clock.
    using Clock = std::function<std::int64_t()>;

    ChatClient();
    ~ChatClient() override;
    ChatClient(const ChatClient&) = delete;
    ChatClient& operator=(const ChatClient&) = delete;

    // Kept, but never put into a frame.
    void setDeviceId(int id) { mDeviceId = id; }
    // The login body, for the session layer to set the os type and version
    // once, before the first connect.
    Provision& provision() { return mProvision; }
    // For the session layer to register its log handler.
    LogSink& logSink() { return mLogSink; }

    // Null is ignored; no duplicate check.
    void addConnectionListener(ConnectionListener* listener);
    // Removes every occurrence; null is ignored.
    void removeConnectionListener(ConnectionListener* listener);

    // The user's JID and the credential ("$t$" and the access token).
    void setLoginInfo(const JID& me, const std::string& password);
    // The server of the next connect; port -1 means the default port.
    void setServer(const std::string& host, int port);

    // Connects (timeout in seconds, -1: 40) and sends the login frame. False
    // without a server, and when the connect failed (already reported to the
    // listeners). True at once when connected or connecting. In blocking mode
    // it then receives until the connection is cancelled or fails.
    bool connect(bool blocking, int timeout);
    // Waits up to timeoutMicros for data and handles what arrives. 15 when
    // there is no connection. While the paging gate holds reading back it
    // reads nothing (see below).
    int recv(int timeoutMicros);
    // Whether the connection saw no activity for more than seconds; true
    // before any activity. A connection whose reading is held back is active.
    bool isIdle(int seconds);
    // Sends the ping, an empty unread request; its reply gives onPong.
    void sendPing();
    // Drops the connection and reports reason to the listeners, unless it is
    // 14 (asked for by the session layer).
    void disconnect(int reason);

    // Replaces the clock; for tests. Call before the client is used.
    void setClock(Clock nowSeconds);
    // The time in which the service could have been heard: it stands still
    // from the moment the paging gate holds reading back until it admits
    // reading again or the connection drops, while what was read is
    // handled, and, once logged in, from the end of one recv until the next
    // begins or the connection drops. Any thread.
    const ListeningClock& listening() const { return mListening; }

    // ---- Items and their acknowledgements.
    // Sends one item. With a handler, the item's id is tracked before the
    // frame leaves (replacing an entry with the same id): the server's
    // acknowledgement reaches handler->handleTrack(response, context) for a
    // context of 0 or more, handleTrack(response) below 0; a one-shot entry is
    // dropped after its first acknowledgement. With a generation (see
    // generation()), only on that connection: false, nothing sent and
    // nothing tracked, once it is not the one up.
    bool sendMeta(Meta& meta, SyncTrackHandler* handler, int context, bool oneShot, std::uint64_t generation = 0);
    // The generation of the connection made last (0: none yet): read when
    // it logged in, it names that connection for sendMeta.
    std::uint64_t generation() const { return mConnection ? mConnection->generation() : 0; }
    // A roster operation addressed to tos, sent as sendMeta does.
    void sendRoster(const std::vector<JID>& tos, int operation, std::string reason, SyncTrackHandler* handler,
                    int context, bool biDirection, bool oneShot);
    // Drops every pending entry of handler; once it returns, no acknowledgement
    // reaches handler. Every tracking object calls it before it goes away.
    void removeSyncTrackHandler(SyncTrackHandler* handler);

    // ---- Event handlers. Null is ignored; add does no duplicate check,
    // remove drops every occurrence.
    void addChatHandler(ChatHandler* handler);
    void removeChatHandler(ChatHandler* handler);
    void addRosterEventHandler(RosterEventHandler* handler);
    void removeRosterEventHandler(RosterEventHandler* handler);
    void addMucEventHandler(MucEventHandler* handler);
    void removeMucEventHandler(MucEventHandler* handler);

    // ---- Group and chat-room sessions, called by MUC. Null is ignored.
    // Files muc under its group id and kind (group or chat room), replacing
    // the one of that kind filed there.
    void registerMUC(MUC* muc);
    // Removes muc's own filing only: a newer MUC of the same id stays.
    void unregisterMUC(MUC* muc);

    // Asks for the items of queue from key on. Requests from key 0 are
    // throttled to one per queue every 20 seconds, until the queue's last page
    // or a drop; continuations always go and renew the entry. The throttle
    // keeps a bounded number of queues (SyncThrottle) and logs a count of
    // those it forgets.
    void sendSyncRequest(const JID& queue, std::uint64_t key);

    // ---- Holding back what the service sends. With a gate, a next page the
    // gate does not admit is held (one per queue, in the order held; a
    // request from the start of a queue held is not sent either) until
    // resumePaging. A drop forgets what is held: the next connection syncs
    // its queues anew. The server names the queues, so what is held is
    // bounded as the throttle table is: at most kMaxHeldPages queues and
    // kMaxHeldNameBytes of their names; past either a next page is dropped
    // with a logged count, and the queue is asked for again at its next
    // notice or unread reply.
    // The service also pushes pages unasked, so once logged in recv asks the
    // gate before it reads: while the gate does not admit reading, recv reads
    // nothing and waits, up to its time, for resumePaging, a new gate or a
    // drop (it then answers 0, or 15 once the connection is gone). TCP then
    // holds the service back; acknowledgements and pongs wait unread with the
    // rest, and the listening clock (listening()) stands still, so the owner
    // does not take them for silence. What one read brought (at most
    // ConnectionTCPBase::kBufferSize bytes) is handed on whole. The login is
    // read whatever the gate says.
    // Null (the default): every next page is asked for at once and reading
    // goes on; setting null sends what is held.
    static constexpr std::size_t kMaxHeldPages = SyncThrottle::kMaxQueues;
    static constexpr std::size_t kMaxHeldNameBytes = SyncThrottle::kMaxNameBytes;
    void setPagingGate(std::shared_ptr<PagingGate> gate);
    // Asks for every next page held, in the order held, and wakes a recv the
    // gate holds back. Any thread.
    void resumePaging();

    // ---- ConnectionDataHandler, called by the transport.
    void handleReceivedData(ConnectionBase* connection, const std::string& data) override;
    void handleConnect(ConnectionBase* connection) override;
    // Drops the current connection and reports reason.
    void handleDisconnect(ConnectionBase* connection, int reason) override;
    // As handleDisconnect, unless the connection of generation was followed
    // by a newer one: the report is then stale and ignored.
    void handleDrop(ConnectionBase* connection, int reason, std::uint64_t generation) override;

    // ---- CommandHandler, called by the frame parser.
    // An acknowledgement goes to its tracked handler; a page of a queue
    // dispatches its items, then, once every handler has returned, asks for
    // the next page (which the server may take as confirming this one).
    void handleSync(SyncDL& sync) override;
    // Syncs every queue listed (stopping once not connected), answers the
    // ping (onPong once logged in) and follows a redirect.
    void handleUnread(UnreadDL& unread) override;
    // Syncs the queue named from its start.
    void handleNotice(Notice& notice) override;
    void handleProvision(Provision& reply) override;
    void handleParseError() override;
    void handleDebugText(const std::string& text) override;
    // Logs the dump as handleDebugText does, made only when a log handler
    // reads it.
    void handleFrameTrace(const LogText& dump) override;

private:
    struct TrackStruct {
        SyncTrackHandler* handler;
        int context;
        bool oneShot;  // forget the entry after its first acknowledgement
    };

    static std::unique_ptr<PayloadCompressor> createCompressor() { return nullptr; }
    static std::int64_t steadySeconds();
    std::int64_t nowSeconds();
    std::string ownName();

    // The compression value of uplink frames: the server's choice at login.
    int compression();
    void sendProvision(Provision& body, bool withCredentials);
    // Whether someone takes the client's warnings, which carry the frame traces.
    bool tracing();
    // Traces "SEND:" with the envelope's dump around the body's, held to
    // what a trace shows.
    void traceSend(MSync& envelope, const std::function<std::string()>& bodyText);
    // Traces "SEND:" with the body's dump (when traced) and writes the frame
    // (with a generation, on that connection alone: false when it is not
    // the one up); a failed send reports itself.
    bool sendFrame(MSync& envelope, BaseNode& body, const std::uint64_t* generation = nullptr);
    // Ends the connection of generation, or the current one without; false
    // when a newer connection made the report stale.
    void drop(int reason, const std::uint64_t* generation);
    bool provisioned() const { return mLoggedIn.load() != 0; }
    void notifyConnect();
    void notifyDisconnect(int reason);
    void notifyPong();
    void handleRedirect(Status& status);
    void updateActiveTime();
    void handleSyncResponse(SyncDL& response);
    // A notice that ends the session (operation 1 or 2) is obeyed only from
    // the service or the user's own address.
    void handleStatistic(int operation, const JID& from);
    // False when a handler kept nothing of the page.
    bool notifyChatEvent(std::vector<Message*>& messages);
    void notifyRosterEvent(RosterMeta* meta);
    void notifyMucEvent(MUCMeta* meta);
    bool dispatchMucResult(MUCMeta* meta);
    // Of a group and a room filed under one id, the one a result is for.
    MUC* pickMucForResult(MUC* group, MUC* room, const MUCBody& body);
    // Whether a chat batch keeps the connection active: all but a lone debug
    // command.
    static bool isActivity(const std::vector<Message*>& messages);
    // One round over list, each call guarded.
    template <class Handler, class Call>
    void forEachHandler(HandlerList<Handler>& list, const char* where, Call call);
    template <class Call>
    void notifyListeners(Call call);
    // Runs a handler call; an exception stops here and is logged. False when
    // the call threw.
    template <class Call>
    bool guarded(const char* where, Call call) noexcept;

    // Declared first so that the connection, which logs as it closes, goes
    // before it.
    LogSink mLogSink;
    std::unique_ptr<ConnectionBase> mConnection;
    std::unique_ptr<PayloadCompressor> mCompressor;

    std::mutex mConfigMutex;  // the identity, the server and the login body's compression
    JID mOwnJid;
    std::string mPassword;
    std::string mServerHost;
    int mServerPort = -1;

    std::atomic<bool> mBlocking{false};     // the mode of the last connect
    // The generation + 1 of the connection logged in; 0: none. A stale drop
    // report cannot log out a newer connection.
    std::atomic<std::uint64_t> mLoggedIn{0};
    std::atomic<std::uint64_t> mDrops{0};   // drops so far; tells a login round that it was cut off
    std::atomic<int> mDeviceId{0};
    Provision mProvision;
    Parser mParser;

    HandlerList<ConnectionListener> mListeners;
    HandlerList<ChatHandler> mChatHandlers;
    HandlerList<RosterEventHandler> mRosterHandlers;
    HandlerList<MucEventHandler> mMucHandlers;

    std::mutex mPendingMutex;  // the tracked acknowledgements and their calls under way
    std::map<std::uint64_t, TrackStruct> mPending;
    CallsUnderWay mTrackCalls;

    std::mutex mMucMutex;  // the group registry, the MUCs attached and their results under way
    // By (id, is a chat room): a group and a room of one id stand side by side.
    std::map<std::pair<std::string, bool>, MUC*> mMucRegistry;
    // Every MUC built with this client, filed or replaced, detached when the
    // client goes.
    std::map<MUC*, std::shared_ptr<MucLink>> mAttachedMucs;
    CallsUnderWay mMucCalls;

    struct HeldPage {
        JID queue;
        std::string name;  // the queue's bare JID text
        std::uint64_t key;
        std::uint64_t drops;  // the connection it was held on
    };
    // Asks for the next page of a queue, through the gate when there is one.
    void requestNextPage(const JID& queue, std::uint64_t key, std::uint64_t drops);
    // Once logged in, waits while the gate holds reading back, up to
    // timeoutMicros (below 0: without limit), which it lowers by the time
    // waited. False when the time ran out or a drop came first.
    bool awaitReading(int& timeoutMicros);
    // Wakes a recv waiting in awaitReading.
    void wakeReading();

    // The paging gate, the next pages held (emptied on every drop) and the
    // wakes of a recv held back.
    std::mutex mPagingMutex;
    std::condition_variable mReadingWoken;
    std::uint64_t mReadingWakes = 0;  // counts resumes, gates set and drops
    std::shared_ptr<PagingGate> mPagingGate;
    std::vector<HeldPage> mHeldPages;
    std::size_t mHeldNameBytes = 0;  // of the names held
    std::uint64_t mDroppedPages = 0;

    Mutex mThrottleMutex;  // the sync request throttle, emptied on every drop
    SyncThrottle mSyncThrottle;

    ListeningClock mListening;

    Mutex mActivityMutex;  // guards lastActive
    static constexpr std::int64_t kNeverActive = INT64_MIN;
    std::int64_t mLastActive = kNeverActive;
    Clock mClock;
};

} // namespace quorlin::protocol

#endif
