// The one REST call: its address, its lines, its retry and its abort,
// against two local REST hosts.
#include "client/http/TQRestCall.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "RestTestSupport.h"
#include "client/TQLogin.h"
#include "fixtures/Files.h"
#include "fixtures/Wait.h"

namespace quorlin::test {
namespace {

constexpr const char* kThingsRoute = "/{org}/{app}/things";
constexpr const char* kRestTokenRoute = "/{org}/{app}/token";

// Two REST hosts, `server` and `other`, each answering kThingsRoute with its
// own name; the list is loaded and a token fetched before each test.
class RestCallTest : public RestTest {
protected:
    void SetUp() override {
        RestTest::SetUp();
        server.setServerList(listWithRest({&server, &other}, server));
        ASSERT_EQ(dns().getDnsListFromServer()->mErrorCode, 0);
        for (LocalHttpServer* host : {&server, &other}) {
            const std::string name = host == &server ? "server" : "other";
            for (const char* method : {"GET", "POST"}) {
                host->route(method, kThingsRoute, [name](const RecordedRequest&) {
                    return HttpReply::json(200, R"({"host":")" + name + "\"}");
                });
            }
        }
        ASSERT_FALSE(manager->getToken(false).empty());
        server.clearRequests();
        other.clearRequests();
    }

    // The local server behind the current REST host, and the other one.
    LocalHttpServer& currentHost() {
        TQDNSManager::Host host;
        dns().getHost(TQDNSManager::REST, host);
        return host.port == server.port() ? server : other;
    }
    LocalHttpServer& otherHost() { return &currentHost() == &server ? other : server; }
    std::size_t tokenRequests() { return server.requestsTo(kRestTokenRoute).size() + other.requestsTo(kRestTokenRoute).size(); }
    std::string bearer() { return "Bearer " + manager->getLoginToken(); }

