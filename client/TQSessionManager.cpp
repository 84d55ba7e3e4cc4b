#include "client/TQSessionManager.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "TQChatConfigs.h"
#include "foundation/TQCollector.h"
#include "foundation/TQConstants.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQTimeScale.h"
#include "foundation/TQUtils.h"
#include "protocol/JID.h"
#include "protocol/StatisticsNodes.h"

namespace quorlin {

namespace {

TQCoreLog& logger() { return *TQCoreLog::getInstance(); }

// What the login wait of an ended session is told.
constexpr int kLoggedOut = TQError::USER_NOT_LOGIN;

}  // namespace

// ---- Construction

TQSessionManager::TQSessionManager(std::shared_ptr<TQConfigManager> configManager)
    : mConfigManager(std::move(configManager)),
      mLoginWaiter(std::make_shared<TQSemaphoreTracker>()),
      mConnection(
          std::make_unique<TQSessionConnection>(mConfigManager, static_cast<TQSessionConnection::Owner&>(*this))) {}

TQSessionManager::~TQSessionManager() {
    mCalls.close();
    {
        // Whatever still runs for a session acts on nothing from here on.
        std::lock_guard<std::mutex> lock(mSessionMutex);
        endLoginLocked();
        ++mSession;
        mLoginState = NOT_LOGGED_IN;
    }
    mLoginWaiter->cancelAll(kLoggedOut);
    // The woken logins find their session ended and return. The connection
    // (the member that goes first) then stops, and wakes its own waits.
    mCalls.waitForCalls();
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
        mConnection->resetBackOff();
        // In turn with the connection's other events: checks made from now
        // on wait for this login's connection.
        mConnection->beginLogin(session);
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
        mConnection->resetBackOff();
        // Under the session lock: a logout either comes before (and the
        // check above saw it) or after, and then clears what is set here.
        giveCredential(user, token);
        mConnection->useServer(host);
        // An auto-login counts as logged in from here on: the reconnects
        // carry it, with its own credential.
        if (isAutoLogin) mLoginState = LOGGED_IN;
    }

    TQStopwatch stopwatch;
    stopwatch.start();
    logger().debug() << "Calling connect...";
    mConnection->connectFor(session, isAutoLogin);
    int answer = 0;
    const int waited = ticket.wait(answer, static_cast<int>(std::min<std::int64_t>(INT_MAX, scaledMs(kLoginWaitMs))));

    {
        std::lock_guard<std::mutex> lock(mSessionMutex);
        if (!sessionIs(session)) {
            result->setErrorCode(kLoggedOut, "");
        } else if (isAutoLogin) {
            // Logged in already; the reconnects carry on from here.
        } else if (waited == TQSemaphoreTracker::TQSemaphore::NOTIFIED) {
            mLoginState = LOGGED_IN;
        } else if (waited == TQSemaphoreTracker::TQSemaphore::TIMED_OUT) {
            logger().error() << "login timeout";
            result->setErrorCode(TQError::SERVER_TIMEOUT, "");
            mLoginState = NOT_LOGGED_IN;
            endLoginLocked();
            mConnection->loginFailed(session);
        } else {
            const int code = answer != 0 ? answer : static_cast<int>(TQError::SERVER_NOT_REACHABLE);
            logger().error() << "login failed: " << code;
            result->setErrorCode(code, "");
            mLoginState = NOT_LOGGED_IN;
            endLoginLocked();
            mConnection->loginFailed(session);
        }
    }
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
        forgetCredential();
        mLoginState = NOT_LOGGED_IN;
        mConnection->loginFailed(session);
    }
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

std::string TQSessionManager::currentUser() const {
    std::lock_guard<std::mutex> lock(mSessionMutex);
    return mCurrentUser;
}

void TQSessionManager::giveCredential(const std::string& user, const std::string& token) {
    mOwnJid = protocol::JID(user, mConfigManager->getAppKey(), mConfigManager->getChatDomain(),
                            mConfigManager->getClientResource());
    mCredential = TOKEN_PREFIX + token;
}

bool TQSessionManager::credentialOf(std::uint64_t session, protocol::JID& me, std::string& credential) const {
    std::lock_guard<std::mutex> lock(mSessionMutex);
    if (!sessionIs(session) || mLoginState == NOT_LOGGED_IN) return false;
    me = mOwnJid;
    credential = mCredential;
    return true;
}

// ---- Logout

void TQSessionManager::logout() { endSession(0, true); }

void TQSessionManager::forcedLogout(int code, std::uint64_t session, bool waitsAnswered) {
    if (!sessionIs(session) || loginState() == NOT_LOGGED_IN) return;
    mConnection->notifyFinal(session, code, !waitsAnswered);
    endSession(session, false);
}

void TQSessionManager::endSession(std::uint64_t session, bool waitForListeners) {
    std::uint64_t seen = 0;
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
        // Posted under the lock: in order with the next login's steps.
        seen = mConnection->endLogin(mSession);
        ++mSession;
        // The application's own logout: nothing of the ended session is told
        // from here on but a final notice already queued.
        if (waitForListeners) mConnection->forgetClosingSession();
        mLoginState = NOT_LOGGED_IN;
        mConfigManager->clearLoginInfo();
        mCurrentUser.clear();
        forgetCredential();
        mConnection->forgetUser();
    }
    mConnection->closeForLogout(seen);
    if (const std::shared_ptr<TQDNSManager> dns = mConfigManager->getDNSManager()) dns->clearDnsConfig();
    // The session number moved on above: no round of the ended session makes
    // a call from here on, and the application's logout waits for the one
    // under way.
    if (waitForListeners) mConnection->waitForListenerCalls();
    logger().warn() << "logout complete";
}

void TQSessionManager::onLogout() { mConnection->stopForLogout(); }

void TQSessionManager::disableServing() {
    logger().info() << "TQSessionManager::disableServing";
    if (!isLoggedIn()) return;
    const std::uint64_t session = mSession;
    mConnection->cancelReconnect();
    mConnection->notifyFinal(session, TQError::SERVER_SERVING_DISABLED, true);
    mConnection->post([this, session] { endSession(session, false); });
}

void TQSessionManager::setPresence(int chatTimeMs) {
    if (!mConnection->isConnected()) return;
    logger().debug() << "setPresence";
    auto* body = new protocol::StatisticsBody();
    body->setOperation(0);
    body->setImTime(static_cast<std::uint32_t>(mOwnLoginTime.load()));
    body->setChatTime(static_cast<std::uint32_t>(chatTimeMs));
    protocol::Statistics meta(body);
    mConnection->getChatClient().sendMeta(meta, nullptr, -1, true);
}

// ---- What the connection asks and tells

void TQSessionManager::connectionUp(std::uint64_t session) {
    std::lock_guard<std::mutex> lock(mSessionMutex);
    if (sessionIs(session)) mLoginWaiter->notify(mCurrentUser);
}

void TQSessionManager::connectionFailed(std::uint64_t session, int code) {
    std::lock_guard<std::mutex> lock(mSessionMutex);
    if (sessionIs(session)) mLoginWaiter->cancel(mCurrentUser, code);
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
        forcedLogout(code, session, false);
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


}  // namespace quorlin
