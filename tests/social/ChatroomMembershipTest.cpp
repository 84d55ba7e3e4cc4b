// The chat-room manager's membership: joins and leaves over the sync
// connection with their records, the rooms remembered from an earlier
// login, and the room events the service pushes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ChatroomTestSupport.h"

namespace quorlin::test {
namespace {

using Op = pb::MUCBody;

// A room (or group) event from `from`.
MucEvent event(const std::string& id, pb::MUCBody::Operation operation, const std::string& from,
               std::vector<std::string> targets, bool chatroom) {
    return mucEvent(id, operation, from, std::move(targets), std::string(), chatroom);
}

class ChatroomMembershipTest : public ChatroomTest {
protected:
    void SetUp() override {
        ChatroomTest::SetUp();
        sync().setMucAutoAnswer(true);
    }
    std::shared_ptr<TQChatroom> join(const std::string& id, int expected = 0) {
        TQError error;
        auto room = rooms->joinChatroom(id, error);
        EXPECT_EQ(error.mErrorCode, expected) << id;
        return room;
    }
    int leave(const std::string& id) {
        TQError error;
        rooms->leaveChatroom(id, error);
        return error.mErrorCode;
    }
    // Waits until the joined-rooms callback was told the ids.
    bool waitForJoined(const Names& ids) {
        return joined.waitUntil([&](const JoinedList& told) { return told.ids == ids; });
    }
    // The LEAVE requests alice sent after the first `skip` MUC requests.
    Names leavesAfter(std::size_t skip) {
        Names out;
        const auto sent = sync().itemsOf("alice", pb::Meta::MUC);
        for (std::size_t i = skip; i < sent.size(); ++i)
            if (sent[i].muc.operation() == Op::LEAVE) out.push_back(sent[i].muc.muc_id().name());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ChatroomMembershipTest, JoinReadsWhatItLacksThenJoinsAndRemembers) {
    putRoom("r1");
    login();
    const auto room = join("r1");
    ASSERT_NE(room, nullptr);
    // The details first, without members, then the JOIN to the room's JID.
    const auto details = http().requestsTo(GroupRoutes::kChatroom);
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0].target, "/org/app/chatrooms/r1?version=v2");
    const auto sent = sync().itemsOf("alice", pb::Meta::MUC);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].muc.operation(), Op::JOIN);
    EXPECT_EQ(sent[0].muc.muc_id().name(), "r1");
    EXPECT_EQ(sent[0].muc.muc_id().app_key(), "org#app");
    EXPECT_EQ(sent[0].muc.muc_id().domain(), alice->config().getGroupDomain());
    EXPECT_EQ(sent[0].sync.meta().to().domain(), alice->config().getChatDomain());
    EXPECT_FALSE(sent[0].sync.meta().to().has_name());

    EXPECT_EQ(rooms->joinedChatroomById("r1"), room);
    EXPECT_EQ(storedRooms(), Names{"r1"});
    EXPECT_EQ(lastJoined(), Names{"r1"});
    EXPECT_EQ(joined.snapshot().back().thread, currentThreadName());
    // A second join reads nothing more.
    EXPECT_NE(join("r1"), nullptr);
    EXPECT_EQ(http().requestsTo(GroupRoutes::kChatroom).size(), 1u);
}

