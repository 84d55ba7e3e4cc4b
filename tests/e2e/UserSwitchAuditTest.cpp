// A user switch on one client while the first user's work of every kind is
// still queued or held by the service: sends, a read acknowledgement, an
// upload, a download, a group operation, a token renewal and a group
// listing. Alice logs out and dave logs in; then the service lets everything
// go. Nothing of alice's goes out on dave's connection, dave's store holds
// nothing of hers, and every outcome alice's calls wait for comes once, as a
// failure.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "TQCallback.h"
#include "TQMessage.h"
#include "TQMessageBody.h"
#include "fixtures/ClientHarness.h"
#include "fixtures/Files.h"
#include "fixtures/LocalHttpGroups.h"
#include "fixtures/LocalHttpHold.h"
#include "fixtures/StoreFixture.h"
#include "fixtures/Wait.h"
#include "foundation/TQTimeScale.h"

namespace quorlin::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUploadRoute = "/{org}/{app}/chatfiles";
constexpr const char* kDownloadRoute = "/{org}/{app}/chatfiles/{id}";
constexpr const char* kToken = "/{org}/{app}/token";

// Every outcome a callback hears, with its code.
class Outcomes {
public:
    std::shared_ptr<TQCallback> make() {
        return std::make_shared<TQCallback>(
            mHandle,
            [this] {
                codes.push(0);
                return true;
            },
            [this](std::shared_ptr<TQError> error) {
                codes.push(error ? error->mErrorCode : -1);
                return true;
            },
            nullptr);
    }
    Recorder<int> codes;

private:
    TQCallbackObserverHandle mHandle;
};

class UserSwitchAuditTest : public ::testing::Test {
protected:
    void SetUp() override {
        GroupDetails group;
        group.id = "g1";
        group.name = "alice's group";
        group.owner = "alice";
        group.members = {"alice", "bob"};
        group.affiliationsCount = 2;
        groups.putGroup(group);
        groups.joinGroups("alice", {"g1"});
    }

    std::string localFile(const std::string& name) {
        const std::string path = client.workPath() + "/" + name;
        writeFile(path, std::string(4000, 'x'));
        return path;
    }
    std::vector<SqlRow> rowsOf(const std::string& user, const std::string& query) {
        RawDatabase raw(client.workPath() + "/quorlinDB/" + user + ".db");
        return raw.rows(query);
    }

    quorlin::testing::ScopedTimeScale scale{0.2};
    LocalService service;
    GroupRoutes groups{service.http()};
    UserStack client{service, "alice"};
};

