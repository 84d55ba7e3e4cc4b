#ifndef QUORLIN_CLIENT_TQSESSIONCONNECTION_H
#define QUORLIN_CLIENT_TQSESSIONCONNECTION_H

#include <atomic>
#include <chrono>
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
#include "foundation/TQCallGuard.h"
#include "foundation/TQSemaphoreTracker.h"
#include "foundation/TQTaskQueue.h"
#include "foundation/TQTimer.h"
#include "protocol/ChatClient.h"
#include "protocol/HandlerList.h"
#include "protocol/Handlers.h"
#include "protocol/ListeningClock.h"
#include "protocol/LogSink.h"

namespace quorlin {

// The sync connection of the user's session: connects and runs the receive
// loop, drops, reconnects after failures with a randomised back-off, pings,
// follows network changes, redirects and serving delays, lets callers wait
// for a connection, and tells the connection listeners (the application's
// and the managers') about it. The session manager owns it and keeps what a
// login is; the connection serves the session it is told of and asks its
// Owner what a session number and the login state mean now.
//
// Owns the protocol client and the two workers its work runs on: every
// report of the protocol client arrives on the first, and every notice of
// the connection is told on the second, in the order it was queued (a forced
// logout's final notice goes through here too, so it keeps its place):
//   "ConnectionTaskQueue" (one worker): connect, the receive loop, disconnect
//     and deferred logouts, one at a time. Everything the protocol client
//     reports (connect, drops, pongs, redirects, received items) arrives on
//     it, inside the receive loop.
//   "CallbackTaskQueue": every listener call; other managers post their
//     listener calls there too (callbackQueue()).
// The delayed reconnects run on the reconnect timer's own thread.
//
// Sessions. Each login and each logout starts a new session number (the
// owner's); connects, timer tasks and the events of a connection belong to
// the session that made them, and those of an ended session act on nothing.
// A new connection is committed under the session's lock (Owner), so a
// login's commit and a logout's claim see it whole. The connection holds no
// lock of its own while it calls its owner, a listener or the protocol
// client.
//
// Connects. One attempt at a time, decided on the connection worker in
// order with every close: asks for a connection made before an attempt
// begins share it and hear its outcome, one failure for all of them; after
// a failed attempt the next is the reconnect delay's, however many ask
// meanwhile (login, the application's reconnect, the network coming back
// and a redirect connect at once).
//
// Closes. The application's connection calls (reconnect, disconnect,
// forceDisconnect, the network's notices, logout) take effect in the order
// they were made, each decided in its turn on the worker: once the last has
// run, the connection is as that call says, whatever was queued before it.
// The application's close ends whatever connection stands or was on its
// way when its turn comes, and no reconnect delay's connect follows it: the
// next connect is an ask's, which connects at once. The library's own
// closes name the attempt whose connection they end and end nothing once
// another attempt replaced it: the drop of an unanswered check, a late
// failure of an older attempt, the reconnect delay's close and connect.
//
// Waits. Every wait is armed before its trigger (a ping's before it leaves,
// a connection waiter's before it reads the state), so a fast answer is
// never lost. Logout and destruction wake every waiter with a non-zero
// outcome.
//
// Health. Whether the service answers is judged here alone, on the protocol
// client's listening clock: time in which the library did not read the
// connection (reading held back for slow listeners, what was read being
// handled, the connection worker busy with other work between two reads)
// is no silence of the service. An answer found overdue makes the
// connection suspect: a ping checks it, and the check counts as unanswered
// only once kCheckAnswerMs of listening time passed since it left, so only
// once what stood before it was read and the service still said nothing.
// One check settles every answer that was overdue on the connection when it
// began; an unanswered one drops the connection (the listeners hear of it as
// a network error) and a new one is made at once. Those who send (the chat
// manager's send window) ask link() and overdue() and keep only their own
// policy: tries, deadlines, outcomes.
class TQSessionConnection : public protocol::ConnectionListener, public protocol::LogHandler {
public:
    enum ConnectState { DISCONNECTED = 0, CONNECTING = 1, CONNECTED = 2 };
    // What waitForConnection returns.
    enum class ConnectionWaitResult { CONNECTED = 0, CONNECT_FAILED = 1, WAIT_TIMEOUT = 2, LOGGED_OUT = 3 };
    // A reconnect's token request: a new token, a refusal (the user was
    // logged out), or a failure to try again later.
    enum class TokenOutcome { FETCHED, REFUSED, FAILED };

