#ifndef QUORLIN_CLIENT_TQSESSIONMANAGER_H
#define QUORLIN_CLIENT_TQSESSIONMANAGER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "TQConnectionListener.h"
#include "TQError.h"
#include "client/TQConfigManager.h"
#include "client/TQConnectionListenerSet.h"
#include "client/TQDNSManager.h"
#include "client/TQLogin.h"
#include "client/TQManagerBase.h"
#include "foundation/TQCallGuard.h"
#include "foundation/TQSemaphoreTracker.h"
#include "foundation/TQTaskQueue.h"
#include "foundation/TQTimer.h"
#include "protocol/ChatClient.h"
#include "protocol/Handlers.h"
#include "protocol/LogSink.h"

namespace quorlin {

// The user's session with the service: logs a user in over the sync
// connection, keeps the connection alive, reconnects after failures with a
// randomised back-off, logs the user out, and tells the connection listeners
// (the application's and the managers') about it. Also creates accounts over
// REST. Owns the protocol client and the two workers its work runs on:
//   "ConnectionTaskQueue" (one worker): connect, the receive loop, disconnect
//     and deferred logouts, one at a time. Everything the protocol client
//     reports (connect, drops, pongs, redirects, received items) arrives on
//     it, inside the receive loop.
//   "CallbackTaskQueue": every listener call; other managers post their
//     listener calls there too (callbackQueue()).
// The delayed reconnects run on the reconnect timer's own thread.
//
// Locks. The session mutex guards state changes only (the login claim and
// its commit, logout's claim, the current user): it is never held across a
// REST call, a wait, a listener call or the cancelling of the reconnect
// timer. The client facade serialises login and logout. Each login and each
// logout starts a new session number; connects, timer tasks and the events
// of a connection belong to the session that made them, and those of an
// ended session act on nothing.
//
// Waits. Every wait is armed before its trigger (the login's before its
// connect is posted, a ping's before it leaves, a connection waiter's before
// it reads the state), so a fast answer is never lost. Logout and
// destruction wake every waiter with a non-zero outcome.
class TQSessionManager : public protocol::ConnectionListener, public protocol::LogHandler, public TQManagerBase {
public:
    enum ConnectState { DISCONNECTED = 0, CONNECTING = 1, CONNECTED = 2 };
    enum LoginState { NOT_LOGGED_IN = 0, LOGGING_IN = 1, LOGGED_IN = 2 };
    // What waitForConnection returns.
    enum class ConnectionWaitResult { CONNECTED = 0, CONNECT_FAILED = 1, WAIT_TIMEOUT = 2, LOGGED_OUT = 3 };

    // Production time limits; every one is applied through scaledMs.
    static constexpr std::int64_t kLoginWaitMs = 50000;
    // A connection whose login frame has no answer after this is given up.
    static constexpr std::int64_t kNoResponseMs = 40000;
    static constexpr std::int64_t kConnectTimeoutMs = 40000;
    // One turn of the receive loop: how long queued connection tasks wait.
    static constexpr std::int64_t kReceiveTurnMs = 1000;

    explicit TQSessionManager(std::shared_ptr<TQConfigManager> configManager);
    // Stops the workers and the timer before anything they use goes; wakes
    // every waiter (a login and checkConnection then see USER_NOT_LOGIN).
    ~TQSessionManager() override;
    TQSessionManager(const TQSessionManager&) = delete;
    TQSessionManager& operator=(const TQSessionManager&) = delete;

    // ---- Login, logout, accounts

    // The user name arrives lower-cased and trimmed. NO_ERROR on success
    // (also for the user already logged in, without sending anything);
    // INVALID_APP_KEY, INVALID_USER_NAME, INVALID_PASSWORD for bad input;
    // USER_ALREADY_LOGIN when another user is logged in; the server list's
    // and the token's codes; then the connection's outcome: SERVER_TIMEOUT
    // after the login wait, or the disconnect code (SERVER_NOT_REACHABLE
    // when refused or silent, USER_AUTHENTICATION_FAILED when the token is
    // refused); USER_NOT_LOGIN when a logout ended the login. Blocks up to
    // the login wait after its REST calls.
    std::shared_ptr<TQError> login(const std::string& user, const std::string& password);
    // Login with the stored credentials: no server list, no token request;
    // the user counts as logged in at once and the reconnects keep trying.
    // Returns NO_ERROR whatever happens to the connection.
    std::shared_ptr<TQError> autoLogin(const std::string& user, const std::string& password);
    std::shared_ptr<TQError> login(const std::string& user, const std::string& password, bool isAutoLogin);
    // Ends the session: cancels a login in progress (USER_NOT_LOGIN), stops
    // reconnects, closes the connection, forgets the credentials and
    // releases every waiter. Once it returns no listener call of the session
    // starts, and none runs on another thread. A listener may call it from
    // its own call.
    void logout();
    // POST <rest>/users: NO_ERROR, INVALID_USER_NAME, USER_ALREADY_EXIST,
    // USER_ILLEGAL_ARGUMENT, USER_REG_FAILED, SERVER_NOT_REACHABLE or
    // SERVER_SERVING_DISABLED. Needs no login and takes no session lock.
    std::shared_ptr<TQError> createAccount(const std::string& user, const std::string& password);
    // The code of a refused account request, from the answer's "error" text:
    // USER_ILLEGAL_ARGUMENT for "illegal_argument", USER_ALREADY_EXIST for
    // "duplicate_unique_property_exists", else USER_REG_FAILED (an answer
    // that is no JSON included).
    static int accountRefusalCode(const std::string& body);

