// The chat-room manager's REST side: the room listing and its paging, the
// room objects it hands out, its failures, and the details read.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChatroomTestSupport.h"
#include "client/http/CurlTestSeam.h"

namespace quorlin::test {
namespace {

// Fixture over ChatroomTest that clears injected curl codes on teardown and offers the listing
// route's requests as recorded by the primary local server.
class ChatroomListingTest : public ChatroomTest {
protected:
    void TearDown() override {
        // Runs before the base teardown, so an ASSERT that stops a case loop early cannot leave an
        // injected transfer failure for the next test.
        curl::testing::clearInjectedCode();
        ChatroomTest::TearDown();
    }
    // Counts only requests that reached http(); requests to any second host are not included,
    // which FailuresAndTheirOneRepeat relies on to tell the hosts apart.
    std::vector<RecordedRequest> listings() { return http().requestsTo(RoomRoutes::kChatrooms); }
};

TEST_F(ChatroomListingTest, ElementsBecomeRoomObjects) {
    ListedRoom full;
    full.id = "r1";
    full.name = "R";
    // The expected owner below is "u1", so the manager keeps only that part of this listed value.
    full.owner = "org#app_u1@conf.example";
    ListedRoom older;
    // This row uses the groupId/groupName fields instead of id/name; it is still expected back as
    // id "r2" with subject "G".
    older.groupId = "r2";
    older.groupName = "G";
    ListedRoom ownerless;
    ownerless.id = "r3";
    ListedRoom nameless;
    nameless.name = "no id";
    ListedRoom empty;
    empty.id = "";
    // Listed as r1, no id, r2, empty id, r3: the two rows without a usable id are dropped, so
    // three objects come back in the order r1, r2, r3.
    for (const ListedRoom& room : {full, nameless, older, empty, ownerless}) roomRoutes.list(room);
    login();
    // Fetched before the listing so the listing must return this same object; since the r3 row has
    // no owner, the owner set here survives, as the expected row shows.
    std::shared_ptr<TQChatroom> held = rooms->chatroomWithId("r3");
    data(held).locked()->owner = "previous";

    TQError error;
    const auto first = rooms->fetchAllChatrooms(error);
    EXPECT_EQ(error.mErrorCode, 0);
    ASSERT_EQ(first.size(), 3u);
    struct Expected {
        std::string id, subject, owner;
    } expected[] = {{"r1", "R", "u1"}, {"r2", "G", ""}, {"r3", "", "previous"}};
    for (std::size_t i = 0; i < first.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(first[i]->chatroomId(), expected[i].id);
        EXPECT_EQ(first[i]->chatroomSubject(), expected[i].subject);
        EXPECT_EQ(first[i]->owner(), expected[i].owner);
    }
    EXPECT_EQ(first[2], held);

    // One object per id while it is held.
    const auto second = rooms->fetchAllChatrooms(error);
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[0], first[0]);
    EXPECT_EQ(rooms->chatroomWithId("r1"), first[0]);
    // fetchAllChatrooms sends no page size, so the target carries no query string.
    const auto request = listings().front();
    EXPECT_EQ(request.target, "/org/app/chatrooms");
    // rfind with position 0 only matches at the start, so this checks that the header begins with
    // "Bearer ".
    EXPECT_EQ(request.header("Authorization").rfind("Bearer ", 0), 0u);
}

// Each row: the replies the listing gets in turn (an HTTP status, or a
// transfer failure injected as a curl code) and what the call gives. Two
// REST hosts list the same room; the list hands them out in random order.
// A listing that names a room twice gives its object once, where it first
// stands; the repeat is skipped.
TEST_F(ChatroomListingTest, RepeatedIdsGiveOneObjectOnce) {
    ListedRoom first;
    first.id = "r1";
    first.name = "first";
    ListedRoom other;
    other.id = "r2";
    ListedRoom repeat;
    // Same id as `first`, but given through groupId, so ids from both field forms must collide.
    repeat.groupId = "r1";
    repeat.name = "repeat";
    for (const ListedRoom& room : {first, other, repeat}) roomRoutes.list(room);
    login();
    TQError error;
    const auto listed = rooms->fetchAllChatrooms(error);
    EXPECT_EQ(error.mErrorCode, 0);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]->chatroomId(), "r1");
    // The subject is "first", not "repeat": the earlier row wins.
    EXPECT_EQ(listed[0]->chatroomSubject(), "first");
    EXPECT_EQ(listed[1]->chatroomId(), "r2");
    // The cursor listing drops the repeat too.
    const TQCursorResult page = rooms->fetchChatroomsWithCursor("", 10, error);
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_EQ(page.result().size(), 2u);
}

