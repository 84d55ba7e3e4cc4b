// The connection judges whether the service answers: a check of a suspect
// connection, timed on the listening clock, and asks for a connection that
// make one connect.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "SessionTestSupport.h"
#include "protocol/Connection.h"
#include "protocol/Handlers.h"

namespace quorlin::test {
namespace {

using Overdue = TQSessionConnection::Overdue;

// Holds the connection's reading back while closed, as slow listeners do.
class ReadingGate : public protocol::PagingGate {
public:
    bool admitsNextPage() override { return true; }
    bool admitsReading() override {
        if (open) return true;
        held.notify();
        return false;
    }
    std::atomic<bool> open{true};
    Signal held;  // reading was held back at least once
};

class SessionHealthTest : public SessionTest {
protected:
    void TearDown() override {
        if (gate) {
            connection().getChatClient().setPagingGate(nullptr);
            gate.reset();
        }
        SessionTest::TearDown();
    }
    std::chrono::milliseconds checkTime() const {
        return std::chrono::milliseconds(scaledMs(TQSessionConnection::kCheckAnswerMs));
    }
    std::size_t logged(const std::string& text) const {
        std::size_t n = 0;
        for (const std::string& line : callback.lines.snapshot()) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    std::shared_ptr<ReadingGate> gate;
};

// The check's pong lies unread while reading is held back, for several times
// the check's limit: no silence of the service, so nothing is dropped; once
// reading goes on the pong answers for what was overdue before the check.
TEST_F(SessionHealthTest, ACheckWhosePongWaitsUnreadIsNotUnanswered) {
    ASSERT_EQ(login(), 0);
    ASSERT_TRUE(listener.waitFor(SessionEvent::Pong, 1)) << "the login's unread reply";
    const std::uint64_t up = connection().link().connection;
    ASSERT_NE(up, 0u);
    gate = std::make_shared<ReadingGate>();
    connection().getChatClient().setPagingGate(gate);
    gate->open = false;
    ASSERT_TRUE(gate->held.wait());

    const auto due = connection().listeningNow();
    const std::size_t framesBefore = sync.frameCount();
    EXPECT_EQ(connection().overdue(up, due), Overdue::SUSPECT);
    ASSERT_TRUE(sync.waitForFrames(framesBefore + 1)) << "the check's ping";
    EXPECT_EQ(connection().overdue(up, due), Overdue::CHECKING) << "one check at a time";
    EXPECT_TRUE(connection().link().checking);
    const auto steadyBefore = std::chrono::steady_clock::now();
    const auto listeningBefore = connection().listeningNow();
    // The drop that must not come: the pong is unread, not missing.
    EXPECT_FALSE(listener.waitFor(SessionEvent::Disconnect, 1, 3 * checkTime()));
    EXPECT_LT(connection().listeningNow() - listeningBefore, std::chrono::steady_clock::now() - steadyBefore)
        << "the listening clock stands still while reading is held";
    EXPECT_EQ(connection().link().connection, up);
    EXPECT_EQ(connection().overdue(up, due), Overdue::CHECKING);

    gate->open = true;
    connection().getChatClient().resumePaging();
    ASSERT_TRUE(listener.waitFor(SessionEvent::Pong, 2));
    EXPECT_FALSE(connection().link().checking);
    EXPECT_EQ(connection().overdue(up, due), Overdue::ANSWERED);
    EXPECT_EQ(sync.connectionCount(), 1u);
    EXPECT_EQ(logged("does not answer a ping: dropped"), 0u);
}

// The connection worker busy with work of its own while the check's pong
// waits in the socket: what else happens meanwhile.
struct BusyWorkerRow {
    const char* name;
    bool windowLooks;        // the send window asks about the check while the worker is busy
    std::size_t bytesAhead;  // of an answer to nothing, ahead of the pong in the socket
};

void PrintTo(const BusyWorkerRow& row, std::ostream* out) { *out << row.name; }

class BusyWorkerTest : public SessionHealthTest, public ::testing::WithParamInterface<BusyWorkerRow> {};

// A task on the connection worker other than reading (a flush, store work)
// runs for several times the check's limit while the check's pong lies
// unread in the socket: no silence of the service. Neither the window asking
// meanwhile nor the turn after the task, which reads one buffer of what
// came meanwhile, judges the check unanswered; the pong answers it once read.
TEST_P(BusyWorkerTest, ACheckWhosePongWaitsBehindOtherWorkIsNotUnanswered) {
    const BusyWorkerRow& row = GetParam();
    // The test answers the check's ping itself: it knows when the answer
    // lies in the client's socket.
    std::uint64_t up = 0;
    ASSERT_NO_FATAL_FAILURE(loginLeavingPingsUnanswered(up));
    // Let go at the latest when the test ends, a failed assertion included.
    WorkerHold busy(connectionWorker());
    ASSERT_TRUE(busy.holding()) << "the worker is busy";

    const auto due = connection().listeningNow();
    const std::size_t framesBefore = sync.frameCount();
    EXPECT_EQ(connection().overdue(up, due), Overdue::SUSPECT);
    ASSERT_TRUE(sync.waitForFrames(framesBefore + 1)) << "the check's ping";
    std::string answer;
    if (row.bytesAhead > 0) {
        pb::CommSyncDL nothing;  // an acknowledgement of an item never sent
        nothing.mutable_status()->set_error_code(pb::Status::OK);
        nothing.mutable_status()->set_reason(std::string(row.bytesAhead, 'x'));
        nothing.set_meta_id(0x7e57);
        answer = frame(pb::MSync::SYNC, nothing);
    }
    answer += pong();
    ASSERT_TRUE(sync.push(kUser, answer));
    ASSERT_TRUE(sync.waitForUnsentAtMost(kUser, 0)) << "the pong is on its way to the client's socket";

    const auto listeningBefore = connection().listeningNow();
    // The pong cannot be read while the worker is busy: this wait is the
    // time the worker stays busy.
    EXPECT_FALSE(listener.waitFor(SessionEvent::Pong, 2, 3 * checkTime()));
    const auto listened = connection().listeningNow() - listeningBefore;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(listened).count(), checkTime().count())
        << "the listening clock stands still while the worker does not read";
    if (row.windowLooks) {
        EXPECT_EQ(connection().overdue(up, due), Overdue::CHECKING);
    }
    EXPECT_TRUE(connection().link().checking);

