// The connection's decisions driven alone, with no socket, clock or thread:
// from each state the connection can be in, every pair and every triple of
// events, and the rules the connection promises checked from the actions
// alone. A small world follows the actions (what connection stands, which
// delay is armed, which waits were answered) and resolves each event against
// it, as the protocol client and the timer would report it. The calls of
// the application are made either all before the worker takes any of them
// (held) or each as the worker gets to it (free). Last, a table of what each
// event does (ConnectionMachineTableTest): from a named state, each event
// with every action it gives and their fields, and what stands after.
//
// Checked by hand on 2026-12-15 with 93 single changes to
// client/TQConnectionMachine.cpp, one at a time, each built with this file
// and the seeded test into one program that ran in under half a second:
// 88 made a test of the table fail, 82 of them a row of the table of what
// each event does (the seeded runs and the tests above caught the other
// six). Of the 88, 86 change what a user sees; the other two (a forgotten
// wait kept, the delay of a login the session failed left armed with
// nothing to connect) were caught all the same. The 5 left change nothing
// any sequence of events can reach: the delay's end refused while the
// network is said gone or after the application's close (no delay is
// armed then), a failure mark left standing by a connect or a close (read
// only while a delay is armed, and after either the mark is set anew
// before a delay can be), and an idle pause cancelling a delay (none is
// armed while a connection is up).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "TQError.h"
#include "client/TQConnectionMachine.h"

namespace quorlin::test {
namespace {

using MState = TQConnectionState;
using MEvent = TQConnectionEvent;
using MAction = TQConnectionAction;
using AKind = TQConnectionAction::Kind;
using Outcome = TQConnectionOutcome;

// The events as the table names them; each is resolved against the world
// when it is fed.
enum class Ev {
    Reconnect,
    ReconnectToHost,
    Disconnect,
    NetworkGone,
    NetworkBack,
    Logout,
    Ask,             // a check, a listing, a send's first try: asks for a connect
    Watch,           // a send's later try: waits without asking
    LoginAnswered,   // the connection on its way logged in
    Refused,         // the connect on its way was refused
    Dropped,         // the connection standing or on its way dropped
    Lost,            // ... went without a report
    Silent,          // its login went unanswered too long
    Redirect,
    DelayDue,
    CheckUnanswered,
    StaleDrop,       // a drop reported late, of an attempt begun before the last
    StaleDelay,      // a delay's end that was cancelled or replaced
};

const char* nameOf(Ev ev) {
    switch (ev) {
    case Ev::Reconnect: return "Reconnect";
    case Ev::ReconnectToHost: return "ReconnectToHost";
    case Ev::Disconnect: return "Disconnect";
    case Ev::NetworkGone: return "NetworkGone";
    case Ev::NetworkBack: return "NetworkBack";
    case Ev::Logout: return "Logout";
    case Ev::Ask: return "Ask";
    case Ev::Watch: return "Watch";
    case Ev::LoginAnswered: return "LoginAnswered";
    case Ev::Refused: return "Refused";
    case Ev::Dropped: return "Dropped";
    case Ev::Lost: return "Lost";
    case Ev::Silent: return "Silent";
    case Ev::Redirect: return "Redirect";
    case Ev::DelayDue: return "DelayDue";
    case Ev::CheckUnanswered: return "CheckUnanswered";
    case Ev::StaleDrop: return "StaleDrop";
    case Ev::StaleDelay: return "StaleDelay";
    }
    return "?";
}

const Ev kEvents[] = {Ev::Reconnect, Ev::ReconnectToHost, Ev::Disconnect, Ev::NetworkGone, Ev::NetworkBack,
                      Ev::Logout, Ev::Ask, Ev::Watch, Ev::LoginAnswered, Ev::Refused, Ev::Dropped, Ev::Lost,
                      Ev::Silent, Ev::Redirect, Ev::DelayDue, Ev::CheckUnanswered, Ev::StaleDrop, Ev::StaleDelay};

bool closes(Ev ev) { return ev == Ev::Disconnect || ev == Ev::NetworkGone || ev == Ev::Logout; }
bool connects(Ev ev) { return ev == Ev::Reconnect || ev == Ev::ReconnectToHost || ev == Ev::NetworkBack; }
bool isCall(Ev ev) { return closes(ev) || connects(ev); }
bool isAsk(Ev ev) { return ev == Ev::Ask || ev == Ev::Watch; }

// Where the tests start: logged in with connection 1 up, then as named; or
// a login on its way.
enum class Start {
    Connected,
    Connecting,           // a reconnect's connect (2) on its way
    RefusedDelayArmed,    // a reconnect's connect (2) refused, delay 1 armed
    ClosedByApplication,
    LoggedOut,
    NetworkGone,          // the network said gone
    LoginConnectDue,      // a login claimed; its connect still to come
    LoggingIn,            // a login's connect (1) on its way
    AutoLoggingIn,        // an auto-login's connect (1) on its way
};

const char* nameOf(Start start) {
    switch (start) {
    case Start::Connected: return "Connected";
    case Start::Connecting: return "Connecting";
    case Start::RefusedDelayArmed: return "RefusedDelayArmed";
    case Start::ClosedByApplication: return "ClosedByApplication";
    case Start::LoggedOut: return "LoggedOut";
    case Start::NetworkGone: return "NetworkGone";
    case Start::LoginConnectDue: return "LoginConnectDue";
    case Start::LoggingIn: return "LoggingIn";
    case Start::AutoLoggingIn: return "AutoLoggingIn";
    }
    return "?";
}

constexpr std::uint64_t kSession = 7;

// One decision and what the world looked like around it.
struct Taken {
    Ev ev;
    bool stale = false;  // it names what no longer stands
    MState before;
    MState after;
    std::vector<MAction> actions;
    std::uint64_t openAfter = 0;
    std::uint64_t armedAfter = 0;
    std::uint64_t key = 0;  // of an ask

    std::size_t count(AKind kind) const {
        return static_cast<std::size_t>(
            std::count_if(actions.begin(), actions.end(), [&](const MAction& a) { return a.kind == kind; }));
    }
    bool tells(int code) const {
        return std::any_of(actions.begin(), actions.end(),
                           [&](const MAction& a) { return a.kind == AKind::TELL && a.code == code; });
    }
};

// The machine, and the world its actions make.
class World {
public:
    explicit World(bool held) : mHeld(held) {}