TEST_F(ChatroomListingTest, FailuresAndTheirOneRepeat) {
    LocalHttpServer otherHost;
    GroupRoutes otherGroups(otherHost);
    RoomRoutes otherRooms(otherHost, otherGroups);
    // Both hosts list r1, so a successful fetch returns one room whichever host answers.
    for (RoomRoutes* routes : {&roomRoutes, &otherRooms}) routes->list(ListedRoom{std::string("r1"), {}, {}, {}, {}});
    ServerListJson list;
    list.validFor(std::chrono::hours(24))
        .addResolver(ServerListHost::resolverAt(LocalHttpServer::kHost, http().port()))
        .addRest(ServerListHost::at(LocalHttpServer::kHost, http().port()))
        .addRest(ServerListHost::at(LocalHttpServer::kHost, otherHost.port()))
        .addIm(ServerListHost::at(LoopbackSyncServer::kHost, sync().port(), "tcp"));
    http().setServerList(list);
    login();

    // Builds a step that scripts the next listing reply on whichever host is current in a case.
    const auto script = [](int status, std::string body = "{}") {
        return [status, body](LocalHttpServer& host) {
            host.script("GET", RoomRoutes::kChatrooms, HttpReply::json(status, body));
        };
    };
    // The injected code is global to curl, not tied to a host, so the host argument is ignored.
    const auto inject = [](CURLcode code) { return [code](LocalHttpServer&) { curl::testing::injectCode(code); }; };
    struct Case {
        const char* what;
        std::vector<std::function<void(LocalHttpServer& current)>> replies;
        int code;
        std::size_t current;  // requests to the current host
        std::size_t next;     // requests to the other one
    } cases[] = {
        {"refused twice", {script(401), script(401)}, 202, 2, 0},
        {"refused once", {script(401)}, 0, 2, 0},
        {"host unreachable", {inject(CURLE_COULDNT_RESOLVE_HOST)}, 0, 0, 1},
        {"try again", {inject(CURLE_AGAIN)}, 0, 1, 0},
        {"connect failed", {inject(CURLE_COULDNT_CONNECT)}, 300, 0, 0},
        {"server error", {script(500)}, 303, 1, 0},
        {"not found", {script(404)}, 303, 1, 0},
        {"not JSON", {script(200, "[oops")}, 303, 1, 0},
        {"no data array", {script(200, "{\"data\":{}}")}, 303, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Which host is current now: a repeat on the next host moves on.
        TQError error;
        // A warm-up fetch that must succeed; the host it reached is taken as current for the case.
        ASSERT_EQ(rooms->fetchAllChatrooms(error).size(), 1u);
        // listings() only sees http(), so any recorded request means http() answered the warm-up.
        const bool first = !listings().empty();
        LocalHttpServer& current = first ? http() : otherHost;
        LocalHttpServer& other = first ? otherHost : http();
        // Cleared after choosing the current host so the counts below cover only the scripted
        // fetch.
        http().clearRequests();
        otherHost.clearRequests();
        // Example: "refused once" scripts a single 401, so the repeat on the same host succeeds,
        // giving code 0, one room and two requests there.
        for (const auto& reply : c.replies) reply(current);
        const auto found = rooms->fetchAllChatrooms(error);
        // Cleared at once so the injected failure cannot hit the next case's warm-up fetch.
        curl::testing::clearInjectedCode();
        EXPECT_EQ(error.mErrorCode, c.code);
        EXPECT_EQ(found.size(), c.code == 0 ? 1u : 0u);
        EXPECT_EQ(current.requestsTo(RoomRoutes::kChatrooms).size(), c.current);
        EXPECT_EQ(other.requestsTo(RoomRoutes::kChatrooms).size(), c.next);
        // Every failure except 202 must carry a description.
        if (c.code != 0 && c.code != 202) {
            EXPECT_FALSE(error.mDescription.empty());
        }
        http().clearRequests();
        otherHost.clearRequests();
    }
}

TEST_F(ChatroomListingTest, NothingIsAskedWithoutLoginOrNetwork) {
    TQError error;
    EXPECT_TRUE(rooms->fetchAllChatrooms(error).empty());
    EXPECT_EQ(error.mErrorCode, 201);
    login();
    auto offline = std::make_shared<TQCallbackObserverHandle>();
    // A callback returning 0 makes both reads below fail with 300 before any request goes out.
    alice->configs().setNetCallback(std::make_shared<TQNetCallback>(*offline, [] { return 0; }));
    EXPECT_TRUE(rooms->fetchChatroomsWithCursor("", 10, error).result().empty());
    EXPECT_EQ(error.mErrorCode, 300);
    EXPECT_EQ(rooms->fetchChatroomSpecification("r1", error, false), nullptr);
    EXPECT_EQ(error.mErrorCode, 300);
    EXPECT_TRUE(listings().empty());
    EXPECT_TRUE(http().requestsTo(GroupRoutes::kChatroom).empty());
    // A network callback that throws is no answer: the last type reported
    // stands in, and the throw goes no further.
    alice->configs().setNetCallback(
        std::make_shared<TQNetCallback>(*offline, []() -> int { throw std::runtime_error("no answer"); }));
    EXPECT_NO_THROW(rooms->fetchChatroomsWithCursor("", 10, error));
    // Despite the throw, the read still reaches the service once.
    EXPECT_EQ(listings().size(), 1u);
    // Removed so later steps and tests do not inherit the throwing callback.
    alice->configs().setNetCallback(nullptr);
}

// The page size and cursor reach the service, so paging moves on and ends.
TEST_F(ChatroomListingTest, PagesFollowTheirCursorToTheEnd) {
    // Twenty-five rooms, r0 to r24, so pages of ten give three pages.
    for (int i = 0; i < 25; ++i) roomRoutes.list(ListedRoom{"r" + std::to_string(i), {}, {}, {}, {}});
    login();
    TQError error;
    Names ids;
    std::string cursor;
    int pages = 0;
    do {
        const TQCursorResult page = rooms->fetchChatroomsWithCursor(cursor, 10, error);
        ASSERT_EQ(error.mErrorCode, 0);
        for (const auto& each : page.result())
            ids.push_back(std::static_pointer_cast<TQChatroom>(each)->chatroomId());
        cursor = page.nextPageCursor();
    } while (!cursor.empty() && ++pages < 10);
    EXPECT_EQ(ids.size(), 25u);
    Names targets;
    for (const auto& request : listings()) targets.push_back(request.target);
    // The first page sends no cursor; later cursors are percent-encoded, "c 10" becoming c%2010.
    EXPECT_EQ(targets, (Names{"/org/app/chatrooms?limit=10", "/org/app/chatrooms?limit=10&cursor=c%2010",
                              "/org/app/chatrooms?limit=10&cursor=c%2020"}));

    http().clearRequests();
    // With these routes a cursor of "c 1" starts at r1 and yields "c 11", ten rooms on.
    const TQCursorResult fromOne = rooms->fetchChatroomsWithCursor("c 1", 10, error);
    EXPECT_EQ(listings().at(0).target, "/org/app/chatrooms?limit=10&cursor=c%201");
    ASSERT_FALSE(fromOne.result().empty());
    EXPECT_EQ(std::static_pointer_cast<TQChatroom>(fromOne.result()[0])->chatroomId(), "r1");
    EXPECT_EQ(fromOne.nextPageCursor(), "c 11");
    // Without a page size neither goes.
    http().clearRequests();
    // A page size of 0 sends neither limit nor cursor, and the whole list of 25 comes back.
    EXPECT_EQ(rooms->fetchChatroomsWithCursor("c 1", 0, error).result().size(), 25u);
    EXPECT_EQ(listings().at(0).target, "/org/app/chatrooms");
}

TEST_F(ChatroomListingTest, DetailsRead) {
    putRoom("r1", 2, 50);
    login();
    TQError error;
    // An empty id fails with 700 and gives no object.
    EXPECT_EQ(rooms->fetchChatroomSpecification("", error, false), nullptr);
    EXPECT_EQ(error.mErrorCode, 700);

    // An unknown id still gives an object carrying that id, alongside code 600.
    const auto unknown = rooms->fetchChatroomSpecification("nope", error, false);
    EXPECT_EQ(error.mErrorCode, 600);
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->chatroomId(), "nope");

    // Passing true asks for members, which adds needmembers=true to the target checked at the end.
    const auto room = rooms->fetchChatroomSpecification("r1", error, true);
    EXPECT_EQ(error.mErrorCode, 0);
    ASSERT_NE(room, nullptr);
    // The details read fills the object the manager already keeps for r1 rather than making a new
    // one.
    EXPECT_EQ(room, rooms->chatroomWithId("r1"));
    EXPECT_EQ(room->chatroomSubject(), "Room r1");
    EXPECT_EQ(room->owner(), "olga");
    EXPECT_EQ(room->chatroomMemberMaxCount(), 50);
    EXPECT_EQ(room->chatroomMembers(), (Names{"olga", "bob"}));
    EXPECT_EQ(http().requestsTo(GroupRoutes::kChatroom).back().target,
              "/org/app/chatrooms/r1?version=v2&needmembers=true");
}

