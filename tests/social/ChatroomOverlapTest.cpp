// The chat-room manager with calls that overlap: the joined-rooms callback
// calling back into the manager from another thread, and two calls on one
// room that end apart.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChatroomTestSupport.h"

namespace quorlin::test {
namespace {

using Op = pb::MUCBody;

class ChatroomOverlapTest : public ChatroomTest {
protected:
    void SetUp() override {
        ChatroomTest::SetUp();
        sync().setMucAutoAnswer(true);
        // When told `trigger` while armed, the callback joins `probeRoom`
        // from another thread and waits (bounded) for that join to end.
        rooms->setJoinedChatroomsCallback([this](const std::vector<std::shared_ptr<TQChatroom>>& list) {
            JoinedList told{{}, currentThreadName()};
            for (const auto& room : list) told.ids.push_back(room->chatroomId());
            std::sort(told.ids.begin(), told.ids.end());
            const bool fire = told.ids == trigger && armed.exchange(false);
            joined.push(std::move(told));
            if (!fire) return;
            probe = std::async(std::launch::async, [this] {
                TQError error;
                rooms->joinChatroom(probeRoom, error);
                return error.mErrorCode;
            });
            probeEnded.push(probe->wait_for(kWaitLimit) == std::future_status::ready);
        });
    }
    int leave(const std::string& id) {
        TQError error;
        rooms->leaveChatroom(id, error);
        return error.mErrorCode;
    }

    // Written before arming, read by the callback once armed.
    Names trigger;
    std::string probeRoom = "r2";
    std::atomic<bool> armed{false};
    std::optional<std::future<int>> probe;
    Recorder<bool> probeEnded;
};

// The callback runs with no lock of the manager held: a join it waits for on
// another thread goes through, whether the callback is told by a join or by
// the leave the connect carries out.
TEST_F(ChatroomOverlapTest, CallbackMayWaitForAJoinOnAnotherThread) {
    putRoom("r1");
    putRoom("r2");
    login();
    struct Case {
        const char* what;
        std::function<void()> setup;
        Names trigger;
        std::function<void()> act;
    } cases[] = {
        {"told by a join", [] {}, {"r1"},
         [&] {
             TQError error;
             EXPECT_NE(rooms->joinChatroom("r1", error), nullptr);
             EXPECT_EQ(error.mErrorCode, 0);
         }},
        {"told by the leave after the connect",
         [&] {
             EXPECT_EQ(leave("r2"), 0);
             loseConnection();
             quorlin::testing::ScopedTimeScale brief(0.01);
             EXPECT_EQ(leave("r1"), 300);  // stays pending
         },
         {},
         [&] { restoreConnection(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        const std::size_t probesBefore = probeEnded.snapshot().size();
        trigger = c.trigger;
        armed = true;
        c.act();
        ASSERT_TRUE(probeEnded.waitFor(probesBefore + 1));
        EXPECT_TRUE(probeEnded.snapshot().back()) << "the join waited for the manager's lock";
        ASSERT_EQ(probe->wait_for(kWaitLimit), std::future_status::ready);
        EXPECT_EQ(probe->get(), 0);
        // The last list told has both changes.
        Names expected = c.trigger;
        expected.push_back("r2");
        EXPECT_TRUE(joined.waitUntil([&](const JoinedList& told) { return told.ids == expected; }));
        EXPECT_NE(rooms->joinedChatroomById("r2"), nullptr);
    }
}

// A second join of a room, made while the first tells the callback, is
// refused; the first is then accepted: the room stays joined, as if the two
// had run one after the other.
TEST_F(ChatroomOverlapTest, RefusedJoinBesideAnAcceptedOneUndoesNothing) {
    putRoom("r1");
    login();
    // The next JOIN sent is the callback's.
    sync().mucAnswerNext(MucAnswer::resultOnly(mucStatus(pb::MUCBody_Status::PERMISSION_DENIED)));
    probeRoom = "r1";
    trigger = {"r1"};
    armed = true;
    TQError error;
    EXPECT_NE(rooms->joinChatroom("r1", error), nullptr);
    EXPECT_EQ(error.mErrorCode, 0);
    ASSERT_TRUE(probeEnded.waitFor(1));
    ASSERT_TRUE(probeEnded.snapshot()[0]);
    EXPECT_EQ(probe->get(), 603);
    EXPECT_NE(rooms->joinedChatroomById("r1"), nullptr);
    EXPECT_EQ(storedRooms(), Names{"r1"});
    EXPECT_EQ(lastJoined(), Names{"r1"});
}

// A details read and a join on one room: the read ends first, and the drop
// of the connection still ends the join at once, with the drop's code.
TEST_F(ChatroomOverlapTest, DropEndsAJoinAfterAReadOfTheSameRoomEnded) {
    putRoom("r1");
    login();
    sync().setMucAnswer(Op::JOIN, MucAnswer::silence());
    const std::size_t sentBefore = sync().itemsOf("alice", pb::Meta::MUC).size();
    auto joining = std::async(std::launch::async, [&] {
        TQError error;
        rooms->joinChatroom("r1", error);
        return error.mErrorCode;
    });
    ASSERT_TRUE(sync().waitForItems("alice", pb::Meta::MUC, sentBefore + 1));

    // The next details read is held at the server until let go.
    const auto arrived = std::make_shared<Signal>();
    const auto release = std::make_shared<Signal>();
    GroupDetails details;
    details.id = "r1";
    details.owner = "olga";
    details.affiliationsCount = 2;
    http().route("GET", GroupRoutes::kChatroom, [arrived, release, details](const RecordedRequest&) {
        arrived->notify();
        release->wait();
        return HttpReply::json(200, GroupRoutes::detailsJson(details, false));
    });
    auto reading = std::async(std::launch::async, [&] {
        TQError error;
        rooms->fetchChatroomSpecification("r1", error, false);
        return error.mErrorCode;
    });
    ASSERT_TRUE(arrived->wait());
    release->notify();
    ASSERT_EQ(reading.wait_for(kWaitLimit), std::future_status::ready);
    EXPECT_EQ(reading.get(), 0);

    rooms->onDisconnect(std::make_shared<TQError>(300));
    ASSERT_EQ(joining.wait_for(kWaitLimit), std::future_status::ready);
    EXPECT_EQ(joining.get(), 300) << "the join was not ended by the drop";
}

}  // namespace
}  // namespace quorlin::test