    void feed(Ev ev) {
        Taken taken;
        taken.ev = ev;
        const MEvent event = resolve(ev, taken);
        take(event, taken);
    }
    // A login's own steps, for setting a world up.
    void feedLogin(const MEvent& event) {
        Taken taken;
        taken.ev = Ev::Ask;
        take(event, taken);
    }
    void take(const MEvent& event, Taken& taken) {
        taken.before = mState;
        TQConnectionStep step = decideConnection(mState, event);
        mState = step.state;
        taken.after = mState;
        taken.actions = step.actions;
        for (const MAction& a : taken.actions) apply(a, taken);
        taken.openAfter = mOpen;
        taken.armedAfter = mArmed;
        steps.push_back(taken);
    }
    // The stamps of the calls made from now on: held, as of now, for all
    // that follow.
    void beginSequence() {
        steps.clear();
        mSequence = true;
        mStamp = mState.attemptsBegun;
        invariantFailures.clear();
    }

    const MState& state() const { return mState; }
    bool held() const { return mHeld; }
    std::uint64_t open() const { return mOpen; }
    std::uint64_t armed() const { return mArmed; }
    bool up() const { return mUp; }
    // Keys answered, with what, in order.
    std::map<std::uint64_t, std::vector<Outcome>> heard;
    std::set<std::uint64_t> asked;
    std::vector<Taken> steps;
    std::vector<std::string> invariantFailures;

private:
    // Setting the world up, each call is taken as it is made.
    std::uint64_t seen() const { return mHeld && mSequence ? mStamp : mState.attemptsBegun; }

    MEvent resolve(Ev ev, Taken& taken) {
        TQDNSManager::Host host;
        host.ip = "127.0.0.1";
        host.port = 5222;
        switch (ev) {
        case Ev::Reconnect: return MEvent::reconnect(seen());
        case Ev::ReconnectToHost: return MEvent::reconnectTo(seen(), host);
        case Ev::Disconnect: return MEvent::close();
        case Ev::NetworkGone: return MEvent::network(0, seen());
        case Ev::NetworkBack: return MEvent::network(1, seen());
        case Ev::Logout: return MEvent::logout(mState.session);
        case Ev::Ask:
        case Ev::Watch:
            taken.key = ++mKeys;
            asked.insert(taken.key);
            return MEvent::wait(taken.key, ev == Ev::Ask);
        case Ev::LoginAnswered:
            taken.stale = mOpen == 0 || mUp;
            return MEvent::connected(taken.stale ? staleAttempt() : mOpen);
        case Ev::Refused:
            taken.stale = mOpen == 0 || mUp;
            return droppedBy(MEvent::dropped(taken.stale ? staleAttempt() : mOpen, TQError::SERVER_NOT_REACHABLE, true,
                                             false),
                             taken.stale);
        case Ev::Dropped:
            taken.stale = mOpen == 0;
            return droppedBy(MEvent::dropped(taken.stale ? staleAttempt() : mOpen, TQError::SERVER_UNKNOWN_ERROR, false,
                                             false),
                             taken.stale);
        case Ev::Lost:
            taken.stale = mOpen == 0;
            return droppedBy(MEvent::lost(taken.stale ? staleAttempt() : mOpen), taken.stale);
        case Ev::Silent:
            taken.stale = mOpen == 0 || mUp;
            return MEvent::silent(taken.stale ? staleAttempt() : mOpen);
        case Ev::Redirect:
            taken.stale = mOpen == 0;
            return MEvent::redirect(taken.stale ? staleAttempt() : mOpen, host);
        case Ev::DelayDue:
            taken.stale = mArmed == 0;
            if (!taken.stale) {
                // The timer fired: nothing is armed any more.
                const std::uint64_t ticket = mArmed;
                mArmed = 0;
                return MEvent::delayDue(ticket);
            }
            return MEvent::delayDue(mState.delayTickets);
        case Ev::CheckUnanswered:
            taken.stale = !mUp;
            return MEvent::checkUnanswered(mState.connections);
        case Ev::StaleDrop:
            taken.stale = true;
            return MEvent::dropped(mOpen != 0 && mOpen > 1 ? mOpen - 1 : 0, TQError::SERVER_UNKNOWN_ERROR, false,
                                   false);
        case Ev::StaleDelay:
            taken.stale = true;
            return MEvent::delayDue(mArmed != 0 ? mArmed - 1 : mState.delayTickets);
        }
        return MEvent::close();
    }
    // An attempt that is not the one on its way: the last one, once it
    // ended, or the one before the one that stands.
    std::uint64_t staleAttempt() const { return mOpen != 0 ? mOpen - 1 : mLastOpen; }
    // The protocol client has dropped the connection before it reports.
    MEvent droppedBy(MEvent event, bool stale) {
        if (!stale) {
            mOpen = 0;
            mUp = false;
        }
        return event;
    }

    void apply(const MAction& a, const Taken& taken) {
        switch (a.kind) {
        case AKind::CONNECT:
            if (mOpen != 0)
                invariantFailures.push_back(std::string("a connect while a connection stood, at ") + nameOf(taken.ev));
            mOpen = mLastOpen = a.attempt;
            mUp = false;
            break;
        case AKind::CLOSE:
            mOpen = 0;
            mUp = false;
            break;
        case AKind::ARM_DELAY:
            if (mOpen != 0)
                invariantFailures.push_back(std::string("a delay armed while a connection stood, at ") +
                                            nameOf(taken.ev));
            mArmed = a.ticket;
            break;
        case AKind::CANCEL_DELAY:
            mArmed = 0;
            break;
        case AKind::LOGIN_UP:
            mUp = true;
            break;
        case AKind::ANSWER:
            for (const std::uint64_t key : a.keys) heard[key].push_back(a.outcome);
            break;
        default:
            break;
        }
    }

