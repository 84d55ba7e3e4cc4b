// The boundaries of a login on one client: a logout during a login, a
// listener logging out while the application does, a token renewal that
// outlives its login, an automatic login that must not borrow the last
// user's credential, the reconnects after a reported loss of network, and
// the user's store against a second client or a forked child.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "ClientImplTestSupport.h"
#include "fixtures/ForkedChild.h"
#include "fixtures/Wait.h"

namespace quorlin::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// How long a step that must be prompt may take on a loaded two-core
// sanitizer build: far below the time limits it must not wait out.
constexpr auto kPrompt = seconds(8);

class ClientImplBoundaryTest : public ClientImplTest {
protected:
    // Production time limits (a 50 s login wait, a 40 s silent-server
    // limit), so that waiting one out shows.
    void useProductionTimeLimits() { productionScale.emplace(1.0); }

    // A request that returns within kPrompt.
    template <class F>
    static bool returnsPromptly(std::future<F>& done) {
        return done.wait_for(kPrompt) == std::future_status::ready;
    }

    std::optional<quorlin::testing::ScopedTimeScale> productionScale;
};

// The server takes the connection and never answers the login frame: a
// logout ends the hanging login at once instead of waiting behind it, and
// the login returns a failure.
TEST_F(ClientImplBoundaryTest, LogoutEndsALoginTheServerNeverAnswers) {
    useProductionTimeLimits();
    service.sync().setResponder([](const ReceivedFrame& f) -> LoopbackSyncServer::Reply {
        if (f.isProvision()) return std::vector<std::string>{};
        return std::nullopt;
    });
    auto loggingIn = std::async(std::launch::async, [this] { return client->login("alice", kClientPassword); });
    ASSERT_TRUE(service.sync()
                    .waitForFrameOf("alice", [](const ReceivedFrame& f) { return f.isProvision(); })
                    .has_value());
    const auto started = Clock::now();
    auto logout = std::async(std::launch::async, [this] { client->logout(); });
    ASSERT_TRUE(returnsPromptly(logout)) << "the logout waited for the login";
    ASSERT_TRUE(returnsPromptly(loggingIn)) << "the login went on after the logout";
    EXPECT_LT(Clock::now() - started, kPrompt);
    EXPECT_NE(loggingIn.get()->mErrorCode, TQError::NO_ERROR);
    EXPECT_FALSE(client->isLoggedIn());
    EXPECT_FALSE(databaseOpenFor("alice"));
    // The client is usable again at once.
    service.sync().setResponder(nullptr);
    EXPECT_EQ(login("alice"), TQError::NO_ERROR);
}

// A listener that logs out from its onDisconnect, while the application
// logs out on its own thread: neither waits for the other.
class LogoutOnDisconnect : public TQConnectionListener {
public:
    LogoutOnDisconnect(TQChatClientImpl& client, std::function<void()> before) : mClient(client), mBefore(before) {}
    void onConnect() override {}
    void onDisconnect(std::shared_ptr<TQError>) override {
        called.notify();
        mBefore();
        mClient.logout();
        returned.notify();
    }
    Signal called;
    Signal returned;

private:
    TQChatClientImpl& mClient;
    std::function<void()> mBefore;
};

TEST_F(ClientImplBoundaryTest, AListenerLoggingOutWhileTheApplicationDoesNeverDeadlocks) {
    ASSERT_EQ(login("alice"), TQError::NO_ERROR);
    ASSERT_TRUE(service.sync().waitForLogin("alice"));
    // The listener's call waits until the application's logout is under
    // way, then logs out itself.
    LogoutOnDisconnect listenerLogout(*client, [this] { ASSERT_TRUE(waitForLog("begin logout")); });
    client->addConnectionListener(&listenerLogout);
    ASSERT_TRUE(service.sync().closeConnection("alice"));
    // Not before the listener's call began: a round of a session that ended
    // makes no more calls.
    ASSERT_TRUE(listenerLogout.called.wait());
    auto logout = std::async(std::launch::async, [this] { client->logout(); });
    ASSERT_TRUE(returnsPromptly(logout)) << "the application's logout and the listener's wait for each other";
    EXPECT_TRUE(listenerLogout.returned.wait(kPrompt));
    EXPECT_FALSE(client->isLoggedIn());
    client->removeConnectionListener(&listenerLogout);
}

// A token renewal under way when alice logs out is aborted; it never becomes
// bob's token, in memory or in his store.
TEST_F(ClientImplBoundaryTest, ATokenRenewalOfAnEndedLoginIsNeverTheNextUsersToken) {
    ASSERT_EQ(login("alice"), TQError::NO_ERROR);
    // The renewal's answer comes late.
    service.http().script("POST", kTokenPattern,
                          HttpReply::json(200, R"({"access_token":"alice-late-token"})").after(seconds(20)));
    const std::size_t before = service.http().requestCount();
    auto renewal = std::async(std::launch::async, [this] {
        std::string token;
        return client->getUserToken(token, true)->mErrorCode;
    });
    ASSERT_TRUE(service.http().waitForRequests(before + 1));
    client->logout();
    ASSERT_EQ(login("bob"), TQError::NO_ERROR);
    ASSERT_TRUE(returnsPromptly(renewal)) << "the renewal outlived its login";
    EXPECT_NE(renewal.get(), TQError::NO_ERROR);
    const std::string bobToken = client->getLoginInfo().loginToken();
    EXPECT_NE(bobToken, "alice-late-token");
    EXPECT_EQ(bobToken, service.http().issuedTokens().back());
    std::string stored;
    std::int64_t time = 0;
    EXPECT_FALSE(database().loadToken("alice", stored, time)) << "alice's token in bob's store";
    ASSERT_TRUE(database().loadToken("bob", stored, time));
    EXPECT_EQ(stored, bobToken);
}