// Each row: how the join fails; nothing of it stays.
TEST_F(ChatroomMembershipTest, FailedJoinsLeaveNoTrace) {
    putRoom("full", 5, 5);
    putRoom("r1");
    login();
    struct Case {
        const char* what;
        std::string id;
        std::function<void()> script;
        int code;
        std::size_t joinsSent;
        std::size_t callbackCalls;  // added, then removed
    } cases[] = {
        {"at capacity", "full", [] {}, 704, 0, 0},
        {"details of another room",
         "r1",
         [&] {
             GroupDetails other;
             other.id = "someone-else";
             http().script("GET", GroupRoutes::kChatroom, HttpReply::json(200, GroupRoutes::detailsJson(other, false)));
         },
         303, 0, 0},
        {"unknown room", "ghost", [] {}, 600, 0, 0},
        {"refused", "r1",
         [&] {
             sync().mucAnswerNext(MucAnswer::resultOnly(mucStatus(pb::MUCBody_Status::PERMISSION_DENIED)));
         },
         603, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t sentBefore = sync().itemsOf("alice", pb::Meta::MUC).size();
        joined.clear();
        c.script();
        EXPECT_EQ(join(c.id, c.code), nullptr);
        EXPECT_EQ(sync().itemsOf("alice", pb::Meta::MUC).size() - sentBefore, c.joinsSent);
        EXPECT_EQ(rooms->joinedChatroomById(c.id), nullptr);
        EXPECT_TRUE(storedRooms().empty());
        const auto told = joined.snapshot();
        ASSERT_EQ(told.size(), c.callbackCalls);
        if (c.callbackCalls == 2) {
            EXPECT_EQ(told[0].ids, Names{c.id});
            EXPECT_TRUE(told[1].ids.empty());
        }
    }
}

// A join waiting for the service ends with the drop's code and undoes its
// record, whether the drop is reported directly or the server cuts it; a
// logout ends it with 201.
TEST_F(ChatroomMembershipTest, DropEndsAWaitingJoin) {
    putRoom("r1");
    login();
    struct Case {
        const char* what;
        std::function<void()> drop;
        int code;
        double scale = kScale;  // of the join's wait
    } cases[] = {
        // The join waits 10 s: on a loaded machine the report still comes first.
        {"reported", [&] { rooms->onDisconnect(std::make_shared<TQError>(300)); }, 300, 0.25},
        {"server closes", [&] { ASSERT_TRUE(sync().closeConnection("alice")); }, 303},
        {"logout", [&] { logout(); }, 201},  // last: nothing after it is logged in
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TQError check;
        ASSERT_TRUE(alice->session().connection().checkConnection(check));
        const std::size_t sentBefore = sync().itemsOf("alice", pb::Meta::MUC).size();
        sync().setMucAnswer(Op::JOIN, MucAnswer::silence());
        quorlin::testing::ScopedTimeScale joinScale(c.scale);
        auto joining = std::async(std::launch::async, [&] {
            TQError error;
            auto room = rooms->joinChatroom("r1", error);
            return std::make_pair(room, error.mErrorCode);
        });
        ASSERT_TRUE(sync().waitForItems("alice", pb::Meta::MUC, sentBefore + 1));
        EXPECT_EQ(lastJoined(), Names{"r1"});
        c.drop();
        ASSERT_EQ(joining.wait_for(kWaitLimit), std::future_status::ready);
        const auto [room, code] = joining.get();
        EXPECT_EQ(room, nullptr);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(rooms->joinedChatroomById("r1"), nullptr);
        EXPECT_TRUE(storedRooms().empty());
        // A logout forgets the joined rooms itself.
        if (c.code != 201) {
            EXPECT_TRUE(lastJoined().empty());
        }
        sync().clearMucAnswers();
        sync().setMucAutoAnswer(true);
    }
}

TEST_F(ChatroomMembershipTest, LeaveOutcomes) {
    putRoom("r1");
    putRoom("gone");
    putRoom("mine", 2, 200, "alice");
    login();
    alice->configs().setIsChatroomOwnerLeaveAllowed(false);
    for (const char* id : {"r1", "gone", "mine"}) ASSERT_NE(join(id), nullptr) << id;
    const std::size_t sentBefore = sync().itemsOf("alice", pb::Meta::MUC).size();

    EXPECT_EQ(leave("elsewhere"), 702);
    EXPECT_EQ(leave(""), 700);
    // Owned while owners may not leave: done, nothing sent, still joined.
    EXPECT_EQ(leave("mine"), 0);
    EXPECT_NE(rooms->joinedChatroomById("mine"), nullptr);
    EXPECT_EQ(sync().itemsOf("alice", pb::Meta::MUC).size(), sentBefore);

    EXPECT_EQ(leave("r1"), 0);
    sync().setMucAnswer(Op::LEAVE, MucAnswer::resultOnly(mucStatus(pb::MUCBody_Status::NOT_FOUND)));
    EXPECT_EQ(leave("gone"), 705);
    EXPECT_EQ(rooms->joinedChatroomById("r1"), nullptr);
    EXPECT_EQ(rooms->joinedChatroomById("gone"), nullptr);
    EXPECT_EQ(storedRooms(), Names{"mine"});
    EXPECT_EQ(lastJoined(), Names{"mine"});
    EXPECT_EQ(mucRequests().size(), sentBefore + 2);
}

TEST_F(ChatroomMembershipTest, LeaveWithoutConnectionIsCarriedOutAfterTheConnect) {
    putRoom("r1");
    login();
    ASSERT_NE(join("r1"), nullptr);
    // The check reconnects: the server takes the connection but never logs it in.
    loseConnection();
    {
        // The check gives up after its (scaled) login wait.
        quorlin::testing::ScopedTimeScale brief(0.01);
        EXPECT_EQ(leave("r1"), 300);
    }
    EXPECT_NE(rooms->joinedChatroomById("r1"), nullptr);
    EXPECT_TRUE(leavesAfter(0).empty());

    restoreConnection();
    EXPECT_TRUE(waitForRequest("r1", Op::LEAVE));
    EXPECT_TRUE(waitForJoined({}));
    EXPECT_EQ(rooms->joinedChatroomById("r1"), nullptr);
    EXPECT_TRUE(storedRooms().empty());
}

// Rooms remembered from the last login are left once logged in again: by
// one task of the manager's worker when connected, after the connect when
// not.
TEST_F(ChatroomMembershipTest, RememberedRoomsAreLeftAfterLogin) {
    putRoom("r1");
    putRoom("r2");
    for (bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "not connected");
        login();
        ASSERT_NE(join("r1"), nullptr);
        ASSERT_NE(join("r2"), nullptr);
        logout();
        joined.clear();
        const std::size_t sentBefore = sync().itemsOf("alice", pb::Meta::MUC).size();

        if (connected)
            login();
        else
            loginWithoutConnection();
        if (connected) {
            ASSERT_TRUE(joined.waitFor(1));
            EXPECT_EQ(leavesAfter(sentBefore), (Names{"r1", "r2"}));
            const auto told = joined.snapshot();
            ASSERT_EQ(told.size(), 1u);
            EXPECT_TRUE(told[0].ids.empty());
            EXPECT_EQ(told[0].thread, kChatroomThread);
        } else {
            ASSERT_TRUE(joined.waitFor(1));
            EXPECT_EQ(joined.snapshot()[0].ids, (Names{"r1", "r2"}));
            EXPECT_EQ(joined.snapshot()[0].thread, kChatroomThread);
            EXPECT_EQ(sync().itemsOf("alice", pb::Meta::MUC).size(), sentBefore);
            restoreConnection();
            EXPECT_TRUE(waitForJoined({}));
            EXPECT_EQ(leavesAfter(sentBefore), (Names{"r1", "r2"}));
        }
        EXPECT_EQ(rooms->joinedChatroomById("r1"), nullptr);
        EXPECT_EQ(rooms->joinedChatroomById("r2"), nullptr);
        EXPECT_TRUE(storedRooms().empty());
        logout();
    }
}

