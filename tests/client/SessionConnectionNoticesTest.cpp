// The application's notices meet a connection on its way: a network-gone
// notice made while a login frame waits for its answer still takes effect,
// and getNetState() says so once the notice is decided; a check made after
// the network went and the service came back connects at once; once the
// service ended the login (another device), nothing connects for it,
// whatever the application asked at that moment, and the next login
// connects once, as its own; a reconnect delay's connect that falls due as
// the application logs out and in again stays with the login it was for.
// Each row runs with the connection worker held while the calls are made
// (they all queue) and, where the timing allows, with it free.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "SessionTestSupport.h"
#include "fixtures/SyncSession.h"
#include "statisticsbody.pb.h"

namespace quorlin::test {
namespace {

// Written as each connect begins.
constexpr const char* kNoticeConnectBegins = "doConnect()";
// Written by a check once its ask is on its way and it waits.
constexpr const char* kNoticeCheckWaits = "checkConnection(): waiting for the connection";
// Written once a logout, the service's own included, is done.
constexpr const char* kNoticeLogoutDone = "logout complete";
// Written by a login just before it asks for its connect.
constexpr const char* kNoticeLoginConnects = "Calling connect...";
// Written on the reconnect timer just before it posts the delay's end.
constexpr const char* kNoticeDelayEnds = "TQSessionManager::doReconnect()";

// The service's word that the user logged in on another device: it ends
// the login (206).
std::string anotherDevicePage() {
    return syncPage(wireJid(kUser), {statisticsMeta(pb::StatisticsBody::USER_LOGIN_ANOTHER_DEVICE, std::nullopt)}, 0,
                    true);
}

// Leaves the login frame of connection `number` unanswered, everything else
// as by default.
LoopbackSyncServer::Responder holdLoginFrameOf(std::size_t number) {
    return [number](const ReceivedFrame& f) -> LoopbackSyncServer::Reply {
        if (f.isProvision() && f.connection == number) return LoopbackSyncServer::Reply(std::vector<std::string>{});
        return std::nullopt;
    };
}

// ---- The network gone while a login frame waits for its answer

enum class FrameOf {
    Login,      // the login's own: login() waits for it
    Reconnect,  // a reconnect's, logged in
};
enum class AnswerComes {
    AfterTheNotice,  // once the worker decided the notice
    WithTheNotice,   // right after it, read in the turn the notice waits behind
};

struct UnansweredFrameRow {
    const char* name;
    FrameOf frame;
    AnswerComes answer;
};

void PrintTo(const UnansweredFrameRow& row, std::ostream* out) { *out << row.name; }

const UnansweredFrameRow kUnansweredFrameRows[] = {
    {"LoginAnsweredAfterTheNotice", FrameOf::Login, AnswerComes::AfterTheNotice},
    {"LoginAnsweredWithTheNotice", FrameOf::Login, AnswerComes::WithTheNotice},
    {"ReconnectAnsweredWithTheNotice", FrameOf::Reconnect, AnswerComes::WithTheNotice},
};

class SessionNetworkGoneBeforeTheAnswerTest
    : public SessionTest,
      public ::testing::WithParamInterface<std::tuple<UnansweredFrameRow, bool>> {};

// onNetworkChanged(0) while a login frame is unanswered, then the answer: the
// login ends as it would, and the notice takes effect as if made right
// after: nothing open, no reconnect, the listeners last hear of the loss
// and getNetState() answers 0 once the worker decided the notice.
TEST_P(SessionNetworkGoneBeforeTheAnswerTest, TheNoticeStandsOnceTheLoginIsAnswered) {
    const UnansweredFrameRow& row = std::get<0>(GetParam());
    const bool held = std::get<1>(GetParam());
    std::future<int> loggingIn;
    if (row.frame == FrameOf::Login) {
        sync.setResponder(holdLoginFrameOf(1));
        loggingIn = std::async(std::launch::async, [this] { return login(); });
    } else {
        ASSERT_EQ(login(), 0);
        ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 1));
        sync.setResponder(holdLoginFrameOf(2));
        connection().reconnect();
    }
    const std::size_t number = row.frame == FrameOf::Login ? 1 : 2;
    ASSERT_TRUE(sync.waitForFrame([number](const ReceivedFrame& f) { return f.isProvision() && f.connection == number; }))
        << "the login frame";

