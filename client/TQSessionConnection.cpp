#include "client/TQSessionConnection.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <exception>
#include <string_view>
#include <utility>

#include "TQChatConfigs.h"
#include "foundation/TQConstants.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQTimeScale.h"
#include "foundation/TQUtils.h"
#include "protocol/ConnectionError.h"
#include "protocol/Credential.h"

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

// Results carried to waitForConnection callers.
constexpr int kWaitConnected = -2;
constexpr int kWaitFailed = -3;
constexpr int kWaitLoggedOut = -1;
// The connection that was up ended: a failure to a plain waiter, no outcome
// of a connect to awaitConnection.
constexpr int kWaitEnded = -4;

TQSessionConnection::ConnectionWaitResult waitResultOf(int answer) {
    using Result = TQSessionConnection::ConnectionWaitResult;
    if (answer == kWaitFailed || answer == kWaitEnded) return Result::CONNECT_FAILED;
    if (answer == kWaitLoggedOut) return Result::LOGGED_OUT;
    return Result::CONNECTED;
}

}  // namespace

// ---- Construction

TQSessionConnection::TQSessionConnection(std::shared_ptr<TQConfigManager> configManager, Owner& owner)
    : mConfigManager(std::move(configManager)),
      mOwner(owner),
      mPingWaiter(std::make_shared<TQSemaphoreTracker>()),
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
    endReceiveLoop();
    mPingWaiter->cancelAll(kLoggedOut);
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
    mAttemptFailed = false;
    mClient->setLoginInfo(protocol::JID(), std::string());
    mClient->setServer(std::string(), -1);
}

void TQSessionConnection::closeForLogout() {
    mPingWaiter->cancelAll(kLoggedOut);
    cancelConnectionWait(ConnectionWaitResult::LOGGED_OUT);
    cancelReconnect();
    // A turn of the receive loop may be waiting on the connection queue
    // (up to kReceiveTurnMs) ahead of the disconnect posted below: end the
    // loop and wake its wait now, so neither the disconnect nor a login
    // queued behind it waits the turn out.
    if (connectState() != DISCONNECTED) stopReceive();
    disconnect();
}

void TQSessionConnection::stopForLogout() {
    endReceiveLoop();
    cancelReconnect();
}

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

TQSessionConnection::ConnectionWaitResult TQSessionConnection::waitForConnectionMs(TQSemaphoreTracker::Ticket& ticket,
                                                                                   std::int64_t timeoutMs) {
    const TQCallGuard::Call call(mCalls);
    return waitOn(ticket, timeoutMs < 1 ? 0 : timeoutMs);
}

TQSessionConnection::ConnectionWaitResult TQSessionConnection::awaitConnection(bool ask, SteadyClock::time_point until,
                                                                               const TQLoginRef& login) {
    const TQCallGuard::Call call(mCalls);
    for (;;) {
        // Armed before the state and the login are read: an outcome, or a
        // logout, that comes meanwhile ends the wait.
        TQSemaphoreTracker::Ticket ticket = expectConnection();
        if (mCalls.closing()) return ConnectionWaitResult::LOGGED_OUT;
        if (link().connection != 0) {
            ticket.forget();
            return ConnectionWaitResult::CONNECTED;
        }
        if (login && !login->isCurrent()) {
            ticket.forget();
            return ConnectionWaitResult::LOGGED_OUT;
        }
        if (ask) requestConnection();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
        const auto limit = std::min<std::int64_t>(INT_MAX, std::max<std::int64_t>(1, left));
        int answer = kWaitLoggedOut;
        const int waited = ticket.wait(answer, static_cast<int>(limit));
        if (waited == TQSemaphoreTracker::TQSemaphore::TIMED_OUT) return ConnectionWaitResult::WAIT_TIMEOUT;
        // The end of a connection seen up by the caller a moment ago is no
        // failed connect: the wait goes on for the connect that follows.
        if (answer != kWaitEnded) return waitResultOf(answer);
        if (SteadyClock::now() >= until) return ConnectionWaitResult::WAIT_TIMEOUT;
    }
}