// The manager may go while its worker waits for the service to answer a
// remembered room's leave: the wait ends, the worker stops, then the rest.
TEST_F(ChatroomMembershipTest, ManagerMayGoWhileItsWorkerWaits) {
    putRoom("r1");
    login();
    ASSERT_NE(join("r1"), nullptr);
    logout();
    sync().setMucAnswer(Op::LEAVE, MucAnswer::silence());
    const std::size_t sentBefore = sync().itemsOf("alice", pb::Meta::MUC).size();
    joined.clear();
    login();
    ASSERT_TRUE(sync().waitForItems("alice", pb::Meta::MUC, sentBefore + 1));
    destroyRooms();
    EXPECT_TRUE(joined.snapshot().empty()) << "the interrupted task told nobody";
    EXPECT_EQ(storedRooms(), Names{"r1"}) << "kept for the next login";
}

// A logout while the worker waits for a remembered room's leave ends the
// wait and keeps the room: the next login leaves it again.
TEST_F(ChatroomMembershipTest, LogoutDuringARememberedLeaveKeepsTheRoomForTheNextLogin) {
    putRoom("r1");
    login();
    ASSERT_NE(join("r1"), nullptr);
    logout();
    sync().setMucAnswer(Op::LEAVE, MucAnswer::silence());
    const std::size_t sentBefore = sync().itemsOf("alice", pb::Meta::MUC).size();
    login();
    ASSERT_TRUE(sync().waitForItems("alice", pb::Meta::MUC, sentBefore + 1));
    logout();
    sync().clearMucAnswers();
    sync().setMucAutoAnswer(true);
    joined.clear();
    login();
    EXPECT_TRUE(waitForJoined({}));
    EXPECT_EQ(leavesAfter(sentBefore), (Names{"r1", "r1"}));
    EXPECT_TRUE(storedRooms().empty());
}