    const bool mHeld;
    MState mState;
    std::uint64_t mOpen = 0;
    std::uint64_t mLastOpen = 0;
    bool mUp = false;
    std::uint64_t mArmed = 0;
    std::uint64_t mKeys = 0;
    std::uint64_t mStamp = 0;
    bool mSequence = false;
};

// A world in one of the states the tests start from.
World worldAt(Start start, bool held) {
    World world(held);
    world.feedLogin(MEvent::loginBegun(kSession));
    if (start != Start::LoginConnectDue) world.feedLogin(MEvent::loginConnect(kSession, start == Start::AutoLoggingIn));
    const bool onItsWay = start == Start::LoginConnectDue || start == Start::LoggingIn || start == Start::AutoLoggingIn;
    if (!onItsWay) world.feed(Ev::LoginAnswered);
    switch (start) {
    case Start::Connected:
        break;
    case Start::Connecting:
        world.feed(Ev::Reconnect);
        break;
    case Start::RefusedDelayArmed:
        world.feed(Ev::Reconnect);
        world.feed(Ev::Refused);
        break;
    case Start::ClosedByApplication:
        world.feed(Ev::Disconnect);
        break;
    case Start::LoggedOut:
        world.feed(Ev::Logout);
        break;
    case Start::NetworkGone:
        world.feed(Ev::NetworkGone);
        break;
    case Start::LoginConnectDue:
    case Start::LoggingIn:
    case Start::AutoLoggingIn:
        break;
    }
    world.beginSequence();
    return world;
}

std::string describe(Start start, bool held, const std::vector<Ev>& events) {
    std::string text = std::string(nameOf(start)) + (held ? " (held):" : " (free):");
    for (const Ev ev : events) text += std::string(" ") + nameOf(ev);
    return text;
}

// The rules, checked from what the decisions did. Answers the first broken
// one, or "".
std::string brokenRule(const World& world) {
    using Login = MState::Login;
    using Attempt = MState::Attempt;
    const std::vector<Taken>& steps = world.steps;
    if (!world.invariantFailures.empty()) return world.invariantFailures.front();
    for (const auto& [key, outcomes] : world.heard)
        if (outcomes.size() > 1) return "a wait was answered twice";

    std::size_t lastCall = steps.size();
    for (std::size_t i = 0; i < steps.size(); ++i)
        if (isCall(steps[i].ev)) lastCall = i;

    bool failed = false;        // a connect failed since the last success or close
    bool networkGone = false;   // the network went, and nothing connected since
    bool loggedOut = false;
    bool askedSinceClose = false;
    std::set<std::uint64_t> waiting;
    std::size_t segmentConnects = 0;  // connects of asks and calls since the last close or end of an up connection
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Taken& t = steps[i];
        const std::string at = std::string(" (at ") + nameOf(t.ev) + ")";
        const std::size_t connectsHere = t.count(AKind::CONNECT);
        if (connectsHere > 1) return "two connects in one decision" + at;
        if (connectsHere == 1 && t.actions.back().kind != AKind::CONNECT) return "a connect not last" + at;
        const bool wasLoggedIn = t.before.login == Login::LOGGED_IN;

        // Rule 5: what names what no longer stands does nothing.
        if (t.stale && !t.actions.empty()) return "a report of what no longer stands acted" + at;

        // Rule 8: a logout ends everything of its login, and nothing of it acts
        // after.
        std::set<std::uint64_t> answeredHere;
        for (const MAction& a : t.actions)
            if (a.kind == AKind::ANSWER) answeredHere.insert(a.keys.begin(), a.keys.end());
        if (loggedOut) {
            if (connectsHere || t.count(AKind::TELL) || t.count(AKind::ARM_DELAY) || t.count(AKind::LOGIN_UP) ||
                t.count(AKind::LOGIN_FAILED))
                return "something of an ended login acted after the logout" + at;
            if (isAsk(t.ev) && answeredHere.count(t.key) == 0) return "a wait after the logout went unanswered" + at;
        }
        if (t.ev == Ev::Logout && t.before.login != Login::NONE) {
            if (t.openAfter != 0 || t.armedAfter != 0) return "a connection or a delay outlived the logout";
            for (const std::uint64_t key : waiting)
                if (answeredHere.count(key) == 0) return "a wait outlived the logout";
            loggedOut = true;
        }

        // Rule 4: after a failed connect only the delay (or the application's
        // own reconnect) connects, whoever asks.
        if (failed && isAsk(t.ev) && connectsHere) return "an ask connected after a failed connect" + at;

        // Rule 3: with the calls held, asks and reconnects made together share
        // one connect, also when it is refused; a close or the end of a
        // connection that was up starts anew.
        if (world.held() && (isAsk(t.ev) || connects(t.ev)) && connectsHere && ++segmentConnects > 1)
            return "asks and reconnects made together connected twice" + at;
        if (t.ev == Ev::Watch && connectsHere) return "a wait that does not ask connected" + at;

        // Rule 2: an ask right after the application's close connects at once;
        // the close failed only the waits made before it.
        if (i > 0 && (steps[i - 1].ev == Ev::Disconnect || steps[i - 1].ev == Ev::NetworkGone) && t.ev == Ev::Ask &&
            wasLoggedIn && !connectsHere)
            return "an ask after the application's close did not connect" + at;
        if (closes(t.ev))
            for (const MAction& a : t.actions)
                if (a.kind == AKind::ANSWER)
                    for (const std::uint64_t key : a.keys)
                        if (waiting.count(key) == 0) return "a close answered a wait made after it" + at;

        // Rule 6: once the network went, the listeners hear it, and no connect
        // of an attempt begun before it.
        if (t.ev == Ev::NetworkGone && wasLoggedIn) {
            if (!t.tells(TQError::NETWORK_UNAVAILABLE)) return "the listeners did not hear the network go";
            networkGone = true;
        } else if (connectsHere) {
            networkGone = false;
        } else if (networkGone && t.tells(0)) {
            return "the listeners heard a connect begun before the network went" + at;
        }

        // Rule 1: the application's last call stands.
        if (i == lastCall && wasLoggedIn) {
            if (closes(t.ev) && (t.openAfter != 0 || t.armedAfter != 0))
                return "a connection or a delay outlived the application's close" + at;
            if (connects(t.ev) && t.openAfter == 0 && t.armedAfter == 0)
                return "nothing connects after the application's reconnect" + at;
        }
        if (lastCall < steps.size() && i > lastCall && closes(steps[lastCall].ev)) {
            if (t.ev == Ev::Ask) askedSinceClose = true;
            if (connectsHere && !askedSinceClose)
                return "a connect after the application's close that nothing asked for" + at;
        }

        // The marks the next decisions are judged by.
        if (isAsk(t.ev)) waiting.insert(t.key);
        for (const std::uint64_t key : answeredHere) waiting.erase(key);
        const bool connectFailed = !t.stale && t.before.attempt == Attempt::CONNECTING &&
                                   (t.ev == Ev::Refused || t.ev == Ev::Lost || t.ev == Ev::Silent ||
                                    t.ev == Ev::Dropped);
        if (connectFailed && wasLoggedIn) failed = true;
        if (t.count(AKind::LOGIN_UP) || closes(t.ev)) failed = false;
        const bool upEnded = t.before.attempt == Attempt::UP && t.after.attempt != Attempt::UP;
        if (closes(t.ev) || upEnded) segmentConnects = 0;
    }
    // Nobody waits for nothing: an ask still waiting has a connect on its
    // way or a delay armed, unless the application said the network went.
    const MState& last = world.state();
    if (last.login != MState::Login::NONE && last.hasNetwork() && world.open() == 0 && world.armed() == 0)
        for (const MState::Wait& w : last.waits)
            if (w.asks) return "an ask waits with no connect on its way nor a delay armed";
    return "";
}

struct FaultRow {
    const char* name;
    Start start;
    bool held;
    std::vector<Ev> events;
    std::size_t connects;        // made over the events
    int lastTell;                // the listeners' last word (-1: none told)
    bool askHearsConnected;      // the first ask of the row ends connected
};

void PrintTo(const FaultRow& row, std::ostream* out) { *out << row.name; }

// The connection's faults as they were seen, first: each broke one of the
// rules below before the decisions became one table.
const FaultRow kFaultRows[] = {
    // A call made after disconnect() asks for a connect of its own.
    {"AnAskAfterClosingAClosedConnectionConnects", Start::ClosedByApplication, true,
     {Ev::Disconnect, Ev::Ask, Ev::LoginAnswered}, 1, 0, true},
    {"AnAskAfterClosingAClosedConnectionConnects_Free", Start::ClosedByApplication, false,
     {Ev::Disconnect, Ev::Ask, Ev::LoginAnswered}, 1, 0, true},
    // The same while a connect is under way: the close fails only the waits
    // made before it.
    {"AnAskAfterClosingAConnectOnItsWayConnects", Start::Connecting, true,
     {Ev::Ask, Ev::Disconnect, Ev::Ask, Ev::LoginAnswered}, 1, 0, false},
    {"AnAskAfterClosingAConnectOnItsWayConnects_Free", Start::Connecting, false,
     {Ev::Disconnect, Ev::Ask, Ev::LoginAnswered}, 1, 0, true},
    // Three reconnects made together while the service refuses share one
    // connect, whether its refusal is decided before the others or after.
    {"ThreeReconnectsTogetherWhileRefusedMakeOneConnect", Start::Connected, true,
     {Ev::Reconnect, Ev::Reconnect, Ev::Reconnect, Ev::Refused}, 1, TQError::SERVER_NOT_REACHABLE, false},
    {"ThreeReconnectsTogetherRefusedBetweenMakeOneConnect", Start::Connected, true,
     {Ev::Reconnect, Ev::Refused, Ev::Reconnect, Ev::Reconnect}, 1, TQError::SERVER_NOT_REACHABLE, false},
    // After the network went, the listeners' last word is a disconnect, never
    // the connect of an attempt queued before it.
    {"AReconnectThenNetworkGoneEndsOnTheLoss", Start::Connected, true,
     {Ev::Reconnect, Ev::NetworkGone, Ev::LoginAnswered}, 1, TQError::NETWORK_UNAVAILABLE, false},
    {"AReconnectToAHostThenNetworkGoneEndsOnTheLoss", Start::Connected, false,
     {Ev::ReconnectToHost, Ev::NetworkGone, Ev::LoginAnswered}, 1, TQError::NETWORK_UNAVAILABLE, false},
    {"NetworkBackThenGoneEndsOnTheLoss", Start::RefusedDelayArmed, true,
     {Ev::NetworkBack, Ev::NetworkGone, Ev::LoginAnswered, Ev::DelayDue}, 1, TQError::NETWORK_UNAVAILABLE, false},
};

class ConnectionMachineFaultTest : public ::testing::TestWithParam<FaultRow> {};

TEST_P(ConnectionMachineFaultTest, DecidesAsTheRulesSay) {
    const FaultRow& row = GetParam();
    World world = worldAt(row.start, row.held);
    for (const Ev ev : row.events) world.feed(ev);
    EXPECT_EQ(brokenRule(world), "");
    std::size_t connects = 0;
    int lastTell = -1;
    std::uint64_t firstAsk = 0;
    for (const Taken& t : world.steps) {
        connects += t.count(AKind::CONNECT);
        for (const MAction& a : t.actions)
            if (a.kind == AKind::TELL) lastTell = a.code;
        if (firstAsk == 0 && t.ev == Ev::Ask) firstAsk = t.key;
    }
    EXPECT_EQ(connects, row.connects) << "connects made";
    EXPECT_EQ(lastTell, row.lastTell) << "the listeners' last word";
    if (firstAsk != 0) {
        ASSERT_EQ(world.heard.count(firstAsk), 1u) << "the first ask was answered";
        EXPECT_EQ(world.heard.at(firstAsk).front() == Outcome::CONNECTED, row.askHearsConnected);
    }
    EXPECT_EQ(world.open() != 0, !row.events.empty() && row.lastTell == 0) << "a connection stands at the end";
}

INSTANTIATE_TEST_SUITE_P(Rows, ConnectionMachineFaultTest, ::testing::ValuesIn(kFaultRows),
                         [](const ::testing::TestParamInfo<FaultRow>& info) { return info.param.name; });

// Every pair and every triple of events from each state, the calls held and
// free: no rule is broken.
TEST(ConnectionMachineTest, EveryPairAndTripleOfEventsKeepsTheRules) {
    const Start starts[] = {Start::Connected, Start::Connecting, Start::RefusedDelayArmed,
                            Start::ClosedByApplication, Start::LoggedOut};
    std::size_t runs = 0;
    std::size_t broken = 0;
    for (const Start start : starts)
        for (const bool held : {true, false})
            for (const Ev a : kEvents)
                for (const Ev b : kEvents)
                    for (int third = -1; third < static_cast<int>(std::size(kEvents)); ++third) {
                        std::vector<Ev> events{a, b};
                        if (third >= 0) events.push_back(kEvents[third]);
                        World world = worldAt(start, held);
                        for (const Ev ev : events) world.feed(ev);
                        ++runs;
                        const std::string rule = brokenRule(world);
                        if (rule.empty()) continue;
                        if (++broken <= 20) ADD_FAILURE() << describe(start, held, events) << ": " << rule;
                    }
    EXPECT_EQ(broken, 0u) << "of " << runs << " runs";
}

// A logout answers every wait, and nothing of its login acts afterwards;
// the next login's first connect is its own.
TEST(ConnectionMachineTest, ALogoutEndsEverythingOfItsLogin) {
    World world = worldAt(Start::RefusedDelayArmed, false);
    world.feed(Ev::Ask);
    world.feed(Ev::Watch);
    world.feed(Ev::Logout);
    for (const std::uint64_t key : world.asked) {
        ASSERT_EQ(world.heard.count(key), 1u);
        EXPECT_EQ(world.heard.at(key).back(), Outcome::LOGGED_OUT);
    }
    EXPECT_EQ(world.open(), 0u);
    EXPECT_EQ(world.armed(), 0u);
    world.feedLogin(MEvent::loginBegun(kSession + 1));
    world.feed(Ev::StaleDelay);
    world.feed(Ev::StaleDrop);
    EXPECT_TRUE(world.steps.back().actions.empty());
    world.feedLogin(MEvent::loginConnect(kSession + 1, false));
    EXPECT_EQ(world.steps.back().count(AKind::CONNECT), 1u) << "the login's own connect, at once";
}

// ---- What each event does
//
// One row per behaviour the application or its user can see: from a named
// start, each event in turn and every action it gives, with the fields the
// action carries, then what stands at the end (the copies other threads
// read: the login, the attempt, the delay, the delay's connects that a
// send's tries count, the network value getNetState answers, and the waits
// still waiting).

const char* outcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::CONNECTED: return "CONNECTED";
    case Outcome::FAILED: return "FAILED";
    case Outcome::ENDED: return "ENDED";
    case Outcome::LOGGED_OUT: return "LOGGED_OUT";
    }
    return "?";
}

