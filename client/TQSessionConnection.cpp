#include "client/TQSessionConnection.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <utility>

#include "TQChatConfigs.h"
#include "foundation/TQConstants.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQTimeScale.h"
#include "foundation/TQUtils.h"
#include "protocol/ConnectionError.h"

namespace quorlin {

namespace {

// The log lines keep the texts they have always had, the session manager's
// names included: whoever reads the logs knows them by these.
TQCoreLog& logger() { return *TQCoreLog::getInstance(); }

int scaledInt(std::int64_t ms) {
    const std::int64_t scaled = scaledMs(ms);
    return scaled > INT_MAX ? INT_MAX : static_cast<int>(scaled);
}

// What the pings of an ended session are told.
constexpr int kLoggedOut = TQError::USER_NOT_LOGIN;

// Results carried to the connection waits.
constexpr int kWaitConnected = -2;
constexpr int kWaitFailed = -3;
constexpr int kWaitLoggedOut = -1;
// The connection that was up ended: a failure to a plain waiter, no outcome
// of a connect to awaitConnection.
constexpr int kWaitEnded = -4;

int waitCodeOf(TQConnectionOutcome outcome) {
    switch (outcome) {
    case TQConnectionOutcome::CONNECTED:
        return kWaitConnected;
    case TQConnectionOutcome::FAILED:
        return kWaitFailed;
    case TQConnectionOutcome::ENDED:
        return kWaitEnded;
    case TQConnectionOutcome::LOGGED_OUT:
        break;
    }
    return kWaitLoggedOut;
}

TQSessionConnection::ConnectionWaitResult waitResultOf(int answer) {
    using Result = TQSessionConnection::ConnectionWaitResult;
    if (answer == kWaitFailed || answer == kWaitEnded) return Result::CONNECT_FAILED;
    if (answer == kWaitLoggedOut) return Result::LOGGED_OUT;
    return Result::CONNECTED;
}

// The connection whose task runs on this thread, if any: reports that come
// on the worker itself are told apart from those of other threads.
thread_local const TQSessionConnection* tWorkerOf = nullptr;

class WorkerScope {
public:
    explicit WorkerScope(const TQSessionConnection* connection) : mOuter(tWorkerOf) { tWorkerOf = connection; }
    ~WorkerScope() { tWorkerOf = mOuter; }
    WorkerScope(const WorkerScope&) = delete;
    WorkerScope& operator=(const WorkerScope&) = delete;

private:
    const TQSessionConnection* mOuter;
};

// An application's call counted from its posting until it was decided, or
// its task went unrun.
class PendingCall {
public:
    explicit PendingCall(std::atomic<int>& pending) : mPending(pending) { ++mPending; }
    ~PendingCall() { decided(); }
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    void decided() {
        if (!mDecided.exchange(true)) --mPending;
    }

private:
    std::atomic<int>& mPending;
    std::atomic<bool> mDecided{false};
};

}  // namespace

// ---- Construction

TQSessionConnection::TQSessionConnection(std::shared_ptr<TQConfigManager> configManager, Owner& owner)
    : mConfigManager(std::move(configManager)),
      mOwner(owner),
      mPingWaiter(std::make_shared<TQSemaphoreTracker>()),
      mAskWaiters(std::make_shared<TQSemaphoreTracker>()),
      mConnectionWaiters(std::make_shared<TQSemaphoreTracker>()),
      mConnectionQueue(TQTaskQueue::create(1, "ConnectionTaskQueue")),
      mCallbackThread(std::make_shared<TQTaskQueue::TQTaskQueueThread>("CallbackTaskQueue")),
      mClient(std::make_unique<protocol::ChatClient>()),
      mReconnectTimer(std::make_unique<TQTimer>(0, nullptr, false)) {
    if (const std::shared_ptr<TQChatConfigs> configs = mConfigManager->getChatConfigs()) {
        mClient->setDeviceId(static_cast<int>(configs->getDeviceID()));
        mClient->provision().setOsType(configs->getOs());
    }
    mClient->provision().setVersion(mConfigManager->getSdkVersion());
    mClient->logSink().registerLogHandler(protocol::LOG_DEBUG, 0xffffff, this);
    mClient->addConnectionListener(this);
}

TQSessionConnection::~TQSessionConnection() {
    mCalls.close();
    mPingWaiter->cancelAll(kLoggedOut);
    mAskWaiters->cancelAll(kWaitLoggedOut);
    mConnectionWaiters->cancelAll(kWaitLoggedOut);
    // The woken calls find their session ended and return.
    mCalls.waitForCalls();
    // No report of the client reaches this object once this returns.
    mClient->removeConnectionListener(this);
    // Cuts a connect or a receive turn short, so the worker stops at once.
    mClient->disconnect(protocol::ConnUserDisconnected);
    std::shared_ptr<TQTaskQueue> queue;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        queue.swap(mConnectionQueue);
    }
    queue.reset();
    mReconnectTimer.reset();
    // Managers may keep the callback thread; what is queued there for this
    // object goes now.
    mCallbackThread->clearTasks();
    mClient->logSink().removeLogHandler(this);
}