TEST_F(UserSwitchAuditTest, NothingOfTheFirstUsersQueuedWorkReachesTheNext) {
    LocalHttpServer& http = service.http();
    LoopbackSyncServer& sync = service.sync();
    ASSERT_EQ(client.login(), 0);
    ASSERT_TRUE(sync.waitForLogin("alice"));
    TQError listed;
    ASSERT_EQ(client.groups().fetchAllMyGroups(listed).size(), 1u);

    // The service holds everything from here on.
    const std::string uploaded = "{\"uri\":\"" + http.url("/org/app/chatfiles") +
                                 "\",\"entities\":[{\"uuid\":\"u-held\",\"share-secret\":\"s-held\"}]}";
    HeldRoute uploads(http, "POST", kUploadRoute, HttpReply::json(200, uploaded));
    HeldRoute downloads(http, "GET", kDownloadRoute, HttpReply::bytes(200, "file bytes"));
    HeldRoute listings(http, "GET", GroupRoutes::kJoinedGroups, HttpReply::json(200, "{\"data\":[]}"));
    http.script("POST", kToken, HttpReply::json(200, R"({"access_token":"alice-late-token"})").after(20s));
    sync.setDefaultAck(AckRule::accept().hold());
    sync.setMucAnswer(pb::MUCBody::UPDATE, MucAnswer::silence());

    Outcomes sends;
    Outcomes fetches;
    std::vector<std::shared_ptr<TQMessage>> sent;
    // Two files hold both workers of the attachment queue; the third send
    // and the read acknowledgement wait behind them.
    for (int i = 0; i < 3; ++i) {
        auto message = TQMessage::createSendMessage(
            "", "bob",
            std::make_shared<TQFileMessageBody>(localFile("f" + std::to_string(i) + ".txt"), TQMessageBody::FILE),
            TQMessage::SINGLE);
        message->setCallback(sends.make());
        sent.push_back(message);
        client.chat().sendMessage(message);
    }
    ASSERT_TRUE(uploads.waitForArrivals(2));
    auto text = TQMessage::createSendMessage("", "bob", std::make_shared<TQTextMessageBody>("held text"),
                                             TQMessage::SINGLE);
    text->setCallback(sends.make());
    sent.push_back(text);
    client.chat().sendMessage(text);
    auto toAck = TQMessage::createReceiveMessage("bob", "alice", std::make_shared<TQTextMessageBody>("read me"),
                                                 TQMessage::SINGLE, "660001");
    client.chat().sendReadAckForMessage(toAck);
    auto file = std::make_shared<TQFileMessageBody>();
    file->setRemotePath(http.url("/org/app/chatfiles/d1"));
    file->setSecretKey("s-d1");
    file->setDisplayName("d1.bin");
    auto received = TQMessage::createReceiveMessage("bob", "alice", file, TQMessage::SINGLE, "660002");
    client.chat().setAttachmentLocalPaths(received);
    received->setCallback(fetches.make());
    client.chat().downloadMessageAttachments(received);
    ASSERT_TRUE(downloads.waitForArrivals(1));

    auto operation = std::async(std::launch::async, [this] {
        TQError error;
        client.groups().changeGroupSubject("g1", "renamed by alice", error);
        return error.mErrorCode;
    });
    auto listing = std::async(std::launch::async, [this] {
        TQError error;
        client.groups().fetchAllMyGroups(error);
        return error.mErrorCode;
    });
    const std::size_t requests = http.requestCount();
    auto renewal = std::async(std::launch::async, [this] { return client.config().getBearerToken(true); });
    ASSERT_TRUE(http.waitForRequests(requests + 1));
    ASSERT_TRUE(listings.waitForArrivals(1));
    ASSERT_TRUE(sync.waitForItems("alice", pb::Meta::MUC, 1));

    const auto started = Clock::now();
    client.logout();
    EXPECT_LT(Clock::now() - started, kAbortLimit) << "the logout waited for the held work";
    // Once logout returned, every send of alice's has been told, as a failure.
    EXPECT_EQ(sends.codes.size(), sent.size());
    for (const auto& message : sent) EXPECT_EQ(message->status(), TQMessage::FAIL);

    ASSERT_EQ(client.login("dave", "pw-dave-5h2"), 0);
    ASSERT_TRUE(sync.waitForLogin("dave"));
    // The service lets everything go.
    uploads.release();
    downloads.release();
    listings.release();
    sync.releaseAcks();
    ASSERT_EQ(operation.wait_for(kWaitLimit), std::future_status::ready);
    ASSERT_EQ(listing.wait_for(kWaitLimit), std::future_status::ready);
    ASSERT_EQ(renewal.wait_for(kWaitLimit), std::future_status::ready);
    EXPECT_NE(operation.get(), 0);
    EXPECT_NE(listing.get(), 0);
    renewal.get();
    ASSERT_TRUE(fetches.codes.waitFor(1));
    ASSERT_TRUE(client.flushCallbacks());
    EXPECT_TRUE(client.groups().allMyGroups(listed).empty()) << "alice's groups in dave's set";
    // Whatever of alice's was still queued has run (or gone) once the chat
    // manager's workers are joined.
    client.destroyChatManager();

    // Every outcome came once, as a failure.
    EXPECT_EQ(sends.codes.size(), sent.size());
    for (int code : sends.codes.snapshot()) EXPECT_NE(code, 0);
    EXPECT_EQ(fetches.codes.snapshot(), std::vector<int>{TQError::USER_NOT_LOGIN});
    // Nothing of alice's went out on dave's connection.
    EXPECT_TRUE(sync.itemsOf("dave", pb::Meta::CHAT).empty());
    EXPECT_TRUE(sync.itemsOf("dave", pb::Meta::MUC).empty());
    EXPECT_FALSE(toAck->isReadAcked());
    // Dave's store holds nothing of hers: no message, no group, no token.
    EXPECT_TRUE(rowsOf("dave", "SELECT msgid FROM message").empty());
    EXPECT_TRUE(rowsOf("dave", "SELECT groupid FROM 'group'").empty());
    for (SqlRow& row : rowsOf("dave", "SELECT username, token FROM profile")) {
        EXPECT_EQ(row["username"].value_or(""), "dave");
        EXPECT_NE(row["token"].value_or(""), "alice-late-token");
    }
    EXPECT_NE(client.config().getLoginToken(), "alice-late-token");
    // Alice's own store kept her side: her sends are FAIL, her group's row.
    for (SqlRow& row : rowsOf("alice", "SELECT status FROM message")) EXPECT_EQ(row["status"].value_or(""), "3");
    EXPECT_EQ(rowsOf("alice", "SELECT groupid FROM 'group'").size(), 1u);
}

}  // namespace
}  // namespace quorlin::test
