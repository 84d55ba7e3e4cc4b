#include "client/TQConnectionMachine.h"

#include <algorithm>
#include <utility>

#include "TQError.h"

namespace quorlin {

// ---- Events

namespace {

using Event = TQConnectionEvent;
using Kind = TQConnectionEvent::Kind;

Event eventOf(Kind kind) {
    Event event;
    event.kind = kind;
    return event;
}

}  // namespace

Event Event::loginBegun(std::uint64_t session) {
    Event event = eventOf(Kind::LOGIN_BEGUN);
    event.session = session;
    return event;
}

Event Event::loginConnect(std::uint64_t session, bool autoLogin) {
    Event event = eventOf(Kind::LOGIN_CONNECT);
    event.session = session;
    event.autoLogin = autoLogin;
    return event;
}

Event Event::loginFailed(std::uint64_t session) {
    Event event = eventOf(Kind::LOGIN_FAILED);
    event.session = session;
    return event;
}

Event Event::logout(std::uint64_t session) {
    Event event = eventOf(Kind::LOGOUT);
    event.session = session;
    return event;
}

Event Event::reconnect(std::uint64_t seen) {
    Event event = eventOf(Kind::RECONNECT);
    event.seen = seen;
    return event;
}

Event Event::reconnectTo(std::uint64_t seen, const TQDNSManager::Host& host) {
    Event event = reconnect(seen);
    event.host = host;
    return event;
}

Event Event::close() { return eventOf(Kind::CLOSE); }

Event Event::network(int type, std::uint64_t seen) {
    Event event = eventOf(Kind::NETWORK);
    event.code = type;
    event.seen = seen;
    return event;
}

Event Event::wait(std::uint64_t key, bool asks, std::uint64_t session) {
    Event event = eventOf(Kind::WAIT);
    event.key = key;
    event.asks = asks;
    event.session = session;
    return event;
}

Event Event::forget(std::uint64_t key) {
    Event event = eventOf(Kind::FORGET);
    event.key = key;
    return event;
}

Event Event::connected(std::uint64_t attempt) {
    Event event = eventOf(Kind::CONNECTED);
    event.attempt = attempt;
    return event;
}

Event Event::dropped(std::uint64_t attempt, int code, bool nextServer, bool newToken) {
    Event event = eventOf(Kind::DROPPED);
    event.attempt = attempt;
    event.code = code;
    event.nextServer = nextServer;
    event.newToken = newToken;
    return event;
}

Event Event::lost(std::uint64_t attempt) {
    Event event = eventOf(Kind::LOST);
    event.attempt = attempt;
    return event;
}

Event Event::silent(std::uint64_t attempt) {
    Event event = eventOf(Kind::SILENT);
    event.attempt = attempt;
    return event;
}

Event Event::redirect(std::uint64_t attempt, const TQDNSManager::Host& host) {
    Event event = eventOf(Kind::REDIRECT);
    event.attempt = attempt;
    event.host = host;
    return event;
}

Event Event::loginGone(std::uint64_t attempt) {
    Event event = eventOf(Kind::LOGIN_GONE);
    event.attempt = attempt;
    return event;
}

Event Event::delayDue(std::uint64_t ticket) {
    Event event = eventOf(Kind::DELAY_DUE);
    event.ticket = ticket;
    return event;
}

Event Event::checkUnanswered(std::uint64_t connection) {
    Event event = eventOf(Kind::CHECK_UNANSWERED);
    event.connection = connection;
    return event;
}

Event Event::idlePause(std::uint64_t attempt, int delayMs) {
    Event event = eventOf(Kind::IDLE_PAUSE);
    event.attempt = attempt;
    event.delayMs = delayMs;
    return event;
}

// ---- The decision

namespace {

using State = TQConnectionState;
using Action = TQConnectionAction;
using Login = TQConnectionState::Login;
using Attempt = TQConnectionState::Attempt;
using Outcome = TQConnectionOutcome;

// What the listeners hear of a connection found broken: as a network error.
constexpr int kBrokenCode = TQError::SERVER_UNKNOWN_ERROR;

class Decision {
public:
    explicit Decision(State state) : s(std::move(state)) {}

