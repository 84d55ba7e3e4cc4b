// The application's connection calls meet the asks for a connection (a
// check): each is decided in the order it was made, so a check made after a
// close is answered by a connect of its own, one made before it ends with
// nothing open, reconnects asked together while the service refuses make
// one connect, and once the network has gone nothing connects and the
// listeners last hear of its loss. Each row runs with the connection worker
// held while the calls are made (they all queue) and with it free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "SessionTestSupport.h"

namespace quorlin::test {
namespace {

// Written by a check once its ask is on its way and it waits.
constexpr const char* kCheckWaits = "checkConnection(): waiting for the connection";
// Written as each connect begins, and once each connect attempt was made.
constexpr const char* kConnectStarts = "doConnect()";
constexpr const char* kConnectMade = "Calling connect result: ";
// Written as a reconnect delay's connect is due.
constexpr const char* kDelayConnects = "TQSessionManager::doReconnect()";

// The session tests' fixture: checks on threads of their own, log counts
// and what stays open at the service.
using SessionAsksTest = SessionTest;

// ---- A check after a close

enum class CloseBefore {
    Closed,           // connected, then closed by the application's forceDisconnect
    LoginUnanswered,  // a reconnect's connect taken by the service, its login frame unanswered
};

struct CheckAfterCloseRow {
    const char* name;
    CloseBefore before;
    int checkLateMs;  // the check comes this long (scaled) after the disconnect
};

void PrintTo(const CheckAfterCloseRow& row, std::ostream* out) { *out << row.name; }

const CheckAfterCloseRow kCheckAfterCloseRows[] = {
    {"DisconnectOfAClosedConnection", CloseBefore::Closed, 0},
    {"DisconnectOfAConnectWhoseLoginIsUnanswered", CloseBefore::LoginUnanswered, 300},
};

class SessionCheckAfterCloseTest : public SessionAsksTest,
                                   public ::testing::WithParamInterface<std::tuple<CheckAfterCloseRow, bool>> {};

// disconnect(), then a check: the close came first, so the check asks for a
// connection of its own and is answered connected by one connect.
TEST_P(SessionCheckAfterCloseTest, IsAnsweredConnectedByOneConnect) {
    const CheckAfterCloseRow& row = std::get<0>(GetParam());
    const bool held = std::get<1>(GetParam());
    ASSERT_EQ(login(), 0);
    if (row.before == CloseBefore::Closed) {
        connection().forceDisconnect(false);
        ASSERT_TRUE(ranQueuedTasks(connectionWorker()));
        ASSERT_TRUE(sync.waitForEnded(1));
    } else {
        sync.setResponder([](const ReceivedFrame& f) -> LoopbackSyncServer::Reply {
            if (f.isProvision() && f.connection == 2) return LoopbackSyncServer::Reply(std::vector<std::string>{});
            return std::nullopt;
        });
        connection().reconnect();
        ASSERT_TRUE(ranQueuedTasks(connectionWorker()));
        ASSERT_TRUE(sync.waitForFrame([](const ReceivedFrame& f) { return f.isProvision() && f.connection == 2; }))
            << "the reconnect's login frame";
    }
    const std::size_t attempts = connectAttempts();
    const std::size_t taken = sync.connectionCount();
    const std::size_t waits = logged(kCheckWaits);

    std::unique_ptr<WorkerHold> hold;
    if (held) {
        hold = std::make_unique<WorkerHold>(connectionWorker());
        ASSERT_TRUE(hold->holding());
    }
    connection().disconnect();
    // The row's own timing: the check comes while or after the close runs.
    if (row.checkLateMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(scaledMs(row.checkLateMs)));
    std::future<int> check = checkLater();
    if (hold) {
        ASSERT_TRUE(waitForLog(kCheckWaits, waits + 1)) << "the check waits";
        hold->release();
    }
    const int code = check.get();
    EXPECT_EQ(code, 0) << "the check made after the close was not answered connected: it failed with " << code;
    ASSERT_TRUE(ranQueuedTasks(connectionWorker()));
    // Two of the longest reconnect delays pass with no connect begun.
    const std::size_t begun = logged(kConnectStarts);
    EXPECT_FALSE(waitForLog(kConnectStarts, begun + 1, noReconnectWindow())) << "a connect after the check";
    EXPECT_EQ(connectAttempts() - attempts, 1u) << "connects made after the close (one, for the check, is due)";
    EXPECT_EQ(sync.connectionCount() - taken, 1u) << "connections the service took after the close";
    EXPECT_EQ(openAtTheService(1), 1u) << "connections open at the service (the check's is due)";
    EXPECT_TRUE(connection().isConnected()) << "not connected after the check";
}

INSTANTIATE_TEST_SUITE_P(Rows, SessionCheckAfterCloseTest,
                         ::testing::Combine(::testing::ValuesIn(kCheckAfterCloseRows), ::testing::Bool()),
                         heldOrFreeRowName<CheckAfterCloseRow>);

// ---- The network gone last

struct NetworkGoneRow {
    const char* name;
    std::vector<AppCall> calls;
};

void PrintTo(const NetworkGoneRow& row, std::ostream* out) { *out << row.name; }

const NetworkGoneRow kNetworkGoneRows[] = {
    {"ReconnectThenNetworkGone", {AppCall::Reconnect, AppCall::NetworkGone}},
    {"ReconnectToAHostThenNetworkGone", {AppCall::ReconnectToHost, AppCall::NetworkGone}},
    {"NetworkBackThenNetworkGone", {AppCall::NetworkBack, AppCall::NetworkGone}},
};

class SessionNetworkGoneLastTest : public SessionAsksTest,
                                   public ::testing::WithParamInterface<std::tuple<NetworkGoneRow, bool>> {};

// Whatever came before the network's loss, once it is told nothing stays
// open or connects again, and what the listeners hear last is the loss.
TEST_P(SessionNetworkGoneLastTest, NothingStaysOpenAndTheListenersLastHearOfTheLoss) {
    const NetworkGoneRow& row = std::get<0>(GetParam());
    const bool held = std::get<1>(GetParam());
    ASSERT_EQ(login(), 0);
    ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 1));

