// The client's login, auto-login, logout and application key change, over
// the local service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ClientImplTestSupport.h"
#include "TQChatManagerInterface.h"
#include "TQContactManagerInterface.h"
#include "fixtures/LocalHttpGroups.h"
#include "fixtures/LocalHttpRoster.h"
#include "fixtures/LoopbackItems.h"
#include "TQChatManagerListener.h"
#include "TQChatroomManagerInterface.h"
#include "TQMessage.h"
#include "platform/Files.h"
#include "fixtures/SyncSession.h"

namespace quorlin::test {
namespace {

using ClientImplLoginTest = ClientImplTest;

TEST_F(ClientImplLoginTest, NameIsLowerCasedAndTrimmedAndOpensThatDatabase) {
    ASSERT_EQ(login("  Alice \t"), 0);
    EXPECT_EQ(session().currentUser(), "alice");
    EXPECT_EQ(client->getLoginInfo().loginUser(), "alice");
    EXPECT_TRUE(platform::pathExists(databaseFile("alice")));
    EXPECT_TRUE(databaseOpenFor("alice"));
    EXPECT_TRUE(service.sync().waitForLogin("alice"));
}

// A name that is no single path component never reaches the file system:
// 101 before the database or the service is touched.
TEST_F(ClientImplLoginTest, UnsafeNamesAreRefusedBeforeAnythingIsOpened) {
    for (const std::string name : {"../x", "..", ".", "a/b", "a\\b", "", "  ", "x y"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(login(name), TQError::INVALID_USER_NAME);
        EXPECT_EQ(client->autoLogin(name, kClientPassword)->mErrorCode, TQError::INVALID_USER_NAME);
    }
    EXPECT_FALSE(platform::pathExists(work.path() + "/x.db"));
    EXPECT_FALSE(platform::pathExists(databaseFile("x")));
    EXPECT_TRUE(directoryNames(work.path() + "/quorlinDB").empty());
    EXPECT_EQ(tokenRequests(), 0u);
    EXPECT_EQ(service.sync().connectionCount(), 0u);
}

// A refusal of the credentials closes the database again and runs no
// manager's login hook: the chat manager then holds no conversation.
TEST_F(ClientImplLoginTest, RefusedLoginLeavesTheDatabaseClosed) {
    service.http().addAccount("alice", "another-password");
    EXPECT_EQ(login("alice"), TQError::USER_AUTHENTICATION_FAILED);
    EXPECT_FALSE(databaseOpenFor("alice"));
    EXPECT_EQ(session().loginState(), TQSessionManager::NOT_LOGGED_IN);
    EXPECT_FALSE(client->isLoggedIn());
    EXPECT_EQ(service.sync().connectionCount(), 0u);
}

TEST_F(ClientImplLoginTest, SecondLoginOfTheSameUserSendsNothingAnotherUserIsRefused) {
    ASSERT_EQ(login("alice"), 0);
    ASSERT_TRUE(service.sync().waitForLogin("alice"));
    const std::size_t tokens = tokenRequests();
    EXPECT_EQ(client->login(" ALICE", "not-even-the-password")->mErrorCode, 0);
    EXPECT_EQ(client->autoLogin("alice", "x")->mErrorCode, 0);
    EXPECT_EQ(login("bob"), TQError::USER_ALREADY_LOGIN);
    EXPECT_EQ(client->autoLogin("bob", "x")->mErrorCode, TQError::USER_ALREADY_LOGIN);
    EXPECT_EQ(tokenRequests(), tokens);
    EXPECT_EQ(service.sync().loginCount("alice"), 1u);
    EXPECT_EQ(service.sync().loginCount("bob"), 0u);
    EXPECT_TRUE(databaseOpenFor("alice"));
}

TEST_F(ClientImplLoginTest, LogoutSavesTheSettingsAndClosesTheDatabase) {
    ASSERT_EQ(login("alice"), 0);
    platform::removeTree(work.file("config.json"));
    client->logout();
    EXPECT_TRUE(platform::pathExists(work.file("config.json")));
    EXPECT_FALSE(databaseOpenFor("alice"));
    EXPECT_FALSE(client->isLoggedIn());
    EXPECT_EQ(client->getLoginInfo().loginUser(), "");
    // Also with nobody logged in, and again.
    platform::removeTree(work.file("config.json"));
    client->logout();
    EXPECT_TRUE(platform::pathExists(work.file("config.json")));
}

// Logged in at once; the connection follows.
TEST_F(ClientImplLoginTest, AutoLoginOpensTheDatabaseAndConnects) {
    ASSERT_EQ(client->autoLogin(" Bob", kClientPassword)->mErrorCode, 0);
    EXPECT_TRUE(client->isLoggedIn());
    EXPECT_TRUE(platform::pathExists(databaseFile("bob")));
    EXPECT_TRUE(service.sync().waitForLogin("bob"));
}

// The server ends alice's session (another device): bob, logging in next on
// the same client, sees none of her conversations or contacts.
TEST_F(ClientImplLoginTest, SessionEndedByTheServerLeavesNothingForTheNextUser) {
    RosterRoutes roster(service.http());
    roster.putRoster("alice", {"carol"}, "1");
    ASSERT_EQ(login("alice"), 0);
    ASSERT_TRUE(service.sync().waitForLogin("alice"));
    TQChatManagerInterface& chat = client->getChatManager();
    ASSERT_NE(chat.getConversation("carol", TQConversation::CHAT, true), nullptr);
    ASSERT_EQ(chat.getConversations().size(), 1u);
    TQContactManagerInterface& contacts = client->getContactManager();
    TQError error;
    ASSERT_EQ(contacts.getContactsFromServer(error), std::vector<std::string>{"carol"});
    ASSERT_TRUE(service.sync().pushItems(
        "alice", {statisticsMeta(pb::StatisticsBody::USER_LOGIN_ANOTHER_DEVICE, std::nullopt)}));
    ASSERT_TRUE(listener.waitForDisconnect(TQError::USER_LOGIN_ANOTHER_DEVICE));
    ASSERT_TRUE(waitForLog("logout complete"));
    ASSERT_EQ(session().loginState(), TQSessionManager::NOT_LOGGED_IN);

    ASSERT_EQ(login("bob"), 0);
    EXPECT_TRUE(chat.getConversations().empty());
    EXPECT_TRUE(chat.loadAllConversationsFromDB().empty());
    EXPECT_EQ(chat.getConversation("carol", TQConversation::CHAT, false), nullptr);
    EXPECT_TRUE(contacts.allContacts(error).empty());
    EXPECT_TRUE(contacts.getContactsFromDB(error).empty());
    EXPECT_TRUE(databaseOpenFor("bob"));
    EXPECT_FALSE(databaseOpenFor("alice"));
}

// The managers are wired to each other: a room joined through the chat-room
// manager is one the chat manager lets the room's items through for.
TEST_F(ClientImplLoginTest, JoinedRoomsReachTheChatManager) {
    class Heard : public TQChatManagerListener {
    public:
        void onReceiveMessages(const std::vector<std::shared_ptr<TQMessage>>& messages) override {
            for (const auto& message : messages) ids.push(message->msgId());
        }
        Recorder<std::string> ids;
    } heard;
    GroupRoutes rooms(service.http());
    GroupDetails room;
    room.id = "r1";
    room.owner = "olga";
    room.members = {"olga", "alice"};
    room.affiliationsCount = 2;
    rooms.putChatroom(room);
    service.sync().setMucAutoAnswer(true);
    ASSERT_EQ(login("alice"), 0);
    client->getChatManager().addListener(&heard);
    TQError error;
    ASSERT_NE(client->getChatroomManager().joinChatroom("r1", error), nullptr);
    ASSERT_EQ(error.mErrorCode, 0);
    ASSERT_NE(client->getChatroomManager().joinedChatroomById("r1"), nullptr);

    const ServiceNames names = service.sync().names();
    // Room items arrive as group items; one of a room alice is not in is
    // dropped. A page's conversations are announced in id order: the text
    // from zed comes last.
    ASSERT_TRUE(service.sync().pushItems(
        "alice", {textItem(7001, names.user("olga"), names.group("r2"), "elsewhere", pb::MessageBody::GROUPCHAT),
                  textItem(7002, names.user("olga"), names.group("r1"), "in the room", pb::MessageBody::GROUPCHAT),
                  textItem(7003, names.user("zed"), names.user("alice"), "marker")}));
    ASSERT_TRUE(heard.ids.waitUntil([](const std::string& id) { return id == "7003"; }));
    EXPECT_EQ(heard.ids.snapshot(), (std::vector<std::string>{"7002", "7003"}));
    EXPECT_NE(client->getChatManager().getConversation("r1", TQConversation::CHATROOM, false), nullptr);
    client->getChatManager().removeListener(&heard);
}

TEST_F(ClientImplLoginTest, AppKeyChangesOnlyWhileNobodyIsLoggedIn) {
    ASSERT_EQ(login("alice"), 0);
    EXPECT_EQ(client->changeAppkey("org#other")->mErrorCode, TQError::USER_ALREADY_LOGIN);
    EXPECT_EQ(configs->getAppKey(), UserStack::kAppKey);
    client->logout();
    EXPECT_EQ(client->changeAppkey("org#other")->mErrorCode, 0);
    EXPECT_EQ(configs->getAppKey(), "org#other");
    EXPECT_EQ(client->getConfigManager()->getAppKey(), "org#other");
}

TEST_F(ClientImplLoginTest, UserTokenNeedsALogin) {
    std::string token = "untouched";
    EXPECT_EQ(client->getUserToken(token, false)->mErrorCode, TQError::USER_NOT_LOGIN);
    ASSERT_EQ(login("alice"), 0);
    ASSERT_EQ(client->getUserToken(token, false)->mErrorCode, 0);
    EXPECT_EQ(token, service.http().issuedTokens().back());
    ASSERT_EQ(client->getUserToken(token, true)->mErrorCode, 0);
    EXPECT_EQ(token, service.http().issuedTokens().back());
    EXPECT_EQ(service.http().issuedTokens().size(), 2u);
}

}  // namespace
}  // namespace quorlin::test
