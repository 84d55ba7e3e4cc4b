// The local HTTP server every REST test stands on: routing, scripts, the log
// and the ready routes, driven through the library's own request layer.
#include "fixtures/LocalHttpServer.h"

#include <gtest/gtest.h>

#include <string>

#include "HttpTestSupport.h"

using namespace quorlin;
using namespace quorlin::test;

namespace {

// Shows that every scalar in the list, the port and the validity included, is rendered as a JSON
// string. A host built with at() and no protocol gets "http", as the resolver entry does. A host
// given a domain and no address writes only "domain".
TEST(ServerListJsonTest, EveryScalarIsAString) {
    const std::string text = ServerListJson()
                                 .deployName("d")
                                 .gcmEnabled("true")
                                 .validBefore("1700000000")
                                 .fileVersion("7")
                                 .addResolver(ServerListHost::at("10.0.0.1", 80))
                                 .addRest(ServerListHost{std::string("rest.example"), std::nullopt,
                                                         std::string("8443"), std::string("https")})
                                 .addIm(ServerListHost::at("10.0.0.2", 6717, "tcp"))
                                 .serving(std::string("1"), std::string("30"))
                                 .text();
    EXPECT_EQ(text,
              "{\"deploy_name\":\"d\",\"gcm_enabled\":\"true\",\"valid_before\":\"1700000000\","
              "\"file_version\":\"7\","
              "\"resolver\":{\"hosts\":[{\"ip\":\"10.0.0.1\",\"port\":\"80\",\"protocol\":\"http\"}]},"
              "\"rest\":{\"hosts\":[{\"domain\":\"rest.example\",\"port\":\"8443\",\"protocol\":\"https\"}]},"
              "\"msync-im\":{\"hosts\":[{\"ip\":\"10.0.0.2\",\"port\":\"6717\",\"protocol\":\"tcp\"}]},"
              "\"serving_config\":{\"serving_type\":\"1\",\"idle_seconds\":\"30\"}}");
    // With the sync hosts removed, an empty list renders as "{}". Without withoutIm, the same list
    // would still carry "msync-im" with an empty hosts array, as the server-list test further down
    // expects.
    EXPECT_EQ(ServerListJson().withoutIm().text(), "{}");
}

using LocalHttpServerTest = HttpTest;

// Sends a request with no header lines, no parameters and a time limit of 5. It returns the status
// from perform and leaves the body in response.
int get(const std::string& url, std::string& response, const std::string& method = "GET") {
    TQHttpRequest request(url, Lines{}, Params{}, 5);
    return request.perform(response, method);
}

// Traces how routes and scripts are chosen. The two scripted replies answer the first two matching
// requests in order; after that, the route handler answers. The literal "admin" route wins over
// the {user} pattern even though it was registered later. A path that matches no route gets a 404
// with a JSON error body.
TEST_F(LocalHttpServerTest, RoutesScriptsAndLog) {
    server.route("GET", "/{org}/{app}/users/{user}", [](const RecordedRequest& r) {
        return HttpReply::json(200, "any:" + r.routeParam("user"));
    });
    server.route("GET", "/{org}/{app}/users/admin", [](const RecordedRequest&) {
        return HttpReply::json(200, "literal");
    });
    // Scripts queue per method and route pattern, and each one is used up by a single request.
    server.script("GET", "/{org}/{app}/users/{user}", HttpReply::json(401, "first"));
    server.script("GET", "/{org}/{app}/users/{user}", HttpReply::json(503, "second"));

    const struct Case {
        std::string target;
        int status;
        std::string body;
    } cases[] = {
        {"/o/a/users/bob", 401, "first"},
        {"/o/a/users/bob", 503, "second"},
        {"/o/a/users/b%2Fo%20b?x=1&y=%3D", 200, "any:b/o b"},
        {"/o/a/users/admin", 200, "literal"},
        {"/o/a/users", 404, "{\"error\":\"no route\"}"},
    };
    for (const Case& c : cases) {
        std::string response;
        EXPECT_EQ(get(server.url(c.target), response), c.status) << c.target;
        EXPECT_EQ(response, c.body) << c.target;
    }
    // The log keeps every request, the unmatched 404 included, so five entries are expected.
    const auto log = server.requests();
    ASSERT_EQ(log.size(), 5u);
    // The target and query stay exactly as sent, while params holds decoded values: "%3D" becomes
    // "=".
    EXPECT_EQ(log[2].target, "/o/a/users/b%2Fo%20b?x=1&y=%3D");
    EXPECT_EQ(log[2].query, "x=1&y=%3D");
    EXPECT_EQ(log[2].params.find("y")->second, "=");
    EXPECT_EQ(log[2].route, "/{org}/{app}/users/{user}");
    EXPECT_EQ(log[2].routeParam("org"), "o");
    // A request that matched no route is logged with an empty route.
    EXPECT_EQ(log[4].route, "");
    EXPECT_TRUE(log[0].hasHeader("host"));
    // Header lookup finds the lowercase "host", but server-side variables such as REMOTE_ADDR are
    // not exposed as headers.
    EXPECT_FALSE(log[0].hasHeader("REMOTE_ADDR"));
    // Counting by pattern groups bob, bob and the encoded name, giving 3.
    EXPECT_EQ(server.requestsTo("/{org}/{app}/users/{user}").size(), 3u);
    EXPECT_TRUE(server.waitForRequests(5));
}

// Shows that the body is parsed as JSON even when the Content-Type says text/plain.
TEST_F(LocalHttpServerTest, JsonBodiesAreReadWhateverTheContentType) {
    std::string response;
    TQHttpRequest request(server.url("/echo"), Lines{"Content-Type:text/plain"},
                          Params{{"s", TQAttributeValue("v")}, {"n", TQAttributeValue(5)},
                                 {"l", TQAttributeValue(std::vector<std::string>{"x"})}},
                          5);
    EXPECT_EQ(request.perform(response, "PUT"), 200);
    const RecordedRequest sent = server.requests().at(0);
    EXPECT_TRUE(sent.jsonObject);
    // jsonField returns each field's JSON text, with string values unquoted. So the number 5 reads
    // as "5" and the list keeps its brackets and quotes.
    EXPECT_EQ(sent.jsonField("s"), "v");
    EXPECT_EQ(sent.jsonField("n"), "5");
    EXPECT_EQ(sent.jsonField("l"), "[\"x\"]");
    EXPECT_EQ(sent.header("content-type"), "text/plain");
}

// Each token call issues a fresh token, even for repeated credentials.
TEST_F(LocalHttpServerTest, TokenRouteIssuesANewTokenPerCall) {
    const std::string url = server.url("/org/app/token");
    auto fetch = [&](const std::string& user, const std::string& password, std::string& response) {
        TQHttpRequest request(url, Lines{},
                              Params{{"grant_type", TQAttributeValue("password")},
                                     {"password", TQAttributeValue(password)},
                                     {"username", TQAttributeValue(user)}},
                              5);
        return request.perform(response, "POST");
    };
    std::string first, second;
    EXPECT_EQ(fetch("u", "p", first), 200);
    EXPECT_EQ(fetch("u", "p", second), 200);
    const auto tokens = server.issuedTokens();
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_NE(tokens[0], tokens[1]);
    EXPECT_NE(first.find("\"access_token\":\"" + tokens[0] + "\""), std::string::npos) << first;
    EXPECT_EQ(server.requestsTo("/{org}/{app}/token").at(0).routeParam("app"), "app");

    // Once an account exists, a wrong password gets 400 and an unknown user gets 404, and neither
    // issues a token. That leaves 2 + 1 = 3 tokens in all.
    server.addAccount("alice", "right");
    std::string response;
    EXPECT_EQ(fetch("alice", "wrong", response), 400);
    EXPECT_EQ(fetch("nobody", "right", response), 404);
    EXPECT_EQ(fetch("alice", "right", response), 200);
    EXPECT_EQ(server.issuedTokens().size(), 3u);
}

TEST_F(LocalHttpServerTest, ServerListAndSeveralInstances) {
    // A second instance binds its own port, and its calls never reach the first server, whose
    // request count stays 0.
    LocalHttpServer second;
    EXPECT_NE(second.port(), server.port());
    second.setServerList(ServerListJson().validBefore("5").addRest(ServerListHost::at("127.0.0.1", server.port())));
    std::string response;
    // The list is served whatever the query holds, and "org%23app" decodes to "org#app".
    EXPECT_EQ(get(second.url("/quorlin/server.json?sdk_version=3.2.0&app_key=org%23app"), response), 200);
    EXPECT_EQ(response, "{\"valid_before\":\"5\",\"rest\":{\"hosts\":[{\"ip\":\"127.0.0.1\",\"port\":\"" +
                            std::to_string(server.port()) + "\",\"protocol\":\"http\"}]},\"msync-im\":{\"hosts\":[]}}");
    EXPECT_EQ(second.requests().at(0).params.find("app_key")->second, "org#app");
    EXPECT_EQ(server.requestCount(), 0u);
    // The default list names the server itself.
    EXPECT_EQ(get(server.url("/quorlin/server.json"), response), 200);
    EXPECT_NE(response.find("\"port\":\"" + std::to_string(server.port()) + "\""), std::string::npos);
}

TEST_F(LocalHttpServerTest, FilesMountElsewhereRoundTrip) {
    // Mounts file storage under a route pattern of the caller's choosing.
    server.mountFiles("/{org}/{app}/chatfiles");
    writeFile(dir.file("a.bin"), "attachment");
    std::string response;
    TQHttpRequest upload(server.url("/org/app/chatfiles"), Lines{}, dir.file("a.bin"), 5);
    // The upload reply names the mount URL and a share secret tied to the stored name "file-1",
    // which the download below fetches back.
    EXPECT_EQ(upload.upload(response, nullptr), 200);
    EXPECT_NE(response.find("\"uri\":\"" + server.url("/org/app/chatfiles") + "\""), std::string::npos) << response;
    EXPECT_NE(response.find("\"share-secret\":\"secret-file-1\""), std::string::npos) << response;
    TQHttpRequest download(server.url("/org/app/chatfiles/file-1"), Lines{}, dir.file("b.bin"), 5);
    EXPECT_EQ(download.download(nullptr), 200);
    EXPECT_EQ(readFile(dir.file("b.bin")), "attachment");
}

// A reply held back or cut off waits on the server's stop, not on its clock.
TEST_F(LocalHttpServerTest, StopsAtOnceWithRepliesPending) {
    auto slow = std::make_unique<LocalHttpServer>();
    slow->script("GET", "/held", HttpReply::json(200, "abcdef").cut(2, std::chrono::hours(1)));
    std::string response;
    // With a time limit of 1, the client gives up long before the hour-long hold ends.
    TQHttpRequest request(slow->url("/held"), Lines{}, Params{}, 1);
    EXPECT_EQ(request.perform(response), TQHttpRequest::TIMEOUT);
    const auto start = std::chrono::steady_clock::now();
    // Destroying the server must end the held reply, so this reset returns within kWaitLimit.
    slow.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWaitLimit);
}

}  // namespace