bool TQSessionConnection::checkConnection(TQError& error) {
    const TQCallGuard::Call call(mCalls);
    // Armed before the state is read: an outcome between the two is kept.
    TQSemaphoreTracker::Ticket ticket = mConnectionWaiters->expect(std::to_string(++mWaiterKeys));
    // A logged-out session's connection is on its way down.
    if (!mOwner.hasLogin()) {
        error.setErrorCode(TQError::USER_NOT_LOGIN, "");
        return false;
    }
    if (connectState() == CONNECTED) return true;
    requestConnection();
    logger().debug() << "checkConnection(): waiting for the connection";
    switch (waitOn(ticket, scaledMs(kLoginWaitMs))) {
    case ConnectionWaitResult::CONNECTED:
        return true;
    case ConnectionWaitResult::LOGGED_OUT:
        error.setErrorCode(TQError::USER_NOT_LOGIN, "");
        return false;
    default:
        error.setErrorCode(TQError::SERVER_NOT_REACHABLE, "");
        return false;
    }
}

void TQSessionConnection::cancelConnectionWait(ConnectionWaitResult outcome) {
    mConnectionWaiters->cancelAll(outcome == ConnectionWaitResult::CONNECT_FAILED ? kWaitFailed
                                  : outcome == ConnectionWaitResult::LOGGED_OUT   ? kWaitLoggedOut
                                                                                  : kWaitConnected);
}

void TQSessionConnection::endConnectionWait() { mConnectionWaiters->cancelAll(kWaitEnded); }

// ---- Connection

bool TQSessionConnection::post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    if (!mConnectionQueue) return false;
    mConnectionQueue->addTask(std::move(task));
    return true;
}

void TQSessionConnection::connect() { connectFor(mOwner.currentSession()); }

void TQSessionConnection::connectFor(std::uint64_t session) {
    post([this, session] { doConnect(session); });
}

void TQSessionConnection::connectAfterDelay(std::uint64_t session, std::uint64_t ticket) {
    // Decided on the worker, in order with every other connect and close:
    // after the application's close only an ask connects again.
    post([this, session, ticket] {
        if (ticket != mReconnectTicket.load() || connectState() != DISCONNECTED || mClosedByApplication) return;
        ++mDelayedConnects;
        doConnect(session);
    });
}

void TQSessionConnection::cancelReconnect() {
    // A delay's connect already on its way acts no more either.
    ++mReconnectTicket;
    mReconnectTimer->cancel();
}

void TQSessionConnection::disconnect() {
    logger().info() << "TQSessionManager::disconnect()";
    forceDisconnect(true);
}

void TQSessionConnection::forceDisconnect(bool async) {
    // At once cuts short a connect or a read under way; the close in turn
    // also ends what the calls and asks queued before this one connect.
    if (!async) closeNow();
    const std::uint64_t session = mOwner.currentSession();
    if (!post([this, session] { closeForApplication(session); })) closeNow();
}

void TQSessionConnection::closeForApplication(std::uint64_t session) {
    // Whatever stands or was on its way: no delay's connect follows, and
    // the next ask connects at once.
    cancelReconnect();
    mClosedByApplication = true;
    mAttemptFailed = false;
    // Closed also when it shows DISCONNECTED: a forceDisconnect on the
    // caller's thread may have come just before a connect took its socket.
    const int state = connectState();
    if (state != DISCONNECTED) {
        closeNow();
    } else {
        stopReceive();
    }
    // Those who waited for a connect hear that none comes, unless a newer
    // login's waits began meanwhile.
    if (state != CONNECTED && mOwner.isCurrentSession(session) && mOwner.hasLogin())
        cancelConnectionWait(ConnectionWaitResult::CONNECT_FAILED);
}

void TQSessionConnection::closeAttemptLater() {
    // Ends the connection of the attempt begun last by now, and nothing once
    // another attempt replaced it.
    const std::uint64_t ends = mAttemptsBegun.load();
    if (post([this, ends] {
            if (mAttemptsBegun.load() == ends) closeNow();
        }))
        return;
    closeNow();
}

void TQSessionConnection::closeNow() {
    stopReceive();
    mConnectState = DISCONNECTED;
    tellHealthWatcher();
}

void TQSessionConnection::endReceiveLoop() {
    mReceiving = false;
    ++mReceiveTurn;
}