    busy.release();
    EXPECT_TRUE(listener.waitFor(SessionEvent::Pong, 2)) << "read once the worker is free";
    EXPECT_EQ(connection().overdue(up, due), Overdue::ANSWERED);
    EXPECT_EQ(connection().link().connection, up);
    EXPECT_EQ(listener.count(SessionEvent::Disconnect), 0u);
    EXPECT_EQ(sync.connectionCount(), 1u);
    EXPECT_EQ(logged("does not answer a ping: dropped"), 0u);
}

const BusyWorkerRow kBusyWorkerRows[] = {
    {"TheWindowAsksMeanwhile", true, 0},
    {"ThePongLiesBehindMoreThanOneRead", false, 3 * protocol::ConnectionTCPBase::kBufferSize},
};

INSTANTIATE_TEST_SUITE_P(Rows, BusyWorkerTest, ::testing::ValuesIn(kBusyWorkerRows),
                         [](const ::testing::TestParamInfo<BusyWorkerRow>& info) {
                             return std::string(info.param.name);
                         });

// A connection that stops answering while it is read: one check, unanswered
// once its limit of listening time passed, drops it; a new one is made at
// once, and the overdue answer that made it suspect paid for its end.
TEST_F(SessionHealthTest, AnUnansweredCheckDropsTheConnectionAndMakesANewOne) {
    std::uint64_t up = 0;
    ASSERT_NO_FATAL_FAILURE(loginLeavingPingsUnanswered(up));
    EXPECT_EQ(connection().overdue(up, connection().listeningNow()), Overdue::SUSPECT);
    EXPECT_EQ(connection().overdue(up, connection().listeningNow()), Overdue::CHECKING);
    ASSERT_TRUE(waitForLog("the connection left an acknowledgement unanswered and does not answer a ping: dropped"));
    EXPECT_TRUE(waitForLog("pong is not received after timeout : 5000"));
    ASSERT_TRUE(listener.waitForDisconnect(TQSessionConnection::disconnectCode(protocol::ConnNetworkError)));
    ASSERT_TRUE(sync.waitForConnections(2, firstBackOffBound()));
    ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 2));
    EXPECT_EQ(connection().overdue(up, connection().listeningNow()), Overdue::ENDED);
    EXPECT_FALSE(connection().chargeEnd(up)) << "paid for by the check";
    const std::uint64_t next = connection().link().connection;
    EXPECT_GT(next, up);
    EXPECT_TRUE(connection().chargeEnd(next));
    EXPECT_FALSE(connection().chargeEnd(next)) << "one item pays for each end";
}

