// The connection's decisions driven alone, with no socket, clock or thread:
// from each state the connection can be in, every pair and every triple of
// events, and the rules the connection promises checked from the actions
// alone. A small world follows the actions (what connection stands, which
// delay is armed, which waits were answered) and resolves each event against
// it, as the protocol client and the timer would report it. The calls of
// the application are made either all before the worker takes any of them
// (held) or each as the worker gets to it (free).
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

enum class Start { Connected, Connecting, RefusedDelayArmed, ClosedByApplication, LoggedOut };

const char* nameOf(Start start) {
    switch (start) {
    case Start::Connected: return "Connected";
    case Start::Connecting: return "Connecting";
    case Start::RefusedDelayArmed: return "RefusedDelayArmed";
    case Start::ClosedByApplication: return "ClosedByApplication";
    case Start::LoggedOut: return "LoggedOut";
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

// A world in one of the states the table starts from, logged in with one
// connection made.
World worldAt(Start start, bool held) {
    World world(held);
    world.feedLogin(MEvent::loginBegun(kSession));
    world.feedLogin(MEvent::loginConnect(kSession, false));
    world.feed(Ev::LoginAnswered);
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

}  // namespace
}  // namespace quorlin::test