    LocalHttpServer other;
};

// What one call ends with, by what its attempts met: one retry in all, of
// the kind the policy names.
TEST_F(RestCallTest, RetryTable) {
    const CURLcode none = CURLE_OK;
    const HttpReply refused = HttpReply::json(401, R"({"error":"unauthorized"})");
    struct Case {
        const char* name;
        TQRestCall::RetryPolicy policy;
        bool withToken;
        std::vector<HttpReply> onCurrent;  // scripted on the current host
        CURLcode inject;                   // for the first transfers, when not CURLE_OK
        int injected;
        CURLcode thenInject;               // for the one after the first failed attempt
        int status;
        std::size_t currentRequests;
        std::size_t nextRequests;
        std::size_t newTokens;
        std::size_t failedAttempts;
    };
    const auto standard = &TQRestCall::retryStandard;
    const auto tokenOnly = &TQRestCall::retryRefusedToken;
    const auto never = &TQRestCall::retryNever;
    const std::vector<Case> cases = {
        {"answered", standard, true, {}, none, 0, none, 200, 1, 0, 0, 0},
        {"refused token, then a new one", standard, true, {refused}, none, 0, none, 200, 2, 0, 1, 1},
        {"refused twice", standard, true, {refused, refused}, none, 0, none, 401, 2, 0, 1, 2},
        {"unreachable, then the next host", standard, true, {}, CURLE_COULDNT_RESOLVE_HOST, 1, none, 200, 0, 1, 0, 1},
        {"try again, then the same host", standard, true, {}, CURLE_AGAIN, 1, none, 200, 1, 0, 0, 1},
        {"try again twice", standard, true, {}, CURLE_AGAIN, 2, none, TQHttpRequest::TRY_AGAIN, 0, 0, 0, 2},
        {"try again, then refused", standard, true, {refused}, CURLE_AGAIN, 1, none, 401, 1, 0, 0, 2},
        {"try again, then unreachable", standard, true, {}, CURLE_AGAIN, 1, CURLE_COULDNT_RESOLVE_HOST,
         TQHttpRequest::UNREACHABLE, 0, 0, 0, 2},
        {"unreachable, then try again", standard, true, {}, CURLE_COULDNT_RESOLVE_HOST, 1, CURLE_AGAIN,
         TQHttpRequest::TRY_AGAIN, 0, 0, 0, 2},
        {"cannot connect", standard, true, {}, CURLE_COULDNT_CONNECT, 1, none, TQHttpRequest::CONNECT_FAILED, 0, 0, 0,
         1},
        {"time-out", standard, true, {}, CURLE_OPERATION_TIMEDOUT, 1, none, TQHttpRequest::TIMEOUT, 0, 0, 0, 1},
        {"server error", standard, true, {HttpReply::json(500, "{}")}, none, 0, none, 500, 1, 0, 0, 1},
        {"no token: a 401 is final", standard, false, {refused}, none, 0, none, 401, 1, 0, 0, 1},
        {"no token: unreachable, then the next host", standard, false, {}, CURLE_COULDNT_RESOLVE_HOST, 1, none, 200, 0,
         1, 0, 1},
        {"token only: refused, then a new one", tokenOnly, true, {refused}, none, 0, none, 200, 2, 0, 1, 1},
        {"token only: unreachable is final", tokenOnly, true, {}, CURLE_COULDNT_RESOLVE_HOST, 1, none,
         TQHttpRequest::UNREACHABLE, 0, 0, 0, 1},
        {"token only: try again is final", tokenOnly, true, {}, CURLE_AGAIN, 1, none, TQHttpRequest::TRY_AGAIN, 0, 0, 0,
         1},
        {"never: refused is final", never, true, {refused}, none, 0, none, 401, 1, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dns().randomServers();
        server.clearRequests();
        other.clearRequests();
        LocalHttpServer& current = currentHost();
        LocalHttpServer& next = otherHost();
        for (const HttpReply& reply : c.onCurrent) current.script("GET", kThingsRoute, reply);
        if (c.injected > 0) curl::testing::injectCode(c.inject, c.injected);
        const std::size_t tokensBefore = tokenRequests();
        std::size_t failed = 0;
        TQRestCall call(*manager, "GET", {"things"});
        call.retry(c.policy).onFailedAttempt([&failed, &c](const TQRestCall::Reply&) {
            if (++failed == 1 && c.thenInject != CURLE_OK) curl::testing::injectCode(c.thenInject, 1);
        });
        if (!c.withToken) call.withoutToken();
        const TQRestCall::Reply reply = call.run();
        curl::testing::clearInjectedCode();

        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.ok(), c.status == 200);
        if (reply.ok()) {
            const std::string answered = c.nextRequests > 0 ? (&next == &server ? "server" : "other")
                                                            : (&current == &server ? "server" : "other");
            EXPECT_EQ(reply.body, R"({"host":")" + answered + "\"}");
        }
        if (c.status < 0) {
            EXPECT_FALSE(reply.error.empty()) << "the transfer's own text";
        }
        EXPECT_EQ(current.requestsTo(kThingsRoute).size(), c.currentRequests);
        EXPECT_EQ(next.requestsTo(kThingsRoute).size(), c.nextRequests);
        EXPECT_EQ(tokenRequests() - tokensBefore, c.newTokens);
        EXPECT_EQ(failed, c.failedAttempts);
        for (LocalHttpServer* host : {&current, &next}) {
            for (const RecordedRequest& sent : host->requestsTo(kThingsRoute)) {
                EXPECT_EQ(sent.method, "GET");
                EXPECT_EQ(sent.target, "/org/app/things");
                EXPECT_EQ(sent.hasHeader("Authorization"), c.withToken);
            }
        }
        // The renewed token goes into the second attempt.
        if (c.newTokens > 0) {
            EXPECT_EQ(current.requestsTo(kThingsRoute).back().header("Authorization"), bearer());
        }
    }
}

// Every segment and query value is encoded on its own; an empty last segment
// ends the path with "/". Header lines go in order, the token's last; the
// parameters as one JSON object.
TEST_F(RestCallTest, AddressLinesAndBody) {
    TQRestCall call(*manager, "PUT", {"things", "a/b?c", "..", ""});
    call.query("version", "v 1&x=2").query("cursor", "");
    call.header("Accept:application/json").body({{"nickname", TQAttributeValue(std::string("Al"))}});
    EXPECT_EQ(call.target(), "/things/a%2Fb%3Fc/%2E%2E/?version=v%201%26x%3D2&cursor=");
    // No route takes it: 404, which is final.
    const TQRestCall::Reply reply = call.run();
    ASSERT_EQ(reply.status, 404);
    const std::vector<RecordedRequest> sent = currentHost().requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "PUT");
    EXPECT_EQ(sent[0].target, "/org/app/things/a%2Fb%3Fc/%2E%2E/?version=v%201%26x%3D2&cursor=");
    EXPECT_EQ(sent[0].header("Accept"), "application/json");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + manager->getLoginToken());
    EXPECT_EQ(sent[0].body, R"({"nickname":"Al"})");
}