TQLoginRef TQSessionConnection::connectionLogin() const {
    TQLoginRef login = mOwner.currentLogin();
    return login && login->id() == mConnectionSession.load() ? login : nullptr;
}

// ---- The session's steps

void TQSessionConnection::useServer(const TQDNSManager::Host& host) {
    logger().debug() << "setServer: " << host.address();
    mClient->setServer(host.address(), host.port);
}

void TQSessionConnection::forgetUser() {
    mAttempt = -1;
    mClient->setLoginInfo(protocol::JID(), std::string());
    mClient->setServer(std::string(), -1);
}

void TQSessionConnection::beginLogin(std::uint64_t session) { postEvent(Event::loginBegun(session)); }

void TQSessionConnection::connectFor(std::uint64_t session, bool autoLogin) {
    postEvent(Event::loginConnect(session, autoLogin));
}

void TQSessionConnection::loginFailed(std::uint64_t session) { postEvent(Event::loginFailed(session)); }

std::uint64_t TQSessionConnection::endLogin(std::uint64_t session) {
    const std::uint64_t seen = attemptsSeen();
    postCall(Event::logout(session));
    return seen;
}

void TQSessionConnection::closeForLogout(std::uint64_t seen) {
    // At once, whatever the worker is doing: the ended login's waits wake,
    // no delay's step starts, and a connect or a read under way is cut short
    // (a receive turn would otherwise hold the logout's decision back).
    mPingWaiter->cancelAll(kLoggedOut);
    mAskWaiters->cancelAll(kWaitLoggedOut);
    mConnectionWaiters->cancelAll(kWaitLoggedOut);
    cancelReconnect();
    cutShort(seen);
}

void TQSessionConnection::cancelReconnect() { mReconnectTimer->cancel(); }

// ---- Waiting for the connection

TQSessionConnection::ConnectionWaitResult TQSessionConnection::waitOn(TQSemaphoreTracker::Ticket& ticket,
                                                                      std::int64_t timeoutMs) {
    int answer = kWaitLoggedOut;
    const int waited = ticket.wait(answer, timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs));
    if (waited == TQSemaphoreTracker::TQSemaphore::TIMED_OUT) return ConnectionWaitResult::WAIT_TIMEOUT;
    return waitResultOf(answer);
}

TQSessionConnection::ConnectionWaitResult TQSessionConnection::waitForConnection(int seconds) {
    TQSemaphoreTracker::Ticket ticket = expectConnection();
    return waitForConnection(ticket, seconds);
}

TQSemaphoreTracker::Ticket TQSessionConnection::expectConnection() {
    return mConnectionWaiters->expect(std::to_string(++mWaiterKeys));
}

TQSessionConnection::ConnectionWaitResult TQSessionConnection::waitForConnection(TQSemaphoreTracker::Ticket& ticket,
                                                                                 int seconds) {
    const TQCallGuard::Call call(mCalls);
    return waitOn(ticket, seconds < 1 ? 0 : scaledMs(static_cast<std::int64_t>(seconds) * 1000));
}