    // ---- State (readable from any thread)

    int connectState() const { return mConnectState.load(); }
    int loginState() const { return mLoginState.load(); }
    bool isConnected() const { return connectState() == CONNECTED; }
    // Connections made so far: counted up by each connect before it shows as
    // CONNECTED or releases a waiter, so whatever is sent once the state is
    // CONNECTED goes out on connection number connectionCount().
    std::uint64_t connectionCount() const { return mConnectionCount.load(); }
    bool isLoggedIn() const { return loginState() == LOGGED_IN; }
    // The login under way or done, until its logout begins (or it fails);
    // null while there is none. Work of the login carries it (TQLogin).
    TQLoginRef currentLogin() const;
    // The same, but only once the login is done (LOGGED_IN): what a
    // manager's operation takes as the login it belongs to.
    TQLoginRef loggedInLogin() const;
    // Whether the session is still the current one: each login and each
    // logout starts a new one, so work queued for a login can tell it ended.
    bool isCurrentSession(std::uint64_t session) const { return sessionIs(session); }
    // Whether what was queued on the callback thread for the session may
    // still be told: while it is current; after the connection machinery
    // ended it, until its final notice has been told, as the notices queued
    // ahead of that one are, unless another login began meanwhile.
    bool isSessionTold(std::uint64_t session) const {
        return sessionIs(session) || (mClosingSession.load() == session && loginState() == NOT_LOGGED_IN);
    }
    // isSessionTold for the session the login was made under.
    bool isLoginTold(const TQLoginRef& login) const { return login && isSessionTold(login->id()); }
    // The session of the connection being read: what the handlers on the
    // connection worker receive belongs to it.
    std::uint64_t connectionSession() const { return mConnectionSession.load(); }
    // The login of the connection being read (null once it ended).
    TQLoginRef connectionLogin() const;
    // The user of the login in progress or done (kept, like the
    // credentials, after a login whose connection failed); "" after a logout
    // or a login refused before its connect.
    std::string currentUser() const;

    // Waits for the next connection outcome (seconds below 1: no limit).
    ConnectionWaitResult waitForConnection(int seconds);
    // The same in two steps, for a caller that reads the state or asks for a
    // reconnect in between: the ticket is armed before it does, so an
    // outcome that comes meanwhile is kept for the wait.
    TQSemaphoreTracker::Ticket expectConnection();
    ConnectionWaitResult waitForConnection(TQSemaphoreTracker::Ticket& ticket, int seconds);
    // The same with a limit in milliseconds, applied as it stands (already
    // scaled; below 1: no limit).
    ConnectionWaitResult waitForConnectionMs(TQSemaphoreTracker::Ticket& ticket, std::int64_t timeoutMs);
    // Outcomes told to the connection waiters so far (connected, failed,
    // logged out), each counted once every waiter armed before it has it: a
    // wait armed after the count moved is not woken by the outcome counted.
    std::uint64_t connectionOutcomes() const { return mConnectionOutcomes.load(); }
    // Before a send: true when connected; otherwise reconnects when logged in
    // and disconnected, and waits (at most the login wait) for the outcome:
    // false with USER_NOT_LOGIN when logged out or logging out,
    // SERVER_NOT_REACHABLE when the connection failed or no outcome came.
    bool checkConnection(TQError& error);

    // The protocol client, for the managers to send with and register their
    // handlers on. Lives as long as this.
    protocol::ChatClient& getChatClient() { return *mClient; }
    std::shared_ptr<TQTaskQueue::TQTaskQueueThread> callbackQueue() const { return mCallbackThread; }

