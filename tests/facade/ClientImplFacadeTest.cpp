// The exported facades: TQChatClient's forwarding and TQClient's heartbeat
// and logger lifetime, over the local service.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/SessionTestSupport.h"
#include "TQChatClient.h"
#include "TQClient.h"
#include "fixtures/ClientHarness.h"
#include "fixtures/TempDir.h"
#include "foundation/LogTestSupport.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQTimeScale.h"

namespace quorlin::test {
namespace {

using Clock = std::chrono::steady_clock;
const std::string kPingLine = "send ping------->";

// Log lines with the time they arrived.
class TimedLines : public TQLogCallbackInterface {
public:
    void onLogCallback(const std::string& line) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(Line{line, Clock::now()});
        mCond.notify_all();
    }
    // Counts once the logger has delivered every line logged so far.
    std::size_t count(const std::string& text) const {
        EXPECT_TRUE(TQCoreLog::getInstance()->flush(kWaitLimit));
        std::lock_guard<std::mutex> lock(mMutex);
        return countLocked(text);
    }
    // At least n lines holding text within the limit.
    bool waitForCount(const std::string& text, std::size_t n, std::chrono::milliseconds limit = kWaitLimit) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, limit, [&] { return countLocked(text) >= n; });
    }
    // When the nth (from 1) line holding text arrived.
    Clock::time_point timeOf(const std::string& text, std::size_t nth) const {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const Line& l : mLines)
            if (l.text.find(text) != std::string::npos && --nth == 0) return l.at;
        return Clock::time_point::max();
    }

private:
    struct Line {
        std::string text;
        Clock::time_point at;
    };
    std::size_t countLocked(const std::string& text) const {
        std::size_t n = 0;
        for (const Line& l : mLines) n += l.text.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    mutable std::mutex mMutex;
    std::condition_variable mCond;
    std::vector<Line> mLines;
};

class ClientFacadeTest : public ::testing::Test {
protected:
    void SetUp() override { TQCoreLog::getInstance()->addLogCallback(&log); }
    void TearDown() override { TQCoreLog::releaseInstance(); }

    std::shared_ptr<TQChatConfigs> configsIn(const TempDir& work) {
        return std::make_shared<TQChatConfigs>(resources.path(), work.path(), UserStack::kAppKey, 1);
    }
    // A TQClient logged in as alice and heard connected.
    TQClient* connectedClient() {
        TQClient* client = TQClient::create(configsIn(work));
        // Again after a deleted client released the logger.
        TQCoreLog::getInstance()->addLogCallback(&log);
        client->addConnectionListener(&listener);
        const std::size_t connects = listener.count(SessionEvent::Connect);
        const std::shared_ptr<TQError> error = client->login("alice", kPassword);
        EXPECT_EQ(error->mErrorCode, 0);
        EXPECT_TRUE(listener.waitFor(SessionEvent::Connect, connects + 1));
        return client;
    }
    std::size_t pingFrames() {
        std::size_t n = 0;
        for (const ReceivedFrame& f : service.sync().framesOf("alice")) n += f.isUnread() ? 1 : 0;
        return n;
    }
    // True once alice sent more than `count` pings (unread requests).
    bool waitForPingFrames(std::size_t count) {
        for (std::size_t frames = service.sync().frameCount(); pingFrames() <= count; ++frames)
            if (!service.sync().waitForFrames(frames + 1)) return false;
        return true;
    }

    quorlin::testing::ScopedTimeScale scale{0.05};
    LocalService service;
    TempDir work;
    TempDir resources;
    TimedLines log;
    RecordingSessionListener listener;
};

TEST_F(ClientFacadeTest, CreateNeedsAConfiguration) {
    EXPECT_EQ(TQChatClient::create(nullptr), nullptr);
    EXPECT_EQ(TQClient::create(nullptr), nullptr);
}

TEST_F(ClientFacadeTest, ChatClientForwardsToTheImplementation) {
    std::unique_ptr<TQChatClient> client(TQChatClient::create(configsIn(work)));
    client->addConnectionListener(&listener);
    TQError error(77);
    EXPECT_EQ(client->getUserInformation(error), "");
    EXPECT_EQ(error.mErrorCode, TQError::USER_NOT_LOGIN);
    // An empty map: nothing sent, 0, also while logged out.
    EXPECT_EQ(client->updateUserInformation(error, {}), "");
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_EQ(client->login(" Alice ", kPassword)->mErrorCode, 0);
    EXPECT_TRUE(client->isLoggedIn());
    EXPECT_EQ(client->getLoginInfo().loginUser(), "alice");
    EXPECT_EQ(client->getLoginInfo().loginToken(), service.http().issuedTokens().back());
    EXPECT_TRUE(listener.waitFor(SessionEvent::Connect, 1));
    EXPECT_TRUE(client->sendPing(true, 10000));
    service.http().script("GET", "/{org}/{app}/users/{user}", HttpReply::json(200, R"({"u":1})"));
    EXPECT_EQ(client->getUserInformation(error), R"({"u":1})");
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_EQ(client->getChatConfigs()->getAppKey(), UserStack::kAppKey);
    client->logout();
    EXPECT_FALSE(client->isLoggedIn());
    client->removeConnectionListener(&listener);
}