    TQConnectionStep take(const Event& e) {
        switch (e.kind) {
        case Kind::LOGIN_BEGUN:
            loginBegun(e);
            break;
        case Kind::LOGIN_CONNECT:
            if (!isLogin(e.session)) break;
            s.loginConnectDue = false;
            if (e.autoLogin) s.login = Login::LOGGED_IN;
            begin(false);
            break;
        case Kind::LOGIN_FAILED:
            if (!isLogin(e.session)) break;
            closeIfAny();
            cancelDelay();
            failLogin();
            break;
        case Kind::LOGOUT:
            if (!isLogin(e.session)) break;
            // Also when nothing stands: a cut on the logout's thread may have
            // come just before a connect took its socket.
            close();
            endLogin();
            break;
        case Kind::RECONNECT:
            if (s.login != Login::LOGGED_IN) break;
            if (e.host) useServer(*e.host);
            // An attempt begun since the call was made answers it, also when
            // refused (its delay connects next), unless the application
            // closed that one.
            if (s.attemptsBegun > e.seen && !s.closedByApplication) break;
            begin(false);
            break;
        case Kind::CLOSE:
            applicationClose();
            break;
        case Kind::NETWORK:
            network(e);
            break;
        case Kind::WAIT:
            wait(e);
            break;
        case Kind::FORGET:
            s.waits.erase(std::remove_if(s.waits.begin(), s.waits.end(),
                                         [&](const State::Wait& w) { return w.key == e.key; }),
                          s.waits.end());
            break;
        case Kind::CONNECTED:
            if (isCurrent(e.attempt) && s.attempt == Attempt::CONNECTING) connected(e);
            break;
        case Kind::DROPPED:
            if (isCurrent(e.attempt)) dropped(e.code, e.nextServer, e.newToken);
            break;
        case Kind::LOST:
            // Gone without a report: a connection that was up was dropped
            // as by a network error; one on its way gave up.
            if (!isCurrent(e.attempt)) break;
            if (s.attempt == Attempt::UP)
                dropped(kBrokenCode, false, false);
            else
                giveUp();
            break;
        case Kind::SILENT:
            if (isCurrent(e.attempt) && s.attempt == Attempt::CONNECTING) giveUp();
            break;
        case Kind::REDIRECT:
            redirect(e);
            break;
        case Kind::LOGIN_GONE:
            // The login ended before its connect was made: it ends here too,
            // ahead of its logout queued behind.
            if (!isCurrent(e.attempt) || s.attempt != Attempt::CONNECTING) break;
            close();
            endLogin();
            break;
        case Kind::DELAY_DUE:
            if (e.ticket == 0 || e.ticket != s.delay) break;
            s.delay = 0;
            if (s.login != Login::LOGGED_IN || !s.hasNetwork() || s.closedByApplication || s.attempt != Attempt::NONE)
                break;
            begin(true);
            break;
        case Kind::CHECK_UNANSWERED:
            if (s.attempt != Attempt::UP || s.connections != e.connection || s.login != Login::LOGGED_IN) break;
            // Told as a broken connection; the waits for a connection get
            // the outcome of the connect made now.
            close();
            push(Action::Kind::CANCEL_PINGS).code = kBrokenCode;
            tell(kBrokenCode);
            begin(false);
            break;
        case Kind::IDLE_PAUSE:
            if (e.attempt != 0 && e.attempt != s.attemptsBegun) break;
            if (s.attempt != Attempt::UP || s.login != Login::LOGGED_IN) break;
            // A planned pause, not a drop: nobody is told.
            close();
            cancelDelay();
            arm(e.delayMs, false, false);
            break;
        }
        return TQConnectionStep{std::move(s), std::move(out)};
    }

private:
    Action& push(Action::Kind kind) {
        out.emplace_back();
        out.back().kind = kind;
        out.back().session = s.session;
        return out.back();
    }

    // An event of the login that stands (claimed or done).
    bool isLogin(std::uint64_t session) const { return session == s.session && s.login != Login::NONE; }
    // A report of the attempt begun last, while it stands or is on its way.
    bool isCurrent(std::uint64_t attempt) const {
        return attempt != 0 && attempt == s.attemptsBegun && s.attempt != Attempt::NONE;
    }