TQSemaphoreTracker::Ticket TQSessionConnection::expectAnswer(bool asks, std::uint64_t session, std::uint64_t& key) {
    key = ++mWaiterKeys;
    TQSemaphoreTracker::Ticket ticket = mAskWaiters->expect(std::to_string(key));
    // Its place among the events says what answers it; once the worker is
    // gone nothing will.
    if (!postEvent(Event::wait(key, asks, session))) mAskWaiters->cancel(ticket.key(), kWaitLoggedOut);
    return ticket;
}

TQSessionConnection::ConnectionWaitResult TQSessionConnection::awaitConnection(bool ask, SteadyClock::time_point until,
                                                                               const TQLoginRef& login) {
    const TQCallGuard::Call call(mCalls);
    for (;;) {
        if (mCalls.closing()) return ConnectionWaitResult::LOGGED_OUT;
        // A connection up, with no application call still to be decided
        // that could end it before this wait's turn.
        if (settled() && link().connection != 0) return ConnectionWaitResult::CONNECTED;
        std::uint64_t key = 0;
        TQSemaphoreTracker::Ticket ticket = expectAnswer(ask, login ? login->id() : 0, key);
        // Read once the wait is armed: a logout that comes meanwhile wakes it.
        if (login && !login->isCurrent()) {
            ticket.forget();
            postEvent(Event::forget(key));
            return ConnectionWaitResult::LOGGED_OUT;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
        const auto limit = std::min<std::int64_t>(INT_MAX, std::max<std::int64_t>(1, left));
        int answer = kWaitLoggedOut;
        const int waited = ticket.wait(answer, static_cast<int>(limit));
        if (waited == TQSemaphoreTracker::TQSemaphore::TIMED_OUT) {
            postEvent(Event::forget(key));
            return ConnectionWaitResult::WAIT_TIMEOUT;
        }
        // The end of a connection seen up by the caller a moment ago is no
        // failed connect: the wait goes on for the connect that follows.
        if (answer != kWaitEnded) return waitResultOf(answer);
        if (SteadyClock::now() >= until) return ConnectionWaitResult::WAIT_TIMEOUT;
    }
}

bool TQSessionConnection::checkConnection(TQError& error) {
    const TQCallGuard::Call call(mCalls);
    // A logged-out session's connection is on its way down.
    if (!mOwner.hasLogin()) {
        error.setErrorCode(TQError::USER_NOT_LOGIN, "");
        return false;
    }
    if (settled() && isConnected()) return true;
    // Asked for the login that stands now: once that one ended, the answer
    // is that it did, whatever login follows.
    const TQLoginRef login = mOwner.currentLogin();
    if (!login) {
        error.setErrorCode(TQError::USER_NOT_LOGIN, "");
        return false;
    }
    std::uint64_t key = 0;
    TQSemaphoreTracker::Ticket ticket = expectAnswer(true, login->id(), key);
    logger().debug() << "checkConnection(): waiting for the connection";
    switch (waitOn(ticket, scaledMs(kLoginWaitMs))) {
    case ConnectionWaitResult::CONNECTED:
        return true;
    case ConnectionWaitResult::LOGGED_OUT:
        error.setErrorCode(TQError::USER_NOT_LOGIN, "");
        return false;
    case ConnectionWaitResult::WAIT_TIMEOUT:
        postEvent(Event::forget(key));
        break;
    default:
        break;
    }
    error.setErrorCode(TQError::SERVER_NOT_REACHABLE, "");
    return false;
}

void TQSessionConnection::requestConnection() { postEvent(Event::wait(++mWaiterKeys, true)); }

void TQSessionConnection::answer(const Action& action) {
    const int code = waitCodeOf(action.outcome);
    for (const std::uint64_t key : action.keys) mAskWaiters->cancel(std::to_string(key), code);
    if (action.watchers) mConnectionWaiters->cancelAll(code);
}

// ---- The driver

bool TQSessionConnection::post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    if (!mConnectionQueue) return false;
    mConnectionQueue->addTask([this, task = std::move(task)] {
        const WorkerScope scope(this);
        task();
    });
    return true;
}

bool TQSessionConnection::postToConnectionWorker(std::function<void()> task) { return post(std::move(task)); }

