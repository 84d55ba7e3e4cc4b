// The connection's decisions driven alone by seeded sequences of every
// event kind, from every state the connection reaches, with the
// connection's rules checked after each step.
//
// A small world follows the actions (the connection that stands or is on
// its way, the delay armed, the waits and what they heard, the login as its
// owner sees it) and makes each event as the protocol client, the timer,
// the callers and the session would report it: mostly of what stands, and
// often naming an attempt, a ticket, a connection or a session that no
// longer does. The application's calls carry the attempts begun when they
// were made, as of now or of a few steps ago (calls queued behind a busy
// worker).
//
// CI runs 6,000 fixed seeds from each of the nine starting states (54,000
// sequences of 4 to 12 events). A failure prints its seed, its start and
// the shortest failing prefix. By hand, other seeds:
//   QUORLIN_MACHINE_SEED=<first seed> QUORLIN_MACHINE_SEQUENCES=<per start>
//   build/asan/tests/client/client_concurrency_tests --gtest_filter='ConnectionMachineSeeded*'
// Run so on 2026-12-15: 1,000,008 sequences (111,112 per start) from seed
// 7001 in a release build, and as many from seed 990001 under ASan+UBSan
// (97 s): no rule broken.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TQError.h"
#include "client/TQConnectionMachine.h"

namespace quorlin::test {
namespace {

using SeedState = TQConnectionState;
using SeedEvent = TQConnectionEvent;
using SeedAction = TQConnectionAction;
using SeedKind = TQConnectionEvent::Kind;
using DoKind = TQConnectionAction::Kind;
using SeedLogin = TQConnectionState::Login;
using SeedAttempt = TQConnectionState::Attempt;
using SeedOutcome = TQConnectionOutcome;

constexpr SeedKind kEveryKind[] = {
    SeedKind::LOGIN_BEGUN, SeedKind::LOGIN_CONNECT, SeedKind::LOGIN_FAILED, SeedKind::LOGOUT,
    SeedKind::RECONNECT,   SeedKind::CLOSE,         SeedKind::NETWORK,      SeedKind::WAIT,
    SeedKind::FORGET,      SeedKind::CONNECTED,     SeedKind::DROPPED,      SeedKind::LOST,
    SeedKind::SILENT,      SeedKind::REDIRECT,      SeedKind::LOGIN_GONE,   SeedKind::DELAY_DUE,
    SeedKind::CHECK_UNANSWERED, SeedKind::IDLE_PAUSE};
constexpr std::size_t kKindCount = std::size(kEveryKind);

const char* kindName(SeedKind kind) {
    switch (kind) {
    case SeedKind::LOGIN_BEGUN: return "LoginBegun";
    case SeedKind::LOGIN_CONNECT: return "LoginConnect";
    case SeedKind::LOGIN_FAILED: return "LoginFailed";
    case SeedKind::LOGOUT: return "Logout";
    case SeedKind::RECONNECT: return "Reconnect";
    case SeedKind::CLOSE: return "Close";
    case SeedKind::NETWORK: return "Network";
    case SeedKind::WAIT: return "Wait";
    case SeedKind::FORGET: return "Forget";
    case SeedKind::CONNECTED: return "Connected";
    case SeedKind::DROPPED: return "Dropped";
    case SeedKind::LOST: return "Lost";
    case SeedKind::SILENT: return "Silent";
    case SeedKind::REDIRECT: return "Redirect";
    case SeedKind::LOGIN_GONE: return "LoginGone";
    case SeedKind::DELAY_DUE: return "DelayDue";
    case SeedKind::CHECK_UNANSWERED: return "CheckUnanswered";
    case SeedKind::IDLE_PAUSE: return "IdlePause";
    }
    return "?";
}

std::size_t kindIndex(SeedKind kind) {
    for (std::size_t i = 0; i < kKindCount; ++i)
        if (kEveryKind[i] == kind) return i;
    return 0;
}

std::string describeEvent(const SeedEvent& e, bool stale) {
    std::string text = kindName(e.kind);
    const auto field = [&text](const char* name, std::uint64_t value) {
        text += std::string(" ") + name + "=" + std::to_string(value);
    };
    switch (e.kind) {
    case SeedKind::LOGIN_BEGUN:
    case SeedKind::LOGIN_FAILED:
    case SeedKind::LOGOUT:
        field("session", e.session);
        break;
    case SeedKind::LOGIN_CONNECT:
        field("session", e.session);
        if (e.autoLogin) text += " auto";
        break;
    case SeedKind::RECONNECT:
        field("seen", e.seen);
        if (e.host) text += " host";
        break;
    case SeedKind::NETWORK:
        text += " type=" + std::to_string(e.code);
        field("seen", e.seen);
        break;
    case SeedKind::WAIT:
        field("key", e.key);
        text += e.asks ? " asks" : " watches";
        if (e.session != 0) field("session", e.session);
        break;
    case SeedKind::FORGET:
        field("key", e.key);
        break;
    case SeedKind::DROPPED:
        field("attempt", e.attempt);
        text += " code=" + std::to_string(e.code);
        break;
    case SeedKind::DELAY_DUE:
        field("ticket", e.ticket);
        break;
    case SeedKind::CHECK_UNANSWERED:
        field("connection", e.connection);
        break;
    case SeedKind::CLOSE:
        break;
    default:
        field("attempt", e.attempt);
        break;
    }
    return stale ? text + " (stale)" : text;
}

bool sameState(const SeedState& a, const SeedState& b) {
    if (a.waits.size() != b.waits.size()) return false;
    for (std::size_t i = 0; i < a.waits.size(); ++i)
        if (a.waits[i].key != b.waits[i].key || a.waits[i].asks != b.waits[i].asks) return false;
    return a.login == b.login && a.session == b.session && a.loginConnectDue == b.loginConnectDue &&
           a.closedByApplication == b.closedByApplication && a.networkType == b.networkType &&
           a.networkGoneAt == b.networkGoneAt && a.attempt == b.attempt && a.attemptsBegun == b.attemptsBegun &&
           a.connections == b.connections && a.lastFailed == b.lastFailed && a.delay == b.delay &&
           a.delayTickets == b.delayTickets && a.delayedConnects == b.delayedConnects;
}

// What acts for a login: none of it may come once that login ended.
bool actsForALogin(DoKind kind) {
    return kind == DoKind::CONNECT || kind == DoKind::ARM_DELAY || kind == DoKind::TELL || kind == DoKind::LOGIN_UP ||
           kind == DoKind::LOGIN_FAILED || kind == DoKind::FORCED_LOGOUT || kind == DoKind::USE_SERVER;
}

// The machine, the world its actions make, and the rules checked after each
// step. The first rule broken is kept in `broken`; nothing is checked after.
class SeedWorld {
public:
    struct Step {
        SeedEvent event;
        bool stale = false;
        SeedState before;
        SeedState after;
        std::vector<SeedAction> actions;

