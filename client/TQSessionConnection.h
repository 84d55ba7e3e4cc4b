#ifndef QUORLIN_CLIENT_TQSESSIONCONNECTION_H
#define QUORLIN_CLIENT_TQSESSIONCONNECTION_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TQConnectionListener.h"
#include "TQError.h"
#include "client/TQConfigManager.h"
#include "client/TQConnectionMachine.h"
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
// login is, and tells it of each login's steps.
//
// Owns the protocol client and the two workers its work runs on:
//   "ConnectionTaskQueue" (one worker): the connection's decisions, the
//     connect, the receive loop. Everything the protocol client reports
//     arrives on it, inside the receive loop, or is posted to it.
//   "CallbackTaskQueue": every listener call; other managers post their
//     listener calls there too (callbackQueue()).
// The reconnect delay runs on the reconnect timer's own thread, and posts
// its end to the worker.
//
// Decisions. What the connection does is decided on the worker alone, by
// one table (client/TQConnectionMachine.h): the application's calls, the
// session's steps, the asks for a connection, the protocol client's
// reports, the delay's end and an unanswered check are events, taken in the
// order they happened; decideConnection gives the next state and the
// actions, which the worker carries out (this class is their driver). No
// decision reads a state on a caller's thread: a caller that waits arms its
// wait first, then posts its event, and that event's place in the order says
// what answers it. What other threads read (connectState(), link(), the
// counts) are copies the worker writes after each decision, before its
// actions. forceDisconnect and logout may cut a connect or a read short at
// once on the caller's thread; what follows is decided on the worker.
//
// Waits. Every wait is armed before its trigger (a ping's before it leaves,
// a connection wait before its event is posted), so a fast answer is never
// lost. Logout and destruction wake every waiter with a non-zero outcome.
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
        virtual bool isCurrentSession(std::uint64_t session) const = 0;
        // A login is done (LOGGED_IN).
        virtual bool isLoggedIn() const = 0;
        // A login is under way or done (not NOT_LOGGED_IN).
        virtual bool hasLogin() const = 0;
        // The login under way or done; null while there is none.
        virtual TQLoginRef currentLogin() const = 0;
        // The own address and the credential ("$t$" and the token) a connect
        // of session logs in with; false once session is not the current
        // one.
        virtual bool credentialOf(std::uint64_t session, protocol::JID& me, std::string& credential) const = 0;
        // The connection of session is up: a login waiting for it succeeds.
        virtual void connectionUp(std::uint64_t session) = 0;
        // The connection of session failed with code: a login waiting for it
        // fails with code.
        virtual void connectionFailed(std::uint64_t session, int code) = 0;
        // A reconnect's token request for session (a refusal logs out; a new
        // token is what its next connect logs in with).
        virtual TokenOutcome refetchToken(std::uint64_t session) = 0;
        // The end of session found by the connection machinery: the
        // listeners hear code as a final notice, then the user is logged out.
        // waitsAnswered: the connection's decisions ended the login and
        // answered its waits already (the service ended it).
        virtual void forcedLogout(int code, std::uint64_t session, bool waitsAnswered) = 0;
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

    // ---- State (readable from any thread): copies the worker writes after
    // each decision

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
    // Waits, at most until `until`, for a connection that is not being
    // dropped: CONNECTED at once when there is one and no application call
    // is still to be decided; CONNECT_FAILED when the connect it waited for
    // failed or will not come (the end of a connection that was up is no
    // failed connect: the wait goes on for the next one); LOGGED_OUT once
    // `login` ended (null: none is looked at) or the connection goes. With
    // ask, asks for a connect: made after a close, it connects at once; made
    // while an attempt is on its way, it shares it; after a failed attempt it
    // waits for the reconnect delay's.
    ConnectionWaitResult awaitConnection(bool ask, SteadyClock::time_point until, const TQLoginRef& login);
    // Before a send: true when connected; otherwise asks for a connection
    // (as awaitConnection does) and waits, at most the login wait, for the
    // outcome: false with USER_NOT_LOGIN when logged out or logging out,
    // SERVER_NOT_REACHABLE when the connection failed or no outcome came.
    bool checkConnection(TQError& error);
    // Asks for a connection without waiting for it: as an ask of
    // awaitConnection, decided in its turn.
    void requestConnection();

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

    // ---- The application's connection calls, decided on the worker in the
    // order they were made: once the last has run, the connection is as that
    // call says, whatever was queued before it.

    // Ends whatever connection stands or is on its way when its turn comes,
    // stops a pending reconnect delay, and fails the waits made before it
    // for a connect that will not come. The next ask connects at once.
    void disconnect();
    // The same; without async, a connect or a read under way is also cut
    // short at once on this thread.
    void forceDisconnect(bool async);
    // When logged in: closes the connection and connects again at once,
    // unless an attempt begun since the call stands, is on its way or was
    // refused (calls made together share one connect).
    void reconnect();
    // The same to another server.
    void reconnect(const TQDNSManager::Host& host);
    // 0: no network (disconnects, tells the listeners NETWORK_UNAVAILABLE,
    // arms no reconnect delay; a login on its way still logs in, and its
    // connection then closes); above 0 after none: connects unless an
    // attempt begun since the call is on its way or up; above 0 while not
    // connected: reconnects as reconnect() does.
    void onNetworkChanged(int networkType);
    // The application's network callback when one is set and alive (and
    // does not throw), else the last type given to onNetworkChanged (1 at
    // first; 1 again once a connection begun after a 0 came up), once that
    // call was decided in its turn.
    int getNetState();

    void sendPing();
    // False unless connected. With wait: true once the pong came within
    // timeoutMs (scaled), false when it did not or the connection dropped.
    bool sendPing(bool wait, long timeoutMs);

    // ---- Reconnect delays, serving delays

    // When logged in and the connection was idle for more than idleSeconds:
    // closes it and opens it again after delaySeconds. True when it asked
    // for that.
    bool delayConnect(int idleSeconds, int delaySeconds);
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
    using Event = TQConnectionEvent;
    using Action = TQConnectionAction;

    // ---- The session's steps, each posted as an event in its turn.
    // A login was claimed (under the session's lock): asks and checks made
    // from now on wait for its connection.
    void beginLogin(std::uint64_t session);
    // Its credential and server are in place: connect (an auto-login counts
    // as logged in from now on).
    void connectFor(std::uint64_t session, bool autoLogin);
    // It failed or was rolled back: the waits for its connection fail.
    void loginFailed(std::uint64_t session);
    // A logout claimed session (under the session's lock): posts its end,
    // and answers what closeForLogout needs.
    std::uint64_t endLogin(std::uint64_t session);
    // The logout's part on its own thread, once the claim is made: wakes
    // every wait and cuts the connection short (`seen`: what endLogin
    // answered), so that it returns promptly whatever the worker is doing.
    void closeForLogout(std::uint64_t seen);

    // The final notice of a session the connection machinery ends: releases
    // the connection waiters at once (with releaseWaits), and the listeners
    // hear it on the callback thread even after the logout it precedes, as
    // they do the notices queued ahead of it.
    void notifyFinal(std::uint64_t session, int code, bool releaseWaits);
    // The back-off starts over: the next delay is a first attempt's.
    void resetBackOff() { mAttempt = -1; }
    // The protocol client connects to host from now on.
    void useServer(const TQDNSManager::Host& host);
    // Nothing of the user stays with the protocol client: a connect before
    // the next login's credential is in place has no server. The back-off
    // starts over.
    void forgetUser();
    // The application's own logout: nothing of the ended session is told
    // from here on but a final notice already queued.
    void forgetClosingSession() { mClosingSession = 0; }
    // Returns once no listener call runs on another thread.
    void waitForListenerCalls() { mListeners.waitForCalls(); }
    // The logout hook: stops the reconnect timer.
    void stopForLogout() { cancelReconnect(); }
    // Stops the reconnect timer (the next decision forgets its delay).
    void cancelReconnect();

    // ---- The driver
    // Adds to the connection queue; false once it is gone.
    bool post(std::function<void()> task);
    // Posts event to be decided in its turn; false once the worker is gone.
    bool postEvent(const Event& event);
    // The same for an application's call: until it is decided, callers do
    // not take a copy of the state as their answer.
    void postCall(const Event& event);
    // On the worker: decides event, writes the copies, carries the actions out.
    void step(const Event& event);
    void publish(const TQConnectionState& before);
    void carryOut(const Action& action);
    // A report of the protocol client: decided once the read under way ends,
    // else in its turn.
    void report(const Event& event);
    // The attempt a report belongs to: on the worker, the one begun last;
    // elsewhere the one that is up (a send's failure concerns no other).
    std::uint64_t reportedAttempt() const;
    bool onWorker() const;
    // On the worker: the attempt's connection stands or is on its way.
    bool reading(std::uint64_t attempt) const;
    // Cuts the protocol client's connection short on the caller's thread,
    // unless an attempt began since `seen`.
    void cutShort(std::uint64_t seen);
    // The attempts begun, for a cut: written before the attempt's connect.
    std::uint64_t attemptsSeen() const;
    // The same once the step that began them was carried out (the connect
    // made): what a reconnect names as seen, so that one asked while a
    // connect is made shares it.
    std::uint64_t attemptsDecided() const;
    bool settled() const { return mCallsPending.load() == 0; }

    void doConnect(std::uint64_t session, std::uint64_t attempt);
    void startReceive(std::uint64_t attempt);
    // The reports that came while a read was under way, in order.
    void takeReports();
    // Arms the reconnect delay `ticket` (ARM_DELAY).
    void armDelay(const Action& action);
    // After a drop: the next server or a new token first when asked, then
    // the back-off delay.
    void scheduleReconnect(std::uint64_t session, std::uint64_t ticket, bool newServer, bool newToken);
    // The delay's step on the timer: a new token when asked, then its end
    // posted.
    void doReconnect(std::uint64_t session, bool newToken, std::uint64_t ticket);
    // Runs step on the reconnect timer after delayMs (below 1: the next
    // back-off delay), while ticket is the delay armed.
    void armTimer(std::uint64_t ticket, int delayMs, std::function<void()> step);
    // Releases the waits: keyed ones by key, and every plain one with watchers.
    void answer(const Action& action);
    // The listeners' part of a notice alone: the connection waits go on.
    void tellConnectionListeners(std::uint64_t session, int code, bool final);
    // The pong round of the listeners.
    void tellPong();
    ConnectionWaitResult waitOn(TQSemaphoreTracker::Ticket& ticket, std::int64_t timeoutMs);
    // Arms a keyed wait and posts it (asking for a connect or not) for the
    // login numbered session (0: whichever stands when it is decided).
    TQSemaphoreTracker::Ticket expectAnswer(bool asks, std::uint64_t session, std::uint64_t& key);

    // ---- Health (TQSessionConnectionHealth.cpp)
    // The connection numbered `connection` left its check unanswered: it is
    // marked as being dropped and its end is posted (the listeners hear
    // onDisconnect, as for a network error, and a new connection is made at
    // once, whose outcome is the next one the connection waits get).
    void dropConnection(std::uint64_t connection);
    // Drops the connection of a check unanswered by now; forgets the check
    // of a connection that ended. No lock held.
    void reviewCheck();
    // A pong came: it answers the check under way.
    void checkAnswered();
    void tellHealthWatcher();

    std::shared_ptr<TQConfigManager> mConfigManager;
    Owner& mOwner;

    // ---- Worker only: the decisions' state and the driver's own marks.
    TQConnectionState mState;
    enum class Io { NONE, CONNECTING, RECEIVING };
    Io mIo = Io::NONE;
    // A report came while the connect under way (a refusal).
    bool mReportedInConnect = false;
    // Reports that came while a read was under way, pongs among them: told
    // in the order they came.
    struct Reported {
        bool pong = false;
        Event event;
    };
    std::vector<Reported> mReported;
    Clock::time_point mConnectStart;

    // ---- Copies of the state the worker writes, for other threads.
    std::atomic<int> mConnectState{DISCONNECTED};
    std::atomic<std::uint64_t> mConnectionCount{0};
    // The protocol client's generation of the connection counted last;
    // changed with the count, under mHealthMutex.
    std::atomic<std::uint64_t> mConnectionGeneration{0};
    // The attempt that is up (0: none).
    std::atomic<std::uint64_t> mUpAttempt{0};
    // The attempts begun; written under mCutMutex.
    std::atomic<std::uint64_t> mAttemptsBegun{0};
    std::atomic<std::uint64_t> mAttemptsDecided{0};
    // The reconnect delay armed (0: none).
    std::atomic<std::uint64_t> mArmedDelay{0};
    // See delayedConnects().
    std::atomic<std::uint64_t> mDelayedConnects{0};
    // The session of the connect that made the current connection.
    std::atomic<std::uint64_t> mConnectionSession{0};

    // Application's calls posted and not yet decided.
    std::atomic<int> mCallsPending{0};
    // See closingSession().
    std::atomic<std::uint64_t> mClosingSession{0};
    // The back-off: attempts since the last success (see getDelayedTime).
    std::atomic<int> mAttempt{-1};
    // The application's last word on the network, as decided.
    std::atomic<int> mNetworkType{1};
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
    // The waits registered with the decisions, each answered by its key.
    std::shared_ptr<TQSemaphoreTracker> mAskWaiters;
    // The plain waitForConnection callers: every outcome reaches them all.
    std::shared_ptr<TQSemaphoreTracker> mConnectionWaiters;

    TQConnectionListenerSet mListeners;

    std::mutex mQueueMutex;  // guards the connection queue pointer
    std::shared_ptr<TQTaskQueue> mConnectionQueue;
    // A cut on a caller's thread and the worker's start of an attempt:
    // the cut never reaches an attempt begun after it was asked for.
    std::mutex mCutMutex;
    std::shared_ptr<TQTaskQueue::TQTaskQueueThread> mCallbackThread;
    std::unique_ptr<protocol::ChatClient> mClient;
    // Made stopped, armed by each reconnect delay.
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
