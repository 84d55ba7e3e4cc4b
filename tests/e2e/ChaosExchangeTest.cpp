// The chaos exchange at CI size: alice and bob, each a process of its own,
// trade texts, commands and files while faults strike at moments a seeded
// engine picks. A slow listener stretch takes seconds of real time (its
// listener's calls are not scaled), so a run has a few. The seed is printed with every failure; QUORLIN_CHAOS_SEED
// replays one.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "ChaosExchange.h"
#include "fixtures/TempDir.h"

namespace quorlin::test {
namespace {

chaos::ChaosReport exchange(chaos::ChaosOptions options) {
    TempDir root;
    options.root = root.path();
    options.userProgram = QUORLIN_CHAOS_RUNNER;
    options.seed = chaos::seedFromEnvironment();
    const chaos::ChaosReport report = chaos::runChaos(options);
    std::cout << report.summary();
    ::testing::Test::RecordProperty("seed", std::to_string(report.seed));
    std::string faults;
    for (const std::string& line : report.faults) faults += line + "\n";
    EXPECT_TRUE(report.ok()) << report.summary() << faults;
    EXPECT_EQ(report.messages, options.messages);
    // Commands are never stored: one whose process died before it told its
    // outcome has none.
    EXPECT_EQ(report.success + report.fail + report.commandsUntold, options.messages);
    EXPECT_GT(report.commands, 0u);
    EXPECT_GT(report.commandsHeard, 0u);
    EXPECT_GT(report.attachments, 0u);
    EXPECT_EQ(report.lost, 0u);
    EXPECT_EQ(report.duplicated, 0u);
    EXPECT_EQ(report.reorders, 0u);
    EXPECT_EQ(report.faultsFired(), options.faults());
    return report;
}

TEST(ChaosExchangeTest, EveryMessageEndsOnceAndSucceededOnesArriveOnceThroughDrops) {
    chaos::ChaosOptions options;
    // A drop costs a try of the oldest message in flight on the connection:
    // one drop in 30 messages keeps the messages that meet three of them
    // (and fail) well below the bound.
    options.messages = 3000;
    options.drops = 100;
    const chaos::ChaosReport report = exchange(options);
    // Every kind of drop happened, and each was followed by a reconnect.
    for (std::size_t kind = 0; kind < report.drops.size(); ++kind) EXPECT_GT(report.drops[kind], 0u) << kind;
    EXPECT_GE(report.reconnects, report.dropsFired());
    // Drops alone fail at most 2% of the messages.
    EXPECT_LE(report.fail * 50, report.messages) << report.summary();
}

TEST(ChaosExchangeTest,
     NothingIsLostOrDoubledThroughKillsSilencesLogoutsUserSwitchesSlowListenersRefusalsAndConnectionCalls) {
    chaos::ChaosOptions options;
    options.messages = 1200;
    options.drops = 8;
    options.kills = 4;
    options.silences = 4;
    options.logouts = 2;
    options.switches = 2;
    options.slows = 2;
    options.refusals = 2;
    options.appCalls = 2;
    options.loginCalls = 1;
    const chaos::ChaosReport report = exchange(options);
    // Every kind of fault happened, at every moment.
    for (std::size_t kind = 0; kind < report.drops.size(); ++kind) EXPECT_GT(report.drops[kind], 0u) << kind;
    for (std::size_t kind = 0; kind < report.kills.size(); ++kind) EXPECT_GT(report.kills[kind], 0u) << kind;
    for (std::size_t kind = 0; kind < report.silences.size(); ++kind) EXPECT_GT(report.silences[kind], 0u) << kind;
    EXPECT_EQ(report.logouts, options.logouts);
    EXPECT_EQ(report.switches, options.switches);
    EXPECT_EQ(report.restarts, options.kills);
    EXPECT_GT(report.otherUserMessages, 0u);
    EXPECT_EQ(report.slows, options.slows);
    EXPECT_EQ(report.holds, options.slows);
    EXPECT_EQ(report.refusals, options.refusals);
    EXPECT_EQ(report.calls, 4 * options.refusals);  // two by each client a stretch
    EXPECT_EQ(report.appCalls, options.appCalls);
    EXPECT_EQ(report.loginCallRuns, options.loginCalls);
}

// Each kill strikes as the service receives a command's item, while its
// process has not told that sendMessage returned. No store keeps a command,
// so the next process cannot tell whether it was taken: its outcome stays
// untold and it is not made again, and the peer, whom the service routed
// it to, hears it no more than once.
TEST(ChaosExchangeTest, ACommandWhoseSendAKillCutShortAfterItWentOutIsNotMadeAgainNorHeardTwice) {
    chaos::ChaosOptions options;
    options.messages = 200;
    options.drops = 0;
    options.cutCommands = 3;
    const chaos::ChaosReport report = exchange(options);
    EXPECT_EQ(report.kills[0], options.cutCommands);
    EXPECT_EQ(report.restarts, options.cutCommands);
    EXPECT_EQ(report.commandsCutShort, options.cutCommands);
    EXPECT_EQ(report.cutShort, 0u);
    EXPECT_GE(report.commandsUntold, options.cutCommands);
}

TEST(ChaosExchangeTest, ASlowListenerUnderAFloodCostsNoSendItsOutcomeNorASecondTry) {
    chaos::ChaosOptions options;
    options.messages = 400;
    options.drops = 0;
    options.slows = 2;
    const chaos::ChaosReport report = exchange(options);
    // Each flood held its user's reading back, and that user sent meanwhile;
    // every flood message was heard in the end.
    EXPECT_EQ(report.holds, options.slows);
    EXPECT_GE(report.sentWhileHeld, options.slows);
    EXPECT_GT(report.flood, 0u);
    EXPECT_EQ(report.floodHeard, report.flood);
    // A listener that lags is no silence of the service: no send failed, no
    // item went out twice, no connection was made again.
    EXPECT_EQ(report.fail, 0u);
    EXPECT_EQ(report.triedAgain, 0u);
    EXPECT_EQ(report.reconnects, 0u);
}

// The service goes away for seconds at a time (scaled), with items it took
// still unacknowledged as it ends every connection, and both clients asked
// for their contact listings, which wait for the connection, while it
// refuses. Each stretch is over well within a send's tries, spaced by the
// reconnect delays: no send fails; an item in flight at a cut goes again.
// Slower than the other kinds: a stretch of 8 s falls short of two of the
// shortest delays by 2 s, and a loaded machine must not eat that margin.
TEST(ChaosExchangeTest, TheServiceAwayForSecondsWithItemsInFlightAndCallsWaitingCostsNoSendItsOutcome) {
    chaos::ChaosOptions options;
    options.messages = 800;
    options.drops = 0;
    options.refusals = 8;
    options.timeScale = 0.05;
    const chaos::ChaosReport report = exchange(options);
    EXPECT_EQ(report.refusals, options.refusals);
    // Every cut caught items in flight, each client made its two contact
    // listings while the service refused, and each user logged in again.
    EXPECT_GE(report.inFlightAtCut, options.refusals);
    EXPECT_EQ(report.calls, 4 * options.refusals);
    EXPECT_GE(report.reconnects, 2 * options.refusals);
    EXPECT_EQ(report.fail, 0u) << report.summary();
}

// The application itself reconnects, disconnects (at once, too) and
// reports the network gone and back, a few calls at a time, milliseconds
// apart, while both users send: each run ends with the client logged in
// again and its listener told so, and every send still ends once (a FAIL
// counts against the bound of other reasons), nothing lost, doubled or
// reordered.
TEST(ChaosExchangeTest, TheApplicationsOwnConnectionCallsAmidTheStreamsLoseNothingNorDoubleIt) {
    chaos::ChaosOptions options;
    options.messages = 800;
    options.drops = 0;
    options.appCalls = 8;
    const chaos::ChaosReport report = exchange(options);
    EXPECT_EQ(report.appCalls, options.appCalls);
    // Runs begin and end with each kind in turn: every call was made.
    for (std::size_t call = 0; call < report.appCallsMade.size(); ++call)
        EXPECT_GT(report.appCallsMade[call], 0u) << call;
    EXPECT_GE(report.appCallsMadeInAll(), 2 * options.appCalls);
    EXPECT_GE(report.reconnects, options.appCalls);
}

// The same calls while a login is on its way: the client logs out, and as
// it logs in again its application disconnects (at once, too), reports the
// network gone and back and reconnects, milliseconds apart, the last call
// connecting whatever the others left. Each login succeeds (one a
// disconnect left to wait out its wait is made again), each run ends with
// the client connected and its listener told so, and every send still ends
// once, nothing lost, doubled or reordered.
TEST(ChaosExchangeTest, TheApplicationsConnectionCallsWhileALoginIsOnItsWayLoseNothingNorDoubleIt) {
    chaos::ChaosOptions options;
    options.messages = 400;
    options.drops = 0;
    options.loginCalls = 6;
    const chaos::ChaosReport report = exchange(options);
    EXPECT_EQ(report.loginCallRuns, options.loginCalls);
    EXPECT_GE(report.appCallsMadeInAll(), 2 * options.loginCalls);
    // The first call of each run comes a few milliseconds into its login.
    EXPECT_GT(report.appCallsInLogin, 0u);
    EXPECT_GE(report.reconnects, options.loginCalls);
}

}  // namespace
}  // namespace quorlin::test