    void answer(Outcome outcome, bool watchers) {
        if (s.waits.empty() && !watchers) return;
        Action& a = push(Action::Kind::ANSWER);
        a.outcome = outcome;
        a.watchers = watchers;
        for (const State::Wait& w : s.waits) a.keys.push_back(w.key);
        s.waits.clear();
    }
    void answerOne(std::uint64_t key, Outcome outcome) {
        Action& a = push(Action::Kind::ANSWER);
        a.outcome = outcome;
        a.keys.push_back(key);
    }
    void tell(int code) { push(Action::Kind::TELL).code = code; }
    void useServer(const TQDNSManager::Host& host) { push(Action::Kind::USE_SERVER).host = host; }

    void close() {
        push(Action::Kind::CLOSE);
        s.attempt = Attempt::NONE;
    }
    void closeIfAny() {
        if (s.attempt != Attempt::NONE) close();
    }
    void cancelDelay() {
        if (s.delay == 0) return;
        s.delay = 0;
        push(Action::Kind::CANCEL_DELAY);
    }
    // Nothing is armed while the application says the network is gone: its
    // coming back, or an ask, connects.
    void arm(int delayMs, bool nextServer, bool newToken) {
        if (!s.hasNetwork()) return;
        s.delay = ++s.delayTickets;
        Action& a = push(Action::Kind::ARM_DELAY);
        a.ticket = s.delay;
        a.delayMs = delayMs;
        a.nextServer = nextServer;
        a.newToken = newToken;
    }

    // An attempt begins, ending what stood: whoever waits shares it, and a
    // reconnect delay armed is no longer due.
    void begin(bool delayed) {
        cancelDelay();
        closeIfAny();
        ++s.attemptsBegun;
        s.attempt = Attempt::CONNECTING;
        s.closedByApplication = false;
        s.lastFailed = false;
        if (delayed) ++s.delayedConnects;
        Action& a = push(Action::Kind::CONNECT);
        a.attempt = s.attemptsBegun;
        a.delayed = delayed;
    }

    // The login ends in this step: whatever stood was closed by the caller,
    // every wait hears LOGGED_OUT, and nothing of it is armed.
    void endLogin() {
        cancelDelay();
        answer(Outcome::LOGGED_OUT, true);
        push(Action::Kind::RESET_BACK_OFF);
        s.login = Login::NONE;
        s.loginConnectDue = false;
        s.closedByApplication = false;
        s.lastFailed = false;
    }

    // A login whose connection failed (or that gave up) ends in this step:
    // the waits for its connection fail, and nothing more is made for it.
    void failLogin() {
        answer(Outcome::FAILED, true);
        s.login = Login::NONE;
        s.loginConnectDue = false;
    }

    // The application's close: whatever stands or is on its way ends, no
    // delay's connect follows, the next ask connects at once, and the waits
    // made before it for a connect that will not come fail.
    void applicationClose() {
        const bool wasUp = s.attempt == Attempt::UP;
        cancelDelay();
        s.closedByApplication = true;
        s.lastFailed = false;
        // Also when nothing stands: a cut on the caller's thread may have
        // come just before a connect took its socket.
        close();
        if (!wasUp && s.login != Login::NONE) answer(Outcome::FAILED, true);
    }

    void loginBegun(const Event& e) {
        closeIfAny();
        cancelDelay();
        answer(Outcome::LOGGED_OUT, false);
        s.login = Login::LOGGING_IN;
        s.session = e.session;
        s.loginConnectDue = true;
        s.closedByApplication = false;
        s.lastFailed = false;
    }

    // The network gone: what stands closes, the listeners hear it last, and
    // nothing is armed. A login on its way goes on; its connection closes
    // once it is up (connected). The network back connects, unless an
    // attempt begun since the notice was made is on its way or up: one that
    // failed while the network was said gone armed nothing.
    void network(const Event& e) {
        const bool wasGone = !s.hasNetwork();
        s.networkType = e.code;
        if (e.code <= 0) s.networkGoneAt = s.attemptsBegun;
        if (s.login != Login::LOGGED_IN) return;
        push(Action::Kind::RESET_BACK_OFF);
        if (e.code <= 0) {
            const bool wasUp = s.attempt == Attempt::UP;
            applicationClose();
            if (wasUp) answer(Outcome::FAILED, true);
            tell(TQError::NETWORK_UNAVAILABLE);
            return;
        }
        if (wasGone) {
            if (s.attemptsBegun > e.seen && s.attempt != Attempt::NONE) return;
            begin(false);
            return;
        }
        // Another network, none lost: as the application's reconnect.
        if (s.attempt == Attempt::UP) return;
        if (s.attemptsBegun > e.seen && !s.closedByApplication) return;
        begin(false);
    }

