// The application's connection calls made back to back take effect in the
// order they were made: once the last has run, the connection is as that
// call says, whatever the connection worker had queued before it. Each row
// runs with the worker held while the calls are made (they all queue) and
// with it free.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "SessionTestSupport.h"

namespace quorlin::test {
namespace {

using Call = AppCall;

// What stands when the calls are made.
enum class Before {
    Connected,   // logged in and connected
    Refusing,    // ... and the service refuses every new connect until the worker is idle
    DropQueued,  // ... and the drop of an unanswered check is queued on the worker
    DelayDue,    // logged in, the service closed the connection, and the reconnect delay ran out
};

struct CallsRow {
    const char* name;
    Before before;
    std::vector<Call> calls;
    std::size_t open;  // connections open at the service once the worker is idle
    std::size_t minConnects;  // connects the worker made for the calls
    std::size_t maxConnects;
};

void PrintTo(const CallsRow& row, std::ostream* out) { *out << row.name; }

const CallsRow kCallsRows[] = {
    {"ReconnectThenDisconnect", Before::Connected, {Call::Reconnect, Call::Disconnect}, 0, 1, 1},
    {"ReconnectToAHostThenDisconnect", Before::Connected, {Call::ReconnectToHost, Call::Disconnect}, 0, 1, 1},
    // The application's forceDisconnect closes at once on its own thread, and again in its turn.
    {"ReconnectThenForceDisconnect", Before::Connected, {Call::Reconnect, Call::ForceDisconnect}, 0, 1, 1},
    {"NetworkGoneBackAndGone", Before::Connected, {Call::NetworkGone, Call::NetworkBack, Call::NetworkGone}, 0, 1, 1},
    {"ReconnectWhileRefusedThenDisconnect", Before::Refusing, {Call::Reconnect, Call::Disconnect}, 0, 1, 1},
    {"DisconnectThenReconnect", Before::Connected, {Call::Disconnect, Call::Reconnect}, 1, 1, 1},
    // The logout may end the session before the reconnect's turn comes.
    {"ReconnectThenLogout", Before::Connected, {Call::Reconnect, Call::Logout}, 0, 0, 1},
    {"DropOfAnUnansweredCheckThenDisconnect", Before::DropQueued, {Call::Disconnect}, 0, 1, 1},
    // The delay's connect may have run before the notice.
    {"NetworkGoneWhenTheDelaysConnectIsDue", Before::DelayDue, {Call::NetworkGone}, 0, 0, 1},
};

// Once the connection is being dropped for an unanswered check (on the
// worker, just before the drop's close-and-connect is queued), queues a task
// ahead of that step: with hold, one that holds the worker until released;
// else one that only tells it ran.
class DropCatcher : public TQSessionConnection::HealthWatcher {
public:
    DropCatcher(TQSessionConnection& connection, bool hold) : mConnection(connection), mHold(hold) {}
    void healthChanged() override {
        // Being dropped: still up, but nothing may go out on it.
        if (!mConnection.isConnected() || mConnection.link().connection != 0 || mCaught.exchange(true)) return;
        const auto post = [this](std::function<void()> task) {
            return mConnection.postToConnectionWorker(std::move(task));
        };
        if (mHold)
            hold = std::make_unique<WorkerHold>(post);
        else
            post([ran = ran] { ran->notify(); });
        caught.notify();
    }
    Signal caught;
    std::unique_ptr<WorkerHold> hold;  // set before caught
    std::shared_ptr<Signal> ran = std::make_shared<Signal>();

private:
    TQSessionConnection& mConnection;
    const bool mHold;
    std::atomic<bool> mCaught{false};
};

// Logged as each connect begins.
constexpr const char* kConnectBegins = "doConnect()";

class SessionConnectionCallsTest : public SessionTest,
                                   public ::testing::WithParamInterface<std::tuple<CallsRow, bool>> {};

TEST_P(SessionConnectionCallsTest, TheLastCallDecidesTheConnection) {
    const CallsRow& row = std::get<0>(GetParam());
    const bool held = std::get<1>(GetParam());
    std::uint64_t up = 0;
    if (row.before == Before::DropQueued) {
        ASSERT_NO_FATAL_FAILURE(loginLeavingPingsUnanswered(up));
    } else {
        ASSERT_EQ(login(), 0);
    }
    const std::size_t connects = listener.count(SessionEvent::Connect);
    const std::size_t attempts = connectAttempts();
    const std::size_t taken = sync.connectionCount();
    std::unique_ptr<DropCatcher> catcher;
    if (row.before == Before::DropQueued) {
        catcher = std::make_unique<DropCatcher>(connection(), held);
        connection().addHealthWatcher(catcher.get());
        ASSERT_EQ(connection().overdue(up, connection().listeningNow()), TQSessionConnection::Overdue::SUSPECT);
        ASSERT_TRUE(catcher->caught.wait());
    }
    if (row.before == Before::Refusing) {
        ASSERT_TRUE(sync.refuseConnections(true));
    }
    if (row.before == Before::DelayDue) {
        ASSERT_TRUE(sync.closeConnection());
        ASSERT_TRUE(listener.waitFor(SessionEvent::Disconnect, 1));
    }

    std::unique_ptr<WorkerHold> hold;
    if (catcher) {
        if (held) {
            ASSERT_TRUE(catcher->hold->holding());
        } else {
            ASSERT_TRUE(catcher->ran->wait());
        }
    } else if (held) {
        hold = std::make_unique<WorkerHold>(connectionWorker());
        ASSERT_TRUE(hold->holding());
    }
    if (row.before == Before::DelayDue) {
        ASSERT_TRUE(waitForLog("TQSessionManager::doReconnect()"));
    }
    for (const Call call : row.calls) makeCall(call);
    if (hold) hold->release();
    if (catcher && catcher->hold) catcher->hold->release();
    ASSERT_TRUE(ranQueuedTasks(connectionWorker()));
    if (row.before == Before::Refusing) {
        ASSERT_TRUE(sync.refuseConnections(false));
    }
    if (row.open > 0) {
        ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, connects + 1));
    }
    // Two reconnect delays, the longest, pass with no connect begun. Told by
    // the client's log: the service may take the socket of a connect made
    // before the worker went idle a moment later.
    const std::size_t begun = countContaining(logLines(), kConnectBegins);
    EXPECT_FALSE(waitForLog(kConnectBegins, begun + 1, noReconnectWindow())) << "a connect after the last call";
    ASSERT_TRUE(sync.waitForEnded(sync.connectionCount() - row.open));
    EXPECT_EQ(sync.connectionCount() - sync.endedCount(), row.open) << "connections open at the service";
    EXPECT_EQ(connection().isConnected(), row.open > 0);
    const std::size_t made = connectAttempts() - attempts;
    EXPECT_GE(made, row.minConnects) << "connects made";
    EXPECT_LE(made, row.maxConnects) << "connects made";
    EXPECT_LE(sync.connectionCount() - taken, made) << "connections the service took";
    if (catcher) connection().removeHealthWatcher(catcher.get());
}

INSTANTIATE_TEST_SUITE_P(Rows, SessionConnectionCallsTest,
                         ::testing::Combine(::testing::ValuesIn(kCallsRows), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<CallsRow, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_WorkerHeld" : "_WorkerFree");
                         });

}  // namespace
}  // namespace quorlin::test
