#ifndef QUORLIN_CLIENT_TQCONNECTIONMACHINE_H
#define QUORLIN_CLIENT_TQCONNECTIONMACHINE_H

// The decisions of the session's connection, as one table: a state, the
// events that reach it in the order they happened, and one function that
// gives the next state and what to do. The function touches no socket,
// clock, lock or thread: the connection worker (TQSessionConnection) owns the
// state, feeds it the events one at a time and carries the actions out.
#include <cstdint>
#include <optional>
#include <vector>

#include "client/TQDNSManager.h"

namespace quorlin {

// What a wait for the connection hears.
enum class TQConnectionOutcome {
    CONNECTED,   // a connection is up
    FAILED,      // the connect it waited for failed, or will not come
    ENDED,       // the connection that was up ended: no failed connect
    LOGGED_OUT,  // its login ended
};

struct TQConnectionState {
    enum class Login { NONE, LOGGING_IN, LOGGED_IN };
    enum class Attempt { NONE, CONNECTING, UP };
    // A caller waiting for the next outcome; `asks`: it asked for a connect.
    struct Wait {
        std::uint64_t key = 0;
        bool asks = false;
    };

    // The login the connection serves (its session number) and how far it
    // got: logged in once its first connection came up (or at once for an
    // auto-login). A login ends here in the step that ends it (a logout, the
    // service ending it, its connection failing while it waits for it), so
    // nothing queued behind acts for it.
    Login login = Login::NONE;
    std::uint64_t session = 0;
    // The login claimed has not asked for its connect yet: asks wait for it.
    bool loginConnectDue = false;
    // The application's last word was a close (disconnect, forceDisconnect,
    // network gone): no reconnect delay's connect until something asks.
    bool closedByApplication = false;
    // The application's last word on the network (0 or below: none), or 1
    // once a connection begun after its "none" came up. What getNetState
    // answers; no reconnect delay is armed while there is none.
    int networkType = 1;
    // The attempts begun when the network was last said gone: a login's
    // connection on its way then (or its redirect) closes once it is up.
    std::uint64_t networkGoneAt = 0;
    // The connect attempt begun last, numbered from 1 across logins, and
    // where it stands.
    Attempt attempt = Attempt::NONE;
    std::uint64_t attemptsBegun = 0;
    // Connections that came up so far; while UP, the number of this one.
    std::uint64_t connections = 0;
    // The attempt begun last never came up: while a reconnect delay is
    // armed, the next connect is the delay's, whoever asks.
    bool lastFailed = false;
    // The reconnect delay armed (its ticket; 0: none), the tickets handed
    // out, and the connects the delays began.
    std::uint64_t delay = 0;
    std::uint64_t delayTickets = 0;
    std::uint64_t delayedConnects = 0;
    // The waits registered, each answered by the next outcome.
    std::vector<Wait> waits;

    bool hasNetwork() const { return networkType > 0; }
};

struct TQConnectionEvent {
    enum class Kind {
        // The session: a login claimed, its connect, its failure, its end.
        LOGIN_BEGUN,
        LOGIN_CONNECT,
        LOGIN_FAILED,
        LOGOUT,
        // The application: reconnect (to a host), disconnect or
        // forceDisconnect, a network notice.
        RECONNECT,
        CLOSE,
        NETWORK,
        // A caller waits for the connection (asking for a connect or not),
        // or gave up waiting.
        WAIT,
        FORGET,
        // The protocol client and the receive loop: the login answered, the
        // connection dropped (or refused), gone without a report, its login
        // unanswered too long, a redirect; and a connect that found the
        // login it was for ended, and connected nothing.
        CONNECTED,
        DROPPED,
        LOST,
        SILENT,
        REDIRECT,
        LOGIN_GONE,
        // The reconnect delay ran out, a check went unanswered, an idle
        // connection is paused.
        DELAY_DUE,
        CHECK_UNANSWERED,
        IDLE_PAUSE,
    };
    Kind kind = Kind::CLOSE;
    // LOGIN_*, LOGOUT; WAIT: the login the caller waits under (0: whichever
    // stands).
    std::uint64_t session = 0;
    // The attempt the report is of (CONNECTED .. LOGIN_GONE, IDLE_PAUSE; for
    // IDLE_PAUSE 0 is whatever stands).
    std::uint64_t attempt = 0;
    // RECONNECT, NETWORK: the attempts begun when the call was made.
    std::uint64_t seen = 0;
    std::uint64_t key = 0;         // WAIT, FORGET
    std::uint64_t ticket = 0;      // DELAY_DUE
    std::uint64_t connection = 0;  // CHECK_UNANSWERED
    // DROPPED: the error code the listeners hear; NETWORK: the type.
    int code = 0;
    int delayMs = 0;           // IDLE_PAUSE, already scaled
    bool asks = false;         // WAIT
    bool autoLogin = false;    // LOGIN_CONNECT
    bool nextServer = false;   // DROPPED: the next connect tries another server
    bool newToken = false;     // DROPPED: ... with a new token
    std::optional<TQDNSManager::Host> host;  // RECONNECT to a host, REDIRECT