// An action as the rows write it: its kind and the fields of that kind.
std::string describeAction(const MAction& a) {
    switch (a.kind) {
    case AKind::CONNECT:
        return "connect #" + std::to_string(a.attempt) + (a.delayed ? " delayed" : "");
    case AKind::CLOSE:
        return "close";
    case AKind::ARM_DELAY: {
        std::string text = "arm #" + std::to_string(a.ticket);
        if (a.delayMs != 0) text += " " + std::to_string(a.delayMs) + " ms";
        if (a.nextServer) text += " next server";
        if (a.newToken) text += " new token";
        return text;
    }
    case AKind::CANCEL_DELAY:
        return "cancel delay";
    case AKind::USE_SERVER:
        return "use " + (a.host ? a.host->ip + ":" + std::to_string(a.host->port) : std::string("?"));
    case AKind::ANSWER: {
        std::string text = std::string(outcomeName(a.outcome)) + ":";
        for (const std::uint64_t key : a.keys) text += " " + std::to_string(key);
        if (a.watchers) text += a.keys.empty() ? " watchers" : " + watchers";
        return text;
    }
    case AKind::TELL:
        return a.code == 0 ? "tell connected" : "tell " + std::to_string(a.code);
    case AKind::LOGIN_UP:
        return "login up";
    case AKind::LOGIN_FAILED:
        return "login failed " + std::to_string(a.code);
    case AKind::FORCED_LOGOUT:
        return "forced logout " + std::to_string(a.code);
    case AKind::CANCEL_PINGS:
        return "pings hear " + std::to_string(a.code);
    case AKind::RESET_BACK_OFF:
        return "back-off anew";
    }
    return "?";
}

