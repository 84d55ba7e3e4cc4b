#ifndef QUORLIN_PROTOCOL_CHATCLIENT_H
#define QUORLIN_PROTOCOL_CHATCLIENT_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/Connection.h"
#include "protocol/Handlers.h"
#include "protocol/JID.h"
#include "protocol/LogSink.h"
#include "protocol/MSync.h"
#include "protocol/Mutex.h"
#include "protocol/Parser.h"
#include "protocol/SyncNodes.h"

namespace quorlin::protocol {

// The protocol client of the sync connection: logs in on it, keeps it alive
// with pings, follows redirects and reports every drop to its connection
// listeners.
//
// Threads: connect, recv and the handling of everything received run on one
// thread at a time (the session layer's connection worker), since the frame
// parser has no lock of its own. sendPing and disconnect may be called from
// any thread. Listener calls are made with the handler lock held, on the
// thread that caused them: the receiving thread, or a sender whose send
// failed.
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
    // there is no connection.
    int recv(int timeoutMicros);
    // Whether the connection saw no activity for more than seconds; true
    // before any activity.
    bool isIdle(int seconds);
    // Sends the ping, an empty unread request; its reply gives onPong.
    void sendPing();
    // Drops the connection and reports reason to the listeners, unless it is
    // 14 (asked for by the session layer).
    void disconnect(int reason);

    // Replaces the clock; for tests. Call before the client is used.
    void setClock(Clock nowSeconds);

    // ---- ConnectionDataHandler, called by the transport.
    void handleReceivedData(ConnectionBase* connection, const std::string& data) override;
    void handleConnect(ConnectionBase* connection) override;
    void handleDisconnect(ConnectionBase* connection, int reason) override;

    // ---- CommandHandler, called by the frame parser.
    // Not handled yet: sync replies and notices are taken up by the sync part.
    void handleSync(SyncDL& sync) override;
    // Answers the ping (onPong once logged in) and follows a redirect. The
    // queues it lists are not synced yet: that comes with the sync part.
    void handleUnread(UnreadDL& unread) override;
    void handleNotice(Notice& notice) override;
    void handleProvision(Provision& reply) override;
    void handleParseError() override;
    void handleDebugText(const std::string& text) override;

private:
    static std::unique_ptr<PayloadCompressor> createCompressor() { return nullptr; }
    static std::int64_t steadySeconds();

    // The compression value of uplink frames: the server's choice at login.
    int compression();
    void sendProvision(Provision& body, bool withCredentials);
    // Traces "SEND:" with the body's dump and writes the frame; a failed send
    // reports itself.
    void sendFrame(MSync& envelope, const std::string& bodyText);
    void notifyConnect();
    void notifyDisconnect(int reason);
    void notifyPong();
    void handleRedirect(Status& status);
    void updateActiveTime();
    template <class Call>
    void notifyListeners(Call call);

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
    std::atomic<bool> mProvisioned{false};  // logged in on the current connection
    std::atomic<std::uint64_t> mDrops{0};   // drops so far; tells a login round that it was cut off
    std::atomic<int> mDeviceId{0};
    Provision mProvision;
    Parser mParser;

    Mutex mHandlerMutex;  // every listener round and the listener list
    std::vector<ConnectionListener*> mListeners;

    Mutex mThrottleMutex;  // the sync request throttle, emptied on every drop
    std::map<std::string, std::int64_t> mSyncRequestTimes;

    Mutex mActivityMutex;  // guards lastActive
    static constexpr std::int64_t kNeverActive = INT64_MIN;
    std::int64_t mLastActive = kNeverActive;
    Clock mClock;
};

} // namespace quorlin::protocol

#endif