        bool has(DoKind kind) const {
            return std::any_of(actions.begin(), actions.end(), [&](const SeedAction& a) { return a.kind == kind; });
        }
        const SeedAction* lastTell() const {
            const SeedAction* told = nullptr;
            for (const SeedAction& a : actions)
                if (a.kind == DoKind::TELL) told = &a;
            return told;
        }
    };

    const SeedState& state() const { return mState; }
    // The step decided last, and how many were decided.
    const Step& last() const { return mLast; }
    std::size_t decided() const { return mTaken.size(); }
    const std::string& broken() const { return mBroken; }
    std::uint64_t open() const { return mOpen; }
    bool up() const { return mUp; }
    std::uint64_t armed() const { return mArmed; }
    std::uint64_t lastKey() const { return mKeys; }
    // The keys answered, each with what it heard, in order.
    const std::map<std::uint64_t, std::vector<SeedOutcome>>& heard() const { return mHeard; }

    // ---- Events as the world makes them (valid unless said otherwise)
    SeedEvent loginBegun() { return SeedEvent::loginBegun(++mSessions); }
    SeedEvent wait(bool asks, std::uint64_t session = 0) { return SeedEvent::wait(++mKeys, asks, session); }
    std::uint64_t sessions() const { return mSessions; }

    // Decides event; `stale`: it names what no longer stands.
    void take(const SeedEvent& event, bool stale) {
        if (!mBroken.empty()) return;
        Step step;
        step.event = event;
        step.stale = stale;
        step.before = mState;
        reported(event, stale);
        TQConnectionStep next = decideConnection(mState, event);
        mState = std::move(next.state);
        step.after = mState;
        step.actions = std::move(next.actions);
        mTaken.emplace_back(event, stale);
        mLast = std::move(step);
        check(mLast);
    }

    // How far the world and the rules follow: the events decided, each
    // described, the last one with the rule it broke.
    std::string trace(std::size_t from = 0) const {
        std::string text;
        for (std::size_t i = from; i < mTaken.size(); ++i)
            text += "\n  " + std::to_string(i + 1 - from) + ". " + describeEvent(mTaken[i].first, mTaken[i].second);
        return text;
    }

    // ---- For the generator: what stands in the world
    bool sessionLive() const { return mLogin != SeedLogin::NONE; }
    std::uint64_t worldSession() const { return mSession; }
    std::uint64_t connectionsUp() const { return mConnections; }
    std::vector<std::uint64_t> pendingKeys() const {
        std::vector<std::uint64_t> keys;
        for (const auto& [key, asks] : mPending) keys.push_back(key);
        return keys;
    }

private:
    // What the reporter did before the event was decided.
    void reported(const SeedEvent& e, bool stale) {
        if (stale) return;
        switch (e.kind) {
        case SeedKind::DROPPED:
        case SeedKind::LOST:
            // The protocol client closed it before it reported.
            mOpen = 0;
            mUp = false;
            break;
        case SeedKind::DELAY_DUE:
            mArmed = 0;
            break;
        case SeedKind::WAIT:
            mPending[e.key] = e.asks;
            break;
        case SeedKind::FORGET:
            if (mPending.erase(e.key) != 0) mForgotten.insert(e.key);
            break;
        default:
            break;
        }
    }

    void fail(const std::string& rule) {
        if (mBroken.empty()) mBroken = rule;
    }