// Asks for a connection from inside the connection's own health notice,
// once there is none: the moment a drop has closed its connection.
class AskWhenDown : public TQSessionConnection::HealthWatcher {
public:
    explicit AskWhenDown(TQSessionConnection& connection) : mConnection(connection) {}
    void healthChanged() override {
        if (!mConnection.isConnected() && !asked.exchange(true)) mConnection.requestConnection();
    }
    std::atomic<bool> asked{false};

private:
    TQSessionConnection& mConnection;
};

// The drop of an unanswered check closes its connection and connects again
// in one step: an ask made in between shares that connect, and the
// connection it makes is not closed by the drop's.
TEST_F(SessionHealthTest, AnAskDuringTheDropOfAnUnansweredCheckIsNotClosedByItsReconnect) {
    std::uint64_t up = 0;
    ASSERT_NO_FATAL_FAILURE(loginLeavingPingsUnanswered(up));
    AskWhenDown asker(connection());
    connection().addHealthWatcher(&asker);
    EXPECT_EQ(connection().overdue(up, connection().listeningNow()), Overdue::SUSPECT);
    ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 2));
    EXPECT_TRUE(asker.asked);
    EXPECT_FALSE(sync.waitForConnections(3, noReconnectWindow())) << "the ask's connection was closed";
    connection().removeHealthWatcher(&asker);
    EXPECT_EQ(sync.endedCount(), 1u);
    EXPECT_TRUE(connection().isConnected());
    EXPECT_EQ(listener.count(SessionEvent::Disconnect), 1u);
}

// Several threads ask for a connection at once while there is none: one
// connect answers them all, and the back-off's reconnect, due later, makes
// no other.
TEST_F(SessionHealthTest, AsksForAConnectionMadeTogetherMakeOneConnect) {
    ASSERT_EQ(login(), 0);
    ASSERT_TRUE(sync.closeConnection());
    ASSERT_TRUE(listener.waitFor(SessionEvent::Disconnect, 1));
    std::vector<std::thread> askers;
    std::atomic<int> connected{0};
    for (int i = 0; i < 4; ++i)
        askers.emplace_back([&] {
            if (connection().awaitConnection(true, std::chrono::steady_clock::now() + kWaitLimit, nullptr) ==
                TQSessionConnection::ConnectionWaitResult::CONNECTED)
                ++connected;
        });
    for (std::thread& asker : askers) asker.join();
    EXPECT_EQ(connected.load(), 4);
    EXPECT_FALSE(sync.waitForConnections(3, noReconnectWindow())) << "one connect for every ask";
    EXPECT_EQ(sync.connectionCount(), 2u);
    EXPECT_TRUE(connection().isConnected());
}

}  // namespace
}  // namespace quorlin::test
