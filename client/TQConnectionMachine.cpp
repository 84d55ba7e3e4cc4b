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

Event Event::wait(std::uint64_t key, bool asks) {
    Event event = eventOf(Kind::WAIT);
    event.key = key;
    event.asks = asks;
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
            if (e.session != s.session || s.login == Login::NONE) break;
            if (e.autoLogin) s.login = Login::LOGGED_IN;
            begin(false);
            break;
        case Kind::LOGIN_FAILED:
            if (e.session != s.session || s.login == Login::NONE) break;
            closeIfAny();
            cancelDelay();
            answer(Outcome::FAILED, true);
            s.login = Login::NONE;
            break;
        case Kind::LOGOUT:
            logout(e);
            break;
        case Kind::RECONNECT:
            if (s.login != Login::LOGGED_IN) break;
            if (e.host) useServer(*e.host);
            reconnect(e.seen);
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
            connected(e);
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
            // Followed while logging in too: the login's wait is answered by
            // the connection to the new server.
            if (!isCurrent(e.attempt) || s.login == Login::NONE || !e.host) break;
            useServer(*e.host);
            begin(false);
            break;
        case Kind::DELAY_DUE:
            delayDue(e);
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
    // coming back connects.
    void arm(int delayMs, bool nextServer, bool newToken) {
        if (!s.network) return;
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

    // The application's reconnect, and the network coming back: an attempt
    // begun since the call was made answers it, unless the application
    // closed that one; otherwise close and connect at once.
    void reconnect(std::uint64_t seen) {
        if (s.attemptsBegun > seen && !s.closedByApplication) return;
        begin(false);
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
        s.closedByApplication = false;
        s.lastFailed = false;
    }

    void logout(const Event& e) {
        if (e.session != s.session || s.login == Login::NONE) return;
        close();
        cancelDelay();
        answer(Outcome::LOGGED_OUT, true);
        push(Action::Kind::RESET_BACK_OFF);
        s.login = Login::NONE;
        s.closedByApplication = false;
        s.lastFailed = false;
    }

    void network(const Event& e) {
        const bool wasGone = !s.network;
        s.network = e.code > 0;
        if (s.login != Login::LOGGED_IN) return;
        push(Action::Kind::RESET_BACK_OFF);
        if (e.code <= 0) {
            const bool wasUp = s.attempt == Attempt::UP;
            applicationClose();
            if (wasUp) answer(Outcome::FAILED, true);
            tell(TQError::NETWORK_UNAVAILABLE);
            return;
        }
        if (!wasGone && s.attempt == Attempt::UP) return;
        reconnect(e.seen);
    }

    void wait(const Event& e) {
        if (s.login == Login::NONE) {
            answerOne(e.key, Outcome::LOGGED_OUT);
            return;
        }
        if (s.attempt == Attempt::UP) {
            answerOne(e.key, Outcome::CONNECTED);
            return;
        }
        s.waits.push_back(State::Wait{e.key, e.asks});
        // Shares the attempt on its way; after a failed one waits for the
        // reconnect delay's; while logging in, for the login's.
        if (s.attempt == Attempt::CONNECTING || !e.asks || s.login != Login::LOGGED_IN || s.lastFailed) return;
        begin(false);
    }

    void connected(const Event& e) {
        if (e.attempt != s.attemptsBegun || s.attempt != Attempt::CONNECTING) return;
        if (s.login == Login::NONE) {
            // Its login ended on the way.
            close();
            return;
        }
        // The login waiting for it is done from here on: it commits once told
        // (LOGIN_UP), and a login that gave up meanwhile says so in turn.
        s.login = Login::LOGGED_IN;
        s.attempt = Attempt::UP;
        ++s.connections;
        // A working connection is a network.
        s.network = true;
        s.lastFailed = false;
        push(Action::Kind::RESET_BACK_OFF);
        answer(Outcome::CONNECTED, true);
        tell(0);
        push(Action::Kind::LOGIN_UP);
    }

    // The connection of the attempt begun last dropped (the protocol client
    // has closed it already), or its connect was refused.
    void dropped(int code, bool nextServer, bool newToken) {
        const bool wasUp = s.attempt == Attempt::UP;
        s.attempt = Attempt::NONE;
        if (!wasUp) s.lastFailed = true;
        push(Action::Kind::CANCEL_PINGS).code = code;
        if (s.login == Login::NONE) return;
        // A login waiting for its connection (an auto-login's too) fails.
        push(Action::Kind::LOGIN_FAILED).code = code;
        if (s.login == Login::LOGGING_IN) {
            answer(wasUp ? Outcome::ENDED : Outcome::FAILED, true);
            return;
        }
        if (code == TQError::USER_LOGIN_ANOTHER_DEVICE || code == TQError::USER_REMOVED) {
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
    // next is the reconnect delay's; a login waiting for it fails.
    void giveUp() {
        close();
        s.lastFailed = true;
        if (s.login == Login::LOGGED_IN) {
            arm(0, false, false);
        } else if (s.login == Login::LOGGING_IN) {
            push(Action::Kind::LOGIN_FAILED).code = TQError::SERVER_NOT_REACHABLE;
            answer(Outcome::FAILED, true);
        }
    }

    void delayDue(const Event& e) {
        if (e.ticket == 0 || e.ticket != s.delay) return;
        s.delay = 0;
        if (s.login != Login::LOGGED_IN || !s.network || s.closedByApplication || s.attempt != Attempt::NONE) return;
        begin(true);
    }

    State s;
    std::vector<Action> out;
};

}  // namespace

TQConnectionStep decideConnection(TQConnectionState state, const TQConnectionEvent& event) {
    return Decision(std::move(state)).take(event);
}

}  // namespace quorlin
