// The client's REST calls about the user's record and the device, against
// the local HTTP server.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ClientImplTestSupport.h"
#include "fixtures/LocalHttpServer.h"

namespace quorlin::test {
namespace {

// Checks the client's REST calls on the user's record and on the device against the local HTTP
// server. Each case scripts the server's replies in order and may make the next transfers fail
// with a curl code. It then compares the returned error code with the requests the server
// recorded: count, method, path, headers and JSON fields. The fixture logs alice in before every
// test, so every call starts from a client holding a token the server issued. The host test builds
// its own server list with a second local server to see where a retry goes.
const std::string kDevicesRoute = "/{org}/{app}/devices";

// SetUp asserts alice's login, so a failed login stops each test before any REST call is made.
class ClientImplRestTest : public ClientImplTest {
protected:
    void SetUp() override {
        ClientImplTest::SetUp();
        ASSERT_EQ(login("alice"), 0);
    }
    LocalHttpServer& http() { return service.http(); }
    // Only requests to the user's record route, so token requests stay out of the per-case request
    // counts.
    std::vector<RecordedRequest> userRequests() { return http().requestsTo(kUsersRoute); }
};

// What one exchange with the user's record answers, by what the server (or
// the transfer) did at each attempt.
TEST_F(ClientImplRestTest, UserInformationCodes) {
    // A case with a failed first transfer and no scripted reply expects 0 requests, because
    // requests counts only what reached the server.
    struct Case {
        const char* name;
        std::vector<HttpReply> replies;  // scripted, in order
        CURLcode injected;               // for the first transfer, when not CURLE_OK
        int code;
        std::size_t requests;       // that reached the server
        std::size_t tokenRenewals;  // forced token requests
    };
    // For example, "refused twice": the first 401 forces one token renewal and a second attempt,
    // and the second 401 ends the call with 202 after 2 requests. With "try again", the injected
    // CURLE_AGAIN is retried, and the retry reaches the server once and returns 0.
    const Case cases[] = {
        {"2xx", {HttpReply::json(201, R"({"entities":[]})")}, CURLE_OK, 0, 1, 0},
        {"connect failed", {}, CURLE_COULDNT_CONNECT, 300, 0, 0},
        {"gateway timeout", {HttpReply::json(504, "{}")}, CURLE_OK, 300, 1, 0},
        {"no such user", {HttpReply::json(404, "{}")}, CURLE_OK, 204, 1, 0},
        {"refused twice", {HttpReply::json(401, "{}"), HttpReply::json(401, "{}")}, CURLE_OK, 202, 2, 1},
        {"refused then served", {HttpReply::json(401, "{}"), HttpReply::json(200, "{}")}, CURLE_OK, 0, 2, 1},
        {"try again", {HttpReply::json(200, "{}")}, CURLE_AGAIN, 0, 1, 0},
        {"server error", {HttpReply::json(500, "<html>")}, CURLE_OK, 209, 1, 0},
        {"bad request", {HttpReply::json(400, "{}")}, CURLE_OK, 209, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the recorded requests makes both the request count and tokenRequests start from
        // zero for this case, so the login's own token request is not counted.
        http().clearRequests();
        for (const HttpReply& reply : c.replies) http().script("GET", kUsersRoute, reply);
        // The injected code ends the transfer before it reaches the server; that is why "connect
        // failed" expects no recorded request.
        if (c.injected != CURLE_OK) curl::testing::injectCode(c.injected);
        std::string response;
        EXPECT_EQ(client->getUserInformation(response), c.code);
        const auto requests = userRequests();
        ASSERT_EQ(requests.size(), c.requests);
        EXPECT_EQ(tokenRequests(), c.tokenRenewals);
        for (const RecordedRequest& r : requests) {
            EXPECT_EQ(r.method, "GET");
            EXPECT_EQ(r.path, "/org/app/users/alice");
            // Every attempt, including the one after a renewal, carries a bearer token the server
            // issued and asks for JSON.
            EXPECT_TRUE(http().isIssuedBearer(r.header("Authorization")));
            EXPECT_EQ(r.header("Accept"), "application/json");
        }
        // The renewed token goes into the second attempt.
        if (c.tokenRenewals == 1) {
            EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + http().issuedTokens().back());
        }
        // Only successful cases with a scripted reply compare the body: the last scripted reply is
        // the one the final attempt received.
        if (c.code == 0 && !c.replies.empty()) {
            EXPECT_EQ(response, c.replies.back().body);
        }
    }
}

TEST_F(ClientImplRestTest, TryAgainTwiceFails) {
    // A single CURLE_AGAIN is recovered in the table above, but two in a row end the call with
    // 209, and no request reaches the server.
    curl::testing::injectCode(CURLE_AGAIN, 2);
    std::string response;
    EXPECT_EQ(client->getUserInformation(response), TQError::PUSH_CONFIG_UPDATE_FAILED);
    EXPECT_TRUE(userRequests().empty());
}

// An unreachable host: the second attempt goes to the next REST host of the
// server list (given before the login fetches it).
using ClientImplHostsTest = ClientImplTest;

TEST_F(ClientImplHostsTest, UnreachableHostMovesToTheNextRestHost) {
    LocalHttpServer second;
    LocalHttpServer* hosts[] = {&service.http(), &second};
    // Each host answers with its own index, so the response body shows which host served the call.
    for (int i = 0; i < 2; ++i) {
        const std::string answer = R"({"host":)" + std::to_string(i) + "}";
        hosts[i]->route("GET", kUsersRoute, [answer](const RecordedRequest&) { return HttpReply::json(200, answer); });
    }
    ServerListJson list;
    // The resolver and the first REST host are the main server, the second REST host is the extra
    // one, and the IM entry points at the loopback sync server.
    list.validFor(std::chrono::hours(24))
        .addResolver(ServerListHost::resolverAt(LocalHttpServer::kHost, service.http().port()))
        .addRest(ServerListHost::at(LocalHttpServer::kHost, service.http().port()))
        .addRest(ServerListHost::at(LocalHttpServer::kHost, second.port()))
        .addIm(ServerListHost::at(LoopbackSyncServer::kHost, service.sync().port(), "tcp"));
    service.http().setServerList(list);
    // The login comes after setServerList, so the list the login fetches is this one.
    ASSERT_EQ(login("alice"), 0);

    // The list's order is shuffled: find the current host first.
    std::string response;
    ASSERT_EQ(client->getUserInformation(response), 0);
    const int current = response == R"({"host":0})" ? 0 : 1;
    const int next = 1 - current;
    ASSERT_EQ(hosts[current]->requestsTo(kUsersRoute).size(), 1u);

    // After one failed resolve, the call retries on the other host and succeeds, and the host that
    // failed gets no new request.
    curl::testing::injectCode(CURLE_COULDNT_RESOLVE_HOST);
    EXPECT_EQ(client->getUserInformation(response), 0);
    EXPECT_EQ(response, R"({"host":)" + std::to_string(next) + "}");
    ASSERT_EQ(hosts[next]->requestsTo(kUsersRoute).size(), 1u);
    EXPECT_EQ(hosts[next]->requestsTo(kUsersRoute)[0].path, "/org/app/users/alice");
    EXPECT_EQ(hosts[current]->requestsTo(kUsersRoute).size(), 1u);

    // Unreachable whatever is tried (the list's download included): 209.
    curl::testing::injectCode(CURLE_COULDNT_RESOLVE_HOST, 10);
    EXPECT_EQ(client->getUserInformation(response), TQError::PUSH_CONFIG_UPDATE_FAILED);
    // The total of 2 is the two earlier successful calls: every injected failure ended before
    // reaching either server.
    EXPECT_EQ(hosts[0]->requestsTo(kUsersRoute).size() + hosts[1]->requestsTo(kUsersRoute).size(), 2u);
}

TEST_F(ClientImplRestTest, NotLoggedInSendsNothing) {
    // The fixture logged alice in; logging out here means both calls must refuse without sending
    // anything.
    client->logout();
    std::string response;
    EXPECT_EQ(client->getUserInformation(response), TQError::USER_NOT_LOGIN);
    TQMap<std::string, TQAttributeValue> info{{"nickname", TQAttributeValue(std::string("Al"))}};
    EXPECT_EQ(client->updateUserInformation(info, response), TQError::USER_NOT_LOGIN);
    EXPECT_TRUE(userRequests().empty());
}

TEST_F(ClientImplRestTest, UpdateUserInformationPutsTheMap) {
    std::string response = "untouched";
    // An empty map returns 0 without a request and leaves response as it was.
    EXPECT_EQ(client->updateUserInformation(TQMap<std::string, TQAttributeValue>(), response), 0);
    EXPECT_EQ(response, "untouched");
    EXPECT_TRUE(userRequests().empty());

    http().script("PUT", kUsersRoute, HttpReply::json(200, R"({"ok":1})"));
    TQMap<std::string, TQAttributeValue> info{{"nickname", TQAttributeValue(std::string("Al"))}};
    EXPECT_EQ(client->updateUserInformation(info, response), 0);
    EXPECT_EQ(response, R"({"ok":1})");
    ASSERT_EQ(userRequests().size(), 1u);
    EXPECT_EQ(userRequests()[0].method, "PUT");
    EXPECT_EQ(userRequests()[0].jsonField("nickname"), "Al");
}

TEST_F(ClientImplRestTest, BindDeviceTokenChecksTheAnswer) {
    struct Case {
        const char* name;
        std::string token;
        HttpReply reply;
        int code;
    };
    // A 200 counts as bound only when entities is a list holding an entry with device_token. With
    // an empty token, an empty list is the expected answer and gives 0. A 404 gives 204, as for
    // the user's record.
    const Case cases[] = {
        {"bound", "t-1", HttpReply::json(200, R"({"entities":[{"device_token":"t-1"}]})"), 0},
        {"no entities", "t-1", HttpReply::json(200, R"({"data":[]})"), 209},
        {"entities not a list", "t-1", HttpReply::json(200, R"({"entities":{}})"), 209},
        {"no device_token", "t-1", HttpReply::json(200, R"({"entities":[{"name":"x"}]})"), 209},
        {"empty list", "t-1", HttpReply::json(200, R"({"entities":[]})"), 209},
        {"no JSON", "t-1", HttpReply::json(200, "<html>"), 209},
        {"unbound, empty token", "", HttpReply::json(200, R"({"entities":[]})"), 0},
        {"refused", "t-1", HttpReply::json(404, "{}"), 204},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http().clearRequests();
        http().script("PUT", kUsersRoute, c.reply);
        // 77 is a starting code that each case must overwrite, so a call that left the error
        // untouched would fail the check.
        TQError error(77);
        client->bindUserDeviceToken(c.token, "notifier-1", error);
        EXPECT_EQ(error.mErrorCode, c.code);
        ASSERT_EQ(userRequests().size(), 1u);
        // Each case sends exactly one PUT carrying the token and the notifier name, including the
        // case with an empty token.
        EXPECT_EQ(userRequests()[0].jsonField("device_token"), c.token);
        EXPECT_EQ(userRequests()[0].jsonField("notifier_name"), "notifier-1");
    }
}

TEST_F(ClientImplRestTest, DeviceInformationCodes) {
    struct Case {
        const char* name;
        std::optional<HttpReply> reply;
        CURLcode injected;
        int code;
    };
    // A 400 naming duplicate_unique_property_exists is a success. Other 400s and a 500 give 209,
    // while a 504 and a failed connect give 300, the same as for the user's record.
    const Case cases[] = {
        {"created", HttpReply::json(200, "{}"), CURLE_OK, 0},
        {"known device", HttpReply::json(400, R"({"error":"duplicate_unique_property_exists"})"), CURLE_OK, 0},
        {"other refusal", HttpReply::json(400, R"({"error":"illegal_argument"})"), CURLE_OK, 209},
        {"HTML failure", HttpReply::json(500, "<html><body>oops</body></html>"), CURLE_OK, 209},
        {"gateway timeout", HttpReply::json(504, "<html>"), CURLE_OK, 300},
        {"connect failed", std::nullopt, CURLE_COULDNT_CONNECT, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http().clearRequests();
        if (c.reply) http().script("POST", kDevicesRoute, *c.reply);
        if (c.injected != CURLE_OK) curl::testing::injectCode(c.injected);
        TQError error(77);
        client->updateDeviceInformation("12", "model-x", "3.2.0", "uuid-1", "tok", error);
        EXPECT_EQ(error.mErrorCode, c.code);
    }
}

TEST_F(ClientImplRestTest, DeviceInformationSendsOnlyWhatIsGiven) {
    http().route("POST", kDevicesRoute, [](const RecordedRequest&) { return HttpReply::json(200, "{}"); });
    TQError error(77);
    // With every field empty there is nothing to send: the error becomes 0 and no request is made.
    client->updateDeviceInformation("", "", "", "", "", error);
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_TRUE(http().requestsTo(kDevicesRoute).empty());

    client->updateDeviceInformation("", "", "", "", "tok-9", error);
    EXPECT_EQ(error.mErrorCode, 0);
    ASSERT_EQ(http().requestsTo(kDevicesRoute).size(), 1u);
    const RecordedRequest only = http().requestsTo(kDevicesRoute)[0];
    // When only the token is given, it is sent as both name and token, and the device route
    // carries no Authorization header.
    EXPECT_EQ(only.body, R"({"name":"tok-9","token":"tok-9"})");
    EXPECT_FALSE(only.hasHeader("Authorization"));

    // Without a token the other four fields are sent under their own keys, and the token field
    // reads as empty.
    client->updateDeviceInformation("12", "model-x", "3.2.0", "uuid-1", "", error);
    ASSERT_EQ(http().requestsTo(kDevicesRoute).size(), 2u);
    const RecordedRequest all = http().requestsTo(kDevicesRoute)[1];
    EXPECT_EQ(all.jsonField("os_version"), "12");
    EXPECT_EQ(all.jsonField("model"), "model-x");
    EXPECT_EQ(all.jsonField("sdk_version"), "3.2.0");
    EXPECT_EQ(all.jsonField("device_uuid"), "uuid-1");
    EXPECT_EQ(all.jsonField("token"), "");
}

}  // namespace
}  // namespace quorlin::test
