#ifndef QUORLIN_TEST_CLIENT_SESSIONTESTSUPPORT_H
#define QUORLIN_TEST_CLIENT_SESSIONTESTSUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "RestTestSupport.h"
#include "TQConnectionListener.h"
#include "client/TQSessionConnection.h"
#include "client/TQSessionManager.h"
#include "fixtures/LoopbackSyncServer.h"
#include "fixtures/Wait.h"
#include "foundation/TQTimeScale.h"

// What the session tests share: a session manager over the REST test's
// configuration manager, a loopback sync server named as the list's sync
// host, a recording connection listener on the session's connection and the
// time scale.
namespace quorlin::test {

struct SessionEvent {
    enum Kind { Connect, Disconnect, Pong } kind;
    int code = 0;  // of a disconnect
    std::thread::id thread;
    bool afterClose = false;  // heard once the test marked its logout done
};

class RecordingSessionListener : public TQConnectionListener {
public:
    void onConnect() override { record(SessionEvent::Connect, 0); }
    void onDisconnect(std::shared_ptr<TQError> error) override {
        record(SessionEvent::Disconnect, error ? error->mErrorCode : -1);
    }
    void onPong() override { record(SessionEvent::Pong, 0); }

    std::vector<SessionEvent> events() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }
    std::size_t count(SessionEvent::Kind kind) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return countLocked(kind);
    }
    std::vector<int> disconnectCodes() const {
        std::vector<int> codes;
        for (const SessionEvent& e : events())
            if (e.kind == SessionEvent::Disconnect) codes.push_back(e.code);
        return codes;
    }
    // At least n calls of kind within the limit.
    bool waitFor(SessionEvent::Kind kind, std::size_t n, std::chrono::milliseconds limit = kWaitLimit) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, limit, [&] { return countLocked(kind) >= n; });
    }
    bool waitForDisconnect(int code, std::chrono::milliseconds limit = kWaitLimit) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, limit, [&] {
            for (const SessionEvent& e : mEvents)
                if (e.kind == SessionEvent::Disconnect && e.code == code) return true;
            return false;
        });
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.clear();
    }
    // The last connect or disconnect heard, pongs aside: what the listener
    // was told last about the connection.
    std::optional<SessionEvent> lastConnectionEvent() const {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto it = mEvents.rbegin(); it != mEvents.rend(); ++it)
            if (it->kind != SessionEvent::Pong) return *it;
        return std::nullopt;
    }
    std::size_t callsAfterClose() const {
        std::size_t n = 0;
        for (const SessionEvent& e : events()) n += e.afterClose ? 1 : 0;
        return n;
    }

    // Set by a test once its logout returned: every later call is a fault.
    std::atomic<bool> closed{false};

private:
    void record(SessionEvent::Kind kind, int code) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(SessionEvent{kind, code, std::this_thread::get_id(), closed.load()});
        mCond.notify_all();
    }
    std::size_t countLocked(SessionEvent::Kind kind) const {
        std::size_t n = 0;
        for (const SessionEvent& e : mEvents) n += e.kind == kind ? 1 : 0;
        return n;
    }

    mutable std::mutex mMutex;
    std::condition_variable mCond;
    std::vector<SessionEvent> mEvents;
};

// A row's name suffix: run with the connection worker held or free.
inline std::string workerHeldOrFree(bool held) { return held ? "_WorkerHeld" : "_WorkerFree"; }
// The name of a row run both ways: its own name and the suffix.
template <class Row>
std::string heldOrFreeRowName(const ::testing::TestParamInfo<std::tuple<Row, bool>>& info) {
    return std::string(std::get<0>(info.param).name) + workerHeldOrFree(std::get<1>(info.param));
}

// The application's connection calls, as the session tests make them.
enum class AppCall { Reconnect, ReconnectToHost, Disconnect, ForceDisconnect, NetworkGone, NetworkBack, Logout };

class SessionTest : public RestTest {
protected:
    // The scale most tests run at: 50 s -> 2.5 s login wait, 40 s -> 2 s
    // silence rule, back-off 250-450 ms at first, 50 ms receive turns.
    static constexpr double kScale = 0.05;