    void apply(const Step& step) {
        const SeedEvent& e = step.event;
        // The login as its owner sees it, from the session's own steps.
        if (!step.stale) {
            switch (e.kind) {
            case SeedKind::LOGIN_BEGUN:
                mLogin = SeedLogin::LOGGING_IN;
                mSession = e.session;
                mConnectDue = true;
                mToldThisLogin = false;
                break;
            case SeedKind::LOGIN_CONNECT:
                mConnectDue = false;
                if (e.autoLogin) mLogin = SeedLogin::LOGGED_IN;
                break;
            case SeedKind::LOGIN_FAILED:
            case SeedKind::LOGOUT:
            case SeedKind::LOGIN_GONE:
                endWorldLogin();
                break;
            default:
                break;
            }
        }
        for (const SeedAction& a : step.actions) {
            if (mEnded.count(a.session) != 0 && actsForALogin(a.kind))
                fail(std::string("an action for an ended login: ") + kindOfAction(a.kind));
            switch (a.kind) {
            case DoKind::CONNECT:
                if (mLogin == SeedLogin::NONE) fail("a connect with no login");
                if (mOpen != 0) fail("a connect while a connection stood or was on its way, with no close before it");
                if (a.attempt != step.before.attemptsBegun + 1) fail("a connect not numbered as the next attempt");
                if (a.session != mSession) fail("a connect for another session than the login's");
                mOpen = a.attempt;
                mUp = false;
                break;
            case DoKind::CLOSE:
                mOpen = 0;
                mUp = false;
                break;
            case DoKind::ARM_DELAY:
                if (mOpen != 0) fail("a delay armed while a connection stood or was on its way");
                mArmed = a.ticket;
                break;
            case DoKind::CANCEL_DELAY:
                mArmed = 0;
                break;
            case DoKind::ANSWER:
                for (const std::uint64_t key : a.keys) {
                    if (mForgotten.count(key) != 0) fail("a forgotten wait was answered");
                    if (!mHeard[key].empty()) fail("a wait was answered twice");
                    mHeard[key].push_back(a.outcome);
                    mPending.erase(key);
                }
                break;
            case DoKind::TELL:
                mLastTold = a.code;
                mToldThisLogin = true;
                break;
            case DoKind::LOGIN_UP:
                if (mOpen == 0 || mUp) fail("a login up with no connection on its way");
                mUp = true;
                ++mConnections;
                mLogin = SeedLogin::LOGGED_IN;
                mConnectDue = false;
                break;
            case DoKind::LOGIN_FAILED:
                // A login waiting for its connection fails with it; an
                // auto-login goes on.
                if (mLogin == SeedLogin::LOGGING_IN) endWorldLogin();
                break;
            case DoKind::FORCED_LOGOUT:
                endWorldLogin();
                break;
            default:
                break;
            }
        }
    }

    static const char* kindOfAction(DoKind kind) {
        switch (kind) {
        case DoKind::CONNECT: return "CONNECT";
        case DoKind::CLOSE: return "CLOSE";
        case DoKind::ARM_DELAY: return "ARM_DELAY";
        case DoKind::CANCEL_DELAY: return "CANCEL_DELAY";
        case DoKind::USE_SERVER: return "USE_SERVER";
        case DoKind::ANSWER: return "ANSWER";
        case DoKind::TELL: return "TELL";
        case DoKind::LOGIN_UP: return "LOGIN_UP";
        case DoKind::LOGIN_FAILED: return "LOGIN_FAILED";
        case DoKind::FORCED_LOGOUT: return "FORCED_LOGOUT";
        case DoKind::CANCEL_PINGS: return "CANCEL_PINGS";
        case DoKind::RESET_BACK_OFF: return "RESET_BACK_OFF";
        }
        return "?";
    }

    void endWorldLogin() {
        if (mLogin == SeedLogin::NONE) return;
        mLogin = SeedLogin::NONE;
        mConnectDue = false;
        mEndedNow = true;
    }