    void wait(const Event& e) {
        if (s.login == Login::NONE || (e.session != 0 && e.session != s.session)) {
            answerOne(e.key, Outcome::LOGGED_OUT);
            return;
        }
        if (s.attempt == Attempt::UP) {
            answerOne(e.key, Outcome::CONNECTED);
            return;
        }
        s.waits.push_back(State::Wait{e.key, e.asks});
        // Shares the attempt on its way, or the login's connect still to
        // come; after a failed one waits for the reconnect delay's. With
        // none of these (after a close, or a failed connect while the
        // network is said gone) it connects at once.
        if (!e.asks || s.attempt == Attempt::CONNECTING) return;
        if (s.login == Login::LOGGING_IN && s.loginConnectDue) return;
        if (s.lastFailed && s.delay != 0) return;
        begin(false);
    }

    void connected(const Event& e) {
        // The network was said gone while this connection (or the one it
        // was redirected from) was on its way: it closes once its login is
        // done, as if the notice came now. One begun after the notice is a
        // network.
        const bool goneOnItsWay = !s.hasNetwork() && e.attempt <= s.networkGoneAt;
        if (!s.hasNetwork() && !goneOnItsWay) s.networkType = 1;
        // The login waiting for it is done from here on: it commits once told
        // (LOGIN_UP), and a login that gave up meanwhile says so in turn.
        s.login = Login::LOGGED_IN;
        s.loginConnectDue = false;
        s.attempt = Attempt::UP;
        ++s.connections;
        s.lastFailed = false;
        push(Action::Kind::RESET_BACK_OFF);
        answer(Outcome::CONNECTED, true);
        tell(0);
        push(Action::Kind::LOGIN_UP);
        if (!goneOnItsWay) return;
        applicationClose();
        answer(Outcome::FAILED, true);
        tell(TQError::NETWORK_UNAVAILABLE);
    }

    // The connection of the attempt begun last dropped (the protocol client
    // has closed it already), or its connect was refused.
    void dropped(int code, bool nextServer, bool newToken) {
        const bool wasUp = s.attempt == Attempt::UP;
        s.attempt = Attempt::NONE;
        if (!wasUp) s.lastFailed = true;
        push(Action::Kind::CANCEL_PINGS).code = code;
        // A login waiting for its connection (an auto-login's too) fails.
        push(Action::Kind::LOGIN_FAILED).code = code;
        if (s.login == Login::LOGGING_IN) {
            failLogin();
            return;
        }
        if (code == TQError::USER_LOGIN_ANOTHER_DEVICE || code == TQError::USER_REMOVED) {
            // The service ended the login: it ends in this step.
            endLogin();
            push(Action::Kind::FORCED_LOGOUT).code = code;
            return;
        }
        // The end of a connection that was up is no failed connect: the
        // waits go on for the next.
        answer(wasUp ? Outcome::ENDED : Outcome::FAILED, true);
        tell(code);
        arm(0, nextServer, newToken);
    }

    // A connect that cannot log in (silent, or gone without a report): the
    // next is the reconnect delay's, and the waits go on for it; without a
    // network to arm it for, they fail as after a refusal. A login waiting
    // for it fails.
    void giveUp() {
        close();
        s.lastFailed = true;
        if (s.login == Login::LOGGED_IN) {
            if (s.hasNetwork())
                arm(0, false, false);
            else
                answer(Outcome::FAILED, true);
            return;
        }
        push(Action::Kind::LOGIN_FAILED).code = TQError::SERVER_NOT_REACHABLE;
        failLogin();
    }

    // Followed while logging in too: the login's wait is answered by the
    // connection to the new server. A network notice that came while the
    // connection was on its way stands for the new one.
    void redirect(const Event& e) {
        if (!isCurrent(e.attempt) || !e.host) return;
        const bool carried = !s.hasNetwork() && e.attempt <= s.networkGoneAt;
        useServer(*e.host);
        begin(false);
        if (carried) s.networkGoneAt = s.attemptsBegun;
    }

    State s;
    std::vector<Action> out;
};

}  // namespace

TQConnectionStep decideConnection(TQConnectionState state, const TQConnectionEvent& event) {
    return Decision(std::move(state)).take(event);
}

}  // namespace quorlin