    // What the connection asks of the session it serves, and tells it.
    // Called from the connection worker, the reconnect timer or a caller's
    // thread, never under a lock of the connection.
    class Owner {
    public:
        virtual ~Owner() = default;
        virtual std::uint64_t currentSession() const = 0;
        virtual bool isCurrentSession(std::uint64_t session) const = 0;
        // A login is done (LOGGED_IN).
        virtual bool isLoggedIn() const = 0;
        // A login is under way or done (not NOT_LOGGED_IN).
        virtual bool hasLogin() const = 0;
        // The login under way or done; null while there is none.
        virtual TQLoginRef currentLogin() const = 0;
        // Under the session's lock: when session is current and its login
        // under way or done, runs commit (the new connection's state) and
        // answers true; else false.
        virtual bool admitConnection(std::uint64_t session, const std::function<void()>& commit) = 0;
        // Under the session's lock: runs step with whether a login is done,
        // and answers the current session when it is (0 otherwise).
        virtual std::uint64_t loggedInSession(const std::function<void(bool loggedIn)>& step) = 0;
        // The connection of session is up: a login waiting for it succeeds.
        virtual void connectionUp(std::uint64_t session) = 0;
        // The connection of session failed with code: a login waiting for it
        // fails with code. False when session is no longer current; else
        // loggedIn tells whether its login was done.
        virtual bool connectionFailed(std::uint64_t session, int code, bool& loggedIn) = 0;
        // A reconnect's token request for session (a refusal logs out; a new
        // token goes to the protocol client at once).
        virtual TokenOutcome refetchToken(std::uint64_t session) = 0;
        // The end of session found by the connection machinery: the
        // listeners hear code as a final notice, then the user is logged out.
        virtual void forcedLogout(int code, std::uint64_t session) = 0;
    };

    using ListeningClock = protocol::ListeningClock;
    using SteadyClock = std::chrono::steady_clock;

    // Production time limits; every one is applied through scaledMs.
    // How long checkConnection waits: as long as a login waits for its
    // connection.
    static constexpr std::int64_t kLoginWaitMs = 50000;
    // A connection whose login frame has no answer after this is given up.
    static constexpr std::int64_t kNoResponseMs = 40000;
    static constexpr std::int64_t kConnectTimeoutMs = 40000;
    // One turn of the receive loop: how long queued connection tasks wait.
    static constexpr std::int64_t kReceiveTurnMs = 1000;
    // How long a check of a suspect connection has to be answered, in
    // listening time.
    static constexpr std::int64_t kCheckAnswerMs = 5000;

    // owner must outlive this (the session manager owns it).
    TQSessionConnection(std::shared_ptr<TQConfigManager> configManager, Owner& owner);
    // Stops the workers and the timer before anything they use goes; wakes
    // every waiter (checkConnection then sees USER_NOT_LOGIN).
    ~TQSessionConnection() override;
    TQSessionConnection(const TQSessionConnection&) = delete;
    TQSessionConnection& operator=(const TQSessionConnection&) = delete;

    // ---- State (readable from any thread)

    int connectState() const { return mConnectState.load(); }
    bool isConnected() const { return connectState() == CONNECTED; }
    // Connections made so far: counted up by each connect before it shows as
    // CONNECTED or releases a waiter, so whatever is sent once the state is
    // CONNECTED goes out on connection number connectionCount().
    std::uint64_t connectionCount() const { return mConnectionCount.load(); }
    // The login of the connection being read (null once it ended).
    TQLoginRef connectionLogin() const;
    // A session ended by the connection machinery whose final notice is
    // still queued (0: none): its earlier notices are still told, in order,
    // ahead of that one.
    std::uint64_t closingSession() const { return mClosingSession.load(); }

    // ---- Waiting for the connection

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
    // Waits, at most until `until`, for a connection that is not being
    // dropped: CONNECTED at once when there is one; CONNECT_FAILED when a
    // connect failed meanwhile (the end of a connection that was up is no
    // failed connect: the wait goes on for the next one); LOGGED_OUT once
    // `login` ended (null: none is looked at) or the connection goes. With
    // ask, asks for a connection first (requestConnection).
    ConnectionWaitResult awaitConnection(bool ask, SteadyClock::time_point until, const TQLoginRef& login);
    // Before a send: true when connected; otherwise asks for a connection
    // when logged in, and waits (at most the login wait) for the outcome:
    // false with USER_NOT_LOGIN when logged out or logging out,
    // SERVER_NOT_REACHABLE when the connection failed or no outcome came.
    bool checkConnection(TQError& error);