    void check(const Step& step) {
        const SeedEvent& e = step.event;
        const SeedState& before = step.before;
        const SeedState& after = step.after;
        const std::uint64_t endingSession = mSession;
        const bool wasLive = mLogin != SeedLogin::NONE;
        mEndedNow = false;

        // A report of what no longer stands changes nothing; a wait of an
        // ended login hears that at once, and nothing else happens.
        if (step.stale) {
            if (!sameState(before, after)) fail("a stale report changed the state");
            if (!step.actions.empty()) fail("a stale report acted");
        }
        if (e.kind == SeedKind::WAIT && (!wasLive || (e.session != 0 && e.session != mSession))) {
            if (!sameState(before, after)) fail("a wait of an ended login changed the state");
            if (step.actions.size() != 1 || step.actions[0].kind != DoKind::ANSWER ||
                step.actions[0].outcome != SeedOutcome::LOGGED_OUT)
                fail("a wait of an ended login did not hear LOGGED_OUT alone");
        }

        // At most one connect, and it comes last.
        const auto connects = std::count_if(step.actions.begin(), step.actions.end(),
                                            [](const SeedAction& a) { return a.kind == DoKind::CONNECT; });
        if (connects > 1) fail("two connects in one step");
        if (connects == 1 && step.actions.back().kind != DoKind::CONNECT) fail("a connect that is not the last action");

        apply(step);

        // No counter goes back.
        if (after.attemptsBegun < before.attemptsBegun || after.connections < before.connections ||
            after.delayTickets < before.delayTickets || after.delayedConnects < before.delayedConnects ||
            after.session < before.session)
            fail("a counter went back");

        // The table and the world agree on what stands.
        if ((after.attempt == SeedAttempt::NONE) != (mOpen == 0)) fail("the table and the world differ on what stands");
        if ((after.attempt == SeedAttempt::UP) != mUp) fail("the table and the world differ on what is up");
        if (after.delay != mArmed) fail("the table and the world differ on the delay armed");
        if (after.login != mLogin) fail("the table and the owner differ on the login");
        bool sameWaits = after.waits.size() == mPending.size();
        for (const SeedState::Wait& w : after.waits) sameWaits = sameWaits && mPending.count(w.key) != 0;
        if (!sameWaits) fail("the table's waits are not the unanswered waits");

        // No ask waits for nothing: it has an answer, an attempt on its way,
        // a delay armed or a login's connect still to come; none waits while
        // a connection is up.
        for (const auto& [key, asks] : mPending) {
            if (mUp) fail("a wait left waiting while a connection is up");
            if (asks && mOpen == 0 && mArmed == 0 && !(mLogin == SeedLogin::LOGGING_IN && mConnectDue))
                fail("an ask waits with no attempt on its way, no delay armed and no login's connect to come");
        }

        // A logout, a forced logout or a login found ended: every wait hears
        // LOGGED_OUT, nothing stands or is armed, and nothing acts for that
        // login afterwards.
        const bool loggedOut = !step.stale && (e.kind == SeedKind::LOGOUT || e.kind == SeedKind::LOGIN_GONE);
        if (loggedOut || step.has(DoKind::FORCED_LOGOUT)) {
            if (!mPending.empty()) fail("a wait outlived its login's end");
            for (const SeedAction& a : step.actions)
                if (a.kind == DoKind::ANSWER && a.outcome != SeedOutcome::LOGGED_OUT)
                    fail("a wait heard other than LOGGED_OUT at its login's end");
            if (mOpen != 0 || mArmed != 0) fail("a connection or a delay outlived its login's end");
        }
        if (mEndedNow && wasLive) mEnded.insert(endingSession);

        // The application's close: nothing stands or is armed, and nothing
        // connects or arms a delay until an ask, a reconnect, the network
        // back or a login. A network gone while a login was on its way
        // closes once that login's connection is up.
        const bool asked = e.kind == SeedKind::WAIT || e.kind == SeedKind::RECONNECT ||
                           (e.kind == SeedKind::NETWORK && e.code > 0) || e.kind == SeedKind::LOGIN_BEGUN ||
                           e.kind == SeedKind::LOGIN_CONNECT;
        if (mClosed && !asked && (step.has(DoKind::CONNECT) || step.has(DoKind::ARM_DELAY)))
            fail("a connect or a delay after the application's close that nothing asked for");
        if (asked && step.has(DoKind::CONNECT)) mClosed = false;
        const bool closedNow = e.kind == SeedKind::CLOSE ||
                               (e.kind == SeedKind::NETWORK && e.code <= 0 && before.login == SeedLogin::LOGGED_IN) ||
                               (e.kind == SeedKind::CONNECTED && step.has(DoKind::LOGIN_UP) &&
                                step.has(DoKind::CLOSE));
        if (closedNow) {
            if (mOpen != 0 || mArmed != 0) fail("a connection or a delay outlived the application's close");
            mClosed = true;
        }
        if (e.kind == SeedKind::LOGIN_BEGUN) mClosed = false;

        // The application's reconnect stands: an attempt is on its way or
        // up, or one begun since it was made failed and its delay is armed
        // (with the network said gone, none is: the next ask connects). The
        // network back after none connects unless an attempt begun since it
        // was made is on its way or up.
        if (e.kind == SeedKind::RECONNECT && before.login == SeedLogin::LOGGED_IN && mOpen == 0 && mArmed == 0 &&
            !(after.attemptsBegun > e.seen && !after.hasNetwork()))
            fail("nothing connects after the application's reconnect");
        if (e.kind == SeedKind::NETWORK && e.code > 0 && before.networkType <= 0 &&
            before.login == SeedLogin::LOGGED_IN && mOpen == 0)
            fail("the network back connected nothing");

        // The network: its value is the application's last word once
        // decided (1 once a connection begun after a "none" came up). After
        // a "none", once nothing is on its way, the listeners last heard a
        // disconnect, whatever was on its way when it came.
        if (e.kind == SeedKind::NETWORK) {
            mLastWord = e.code;
            if (e.code <= 0) {
                mGone = true;
                mCarried = mOpen != 0 && !mUp ? mOpen : 0;
            } else {
                mGone = false;
            }
        }
        if (e.kind == SeedKind::REDIRECT && !step.stale && mCarried == e.attempt && mLastWord <= 0)
            mCarried = mOpen;
        if (e.kind == SeedKind::CONNECTED && step.has(DoKind::LOGIN_UP) && mLastWord <= 0) {
            if (e.attempt == mCarried) {
                const SeedAction* told = step.lastTell();
                if (!told || told->code != TQError::NETWORK_UNAVAILABLE)
                    fail("a connection on its way when the network went did not end on its loss");
            } else {
                // Begun after the notice: a working connection is a network.
                mLastWord = 1;
                mGone = false;
            }
        }
        if (after.networkType != mLastWord) fail("the network value is not the application's last word");
        // Until the network is back, an ask, a reconnect or a login
        // connects, or a new login begins.
        if (e.kind == SeedKind::LOGIN_BEGUN || (asked && step.has(DoKind::CONNECT))) mGone = false;
        if (mGone && mOpen == 0 && mLogin == SeedLogin::LOGGED_IN && mToldThisLogin && mLastTold == 0)
            fail("after the network went, the listeners' last word is a connect");
    }

