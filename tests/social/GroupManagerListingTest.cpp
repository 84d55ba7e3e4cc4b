#include <gtest/gtest.h>

#include <curl/curl.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/http/CurlTestSeam.h"
#include "social/GroupManagerTestSupport.h"

namespace quorlin::test {
namespace {

class GroupManagerListingTest : public GroupManagerTest {
protected:
    // fetchAllMyGroups with meanwhile run while its request waits at the
    // service, then answered with reply: the code and the groups returned.
    std::pair<int, std::size_t> listingAcross(const std::string& reply, const std::function<void()>& meanwhile) {
        auto arrived = std::make_shared<Signal>();
        auto release = std::make_shared<Signal>();
        http().route("GET", GroupRoutes::kJoinedGroups, [arrived, release, reply](const RecordedRequest&) {
            arrived->notify();
            release->wait();
            return HttpReply::json(200, reply);
        });
        auto listing = std::async(std::launch::async, [this] {
            TQError error;
            const auto listed = groups().fetchAllMyGroups(error);
            return std::make_pair(error.mErrorCode, listed.size());
        });
        EXPECT_TRUE(arrived->wait());
        meanwhile();
        release->notify();
        if (listing.wait_for(kWaitLimit) != std::future_status::ready) {
            ADD_FAILURE() << "the listing never ended";
            return {-1, 0};
        }
        return listing.get();
    }
};

std::vector<std::string> idsOf(const std::vector<std::shared_ptr<TQGroup>>& groups) {
    std::vector<std::string> ids;
    for (const auto& group : groups) ids.push_back(group->groupId());
    return ids;
}

std::vector<std::string> storedIds(UserStack& user) {
    TQMap<std::string, std::weak_ptr<TQGroup>> objects;
    return idsOf(user.database().loadAllGroups(objects));
}

// A successful listing replaces the user's groups, in memory and in the
// table; a group no longer listed loses its row, its conversation row and
// its conversation (messages kept); elements without "groupid" are skipped;
// one list update is posted.
TEST_F(GroupManagerListingTest, ListingReplacesTheGroupsAndDropsTheUnlisted) {
    alice->configs().setDeleteMessageAsExitGroup(true);
    mine("g1", "olga");
    mine("g2", "olga");
    ASSERT_TRUE(alice->chat().getConversation("g2", TQConversation::GROUPCHAT, true));
    const std::string g1 = GroupRoutes::detailsJson(describe("g1", "olga"), false);
    const std::string g3 = GroupRoutes::detailsJson(describe("g3", "Alice", TQGroupSetting::PUBLIC_JOIN_OPEN), false);
    // The elements of the two details bodies, between "[" and "]".
    const auto element = [](const std::string& body) {
        return body.substr(body.find('[') + 1, body.rfind(']') - body.find('[') - 1);
    };
    http().script("GET", GroupRoutes::kJoinedGroups,
                  HttpReply::json(200, GroupRoutes::listingJson({element(g1), "{\"groupname\":\"no id\"}",
                                                                 "{\"groupid\":\"\"}", element(g3)})));
    settle();

    TQError error(TQError::GENERAL_ERROR);
    const auto listed = groups().fetchAllMyGroups(error);
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_EQ(idsOf(listed), (Names{"g1", "g3"}));
    TQError all;
    EXPECT_EQ(idsOf(groups().allMyGroups(all)), (Names{"g1", "g3"}));
    EXPECT_EQ(storedIds(*alice), (Names{"g1", "g3"}));
    EXPECT_EQ(listed[1]->groupOwner(), "Alice");
    ASSERT_NE(listed[1]->groupSetting(), nullptr);
    EXPECT_EQ(listed[1]->groupSetting()->style(), TQGroupSetting::PUBLIC_JOIN_OPEN);
    EXPECT_EQ(alice->chat().getConversation("g2", TQConversation::GROUPCHAT, false), nullptr);
    ASSERT_TRUE(alice->flushCallbacks());
    EXPECT_EQ(listener.texts(), Names{"update g1,g3"});

    const auto request = http().requestsTo(GroupRoutes::kJoinedGroups).at(0);
    EXPECT_EQ(request.target, "/org/app/users/alice/joined_chatgroups?detail=true");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + alice->config().getToken(false));
}

// The failures of the joined-groups listing: each leaves the groups as they
// were. Refused tokens are refreshed once.
TEST_F(GroupManagerListingTest, ListingFailuresGiveTheirCodesAndChangeNothing) {
    mine("g1", "olga");
    struct Case {
        const char* name;
        std::vector<HttpReply> replies;
        int code;
        std::size_t requests;
        std::size_t newTokens;
    };
    const std::vector<Case> cases = {
        {"not found", {HttpReply::json(404, "{}")}, 204, 1, 0},
        {"refused twice", {HttpReply::json(401, "{}"), HttpReply::json(401, "{}")}, 202, 2, 1},
        {"refused once", {HttpReply::json(401, "{}"), HttpReply::json(200, "{\"data\":[]}")}, 0, 2, 1},
        {"server error", {HttpReply::json(500, "{}")}, 303, 1, 0},
        {"not json", {HttpReply::json(200, "{\"data\":")}, 303, 1, 0},
        {"no data", {HttpReply::json(200, "{\"entities\":[]}")}, 303, 1, 0},
        {"data not an array", {HttpReply::json(200, "{\"data\":{}}")}, 303, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mine("g1", "olga");
        settle();
        http().clearRequests();
        const std::size_t tokens = http().issuedTokens().size();
        for (const HttpReply& reply : c.replies) http().script("GET", GroupRoutes::kJoinedGroups, reply);
        TQError error;
        const auto listed = groups().fetchAllMyGroups(error);
        EXPECT_EQ(error.mErrorCode, c.code);
        EXPECT_TRUE(listed.empty());
        EXPECT_EQ(http().requestsTo(GroupRoutes::kJoinedGroups).size(), c.requests);
        EXPECT_EQ(http().issuedTokens().size() - tokens, c.newTokens);
        TQError all;
        EXPECT_EQ(idsOf(groups().allMyGroups(all)), c.code == 0 ? Names{} : Names{"g1"});
        ASSERT_TRUE(alice->flushCallbacks());
        EXPECT_EQ(listener.texts().size(), c.code == 0 ? 1u : 0u);
    }
}

// Failures to reach a host: one retry (for an unreachable host on the next
// one), then 300 with the transfer's own text; the groups stay.
TEST_F(GroupManagerListingTest, UnreachableHostsAreRetriedOnce) {
    mine("g1", "olga");
    struct Case {
        const char* name;
        CURLcode inject;
        int transfers;
        int code;
    };
    const std::vector<Case> cases = {
        // Every transfer fails: the server list cannot name a next host.
        {"unreachable, no next host", CURLE_COULDNT_RESOLVE_HOST, 10, 300},
        {"try again twice", CURLE_AGAIN, 2, 300},
        {"connect failure: no retry", CURLE_COULDNT_CONNECT, 1, 300},
        {"other failure", CURLE_OPERATION_TIMEDOUT, 1, 303},
        {"unreachable, then the next host", CURLE_COULDNT_RESOLVE_HOST, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http().clearRequests();
        curl::testing::injectCode(c.inject, c.transfers);
        TQError error;
        groups().fetchAllMyGroups(error);
        curl::testing::clearInjectedCode();
        EXPECT_EQ(error.mErrorCode, c.code);
        if (c.code != 0) {
            EXPECT_FALSE(error.mDescription.empty());
            EXPECT_TRUE(http().requestsTo(GroupRoutes::kJoinedGroups).empty());
            TQError all;
            EXPECT_EQ(idsOf(groups().allMyGroups(all)), Names{"g1"});
        } else {
            EXPECT_EQ(http().requestsTo(GroupRoutes::kJoinedGroups).size(), 1u);
        }
    }
}

// Logged out: 201; no network: 300 and the local groups.
TEST_F(GroupManagerListingTest, ListingNeedsALoginAndANetwork) {
    mine("g1", "olga");
    alice->session().connection().onNetworkChanged(0);
    ASSERT_TRUE(alice->settleConnection());
    TQError offline;
    EXPECT_EQ(idsOf(groups().fetchAllMyGroups(offline)), Names{"g1"});
    EXPECT_EQ(offline.mErrorCode, 300);
    TQError offlinePublic;
    EXPECT_TRUE(groups().fetchPublicGroupsWithCursor("", 10, offlinePublic).result().empty());
    EXPECT_EQ(offlinePublic.mErrorCode, 300);
    alice->logout();
    for (int pageSize : {0, 10}) {
        TQError error;
        EXPECT_TRUE(groups().fetchPublicGroupsWithCursor("c", pageSize, error).result().empty());
        EXPECT_EQ(error.mErrorCode, 201);
    }
    TQError error;
    EXPECT_TRUE(groups().fetchAllMyGroups(error).empty());
    EXPECT_EQ(error.mErrorCode, 201);
    TQError all;
    EXPECT_TRUE(groups().allMyGroups(all).empty());
    EXPECT_EQ(all.mErrorCode, 201);
    EXPECT_TRUE(http().requestsTo(GroupRoutes::kJoinedGroups).empty());
}

// A logout and another user's login while the request runs: 201, nothing.
TEST_F(GroupManagerListingTest, UserChangedDuringTheListingGives201) {
    const std::string details = GroupRoutes::detailsJson(describe("g1", "olga"), false);
    const std::string element = details.substr(details.find('[') + 1, details.rfind(']') - details.find('[') - 1);
    const auto [code, count] = listingAcross(GroupRoutes::listingJson({element}), [this] {
        alice->logout();
        ASSERT_EQ(alice->login("carol", "pw-carol"), 0);
    });
    EXPECT_EQ(code, 201);
    EXPECT_EQ(count, 0u);
    TQError error;
    EXPECT_TRUE(groups().allMyGroups(error).empty());
    EXPECT_TRUE(storedIds(*alice).empty());
}

// The user name travels as one path segment, whatever it holds.
TEST_F(GroupManagerListingTest, UserNameIsOnePathSegment) {
    alice->config().setLoginInfo("a/b c?d", "pw");
    TQError error;
    groups().fetchAllMyGroups(error);
    const auto sent = http().requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().target, "/org/app/users/a%2Fb%20c%3Fd/joined_chatgroups?detail=true");
}

// Public groups: the query, the groups and the next page's cursor.
TEST_F(GroupManagerListingTest, PublicGroupsPageByCursor) {
    describe("p1", "olga", TQGroupSetting::PUBLIC_JOIN_OPEN);
    describe("p2", "olga", TQGroupSetting::PUBLIC_JOIN_APPROVAL);
    describe("p3", "olga", TQGroupSetting::PUBLIC_JOIN_OPEN);
    describe("private", "olga");
    struct Case {
        std::string cursor;
        int pageSize;
        std::string target;
        Names ids;
        std::string next;
    };
    const std::vector<Case> cases = {
        {"", 0, "/org/app/publicchatgroups", {"p1", "p2", "p3"}, ""},
        {"2", 0, "/org/app/publicchatgroups", {"p1", "p2", "p3"}, ""},
        {"", 2, "/org/app/publicchatgroups?limit=2", {"p1", "p2"}, "2"},
        {"2", 2, "/org/app/publicchatgroups?limit=2&cursor=2", {"p3"}, ""},
        {"a&b", 20, "/org/app/publicchatgroups?limit=20&cursor=a%26b", {"p1", "p2", "p3"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        http().clearRequests();
        TQError error(TQError::GENERAL_ERROR);
        const TQCursorResult page = groups().fetchPublicGroupsWithCursor(c.cursor, c.pageSize, error);
        EXPECT_EQ(error.mErrorCode, 0);
        Names ids;
        for (const auto& object : page.result()) ids.push_back(std::dynamic_pointer_cast<TQGroup>(object)->groupId());
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(page.nextPageCursor(), c.next);
        ASSERT_EQ(http().requestsTo(GroupRoutes::kPublicGroups).size(), 1u);
        EXPECT_EQ(http().requestsTo(GroupRoutes::kPublicGroups)[0].target, c.target);
    }
    // Public groups carry their name only and are not the user's.
    TQError error;
    const auto page = groups().fetchPublicGroupsWithCursor("", 0, error);
    const auto first = std::dynamic_pointer_cast<TQGroup>(page.result().at(0));
    EXPECT_EQ(first->groupSubject(), "name of p1");
    EXPECT_EQ(first->groupSetting(), nullptr);
    EXPECT_EQ(groups().myGroupById("p1"), nullptr);
    // The reply's cursor comes back as it stands.
    http().script("GET", GroupRoutes::kPublicGroups, HttpReply::json(200, "{\"data\":[],\"cursor\":\"x&y=z\"}"));
    EXPECT_EQ(groups().fetchPublicGroupsWithCursor("", 5, error).nextPageCursor(), "x&y=z");
    http().script("GET", GroupRoutes::kPublicGroups, HttpReply::json(200, "{\"cursor\":\"x\"}"));
    EXPECT_TRUE(groups().fetchPublicGroupsWithCursor("", 5, error).result().empty());
    EXPECT_EQ(error.mErrorCode, 303);
}

// A listing that names a group twice gives its object once, where it first
// stands; the repeat is skipped.
TEST_F(GroupManagerListingTest, RepeatedIdsGiveOneObjectOnce) {
    const std::string twice = GroupRoutes::listingJson(
        {"{\"groupid\":\"g1\",\"groupname\":\"first\"}", "{\"groupid\":\"g2\",\"groupname\":\"other\"}",
         "{\"groupid\":\"g1\",\"groupname\":\"repeat\"}"});
    http().script("GET", GroupRoutes::kJoinedGroups, HttpReply::json(200, twice));
    TQError error(TQError::GENERAL_ERROR);
    const auto listed = groups().fetchAllMyGroups(error);
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_EQ(idsOf(listed), (Names{"g1", "g2"}));
    EXPECT_EQ(listed.at(0)->groupSubject(), "first");
    EXPECT_EQ(storedIds(*alice), (Names{"g1", "g2"}));

    http().script("GET", GroupRoutes::kPublicGroups, HttpReply::json(200, twice));
    const TQCursorResult page = groups().fetchPublicGroupsWithCursor("", 0, error);
    EXPECT_EQ(error.mErrorCode, 0);
    Names ids;
    for (const auto& object : page.result()) ids.push_back(std::dynamic_pointer_cast<TQGroup>(object)->groupId());
    EXPECT_EQ(ids, (Names{"g1", "g2"}));
}

// Removing a group that is not the user's removes only its conversation
// (when configured), and tells nobody; every listener hears a change, in
// the order of the set.
TEST_F(GroupManagerListingTest, RemovingAndListenerOrder) {
    alice->configs().setDeleteMessageAsExitGroup(true);
    ASSERT_TRUE(alice->chat().getConversation("gx", TQConversation::GROUPCHAT, true));
    settle();
    groups().removeMyGroup("gx");
    EXPECT_EQ(alice->chat().getConversation("gx", TQConversation::GROUPCHAT, false), nullptr);
    ASSERT_TRUE(alice->flushCallbacks());
    EXPECT_TRUE(listener.texts().empty());

    alice->configs().setDeleteMessageAsExitGroup(false);
    mine("gy", "olga");
    ASSERT_TRUE(alice->chat().getConversation("gy", TQConversation::GROUPCHAT, true));
    groups().removeMyGroup("gy");
    EXPECT_NE(alice->chat().getConversation("gy", TQConversation::GROUPCHAT, false), nullptr);
    ASSERT_TRUE(alice->flushCallbacks());

    std::mutex mutex;
    std::vector<const TQGroupManagerListener*> order;
    struct Ordered : RecordingGroupListener {
        std::function<void(const TQGroupManagerListener*)> hear;
        void onUpdateMyGroupList(const std::vector<std::shared_ptr<TQGroup>>&) override { hear(this); }
    } first, second;
    for (Ordered* each : {&first, &second}) {
        each->hear = [&](const TQGroupManagerListener* who) {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(who);
        };
        groups().addListener(each);
    }
    groups().addListener(&first);
    mine("gz", "olga");
    ASSERT_TRUE(alice->flushCallbacks());
    groups().removeListener(&first);
    groups().removeListener(&second);
    using Pointer = const TQGroupManagerListener*;
    const Pointer low = std::less<Pointer>()(&first, &second) ? &first : &second;
    const Pointer high = low == &first ? &second : &first;
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order, (std::vector<const TQGroupManagerListener*>{low, high})) << "each once, by address";
}

// One object per id while held; ids are case-sensitive.
TEST_F(GroupManagerListingTest, OneObjectPerIdWhileHeld) {
    auto first = groups().groupWithId("g");
    EXPECT_EQ(groups().groupWithId("g"), first);
    EXPECT_NE(groups().groupWithId("G"), first);
    std::weak_ptr<TQGroup> gone = first;
    first.reset();
    EXPECT_TRUE(gone.expired());
    EXPECT_NE(groups().groupWithId("g"), nullptr);
}

// Logout forgets the groups and keeps the listeners; the next login reads
// the database again.
TEST_F(GroupManagerListingTest, LogoutForgetsTheGroupsAndTheNextLoginReadsTheDatabase) {
    mine("g1", "olga");
    auto held = groups().groupWithId("g1");
    alice->logout();
    EXPECT_EQ(groups().myGroupById("g1"), nullptr);
    EXPECT_NE(groups().groupWithId("g1"), held);
    ASSERT_EQ(alice->login(), 0);
    // A row written while the manager held nothing in memory.
    auto row = TQGroupPrivate::makeGroup("g9");
    ASSERT_TRUE(alice->database().saveGroup(row));
    TQError error;
    EXPECT_EQ(idsOf(groups().allMyGroups(error)), (Names{"g1", "g9"}));
    settle();
    mine("g2", "olga");
    EXPECT_TRUE(listener.waitForText("update g1,g2,g9"));
}

// A listing that began before a logout belongs to that login, even when
// the same user is back by the time the reply comes: it neither fills the
// next login's groups nor their table.
TEST_F(GroupManagerListingTest, ListingOverlappingALogoutLeavesNothingForTheNextLogin) {
    const std::string details = GroupRoutes::detailsJson(describe("g1", "olga"), false);
    const std::string element = details.substr(details.find('[') + 1, details.rfind(']') - details.find('[') - 1);
    const auto [code, count] = listingAcross(GroupRoutes::listingJson({element}), [this] {
        alice->logout();
        ASSERT_EQ(alice->login(), 0);
    });
    EXPECT_EQ(code, 201);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(groups().myGroupById("g1"), nullptr);
    TQError error;
    EXPECT_TRUE(groups().allMyGroups(error).empty());
    EXPECT_TRUE(storedIds(*alice).empty());
}

// A read of the user's groups from the store belongs to its login: a logout
// it overlaps waits for it before the groups are forgotten, and nothing it
// read is left for the next login. The read is held on the second row's
// group while the logout runs; a kick that waits for the service on the
// first group ends once the logout has woken the login's waits.
TEST_F(GroupManagerListingTest, StoreReadOverlappingALogoutLeavesNothingForTheNextLogin) {
    // The kick waits 10 s: on a loaded machine the logout still ends it first.
    quorlin::testing::ScopedTimeScale slower(0.25);
    mine("g0", kUser);
    const auto g1 = mine("g1", "olga");
    sync().setMucAnswer(pb::MUCBody::KICK, MucAnswer::silence());
    auto kicking = std::async(std::launch::async, [this] {
        TQError error;
        groups().removeGroupMembers("g0", {"bob"}, error);
        return error.mErrorCode;
    });
    ASSERT_TRUE(waitForRequest("g0", pb::MUCBody::KICK));
    std::future<std::vector<std::shared_ptr<TQGroup>>> reading;
    std::future<void> loggingOut;
    {
        const auto held = TQGroupPrivate::of(*g1).locked();
        reading = std::async(std::launch::async, [this] { return groups().loadAllMyGroupsFromDB(); });
        loggingOut = std::async(std::launch::async, [this] { alice->logout(); });
        ASSERT_EQ(kicking.wait_for(kWaitLimit), std::future_status::ready);
    }
    EXPECT_NE(kicking.get(), 301) << "ended by the logout";
    ASSERT_EQ(reading.wait_for(kWaitLimit), std::future_status::ready);
    ASSERT_EQ(loggingOut.wait_for(kWaitLimit), std::future_status::ready);
    EXPECT_EQ(groups().myGroupById("g0"), nullptr);
    EXPECT_EQ(groups().myGroupById("g1"), nullptr);

    ASSERT_EQ(alice->login("bob", "pw-bob"), 0);
    TQError error;
    EXPECT_TRUE(groups().allMyGroups(error).empty());
    EXPECT_EQ(error.mErrorCode, 0);
}

// Without a login a read of the store refuses and leaves the user's groups
// unread: the next login reads its own.
TEST_F(GroupManagerListingTest, StoreReadWithoutALoginFillsNothingForTheNextLogin) {
    mine("g1", "olga");
    alice->logout();
    EXPECT_TRUE(groups().loadAllMyGroupsFromDB().empty());
    ASSERT_EQ(alice->login("bob", "pw-bob"), 0);
    // A row of bob's, written while the manager holds none of his groups.
    ASSERT_TRUE(alice->database().saveGroup(TQGroupPrivate::makeGroup("b1")));
    TQError error;
    EXPECT_EQ(idsOf(groups().allMyGroups(error)), Names{"b1"});
}

}  // namespace
}  // namespace quorlin::test