bool TQSessionConnection::onWorker() const { return tWorkerOf == this; }

bool TQSessionConnection::postEvent(const Event& event) {
    return post([this, event] { step(event); });
}

void TQSessionConnection::postCall(const Event& event) {
    // Counted until decided, or until the task goes unrun (a teardown
    // clears the queue).
    const auto pending = std::make_shared<PendingCall>(mCallsPending);
    post([this, event, pending] {
        step(event);
        pending->decided();
    });
}

std::uint64_t TQSessionConnection::attemptsSeen() const { return mAttemptsBegun.load(); }

std::uint64_t TQSessionConnection::attemptsDecided() const { return mAttemptsDecided.load(); }

void TQSessionConnection::cutShort(std::uint64_t seen) {
    // Under the lock the worker takes to begin an attempt: an attempt begun
    // since the call was made is not this call's to cut.
    std::lock_guard<std::mutex> lock(mCutMutex);
    if (mAttemptsBegun.load() != seen) return;
    mClient->disconnect(protocol::ConnUserDisconnected);
}

void TQSessionConnection::step(const Event& event) {
    const TQConnectionState before = mState;
    TQConnectionStep next = decideConnection(std::move(mState), event);
    mState = std::move(next.state);
    publish(before);
    for (const Action& action : next.actions) carryOut(action);
    // Once its connect was made: a reconnect asked meanwhile shares it.
    mAttemptsDecided = mState.attemptsBegun;
}

void TQSessionConnection::publish(const TQConnectionState& before) {
    using Attempt = TQConnectionState::Attempt;
    const TQConnectionState& now = mState;
    const bool up = now.attempt == Attempt::UP;
    const int state = up ? CONNECTED : now.attempt == Attempt::CONNECTING ? CONNECTING : DISCONNECTED;
    const bool counted = now.connections != before.connections;
    if (counted) {
        // Read together by link(): the number and the connection it names;
        // counted before it shows as up.
        std::lock_guard<std::mutex> lock(mHealthMutex);
        mConnectionGeneration = mClient->generation();
        mConnectionCount = now.connections;
    }
    const bool changed = mConnectState.exchange(state) != state;
    mUpAttempt = up ? now.attemptsBegun : 0;
    if (now.attemptsBegun != before.attemptsBegun) {
        std::lock_guard<std::mutex> lock(mCutMutex);
        mAttemptsBegun = now.attemptsBegun;
    }
    mArmedDelay = now.delay;
    mDelayedConnects = now.delayedConnects;
    mNetworkType = now.networkType;
    if (changed || counted) tellHealthWatcher();
}

void TQSessionConnection::carryOut(const Action& action) {
    using Kind = Action::Kind;
    switch (action.kind) {
    case Kind::CONNECT:
        doConnect(action.session, action.attempt);
        break;
    case Kind::CLOSE:
        logger().debug() << "stopReceive()";
        mClient->disconnect(protocol::ConnUserDisconnected);
        break;
    case Kind::ARM_DELAY:
        armDelay(action);
        break;
    case Kind::CANCEL_DELAY:
        cancelReconnect();
        break;
    case Kind::USE_SERVER:
        if (action.host) useServer(*action.host);
        break;
    case Kind::ANSWER:
        answer(action);
        break;
    case Kind::TELL:
        tellConnectionListeners(action.session, action.code, false);
        break;
    case Kind::LOGIN_UP:
        mOwner.connectionUp(action.session);
        break;
    case Kind::LOGIN_FAILED:
        mOwner.connectionFailed(action.session, action.code);
        break;
    case Kind::FORCED_LOGOUT:
        mOwner.forcedLogout(action.code, action.session, true);
        break;
    case Kind::CANCEL_PINGS:
        // No pong comes on a dropped connection.
        mPingWaiter->cancelAll(action.code);
        break;
    case Kind::RESET_BACK_OFF:
        mAttempt = -1;
        break;
    }
}

std::uint64_t TQSessionConnection::reportedAttempt() const {
    return onWorker() ? mState.attemptsBegun : mUpAttempt.load();
}

