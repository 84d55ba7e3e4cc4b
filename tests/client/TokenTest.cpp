/*
 * Drives the client's token fetch against two local HTTP servers and checks its return codes,
 * retries and what it leaves behind. The fixture loads a server list that names both servers as
 * REST hosts, so a test can find the host the DNS manager resolves and script replies or inject
 * curl codes on either one. Per-route request counts then show how many attempts went to each
 * host. The tests cover each kind of reply or transport failure, the JSON body sent, REST base URL
 * texts, reuse of a stored token by its age, tokens holding line breaks, and that passwords and
 * tokens stay out of logs and saved files.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "RestTestSupport.h"
#include "fixtures/Files.h"
#include "fixtures/LoopbackEndpoints.h"

namespace quorlin::test {
namespace {

using Host = TQDNSManager::Host;

// The servers count requests under this route pattern, while the target actually sent is
// /org/app/token, with both parts taken from the app key.
constexpr const char* kTokenRoute = "/{org}/{app}/token";

// Two REST hosts, `server` and `other`, both issuing tokens; the list is
// loaded before each test and `server` is its resolver.
class TokenTest : public RestTest {
protected:
    void SetUp() override {
        RestTest::SetUp();
        // Both servers serve the same list with `server` as resolver, so either one can answer
        // token requests, whichever the manager picks.
        server.setServerList(listWithRest({&server, &other}, server));
        // The download must succeed here; otherwise the request counts in every test would rest on
        // a list that never loaded.
        ASSERT_EQ(dns().getDnsListFromServer()->mErrorCode, 0);
        // The list download was itself a request to `server`; clearing it leaves counts that hold
        // only what the test causes.
        server.clearRequests();
    }

    // The local server behind the current REST host, and the other one.
    LocalHttpServer& currentHost() {
        // The two servers are told apart by the REST host's port alone; any port other than
        // server's counts as `other`.
        Host host;
        dns().getHost(TQDNSManager::REST, host);
        return host.port == server.port() ? server : other;
    }
    // Compares addresses, so it returns whichever server currentHost did not pick.
    LocalHttpServer& otherHost() { return &currentHost() == &server ? other : server; }

    // Sums token requests over both servers, so a test can count attempts without knowing which
    // host is current.
    std::size_t tokenRequests() { return server.requestsTo(kTokenRoute).size() + other.requestsTo(kTokenRoute).size(); }

    // Loads a list text directly (valid for a day unless it says otherwise).
    void loadList(const ServerListJson& list) { ASSERT_EQ(dns().parseDnsServer(list.text(), false)->mErrorCode, 0); }

    // The second REST host; `server`, from the base fixture, is the first and also serves the
    // list.
    LocalHttpServer other;
};

TEST_F(TokenTest, TokenRequestTable) {
    // Rows with `none` inject nothing, and their injectCount is zero.
    const CURLcode none = CURLE_OK;
    // onCurrent and onOther script replies on the host picked for the row and on the other one; an
    // empty list leaves the default reply, which issues a token. The next injectCount curl calls
    // fail with `inject`. `code` is fetchTokenForUser's expected return, followed by the token
    // requests each host should see.
    struct Case {
        const char* name;
        std::vector<HttpReply> onCurrent;
        std::vector<HttpReply> onOther;
        CURLcode inject;
        int injectCount;
        int code;
        std::size_t currentRequests;
        std::size_t otherRequests;
    };
    // Example rows: in "504 on both hosts" the current host answers 504, the fetch moves on and
    // the other host answers 504 too, so each host gets one request and the result is 301. In
    // "500, same host" the retry goes to the same server and gets the default reply, so there are
    // two requests and code 0. In "refused twice" neither injected attempt reaches a server, and
    // the result is 300.
    const std::vector<Case> cases = {
        {"token", {}, {}, none, 0, 0, 1, 0},
        {"2xx without access_token", {HttpReply::json(200, R"({"expires_in":5})")}, {}, none, 0, 303, 1, 0},
        {"access_token not a string", {HttpReply::json(201, R"({"access_token":5})")}, {}, none, 0, 303, 1, 0},
        {"2xx not JSON", {HttpReply::bytes(200, "token")}, {}, none, 0, 303, 1, 0},
        // A token that would break the Authorization line is no token.
        {"token with CR LF", {HttpReply::json(200, R"({"access_token":"t\r\nX-Injected: 1"})")}, {}, none, 0, 303, 1,
         0},
        {"token with LF", {HttpReply::json(200, R"({"access_token":"t\nX: 1"})")}, {}, none, 0, 303, 1, 0},
        {"token with CR", {HttpReply::json(200, R"({"access_token":"t\r"})")}, {}, none, 0, 303, 1, 0},
        {"token with NUL", {HttpReply::json(200, R"({"access_token":"t\u0000x"})")}, {}, none, 0, 303, 1, 0},
        {"400", {HttpReply::json(400, R"({"error":"invalid_grant"})")}, {}, none, 0, 202, 1, 0},
        {"404", {HttpReply::json(404, "{}")}, {}, none, 0, 204, 1, 0},
        {"504, next host", {HttpReply::json(504, "{}")}, {}, none, 0, 0, 1, 1},
        {"408, next host", {HttpReply::json(408, "{}")}, {}, none, 0, 0, 1, 1},
        {"504 on both hosts", {HttpReply::json(504, "{}")}, {HttpReply::json(504, "{}")}, none, 0, 301, 1, 1},
        {"time-out, next host", {}, {}, CURLE_OPERATION_TIMEDOUT, 1, 0, 0, 1},
        {"host failure, next host", {}, {}, CURLE_COULDNT_RESOLVE_HOST, 1, 0, 0, 1},
        {"send failure, same host", {}, {}, CURLE_SEND_ERROR, 1, 0, 1, 0},
        {"refused twice", {}, {}, CURLE_COULDNT_CONNECT, 2, 300, 0, 0},
        {"try again twice", {}, {}, CURLE_AGAIN, 2, 303, 0, 0},
        {"401 twice", {HttpReply::json(401, "{}"), HttpReply::json(401, "{}")}, {}, none, 0, 303, 2, 0},
        {"500, same host", {HttpReply::json(500, "{}")}, {}, none, 0, 0, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first host is chosen at random for each row, so current and next must be read after
        // this call.
        dns().randomServers();
        // Counts from the previous row would otherwise add up.
        server.clearRequests();
        other.clearRequests();
        LocalHttpServer& current = currentHost();
        LocalHttpServer& next = otherHost();
        for (const HttpReply& reply : c.onCurrent) current.script("POST", kTokenRoute, reply);
        for (const HttpReply& reply : c.onOther) next.script("POST", kTokenRoute, reply);
        if (c.injectCount > 0) curl::testing::injectCode(c.inject, c.injectCount);
        // Every row starts with no cached token, so a failing row can expect an empty one.
        manager->setLoginToken("", -1);
        // A sentinel: a failed fetch must leave the out parameter as it was.
        std::string token = "unchanged";
        EXPECT_EQ(manager->fetchTokenForUser(kUser, kPassword, token), c.code);
        // Drops any injected code not consumed, so it cannot reach the next row.
        curl::testing::clearInjectedCode();
        EXPECT_EQ(current.requestsTo(kTokenRoute).size(), c.currentRequests);
        EXPECT_EQ(next.requestsTo(kTokenRoute).size(), c.otherRequests);
        if (c.code == 0) {
            // A row that moved on got its token from the other host, and otherwise from the
            // current one; the last token issued there must be both the token returned and the
            // cached one.
            LocalHttpServer& issuer = c.otherRequests > 0 ? next : current;
            ASSERT_FALSE(issuer.issuedTokens().empty());
            EXPECT_EQ(token, issuer.issuedTokens().back());
            EXPECT_EQ(manager->getLoginToken(), token);
        } else {
            EXPECT_EQ(token, "unchanged");
            EXPECT_EQ(manager->getLoginToken(), "");
        }
    }
}

TEST_F(TokenTest, TokenRequestCarriesTheCredentialsAsJson) {
    std::string token;
    ASSERT_EQ(manager->fetchTokenForUser(kUser, kPassword, token), 0);
    const auto sent = currentHost().requestsTo(kTokenRoute);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/org/app/token");
    // The body is JSON with its keys in alphabetical order and grant_type password, and no
    // Authorization header goes with it.
    EXPECT_EQ(sent[0].body, "{\"grant_type\":\"password\",\"password\":\"" + kPassword + "\",\"username\":\"alice\"}");
    EXPECT_FALSE(sent[0].hasHeader("Authorization"));
}

TEST_F(TokenTest, RefusedTwiceStaysOnTheHost) {
    ClosedPort closed;
    // The only REST host is a loopback port with nothing listening, so every connect is refused.
    loadList(ServerListJson().validFor(std::chrono::hours(24)).addRest(ServerListHost::at("127.0.0.1", closed.port())));
    std::string token;
    EXPECT_EQ(manager->fetchTokenForUser(kUser, kPassword, token), 300);
    // Two logged attempts, both on the one host, since the list has no other.
    EXPECT_EQ(countContaining(logLines(), "fetchTokenForUser return code : -3"), 2u);
    EXPECT_EQ(server.requestCount() + other.requestCount(), 0u);
}

TEST_F(TokenTest, NoNextHostEndsAfterOneAttempt) {
    // One REST host: moving on downloads the list again, which now
    // disables serving, so no host is left.
    server.setServerList(listWithRest({&server}, server));
    // The one-host list is loaded first; the served list then changes, so the download made when
    // the fetch moves on yields no host.
    ASSERT_EQ(dns().getDnsListFromServer()->mErrorCode, 0);
    server.setServerList(listWithRest({&server}, server).serving("2"));
    server.script("POST", kTokenRoute, HttpReply::json(504, "{}"));
    std::string token;
    // A single 504 with no next host ends with 301 after one token request.
    EXPECT_EQ(manager->fetchTokenForUser(kUser, kPassword, token), 301);
    EXPECT_EQ(tokenRequests(), 1u);
}

TEST_F(TokenTest, ServingDisabledSendsNothing) {
    // Moving on downloads the list again: the same one.
    server.setServerList(listWithRest({&server}, server).serving("2"));
    loadList(listWithRest({&server}, server).serving("2"));
    std::string token;
    // Both fetch entry points return 305, and both URL forms are empty, without any token request.
    EXPECT_EQ(manager->fetchTokenForUser(kUser, kPassword, token), 305);
    EXPECT_EQ(manager->fetchToken(kUser, kPassword), 305);
    EXPECT_EQ(manager->restBaseUrl(true, false), "");
    EXPECT_EQ(manager->restBaseUrl(false, true), "");
    EXPECT_EQ(tokenRequests(), 0u);
}

TEST_F(TokenTest, RestBaseUrlGoldenTexts) {
    // With HTTPS on, an https domain host keeps its scheme; the IP-only host below still comes out
    // as http.
    configs->setUsingHttps(true);
    auto withRest = [](ServerListHost host) {
        return ServerListJson().validFor(std::chrono::hours(24)).addRest(std::move(host));
    };
    ServerListHost secure;
    secure.domain = "h";
    secure.port = "8443";
    secure.protocol = "https";
    loadList(withRest(secure));
    // true appends the org and app parts of the app key; false gives only scheme, host and port.
    EXPECT_EQ(manager->restBaseUrl(true, false), "https://h:8443/org/app");
    EXPECT_EQ(manager->restBaseUrl(false, false), "https://h:8443");
    // The key splits at its first # into org and app, and each part is percent-encoded: space as
    // %20, slash as %2F and the second # as %23.
    configs->setAppKey("my org#a/b#c");
    EXPECT_EQ(manager->restBaseUrl(true, false), "https://h:8443/my%20org/a%2Fb%23c");
    // Restores the key the other tests expect.
    configs->setAppKey("org#app");

    // Without a port the URL carries none.
    secure.port.reset();
    loadList(withRest(secure));
    EXPECT_EQ(manager->restBaseUrl(true, false), "https://h/org/app");

    ServerListHost plain;
    plain.ip = "10.0.0.1";
    plain.protocol = "https";
    loadList(withRest(plain));
    EXPECT_EQ(manager->restBaseUrl(true, false), "http://10.0.0.1/org/app");

    // A host with no fields gives an empty URL, one log line, and no request.
    loadList(withRest(ServerListHost{}));
    EXPECT_EQ(manager->restBaseUrl(true, false), "");
    EXPECT_EQ(countContaining(logLines(), "restAddress is empty"), 1u);
    EXPECT_EQ(server.requestCount() + other.requestCount(), 0u);
}

// Without a host there is no address: "http:///org/app/token" would carry
// the password to a host named like the application's organisation.
TEST_F(TokenTest, NoUsableRestHostSendsNothing) {
    ServerListHost unusable;
    // The domain holds a space and the IP a slash; this is the host the "failing its check" case
    // loads.
    unusable.domain = "bad host";
    unusable.ip = "x/y";
    struct Case {
        const char* name;
        ServerListJson list;
    };
    const std::vector<Case> cases = {
        {"no REST member", ServerListJson().validFor(std::chrono::hours(24))},
        {"a host failing its check", ServerListJson().validFor(std::chrono::hours(24)).addRest(unusable)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loadList(c.list);
        EXPECT_EQ(manager->restBaseUrl(true, false), "");
        EXPECT_EQ(manager->restBaseUrl(false, false), "");
        std::string token = "kept";
        // Code 300 with no request sent, and the out token keeps its value.
        EXPECT_EQ(manager->fetchTokenForUser(kUser, kPassword, token), 300);
        EXPECT_EQ(token, "kept");
    }
    EXPECT_EQ(server.requestCount() + other.requestCount(), 0u);
}

TEST_F(TokenTest, BearerTokenIsTheCachedToken) {
    // Saved with the current time, so the token is fresh and no fetch is needed.
    manager->setLoginToken("tok-1", getCurrentTimeMs());
    EXPECT_EQ(manager->getBearerToken(false), "Bearer tok-1");
    EXPECT_EQ(manager->getToken(false), "tok-1");
    EXPECT_EQ(tokenRequests(), 0u);
    // Forced: a new token even though the cached one is fresh.
    const std::string bearer = manager->getBearerToken(true);
    EXPECT_EQ(tokenRequests(), 1u);
    EXPECT_EQ(bearer, "Bearer " + manager->getLoginToken());
    // The forced fetch replaces the cache with a newly issued token.
    EXPECT_NE(bearer, "Bearer tok-1");
}

TEST_F(TokenTest, StoredTokenIsReusedWhileValid) {
    struct Case {
        const char* name;
        std::int64_t age;
        bool reused;
    };
    // age is how long before now the token was saved, and a negative age puts the save time in the
    // future, which is still reused. "just valid" is one minute short of kTokenValidity.
    const std::vector<Case> cases = {
        {"5 days", 5 * kDayMs, true},
        {"just valid", TQConfigManager::kTokenValidity - 60000, true},
        {"7 days", 7 * kDayMs, false},
        {"in the future", -kDayMs, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t savedAt = getCurrentTimeMs() - c.age;
        ASSERT_TRUE(database->saveToken(kUser, "stored-token", savedAt));
        // A restarted manager reads the stored token from the database.
        manager = start();
        const std::size_t before = tokenRequests();
        // The new token's stored time must fall inside this window around the fetch.
        const std::int64_t fetchStart = getCurrentTimeMs();
        const std::string token = manager->getToken(false);
        const std::int64_t fetchEnd = getCurrentTimeMs();
        std::string stored;
        std::int64_t storedTime = 0;
        ASSERT_TRUE(database->loadToken(kUser, stored, storedTime));
        if (c.reused) {
            EXPECT_EQ(token, "stored-token");
            EXPECT_EQ(manager->getTokenTime(), savedAt);
            EXPECT_EQ(tokenRequests(), before);
        } else {
            EXPECT_NE(token, "stored-token");
            EXPECT_EQ(tokenRequests(), before + 1);
            // The new token and its time replace the stored ones.
            EXPECT_EQ(stored, token);
            EXPECT_GE(storedTime, fetchStart);
            EXPECT_LE(storedTime, fetchEnd);
            EXPECT_EQ(manager->getTokenTime(), storedTime);
        }
        // Forced, it always fetches.
        const std::string forced = manager->getToken(true);
        // A forced fetch always adds one request: one in total when the stored token was reused,
        // two when it had already been refetched.
        EXPECT_EQ(tokenRequests(), before + (c.reused ? 1 : 2));
        EXPECT_NE(forced, token);
    }
}

TEST_F(TokenTest, StoredTokenWithALineBreakNeverLeavesInAHeader) {
    // A day old, so it is reused without a fetch, and the line break goes straight into the bearer
    // header.
    ASSERT_TRUE(database->saveToken(kUser, "stored\r\nX-Injected: 1", getCurrentTimeMs() - kDayMs));
    manager = start();
    const TQVector<std::string> headers{"Authorization:" + manager->getBearerToken(false)};
    const std::string file = work.path() + "/file.bin";
    writeFile(file, "bytes");
    TQHttpRequest perform(server.url("/echo"), headers, TQMap<std::string, TQAttributeValue>(), 5);
    std::string answer;
    EXPECT_EQ(perform.perform(answer, "POST"), TQHttpRequest::REQUEST_FAILED);
    TQHttpRequest upload(server.url("/files"), headers, file, 5);
    EXPECT_EQ(upload.upload(answer, TQHttpRequest::ProgressFunction()), TQHttpRequest::REQUEST_FAILED);
    TQHttpRequest download(server.url("/files/x"), headers, file, 5);
    EXPECT_EQ(download.download(TQHttpRequest::ProgressFunction()), TQHttpRequest::REQUEST_FAILED);
    // Each of the three request kinds fails before anything is sent, and answer stays empty.
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(answer, "");
}

TEST_F(TokenTest, UserTokenReportsTheFetch) {
    ASSERT_TRUE(database->saveToken(kUser, "stored-token", getCurrentTimeMs() - kDayMs));
    manager = start();
    std::string token = "x";
    auto result = manager->getUserToken(token, false);
    EXPECT_EQ(result->mErrorCode, 0);
    EXPECT_EQ(token, "stored-token");

    // A wrong password: the error, and the cached token stays.
    server.addAccount(kUser, "another password");
    other.addAccount(kUser, "another password");
    token = "x";
    // A failed forced fetch clears the out token and reports 202 with its description, yet the
    // cached token stays, and getToken(true) still returns it.
    result = manager->getUserToken(token, true);
    EXPECT_EQ(result->mErrorCode, 202);
    EXPECT_EQ(result->mDescription, "Username or password is wrong");
    EXPECT_EQ(token, "");
    EXPECT_EQ(manager->getLoginToken(), "stored-token");
    EXPECT_EQ(manager->getToken(true), "stored-token");

    // An expired cache is refetched; a failure keeps the old token.
    manager->setLoginToken("old", 0);
    token = "x";
    EXPECT_EQ(manager->getUserToken(token, false)->mErrorCode, 202);
    EXPECT_EQ(token, "");
    EXPECT_EQ(manager->getLoginToken(), "old");
    EXPECT_EQ(manager->getTokenTime(), 0);
    // getUserToken twice and getToken(true) once each log a failed fetch, by code only.
    EXPECT_GE(countContaining(logLines(), "fetchToken can't fetch user token: 202"), 3u);
}

// Neither the password nor a token reaches a log line, the console, the log
// folder, "server.json", "config.json" or the database files.
TEST_F(TokenTest, SecretsStayOutOfLogsAndFiles) {
    ASSERT_EQ(dns().getDnsListFromServer()->mErrorCode, 0);
    // A success, an invalid_grant reply (202), two injected time-outs (301) and a forced fetch
    // that succeeds, so at least two issued tokens exist to search for.
    ASSERT_EQ(manager->fetchToken(kUser, kPassword), 0);
    const std::string firstToken = manager->getToken(false);
    currentHost().script("POST", kTokenRoute, HttpReply::json(400, R"({"error":"invalid_grant"})"));
    EXPECT_EQ(manager->fetchToken(kUser, kPassword), 202);
    // Two time-outs, one for each host, leave no host, so the fetch returns 301.
    curl::testing::injectCode(CURLE_OPERATION_TIMEDOUT, 2);
    EXPECT_EQ(manager->fetchToken(kUser, kPassword), 301);
    curl::testing::clearInjectedCode();
    EXPECT_FALSE(manager->getToken(true).empty());
    EXPECT_NE(manager->getToken(false), firstToken);

    writeFile(dir.file("upload.bin"), "attachment");
    ::testing::internal::CaptureStderr();
    std::string response;
    TQHttpRequest upload(currentHost().url("/files"), Lines{"Authorization:" + manager->getBearerToken(false)},
                         dir.file("upload.bin"), 40);
    EXPECT_EQ(upload.upload(response, nullptr), 200);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(currentHost().requestsTo("/files").at(0).header("Authorization"),
              "Bearer " + manager->getLoginToken());
    // Writes the saved configuration, so the file checks below see what persists.
    manager->saveConfigs();

    std::vector<std::string> tokens = server.issuedTokens();
    for (const std::string& token : other.issuedTokens()) tokens.push_back(token);
    ASSERT_GE(tokens.size(), 2u);
    const std::string logged = allLogText();
    // The log must hold the validity line, so an empty or unread log cannot pass the searches
    // below.
    ASSERT_NE(logged.find("token is valid:  "), std::string::npos);
    EXPECT_EQ(logged.find(kPassword), std::string::npos);
    for (const std::string& token : tokens) EXPECT_EQ(logged.find(token), std::string::npos) << token;
    EXPECT_EQ(printed.find("Authorization"), std::string::npos) << printed;

    std::vector<std::string> files = {savedList(), configFile()};
    const std::string databaseFolder = work.path() + "/quorlinDB";
    for (const std::string& name : directoryNames(databaseFolder)) files.push_back(databaseFolder + "/" + name);
    // At least the list, the configuration and one database file are checked.
    ASSERT_GE(files.size(), 3u);
    for (const std::string& file : files) {
        ASSERT_TRUE(fileExists(file)) << file;
        EXPECT_EQ(readFile(file).find(kPassword), std::string::npos) << file;
    }
}

}  // namespace
}  // namespace quorlin::test