    void SetUp() override {
        RestTest::SetUp();
        scale.emplace(kScale);
        server.setServerList(listWithIm({sync.port()}));
        session = std::make_shared<TQSessionManager>(manager);
        session->connection().addConnectionListener(&listener);
    }
    TQSessionConnection& connection() { return session->connection(); }
    void TearDown() override {
        session.reset();
        scale.reset();
        RestTest::TearDown();
    }

    // A list valid for a day: `server` as resolver and REST host, these
    // ports on 127.0.0.1 as sync hosts.
    ServerListJson listWithIm(const std::vector<int>& ports) const {
        ServerListJson list;
        list.validFor(std::chrono::hours(24))
            .addResolver(ServerListHost::resolverAt(LocalHttpServer::kHost, server.port()))
            .addRest(ServerListHost::at(LocalHttpServer::kHost, server.port()));
        for (int port : ports) list.addIm(ServerListHost::at(LoopbackSyncServer::kHost, port, "tcp"));
        return list;
    }

    int login(const std::string& user = kUser) { return session->login(user, kPassword)->mErrorCode; }

    // Accepts every connection and never answers its login frame.
    static LoopbackSyncServer::Responder silentLogins() {
        return [](const ReceivedFrame& f) -> LoopbackSyncServer::Reply {
            if (f.isProvision()) return LoopbackSyncServer::Reply(std::vector<std::string>{});
            return std::nullopt;
        };
    }

    // Logged in, the login's own pong heard (any pong answers a check), and
    // from now on the service leaves pings unanswered: `up` is the
    // connection.
    void loginLeavingPingsUnanswered(std::uint64_t& up) {
        ASSERT_EQ(login(), 0);
        ASSERT_TRUE(listener.waitFor(SessionEvent::Pong, 1)) << "the login's unread reply";
        up = connection().link().connection;
        ASSERT_NE(up, 0u);
        sync.setResponder([](const ReceivedFrame& f) -> LoopbackSyncServer::Reply {
            if (f.isUnread()) return LoopbackSyncServer::Reply(std::vector<std::string>{});
            return std::nullopt;
        });
    }

    // Makes one of the application's connection calls; a reconnect to a
    // host names the loopback service again.
    void makeCall(AppCall call) {
        switch (call) {
        case AppCall::Reconnect:
            connection().reconnect();
            break;
        case AppCall::ReconnectToHost: {
            TQDNSManager::Host host;
            host.ip = LoopbackSyncServer::kHost;
            host.port = sync.port();
            connection().reconnect(host);
            break;
        }
        case AppCall::Disconnect:
            connection().disconnect();
            break;
        case AppCall::ForceDisconnect:
            connection().forceDisconnect(false);
            break;
        case AppCall::NetworkGone:
            connection().onNetworkChanged(0);
            break;
        case AppCall::NetworkBack:
            connection().onNetworkChanged(1);
            break;
        case AppCall::Logout:
            session->logout();
            break;
        }
    }

    // Every listener call queued so far has been made.
    bool flushCallbacks() {
        return ranQueuedTasks([this](std::function<void()> task) {
            connection().callbackQueue()->addTask(std::move(task));
            return true;
        });
    }
    std::thread::id callbackThreadId() {
        auto id = std::make_shared<std::thread::id>();
        auto done = std::make_shared<Signal>();
        connection().callbackQueue()->addTask([id, done] {
            *id = std::this_thread::get_id();
            done->notify();
        });
        EXPECT_TRUE(done->wait());
        return *id;
    }