    void onLogin() override {}
    // Stops the receive loop and the reconnect timer.
    void onLogout() override;

    // ---- Connection

    // Posts a connect for the current session.
    void connect();
    // Closes the connection on the connection worker unless disconnected.
    void disconnect();
    // Closes the connection: posted (async) or at once on this thread.
    void forceDisconnect(bool async);
    void sendPing();
    // False unless connected. With wait: true once the pong came within
    // timeoutMs (scaled), false when it did not or the connection dropped.
    bool sendPing(bool wait, long timeoutMs);
    // The presence report after a login: the own login time and chatTimeMs.
    void setPresence(int chatTimeMs);
    // Not owned; added once. Removal waits for the listener's calls under way
    // on other threads.
    void addConnectionListener(TQConnectionListener* listener);
    void removeConnectionListener(TQConnectionListener* listener);
    // Drops the queued listener calls and connection tasks (each worker ends
    // its running task first).
    void clearTasks();
    // Runs task on the connection worker, behind what is queued there: from
    // a handler of received frames, once the frames read with them have been
    // handled. False when the worker has gone.
    bool postToConnectionWorker(std::function<void()> task);
    // The connection numbered `connection` (connectionCount() while it was
    // up) stopped answering: it is dropped as broken (the listeners hear
    // onDisconnect, as for a network error) and a new one is made at once,
    // whose outcome is the next one the connection waits get. Nothing when
    // another connection replaced it meanwhile or the session ended.
    void dropConnection(std::uint64_t connection);

    // ---- Reconnects, network, serving

    // When logged in: stops a pending delayed reconnect, closes the
    // connection and connects again at once.
    void reconnect();
    // The same to another server.
    void reconnect(const TQDNSManager::Host& host);
    // When logged in and the connection was idle for more than idleSeconds:
    // closes it and opens it again after delaySeconds. True when it acted.
    bool delayConnect(int idleSeconds, int delaySeconds);
    // When logged in: tells the listeners SERVER_SERVING_DISABLED and logs
    // out.
    void disableServing();
    // 0: no network (disconnects, tells the listeners NETWORK_UNAVAILABLE,
    // schedules nothing); above 0 after none, or while not connected:
    // reconnects.
    virtual void onNetworkChanged(int networkType);
    // The application's network callback when one is set and alive (and
    // does not throw), else the last type given to onNetworkChanged (1 at
    // first).
    int getNetState();
    // The next back-off delay in ms: 5-9 s for the first four attempts since
    // the last success, 5-14 s for the next five, then 15-29 s (scaled).
    int getDelayedTime();

    // ---- protocol::ConnectionListener, called by the protocol client
    void onConnect() override;
    void onDisConnect(int reason) override;
    bool onQuery(int query) override;
    void onPong() override;
    void onRedirect(const std::string& host, int port) override;

    // ---- protocol::LogHandler: the protocol's lines, credential redacted.
    void handleLog(int level, int area, const std::string& text) override;
    // The same line, but the text (a frame's dump) is made and redacted on
    // the logger's writer, when the line is written; never when the logger
    // drops the line.
    void handleLogText(int level, int area, const protocol::LogText& text) override;

    // The disconnect code of a protocol reason.
    static int disconnectCode(int reason);

private:
    using Clock = std::chrono::steady_clock;
    enum class TokenOutcome { FETCHED, REFUSED, FAILED };

    bool sessionIs(std::uint64_t session) const { return mSession.load() == session; }
    // Adds to the connection queue; false once it is gone.
    bool post(std::function<void()> task);
    // Posts a connect that acts only while session is the current one.
    void connectFor(std::uint64_t session);
    void doConnect(std::uint64_t session);
    void startReceive(std::uint64_t turn);
    // Ends the receive loop and closes the connection (reason 14, not
    // reported back).
    void stopReceive();
    // Ends the receive loop only: for a connection already dropped.
    void endReceiveLoop();
    // A connection that cannot log in (silent, or gone without a report):
    // reconnects later when logged in, else fails the login with
    // SERVER_NOT_REACHABLE.
    void giveUpConnection(std::uint64_t session);
    // The login's failure before its connect: undoes the claim of session.
    void rollbackLogin(std::uint64_t session);
    // Ends the current login, if any (under mSessionMutex).
    void endLoginLocked();
    // The end of session found by the connection machinery: tells the
    // listeners code (a final notice), then logs out without waiting for them.
    void forcedLogout(int code, std::uint64_t session);
    // logout's work, for session (0: whichever is current). The
    // application's own logout waits for listener calls under way.
    void endSession(std::uint64_t session, bool waitForListeners);
    // Hands the protocol client the own address and "$t$" + token.
    void giveCredential(const std::string& user, const std::string& token);
    // Stops a pending delayed reconnect, closes the connection and connects
    // again for session.
    void reconnectNow(std::uint64_t session);
    void followServer(std::uint64_t session, const TQDNSManager::Host& host);