// A file goes as the multipart part "file", with the same retry.
TEST_F(RestCallTest, FileGoesAsItsPartWithTheRetry) {
    const std::string path = work.file("upload.bin");
    writeFile(path, std::string(3000, 'x'));
    currentHost().script("POST", kThingsRoute, HttpReply::json(401, "{}"));
    std::vector<double> progress;
    TQRestCall call(*manager, "POST", {"things"});
    call.file(path, [&progress](double, double now) { progress.push_back(now); });
    const TQRestCall::Reply reply = call.run();
    EXPECT_EQ(reply.status, 200);
    const auto sent = currentHost().requestsTo(kThingsRoute);
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[1].parts.size(), 1u);
    EXPECT_EQ(sent[1].parts[0].name, "file");
    EXPECT_EQ(sent[1].parts[0].content, std::string(3000, 'x'));
    EXPECT_EQ(sent[1].header("Authorization"), bearer());
    EXPECT_FALSE(progress.empty());
}

// Without a REST host nothing is sent and no token asked for; the caller
// is told, as of a failed attempt.
TEST_F(RestCallTest, NoRestHostSendsNothing) {
    ASSERT_EQ(dns().parseDnsServer(ServerListJson().validFor(std::chrono::hours(24)).text(), false)->mErrorCode, 0);
    manager->setLoginToken("", -1);
    std::vector<int> told;
    TQRestCall call(*manager, "GET", {"things"});
    call.onFailedAttempt([&told](const TQRestCall::Reply& failed) { told.push_back(failed.status); });
    EXPECT_EQ(call.run().status, TQHttpRequest::INVALID_URL);
    EXPECT_EQ(told, std::vector<int>{TQHttpRequest::INVALID_URL});
    EXPECT_EQ(server.requestCount() + other.requestCount(), 0u);
}

// A call of an ended login sends nothing; one under way when its login
// ends is aborted without waiting for the server, and no token is renewed
// for it.
TEST_F(RestCallTest, TheEndOfItsLoginEndsTheCall) {
    auto login = std::make_shared<TQLogin>(1, kUser);
    login->end();
    TQRestCall ended(*manager, "GET", {"things"});
    EXPECT_EQ(ended.belongsTo(login).run().status, TQHttpRequest::ABORTED);
    TQRestCall closing(*manager, "GET", {"things"});
    EXPECT_EQ(closing.abortWhen([] { return true; }).run().status, TQHttpRequest::ABORTED);
    EXPECT_EQ(server.requestCount() + other.requestCount(), 0u);

    // Refused, and the login ends before the retry.
    login = std::make_shared<TQLogin>(2, kUser);
    currentHost().script("GET", kThingsRoute, HttpReply::json(401, "{}"));
    const std::size_t tokensBefore = tokenRequests();
    TQRestCall refused(*manager, "GET", {"things"});
    refused.belongsTo(login).onFailedAttempt([login](const TQRestCall::Reply&) { login->end(); });
    EXPECT_EQ(refused.run().status, TQHttpRequest::ABORTED);
    EXPECT_EQ(currentHost().requestsTo(kThingsRoute).size(), 1u);
    EXPECT_EQ(tokenRequests(), tokensBefore);

    // Held by the server longer than the test waits.
    login = std::make_shared<TQLogin>(3, kUser);
    currentHost().clearRequests();
    currentHost().script("GET", kThingsRoute, HttpReply::json(200, "{}").after(3 * kWaitLimit));
    std::future<int> held = std::async(std::launch::async, [this, login] {
        TQRestCall call(*manager, "GET", {"things"});
        return call.belongsTo(login).run().status;
    });
    ASSERT_TRUE(currentHost().waitForRequests(1));
    login->end();
    ASSERT_EQ(held.wait_for(kWaitLimit), std::future_status::ready);
    EXPECT_EQ(held.get(), TQHttpRequest::ABORTED);
    EXPECT_EQ(currentHost().requestsTo(kThingsRoute).size(), 1u);
}

}  // namespace
}  // namespace quorlin::test