void TQSessionConnection::stopReceive() {
    logger().debug() << "stopReceive()";
    endReceiveLoop();
    mClient->disconnect(protocol::ConnUserDisconnected);
}

void TQSessionConnection::doConnect(std::uint64_t session) {
    logger().debug() << "doConnect()";
    logger().info() << "current connectState: " << connectState();
    if (!mOwner.isCurrentSession(session)) {
        logger().debug() << "doConnect(): its session has ended";
        return;
    }
    // An attempt begins: asks made before it share it, and the delay's
    // connect under way, if any, is no longer due.
    ++mAttemptsBegun;
    mAttemptFailed = false;
    mClosedByApplication = false;
    cancelReconnect();
    if (connectState() != DISCONNECTED) stopReceive();
    mConnectState = CONNECTING;
    mConnectStart = Clock::now().time_since_epoch().count();
    mConnectionSession = session;
    const int timeoutSeconds = static_cast<int>(std::max<std::int64_t>(1, scaledMs(kConnectTimeoutMs) / 1000));
    const bool connected = mClient->connect(false, timeoutSeconds);
    logger().debug() << "Calling connect result: " << connected;
    if (!connected) {
        // A refusal was reported (and the state is DISCONNECTED); a connect
        // cut short by a close from another thread reports nothing.
        if (connectState() == CONNECTING) giveUpConnection(session);
        return;
    }
    if (connectState() == DISCONNECTED) return;  // dropped while the login frame went out
    if (mOwner.hasLogin() && mOwner.isCurrentSession(session)) {
        logger().debug() << "start startReceive()";
        mReceiving = true;
        startReceive(++mReceiveTurn);
    } else {
        mClient->disconnect(protocol::ConnUserDisconnected);
        mConnectState = DISCONNECTED;
    }
}

void TQSessionConnection::startReceive(std::uint64_t turn) {
    if (!mReceiving || turn != mReceiveTurn) return;
    const int received = mClient->recv(static_cast<int>(scaledMs(kReceiveTurnMs) * 1000));
    if (turn != mReceiveTurn) return;  // dropped or closed meanwhile
    const std::uint64_t session = mConnectionSession;
    if (received == protocol::ConnNotConnected) {
        // The connection went without a report: nothing more to read.
        giveUpConnection(session);
        return;
    }
    const auto elapsed = Clock::now() - Clock::time_point(Clock::duration(mConnectStart.load()));
    if (connectState() == CONNECTING &&
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() > scaledMs(kNoResponseMs)) {
        logger().error() << "socket connect to server, but has no response more than 40s";
        giveUpConnection(session);
        return;
    }
    if (const std::shared_ptr<TQDNSManager> dns = mConfigManager->getDNSManager()) {
        TQDNSManager::ServingConfig& serving = dns->servingConfig();
        // The loop ends only when the connection was closed for the delay;
        // otherwise it keeps reading.
        if (serving.servingType() == TQDNSManager::SERVING_IDLE_DELAY && mClient->isIdle(serving.idleSeconds()) &&
            delayConnect(serving.idleSeconds(), serving.delaySeconds()))
            return;
    }
    // Between turns: a check whose time ran out, in listening time, drops
    // its connection here.
    reviewCheck();
    if (mReceiving && turn == mReceiveTurn) post([this, turn] { startReceive(turn); });
}

void TQSessionConnection::giveUpConnection(std::uint64_t session) {
    // A connect that never came up failed: the next is the reconnect delay's.
    if (connectState() != CONNECTED) mAttemptFailed = true;
    if (!mOwner.isCurrentSession(session)) {
        closeNow();
        return;
    }
    if (mOwner.isLoggedIn()) {
        scheduleReconnect(session, false, false);
        return;
    }
    stopReceive();
    bool loggedIn = false;
    mOwner.connectionFailed(session, TQError::SERVER_NOT_REACHABLE, loggedIn);
    mConnectState = DISCONNECTED;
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
    // An ask's decision dropped unrun must not keep later asks from posting.
    mAskQueued = 0;
}