    void scheduleReconnect(std::uint64_t session, bool newServer, bool newToken);
    void doReconnect(std::uint64_t session, bool newToken);
    // Closes the connection and runs task on the reconnect timer after
    // delayMs (below 1: the next back-off delay). The task runs only for
    // session, and not while the network is away.
    void delayReconnect(std::uint64_t session, std::function<void()> task, int delayMs);
    // A reconnect's token request. A refusal (USER_AUTHENTICATION_FAILED,
    // USER_NOT_FOUND) logs the user out; a new token goes to the protocol
    // client at once.
    TokenOutcome refetchToken(std::uint64_t session);

    // Releases the connection waiters at once and tells the listeners on the
    // callback thread, while session is the current one. A final notice
    // (the session ends with it) reaches them even after the logout it
    // precedes, and so do the notices queued ahead of it.
    void notifyConnectionListeners(std::uint64_t session, int code, bool final = false);
    // The listeners' part of it alone: the connection waits go on.
    void tellConnectionListeners(std::uint64_t session, int code, bool final);
    // Releases every waitForConnection caller with the outcome (CONNECTED,
    // CONNECT_FAILED or LOGGED_OUT).
    void cancelConnectionWait(ConnectionWaitResult outcome);
    ConnectionWaitResult waitOn(TQSemaphoreTracker::Ticket& ticket, std::int64_t timeoutMs);

    std::shared_ptr<TQConfigManager> mConfigManager;

    mutable std::mutex mSessionMutex;  // see the class comment
    std::string mCurrentUser;
    // The current login (under mSessionMutex); null while there is none.
    std::shared_ptr<TQLogin> mLogin;
    std::atomic<std::uint64_t> mSession{0};
    // A session ended by the connection machinery whose final notice is
    // still queued (0: none): its earlier notices are still told, in order,
    // ahead of that one.
    std::atomic<std::uint64_t> mClosingSession{0};
    std::atomic<int> mLoginState{NOT_LOGGED_IN};
    std::atomic<int> mConnectState{DISCONNECTED};
    std::atomic<std::uint64_t> mConnectionCount{0};
    // The session of the connect that made the current connection.
    std::atomic<std::uint64_t> mConnectionSession{0};
    std::atomic<int> mAttempt{-1};
    std::atomic<int> mLastNetworkType{1};
    std::atomic<int> mOwnLoginTime{0};
    std::atomic<bool> mReceiving{false};
    // Each receive loop started has its own turn number; a turn posted by an
    // ended loop does nothing.
    std::atomic<std::uint64_t> mReceiveTurn{0};
    std::atomic<Clock::rep> mConnectStart{0};
    std::atomic<std::uint64_t> mWaiterKeys{0};
    std::atomic<std::uint64_t> mConnectionOutcomes{0};  // see connectionOutcomes()
    // The pong round queued for the connection listeners (0: none; rounds
    // are numbered by mPongRounds), and the session of the latest pong it
    // tells.
    std::atomic<std::uint64_t> mPongRoundQueued{0};
    std::atomic<std::uint64_t> mPongRounds{0};
    std::atomic<std::uint64_t> mPongSession{0};

    // The blocking calls under way (a login, a wait, a ping): the
    // destructor wakes those and waits for them to return.
    TQCallGuard mCalls;

    std::shared_ptr<TQSemaphoreTracker> mLoginWaiter;
    std::shared_ptr<TQSemaphoreTracker> mPingWaiter;
    // The waitForConnection callers, each under a key of its own.
    std::shared_ptr<TQSemaphoreTracker> mConnectionWaiters;

    TQConnectionListenerSet mListeners;

    std::mutex mQueueMutex;  // guards the connection queue pointer
    std::shared_ptr<TQTaskQueue> mConnectionQueue;
    std::shared_ptr<TQTaskQueue::TQTaskQueueThread> mCallbackThread;
    std::unique_ptr<protocol::ChatClient> mClient;
    // Made stopped, armed by each delayed reconnect.
    std::unique_ptr<TQTimer> mReconnectTimer;
};

}  // namespace quorlin

#endif