    // ---- Whether the service answers (see the class comment)

    // Now on the listening clock, and the steady time by which it reaches
    // `when` at the earliest (a wait until then never overshoots).
    ListeningClock::time_point listeningNow() const { return mClient->listening().now(); }
    SteadyClock::time_point steadyWhen(ListeningClock::time_point when) const {
        return mClient->listening().earliestSteady(when);
    }
    // What items may go out on now.
    struct Link {
        // Connected and not being dropped: its number (connectionCount()
        // while it was up); else 0.
        std::uint64_t connection = 0;
        // The protocol client's generation of it: what is sent with it
        // (ChatClient::sendMeta) goes out on this connection or not at all.
        std::uint64_t generation = 0;
        // A check of it is under way: nothing more should go out on it
        // before the check ends.
        bool checking = false;
    };
    Link link() const;
    enum class Overdue {
        ANSWERED,  // a check that began at or after the due time was answered: the service answers
        SUSPECT,   // this call began the check: should it go unanswered, the
                   // caller's overdue answer pays for the connection's end
        CHECKING,  // a check under way will tell
        ENDED,     // the connection ended, or is being dropped
    };
    // An answer due on `connection` by `due` has not come. Sends the check's
    // ping when it begins one: call with no lock held that a connection
    // event may need.
    Overdue overdue(std::uint64_t connection, ListeningClock::time_point due);
    // True for the first caller that takes the end of `connection` upon
    // itself: one item pays for each ended connection (one an unanswered
    // check dropped was paid for by the answer that made it suspect).
    bool chargeEnd(std::uint64_t connection);
    // Told whenever what link() answers may have changed: a connection up,
    // ended or being dropped, a check answered or unanswered. Called on the
    // thread that changed it, with no lock held; it must return at once.
    class HealthWatcher {
    public:
        virtual ~HealthWatcher() = default;
        virtual void healthChanged() = 0;
    };
    void addHealthWatcher(HealthWatcher* watcher);
    // Once this returns, no call of the watcher is under way on another
    // thread.
    void removeHealthWatcher(HealthWatcher* watcher);

    // ---- The protocol client, the workers, the listeners

    // The protocol client, for the managers to send with and register their
    // handlers on. Lives as long as this.
    protocol::ChatClient& getChatClient() { return *mClient; }
    std::shared_ptr<TQTaskQueue::TQTaskQueueThread> callbackQueue() const { return mCallbackThread; }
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

    // ---- Connection

    // Posts a connect for the current session.
    void connect();
    // The application's close, in turn on the connection worker (see the
    // class comment): ends whatever connection stands or is on its way by
    // then, stops a pending reconnect delay, and fails the waits for a
    // connect that will not come.
    void disconnect();
    // The same; without async, the connection (or a connect under way) is
    // also closed at once on this thread.
    void forceDisconnect(bool async);
    void sendPing();
    // False unless connected. With wait: true once the pong came within
    // timeoutMs (scaled), false when it did not or the connection dropped.
    bool sendPing(bool wait, long timeoutMs);

    // ---- Reconnects, network, serving delays

    // When logged in: stops a pending delayed reconnect, and in its turn on
    // the connection worker closes the connection and connects again at
    // once, unless an attempt begun since the call stands or is under way.
    void reconnect();
    // When logged in and there is no connection: asks for one. Asks made
    // before a connect attempt begins share that attempt and hear its
    // outcome; none makes an attempt of its own. After a failed attempt the
    // next is the reconnect delay's: an ask made meanwhile waits for it.
    // Otherwise the ask connects at once (a pending delayed reconnect goes
    // now). Decided on the connection worker.
    void requestConnection();
    // The same to another server.
    void reconnect(const TQDNSManager::Host& host);
    // When logged in and the connection was idle for more than idleSeconds:
    // closes it and opens it again after delaySeconds. True when it acted.
    bool delayConnect(int idleSeconds, int delaySeconds);
    // 0: no network (disconnects, tells the listeners NETWORK_UNAVAILABLE,
    // schedules nothing); above 0 after none, or while not connected in its
    // turn on the connection worker: reconnects.
    void onNetworkChanged(int networkType);
    // The application's network callback when one is set and alive (and
    // does not throw), else the last type given to onNetworkChanged (1 at
    // first).
    int getNetState();
    // The next back-off delay in ms: 5-9 s for the first four attempts since
    // the last success, 5-14 s for the next five, then 15-29 s (scaled).
    int getDelayedTime();
    // Connects the reconnect delays have begun so far. Whoever asks for a
    // connect meanwhile, a count that moved on since a moment tells that a
    // reconnect delay ran out after it: a send that paid a try for a failed
    // connect or an ended connection pays for the next failed connect only
    // at a later count, so its tries span the delays.
    std::uint64_t delayedConnects() const { return mDelayedConnects.load(); }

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
    // The session's own steps: its login, logout and forced logout drive
    // the connection through these.
    friend class TQSessionManager;

