#ifndef QUORLIN_CLIENT_TQSESSIONMANAGER_H
#define QUORLIN_CLIENT_TQSESSIONMANAGER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "TQError.h"
#include "client/TQConfigManager.h"
#include "client/TQLogin.h"
#include "client/TQManagerBase.h"
#include "client/TQSessionConnection.h"
#include "foundation/TQCallGuard.h"
#include "foundation/TQSemaphoreTracker.h"

namespace quorlin {

// The user's session with the service: what a login is. Logs a user in
// (also with the stored credentials), logs the user out, ends the session
// when the service or the connection machinery does (a forced logout, told
// to the connection listeners as a final notice), renews the token a
// reconnect needs, and sends the presence report after a login. Owns the
// session's connection (TQSessionConnection), which keeps the connection
// alive, reconnects, lets callers wait for it and tells the connection
// listeners; the connection asks this object what a session number and the
// login state mean now (TQSessionConnection::Owner). The protocol client and
// the two workers belong to the connection, since everything that arrives
// on them is the connection's.
//
// Locks. The session mutex guards state changes only (the login claim and
// its commit, logout's claim, the current user); the connection hears of
// each under it, so its events keep their order. It is never held across a
// REST call, a wait, a listener call or the cancelling of the reconnect
// timer. The client facade serialises login and logout. Each login and each
// logout starts a new session number; connects, timer tasks and the events
// of a connection belong to the session that made them, and those of an
// ended session act on nothing.
//
// Waits. Every wait is armed before its trigger (the login's before its
// connect is posted), so a fast answer is never lost. Logout and destruction
// wake every waiter with a non-zero outcome.
class TQSessionManager : public TQManagerBase, private TQSessionConnection::Owner {
public:
    enum LoginState { NOT_LOGGED_IN = 0, LOGGING_IN = 1, LOGGED_IN = 2 };

    // How long a login waits for its connection (scaled); the connection's
    // checks wait as long.
    static constexpr std::int64_t kLoginWaitMs = TQSessionConnection::kLoginWaitMs;

    explicit TQSessionManager(std::shared_ptr<TQConfigManager> configManager);
    // Wakes a login still waiting (it then sees USER_NOT_LOGIN) and waits
    // for it; the connection then stops its workers and timer and wakes its
    // own waiters.
    ~TQSessionManager() override;
    TQSessionManager(const TQSessionManager&) = delete;
    TQSessionManager& operator=(const TQSessionManager&) = delete;

    // ---- Login, logout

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
    // When logged in: tells the listeners SERVER_SERVING_DISABLED and logs
    // out.
    void disableServing();
    // The presence report after a login: the own login time and chatTimeMs.
    void setPresence(int chatTimeMs);

    // ---- State (readable from any thread)

    int loginState() const { return mLoginState.load(); }
    bool isLoggedIn() const override { return loginState() == LOGGED_IN; }
    // The login under way or done, until its logout begins (or it fails);
    // null while there is none. Work of the login carries it (TQLogin).
    TQLoginRef currentLogin() const override;
    // The same, but only once the login is done (LOGGED_IN): what a
    // manager's operation takes as the login it belongs to.
    TQLoginRef loggedInLogin() const;
    // Whether the session is still the current one: each login and each
    // logout starts a new one, so work queued for a login can tell it ended.
    bool isCurrentSession(std::uint64_t session) const override { return sessionIs(session); }
    // Whether what was queued on the callback thread for the session may
    // still be told: while it is current; after the connection machinery
    // ended it, until its final notice has been told, as the notices queued
    // ahead of that one are, unless another login began meanwhile.
    bool isSessionTold(std::uint64_t session) const {
        return sessionIs(session) || (mConnection->closingSession() == session && loginState() == NOT_LOGGED_IN);
    }
    // isSessionTold for the session the login was made under.
    bool isLoginTold(const TQLoginRef& login) const { return login && isSessionTold(login->id()); }
    // The user of the login in progress or done (kept, like the
    // credentials, after a login whose connection failed); "" after a logout
    // or a login refused before its connect.
    std::string currentUser() const;

    // The session's connection: its state, waits, pings, reconnects, the
    // protocol client, the workers and the connection listeners. Lives as
    // long as this.
    TQSessionConnection& connection() const { return *mConnection; }

    void onLogin() override {}
    // Stops the receive loop and the reconnect timer.
    void onLogout() override;

private:
    using TokenOutcome = TQSessionConnection::TokenOutcome;

    bool sessionIs(std::uint64_t session) const { return mSession.load() == session; }
    // The login's failure before its connect: undoes the claim of session.
    void rollbackLogin(std::uint64_t session);
    // Ends the current login, if any (under mSessionMutex).
    void endLoginLocked();
    // logout's work, for session (0: whichever is current). The
    // application's own logout waits for listener calls under way.
    void endSession(std::uint64_t session, bool waitForListeners);
    // The own address and "$t$" + token, for the connects of the current
    // session (under mSessionMutex).
    void giveCredential(const std::string& user, const std::string& token);
    void forgetCredential() {
        mOwnJid = protocol::JID();
        mCredential.clear();
    }

    // ---- TQSessionConnection::Owner
    bool hasLogin() const override { return loginState() != NOT_LOGGED_IN; }
    bool credentialOf(std::uint64_t session, protocol::JID& me, std::string& credential) const override;
    void connectionUp(std::uint64_t session) override;
    void connectionFailed(std::uint64_t session, int code) override;
    // A reconnect's token request. A refusal (USER_AUTHENTICATION_FAILED,
    // USER_NOT_FOUND) logs the user out; a new token is what the next
    // connect of the session logs in with.
    TokenOutcome refetchToken(std::uint64_t session) override;
    // The end of session found by the connection machinery: tells the
    // listeners code (a final notice), then logs out without waiting for them.
    void forcedLogout(int code, std::uint64_t session, bool waitsAnswered) override;

    std::shared_ptr<TQConfigManager> mConfigManager;

    mutable std::mutex mSessionMutex;  // see the class comment
    std::string mCurrentUser;
    // What a connect of the current session logs in with (see giveCredential).
    protocol::JID mOwnJid;
    std::string mCredential;
    // The current login (under mSessionMutex); null while there is none.
    std::shared_ptr<TQLogin> mLogin;
    std::atomic<std::uint64_t> mSession{0};
    std::atomic<int> mLoginState{NOT_LOGGED_IN};
    std::atomic<int> mOwnLoginTime{0};

    // The logins under way: the destructor wakes those and waits for them
    // to return.
    TQCallGuard mCalls;

    std::shared_ptr<TQSemaphoreTracker> mLoginWaiter;

    // Last, so it goes first: its workers, timer and queued notices call
    // this object, which is whole until the connection has stopped them.
    std::unique_ptr<TQSessionConnection> mConnection;
};

}  // namespace quorlin

#endif