// A logout ends every read of the login held at the service at once, with
// 201: the listing, the details read, and the one a join makes first.
TEST_F(ChatroomListingTest, LogoutEndsEveryReadHeldAtTheService) {
    putRoom("r1");
    struct Case {
        const char* name;
        const char* route;
        std::function<int()> run;
    };
    const std::vector<Case> cases = {
        {"listing", RoomRoutes::kChatrooms,
         [&] {
             TQError error;
             rooms->fetchAllChatrooms(error);
             return error.mErrorCode;
         }},
        {"details", GroupRoutes::kChatroom,
         [&] {
             TQError error;
             rooms->fetchChatroomSpecification("r1", error, true);
             return error.mErrorCode;
         }},
        {"details before a join", GroupRoutes::kChatroom,
         [&] {
             TQError error;
             rooms->joinChatroom("r1", error);
             return error.mErrorCode;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Logs in again for each case, since the previous case ended with a logout.
        login();
        // Holds the matching GET at the server until released, so the read is still waiting when
        // the logout comes.
        HeldRoute stalled(http(), "GET", c.route, HttpReply::json(200, "{\"data\":[]}"));
        auto reading = std::async(std::launch::async, c.run);
        // Waits until the read has reached the server; a logout before that would not test an
        // in-flight read.
        ASSERT_TRUE(stalled.waitForArrivals());
        logout();
        // Measured before the release so the server's reply cannot be what ended the read.
        const bool ended = reading.wait_for(kAbortLimit) == std::future_status::ready;
        stalled.release();
        EXPECT_TRUE(ended) << "the read waited for the service";
        EXPECT_EQ(reading.get(), 201);
    }
    // The join case stopped at its details read, so no MUC request was ever sent.
    EXPECT_TRUE(mucRequests().empty());
}

}  // namespace
}  // namespace quorlin::test