std::string describeActions(const std::vector<MAction>& actions) {
    std::string text;
    for (const MAction& a : actions) text += (text.empty() ? "" : ", ") + describeAction(a);
    return text;
}

// What stands, as the rows write it.
std::string describeState(const MState& s) {
    using Login = MState::Login;
    using Attempt = MState::Attempt;
    std::string text = s.login == Login::NONE ? "no login" : s.login == Login::LOGGING_IN ? "logging in" : "logged in";
    text += s.attempt == Attempt::NONE         ? ", nothing stands"
            : s.attempt == Attempt::CONNECTING ? ", #" + std::to_string(s.attemptsBegun) + " connecting"
                                               : ", #" + std::to_string(s.attemptsBegun) + " up";
    text += s.delay == 0 ? ", no delay" : ", delay #" + std::to_string(s.delay);
    text += ", delayed " + std::to_string(s.delayedConnects);
    text += ", network " + std::to_string(s.networkType);
    text += ", waits:";
    if (s.waits.empty()) text += " none";
    for (const MState::Wait& w : s.waits) text += " " + std::to_string(w.key) + (w.asks ? " asks" : "");
    return text;
}

TQDNSManager::Host otherServer() {
    TQDNSManager::Host host;
    host.ip = "10.1.2.3";
    host.port = 5223;
    return host;
}

struct TableStep {
    MEvent event;
    const char* actions;  // what it does, as describeActions writes it
};

struct TableRow {
    const char* name;
    Start start;
    std::vector<TableStep> steps;
    const char* after;  // what stands at the end, as describeState writes it
};

void PrintTo(const TableRow& row, std::ostream* out) { *out << row.name; }

using E = MEvent;
constexpr int kUnreachable = TQError::SERVER_NOT_REACHABLE;
constexpr int kBroken = TQError::SERVER_UNKNOWN_ERROR;