// Bob's automatic login fetches a token first (none is cached): a network
// change meanwhile must not connect with what the client still held of
// alice.
TEST_F(ClientImplBoundaryTest, AnAutomaticLoginNeverConnectsWithTheLastUsersCredential) {
    ASSERT_EQ(login("alice"), TQError::NO_ERROR);
    ASSERT_TRUE(service.sync().waitForLogin("alice"));
    client->logout();
    ASSERT_TRUE(service.sync().waitForEnded(1));
    // Bob's token request is held while the network comes back.
    service.http().script("POST", kTokenPattern, HttpReply::json(200, R"({"access_token":"bob-token"})").after(
                                                     milliseconds(1500)));
    const std::size_t before = service.http().requestCount();
    auto autoLogin = std::async(std::launch::async, [this] { return client->autoLogin("bob", kClientPassword); });
    ASSERT_TRUE(service.http().waitForRequests(before + 1));
    client->onNetworkChanged(1);
    client->reconnect();
    ASSERT_TRUE(returnsPromptly(autoLogin));
    EXPECT_EQ(autoLogin.get()->mErrorCode, TQError::NO_ERROR);
    // Bob's connection, with his own credential, is the only one.
    EXPECT_TRUE(service.sync().waitForLogin("bob"));
    EXPECT_EQ(service.sync().loginCount("alice"), 1u);
}

// Once the application reported no network and then reconnected by hand,
// a drop of the working connection is reconnected as any other.
TEST_F(ClientImplBoundaryTest, AConnectionMadeAfterNoNetworkIsReconnectedAfterADrop) {
    ASSERT_EQ(login("alice"), TQError::NO_ERROR);
    ASSERT_TRUE(service.sync().waitForLogin("alice"));
    client->onNetworkChanged(0);
    ASSERT_TRUE(listener.waitForDisconnect(TQError::NETWORK_UNAVAILABLE));
    client->reconnect();
    ASSERT_TRUE(service.sync().waitForLogins("alice", 2));
    ASSERT_TRUE(listener.waitFor(SessionEvent::Connect, 2));
    ASSERT_TRUE(service.sync().closeConnection("alice"));
    EXPECT_TRUE(service.sync().waitForLogins("alice", 3)) << "the drop was never reconnected";
}

// A second client object of the same work folder, logging in as the user
// the first holds, is refused with 3 and a clear text; the first goes on,
// and once it logs out the second may log in.
TEST_F(ClientImplBoundaryTest, ASecondClientOfTheSameUsersStoreIsRefused) {
    ASSERT_EQ(login("alice"), TQError::NO_ERROR);
    auto second = std::make_unique<TQChatClientImpl>();
    second->init(configs);
    const std::shared_ptr<TQError> refused = second->login("alice", kClientPassword);
    EXPECT_EQ(refused->mErrorCode, TQError::DATABASE_ERROR);
    EXPECT_EQ(refused->mDescription, "the user's store is in use by another client");
    EXPECT_FALSE(second->isLoggedIn());
    EXPECT_EQ(service.sync().loginCount("alice"), 1u) << "the refused client connected";
    // The first is untouched: logged in, its store open.
    EXPECT_TRUE(client->isLoggedIn());
    EXPECT_TRUE(databaseOpenFor("alice"));
    // Another user of the same folder is no conflict.
    EXPECT_EQ(second->login("bob", kClientPassword)->mErrorCode, TQError::NO_ERROR);
    second->logout();
    client->logout();
    EXPECT_EQ(second->login("alice", kClientPassword)->mErrorCode, TQError::NO_ERROR);
    second.reset();
}

// A child forked while a user is logged in (an application's worker, a
// helper that forks and then starts a program) holds nothing of the user's
// store: the same user logs in again on the same client while it lives.
TEST_F(ClientImplBoundaryTest, AChildForkedDuringALoginKeepsNoHoldOfTheStore) {
    ASSERT_EQ(login("alice"), TQError::NO_ERROR);
    ForkedChild child;
    ASSERT_TRUE(child.started());
    client->logout();
    const std::shared_ptr<TQError> again = client->login("alice", kClientPassword);
    EXPECT_EQ(again->mErrorCode, TQError::NO_ERROR) << again->mDescription;
    EXPECT_TRUE(databaseOpenFor("alice"));
    EXPECT_TRUE(child.alive());
}

}  // namespace
}  // namespace quorlin::test