    if (row.answer == AnswerComes::WithTheNotice) {
        // The notice, then the answer written to the socket, before the
        // worker decides the notice. The receive turn of the connection on
        // its way is queued on the worker (a turn queues the next as it
        // ends), so the notice, queued now, waits behind a turn that reads
        // the answer. Held: made while the worker is held. Free: made by a
        // task of the worker's own, between two turns, so that no turn can
        // end between the notice and the answer.
        const auto noticeThenAnswer = [this] {
            connection().onNetworkChanged(0);
            return sync.push(loginReply()) && sync.waitForUnsentAtMost(kUser, 0, kWaitLimit);
        };
        if (held) {
            const std::unique_ptr<WorkerHold> hold = holdWorkerIf(true);
            ASSERT_TRUE(noticeThenAnswer()) << "the answer was not written";
            hold->release();
        } else {
            auto made = std::make_shared<std::promise<bool>>();
            std::future<bool> answered = made->get_future();
            ASSERT_TRUE(connectionWorker()([made, noticeThenAnswer] { made->set_value(noticeThenAnswer()); }));
            ASSERT_EQ(answered.wait_for(kWaitLimit), std::future_status::ready) << "the worker's task did not run";
            ASSERT_TRUE(answered.get()) << "the answer was not written";
        }
    } else {
        std::unique_ptr<WorkerHold> hold = holdWorkerIf(held);
        connection().onNetworkChanged(0);
    }
    if (row.answer == AnswerComes::AfterTheNotice) {
        ASSERT_TRUE(ranQueuedTasks(connectionWorker()));
        ASSERT_TRUE(sync.push(loginReply()));
    }
    if (loggingIn.valid()) {
        EXPECT_EQ(loggingIn.get(), 0) << "the login answered after the notice did not succeed";
    }
    ASSERT_TRUE(ranQueuedTasks(connectionWorker()));
    EXPECT_EQ(connection().getNetState(), 0) << "getNetState() once the network-gone notice was decided";
    expectNothingAfterTheNetworkWent();
}

INSTANTIATE_TEST_SUITE_P(Rows, SessionNetworkGoneBeforeTheAnswerTest,
                         ::testing::Combine(::testing::ValuesIn(kUnansweredFrameRows), ::testing::Bool()),
                         heldOrFreeRowName<UnansweredFrameRow>);

// ---- A check once the network went and the service came back

class SessionCheckAfterNetworkGoneTest : public SessionTest, public ::testing::WithParamInterface<bool> {
protected:
    // A check made with the worker held or free: 0 when answered connected,
    // else its code. `before` runs first, in the hold.
    int checkNow(bool held, const std::function<void()>& before) {
        const std::size_t waits = logged(kNoticeCheckWaits);
        std::unique_ptr<WorkerHold> hold = holdWorkerIf(held);
        before();
        std::future<int> check = checkLater();
        if (hold) {
            EXPECT_TRUE(waitForLog(kNoticeCheckWaits, waits + 1)) << "the check waits";
            hold->release();
        }
        return check.get();
    }
};

// Logged in, the network reported gone, the service refusing: a check fails
// at once. The service comes back: the next check has no reconnect delay to
// wait for (none is armed while the network is gone), so it connects at
// once, on a new connection.
TEST_P(SessionCheckAfterNetworkGoneTest, ACheckOnceTheServiceIsBackConnectsAtOnce) {
    const bool held = GetParam();
    ASSERT_EQ(login(), 0);
    ASSERT_TRUE(sync.refuseConnections(true));
    EXPECT_EQ(checkNow(held, [this] { connection().onNetworkChanged(0); }), TQError::SERVER_NOT_REACHABLE)
        << "the check while the service refused";
    ASSERT_TRUE(ranQueuedTasks(connectionWorker()));

    ASSERT_TRUE(sync.refuseConnections(false));
    const std::size_t taken = sync.connectionCount();
    const int code = checkNow(held, [] {});
    EXPECT_EQ(code, 0) << "the check once the service was back was not answered connected: it failed with " << code;
    EXPECT_TRUE(sync.waitForConnections(taken + 1, firstBackOffBound())) << "no connection for the check";
    ASSERT_TRUE(ranQueuedTasks(connectionWorker()));
    EXPECT_EQ(sync.connectionCount(), taken + 1) << "connections the service took for the check";
    EXPECT_TRUE(connection().isConnected()) << "not connected after the check";
}

INSTANTIATE_TEST_SUITE_P(HeldOrFree, SessionCheckAfterNetworkGoneTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("WorkerHeld") : std::string("WorkerFree");
                         });