std::vector<TableRow> tableRows() {
    return {
        // ---- Drops, refusals and the reconnect delay
        // The end of a connection that was up is no failed connect: an ask
        // connects at once, and the delay armed for the drop goes.
        {"AnAskAfterAnUpConnectionDroppedConnectsAtOnce", Start::Connected,
         {{E::dropped(1, kUnreachable, false, false),
           "pings hear 300, login failed 300, ENDED: watchers, tell 300, arm #1"},
          {E::wait(1, true), "cancel delay, connect #2"}},
         "logged in, #2 connecting, no delay, delayed 0, network 1, waits: 1 asks"},
        // After a refused connect an ask waits for the delay, whose connect
        // is counted as the delay's; a refusal that names the next server
        // arms its delay so.
        {"AnAskAfterARefusedReconnectWaitsForTheDelaysConnect", Start::Connected,
         {{E::reconnect(1), "close, connect #2"},
          {E::dropped(2, kUnreachable, true, false),
           "pings hear 300, login failed 300, FAILED: watchers, tell 300, arm #1 next server"},
          {E::wait(1, true), ""},
          {E::delayDue(1), "connect #3 delayed"}},
         "logged in, #3 connecting, no delay, delayed 1, network 1, waits: 1 asks"},
        {"TheDelaysEndAfterADropConnectsAsTheDelays", Start::Connected,
         {{E::dropped(1, kUnreachable, false, false),
           "pings hear 300, login failed 300, ENDED: watchers, tell 300, arm #1"},
          {E::delayDue(1), "connect #2 delayed"}},
         "logged in, #2 connecting, no delay, delayed 1, network 1, waits: none"},
        {"ARefusedTokenArmsTheDelayWithANewToken", Start::Connected,
         {{E::dropped(1, TQError::USER_AUTHENTICATION_FAILED, false, true),
           "pings hear 202, login failed 202, ENDED: watchers, tell 202, arm #1 new token"}},
         "logged in, nothing stands, delay #1, delayed 0, network 1, waits: none"},
        // Gone without a report: up, as a network error; on its way, closed
        // with the delay armed, telling nothing, the waits going on.
        {"AnUpConnectionGoneUnreportedIsABrokenOne", Start::Connected,
         {{E::lost(1), "pings hear 303, login failed 303, ENDED: watchers, tell 303, arm #1"}},
         "logged in, nothing stands, delay #1, delayed 0, network 1, waits: none"},
        {"AConnectGoneUnreportedArmsTheDelayAndTellsNothing", Start::Connected,
         {{E::reconnect(1), "close, connect #2"},
          {E::wait(1, true), ""},
          {E::lost(2), "close, arm #1"},
          {E::silent(2), ""}},
         "logged in, nothing stands, delay #1, delayed 0, network 1, waits: 1 asks"},
        {"ReportsThatDoNotFitAnUpConnectionDoNothing", Start::Connected,
         {{E::connected(1), ""},
          {E::silent(1), ""},
          {E::loginGone(1), ""},
          {E::idlePause(2, 3000), ""}},
         "logged in, #1 up, no delay, delayed 0, network 1, waits: none"},
        {"ReportsThatDoNotFitALoginOnItsWayDoNothing", Start::LoggingIn,
         {{E::idlePause(1, 3000), ""},
          {E::idlePause(0, 3000), ""},
          {E::checkUnanswered(0), ""},
          {E::delayDue(0), ""}},
         "logging in, #1 connecting, no delay, delayed 0, network 1, waits: none"},
        {"ACheckOfAConnectionReplacedDoesNothing", Start::Connected,
         {{E::reconnect(1), "close, connect #2"},
          {E::connected(2), "back-off anew, CONNECTED: watchers, tell connected, login up"},
          {E::checkUnanswered(1), ""}},
         "logged in, #2 up, no delay, delayed 0, network 1, waits: none"},
        {"AReportOfAnAttemptReplacedDoesNothing", Start::RefusedDelayArmed,
         {{E::dropped(2, kBroken, false, false), ""},
          {E::connected(2), ""},
          {E::delayDue(2), ""},
          {E::checkUnanswered(1), ""}},
         "logged in, nothing stands, delay #1, delayed 0, network 1, waits: none"},
        // ---- The check, the pause and the redirect
        // A check unanswered: the connection is broken, the pings and the
        // listeners hear so, and the next connect is made at once.
        {"AnUnansweredCheckTellsABrokenConnectionAndConnectsAtOnce", Start::Connected,
         {{E::checkUnanswered(1), "close, pings hear 303, tell 303, connect #2"},
          {E::connected(2), "back-off anew, CONNECTED: watchers, tell connected, login up"}},
         "logged in, #2 up, no delay, delayed 0, network 1, waits: none"},
        {"AnIdlePauseClosesAndArmsThePauseTellingNothing", Start::Connected,
         {{E::idlePause(1, 3000), "close, arm #1 3000 ms"},
          {E::delayDue(1), "connect #2 delayed"}},
         "logged in, #2 connecting, no delay, delayed 1, network 1, waits: none"},
        {"ARedirectConnectsToTheNewServer", Start::LoggingIn,
         {{E::redirect(1, otherServer()), "use 10.1.2.3:5223, close, connect #2"},
          {E::connected(2), "back-off anew, CONNECTED: watchers, tell connected, login up"}},
         "logged in, #2 up, no delay, delayed 0, network 1, waits: none"},
        // ---- The application's calls, logged in
        {"AReconnectToAHostUsesIt", Start::Connected,
         {{E::reconnectTo(1, otherServer()), "use 10.1.2.3:5223, close, connect #2"}},
         "logged in, #2 connecting, no delay, delayed 0, network 1, waits: none"},
        // Reconnects made together share the connect begun by the first,
        // also once it was refused: its delay connects next.
        {"ReconnectsMadeTogetherShareOneConnect", Start::Connected,
         {{E::reconnect(1), "close, connect #2"},
          {E::reconnect(1), ""},
          {E::dropped(2, kUnreachable, true, false),
           "pings hear 300, login failed 300, FAILED: watchers, tell 300, arm #1 next server"},
          {E::reconnect(1), ""}},
         "logged in, nothing stands, delay #1, delayed 0, network 1, waits: none"},
        // Those waiting for a connection are not failed by the close of one
        // that was up; they wait on, and an ask connects at once.
        {"ADisconnectOfAnUpConnectionFailsNoWait", Start::Connected,
         {{E::close(), "close"},
          {E::wait(1, false), ""},
          {E::delayDue(1), ""},
          {E::wait(2, true), "connect #2"}},
         "logged in, #2 connecting, no delay, delayed 0, network 1, waits: 1 2 asks"},
        // The close of a connect on its way fails the waits made before it;
        // a reconnect made after the close connects, though an attempt was
        // begun since it was made: the application closed that one.
        {"ADisconnectOfAConnectOnItsWayFailsItsWaits", Start::Connected,
         {{E::reconnect(1), "close, connect #2"},
          {E::wait(1, true), ""},
          {E::wait(2, false), ""},
          {E::close(), "close, FAILED: 1 2 + watchers"},
          {E::reconnect(1), "connect #3"}},
         "logged in, #3 connecting, no delay, delayed 0, network 1, waits: none"},
        {"ADisconnectCancelsTheDelay", Start::RefusedDelayArmed,
         {{E::close(), "cancel delay, close, FAILED: watchers"},
          {E::delayDue(1), ""}},
         "logged in, nothing stands, no delay, delayed 0, network 1, waits: none"},
        // ---- The network's notices
        // Gone: what stands closes, the listeners hear it last, and no delay
        // is armed while it is gone, so an ask connects at once, also after
        // a refusal.
        {"TheNetworkGoneClosesTellsLastAndArmsNothing", Start::Connected,
         {{E::network(0, 1), "back-off anew, close, FAILED: watchers, tell 2"},
          {E::wait(1, true), "connect #2"},
          {E::dropped(2, kUnreachable, true, false),
           "pings hear 300, login failed 300, FAILED: 1 + watchers, tell 300"},
          {E::wait(2, true), "connect #3"}},
         "logged in, #3 connecting, no delay, delayed 0, network 0, waits: 2 asks"},
        {"TheNetworkGoneCancelsTheDelay", Start::RefusedDelayArmed,
         {{E::network(0, 2), "back-off anew, cancel delay, close, FAILED: watchers, tell 2"}},
         "logged in, nothing stands, no delay, delayed 0, network 0, waits: none"},
        {"TheNetworkBackConnects", Start::NetworkGone,
         {{E::network(1, 1), "back-off anew, connect #2"},
          {E::connected(2), "back-off anew, CONNECTED: watchers, tell connected, login up"}},
         "logged in, #2 up, no delay, delayed 0, network 1, waits: none"},
        // A connection begun after the notice that comes up is a network.
        {"AConnectionBegunAfterTheNetworkWentIsANetwork", Start::NetworkGone,
         {{E::wait(1, true), "connect #2"},
          {E::connected(2), "back-off anew, CONNECTED: 1 + watchers, tell connected, login up"}},
         "logged in, #2 up, no delay, delayed 0, network 1, waits: none"},
        {"TheNetworkBackIsAnsweredByAnAttemptBegunSince", Start::NetworkGone,
         {{E::wait(1, true), "connect #2"},
          {E::network(1, 1), "back-off anew"}},
         "logged in, #2 connecting, no delay, delayed 0, network 1, waits: 1 asks"},
        // Another network, none lost: the back-off starts over; up, nothing
        // else; with nothing standing, as the application's reconnect.
        {"AnotherNetworkWithNoneLostStartsTheBackOffOver", Start::Connected,
         {{E::network(2, 1), "back-off anew"}},
         "logged in, #1 up, no delay, delayed 0, network 2, waits: none"},
        {"AnotherNetworkAfterARefusalReconnects", Start::RefusedDelayArmed,
         {{E::network(2, 2), "back-off anew, cancel delay, connect #3"}},
         "logged in, #3 connecting, no delay, delayed 0, network 2, waits: none"},
        // ---- A login on its way and the application's calls
        // A disconnect closes the login's connection and fails the waits,
        // not the login: it is left to its own wait. A reconnect and the
        // network back do nothing until logged in; the login's failure
        // comes from the session.
        {"ADisconnectDuringALoginLeavesItToItsOwnWait", Start::LoggingIn,
         {{E::close(), "close, FAILED: watchers"},
          {E::reconnect(1), ""},
          {E::network(0, 1), ""},
          {E::network(1, 1), ""},
          {E::delayDue(1), ""},
          {E::loginFailed(kSession), "FAILED: watchers"}},
         "no login, nothing stands, no delay, delayed 0, network 1, waits: none"},
        {"AReconnectOrTheNetworkBackDuringALoginDoNothing", Start::LoggingIn,
         {{E::reconnect(1), ""},
          {E::reconnectTo(1, otherServer()), ""},
          {E::network(0, 1), ""},
          {E::network(1, 1), ""},
          {E::connected(1), "back-off anew, CONNECTED: watchers, tell connected, login up"}},
         "logged in, #1 up, no delay, delayed 0, network 1, waits: none"},
        // The network said gone while the login's connection was on its way:
        // the login succeeds, then the connection closes as after the
        // notice, which the listeners hear last.
        {"TheNetworkGoneDuringALoginClosesItsConnectionOnceUp", Start::LoggingIn,
         {{E::network(0, 1), ""},
          {E::connected(1),
           "back-off anew, CONNECTED: watchers, tell connected, login up, close, FAILED: watchers, tell 2"},
          {E::delayDue(1), ""}},
         "logged in, nothing stands, no delay, delayed 0, network 0, waits: none"},
        // ... also when the connection on its way was redirected.
        {"TheNetworkGoneDuringALoginStandsForItsRedirect", Start::LoggingIn,
         {{E::network(0, 1), ""},
          {E::redirect(1, otherServer()), "use 10.1.2.3:5223, close, connect #2"},
          {E::connected(2),
           "back-off anew, CONNECTED: watchers, tell connected, login up, close, FAILED: watchers, tell 2"}},
         "logged in, nothing stands, no delay, delayed 0, network 0, waits: none"},
        // An ask during a login whose connection the application closed
        // connects, and its connection is the login's.
        {"AnAskDuringALoginAfterADisconnectConnectsForIt", Start::LoggingIn,
         {{E::close(), "close, FAILED: watchers"},
          {E::wait(1, true), "connect #2"},
          {E::connected(2), "back-off anew, CONNECTED: 1 + watchers, tell connected, login up"}},
         "logged in, #2 up, no delay, delayed 0, network 1, waits: none"},
        {"AnAskBeforeTheLoginsConnectWaitsForIt", Start::LoginConnectDue,
         {{E::wait(1, true), ""},
          {E::reconnect(0), ""},
          {E::loginConnect(kSession, false), "connect #1"}},
         "logging in, #1 connecting, no delay, delayed 0, network 1, waits: 1 asks"},
        // An auto-login is logged in from its connect: a disconnect fails
        // the waits, not the login, and a reconnect connects.
        {"ADisconnectDuringAnAutoLoginFailsItsWaitsNotTheLogin", Start::AutoLoggingIn,
         {{E::close(), "close, FAILED: watchers"},
          {E::reconnect(1), "connect #2"}},
         "logged in, #2 connecting, no delay, delayed 0, network 1, waits: none"},
        // A login's connect refused or silent fails the login, which ends
        // in that step; an auto-login's goes on to the delay.
        {"ALoginsConnectRefusedFailsAndEndsTheLogin", Start::LoggingIn,
         {{E::wait(1, true), ""},
          {E::dropped(1, kUnreachable, true, false), "pings hear 300, login failed 300, FAILED: 1 + watchers"},
          {E::wait(2, true), "LOGGED_OUT: 2"},
          {E::reconnect(1), ""}},
         "no login, nothing stands, no delay, delayed 0, network 1, waits: none"},
        {"ALoginsConnectSilentFailsTheLoginAsUnreachable", Start::LoggingIn,
         {{E::silent(1), "close, login failed 300, FAILED: watchers"}},
         "no login, nothing stands, no delay, delayed 0, network 1, waits: none"},
        // The session failed the login (its wait ran out): what stands or
        // is armed for it goes, also once its connection came up meanwhile.
        {"ALoginTheSessionFailedLeavesNothing", Start::LoggingIn,
         {{E::wait(1, true), ""},
          {E::loginFailed(kSession), "close, FAILED: 1 + watchers"},
          {E::wait(2, true), "LOGGED_OUT: 2"}},
         "no login, nothing stands, no delay, delayed 0, network 1, waits: none"},
        {"ALoginTheSessionFailedOnceUpLeavesNothing", Start::Connected,
         {{E::dropped(1, kUnreachable, false, false),
           "pings hear 300, login failed 300, ENDED: watchers, tell 300, arm #1"},
          {E::loginFailed(kSession), "cancel delay, FAILED: watchers"},
          {E::delayDue(1), ""}},
         "no login, nothing stands, no delay, delayed 0, network 1, waits: none"},
        {"AnAutoLoginsConnectRefusedArmsTheDelay", Start::AutoLoggingIn,
         {{E::dropped(1, kUnreachable, true, false),
           "pings hear 300, login failed 300, FAILED: watchers, tell 300, arm #1 next server"}},
         "logged in, nothing stands, delay #1, delayed 0, network 1, waits: none"},
        // ---- The login's end
        // The service ended the login (another device, user removed): it
        // ends in this step, and nothing connects for it after.
        {"AnotherDeviceEndsTheLoginInItsStep", Start::Connected,
         {{E::reconnect(1), "close, connect #2"},
          {E::wait(1, true), ""},
          {E::dropped(2, TQError::USER_LOGIN_ANOTHER_DEVICE, false, false),
           "pings hear 206, login failed 206, LOGGED_OUT: 1 + watchers, back-off anew, forced logout 206"},
          {E::reconnect(2), ""},
          {E::network(1, 2), ""},
          {E::wait(2, true), "LOGGED_OUT: 2"},
          {E::logout(kSession), ""}},
         "no login, nothing stands, no delay, delayed 0, network 1, waits: none"},
        {"ARemovedUserEndsTheLoginInItsStep", Start::Connected,
         {{E::dropped(1, TQError::USER_REMOVED, false, false),
           "pings hear 207, login failed 207, LOGGED_OUT: watchers, back-off anew, forced logout 207"}},
         "no login, nothing stands, no delay, delayed 0, network 1, waits: none"},
        {"ALogoutEndsEverythingOfItsLogin", Start::RefusedDelayArmed,
         {{E::wait(1, true), ""},
          {E::logout(kSession), "close, cancel delay, LOGGED_OUT: 1 + watchers, back-off anew"},
          {E::delayDue(1), ""},
          {E::wait(2, true), "LOGGED_OUT: 2"}},
         "no login, nothing stands, no delay, delayed 0, network 1, waits: none"},
        {"AConnectThatFoundItsLoginEndedEndsIt", Start::LoggingIn,
         {{E::wait(1, false), ""},
          {E::loginGone(1), "close, LOGGED_OUT: 1 + watchers, back-off anew"}},
         "no login, nothing stands, no delay, delayed 0, network 1, waits: none"},
        // A wait made under a login that ended hears so, whatever stands.
        {"AWaitOfAnEndedLoginHearsLoggedOut", Start::Connected,
         {{E::wait(1, true, kSession - 1), "LOGGED_OUT: 1"},
          {E::wait(2, true, kSession), "CONNECTED: 2"}},
         "logged in, #1 up, no delay, delayed 0, network 1, waits: none"},
        // The next login starts anew: the waits of the one before hear it
        // ended, and its first connect is its own.
        // A login begun while a connection stands closes it first.
        {"ALoginBegunClosesWhatStands", Start::Connected,
         {{E::loginBegun(kSession + 1), "close"},
          {E::loginConnect(kSession + 1, false), "connect #2"}},
         "logging in, #2 connecting, no delay, delayed 0, network 1, waits: none"},
        {"ALoginBegunEndsTheWaitsOfTheOneBefore", Start::RefusedDelayArmed,
         {{E::wait(1, true), ""},
          {E::loginBegun(kSession + 1), "cancel delay, LOGGED_OUT: 1"},
          {E::loginConnect(kSession + 1, false), "connect #3"}},
         "logging in, #3 connecting, no delay, delayed 0, network 1, waits: none"},
    };
}

class ConnectionMachineTableTest : public ::testing::TestWithParam<TableRow> {};

TEST_P(ConnectionMachineTableTest, EachEventDoesWhatItsRowSays) {
    const TableRow& row = GetParam();
    MState state = worldAt(row.start, false).state();
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
        TQConnectionStep step = decideConnection(state, row.steps[i].event);
        EXPECT_EQ(describeActions(step.actions), row.steps[i].actions) << "event " << i + 1 << " of " << row.name;
        state = std::move(step.state);
    }
    EXPECT_EQ(describeState(state), row.after) << "what stands at the end of " << row.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, ConnectionMachineTableTest, ::testing::ValuesIn(tableRows()),
                         [](const ::testing::TestParamInfo<TableRow>& info) { return info.param.name; });

}  // namespace
}  // namespace quorlin::test