    using Clock = std::chrono::steady_clock;

    // Posts a connect that acts only while session is the current one.
    void connectFor(std::uint64_t session);
    // The connect of the reconnect delay armed with ticket: acts only while
    // that arming is the last (no cancel, no attempt begun since) and there
    // is no connection, so one that an ask made meanwhile is not closed.
    void connectAfterDelay(std::uint64_t session, std::uint64_t ticket);
    // After a disconnect while logged in: reconnects after the next back-off
    // delay, first to the next sync host or with a new token when asked.
    void scheduleReconnect(std::uint64_t session, bool newServer, bool newToken);
    // Releases the connection waiters at once and tells the listeners on the
    // callback thread, while session is the current one. A final notice
    // (the session ends with it) reaches them even after the logout it
    // precedes, and so do the notices queued ahead of it.
    void notifyConnectionListeners(std::uint64_t session, int code, bool final = false);
    // Releases every waitForConnection caller with the outcome (CONNECTED,
    // CONNECT_FAILED or LOGGED_OUT).
    void cancelConnectionWait(ConnectionWaitResult outcome);
    // The connection that was up ended: waitForConnection callers get
    // CONNECT_FAILED, awaitConnection callers wait on for the next connect.
    void endConnectionWait();
    // The back-off starts over: the next delay is a first attempt's.
    void resetBackOff() { mAttempt = -1; }
    // The protocol client connects to host from now on.
    void useServer(const TQDNSManager::Host& host);
    // Nothing of the user stays with the protocol client: a connect before
    // the next login's credential is in place has no server. The back-off
    // starts over.
    void forgetUser();
    // A logout's part: wakes the pings and the connection waits, stops the
    // reconnects and closes the connection.
    void closeForLogout();
    // The application's own logout: nothing of the ended session is told
    // from here on but a final notice already queued.
    void forgetClosingSession() { mClosingSession = 0; }
    // Returns once no listener call runs on another thread.
    void waitForListenerCalls() { mListeners.waitForCalls(); }
    // The logout hook: stops the receive loop and the reconnect timer.
    void stopForLogout();
    // Stops a pending delayed reconnect, and its connect if already posted.
    void cancelReconnect();
    // Adds to the connection queue; false once it is gone.
    bool post(std::function<void()> task);

    void doConnect(std::uint64_t session);
    void startReceive(std::uint64_t turn);
    // Ends the receive loop and closes the connection (reason 14, not
    // reported back).
    void stopReceive();
    // Ends the receive loop only: for a connection already dropped.
    void endReceiveLoop();
    // Ends the receive loop, closes the connection and shows it DISCONNECTED,
    // on this thread.
    void closeNow();
    // The current session when its login is done, else 0: one read under
    // the session's lock.
    std::uint64_t loggedInSession();
    // A connection that cannot log in (silent, or gone without a report):
    // reconnects later when logged in, else fails the login with
    // SERVER_NOT_REACHABLE.
    void giveUpConnection(std::uint64_t session);
    // Stops a pending delayed reconnect and posts reconnectInTurn.
    void reconnectNow(std::uint64_t session);
    // On the worker, for a reconnect asked for when `seen` attempts had
    // begun: closes the connection and connects again for session, in one
    // step, unless an attempt begun since stands or is under way (it answers
    // the reconnect).
    void reconnectInTurn(std::uint64_t session, std::uint64_t seen);
    // The application's close of the connection, in its turn on the worker
    // (see disconnect); session: the current one when it was asked for.
    void closeForApplication(std::uint64_t session);
    // The library's own close, posted: ends the connection of the attempt
    // begun last by the call, and nothing once another attempt replaced it.
    void closeAttemptLater();
    void followServer(std::uint64_t session, const TQDNSManager::Host& host);
    void doReconnect(std::uint64_t session, bool newToken, std::uint64_t ticket);
    // A step of a reconnect delay, given the delay's ticket.
    using DelayedStep = std::function<void(std::uint64_t ticket)>;
    // Closes the connection and runs step on the reconnect timer after
    // delayMs (below 1: the next back-off delay). The step runs only for
    // session, while this arming is the last, and not while the network is
    // away.
    void delayReconnect(std::uint64_t session, DelayedStep step, int delayMs);
    // The listeners' part of notifyConnectionListeners alone: the
    // connection waits go on.
    void tellConnectionListeners(std::uint64_t session, int code, bool final);
    ConnectionWaitResult waitOn(TQSemaphoreTracker::Ticket& ticket, std::int64_t timeoutMs);