    SeedState mState;
    // Every event decided, for the trace; the whole of the last step.
    std::vector<std::pair<SeedEvent, bool>> mTaken;
    Step mLast;
    std::string mBroken;
    std::uint64_t mSessions = 0;
    std::uint64_t mKeys = 0;
    // The world.
    std::uint64_t mOpen = 0;
    bool mUp = false;
    std::uint64_t mArmed = 0;
    std::uint64_t mConnections = 0;
    SeedLogin mLogin = SeedLogin::NONE;
    std::uint64_t mSession = 0;
    bool mConnectDue = false;
    bool mEndedNow = false;
    std::set<std::uint64_t> mEnded;
    std::map<std::uint64_t, bool> mPending;  // key: asks
    std::set<std::uint64_t> mForgotten;
    std::map<std::uint64_t, std::vector<SeedOutcome>> mHeard;
    int mLastTold = -1;
    bool mToldThisLogin = false;
    // The rules' marks.
    bool mClosed = false;
    bool mGone = false;
    int mLastWord = 1;
    std::uint64_t mCarried = 0;
};

TQDNSManager::Host seedHost() {
    TQDNSManager::Host host;
    host.ip = "127.0.0.1";
    host.port = 5222;
    return host;
}

// ---- The starting states

enum class SeedStart {
    Connected,
    Connecting,
    RefusedDelayArmed,
    ClosedByApplication,
    NetworkGone,
    LoggingIn,
    LoginConnectOnItsWay,
    AutoLogin,
    LoggedOut,
};
constexpr SeedStart kStarts[] = {SeedStart::Connected,          SeedStart::Connecting,
                                 SeedStart::RefusedDelayArmed,  SeedStart::ClosedByApplication,
                                 SeedStart::NetworkGone,        SeedStart::LoggingIn,
                                 SeedStart::LoginConnectOnItsWay, SeedStart::AutoLogin,
                                 SeedStart::LoggedOut};

const char* startName(SeedStart start) {
    switch (start) {
    case SeedStart::Connected: return "Connected";
    case SeedStart::Connecting: return "Connecting";
    case SeedStart::RefusedDelayArmed: return "RefusedDelayArmed";
    case SeedStart::ClosedByApplication: return "ClosedByApplication";
    case SeedStart::NetworkGone: return "NetworkGone";
    case SeedStart::LoggingIn: return "LoggingIn";
    case SeedStart::LoginConnectOnItsWay: return "LoginConnectOnItsWay";
    case SeedStart::AutoLogin: return "AutoLogin";
    case SeedStart::LoggedOut: return "LoggedOut";
    }
    return "?";
}

// A world in the starting state; its steps so far are the way there.
SeedWorld seedWorldAt(SeedStart start) {
    SeedWorld w;
    const SeedEvent begun = w.loginBegun();
    w.take(begun, false);
    if (start == SeedStart::LoggingIn) return w;
    w.take(SeedEvent::loginConnect(begun.session, start == SeedStart::AutoLogin), false);
    if (start == SeedStart::LoginConnectOnItsWay || start == SeedStart::AutoLogin) return w;
    w.take(SeedEvent::connected(w.open()), false);
    switch (start) {
    case SeedStart::Connecting:
        w.take(SeedEvent::reconnect(w.state().attemptsBegun), false);
        break;
    case SeedStart::RefusedDelayArmed:
        w.take(SeedEvent::reconnect(w.state().attemptsBegun), false);
        w.take(SeedEvent::dropped(w.open(), TQError::SERVER_NOT_REACHABLE, true, false), false);
        break;
    case SeedStart::ClosedByApplication:
        w.take(SeedEvent::close(), false);
        break;
    case SeedStart::NetworkGone:
        w.take(SeedEvent::network(0, w.state().attemptsBegun), false);
        break;
    case SeedStart::LoggedOut:
        w.take(SeedEvent::logout(begun.session), false);
        break;
    default:
        break;
    }
    return w;
}

// ---- The generator

class SeedGenerator {
public:
    explicit SeedGenerator(std::uint64_t seed) : mEngine(seed) {}

    std::size_t length() { return 4 + pick(9); }

