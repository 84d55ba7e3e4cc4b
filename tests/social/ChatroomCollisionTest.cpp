// A group and a chat room that share an id, both attached to one session:
// each operation's answer reaches the one that waits for it, and either may
// go while the other stays filed.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "TQChatroom.h"
#include "TQGroup.h"
#include "client/SessionTestSupport.h"
#include "fixtures/ProtocolRecorders.h"
#include "protocol/ChatClient.h"
#include "protocol/JID.h"
#include "protocol/MucNodes.h"
#include "social/TQGroupService.h"
#include "store/TQChatroomPrivate.h"
#include "store/TQGroupPrivate.h"

namespace quorlin::test {
namespace {

const ServiceNames kServiceNames;
const std::string kId = "1765590000000";  // a clock-made group id that a room has too

using MucEvents = RecordingMucEvents;

class ChatroomCollisionTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        ASSERT_EQ(login(), 0);
        ASSERT_TRUE(sync.waitForLogin(kUser));
        session->connection().getChatClient().addMucEventHandler(&events);
        sync.setMucAutoAnswer(true);
        attachGroup();
        attachRoom();
    }
    void TearDown() override {
        session->connection().getChatClient().removeMucEventHandler(&events);
        group.reset();
        room.reset();
        SessionTest::TearDown();
    }

    // As the managers attach them: a group's JID has no domain, a room's the
    // group domain.
    void attachGroup() {
        group = TQGroupPrivate::makeGroup(kId);
        TQGroupService::of(*group).setupMuc(&session->connection().getChatClient(), kUser, kServiceNames.chatDomain,
                                            protocol::JID(kId, kServiceNames.appKey, "", ""));
    }
    void attachRoom() {
        room = TQChatroomPrivate::makeChatroom(kId);
        TQGroupService::of(*room).setupMuc(&session->connection().getChatClient(), kUser, kServiceNames.chatDomain,
                                           protocol::JID(kId, kServiceNames.appKey, kServiceNames.groupDomain, ""));
    }
    TQGroupService& groupData() { return TQGroupService::of(*group); }
    TQGroupService& roomData() { return TQGroupService::of(*room); }

    MucEvents events;
    std::shared_ptr<TQGroup> group;
    std::shared_ptr<TQChatroom> room;
};

TEST_F(ChatroomCollisionTest, EachAnswerReachesItsOwnWaiter) {
    EXPECT_EQ(roomData().join(), 0);
    EXPECT_EQ(groupData().changeSubject("renamed"), 0);
    EXPECT_EQ(groupData().join(), 0);
    EXPECT_EQ(roomData().join(), 0);

    // Both waiting on one operation at once: the room's result says so.
    auto roomJoin = std::async(std::launch::async, [this] { return roomData().join(); });
    auto groupJoin = std::async(std::launch::async, [this] { return groupData().join(); });
    EXPECT_EQ(roomJoin.get(), 0);
    EXPECT_EQ(groupJoin.get(), 0);
    EXPECT_EQ(events.events.size(), 0u) << "no result went astray as an event";
    EXPECT_EQ(group->groupSubject(), "renamed");
}

// A result that does not say whose it is goes to the one that waits.
TEST_F(ChatroomCollisionTest, UnmarkedResultGoesToTheOneWaiting) {
    // The group filed last, so that its id alone would name it.
    group.reset();
    attachGroup();
    sync.setMucAnswer(pb::MUCBody::JOIN, MucAnswer::acknowledge());
    auto roomJoin = std::async(std::launch::async, [this] { return roomData().join(); });
    ASSERT_TRUE(sync.waitForFrameOf(kUser, [](const ReceivedFrame& f) {
        return f.isMuc() && f.muc.operation() == pb::MUCBody::JOIN;
    }));
    MucEvent result;
    result.group = kId;
    result.operation = pb::MUCBody::JOIN;
    result.from = kUser;
    ASSERT_TRUE(sync.pushMucEvent(kUser, result));
    EXPECT_EQ(roomJoin.get(), 0);
    EXPECT_EQ(events.events.size(), 0u);
}

TEST_F(ChatroomCollisionTest, EitherMayGoWhileTheOtherStaysFiled) {
    room.reset();
    EXPECT_EQ(groupData().changeSubject("still here"), 0);
    attachRoom();
    group.reset();
    EXPECT_EQ(roomData().join(), 0);
    EXPECT_EQ(roomData().leave(), 0);
    EXPECT_EQ(events.events.size(), 0u);
}

}  // namespace
}  // namespace quorlin::test