    static TQConnectionEvent loginBegun(std::uint64_t session);
    static TQConnectionEvent loginConnect(std::uint64_t session, bool autoLogin);
    static TQConnectionEvent loginFailed(std::uint64_t session);
    static TQConnectionEvent logout(std::uint64_t session);
    static TQConnectionEvent reconnect(std::uint64_t seen);
    static TQConnectionEvent reconnectTo(std::uint64_t seen, const TQDNSManager::Host& host);
    static TQConnectionEvent close();
    static TQConnectionEvent network(int type, std::uint64_t seen);
    static TQConnectionEvent wait(std::uint64_t key, bool asks, std::uint64_t session = 0);
    static TQConnectionEvent forget(std::uint64_t key);
    static TQConnectionEvent connected(std::uint64_t attempt);
    static TQConnectionEvent dropped(std::uint64_t attempt, int code, bool nextServer, bool newToken);
    static TQConnectionEvent lost(std::uint64_t attempt);
    static TQConnectionEvent silent(std::uint64_t attempt);
    static TQConnectionEvent redirect(std::uint64_t attempt, const TQDNSManager::Host& host);
    static TQConnectionEvent loginGone(std::uint64_t attempt);
    static TQConnectionEvent delayDue(std::uint64_t ticket);
    static TQConnectionEvent checkUnanswered(std::uint64_t connection);
    static TQConnectionEvent idlePause(std::uint64_t attempt, int delayMs);
};

struct TQConnectionAction {
    enum class Kind {
        CONNECT,        // begin `attempt` for `session` (`delayed`: the reconnect delay's)
        CLOSE,          // end whatever connection stands or is on its way
        ARM_DELAY,      // arm the reconnect delay `ticket`: delayMs, or the back-off's next (0),
                        // first to another server or with a new token when asked
        CANCEL_DELAY,   // stop the reconnect delay
        USE_SERVER,     // connect to `host` from now on
        ANSWER,         // the waits `keys` (and with `watchers` the plain waits) hear `outcome`
        TELL,           // the listeners hear onConnect (code 0) or onDisconnect(code)
        LOGIN_UP,       // the login of `session` waiting for its connection succeeds
        LOGIN_FAILED,   // ... fails with `code`
        FORCED_LOGOUT,  // `session` ends with `code`
        CANCEL_PINGS,   // the pings waiting hear `code`
        RESET_BACK_OFF, // the next delay is a first attempt's
    };
    Kind kind = Kind::CLOSE;
    std::uint64_t session = 0;
    std::uint64_t attempt = 0;
    std::uint64_t ticket = 0;
    int code = 0;
    int delayMs = 0;
    bool delayed = false;
    bool nextServer = false;
    bool newToken = false;
    TQConnectionOutcome outcome = TQConnectionOutcome::FAILED;
    std::vector<std::uint64_t> keys;
    bool watchers = false;
    std::optional<TQDNSManager::Host> host;
};

struct TQConnectionStep {
    TQConnectionState state;
    // In the order they are carried out; a CONNECT comes last.
    std::vector<TQConnectionAction> actions;
};

// The decision: the next state and the actions for `event` in `state`.
TQConnectionStep decideConnection(TQConnectionState state, const TQConnectionEvent& event);

}  // namespace quorlin

#endif