    // ---- Health (TQSessionConnectionHealth.cpp)
    // The connection numbered `connection` left its check unanswered: it is
    // dropped as broken (the listeners hear onDisconnect, as for a network
    // error) and a new one is made at once, whose outcome is the next one
    // the connection waits get. Nothing when another connection replaced it
    // meanwhile or the session ended.
    void dropConnection(std::uint64_t connection);
    // Drops the connection of a check unanswered by now; forgets the check
    // of a connection that ended. No lock held.
    void reviewCheck();
    // A pong came: it answers the check under way.
    void checkAnswered();
    void tellHealthWatcher();

    std::shared_ptr<TQConfigManager> mConfigManager;
    Owner& mOwner;

    std::atomic<int> mConnectState{DISCONNECTED};
    std::atomic<std::uint64_t> mConnectionCount{0};
    // The protocol client's generation of the connection counted last;
    // changed with the count, under mHealthMutex.
    std::atomic<std::uint64_t> mConnectionGeneration{0};
    // The session of the connect that made the current connection.
    std::atomic<std::uint64_t> mConnectionSession{0};
    // See closingSession().
    std::atomic<std::uint64_t> mClosingSession{0};
    std::atomic<int> mAttempt{-1};
    // Connect attempts begun (each doConnect that acts), counted on the
    // worker: a close or reconnect names the attempt whose connection it
    // ends, an ask the attempts it saw.
    std::atomic<std::uint64_t> mAttemptsBegun{0};
    // The attempt begun last failed: asks wait for the reconnect delay's.
    std::atomic<bool> mAttemptFailed{false};
    // The application's close was the last word on the worker: no reconnect
    // delay's connect acts until an attempt begins.
    std::atomic<bool> mClosedByApplication{false};
    // See delayedConnects().
    std::atomic<std::uint64_t> mDelayedConnects{0};
    // 1 + the attempts seen by the ask whose decision is queued (0: none).
    std::atomic<std::uint64_t> mAskQueued{0};
    // Counts each arming and cancel of the reconnect timer: a delay's step
    // and its connect act only while their arming is the last.
    std::atomic<std::uint64_t> mReconnectTicket{0};
    std::atomic<int> mLastNetworkType{1};
    std::atomic<bool> mReceiving{false};
    // Each receive loop started has its own turn number; a turn posted by an
    // ended loop does nothing.
    std::atomic<std::uint64_t> mReceiveTurn{0};
    std::atomic<Clock::rep> mConnectStart{0};
    std::atomic<std::uint64_t> mWaiterKeys{0};
    // The pong round queued for the connection listeners (0: none; rounds
    // are numbered by mPongRounds), and the session of the latest pong it
    // tells.
    std::atomic<std::uint64_t> mPongRoundQueued{0};
    std::atomic<std::uint64_t> mPongRounds{0};
    std::atomic<std::uint64_t> mPongSession{0};

    // The blocking calls under way (a wait, a ping): the destructor wakes
    // those and waits for them to return.
    TQCallGuard mCalls;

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

    // What the checks found (see the class comment): the connection under
    // check and when its ping left; the last one that answered a check and
    // when that check began; the one an unanswered check is dropping; the
    // last ended connection an item paid for.
    mutable std::mutex mHealthMutex;
    std::uint64_t mCheckedConnection = 0;
    ListeningClock::time_point mCheckBegan;
    std::uint64_t mAnsweredConnection = 0;
    ListeningClock::time_point mAnsweredCheckBegan;
    std::uint64_t mDroppingConnection = 0;
    std::uint64_t mChargedConnection = 0;
    protocol::HandlerList<HealthWatcher> mHealthWatchers;
};

}  // namespace quorlin

#endif