void TQSessionConnection::report(const Event& event) {
    if (onWorker() && mIo == Io::RECEIVING) {
        mReported.push_back(Reported{false, event});
        return;
    }
    if (onWorker() && mIo == Io::CONNECTING) mReportedInConnect = true;
    // Behind what was asked meanwhile: asks queued during a connect share
    // its outcome.
    postEvent(event);
}

void TQSessionConnection::takeReports() {
    std::vector<Reported> reported;
    reported.swap(mReported);
    for (const Reported& r : reported) {
        if (r.pong)
            tellPong();
        else
            step(r.event);
    }
}

bool TQSessionConnection::reading(std::uint64_t attempt) const {
    return attempt == mState.attemptsBegun && mState.attempt != TQConnectionState::Attempt::NONE;
}

// ---- Connection

void TQSessionConnection::disconnect() {
    logger().info() << "TQSessionManager::disconnect()";
    postCall(Event::close());
}

void TQSessionConnection::forceDisconnect(bool async) {
    if (async) {
        postCall(Event::close());
        return;
    }
    // Decided in turn; cut short at once, once the close is queued, so that
    // what the cut ends is reported behind it.
    const std::uint64_t seen = attemptsSeen();
    postCall(Event::close());
    cutShort(seen);
}

void TQSessionConnection::doConnect(std::uint64_t session, std::uint64_t attempt) {
    // With the credential of the login it is for, or not at all: that login
    // may have ended (its logout is queued behind) and the next one begun.
    protocol::JID me;
    std::string credential;
    if (!mOwner.credentialOf(session, me, credential)) {
        logger().warn() << "no connect: its login ended";
        postEvent(Event::loginGone(attempt));
        return;
    }
    mClient->setLoginInfo(me, credential);
    logger().debug() << "doConnect()";
    logger().info() << "current connectState: " << connectState();
    mConnectStart = Clock::now();
    mConnectionSession = session;
    const int timeoutSeconds = static_cast<int>(std::max<std::int64_t>(1, scaledMs(kConnectTimeoutMs) / 1000));
    mReportedInConnect = false;
    mIo = Io::CONNECTING;
    const bool connected = mClient->connect(false, timeoutSeconds);
    mIo = Io::NONE;
    logger().debug() << "Calling connect result: " << connected;
    // A refusal, or a drop while the login frame went out, was reported and
    // decides in its turn; a connect that failed unreported (cut short by a
    // close on another thread, no server) ends here.
    if (mReportedInConnect) return;
    if (!connected) {
        // A logout meanwhile cut it short, or cleared the server.
        postEvent(mOwner.isCurrentSession(session) ? Event::lost(attempt) : Event::loginGone(attempt));
        return;
    }
    logger().debug() << "start startReceive()";
    post([this, attempt] { startReceive(attempt); });
}

void TQSessionConnection::startReceive(std::uint64_t attempt) {
    if (!reading(attempt)) return;
    mIo = Io::RECEIVING;
    const int received = mClient->recv(static_cast<int>(scaledMs(kReceiveTurnMs) * 1000));
    mIo = Io::NONE;
    takeReports();
    if (!reading(attempt)) return;  // dropped, closed or replaced meanwhile
    if (received == protocol::ConnNotConnected) {
        // Gone without a report: decided behind the close or logout that
        // may have cut it.
        postEvent(Event::lost(attempt));
        return;
    }
    if (mState.attempt == TQConnectionState::Attempt::CONNECTING &&
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - mConnectStart).count() >
            scaledMs(kNoResponseMs)) {
        logger().error() << "socket connect to server, but has no response more than 40s";
        step(Event::silent(attempt));
        return;
    }
    if (const std::shared_ptr<TQDNSManager> dns = mConfigManager->getDNSManager()) {
        TQDNSManager::ServingConfig& serving = dns->servingConfig();
        if (serving.servingType() == TQDNSManager::SERVING_IDLE_DELAY && mClient->isIdle(serving.idleSeconds())) {
            logger().info() << "TQSessionManager::delayConnect";
            step(Event::idlePause(attempt, scaledInt(static_cast<std::int64_t>(serving.delaySeconds()) * 1000)));
            if (!reading(attempt)) return;
        }
    }
    // Between turns: a check whose time ran out, in listening time, drops
    // its connection here.
    reviewCheck();
    post([this, attempt] { startReceive(attempt); });
}