    std::unique_ptr<WorkerHold> hold;
    if (held) {
        hold = std::make_unique<WorkerHold>(connectionWorker());
        ASSERT_TRUE(hold->holding());
    }
    for (const AppCall call : row.calls) makeCall(call);
    if (hold) hold->release();
    ASSERT_TRUE(ranQueuedTasks(connectionWorker()));
    expectNothingAfterTheNetworkWent();
}

INSTANTIATE_TEST_SUITE_P(Rows, SessionNetworkGoneLastTest,
                         ::testing::Combine(::testing::ValuesIn(kNetworkGoneRows), ::testing::Bool()),
                         heldOrFreeRowName<NetworkGoneRow>);

// ---- Asks beside the calls

class SessionAsksBesideCallsTest : public SessionAsksTest, public ::testing::WithParamInterface<bool> {};

// A check and disconnect() made at the same moment on two threads, round
// after round from a closed connection: the check is answered connected
// (it came first and its connect was made, or the close came first and it
// asked after it), or it came before the close and fails with 300, and then
// the close ended what it asked for: nothing is open.
TEST_P(SessionAsksBesideCallsTest, ACheckBesideADisconnectIsAnsweredOrLeavesNothingOpen) {
    constexpr int kRounds = 200;
    const bool held = GetParam();
    ASSERT_EQ(login(), 0);
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        connection().disconnect();
        ASSERT_TRUE(ranQueuedTasks(connectionWorker()));
        const std::size_t waits = held ? logged(kCheckWaits) : 0;
        const std::size_t taken = sync.connectionCount();
        std::unique_ptr<WorkerHold> hold;
        if (held) {
            hold = std::make_unique<WorkerHold>(connectionWorker());
            ASSERT_TRUE(hold->holding());
        }
        // Both threads go once both are ready.
        std::atomic<int> ready{0};
        const auto together = [&ready] {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
        };
        std::future<int> check = std::async(std::launch::async, [this, &together] {
            together();
            TQError error;
            return connection().checkConnection(error) ? 0 : error.mErrorCode;
        });
        std::future<void> close = std::async(std::launch::async, [this, &together] {
            together();
            connection().disconnect();
        });
        close.get();
        if (hold) {
            ASSERT_TRUE(waitForLog(kCheckWaits, waits + 1)) << "the check waits";
            hold->release();
        }
        const int code = check.get();
        ASSERT_TRUE(ranQueuedTasks(connectionWorker()));
        if (code == 0) continue;
        ASSERT_EQ(code, TQError::SERVER_NOT_REACHABLE) << "the check failed with an unexpected code";
        ASSERT_EQ(connection().connectState(), TQSessionConnection::DISCONNECTED)
            << "the check failed as one made before the close, yet the connect it asked for was made after the "
               "close and stays";
        // Its ask came first and connected; the service may take that socket
        // from its queue a moment after the client closed it.
        ASSERT_TRUE(sync.waitForConnections(taken + 1)) << "the connect the check asked for";
        ASSERT_EQ(openAtTheService(0), 0u) << "the check failed, yet a connection stays open at the service";
    }
}

// Three reconnect() together while the service refuses every connect: the
// first connect is refused, and the next one is the reconnect delay's.
TEST_P(SessionAsksBesideCallsTest, ReconnectsTogetherWhileRefusedMakeOneConnectBeforeTheDelays) {
    const bool held = GetParam();
    ASSERT_EQ(login(), 0);
    ASSERT_TRUE(sync.refuseConnections(true));
    const std::size_t from = logLines().size();
    const std::size_t delays = logged(kDelayConnects);

    std::unique_ptr<WorkerHold> hold;
    if (held) {
        hold = std::make_unique<WorkerHold>(connectionWorker());
        ASSERT_TRUE(hold->holding());
    }
    for (int i = 0; i < 3; ++i) connection().reconnect();
    if (hold) hold->release();
    ASSERT_TRUE(ranQueuedTasks(connectionWorker()));
    ASSERT_TRUE(waitForLog(kDelayConnects, delays + 1, firstBackOffBound()))
        << "no reconnect delay's connect came after the refused connect";

    const std::vector<std::string> lines = logLines();
    std::size_t made = 0;
    std::size_t madeTotal = countContaining({lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(from)},
                                            kConnectMade);
    for (std::size_t i = from; i < lines.size() && lines[i].find(kDelayConnects) == std::string::npos; ++i)
        made += lines[i].find(kConnectMade) != std::string::npos ? 1 : 0;
    madeTotal += made;
    EXPECT_EQ(made, 1u) << "connects made for the three reconnects before the reconnect delay's: asked together "
                           "while the service refused, they should make one";
    EXPECT_TRUE(waitForLog(kConnectMade, madeTotal + 1)) << "the reconnect delay's connect was not made";
    ASSERT_TRUE(sync.refuseConnections(false));
}

INSTANTIATE_TEST_SUITE_P(HeldOrFree, SessionAsksBesideCallsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("WorkerHeld") : std::string("WorkerFree");
                         });

}  // namespace
}  // namespace quorlin::test
