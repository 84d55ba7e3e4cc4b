/*
 * Checks, at compile time and at run time, the contracts of the shared listener and value types.
 * It pins which listener slots an application must override and which have do-nothing defaults,
 * and the numeric values of the leave reasons. It also checks how TQGroupSetting, TQCursorResult
 * and TQJsonString copy, and that the default encryption provider leaves its output untouched. The
 * small listener subclasses below exist only to feed the static_asserts and the connection test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "TQBaseObject.h"
#include "TQChatManagerListener.h"
#include "TQChatroomManagerListener.h"
#include "TQConnectionListener.h"
#include "TQContactListener.h"
#include "TQCursorResult.h"
#include "TQError.h"
#include "TQGroupManagerListener.h"
#include "TQGroupSetting.h"
#include "TQJsonString.h"
#include "TQLoginInfo.h"
#include "TQNetworkListener.h"
#include "foundation/TQEncryptProviderImpl.h"

namespace quorlin {
namespace {

// Connect and disconnect are the application's to supply; pongs are not.
class ConnectionOnly : public TQConnectionListener {
public:
    // Counts calls so the test can tell that the pure slot reached this override and not a default
    // body.
    void onConnect() override { ++connects; }
    void onDisconnect(std::shared_ptr<TQError> error) override { lastError = error; }
    int connects = 0;
    std::shared_ptr<TQError> lastError;
};

// Overrides every contact slot except refusal; the static_assert below shows this leaves the class
// abstract, so onContactRefused has no default body.
class FourContactSlots : public TQContactListener {
public:
    void onContactAdded(const std::string&) override {}
    void onContactDeleted(const std::string&) override {}
    void onContactInvited(const std::string&, const std::string&) override {}
    void onContactAgreed(const std::string&) override {}
};

class AllContactSlots : public FourContactSlots {
public:
    void onContactRefused(const std::string& userName) override { refused = userName; }
    std::string refused;
};

// These asserts fix which slots are pure. ConnectionOnly becomes concrete with just onConnect and
// onDisconnect, so those are the only pure connection slots. The three manager listeners can be
// instantiated with every slot left at its default.
static_assert(std::is_abstract_v<TQConnectionListener>);
static_assert(!std::is_abstract_v<ConnectionOnly>);
static_assert(std::is_abstract_v<TQNetworkListener>);
static_assert(std::is_abstract_v<TQLoginInfo>);
static_assert(std::is_abstract_v<FourContactSlots>);
static_assert(!std::is_abstract_v<AllContactSlots>);
static_assert(!std::is_abstract_v<TQChatManagerListener>);
static_assert(!std::is_abstract_v<TQGroupManagerListener>);
static_assert(!std::is_abstract_v<TQChatroomManagerListener>);
// A virtual destructor lets a listener held by a base pointer be deleted through that pointer.
static_assert(std::has_virtual_destructor_v<TQContactListener>);
static_assert(std::has_virtual_destructor_v<TQChatroomManagerListener>);

TEST(TQListenersTest, ConnectionListenerWithOnlyThePureSlotsIgnoresPongs) {
    ConnectionOnly listener;
    TQConnectionListener& asBase = listener;
    // Resolves to the base's default body, which must leave both recorded fields as they were.
    asBase.onPong();
    asBase.onConnect();
    auto error = std::make_shared<TQError>(TQError::SERVER_NOT_REACHABLE);
    asBase.onDisconnect(error);
    EXPECT_EQ(listener.connects, 1);
    // Compares pointers, so the same TQError object must arrive, not a copy of it.
    EXPECT_EQ(listener.lastError, error);
}

TEST(TQListenersTest, DefaultSlotsDoNothing) {
    const std::shared_ptr<TQError> error = std::make_shared<TQError>();
    // An empty vector is enough, since these calls only show that the defaults accept their
    // arguments, null message pointers included, and have no effect.
    const std::vector<std::shared_ptr<TQMessage>> messages;

    TQChatManagerListener chat;
    chat.onReceiveMessages(messages);
    chat.onReceiveCmdMessages(messages);
    chat.onReceiveError(nullptr, error);
    chat.onMessageStatusChanged(nullptr, error);
    chat.onMessageAttachmentsStatusChanged(nullptr, error);
    chat.onReceiveHasReadAcks(messages);
    chat.onReceiveHasDeliveredAcks(messages);
    chat.onUpdateConversationList({});

    TQGroupManagerListener groups;
    // Groups and rooms are made by the library only: a pointer owning a
    // stand-in of its own shows all the same whether a slot keeps it.
    const std::shared_ptr<TQGroup> group(std::make_shared<int>(0), nullptr);
    groups.onReceiveInviteFromGroup("g1", "alice", "join us");
    groups.onReceiveInviteAcceptionFromGroup(group, "bob");
    groups.onReceiveInviteDeclineFromGroup(group, "bob", "busy");
    groups.onAutoAcceptInvitationFromGroup(group, "alice", "hi");
    groups.onLeaveGroup(group, TQGroup::BE_KICKED);
    groups.onReceiveJoinGroupApplication(group, "carol", "let me in");
    groups.onReceiveAcceptionFromGroup(group);
    groups.onReceiveRejectionFromGroup("g1", "no");
    groups.onUpdateMyGroupList({group});

    TQChatroomManagerListener rooms;
    const std::shared_ptr<TQChatroom> room(std::make_shared<int>(0), nullptr);
    rooms.onLeaveChatroom(room, TQChatroom::DESTROYED);
    rooms.onMemberJoinedChatroom(room, "dave");
    rooms.onMemberLeftChatroom(room, "dave");

    // A count of 1 means no default group or room slot held on to a copy of the pointer it was
    // given.
    EXPECT_EQ(group.use_count(), 1);
    EXPECT_EQ(room.use_count(), 1);
    // A default-built TQError has code 0, and no slot changed it.
    EXPECT_EQ(error->mErrorCode, 0);
}

TEST(TQListenersTest, LeaveReasonsHaveTheirValues) {
    EXPECT_EQ(TQGroup::BE_KICKED, 0);
    EXPECT_EQ(TQGroup::TQGroupLeaveReason::DESTROYED, 1);
    EXPECT_EQ(TQChatroom::BE_KICKED, 0);
    EXPECT_EQ(TQChatroom::TQChatroomLeaveReason::DESTROYED, 1);
}

TEST(TQValueTypesTest, GroupSettingDefaultsAndCopies) {
    TQGroupSetting setting;
    EXPECT_EQ(setting.style(), TQGroupSetting::PRIVATE_OWNER_INVITE);
    EXPECT_EQ(setting.maxUserCount(), 200);

    setting.setStyle(TQGroupSetting::PUBLIC_JOIN_OPEN);
    setting.setMaxUserCount(2000);
    const TQGroupSetting copied(setting);
    // The copy keeps the style set before copying, and PUBLIC_JOIN_OPEN compares equal to 3.
    EXPECT_EQ(copied.style(), 3);
    EXPECT_EQ(copied.maxUserCount(), 2000);

    const TQGroupSetting built(TQGroupSetting::PUBLIC_JOIN_APPROVAL, 50);
    // Copy assignment overwrites both fields of a setting that had already been changed.
    setting = built;
    EXPECT_EQ(setting.style(), TQGroupSetting::PUBLIC_JOIN_APPROVAL);
    EXPECT_EQ(setting.maxUserCount(), 50);
}

TEST(TQValueTypesTest, CursorResultCopiesShareTheItems) {
    const auto item = std::make_shared<TQGroupSetting>();
    // Items of different types share one result list, and the cursor string is passed beside it.
    const TQCursorResult page({item, std::make_shared<TQError>(3)}, "next-2");
    const TQCursorResult copied(page);
    ASSERT_EQ(copied.result().size(), 2u);
    // Pointer equality shows that the copy shares the item objects instead of cloning them.
    EXPECT_EQ(copied.result()[0], item);
    EXPECT_EQ(copied.nextPageCursor(), "next-2");
    // The second item keeps its dynamic type TQError through the copy.
    EXPECT_NE(std::dynamic_pointer_cast<TQError>(copied.result()[1]), nullptr);

    TQCursorResult assigned({}, "");
    assigned = page;
    EXPECT_EQ(assigned.result()[0], item);
    EXPECT_EQ(assigned.nextPageCursor(), "next-2");
}

TEST(TQValueTypesTest, JsonStringKeepsItsText) {
    TQJsonString json(std::string("{\"a\":1}"));
    EXPECT_EQ(json.get(), "{\"a\":1}");
    const TQJsonString& self = json;
    // Self-assignment through a reference must keep the text intact.
    json = self;
    EXPECT_EQ(json.get(), "{\"a\":1}");
    json = std::string("[1]");
    EXPECT_EQ(json.get(), "[1]");
    // The text is stored as given; nothing checks that it is valid JSON.
    json = "not json at all";
    EXPECT_EQ(json.get(), "not json at all");
    EXPECT_EQ(TQJsonString().get(), "");
}

TEST(TQEncryptProviderTest, DefaultProviderChangesNothing) {
    std::unique_ptr<TQEncryptProviderInterface> provider =
        std::make_unique<TQEncryptProviderImpl>();
    // Null buffers and a zero length must be accepted without touching memory.
    provider->encrypt(nullptr, 0, nullptr, nullptr, "");
    provider->decrypt(nullptr, 0, nullptr, nullptr, "");

    const unsigned char input[] = {1, 2, 3};
    unsigned char output[] = {9, 9, 9};
    int outputLength = 3;
    provider->encrypt(input, 3, output, &outputLength, "key");
    provider->decrypt(input, 3, output, &outputLength, "key");
    // The output buffer still holds its 9s instead of the input bytes, and the length is not
    // rewritten.
    EXPECT_EQ(output[0], 9);
    EXPECT_EQ(output[2], 9);
    EXPECT_EQ(outputLength, 3);
    provider.reset();  // deleted through the interface
}

}  // namespace
}  // namespace quorlin