void TQSessionConnection::sendPing() {
    if (isConnected()) mClient->sendPing();
}

bool TQSessionConnection::sendPing(bool wait, long timeoutMs) {
    if (!isConnected()) return false;
    if (!wait) {
        mClient->sendPing();
        return true;
    }
    // Armed before the ping leaves: a pong on loopback may beat the wait. A
    // send that fails drops the connection, which cancels the arm.
    const TQCallGuard::Call call(mCalls);
    TQSemaphoreTracker::Ticket ticket = mPingWaiter->expect(PING_PONG_IDENTIFIER);
    mClient->sendPing();
    if (ticket.wait(scaledInt(timeoutMs)) == TQSemaphoreTracker::TQSemaphore::NOTIFIED) return true;
    logger().error() << "pong is not received after timeout : " << timeoutMs;
    return false;
}

void TQSessionConnection::addConnectionListener(TQConnectionListener* listener) {
    logger().debug() << "addConnectionListener";
    mListeners.add(listener);
}

void TQSessionConnection::removeConnectionListener(TQConnectionListener* listener) {
    logger().debug() << "removeConnectionListener";
    mListeners.remove(listener);
}

void TQSessionConnection::clearTasks() {
    mCallbackThread->clearTasks();
    std::shared_ptr<TQTaskQueue> queue;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        queue = mConnectionQueue;
    }
    if (queue) queue->clearTasks();
}

// ---- Events of the protocol client

namespace {

// One row of the disconnect table: the code the listeners get, the error
// log line (null: "disconnecte reason: " and the reason), and whether the
// reconnect tries another server.
struct DisconnectRow {
    int code;
    const char* text;
    bool nextServer = false;
};

DisconnectRow disconnectRow(int reason) {
    switch (reason) {
    case protocol::ConnNetworkError:
        return {TQError::SERVER_UNKNOWN_ERROR, "network issue, just reconnect after random time"};
    case 2:
    case protocol::ConnStreamClosed:
        return {TQError::SERVER_UNKNOWN_ERROR, "ConnStreamClosed, just reconnect after random time"};
    case protocol::ConnConnectionRefused:
    case protocol::ConnHostNotFound:
    case protocol::ConnConnectTimeout:
        return {TQError::SERVER_NOT_REACHABLE, "dns error, reconnect using different IP", true};
    case 8:
    case protocol::ConnAuthenticationFailed:
        return {TQError::USER_AUTHENTICATION_FAILED, "ConnAuthenticationFailed"};
    case protocol::ConnUserRemoved:
        return {TQError::USER_REMOVED, "ConnUserRemoved"};
    case protocol::ConnUserLoginAnotherDevice:
        return {TQError::USER_LOGIN_ANOTHER_DEVICE, "ConnUserLoginAnotherDevice"};
    default:
        return {TQError::SERVER_NOT_REACHABLE, nullptr};
    }
}

}  // namespace

int TQSessionConnection::disconnectCode(int reason) { return disconnectRow(reason).code; }

void TQSessionConnection::onConnect() {
    logger().debug() << "TQSessionManager::onConnect()";
    report(Event::connected(reportedAttempt()));
}

void TQSessionConnection::onDisConnect(int reason) {
    logger().warn() << "TQSessionManager::onDisConnect(): " << reason;
    const DisconnectRow row = disconnectRow(reason);
    if (row.text)
        logger().error() << row.text;
    else
        logger().error() << "disconnecte reason: " << reason;
    report(Event::dropped(reportedAttempt(), row.code, row.nextServer,
                          row.code == TQError::USER_AUTHENTICATION_FAILED));
}

bool TQSessionConnection::onQuery(int /*query*/) { return true; }

void TQSessionConnection::onPong() {
    mPingWaiter->notify(PING_PONG_IDENTIFIER);
    checkAnswered();
    // Behind a notice of the same read still to be decided (the login's
    // onConnect); else at once.
    if (onWorker() && mIo == Io::RECEIVING && !mReported.empty()) {
        mReported.push_back(Reported{true, Event()});
        return;
    }
    tellPong();
}