// ---- The login the service ended

struct CallAtTheEndRow {
    const char* name;
    bool ask;      // a bare ask for a connection (requestConnection)
    AppCall call;  // otherwise this call
};

void PrintTo(const CallAtTheEndRow& row, std::ostream* out) { *out << row.name; }

const CallAtTheEndRow kCallAtTheEndRows[] = {
    {"Reconnect", false, AppCall::Reconnect},
    {"NetworkBack", false, AppCall::NetworkBack},
    {"Ask", true, AppCall::Reconnect},
};

class SessionLoginEndedByTheServiceTest : public SessionTest,
                                          public ::testing::WithParamInterface<std::tuple<CallAtTheEndRow, bool>> {
protected:
    // The service ends the login and the application makes the row's call
    // at that moment. Held: the service's word is pushed while the worker
    // is held, so it is read by the turn queued ahead of the call; with
    // `holdAfter`, a second hold queued between that turn and the call is
    // returned, taken once the forced logout is done. Free: the call comes
    // as the listeners hear the service's word (a call made before the
    // word is read could close the connection it is on, and the word with
    // it).
    std::unique_ptr<WorkerHold> endLoginWithCall(const CallAtTheEndRow& row, bool held, bool holdAfter = false) {
        const std::size_t logouts = logged(kNoticeLogoutDone);
        std::unique_ptr<WorkerHold> hold = holdWorkerIf(held);
        EXPECT_TRUE(sync.push(anotherDevicePage()));
        std::unique_ptr<WorkerHold> after;
        if (hold) {
            EXPECT_TRUE(sync.waitForUnsentAtMost(kUser, 0)) << "the service's word left";
            if (holdAfter) after = std::make_unique<WorkerHold>(connectionWorker());
        } else {
            EXPECT_TRUE(listener.waitForDisconnect(TQError::USER_LOGIN_ANOTHER_DEVICE)) << "the service's word";
        }
        if (row.ask)
            connection().requestConnection();
        else
            makeCall(row.call);
        if (hold) hold->release();
        EXPECT_TRUE(waitForLog(kNoticeLogoutDone, logouts + 1)) << "the forced logout";
        EXPECT_TRUE(listener.waitForDisconnect(TQError::USER_LOGIN_ANOTHER_DEVICE));
        if (after) {
            EXPECT_TRUE(after->holding()) << "the worker was not held after the forced logout";
        }
        return after;
    }
};

// The service ends the login (another device) and the application asks for
// a connection at that moment: the forced logout ends the login in the
// step that decides it, so nothing connects for it after, and a check
// made after it finds no login. Round after round: when free, whether the
// call comes before the session's own logout step or after it is a matter
// of timing.
TEST_P(SessionLoginEndedByTheServiceTest, NothingConnectsForItAfterTheForcedLogout) {
    constexpr std::size_t kRounds = 5;
    const CallAtTheEndRow& row = std::get<0>(GetParam());
    const bool held = std::get<1>(GetParam());
    for (std::size_t round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(login(), 0);
        const std::size_t taken = sync.connectionCount();
        endLoginWithCall(row, held);
        ASSERT_TRUE(ranQueuedTasks(connectionWorker()));

        EXPECT_EQ(loggedAfterLast(kNoticeLogoutDone, kNoticeConnectBegins), 0u)
            << "a connect begun after the forced logout ended its login";
        EXPECT_EQ(connection().connectState(), TQSessionConnection::DISCONNECTED) << "after the forced logout";
        TQError error;
        EXPECT_FALSE(connection().checkConnection(error)) << "a check after the forced logout";
        EXPECT_EQ(error.mErrorCode, TQError::USER_NOT_LOGIN) << "the check after the forced logout";
        EXPECT_EQ(sync.connectionCount(), taken) << "connections the service took after the forced logout";
        listener.clear();
    }
    EXPECT_FALSE(sync.waitForConnections(kRounds + 1, noReconnectWindow())) << "a connect after the last forced logout";
}