// The user's joins and leaves move the room's member count with its member
// list: a cycle of them, or a refused join, leaves it where it was, so the
// capacity check reads the room's real size. Whether the members are known
// (a details read with them) or not.
TEST_F(ChatroomMembershipTest, JoinsAndLeavesKeepTheMemberCount) {
    putRoom("counted", 3, 5);
    putRoom("listed", 3, 5);
    login();
    TQError error;
    const auto listed = rooms->fetchChatroomSpecification("listed", error, true);  // olga, bob
    ASSERT_NE(listed, nullptr);
    ASSERT_EQ(error.mErrorCode, 0);
    for (const std::string id : {"counted", "listed"}) {
        SCOPED_TRACE(id);
        const std::shared_ptr<TQChatroom> room = rooms->chatroomWithId(id);
        for (int cycle = 0; cycle < 3; ++cycle) {
            SCOPED_TRACE(cycle);
            ASSERT_NE(join(id), nullptr);
            EXPECT_EQ(room->chatroomMemberCount(), 4);
            EXPECT_NE(join(id), nullptr) << "joined already: nobody more";
            EXPECT_EQ(room->chatroomMemberCount(), 4);
            EXPECT_EQ(leave(id), 0);
            EXPECT_EQ(room->chatroomMemberCount(), 3);
        }
        sync().mucAnswerNext(MucAnswer::resultOnly(mucStatus(pb::MUCBody_Status::PERMISSION_DENIED)));
        EXPECT_EQ(join(id, 603), nullptr);
        EXPECT_EQ(room->chatroomMemberCount(), 3);
        if (id == "listed") {
            EXPECT_EQ(room->chatroomMembers(), (Names{"olga", "bob"}));
        }
    }
}

// Pushed events, in order, with the records and listener calls each gives.
TEST_F(ChatroomMembershipTest, PushedEvents) {
    putRoom("r1");
    putRoom("r3");
    putRoom("mark");
    login();
    for (const char* id : {"r1", "r3", "mark"}) ASSERT_NE(join(id), nullptr) << id;
    TQError error;
    const auto r1 = rooms->fetchChatroomSpecification("r1", error, true);  // members known: olga, bob
    ASSERT_EQ(error.mErrorCode, 0);

    struct Step {
        const char* what;
        MucEvent event;
        Names calls;        // the listener calls it adds
        int count;          // r1's member count after it
        Names members;      // r1's members after it
        Names joinedAfter;  // the joined rooms after it
    } steps[] = {
        {"presence", event("r1", Op::PRESENCE, "carol", {}, true), {"joined r1 carol"}, 3,
         {"olga", "bob", "carol"}, {"mark", "r1", "r3"}},
        {"presence of a listed member", event("r1", Op::PRESENCE, "bob", {}, true), {"joined r1 bob"}, 3,
         {"olga", "bob", "carol"}, {"mark", "r1", "r3"}},
        {"absence", event("r1", Op::ABSENCE, "carol", {}, true), {"left r1 carol"}, 2, {"olga", "bob"},
         {"mark", "r1", "r3"}},
        {"a group's event", event("r1", Op::ABSENCE, "bob", {}, false), {}, 2, {"olga", "bob"},
         {"mark", "r1", "r3"}},
        {"own join elsewhere", event("r2", Op::JOIN, "alice", {}, true), {}, 2, {"olga", "bob"},
         {"mark", "r1", "r2", "r3"}},
        {"own leave elsewhere", event("r2", Op::LEAVE, "alice", {}, true), {}, 2, {"olga", "bob"},
         {"mark", "r1", "r3"}},
        {"kick naming somebody else", event("r1", Op::KICK, "olga", {"carol"}, true), {"leave r1 0"}, 2,
         {"olga", "bob"}, {"mark", "r3"}},
        {"destroy", event("r3", Op::DESTROY, "olga", {}, true), {"leave r3 1"}, 2, {"olga", "bob"}, {"mark"}},
    };
    // Each step is followed by a presence in "mark": once its call arrives,
    // the step's effects are all in place.
    const MucEvent marker = event("mark", Op::PRESENCE, "zed", {}, true);
    Names expected;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        ASSERT_TRUE(sync().pushMucEvent("alice", s.event));
        ASSERT_TRUE(sync().pushMucEvent("alice", marker));
        expected.insert(expected.end(), s.calls.begin(), s.calls.end());
        expected.push_back("joined mark zed");
        ASSERT_TRUE(listener.calls.waitFor(expected.size()));
        EXPECT_EQ(listener.calls.snapshot(), expected);
        EXPECT_EQ(r1->chatroomMemberCount(), s.count);
        EXPECT_EQ(r1->chatroomMembers(), s.members);
        EXPECT_EQ(lastJoined(), s.joinedAfter);
        EXPECT_EQ(storedRooms(), s.joinedAfter);
    }
    for (const std::string& thread : listener.threads.snapshot()) EXPECT_EQ(thread, kCallbackThread);
}

}  // namespace
}  // namespace quorlin::test