    // The next event for the world, of any kind; `stale` when it names what
    // no longer stands.
    SeedEvent next(SeedWorld& w, bool& stale) {
        const SeedState& s = w.state();
        // The application's calls carry the attempts begun when they were
        // made: as of now, or held behind a busy worker since a few steps.
        if (pick(2) == 0 || mStamp > s.attemptsBegun) mStamp = s.attemptsBegun;
        stale = false;
        const SeedKind kind = kEveryKind[pick(kKindCount)];
        switch (kind) {
        case SeedKind::LOGIN_BEGUN:
            return w.loginBegun();
        case SeedKind::LOGIN_CONNECT:
            return SeedEvent::loginConnect(session(w, stale), pick(3) == 0);
        case SeedKind::LOGIN_FAILED:
            return SeedEvent::loginFailed(session(w, stale));
        case SeedKind::LOGOUT:
            return SeedEvent::logout(session(w, stale));
        case SeedKind::RECONNECT:
            return pick(3) == 0 ? SeedEvent::reconnectTo(mStamp, seedHost()) : SeedEvent::reconnect(mStamp);
        case SeedKind::CLOSE:
            return SeedEvent::close();
        case SeedKind::NETWORK:
            return SeedEvent::network(static_cast<int>(pick(3)), mStamp);
        case SeedKind::WAIT: {
            // Mostly of the login that stands; now and then of one that
            // ended, or named by nothing.
            std::uint64_t named = 0;
            const std::size_t which = pick(4);
            if (which == 1) named = w.worldSession();
            if (which == 2 && w.sessions() > 1) named = 1 + pick(w.sessions() - 1);
            return w.wait(pick(3) != 0, named);
        }
        case SeedKind::FORGET: {
            const std::vector<std::uint64_t> keys = w.pendingKeys();
            if (!keys.empty() && pick(4) != 0) return SeedEvent::forget(keys[pick(keys.size())]);
            return SeedEvent::forget(1 + pick(w.lastKey() + 2));
        }
        case SeedKind::CONNECTED:
            return SeedEvent::connected(attempt(w, w.open() != 0 && !w.up(), stale));
        case SeedKind::DROPPED: {
            static constexpr int kCodes[] = {TQError::SERVER_NOT_REACHABLE, TQError::SERVER_UNKNOWN_ERROR,
                                             TQError::USER_AUTHENTICATION_FAILED, TQError::USER_LOGIN_ANOTHER_DEVICE,
                                             TQError::USER_REMOVED};
            const int code = kCodes[pick(std::size(kCodes))];
            return SeedEvent::dropped(attempt(w, w.open() != 0, stale), code, code == TQError::SERVER_NOT_REACHABLE,
                                      code == TQError::USER_AUTHENTICATION_FAILED);
        }
        case SeedKind::LOST:
            return SeedEvent::lost(attempt(w, w.open() != 0, stale));
        case SeedKind::SILENT:
            return SeedEvent::silent(attempt(w, w.open() != 0 && !w.up(), stale));
        case SeedKind::REDIRECT:
            return SeedEvent::redirect(attempt(w, w.open() != 0, stale), seedHost());
        case SeedKind::LOGIN_GONE:
            return SeedEvent::loginGone(attempt(w, w.open() != 0 && !w.up(), stale));
        case SeedKind::DELAY_DUE:
            if (w.armed() != 0 && pick(4) != 0) return SeedEvent::delayDue(w.armed());
            stale = true;
            return SeedEvent::delayDue(otherThan(w.armed(), s.delayTickets));
        case SeedKind::CHECK_UNANSWERED:
            if (w.up() && pick(4) != 0) return SeedEvent::checkUnanswered(w.connectionsUp());
            stale = true;
            return SeedEvent::checkUnanswered(w.up() ? otherThan(w.connectionsUp(), w.connectionsUp()) : pick(3));
        case SeedKind::IDLE_PAUSE:
            // Attempt 0 is whatever stands: only an earlier one is stale
            // while a connection is up.
            if (w.up() && (w.open() == 1 || pick(4) != 0))
                return SeedEvent::idlePause(pick(2) == 0 ? 0 : w.open(), 500);
            stale = true;
            return SeedEvent::idlePause(w.up() ? w.open() - 1 : pick(2) * w.open(), 500);
        }
        return SeedEvent::close();
    }

private:
    std::uint64_t pick(std::uint64_t n) { return n == 0 ? 0 : mEngine() % n; }

    // A number from 0 to most other than `not`.
    std::uint64_t otherThan(std::uint64_t value, std::uint64_t most) {
        const std::uint64_t drawn = pick(most + 1);
        return drawn == value ? (value == 0 ? most + 1 : value - 1) : drawn;
    }

    // The attempt standing or on its way when `valid`, most often; else
    // one that does not (an earlier one, or 0).
    std::uint64_t attempt(const SeedWorld& w, bool valid, bool& stale) {
        if (valid && pick(4) != 0) return w.open();
        stale = true;
        return otherThan(w.open(), w.state().attemptsBegun);
    }

    std::uint64_t session(const SeedWorld& w, bool& stale) {
        if (w.sessionLive() && pick(4) != 0) return w.worldSession();
        stale = true;
        if (!w.sessionLive() && pick(2) == 0) return w.worldSession();
        return otherThan(w.worldSession(), w.sessions());
    }