bool TQSessionConnection::postToConnectionWorker(std::function<void()> task) { return post(std::move(task)); }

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
    mAttempt = -1;
    const std::uint64_t session = mConnectionSession;
    const bool current = mOwner.admitConnection(session, [this] {
        {
            // Read together by link(): the number and the connection it names.
            std::lock_guard<std::mutex> lock(mHealthMutex);
            mConnectionGeneration = mClient->generation();
            ++mConnectionCount;
        }
        mConnectState = CONNECTED;
        // A working connection is a network: a type 0 reported earlier
        // must not stop the reconnects after the next drop.
        int none = 0;
        mLastNetworkType.compare_exchange_strong(none, 1);
    });
    if (!current) {
        // Closed here, on the worker: a close posted now would run after a
        // newer login's connect and end that one.
        closeNow();
        return;
    }
    // Posted before the login returns, so the connect event is queued ahead
    // of anything the caller does once logged in.
    notifyConnectionListeners(session, 0);
    mOwner.connectionUp(session);
    tellHealthWatcher();
}

void TQSessionConnection::onDisConnect(int reason) {
    logger().warn() << "TQSessionManager::onDisConnect(): " << reason;
    // The client has dropped the connection already; closing again here
    // could cut a newer connect short.
    endReceiveLoop();
    const bool wasUp = mConnectState.exchange(DISCONNECTED) == CONNECTED;
    // A connect that never came up failed: the next is the reconnect delay's,
    // and those asking meanwhile wait for it (set before a waiter is told).
    if (!wasUp) mAttemptFailed = true;
    tellHealthWatcher();
    const DisconnectRow row = disconnectRow(reason);
    const int code = row.code;
    if (row.text)
        logger().error() << row.text;
    else
        logger().error() << "disconnecte reason: " << reason;
    // No pong comes on a dropped connection.
    mPingWaiter->cancelAll(code);
    const std::uint64_t session = mConnectionSession;
    bool loggedIn = false;
    if (!mOwner.connectionFailed(session, code, loggedIn) || !loggedIn) return;
    if (code == TQError::USER_LOGIN_ANOTHER_DEVICE || code == TQError::USER_REMOVED) {
        mOwner.forcedLogout(code, session);
        return;
    }
    if (wasUp) {
        // Those waiting for a connection wait on for the reconnect's.
        endConnectionWait();
        tellConnectionListeners(session, code, false);
    } else {
        notifyConnectionListeners(session, code);
    }
    scheduleReconnect(session, row.nextServer, code == TQError::USER_AUTHENTICATION_FAILED);
}

bool TQSessionConnection::onQuery(int /*query*/) { return true; }

void TQSessionConnection::onPong() {
    mPingWaiter->notify(PING_PONG_IDENTIFIER);
    checkAnswered();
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
    const std::uint64_t session = mConnectionSession;
    // Followed while logging in too: the login's wait is answered by the
    // connection to the new server.
    if (!mOwner.isCurrentSession(session) || !mOwner.hasLogin()) return;
    TQDNSManager::Host target;
    target.ip = host;
    target.port = port;
    followServer(session, target);
}

