#include "client/TQSessionManager.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "TQChatConfigs.h"
#include "client/TQRestError.h"
#include "client/http/TQRestCall.h"
#include "foundation/TQCollector.h"
#include "foundation/TQConstants.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQJson.h"
#include "foundation/TQTimeScale.h"
#include "foundation/TQUtils.h"
#include "protocol/ConnectionError.h"
#include "protocol/Credential.h"
#include "protocol/JID.h"
#include "protocol/StatisticsNodes.h"

namespace quorlin {

namespace {

TQCoreLog& logger() { return *TQCoreLog::getInstance(); }

int scaledInt(std::int64_t ms) {
    const std::int64_t scaled = scaledMs(ms);
    return scaled > INT_MAX ? INT_MAX : static_cast<int>(scaled);
}

// What the login wait, the waiters and the reconnects of an ended session
// are told.
constexpr int kLoggedOut = TQError::USER_NOT_LOGIN;

// Results carried to waitForConnection callers.
constexpr int kWaitConnected = -2;
constexpr int kWaitFailed = -3;
constexpr int kWaitLoggedOut = -1;

}  // namespace

// ---- Construction

TQSessionManager::TQSessionManager(std::shared_ptr<TQConfigManager> configManager)
    : mConfigManager(std::move(configManager)),
      mLoginWaiter(std::make_shared<TQSemaphoreTracker>()),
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

TQSessionManager::~TQSessionManager() {
    mCalls.close();
    {
        // Whatever still runs for a session acts on nothing from here on.
        std::lock_guard<std::mutex> lock(mSessionMutex);
        endLoginLocked();
        ++mSession;
        mLoginState = NOT_LOGGED_IN;
    }
    endReceiveLoop();
    mLoginWaiter->cancelAll(kLoggedOut);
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

// ---- Login

std::shared_ptr<TQError> TQSessionManager::autoLogin(const std::string& user, const std::string& password) {
    logger().debug() << "autoLogin";
    return login(user, password, true);
}

std::shared_ptr<TQError> TQSessionManager::login(const std::string& user, const std::string& password) {
    return login(user, password, false);
}

std::shared_ptr<TQError> TQSessionManager::login(const std::string& user, const std::string& password,
                                                 bool isAutoLogin) {
    const TQCallGuard::Call call(mCalls);
    logger().warn() << "TQSessionManager::login(): " << user;
    auto result = std::make_shared<TQError>(TQError::NO_ERROR);
    if (mConfigManager->getAppKey().find('#') == std::string::npos) {
        result->setErrorCode(TQError::INVALID_APP_KEY, "");
        return result;
    }
    if (user.empty() || !isValidUserName(user)) {
        result->setErrorCode(TQError::INVALID_USER_NAME, "");
        return result;
    }
    if (password.empty()) {
        result->setErrorCode(TQError::INVALID_PASSWORD, "");
        return result;
    }

    // The claim: the state, the user, the login value and the armed wait,
    // so that a logout from now on cancels this login.
    std::uint64_t session = 0;
    TQLoginRef login;
    TQSemaphoreTracker::Ticket ticket;
    {
        std::lock_guard<std::mutex> lock(mSessionMutex);
        if (mLoginState != NOT_LOGGED_IN) {
            const std::string loginUser = mConfigManager->getLoginUser();
            if (user == mCurrentUser) {
                logger().error() << loginUser << " same user has already login";
                return result;
            }
            logger().error() << loginUser << " another user has already login";
            result->setErrorCode(TQError::USER_ALREADY_LOGIN, "");
            return result;
        }
        if (mCalls.closing()) {
            result->setErrorCode(kLoggedOut, "");
            return result;
        }
        // A failed login before this one has ended its value already.
        endLoginLocked();
        mCurrentUser = user;
        session = ++mSession;
        mLogin = std::make_shared<TQLogin>(session, user);
        login = mLogin;
        mConfigManager->setLoginInfo(user, password, login);
        // Not yet logged in, also for an auto-login: a reconnect (a network
        // change, a connection check) must not connect before this login's
        // own credential is in place.
        mLoginState = LOGGING_IN;
        mAttempt = -1;
        ticket = mLoginWaiter->expect(user);
    }

    const std::shared_ptr<TQDNSManager> dns = mConfigManager->getDNSManager();
    if (!dns) {
        rollbackLogin(session);
        result->setErrorCode(TQError::SERVER_GET_CONFIGS_FAILED, "");
        return result;
    }
    if (!isAutoLogin) {
        const std::shared_ptr<TQChatConfigs> configs = mConfigManager->getChatConfigs();
        if (configs && configs->privateConfigs().enableDnsConfig) {
            std::shared_ptr<TQError> listed = dns->getDnsListFromServer();
            int code = listed->mErrorCode;
            if (code == TQError::NO_ERROR && dns->servingConfig().servingType() == TQDNSManager::SERVING_DISABLED)
                code = TQError::SERVER_SERVING_DISABLED;
            if (code != TQError::NO_ERROR) {
                logger().error() << "getDnsListFromServer failed";
                rollbackLogin(session);
                result->setErrorCode(code, code == listed->mErrorCode ? listed->mDescription : "");
                return result;
            }
        }
        const int code = mConfigManager->fetchToken(user, password, login);
        if (code != TQError::NO_ERROR) {
            // A logout meanwhile aborted the request: that is the outcome.
            const bool loggedOut = !login->isCurrent();
            rollbackLogin(session);
            result->setErrorCode(loggedOut ? kLoggedOut : code, "");
            return result;
        }
    }

    TQDNSManager::Host host;
    const std::shared_ptr<TQError> found = dns->getCurrentHost(TQDNSManager::IM, host);
    if (found->mErrorCode != TQError::NO_ERROR) {
        rollbackLogin(session);
        *result = *found;
        return result;
    }
    const std::string token = mConfigManager->getToken(false);
    {
        std::lock_guard<std::mutex> lock(mSessionMutex);
        if (!sessionIs(session)) {
            // A logout came during the requests: nothing to connect for.
            result->setErrorCode(kLoggedOut, "");
            return result;
        }
        mAttempt = -1;
        // Under the session lock: a logout either comes before (and the
        // check above saw it) or after, and then clears what is set here.
        giveCredential(user, token);
        logger().debug() << "setServer: " << host.address();
        mClient->setServer(host.address(), host.port);
        // An auto-login counts as logged in from here on: the reconnects
        // carry it, with its own credential.
        if (isAutoLogin) mLoginState = LOGGED_IN;
    }

    TQStopwatch stopwatch;
    stopwatch.start();
    logger().debug() << "Calling connect...";
    connectFor(session);
    int answer = 0;
    const int waited = ticket.wait(answer, scaledInt(kLoginWaitMs));

    bool failed = false;
    bool disconnectedMeanwhile = false;
    {
        std::lock_guard<std::mutex> lock(mSessionMutex);
        if (!sessionIs(session)) {
            result->setErrorCode(kLoggedOut, "");
        } else if (isAutoLogin) {
            // Logged in already; the reconnects carry on from here.
        } else if (waited == TQSemaphoreTracker::TQSemaphore::NOTIFIED) {
            mLoginState = LOGGED_IN;
            // A drop between the connect and this commit found nobody logged
            // in and scheduled nothing.
            disconnectedMeanwhile = mConnectState == DISCONNECTED;
        } else if (waited == TQSemaphoreTracker::TQSemaphore::TIMED_OUT) {
            logger().error() << "login timeout";
            result->setErrorCode(TQError::SERVER_TIMEOUT, "");
            mLoginState = NOT_LOGGED_IN;
            endLoginLocked();
            failed = true;
        } else {
            const int code = answer != 0 ? answer : static_cast<int>(TQError::SERVER_NOT_REACHABLE);
            logger().error() << "login failed: " << code;
            result->setErrorCode(code, "");
            mLoginState = NOT_LOGGED_IN;
            endLoginLocked();
            failed = true;
        }
    }
    if (failed) cancelConnectionWait(ConnectionWaitResult::CONNECT_FAILED);
    if (disconnectedMeanwhile) scheduleReconnect(session, false, false);
    stopwatch.stop();
    TQCollector::collectImLoginTime(stopwatch);
    mOwnLoginTime = static_cast<int>(stopwatch.timeSpent());
    logger().debug() << "login return: " << result->mErrorCode;
    return result;
}

void TQSessionManager::rollbackLogin(std::uint64_t session) {
    {
        std::lock_guard<std::mutex> lock(mSessionMutex);
        if (!sessionIs(session)) return;
        endLoginLocked();
        mConfigManager->clearLoginInfo();
        mCurrentUser.clear();
        mLoginState = NOT_LOGGED_IN;
    }
    cancelConnectionWait(ConnectionWaitResult::CONNECT_FAILED);
}

void TQSessionManager::endLoginLocked() {
    if (!mLogin) return;
    mLogin->end();
    mLogin.reset();
}

TQLoginRef TQSessionManager::currentLogin() const {
    std::lock_guard<std::mutex> lock(mSessionMutex);
    return mLogin;
}

TQLoginRef TQSessionManager::loggedInLogin() const {
    std::lock_guard<std::mutex> lock(mSessionMutex);
    return mLoginState == LOGGED_IN ? mLogin : nullptr;
}

TQLoginRef TQSessionManager::connectionLogin() const {
    std::lock_guard<std::mutex> lock(mSessionMutex);
    return mLogin && mLogin->id() == mConnectionSession.load() ? mLogin : nullptr;
}

std::string TQSessionManager::currentUser() const {
    std::lock_guard<std::mutex> lock(mSessionMutex);
    return mCurrentUser;
}

void TQSessionManager::giveCredential(const std::string& user, const std::string& token) {
    const protocol::JID me(user, mConfigManager->getAppKey(), mConfigManager->getChatDomain(),
                           mConfigManager->getClientResource());
    mClient->setLoginInfo(me, TOKEN_PREFIX + token);
}

// ---- Logout

void TQSessionManager::logout() { endSession(0, true); }

void TQSessionManager::forcedLogout(int code, std::uint64_t session) {
    if (!sessionIs(session) || loginState() == NOT_LOGGED_IN) return;
    notifyConnectionListeners(session, code, true);
    endSession(session, false);
}

void TQSessionManager::endSession(std::uint64_t session, bool waitForListeners) {
    {
        std::lock_guard<std::mutex> lock(mSessionMutex);
        if (mLoginState == NOT_LOGGED_IN) {
            logger().error() << "logout, user not login";
            return;
        }
        if (session != 0 && !sessionIs(session)) return;
        logger().warn() << "begin logout ..";
        mLoginWaiter->cancel(mCurrentUser, kLoggedOut);
        endLoginLocked();
        ++mSession;
        // The application's own logout: nothing of the ended session is told
        // from here on but a final notice already queued.
        if (waitForListeners) mClosingSession = 0;
        mLoginState = NOT_LOGGED_IN;
        mConfigManager->clearLoginInfo();
        mCurrentUser.clear();
        mAttempt = -1;
        // Nothing of the user stays with the protocol client: a connect
        // before the next login's credential is in place has no server.
        mClient->setLoginInfo(protocol::JID(), std::string());
        mClient->setServer(std::string(), -1);
    }
    mPingWaiter->cancelAll(kLoggedOut);
    cancelConnectionWait(ConnectionWaitResult::LOGGED_OUT);
    mReconnectTimer->cancel();
    // A turn of the receive loop may be waiting on the connection queue
    // (up to kReceiveTurnMs) ahead of the disconnect posted below: end the
    // loop and wake its wait now, so neither the disconnect nor a login
    // queued behind it waits the turn out.
    if (connectState() != DISCONNECTED) stopReceive();
    disconnect();
    if (const std::shared_ptr<TQDNSManager> dns = mConfigManager->getDNSManager()) dns->clearDnsConfig();
    // The session number moved on above: no round of the ended session makes
    // a call from here on, and the application's logout waits for the one
    // under way.
    if (waitForListeners) mListeners.waitForCalls();
    logger().warn() << "logout complete";
}

void TQSessionManager::onLogout() {
    endReceiveLoop();
    mReconnectTimer->cancel();
}

// ---- Accounts

std::shared_ptr<TQError> TQSessionManager::createAccount(const std::string& user, const std::string& password) {
    logger().debug() << "TQSessionManager::createAccount()";
    auto result = std::make_shared<TQError>(TQError::NO_ERROR);
    const std::string name = trimString(toLowerCase(user));
    if (!isValidUserName(name)) {
        result->setErrorCode(TQError::INVALID_USER_NAME, "");
        return result;
    }
    const std::shared_ptr<TQDNSManager> dns = mConfigManager->getDNSManager();
    if (dns && dns->servingConfig().servingType() == TQDNSManager::SERVING_DISABLED) {
        result->setErrorCode(TQError::SERVER_SERVING_DISABLED, "");
        return result;
    }
    // Nobody is logged in for it: no token, and a 401 is a refusal.
    TQRestCall call(*mConfigManager, "POST", {"users"});
    call.withoutToken().body({{"username", TQAttributeValue(name)}, {"password", TQAttributeValue(password)}});
    const TQRestCall::Reply reply = call.run();
    if (reply.ok()) {
        logger().debug() << "http response: " << reply.body;
        return result;
    }
    switch (reply.status) {
    case TQHttpRequest::INVALID_URL:  // no REST host
    case TQHttpRequest::REQUEST_FAILED:
    case TQHttpRequest::CONNECT_FAILED:
    case TQHttpRequest::TIMEOUT:
    case TQHttpRequest::UNREACHABLE:
    case TQHttpRequest::TRY_AGAIN:
        result->setErrorCode(TQError::SERVER_NOT_REACHABLE, reply.error);
        return result;
    default:
        break;
    }
    logger().error() << "TQSessionManager::createAccount()" << " code: " << reply.status
                     << " http response: " << reply.body;
    result->setErrorCode(accountRefusalCode(reply.body), "");
    return result;
}

int TQSessionManager::accountRefusalCode(const std::string& body) {
    const std::string error = restErrorText(body);
    if (error == "illegal_argument") return TQError::USER_ILLEGAL_ARGUMENT;
    if (error == "duplicate_unique_property_exists") return TQError::USER_ALREADY_EXIST;
    return TQError::USER_REG_FAILED;
}

// ---- Waiting for the connection

TQSessionManager::ConnectionWaitResult TQSessionManager::waitOn(TQSemaphoreTracker::Ticket& ticket,
                                                                std::int64_t timeoutMs) {
    int answer = kWaitLoggedOut;
    const int waited = ticket.wait(answer, timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs));
    if (waited == TQSemaphoreTracker::TQSemaphore::TIMED_OUT) return ConnectionWaitResult::WAIT_TIMEOUT;
    if (answer == kWaitFailed) return ConnectionWaitResult::CONNECT_FAILED;
    if (answer == kWaitLoggedOut) return ConnectionWaitResult::LOGGED_OUT;
    return ConnectionWaitResult::CONNECTED;
}

TQSessionManager::ConnectionWaitResult TQSessionManager::waitForConnection(int seconds) {
    TQSemaphoreTracker::Ticket ticket = expectConnection();
    return waitForConnection(ticket, seconds);
}

TQSemaphoreTracker::Ticket TQSessionManager::expectConnection() {
    return mConnectionWaiters->expect(std::to_string(++mWaiterKeys));
}

TQSessionManager::ConnectionWaitResult TQSessionManager::waitForConnection(TQSemaphoreTracker::Ticket& ticket,
                                                                           int seconds) {
    const TQCallGuard::Call call(mCalls);
    return waitOn(ticket, seconds < 1 ? 0 : scaledMs(static_cast<std::int64_t>(seconds) * 1000));
}

TQSessionManager::ConnectionWaitResult TQSessionManager::waitForConnectionMs(TQSemaphoreTracker::Ticket& ticket,
                                                                             std::int64_t timeoutMs) {
    const TQCallGuard::Call call(mCalls);
    return waitOn(ticket, timeoutMs < 1 ? 0 : timeoutMs);
}

bool TQSessionManager::checkConnection(TQError& error) {
    const TQCallGuard::Call call(mCalls);
    // Armed before the state is read: an outcome between the two is kept.
    TQSemaphoreTracker::Ticket ticket = mConnectionWaiters->expect(std::to_string(++mWaiterKeys));
    // A logged-out session's connection is on its way down.
    if (loginState() == NOT_LOGGED_IN) {
        error.setErrorCode(TQError::USER_NOT_LOGIN, "");
        return false;
    }
    if (connectState() == CONNECTED) return true;
    if (connectState() == DISCONNECTED) reconnect();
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

void TQSessionManager::cancelConnectionWait(ConnectionWaitResult outcome) {
    mConnectionWaiters->cancelAll(outcome == ConnectionWaitResult::CONNECT_FAILED ? kWaitFailed
                                  : outcome == ConnectionWaitResult::LOGGED_OUT   ? kWaitLoggedOut
                                                                                  : kWaitConnected);
    ++mConnectionOutcomes;
}

// ---- Connection

bool TQSessionManager::post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    if (!mConnectionQueue) return false;
    mConnectionQueue->addTask(std::move(task));
    return true;
}

void TQSessionManager::connect() { connectFor(mSession.load()); }

void TQSessionManager::connectFor(std::uint64_t session) {
    post([this, session] { doConnect(session); });
}

void TQSessionManager::disconnect() {
    logger().info() << "TQSessionManager::disconnect()";
    if (connectState() != DISCONNECTED) forceDisconnect(true);
}

void TQSessionManager::forceDisconnect(bool async) {
    auto task = [this] {
        stopReceive();
        mConnectState = DISCONNECTED;
    };
    if (async && post(task)) return;
    task();
}

void TQSessionManager::endReceiveLoop() {
    mReceiving = false;
    ++mReceiveTurn;
}

void TQSessionManager::stopReceive() {
    logger().debug() << "stopReceive()";
    endReceiveLoop();
    mClient->disconnect(protocol::ConnUserDisconnected);
}

void TQSessionManager::doConnect(std::uint64_t session) {
    logger().debug() << "doConnect()";
    logger().info() << "current connectState: " << connectState();
    if (!sessionIs(session)) {
        logger().debug() << "doConnect(): its session has ended";
        return;
    }
    mReconnectTimer->cancel();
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
    const int login = loginState();
    if ((login == LOGGING_IN || login == LOGGED_IN) && sessionIs(session)) {
        logger().debug() << "start startReceive()";
        mReceiving = true;
        startReceive(++mReceiveTurn);
    } else {
        mClient->disconnect(protocol::ConnUserDisconnected);
        mConnectState = DISCONNECTED;
    }
}

void TQSessionManager::startReceive(std::uint64_t turn) {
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
    if (mReceiving && turn == mReceiveTurn) post([this, turn] { startReceive(turn); });
}

void TQSessionManager::giveUpConnection(std::uint64_t session) {
    if (!sessionIs(session)) {
        stopReceive();
        mConnectState = DISCONNECTED;
        return;
    }
    if (isLoggedIn()) {
        scheduleReconnect(session, false, false);
        return;
    }
    stopReceive();
    {
        std::lock_guard<std::mutex> lock(mSessionMutex);
        if (sessionIs(session)) mLoginWaiter->cancel(mCurrentUser, TQError::SERVER_NOT_REACHABLE);
    }
    mConnectState = DISCONNECTED;
}

void TQSessionManager::sendPing() {
    if (isConnected()) mClient->sendPing();
}

bool TQSessionManager::sendPing(bool wait, long timeoutMs) {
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

void TQSessionManager::setPresence(int chatTimeMs) {
    if (!isConnected()) return;
    logger().debug() << "setPresence";
    auto* body = new protocol::StatisticsBody();
    body->setOperation(0);
    body->setImTime(static_cast<std::uint32_t>(mOwnLoginTime.load()));
    body->setChatTime(static_cast<std::uint32_t>(chatTimeMs));
    protocol::Statistics meta(body);
    mClient->sendMeta(meta, nullptr, -1, true);
}

void TQSessionManager::addConnectionListener(TQConnectionListener* listener) {
    logger().debug() << "addConnectionListener";
    mListeners.add(listener);
}

void TQSessionManager::removeConnectionListener(TQConnectionListener* listener) {
    logger().debug() << "removeConnectionListener";
    mListeners.remove(listener);
}

void TQSessionManager::clearTasks() {
    mCallbackThread->clearTasks();
    std::shared_ptr<TQTaskQueue> queue;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        queue = mConnectionQueue;
    }
    if (queue) queue->clearTasks();
}

bool TQSessionManager::postToConnectionWorker(std::function<void()> task) { return post(std::move(task)); }

void TQSessionManager::dropConnection(std::uint64_t connection) {
    const std::uint64_t session = mSession;
    post([this, session, connection] {
        if (!sessionIs(session) || !isLoggedIn() || connectionCount() != connection || !isConnected()) return;
        logger().warn() << "TQSessionManager::dropConnection(): the connection does not answer";
        stopReceive();
        mConnectState = DISCONNECTED;
        const int code = disconnectCode(protocol::ConnNetworkError);
        mPingWaiter->cancelAll(code);
        // Told as a broken connection; the waits for a connection go on and
        // get the outcome of the connect made now.
        tellConnectionListeners(session, code, false);
        reconnectNow(session);
    });
}

// ---- Events of the protocol client

namespace {

// One row of the disconnect table: the code the listeners get and the error
// log line (null: "disconnecte reason: " and the reason).
struct DisconnectRow {
    int code;
    const char* text;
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
        return {TQError::SERVER_NOT_REACHABLE, "dns error, reconnect using different IP"};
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

int TQSessionManager::disconnectCode(int reason) { return disconnectRow(reason).code; }

void TQSessionManager::onConnect() {
    logger().debug() << "TQSessionManager::onConnect()";
    mAttempt = -1;
    const std::uint64_t session = mConnectionSession;
    bool current = false;
    {
        std::lock_guard<std::mutex> lock(mSessionMutex);
        current = sessionIs(session) && mLoginState != NOT_LOGGED_IN;
        if (current) {
            ++mConnectionCount;
            mConnectState = CONNECTED;
            // A working connection is a network: a type 0 reported earlier
            // must not stop the reconnects after the next drop.
            int none = 0;
            mLastNetworkType.compare_exchange_strong(none, 1);
        }
    }
    if (!current) {
        // Closed here, on the worker: a close posted now would run after a
        // newer login's connect and end that one.
        stopReceive();
        mConnectState = DISCONNECTED;
        return;
    }
    // Posted before the login returns, so the connect event is queued ahead
    // of anything the caller does once logged in.
    notifyConnectionListeners(session, 0);
    std::lock_guard<std::mutex> lock(mSessionMutex);
    if (sessionIs(session)) mLoginWaiter->notify(mCurrentUser);
}

void TQSessionManager::onDisConnect(int reason) {
    logger().warn() << "TQSessionManager::onDisConnect(): " << reason;
    // The client has dropped the connection already; closing again here
    // could cut a newer connect short.
    endReceiveLoop();
    mConnectState = DISCONNECTED;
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
    {
        std::lock_guard<std::mutex> lock(mSessionMutex);
        if (!sessionIs(session)) return;
        mLoginWaiter->cancel(mCurrentUser, code);
        loggedIn = mLoginState == LOGGED_IN;
    }
    if (!loggedIn) return;
    if (code == TQError::USER_LOGIN_ANOTHER_DEVICE || code == TQError::USER_REMOVED) {
        forcedLogout(code, session);
        return;
    }
    notifyConnectionListeners(session, code);
    const bool newServer = reason == protocol::ConnConnectionRefused || reason == protocol::ConnHostNotFound ||
                           reason == protocol::ConnConnectTimeout;
    scheduleReconnect(session, newServer, code == TQError::USER_AUTHENTICATION_FAILED);
}

bool TQSessionManager::onQuery(int /*query*/) { return true; }

void TQSessionManager::onPong() {
    mPingWaiter->notify(PING_PONG_IDENTIFIER);
    const std::uint64_t session = mConnectionSession;
    if (!sessionIs(session)) return;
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
        mListeners.round([this, told] { return sessionIs(told); }, [](TQConnectionListener& l) { l.onPong(); });
    });
}

void TQSessionManager::onRedirect(const std::string& host, int port) {
    logger().warn() << "TQSessionManager::onRedirect to host: " << host << " port: " << port;
    if (host.empty()) return;
    const std::uint64_t session = mConnectionSession;
    // Followed while logging in too: the login's wait is answered by the
    // connection to the new server.
    if (!sessionIs(session) || loginState() == NOT_LOGGED_IN) return;
    TQDNSManager::Host target;
    target.ip = host;
    target.port = port;
    followServer(session, target);
}

void TQSessionManager::notifyConnectionListeners(std::uint64_t session, int code, bool final) {
    if (code == 0) {
        if (loginState() == NOT_LOGGED_IN) return;
        cancelConnectionWait(ConnectionWaitResult::CONNECTED);
    } else {
        cancelConnectionWait(ConnectionWaitResult::CONNECT_FAILED);
    }
    tellConnectionListeners(session, code, final);
}

void TQSessionManager::tellConnectionListeners(std::uint64_t session, int code, bool final) {
    std::function<bool()> wanted;
    if (final)
        mClosingSession = session;
    else
        wanted = [this, session] { return sessionIs(session) || mClosingSession.load() == session; };
    mCallbackThread->addTask([this, session, code, wanted, final] {
        logger().debug() << "notify state change to connection listener";
        if (code == 0) {
            if (loginState() == NOT_LOGGED_IN) return;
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

void TQSessionManager::handleLog(int level, int area, const std::string& text) {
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

void TQSessionManager::handleLogText(int level, int area, const protocol::LogText& text) {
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

void TQSessionManager::reconnect() {
    logger().info() << "TQSessionManager::reconnect()";
    if (!isLoggedIn()) return;
    reconnectNow(mSession);
}

void TQSessionManager::reconnectNow(std::uint64_t session) {
    mReconnectTimer->cancel();
    if (connectState() != DISCONNECTED) forceDisconnect(true);
    connectFor(session);
}

void TQSessionManager::reconnect(const TQDNSManager::Host& host) {
    logger().info() << "TQSessionManager::reconnect(const TQDNSManager::TQHost&)";
    if (!isLoggedIn()) return;
    followServer(mSession, host);
}

void TQSessionManager::followServer(std::uint64_t session, const TQDNSManager::Host& host) {
    logger().debug() << "setServer: " << host.address();
    mClient->setServer(host.address(), host.port);
    reconnectNow(session);
}

bool TQSessionManager::delayConnect(int idleSeconds, int delaySeconds) {
    logger().info() << "TQSessionManager::delayConnect";
    if (!isLoggedIn() || !mClient->isIdle(idleSeconds)) return false;
    const std::uint64_t session = mSession;
    mReconnectTimer->cancel();
    delayReconnect(session, [this, session] { connectFor(session); },
                   scaledInt(static_cast<std::int64_t>(delaySeconds) * 1000));
    return true;
}

void TQSessionManager::disableServing() {
    logger().info() << "TQSessionManager::disableServing";
    if (!isLoggedIn()) return;
    const std::uint64_t session = mSession;
    mReconnectTimer->cancel();
    notifyConnectionListeners(session, TQError::SERVER_SERVING_DISABLED, true);
    post([this, session] { endSession(session, false); });
}

void TQSessionManager::onNetworkChanged(int networkType) {
    logger().warn() << "onNetworkChanged(): " << networkType;
    int last = 0;
    std::uint64_t session = 0;
    {
        std::lock_guard<std::mutex> lock(mSessionMutex);
        last = mLastNetworkType.exchange(networkType);
        if (mLoginState != LOGGED_IN) return;
        mAttempt = -1;
        session = mSession;
    }
    if (networkType > 0 && (last == 0 || connectState() != CONNECTED)) {
        logger().debug() << "network comes back, retry to connect";
        reconnect();
    }
    if (networkType == 0) {
        logger().debug() << "notify network broken";
        disconnect();
        notifyConnectionListeners(session, TQError::NETWORK_UNAVAILABLE);
        mReconnectTimer->cancel();
    }
}

int TQSessionManager::getNetState() {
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

int TQSessionManager::getDelayedTime() {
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

void TQSessionManager::scheduleReconnect(std::uint64_t session, bool newServer, bool newToken) {
    logger().debug() << "TQSessionManager::scheduleReconnect() updateServer: " << newServer
                     << " updateToken: " << newToken;
    if (loginState() == NOT_LOGGED_IN || !sessionIs(session)) {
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
            forcedLogout(code, session);
            return;
        }
        if (code != TQError::NO_ERROR) {
            logger().error() << "getNextAvailableHost get empty host, try later";
            delayReconnect(session, [this, session, newToken] { scheduleReconnect(session, true, newToken); }, 0);
            return;
        }
        logger().debug() << "setServer: " << host.address();
        mClient->setServer(host.address(), host.port);
    } else if (newToken) {
        switch (refetchToken(session)) {
        case TokenOutcome::REFUSED:
            return;
        case TokenOutcome::FAILED:
            break;
        case TokenOutcome::FETCHED:
            newToken = false;
            break;
        }
    }
    delayReconnect(session, [this, session, newToken] { doReconnect(session, newToken); }, 0);
}

void TQSessionManager::doReconnect(std::uint64_t session, bool newToken) {
    logger().debug() << "TQSessionManager::doReconnect()";
    if (newToken) {
        switch (refetchToken(session)) {
        case TokenOutcome::REFUSED:
            return;
        case TokenOutcome::FAILED:
            scheduleReconnect(session, false, true);
            return;
        case TokenOutcome::FETCHED:
            break;
        }
    }
    connectFor(session);
}

TQSessionManager::TokenOutcome TQSessionManager::refetchToken(std::uint64_t session) {
    TQLoginRef login;
    {
        std::lock_guard<std::mutex> lock(mSessionMutex);
        if (sessionIs(session)) login = mLogin;
    }
    // The renewal belongs to its login: once that ended, nothing is fetched
    // and nothing is written for whoever logs in next.
    const TQConfigManager::LoginInfo info = mConfigManager->getLoginInfo();
    if (!TQLogin::isCurrent(login) || info.user != login->user()) return TokenOutcome::FAILED;
    const int code = mConfigManager->fetchToken(info.user, info.password, login);
    if (!login->isCurrent()) return TokenOutcome::FAILED;
    if (code == TQError::USER_AUTHENTICATION_FAILED || code == TQError::USER_NOT_FOUND) {
        logger().error() << "Fetch token failed, force logout: " << code;
        forcedLogout(code, session);
        return TokenOutcome::REFUSED;
    }
    if (code != TQError::NO_ERROR) {
        logger().error() << "Fetch token failed, will retry later: " << code;
        return TokenOutcome::FAILED;
    }
    logger().debug() << "Fetch token successed";
    // The next login frame must carry the new token, not the refused one.
    std::lock_guard<std::mutex> lock(mSessionMutex);
    if (sessionIs(session)) giveCredential(info.user, mConfigManager->getLoginToken());
    return TokenOutcome::FETCHED;
}

void TQSessionManager::delayReconnect(std::uint64_t session, std::function<void()> task, int delayMs) {
    logger().debug() << "TQSessionManager::delayReconnect()";
    if (!sessionIs(session)) return;
    if (connectState() != DISCONNECTED) forceDisconnect(true);
    if (delayMs < 1) delayMs = getDelayedTime();
    mReconnectTimer->restart(
        delayMs,
        [this, session, task = std::move(task)](TQTimer::Result result) {
            if (result == TQTimer::CANCELLED || !sessionIs(session)) return;
            if (mLastNetworkType == 0) {
                logger().debug() << "delayed reconnect: no network, waiting for one";
                return;
            }
            task();
        },
        false);
}

}  // namespace quorlin