void TQSessionConnection::tellPong() {
    const std::uint64_t session = mConnectionSession;
    if (!mOwner.isCurrentSession(session)) return;
    // A pong tells nothing but that the service answered: the server can
    // send any number, so while one round is queued the next ones join it.
    mPongSession = session;
    const std::uint64_t round = ++mPongRounds;
    std::uint64_t none = 0;
    if (!mPongRoundQueued.compare_exchange_strong(none, round)) return;
    // No longer queued once the task has begun or has gone unrun (a logout
    // clears the queue): the next pong queues the next round.
    const auto unqueue = [this, round] {
        std::uint64_t mine = round;
        mPongRoundQueued.compare_exchange_strong(mine, 0);
    };
    const std::shared_ptr<void> queued(nullptr, [unqueue](std::nullptr_t) { unqueue(); });
    mCallbackThread->addTask([this, queued, unqueue] {
        unqueue();
        const std::uint64_t told = mPongSession;
        mListeners.round([this, told] { return mOwner.isCurrentSession(told); },
                         [](TQConnectionListener& l) { l.onPong(); });
    });
}

void TQSessionConnection::onRedirect(const std::string& host, int port) {
    logger().warn() << "TQSessionManager::onRedirect to host: " << host << " port: " << port;
    if (host.empty()) return;
    TQDNSManager::Host target;
    target.ip = host;
    target.port = port;
    report(Event::redirect(reportedAttempt(), target));
}

void TQSessionConnection::notifyFinal(std::uint64_t session, int code, bool releaseWaits) {
    if (releaseWaits) {
        mAskWaiters->cancelAll(kWaitFailed);
        mConnectionWaiters->cancelAll(kWaitFailed);
    }
    tellConnectionListeners(session, code, true);
}

void TQSessionConnection::tellConnectionListeners(std::uint64_t session, int code, bool final) {
    std::function<bool()> wanted;
    if (final)
        mClosingSession = session;
    else
        wanted = [this, session] { return mOwner.isCurrentSession(session) || mClosingSession.load() == session; };
    mCallbackThread->addTask([this, session, code, wanted, final] {
        logger().debug() << "notify state change to connection listener";
        if (code == 0) {
            if (!mOwner.hasLogin()) return;
            mListeners.round(wanted, [](TQConnectionListener& l) { l.onConnect(); });
        } else {
            mListeners.round(wanted,
                             [code](TQConnectionListener& l) { l.onDisconnect(std::make_shared<TQError>(code)); });
        }
        if (final) {
            std::uint64_t closing = session;
            mClosingSession.compare_exchange_strong(closing, 0);
        }
    });
}

// ---- Reconnects

void TQSessionConnection::reconnect() {
    logger().info() << "TQSessionManager::reconnect()";
    postCall(Event::reconnect(attemptsDecided()));
}

void TQSessionConnection::reconnect(const TQDNSManager::Host& host) {
    logger().info() << "TQSessionManager::reconnect(const TQDNSManager::TQHost&)";
    postCall(Event::reconnectTo(attemptsDecided(), host));
}

bool TQSessionConnection::delayConnect(int idleSeconds, int delaySeconds) {
    logger().info() << "TQSessionManager::delayConnect";
    if (!mOwner.isLoggedIn() || !mClient->isIdle(idleSeconds)) return false;
    postEvent(Event::idlePause(0, scaledInt(static_cast<std::int64_t>(delaySeconds) * 1000)));
    return true;
}

void TQSessionConnection::onNetworkChanged(int networkType) {
    logger().warn() << "onNetworkChanged(): " << networkType;
    if (networkType == 0)
        logger().debug() << "notify network broken";
    else
        logger().debug() << "network comes back, retry to connect";
    postCall(Event::network(networkType, attemptsDecided()));
}

int TQSessionConnection::getNetState() {
    if (const std::shared_ptr<TQChatConfigs> configs = mConfigManager->getChatConfigs()) {
        const std::shared_ptr<TQNetCallback> callback = configs->getNetCallback();
        // The application's answer; what it throws stays here, and the last
        // type reported stands in for it.
        try {
            if (callback && callback->isEnabled()) return callback->getNetState();
        } catch (const std::exception& e) {
            logger().error() << "getNetState(): the application's callback threw: " << e.what();
        } catch (...) {
            logger().error() << "getNetState(): the application's callback threw";
        }
    }
    return mNetworkType;
}