void TQSessionConnection::notifyConnectionListeners(std::uint64_t session, int code, bool final) {
    if (code == 0) {
        if (!mOwner.hasLogin()) return;
        cancelConnectionWait(ConnectionWaitResult::CONNECTED);
    } else {
        cancelConnectionWait(ConnectionWaitResult::CONNECT_FAILED);
    }
    tellConnectionListeners(session, code, final);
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

void TQSessionConnection::handleLog(int level, int area, const std::string& text) {
    switch (level) {
    case protocol::LOG_DEBUG:
        logger().debug() << "log: level: " << level << ", area: " << area << ", " << protocol::redactCredential(text);
        break;
    case protocol::LOG_WARNING:
        logger().warn() << "log: level: " << level << ", area: " << area << ", " << protocol::redactCredential(text);
        break;
    case protocol::LOG_ERROR:
        logger().error() << "log: level: " << level << ", area: " << area << ", " << protocol::redactCredential(text);
        break;
    default:
        break;
    }
}

void TQSessionConnection::handleLogText(int level, int area, const protocol::LogText& text) {
    TQCoreLog::Severity severity;
    switch (level) {
    case protocol::LOG_DEBUG:
        severity = TQCoreLog::Severity::Debug;
        break;
    case protocol::LOG_WARNING:
        severity = TQCoreLog::Severity::Warn;
        break;
    case protocol::LOG_ERROR:
        severity = TQCoreLog::Severity::Error;
        break;
    default:
        return;
    }
    // The line handleLog writes. The logger keeps a copy of the text's
    // recipe; the text is made and redacted when the line is written, before
    // the file or a log callback sees it.
    static constexpr std::string_view kHeads[] = {"log: level: 0, area: ", "log: level: 1, area: ",
                                                  "log: level: 2, area: "};
    static_assert(protocol::LOG_DEBUG == 0 && protocol::LOG_WARNING == 1 && protocol::LOG_ERROR == 2);
    const std::string_view start = kHeads[level];
    char head[48];
    start.copy(head, start.size());
    char* end = std::to_chars(head + start.size(), head + sizeof head - 2, area).ptr;
    *end++ = ',';
    *end++ = ' ';
    const protocol::LogText::Recipe recipe = text.recipe();
    TQCoreLog::LaterText later;
    later.recipe = recipe.data();
    later.parts = recipe.size();
    later.make = [](std::string_view kept) { return protocol::redactCredential(protocol::LogText::textOf(kept)); };
    logger().logLater(severity, std::string_view(head, static_cast<std::size_t>(end - head)), later);
}

// ---- Reconnects

std::uint64_t TQSessionConnection::loggedInSession() {
    return mOwner.loggedInSession([](bool) {});
}

void TQSessionConnection::reconnect() {
    logger().info() << "TQSessionManager::reconnect()";
    // One read of the session and its state: read apart, a logout and the
    // next login between them would hand that login, still under way, a
    // reconnect to a server it has not chosen yet.
    const std::uint64_t session = loggedInSession();
    if (session != 0) reconnectNow(session);
}

void TQSessionConnection::requestConnection() {
    const std::uint64_t session = loggedInSession();
    if (session == 0 || connectState() != DISCONNECTED) return;
    const std::uint64_t seen = mAttemptsBegun.load();
    // Asks that saw the same attempts share one decision on the worker.
    if (mAskQueued.exchange(seen + 1) == seen + 1) return;
    post([this, session, seen] {
        std::uint64_t queued = seen + 1;
        mAskQueued.compare_exchange_strong(queued, 0);
        // An attempt begun since the ask answers it; after a failed attempt
        // the next is the reconnect delay's, however many ask meanwhile.
        if (mAttemptsBegun.load() != seen || connectState() != DISCONNECTED || mAttemptFailed) return;
        doConnect(session);
    });
}

void TQSessionConnection::reconnectNow(std::uint64_t session) {
    cancelReconnect();
    const std::uint64_t seen = mAttemptsBegun.load();
    post([this, session, seen] { reconnectInTurn(session, seen); });
}

void TQSessionConnection::reconnectInTurn(std::uint64_t session, std::uint64_t seen) {
    // An attempt begun since the call and still standing or under way
    // answers it: reconnects asked together make one connect. One that
    // ended (closed by a later call, refused) does not.
    if (mAttemptsBegun.load() != seen && connectState() != DISCONNECTED) return;
    if (connectState() != DISCONNECTED) closeNow();
    doConnect(session);
}

void TQSessionConnection::reconnect(const TQDNSManager::Host& host) {
    logger().info() << "TQSessionManager::reconnect(const TQDNSManager::TQHost&)";
    const std::uint64_t session = loggedInSession();
    if (session != 0) followServer(session, host);
}

void TQSessionConnection::followServer(std::uint64_t session, const TQDNSManager::Host& host) {
    useServer(host);
    reconnectNow(session);
}

bool TQSessionConnection::delayConnect(int idleSeconds, int delaySeconds) {
    logger().info() << "TQSessionManager::delayConnect";
    const std::uint64_t session = loggedInSession();
    if (session == 0 || !mClient->isIdle(idleSeconds)) return false;
    cancelReconnect();
    delayReconnect(session, [this, session](std::uint64_t ticket) { connectAfterDelay(session, ticket); },
                   scaledInt(static_cast<std::int64_t>(delaySeconds) * 1000));
    return true;
}

void TQSessionConnection::onNetworkChanged(int networkType) {
    logger().warn() << "onNetworkChanged(): " << networkType;
    int last = 0;
    const std::uint64_t session = mOwner.loggedInSession([&](bool loggedIn) {
        last = mLastNetworkType.exchange(networkType);
        if (loggedIn) mAttempt = -1;
    });
    if (session == 0) return;
    if (networkType > 0) {
        // Whether it is connected is read in turn, after the calls made
        // before this one.
        const std::uint64_t seen = mAttemptsBegun.load();
        post([this, session, last, seen] {
            if (last != 0 && connectState() == CONNECTED) return;
            logger().debug() << "network comes back, retry to connect";
            logger().info() << "TQSessionManager::reconnect()";
            reconnectInTurn(session, seen);
        });
    }
    if (networkType == 0) {
        logger().debug() << "notify network broken";
        disconnect();
        notifyConnectionListeners(session, TQError::NETWORK_UNAVAILABLE);
        cancelReconnect();
    }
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
    return mLastNetworkType;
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

void TQSessionConnection::scheduleReconnect(std::uint64_t session, bool newServer, bool newToken) {
    logger().debug() << "TQSessionManager::scheduleReconnect() updateServer: " << newServer
                     << " updateToken: " << newToken;
    if (!mOwner.hasLogin() || !mOwner.isCurrentSession(session)) {
        logger().warn() << "TQSessionManager::scheduleReconnect() already logout, break";
        return;
    }
    if (mLastNetworkType == 0) {
        logger().warn() << "TQSessionManager::scheduleReconnect() no network, waiting for one";
        return;
    }
    if (newServer) {
        TQDNSManager::Host host;
        const std::shared_ptr<TQDNSManager> dns = mConfigManager->getDNSManager();
        const int code = dns ? dns->getNextAvailableHost(TQDNSManager::IM, host)->mErrorCode
                             : static_cast<int>(TQError::SERVER_GET_CONFIGS_FAILED);
        if (code == TQError::SERVER_SERVING_DISABLED) {
            logger().error() << "TQSessionManager::scheduleReconnect: Serving is disabled";
            mOwner.forcedLogout(code, session);
            return;
        }
        if (code != TQError::NO_ERROR) {
            logger().error() << "getNextAvailableHost get empty host, try later";
            delayReconnect(
                session, [this, session, newToken](std::uint64_t) { scheduleReconnect(session, true, newToken); }, 0);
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
    delayReconnect(
        session, [this, session, newToken](std::uint64_t ticket) { doReconnect(session, newToken, ticket); }, 0);
}

void TQSessionConnection::doReconnect(std::uint64_t session, bool newToken, std::uint64_t ticket) {
    logger().debug() << "TQSessionManager::doReconnect()";
    if (newToken) {
        switch (mOwner.refetchToken(session)) {
        case TokenOutcome::REFUSED:
            return;
        case TokenOutcome::FAILED:
            scheduleReconnect(session, false, true);
            return;
        case TokenOutcome::FETCHED:
            break;
        }
    }
    // Nothing when an ask for a connection connected meanwhile.
    connectAfterDelay(session, ticket);
}

void TQSessionConnection::delayReconnect(std::uint64_t session, DelayedStep step, int delayMs) {
    logger().debug() << "TQSessionManager::delayReconnect()";
    if (!mOwner.isCurrentSession(session)) return;
    if (connectState() != DISCONNECTED) closeAttemptLater();
    if (delayMs < 1) delayMs = getDelayedTime();
    // Armed last, until a cancel or the next arming: only then does its step act.
    const std::uint64_t ticket = ++mReconnectTicket;
    mReconnectTimer->restart(
        delayMs,
        [this, session, ticket, step = std::move(step)](TQTimer::Result result) {
            if (result == TQTimer::CANCELLED || ticket != mReconnectTicket.load() ||
                !mOwner.isCurrentSession(session))
                return;
            if (mLastNetworkType == 0) {
                logger().debug() << "delayed reconnect: no network, waiting for one";
                return;
            }
            step(ticket);
        },
        false);
}

}  // namespace quorlin
