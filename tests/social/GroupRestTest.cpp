/*
 * Tests how the group service reads group and chatroom details and group ban lists over REST,
 * checking the request each read sends, the state it leaves on the object and the integer code it
 * returns. Two local HTTP hosts carry identical fixtures, so a read gives the same result
 * whichever host DNS currently names. The fixture clears both hosts' recorded requests after
 * setup, so each test counts only its own traffic. Tests script replies on the current host and
 * inject curl error codes to fake transport failures, then sum requests over both hosts because a
 * failover can move a read to the other one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TQChatroom.h"
#include "TQGroup.h"
#include "client/RestTestSupport.h"
#include "fixtures/LocalHttpGroups.h"
#include "social/TQGroupService.h"
#include "store/TQChatroomPrivate.h"
#include "store/TQGroupPrivate.h"

namespace quorlin::test {
namespace {

using Names = std::vector<std::string>;

// Token route pattern; counting matches on both hosts shows how many times a test renewed the
// token.
constexpr const char* kTokenRoute = "/{org}/{app}/token";

// The group reads against two REST hosts, `server` (also the resolver) and
// `other`, each serving the same groups; the token is fetched up front.
class GroupRestTest : public RestTest {
protected:
    void SetUp() override {
        RestTest::SetUp();
        // The DNS list must be fetched without error here, or later reads would have no REST host
        // to resolve.
        server.setServerList(listWithRest({&server, &other}, server));
        ASSERT_EQ(dns().getDnsListFromServer()->mErrorCode, 0);
        // Both hosts get the same group, room and bans, so a failover never changes the outcome;
        // the empty ban name is kept on purpose, since the ban tests expect it to survive parsing.
        for (GroupRoutes* routes : {&routes, &otherRoutes}) {
            routes->putGroup(details("g1"));
            routes->putChatroom(details("r1"));
            routes->putBans("g1", {"mallory", "", "trudy"});
        }
        ASSERT_FALSE(manager->getToken(false).empty());
        // Clearing after the token fetch makes each test's request counts start at zero.
        server.clearRequests();
        other.clearRequests();
    }

    // Fixture values chosen to map to visible state: isPublic with membersOnly gives
    // PUBLIC_JOIN_APPROVAL, shielded gives a message block, and the members hold the owner and an
    // empty name so the tests can check which are dropped.
    static GroupDetails details(const std::string& id) {
        GroupDetails d;
        d.id = id;
        d.name = "name " + id;
        d.description = "about " + id;
        d.owner = "alice";
        d.isPublic = true;
        d.membersOnly = true;
        d.maxUsers = 300;
        d.affiliationsCount = 3;
        d.shielded = true;
        d.members = {"alice", "bob", "", "carol"};
        return d;
    }

    // The local server behind the current REST host.
    LocalHttpServer& currentHost() {
        // The DNS host record is matched by port, since that is what tells the two local servers
        // apart.
        TQDNSManager::Host host;
        dns().getHost(TQDNSManager::REST, host);
        return host.port == server.port() ? server : other;
    }
    LocalHttpServer& otherHost() { return &currentHost() == &server ? other : server; }
    // Summed over both servers because a retry or failover may send a request to either.
    std::size_t requestsTo(const char* pattern) {
        return server.requestsTo(pattern).size() + other.requestsTo(pattern).size();
    }
    std::size_t tokenRequests() { return requestsTo(kTokenRoute); }

    LocalHttpServer other;
    GroupRoutes routes{server};
    GroupRoutes otherRoutes{other};
    // The group and room start unread: an empty subject and null members, which the failure cases
    // rely on to prove nothing changed.
    std::shared_ptr<TQGroup> group = TQGroupPrivate::makeGroup("g1");
    TQGroupService& data = TQGroupService::of(*group);
    std::shared_ptr<TQChatroom> room = TQChatroomPrivate::makeChatroom("r1");
    TQGroupService& roomData = TQGroupService::of(*room);
};

TEST_F(GroupRestTest, DetailsFillTheGroupAndItsMembersWithoutTheOwner) {
    ASSERT_EQ(data.fetchGroupSpecification(manager, true, nullptr), 0);
    EXPECT_EQ(group->groupSubject(), "name g1");
    EXPECT_EQ(group->groupDescription(), "about g1");
    EXPECT_EQ(group->groupOwner(), "alice");
    EXPECT_EQ(group->groupMembersCount(), 3);
    EXPECT_TRUE(group->isMessageBlocked());
    ASSERT_NE(group->groupSetting(), nullptr);
    EXPECT_EQ(group->groupSetting()->style(), TQGroupSetting::PUBLIC_JOIN_APPROVAL);
    EXPECT_EQ(group->groupSetting()->maxUserCount(), 300);
    ASSERT_NE(group->groupMembers(), nullptr);
    // The owner alice and the empty name are dropped, yet the member count is 3 because it comes
    // from affiliationsCount, not from the list size.
    EXPECT_EQ(*group->groupMembers(), (Names{"bob", "carol"}));

    const RecordedRequest request = currentHost().requestsTo(GroupRoutes::kGroup).at(0);
    EXPECT_EQ(request.method, "GET");
    // needmembers=true is added only when members are asked for; the second read below omits it.
    EXPECT_EQ(request.target, "/org/app/chatgroups/g1?version=v2&needmembers=true");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + manager->getToken(false));
    EXPECT_EQ(request.body, "");

    // Without members the list stays as it was.
    ASSERT_EQ(data.fetchGroupSpecification(manager, false, nullptr), 0);
    // Two reads in total, one per fetch, with no extra requests.
    EXPECT_EQ(requestsTo(GroupRoutes::kGroup), 2u);
    EXPECT_EQ(currentHost().requestsTo(GroupRoutes::kGroup).back().target, "/org/app/chatgroups/g1?version=v2");
    EXPECT_EQ(*group->groupMembers(), (Names{"bob", "carol"}));
}

TEST_F(GroupRestTest, ARoomReadsItsOwnPathAndKeepsTheOwner) {
    ASSERT_EQ(roomData.fetchGroupSpecification(manager, true, nullptr), 0);
    // Unlike a group, a room keeps its owner in the member list, while the empty name is still
    // dropped.
    EXPECT_EQ(room->chatroomMembers(), (Names{"alice", "bob", "carol"}));
    EXPECT_EQ(room->chatroomMemberMaxCount(), 300);
    EXPECT_EQ(room->chatroomSubject(), "name r1");
    EXPECT_EQ(currentHost().requestsTo(GroupRoutes::kChatroom).at(0).target,
              "/org/app/chatrooms/r1?version=v2&needmembers=true");
}

TEST_F(GroupRestTest, DetailsRepliesMapToCodes) {
    struct Case {
        const char* what;
        HttpReply reply;
        int code;
    };
    // Unusable bodies and refusals give 303, illegal_argument and 404 give 600; a 200 for another
    // group id gives 0 but leaves the group untouched.
    const std::vector<Case> cases = {
        {"empty data", HttpReply::json(200, R"({"data":[]})"), 303},
        {"no data", HttpReply::json(200, R"({"entities":[]})"), 303},
        {"data not an array", HttpReply::json(200, R"({"data":{"groupid":"g1"}})"), 303},
        {"not JSON", HttpReply::json(200, "<html>"), 303},
        {"illegal argument", HttpReply::json(400, R"({"error":"illegal_argument"})"), 600},
        {"other refusal", HttpReply::json(400, R"({"error":"bad"})"), 303},
        {"not found", HttpReply::json(404, R"({"error":"resource_not_found"})"), 600},
        {"unavailable", HttpReply::json(503, "{}"), 303},
        {"another group", HttpReply::json(200, R"({"data":[{"groupid":"g2","groupname":"x","member":[]}]})"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The scripted reply goes to whichever host is current, because these failures do not move
        // the read to the other host.
        currentHost().script("GET", GroupRoutes::kGroup, c.reply);
        EXPECT_EQ(data.fetchGroupSpecification(manager, true, nullptr), c.code);
        EXPECT_EQ(group->groupSubject(), "") << "nothing changed";
        EXPECT_EQ(group->groupMembers(), nullptr);
    }
    // The same codes for a room: a room the service does not know is 600.
    currentHost().script("GET", GroupRoutes::kChatroom, HttpReply::json(404, "{}"));
    EXPECT_EQ(roomData.fetchGroupSpecification(manager, false, nullptr), 600);
    const auto unknown = TQGroupPrivate::makeGroup("nobody");
    // No fixture exists for this id, so the host's not-found reply becomes 600.
    EXPECT_EQ(TQGroupService::of(*unknown).fetchGroupSpecification(manager, false, nullptr), 600);
}

TEST_F(GroupRestTest, DetailsWithoutAMemberArrayMakeTheMembersUnknown) {
    // A prior list is set so the test shows that a non-array member field clears it to null
    // instead of keeping it.
    data.group().setGroupMembers(std::make_unique<Names>(Names{"old"}));
    currentHost().script("GET", GroupRoutes::kGroup,
                         HttpReply::json(200, R"({"data":[{"groupid":"g1","member":"bob"}]})"));
    ASSERT_EQ(data.fetchGroupSpecification(manager, true, nullptr), 0);
    EXPECT_EQ(group->groupMembers(), nullptr);
    currentHost().script("GET", GroupRoutes::kGroup,
                         HttpReply::json(200, R"({"data":[{"groupid":"g1","member":[{"name":"x"},7,"dave"]}]})"));
    ASSERT_EQ(data.fetchGroupSpecification(manager, true, nullptr), 0);
    // Entries that are not strings, the object and the 7, are skipped, leaving only dave.
    EXPECT_EQ(*group->groupMembers(), Names{"dave"});
}

TEST_F(GroupRestTest, ARefusedTokenIsRenewedOnce) {
    const std::size_t before = tokenRequests();
    // One 401 leads to one token renewal and a second request carrying the new token, which
    // succeeds with 0.
    currentHost().script("GET", GroupRoutes::kGroup, HttpReply::json(401, "{}"));
    EXPECT_EQ(data.fetchGroupSpecification(manager, false, nullptr), 0);
    EXPECT_EQ(tokenRequests(), before + 1);
    EXPECT_EQ(requestsTo(GroupRoutes::kGroup), 2u);
    EXPECT_EQ(currentHost().requestsTo(GroupRoutes::kGroup).back().header("Authorization"),
              "Bearer " + manager->getToken(false));

    // Two 401s in a row: the token is renewed once, the retry is refused again, and the read gives
    // 202; bans behave the same, so three renewals in total.
    for (int i = 0; i < 2; ++i) currentHost().script("GET", GroupRoutes::kGroup, HttpReply::json(401, "{}"));
    EXPECT_EQ(data.fetchGroupSpecification(manager, false, nullptr), 202);
    for (int i = 0; i < 2; ++i) currentHost().script("GET", GroupRoutes::kGroupBans, HttpReply::json(401, "{}"));
    EXPECT_EQ(data.fetchGroupBans(manager, nullptr), 202);
    EXPECT_EQ(tokenRequests(), before + 3);
}

// Ids come from applications and the service: each is one path segment.
TEST_F(GroupRestTest, TheIdIsOneEncodedPathSegment) {
    // Both hosts need the odd id, since either may serve the read.
    routes.putGroup(details("a/b?c"));
    otherRoutes.putGroup(details("a/b?c"));
    const auto odd = TQGroupPrivate::makeGroup("a/b?c");
    ASSERT_EQ(TQGroupService::of(*odd).fetchGroupSpecification(manager, false, nullptr), 0);
    EXPECT_EQ(odd->groupSubject(), "name a/b?c");
    // The slash and question mark are percent-encoded so the id stays a single segment.
    EXPECT_EQ(currentHost().requestsTo(GroupRoutes::kGroup).at(0).target, "/org/app/chatgroups/a%2Fb%3Fc?version=v2");
    // No bans were put for this id, so the bans read gives 600 while its target still shows the
    // encoding.
    EXPECT_EQ(TQGroupService::of(*odd).fetchGroupBans(manager, nullptr), 600);
    EXPECT_EQ(currentHost().requestsTo(GroupRoutes::kGroupBans).at(0).target,
              "/org/app/chatgroups/a%2Fb%3Fc/blocks/users");
    const auto oddRoom = TQChatroomPrivate::makeChatroom("a/b?c");
    // The result is ignored; only the encoded room target is checked.
    TQGroupService::of(*oddRoom).fetchGroupSpecification(manager, true, nullptr);
    EXPECT_EQ(currentHost().requestsTo(GroupRoutes::kChatroom).at(0).target,
              "/org/app/chatrooms/a%2Fb%3Fc?version=v2&needmembers=true");
}

TEST_F(GroupRestTest, BansReplaceTheListKeepingEmptyNames) {
    // The pointer handed out before the fetch stays valid, because the list is filled in place
    // rather than replaced.
    const Names* handedOut = nullptr;
    data.group().setGroupBans(std::make_unique<Names>(Names{"old"}));
    handedOut = group->groupBans();
    ASSERT_EQ(data.fetchGroupBans(manager, nullptr), 0);
    EXPECT_EQ(group->groupBans(), handedOut);
    EXPECT_EQ(*handedOut, (Names{"mallory", "", "trudy"}));
    const RecordedRequest request = currentHost().requestsTo(GroupRoutes::kGroupBans).at(0);
    EXPECT_EQ(request.target, "/org/app/chatgroups/g1/blocks/users");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + manager->getToken(false));

    // Non-string entries such as 3 and null are dropped, whereas empty strings in the first reply
    // were kept.
    currentHost().script("GET", GroupRoutes::kGroupBans, HttpReply::json(200, R"({"data":["x",3,null,"y"]})"));
    ASSERT_EQ(data.fetchGroupBans(manager, nullptr), 0);
    EXPECT_EQ(*handedOut, (Names{"x", "y"}));
    currentHost().script("GET", GroupRoutes::kGroupBans, HttpReply::json(200, R"({"data":[]})"));
    ASSERT_EQ(data.fetchGroupBans(manager, nullptr), 0);
    // An empty array empties the existing list; it does not set it to null.
    EXPECT_TRUE(handedOut->empty());
}

TEST_F(GroupRestTest, BansRepliesMapToCodes) {
    struct Case {
        const char* what;
        HttpReply reply;
        int code;
    };
    // Bans differ from details here: 503 gives 302 instead of 303, and a 500 gives 303.
    const std::vector<Case> cases = {
        {"unavailable", HttpReply::json(503, "{}"), 302},
        {"not found", HttpReply::json(404, "{}"), 600},
        {"illegal argument", HttpReply::json(400, R"({"error":"illegal_argument"})"), 600},
        {"other refusal", HttpReply::json(400, R"({"error":"bad"})"), 303},
        {"data not an array", HttpReply::json(200, R"({"data":"x"})"), 303},
        {"not JSON", HttpReply::json(200, "["), 303},
        {"server error", HttpReply::json(500, "{}"), 303},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing per case makes the single-request check cover only this case.
        server.clearRequests();
        other.clearRequests();
        currentHost().script("GET", GroupRoutes::kGroupBans, c.reply);
        EXPECT_EQ(data.fetchGroupBans(manager, nullptr), c.code);
        EXPECT_EQ(requestsTo(GroupRoutes::kGroupBans), 1u) << "no retry";
        // Any failure leaves the bans null, since the fixture never set them.
        EXPECT_EQ(group->groupBans(), nullptr);
    }
    // A connection failure gives 300 without reaching a host.
    curl::testing::injectCode(CURLE_COULDNT_CONNECT, 1);
    EXPECT_EQ(data.fetchGroupBans(manager, nullptr), 300);
}

// One retry for a host that cannot be reached (on the next host) and for a
// try-again (on the same address); a second failure gives 300. The details
// read does not retry them.
TEST_F(GroupRestTest, BansRetryOnceWhenTheHostFails) {
    // One resolve failure moves the read to the next host, where it succeeds.
    curl::testing::injectCode(CURLE_COULDNT_RESOLVE_HOST, 1);
    LocalHttpServer* before = &currentHost();
    EXPECT_EQ(data.fetchGroupBans(manager, nullptr), 0);
    // The failed transfer never reached a server, so only the retried request is recorded.
    EXPECT_EQ(requestsTo(GroupRoutes::kGroupBans), 1u);
    EXPECT_EQ(currentHost().requestsTo(GroupRoutes::kGroupBans).size(), 1u) << "sent to the host named next";
    EXPECT_NE(&currentHost(), before);
    EXPECT_EQ(*group->groupBans(), (Names{"mallory", "", "trudy"}));

    server.clearRequests();
    other.clearRequests();
    before = &currentHost();
    // A try-again retries on the same host instead of switching.
    curl::testing::injectCode(CURLE_AGAIN, 1);
    EXPECT_EQ(data.fetchGroupBans(manager, nullptr), 0);
    EXPECT_EQ(before->requestsTo(GroupRoutes::kGroupBans).size(), 1u);
    EXPECT_EQ(requestsTo(GroupRoutes::kGroupBans), 1u);

    // Every transfer failing (the next host may need the list read again).
    curl::testing::injectCode(CURLE_COULDNT_RESOLVE_HOST, 100);
    // With 100 injected failures the single retry also fails, giving 300.
    EXPECT_EQ(data.fetchGroupBans(manager, nullptr), 300);
    curl::testing::injectCode(CURLE_AGAIN, 100);
    EXPECT_EQ(data.fetchGroupBans(manager, nullptr), 300);
    curl::testing::injectCode(CURLE_COULDNT_RESOLVE_HOST, 1);
    // The details read does not retry: a resolve failure or a try-again gives 303 and a connection
    // failure gives 300, and none of these requests reach a server.
    EXPECT_EQ(data.fetchGroupSpecification(manager, false, nullptr), 303);
    curl::testing::injectCode(CURLE_AGAIN, 1);
    EXPECT_EQ(data.fetchGroupSpecification(manager, false, nullptr), 303);
    curl::testing::injectCode(CURLE_COULDNT_CONNECT, 1);
    EXPECT_EQ(data.fetchGroupSpecification(manager, false, nullptr), 300);
    EXPECT_EQ(requestsTo(GroupRoutes::kGroup), 0u);
}

}  // namespace
}  // namespace quorlin::test