// The same, and the application logs in again as soon as the forced
// logout is done: the call made for the ended login connects nothing for
// the new one, which connects once, with its own credential. Held, the
// call is decided only once the new login asked for its connect.
TEST_P(SessionLoginEndedByTheServiceTest, ALoginRightAfterItConnectsOnceAsItsOwn) {
    const CallAtTheEndRow& row = std::get<0>(GetParam());
    const bool held = std::get<1>(GetParam());
    ASSERT_EQ(login(), 0);
    const std::size_t sent = provisions(sync);
    std::unique_ptr<WorkerHold> after = endLoginWithCall(row, held, true);
    const std::size_t taken = sync.connectionCount();

    const std::size_t connects = logged(kNoticeLoginConnects);
    std::future<int> again = std::async(std::launch::async, [this] { return login(); });
    if (after) {
        EXPECT_TRUE(waitForLog(kNoticeLoginConnects, connects + 1)) << "the new login asked for no connect";
        after->release();
    }
    EXPECT_EQ(again.get(), 0) << "the login after the forced logout";
    ASSERT_TRUE(ranQueuedTasks(connectionWorker()));
    EXPECT_FALSE(sync.waitForConnections(taken + 2, noReconnectWindow())) << "more than one connection for the login";
    EXPECT_EQ(sync.connectionCount(), taken + 1) << "connections the service took for the new login";
    const std::vector<std::string> credential = credentials(sync);
    EXPECT_EQ(credential.size(), sent + 1) << "login frames the service got for the new login";
    EXPECT_EQ(credential.back(), "$t$" + lastIssuedToken()) << "the new login's frame carries another credential";
    EXPECT_TRUE(connection().isConnected()) << "not connected after the new login";
}

INSTANTIATE_TEST_SUITE_P(Rows, SessionLoginEndedByTheServiceTest,
                         ::testing::Combine(::testing::ValuesIn(kCallAtTheEndRows), ::testing::Bool()),
                         heldOrFreeRowName<CallAtTheEndRow>);

// ---- A reconnect delay's end as the application logs out and in again

struct DelayCrossingRow {
    const char* name;
    const char* nextUser;
};

void PrintTo(const DelayCrossingRow& row, std::ostream* out) { *out << row.name; }

const DelayCrossingRow kDelayCrossingRows[] = {
    {"SameUserAgain", "alice"},
    {"AnotherUser", "bob"},
};

class SessionDelayCrossingTest : public SessionTest, public ::testing::WithParamInterface<DelayCrossingRow> {};

// The connection drops and its reconnect delay falls due with the worker
// held, so the delay's end is queued ahead of a logout and a new login:
// the delay's connect belonged to the ended login and makes none for the
// next one. The service gets the two logins' connections alone, each login
// frame with its own login's credential. Held only: a free worker decides
// the delay's end before the logout can come.
TEST_P(SessionDelayCrossingTest, TheDelaysConnectStaysWithItsLogin) {
    const DelayCrossingRow& row = GetParam();
    ASSERT_EQ(login(), 0);
    ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 1));
    const std::string first = "$t$" + lastIssuedToken();
    const std::size_t delays = logged(kNoticeDelayEnds);
    ASSERT_TRUE(sync.closeConnection());
    ASSERT_TRUE(listener.waitForDisconnect(TQError::SERVER_UNKNOWN_ERROR)) << "the drop";

    std::unique_ptr<WorkerHold> hold = holdWorkerIf(true);
    ASSERT_TRUE(waitForLog(kNoticeDelayEnds, delays + 1, firstBackOffBound())) << "the reconnect delay's end";
    const std::size_t connects = logged(kNoticeLoginConnects);
    session->logout();
    const std::string user = row.nextUser;
    std::future<int> next = std::async(std::launch::async, [this, user] { return login(user); });
    EXPECT_TRUE(waitForLog(kNoticeLoginConnects, connects + 1)) << "the next login asked for no connect";
    hold->release();
    EXPECT_EQ(next.get(), 0) << "the next login";
    ASSERT_TRUE(ranQueuedTasks(connectionWorker()));

    EXPECT_FALSE(sync.waitForConnections(3, noReconnectWindow())) << "a connection beyond the two logins' own";
    EXPECT_EQ(sync.connectionCount(), 2u) << "connections the service took";
    EXPECT_EQ(credentials(sync), (std::vector<std::string>{first, "$t$" + lastIssuedToken()}))
        << "the login frames' credentials, in order: each login's own";
}

INSTANTIATE_TEST_SUITE_P(Rows, SessionDelayCrossingTest, ::testing::ValuesIn(kDelayCrossingRows),
                         [](const ::testing::TestParamInfo<DelayCrossingRow>& info) {
                             return std::string(info.param.name) + workerHeldOrFree(true);
                         });

}  // namespace
}  // namespace quorlin::test