    std::mt19937_64 mEngine;
    std::uint64_t mStamp = 0;
};

// Replays a sequence: the start, then `length` events of the seed, and
// answers the rule broken (with the shortest failing prefix) or "".
std::string runSequence(SeedStart start, std::uint64_t seed,
                        std::array<std::array<std::size_t, kKindCount>, 9>* coverage = nullptr) {
    SeedWorld w = seedWorldAt(start);
    if (!w.broken().empty()) return "the start broke a rule: " + w.broken();
    const std::size_t from = w.decided();
    SeedGenerator generator(seed);
    const std::size_t length = generator.length();
    for (std::size_t i = 0; i < length && w.broken().empty(); ++i) {
        bool stale = false;
        const SeedEvent event = generator.next(w, stale);
        if (coverage) {
            // Counted by where the connection stood when it came.
            const std::size_t at = static_cast<std::size_t>(w.state().login) * 3 +
                                   static_cast<std::size_t>(w.state().attempt);
            ++(*coverage)[at][kindIndex(event.kind)];
        }
        w.take(event, stale);
    }
    if (w.broken().empty()) return "";
    return std::string("seed ") + std::to_string(seed) + " from " + startName(start) + ": " + w.broken() +
           "\n shortest failing prefix:" + w.trace(from);
}

std::uint64_t fromEnvironment(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    return std::strtoull(text, nullptr, 10);
}

// ---- The faults seen, first, as rows

// A network gone while a login's connection is on its way: the login
// succeeds once it is up, then the connection closes, the listeners last
// hear the loss, the network value stays 0 and nothing is armed.
TEST(ConnectionMachineSeededRows, NetworkGoneWhileALoginIsOnItsWayStands) {
    SeedWorld w = seedWorldAt(SeedStart::LoginConnectOnItsWay);
    const std::uint64_t attempt = w.open();
    w.take(SeedEvent::network(0, attempt), false);
    EXPECT_NE(w.open(), 0u) << "the login's connection goes on";
    w.take(SeedEvent::connected(attempt), false);
    ASSERT_EQ(w.broken(), "") << w.trace();
    const auto& last = w.last();
    EXPECT_TRUE(last.has(DoKind::LOGIN_UP)) << "the login succeeds";
    EXPECT_EQ(w.open(), 0u) << "its connection closes";
    ASSERT_NE(last.lastTell(), nullptr);
    EXPECT_EQ(last.lastTell()->code, TQError::NETWORK_UNAVAILABLE);
    EXPECT_EQ(w.state().networkType, 0);
    EXPECT_EQ(w.armed(), 0u);
    EXPECT_EQ(w.state().login, SeedLogin::LOGGED_IN);
}

// The network value is the application's word: a report of a connect the
// notice ended does not make it 1, and neither does a login's connection
// on its way when the notice came.
TEST(ConnectionMachineSeededRows, TheNetworkValueIsTheApplicationsLastWord) {
    SeedWorld w = seedWorldAt(SeedStart::Connected);
    w.take(SeedEvent::reconnect(w.state().attemptsBegun), false);
    const std::uint64_t attempt = w.open();
    w.take(SeedEvent::network(0, attempt), false);
    w.take(SeedEvent::connected(attempt), true);
    EXPECT_EQ(w.state().networkType, 0);
    w.take(SeedEvent::network(2, w.state().attemptsBegun), false);
    EXPECT_EQ(w.state().networkType, 2);
    ASSERT_EQ(w.broken(), "") << w.trace();
}

// After the network was said gone, an ask connects at once, also after a
// refused connect: no delay is armed while there is no network.
TEST(ConnectionMachineSeededRows, AnAskAfterAFailedConnectWithTheNetworkGoneConnects) {
    SeedWorld w = seedWorldAt(SeedStart::NetworkGone);
    w.take(w.wait(true), false);
    ASSERT_TRUE(w.last().has(DoKind::CONNECT));
    w.take(SeedEvent::dropped(w.open(), TQError::SERVER_NOT_REACHABLE, true, false), false);
    EXPECT_EQ(w.armed(), 0u);
    w.take(w.wait(true), false);
    EXPECT_TRUE(w.last().has(DoKind::CONNECT)) << "the second ask waits for a connect nothing makes";
    // The same after a connect that went silent.
    w.take(SeedEvent::silent(w.open()), false);
    const std::uint64_t key = w.lastKey();
    ASSERT_EQ(w.heard().count(key), 1u) << "the ask waits on after its connect went silent";
    EXPECT_EQ(w.heard().at(key).back(), SeedOutcome::FAILED);
    ASSERT_EQ(w.broken(), "") << w.trace();
}

// The service ends the login (another device, the user removed): it ends in
// that step, so nothing queued behind it connects, arms, tells or answers
// but LOGGED_OUT, and the session's own logout finds nothing to do.
TEST(ConnectionMachineSeededRows, AForcedLogoutEndsTheLoginInItsStep) {
    for (const int code : {TQError::USER_LOGIN_ANOTHER_DEVICE, TQError::USER_REMOVED}) {
        SCOPED_TRACE(code);
        SeedWorld w = seedWorldAt(SeedStart::Connected);
        const std::uint64_t session = w.state().session;
        w.take(w.wait(false), false);
        w.take(SeedEvent::dropped(w.open(), code, false, false), false);
        EXPECT_TRUE(w.last().has(DoKind::FORCED_LOGOUT));
        EXPECT_EQ(w.state().login, SeedLogin::NONE);
        // Each queued behind it, and whether it names what ended.
        const std::pair<SeedEvent, bool> behind[] = {
            {SeedEvent::reconnect(0), false}, {SeedEvent::network(1, 0), false}, {w.wait(true), false},
            {w.wait(true, session), false}, {SeedEvent::loginConnect(session, true), true},
            {SeedEvent::delayDue(w.state().delayTickets), true}, {SeedEvent::logout(session), true}};
        for (const auto& [event, stale] : behind) {
            w.take(event, stale);
            for (const SeedAction& a : w.last().actions)
                EXPECT_TRUE(a.kind == DoKind::ANSWER && a.outcome == SeedOutcome::LOGGED_OUT)
                    << describeEvent(event, stale) << " acted after the forced logout";
        }
        // A login right after it connects once, as its own.
        const SeedEvent next = w.loginBegun();
        w.take(next, false);
        w.take(SeedEvent::loginConnect(next.session, false), false);
        ASSERT_FALSE(w.last().actions.empty()) << w.trace();
        const auto& connect = w.last().actions.back();
        EXPECT_EQ(connect.kind, DoKind::CONNECT);
        EXPECT_EQ(connect.session, next.session);
        ASSERT_EQ(w.broken(), "") << w.trace();
    }
}

// A connect that finds its login ended connected nothing: the login ends in
// that step, its logout finds nothing to do, and nothing of it acts in the
// next login.
TEST(ConnectionMachineSeededRows, AConnectOfAnEndedLoginEndsItAndActsInNoOther) {
    SeedWorld w = seedWorldAt(SeedStart::RefusedDelayArmed);
    const std::uint64_t session = w.state().session;
    w.take(w.wait(false), false);
    w.take(SeedEvent::delayDue(w.armed()), false);
    ASSERT_TRUE(w.last().has(DoKind::CONNECT));
    w.take(SeedEvent::loginGone(w.open()), false);
    EXPECT_EQ(w.state().login, SeedLogin::NONE);
    EXPECT_EQ(w.heard().at(w.lastKey()).back(), SeedOutcome::LOGGED_OUT);
    w.take(SeedEvent::logout(session), true);
    const SeedEvent next = w.loginBegun();
    w.take(next, false);
    w.take(SeedEvent::loginConnect(next.session, false), false);
    EXPECT_EQ(w.last().actions.back().session, next.session);
    ASSERT_EQ(w.broken(), "") << w.trace();
}

// A network back made before an attempt that then failed while the network
// was said gone is not answered by that attempt: it connects.
TEST(ConnectionMachineSeededRows, ANetworkBackIsNotAnsweredByAFailedAttempt) {
    SeedWorld w = seedWorldAt(SeedStart::NetworkGone);
    const std::uint64_t seen = w.state().attemptsBegun;
    w.take(w.wait(true), false);
    w.take(SeedEvent::dropped(w.open(), TQError::SERVER_NOT_REACHABLE, true, false), false);
    w.take(w.wait(true), false);
    w.take(SeedEvent::lost(w.open()), false);
    w.take(SeedEvent::network(1, seen), false);
    EXPECT_TRUE(w.last().has(DoKind::CONNECT)) << "the network back was swallowed";
    ASSERT_EQ(w.broken(), "") << w.trace();
}

// ---- Seeded runs

TEST(ConnectionMachineSeededTest, EveryEventKindFromEveryStateKeepsTheRules) {
    const std::uint64_t first = fromEnvironment("QUORLIN_MACHINE_SEED", 20261215);
    const std::uint64_t perStart = fromEnvironment("QUORLIN_MACHINE_SEQUENCES", 6000);
    std::array<std::array<std::size_t, kKindCount>, 9> coverage{};
    std::size_t runs = 0;
    std::size_t broken = 0;
    for (const SeedStart start : kStarts)
        for (std::uint64_t seed = first; seed < first + perStart; ++seed) {
            ++runs;
            const std::string rule = runSequence(start, seed, &coverage);
            if (rule.empty()) continue;
            if (++broken <= 5) ADD_FAILURE() << rule;
        }
    EXPECT_EQ(broken, 0u) << "of " << runs << " sequences";
    // Every kind came from every state the sequences reached.
    for (std::size_t at = 0; at < coverage.size(); ++at) {
        const std::size_t fed = std::accumulate(coverage[at].begin(), coverage[at].end(), std::size_t{0});
        if (fed == 0) continue;
        for (std::size_t k = 0; k < kKindCount; ++k)
            EXPECT_GT(coverage[at][k], 0u) << kindName(kEveryKind[k]) << " never came with login "
                                           << at / 3 << " and attempt " << at % 3;
    }
}

}  // namespace
}  // namespace quorlin::test
