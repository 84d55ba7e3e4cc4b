/*
 * Tests account creation over REST with createAccount against local HTTP servers. One table test
 * walks server replies and injected curl codes, and counts which REST host received the POST. A
 * second test covers refused names and a server list whose serving value blocks creation. Each
 * case reshuffles the server list and reads back which host is current. It scripts replies or
 * injects transfer codes for that one call only, then clears the injection. The fixture's session
 * is never logged in, and the last check confirms it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SessionTestSupport.h"
#include "client/TQAccountRest.h"

namespace quorlin::test {
namespace {

// The route as the servers register it. In the plain success case the request arrives with the
// placeholders filled, as "/org/app/users".
constexpr const char* kUsersRoute = "/{org}/{app}/users";

// Account creation over REST. A session stands by, never logged in: the
// call needs neither a login nor a connection.
class AccountRestTest : public SessionTest {};

TEST_F(AccountRestTest, CreateAccountTable) {
    LocalHttpServer other;
    // Both servers are listed as REST hosts, so a retry after a host failure has a second host to
    // go to; the list is fetched once, before all the cases.
    server.setServerList(listWithRest({&server, &other}, server));
    ASSERT_EQ(dns().getDnsListFromServer()->mErrorCode, 0);
    // Both hosts answer 200 by default, so a request that reaches either one succeeds unless the
    // case scripts another reply.
    for (LocalHttpServer* host : {&server, &other})
        host->route("POST", kUsersRoute, [](const RecordedRequest&) { return HttpReply::json(200, R"({"entities":[]})"); });
    // inject is the curl code forced on the next `injected` transfers; onCurrent and onNext count
    // the POSTs that reached the current and the other REST host. Example: "host failure, then the
    // next host" injects one resolve failure, so the first try reaches no server and the retry
    // lands on the next host, giving 0 and 1.
    struct Case {
        const char* name;
        std::vector<HttpReply> replies;  // on the current REST host
        CURLcode inject;
        int injected;
        int code;
        std::size_t onCurrent;
        std::size_t onNext;
    };
    const CURLcode none = CURLE_OK;
    const std::vector<Case> cases = {
        {"created", {}, none, 0, 0, 1, 0},
        {"name taken", {HttpReply::json(400, R"({"error":"duplicate_unique_property_exists"})")}, none, 0, 203, 1, 0},
        {"illegal argument", {HttpReply::json(400, R"({"error":"illegal_argument"})")}, none, 0, 205, 1, 0},
        {"other refusal", {HttpReply::json(401, R"({"error":"unauthorized"})")}, none, 0, 208, 1, 0},
        {"error not a string", {HttpReply::json(400, R"({"error":5})")}, none, 0, 208, 1, 0},
        {"not JSON", {HttpReply::bytes(500, "oops")}, none, 0, 208, 1, 0},
        {"host failure twice", {}, CURLE_COULDNT_RESOLVE_HOST, 2, 300, 0, 0},
        {"host failure, then the next host", {}, CURLE_COULDNT_RESOLVE_HOST, 1, 0, 0, 1},
        {"try again, same host", {}, CURLE_AGAIN, 1, 0, 1, 0},
        {"try again twice", {}, CURLE_AGAIN, 2, 300, 0, 0},
        {"connect failure: no second try", {}, CURLE_COULDNT_CONNECT, 1, 300, 0, 0},
        {"time-out: no second try", {}, CURLE_OPERATION_TIMEDOUT, 1, 300, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reshuffle can change the current host between cases, so the current host is looked
        // up and matched by port rather than assumed.
        dns().randomServers();
        TQDNSManager::Host host;
        dns().getHost(TQDNSManager::REST, host);
        LocalHttpServer& current = host.port == server.port() ? server : other;
        LocalHttpServer& next = &current == &server ? other : server;
        // Cleared so the counts below cover this case only.
        server.clearRequests();
        other.clearRequests();
        // Scripted replies go to the current host only, the one the first try reaches.
        for (const HttpReply& reply : c.replies) current.script("POST", kUsersRoute, reply);
        if (c.injected > 0) curl::testing::injectCode(c.inject, c.injected);
        // The padded, capitalised name is what the success case checks arrives as "alice".
        const auto result = createAccount(*manager, " Alice ", kPassword);
        // Cleared right after the call so no forced code spills into the next case.
        curl::testing::clearInjectedCode();
        EXPECT_EQ(result->mErrorCode, c.code);
        if (c.code == 300) {
            EXPECT_FALSE(result->mDescription.empty()) << "the transfer's own text";
        }
        EXPECT_EQ(current.requestsTo(kUsersRoute).size(), c.onCurrent);
        EXPECT_EQ(next.requestsTo(kUsersRoute).size(), c.onNext);
        // Only the plain success case, with no scripted reply and no injection, checks the body
        // that was sent.
        if (c.code == 0 && c.replies.empty() && c.injected == 0) {
            const auto sent = current.requestsTo(kUsersRoute);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].target, "/org/app/users");
            EXPECT_EQ(sent[0].jsonField("username"), "alice") << "lower-cased and trimmed";
            EXPECT_EQ(sent[0].jsonField("password"), kPassword);
        }
        // With two resolve failures, the moved REST index shows the second try went to another
        // host.
        if (c.injected == 2 && c.inject == CURLE_COULDNT_RESOLVE_HOST) {
            EXPECT_NE(dns().currentIndex(TQDNSManager::REST), 0u) << "the second try went to the next host";
        }
    }
    EXPECT_FALSE(session->isLoggedIn()) << "no login needed";
}

TEST_F(AccountRestTest, CreateAccountRefusesBadNamesAndDisabledServing) {
    // A name with a blank and an empty name both give 101.
    EXPECT_EQ(createAccount(*manager, "a b", kPassword)->mErrorCode, 101);
    EXPECT_EQ(createAccount(*manager, "", kPassword)->mErrorCode, 101);
    // The list is fetched again so its serving value is in force; creation then gives 305 before
    // any request reaches the server.
    server.setServerList(listWithIm({sync.port()}).serving(std::string("2")));
    ASSERT_EQ(dns().getDnsListFromServer()->mErrorCode, 0);
    server.clearRequests();
    EXPECT_EQ(createAccount(*manager, "bob", kPassword)->mErrorCode, 305);
    EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace quorlin::test