TEST_F(ClientFacadeTest, ClientThatNeverConnectsHasNoHeartbeat) {
    std::unique_ptr<TQClient> client(TQClient::create(configsIn(work)));
    ASSERT_NE(client, nullptr);
    client.reset();
    EXPECT_EQ(log.count("TQClient::startHeartBeat()"), 0u);
    EXPECT_EQ(log.count(kPingLine), 0u);
    EXPECT_EQ(service.sync().connectionCount(), 0u);
}

// The heartbeat, armed at each connect with the scaled 120 s, pings the
// service again and again while connected.
TEST_F(ClientFacadeTest, HeartbeatPingsTheServiceWhileConnected) {
    std::unique_ptr<TQClient> client(connectedClient());
    const std::size_t frames = pingFrames();
    {
        quorlin::testing::ScopedTimeScale fast(0.002);  // 240 ms
        client->onConnect();
        ASSERT_TRUE(log.waitForCount(kPingLine, 2));
    }
    EXPECT_TRUE(waitForPingFrames(frames));
    // The pong reaches the log through the connection and callback workers.
    EXPECT_TRUE(log.waitForCount("getPong from server", 1));
    client->removeConnectionListener(&listener);
}

// No ping while disconnected; the next connect arms a full interval again.
TEST_F(ClientFacadeTest, DisconnectStopsTheHeartbeatAndConnectRearmsIt) {
    std::unique_ptr<TQClient> client(connectedClient());
    quorlin::testing::ScopedTimeScale fast(0.005);  // 600 ms
    const auto interval = std::chrono::milliseconds(scaledMs(TQClient::kHeartBeatMs));
    client->onConnect();
    ASSERT_TRUE(log.waitForCount(kPingLine, 1));

    client->onNetworkChanged(0);
    ASSERT_TRUE(listener.waitForDisconnect(TQError::NETWORK_UNAVAILABLE));
    const std::size_t pings = log.count(kPingLine);
    EXPECT_FALSE(log.waitForCount(kPingLine, pings + 1, interval * 2)) << "a ping while disconnected";

    const std::size_t connects = listener.count(SessionEvent::Connect);
    client->onNetworkChanged(1);
    ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, connects + 1));
    const Clock::time_point connected = Clock::now();
    ASSERT_TRUE(log.waitForCount(kPingLine, pings + 1));
    EXPECT_GE(log.timeOf(kPingLine, pings + 1) - connected, interval / 2);
    client->removeConnectionListener(&listener);
}

// Deleting a connected client while its heartbeat fires every few ms: the
// timer goes before the client its ping uses (clean under the sanitizers).
TEST_F(ClientFacadeTest, DeletingWhileTheHeartbeatFiresIsClean) {
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        TQClient* client = connectedClient();
        client->removeConnectionListener(&listener);
        const std::size_t pings = log.count(kPingLine);
        quorlin::testing::ScopedTimeScale fast(0.0001);  // 12 ms
        client->onConnect();
        ASSERT_TRUE(log.waitForCount(kPingLine, pings + 2));
        delete client;
    }
}

TEST_F(ClientFacadeTest, TheLastClientReleasesTheLogger) {
    TempDir otherWork;
    TQClient* first = TQClient::create(configsIn(work));
    TQClient* second = TQClient::create(configsIn(otherWork));
    // The path switch runs on the writer worker.
    ASSERT_TRUE(TQCoreLog::getInstance()->flush(kWaitLimit));
    const std::string logPath = TQCoreLog::getInstance()->getLogPath();
    EXPECT_EQ(logPath, otherWork.path() + "/quorlinLog");
    delete first;
    ASSERT_TRUE(TQCoreLog::getInstance()->flush(kWaitLimit));
    EXPECT_EQ(TQCoreLog::getInstance()->getLogPath(), logPath);
    TQCoreLog::getInstance()->warn() << "still kept";
    EXPECT_TRUE(log.waitForCount("still kept", 1));
    delete second;
    // A fresh logger (nothing is logged to it: it would write in the
    // current folder).
    EXPECT_NE(TQCoreLog::getInstance()->getLogPath(), logPath);
}

}  // namespace
}  // namespace quorlin::test