int TQSessionConnection::getDelayedTime() {
    const int attempt = ++mAttempt;
    int seconds = 0;
    if (attempt <= 3)
        seconds = 5 + getRandomNumber(5);
    else if (attempt <= 8)
        seconds = 5 + getRandomNumber(10);
    else
        seconds = 15 + getRandomNumber(15);
    logger().debug() << "getDelayedTime(): " << seconds;
    return scaledInt(static_cast<std::int64_t>(seconds) * 1000);
}

void TQSessionConnection::armDelay(const Action& action) {
    if (action.delayMs > 0) {
        // A planned pause: the delay's connect after the time asked for.
        const std::uint64_t ticket = action.ticket;
        armTimer(ticket, action.delayMs, [this, ticket] { postEvent(Event::delayDue(ticket)); });
        return;
    }
    scheduleReconnect(action.session, action.ticket, action.nextServer, action.newToken);
}

void TQSessionConnection::scheduleReconnect(std::uint64_t session, std::uint64_t ticket, bool newServer,
                                            bool newToken) {
    logger().debug() << "TQSessionManager::scheduleReconnect() updateServer: " << newServer
                     << " updateToken: " << newToken;
    if (!mOwner.hasLogin() || !mOwner.isCurrentSession(session)) {
        logger().warn() << "TQSessionManager::scheduleReconnect() already logout, break";
        return;
    }
    if (newServer) {
        TQDNSManager::Host host;
        const std::shared_ptr<TQDNSManager> dns = mConfigManager->getDNSManager();
        const int code = dns ? dns->getNextAvailableHost(TQDNSManager::IM, host)->mErrorCode
                             : static_cast<int>(TQError::SERVER_GET_CONFIGS_FAILED);
        if (code == TQError::SERVER_SERVING_DISABLED) {
            logger().error() << "TQSessionManager::scheduleReconnect: Serving is disabled";
            mOwner.forcedLogout(code, session, false);
            return;
        }
        if (code != TQError::NO_ERROR) {
            logger().error() << "getNextAvailableHost get empty host, try later";
            armTimer(ticket, 0, [this, session, ticket, newToken] { scheduleReconnect(session, ticket, true, newToken); });
            return;
        }
        useServer(host);
    } else if (newToken) {
        switch (mOwner.refetchToken(session)) {
        case TokenOutcome::REFUSED:
            return;
        case TokenOutcome::FAILED:
            break;
        case TokenOutcome::FETCHED:
            newToken = false;
            break;
        }
    }
    armTimer(ticket, 0, [this, session, newToken, ticket] { doReconnect(session, newToken, ticket); });
}

void TQSessionConnection::doReconnect(std::uint64_t session, bool newToken, std::uint64_t ticket) {
    logger().debug() << "TQSessionManager::doReconnect()";
    if (newToken) {
        switch (mOwner.refetchToken(session)) {
        case TokenOutcome::REFUSED:
            return;
        case TokenOutcome::FAILED:
            scheduleReconnect(session, ticket, false, true);
            return;
        case TokenOutcome::FETCHED:
            break;
        }
    }
    // Decided on the worker: nothing when an ask connected meanwhile or the
    // application closed.
    postEvent(Event::delayDue(ticket));
}

void TQSessionConnection::armTimer(std::uint64_t ticket, int delayMs, std::function<void()> step) {
    logger().debug() << "TQSessionManager::delayReconnect()";
    if (delayMs < 1) delayMs = getDelayedTime();
    mReconnectTimer->restart(
        delayMs,
        [this, ticket, step = std::move(step)](TQTimer::Result result) {
            // A delay cancelled or replaced since is no longer due: nothing
            // of it (a token request among it) is done.
            if (result == TQTimer::CANCELLED || ticket != mArmedDelay.load()) return;
            step();
        },
        false);
}

}  // namespace quorlin