    // Adds a task to the session's connection worker (for WorkerHold and
    // ranQueuedTasks).
    std::function<bool(std::function<void()>)> connectionWorker() {
        return [this](std::function<void()> task) { return connection().postToConnectionWorker(std::move(task)); };
    }
    // Connect attempts made so far: each logs its result.
    std::size_t connectAttempts() { return countContaining(logLines(), "Calling connect result: "); }
    // Log lines so far that contain text.
    std::size_t logged(const char* text) { return countContaining(logLines(), text); }
    // Lines containing text logged after the last line containing mark (all
    // of them when none does).
    std::size_t loggedAfterLast(const std::string& mark, const std::string& text) {
        const std::vector<std::string> lines = logLines();
        std::size_t from = 0;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(mark) != std::string::npos) from = i + 1;
        return countContaining({lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()}, text);
    }

    // A check on a thread of its own: 0 when answered connected, else the
    // code it failed with.
    std::future<int> checkLater() {
        return std::async(std::launch::async, [this] {
            TQError error;
            return connection().checkConnection(error) ? 0 : error.mErrorCode;
        });
    }
    // Connections the service took that have not ended, once the ended
    // count caught up with all but `open` of them.
    std::size_t openAtTheService(std::size_t open) {
        sync.waitForEnded(sync.connectionCount() - open);
        return sync.connectionCount() - sync.endedCount();
    }
    // Once the network was said gone: no connect begins over two of the
    // longest first reconnect delays, nothing stays open at the service or
    // connected, and the listeners last heard of the loss.
    void expectNothingAfterTheNetworkWent() {
        const char* connectBegins = "doConnect()";
        const std::size_t begun = logged(connectBegins);
        EXPECT_FALSE(waitForLog(connectBegins, begun + 1, noReconnectWindow())) << "a connect after the network went";
        ASSERT_TRUE(ranQueuedTasks(connectionWorker()));
        ASSERT_TRUE(flushCallbacks());
        EXPECT_EQ(openAtTheService(0), 0u) << "connections left open at the service after the network went";
        EXPECT_FALSE(connection().isConnected()) << "connected after the network went";
        const std::optional<SessionEvent> last = listener.lastConnectionEvent();
        ASSERT_TRUE(last) << "the listeners heard nothing";
        if (last->kind != SessionEvent::Disconnect)
            ADD_FAILURE() << "the listeners last heard of a connect, after they were told the network went";
        else
            EXPECT_EQ(last->code, TQError::NETWORK_UNAVAILABLE)
                << "the listeners' last disconnect is not the network's loss";
    }
    // The connection worker held when `held` (its hold taken), else null:
    // for the rows run both ways.
    std::unique_ptr<WorkerHold> holdWorkerIf(bool held) {
        if (!held) return nullptr;
        auto hold = std::make_unique<WorkerHold>(connectionWorker());
        EXPECT_TRUE(hold->holding()) << "the connection worker was not held";
        return hold;
    }

    // Waits until a log line contains text.
    bool waitForLog(const std::string& text) { return waitForLog(text, 1); }
    // Waits until n log lines contain text.
    bool waitForLog(const std::string& text, std::size_t n, std::chrono::milliseconds limit = kWaitLimit) {
        return callback.lines.waitForMatching(
            [&](const std::string& line) { return line.find(text) != std::string::npos; }, n, limit);
    }

    std::size_t tokenRequests() const { return server.requestsTo("/{org}/{app}/token").size(); }
    std::string lastIssuedToken() const {
        const auto tokens = server.issuedTokens();
        return tokens.empty() ? std::string() : tokens.back();
    }

    // The credential of every provision the sync server received, in order.
    static std::vector<std::string> credentials(const LoopbackSyncServer& at) {
        std::vector<std::string> out;
        for (const ReceivedFrame& f : at.frames())
            if (f.isProvision()) out.push_back(f.msync.auth());
        return out;
    }
    static std::size_t provisions(const LoopbackSyncServer& at) { return credentials(at).size(); }

    // Longest back-off of the first attempts, scaled, with room for a loaded
    // machine: a reconnect must have come within it.
    static std::chrono::milliseconds firstBackOffBound() {
        return std::chrono::milliseconds(scaledMs(9000)) + kWaitLimit;
    }
    // How long a test watches for a reconnect that must not come: the
    // longest first back-off, scaled, and some.
    static std::chrono::milliseconds noReconnectWindow() { return std::chrono::milliseconds(scaledMs(9000) * 2); }

    std::optional<quorlin::testing::ScopedTimeScale> scale;
    LoopbackSyncServer sync;
    RecordingSessionListener listener;
    std::shared_ptr<TQSessionManager> session;  // last: goes first
};

}  // namespace quorlin::test

#endif
