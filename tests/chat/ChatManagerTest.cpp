// The chat manager's structure: listeners, conversations, the encrypt
// provider, posted callbacks at destruction, and the harness with two users.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChatTestSupport.h"
#include "foundation/TQEncryptProviderImpl.h"

namespace quorlin::test {
namespace {

// Blocks in its first status call until released.
class BlockingListener : public TQChatManagerListener {
public:
    void onMessageStatusChanged(std::shared_ptr<TQMessage>, std::shared_ptr<TQError>) override {
        entered.notify();
        release.wait();
        order.push("left");
    }
    Signal entered;
    Signal release;
    Recorder<std::string> order;
};

// Removes itself from inside its call.
class SelfRemovingListener : public TQChatManagerListener {
public:
    explicit SelfRemovingListener(TQChatManager& chat) : chat(chat) {}
    void onMessageStatusChanged(std::shared_ptr<TQMessage>, std::shared_ptr<TQError>) override {
        chat.removeListener(this);
        calls.push(1);
    }
    TQChatManager& chat;
    Recorder<int> calls;
};

// A report that reaches the listeners without anything being sent.
void reportTo(TQChatManager& chat, const std::shared_ptr<TQMessage>& message) {
    chat.notifyMessageStatusChanged(message, std::make_shared<TQError>(TQError::NO_ERROR));
}

TEST_F(ChatTest, ListenersAreKeptOnceAndRemovedCleanly) {
    RecordingChatListener second;
    chat().addListener(&listener);  // again: kept once
    chat().addListener(&second);
    chat().addListener(nullptr);
    RecordingChatListener never;
    chat().removeListener(&never);
    auto message = textMessage("bob", "x");
    reportTo(chat(), message);
    ASSERT_TRUE(alice->flushCallbacks());
    EXPECT_EQ(listener.about(message).size(), 1u);
    EXPECT_EQ(second.about(message).size(), 1u);

    chat().removeListener(&second);
    reportTo(chat(), message);
    ASSERT_TRUE(alice->flushCallbacks());
    EXPECT_EQ(listener.about(message).size(), 2u);
    EXPECT_EQ(second.about(message).size(), 1u);

    SelfRemovingListener self(chat());
    chat().addListener(&self);
    reportTo(chat(), message);
    reportTo(chat(), message);
    ASSERT_TRUE(alice->flushCallbacks());
    EXPECT_EQ(self.calls.size(), 1u);

    EXPECT_EQ(listener.about(message).size(), 4u);
    chat().clearListeners();
    reportTo(chat(), message);
    ASSERT_TRUE(alice->flushCallbacks());
    EXPECT_EQ(listener.about(message).size(), 4u);
}

// Once removeListener returns, the listener's call under way has ended.
TEST_F(ChatTest, RemovingAListenerWaitsForItsCallUnderWay) {
    BlockingListener blocking;
    chat().addListener(&blocking);
    reportTo(chat(), textMessage("bob", "x"));
    ASSERT_TRUE(blocking.entered.wait());
    std::thread remover([&] {
        chat().removeListener(&blocking);
        blocking.order.push("removed");
    });
    blocking.release.notify();
    remover.join();
    EXPECT_EQ(blocking.order.snapshot(), (std::vector<std::string>{"left", "removed"}));
}

TEST_F(ChatTest, EncryptProviderIsMadeOnceWhenAskedFor) {
    EXPECT_EQ(chat().getEncryptProvider(false), nullptr);
    TQEncryptProviderInterface* made = chat().getEncryptProvider(true);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(chat().getEncryptProvider(false), made);
    EXPECT_EQ(chat().getEncryptProvider(true), made);
    auto* own = new TQEncryptProviderImpl();
    chat().setEncryptProvider(own);  // the manager deletes the one it holds at the end
    EXPECT_EQ(chat().getEncryptProvider(true), own);
    delete made;  // the one replaced is the caller's again
}

TEST_F(ChatTest, ConversationTypesOfChatTypes) {
    EXPECT_EQ(TQChatManager::toConversationType(TQMessage::SINGLE), TQConversation::CHAT);
    EXPECT_EQ(TQChatManager::toConversationType(TQMessage::GROUP), TQConversation::GROUPCHAT);
    EXPECT_EQ(TQChatManager::toConversationType(TQMessage::CHATROOM), TQConversation::CHATROOM);
    EXPECT_EQ(TQChatManager::toConversationType(static_cast<TQMessage::TQChatType>(9)), TQConversation::GROUPCHAT);
}

TEST_F(ChatTest, ConversationsAndStoredMessagesThroughTheManager) {
    loginAlice();
    EXPECT_TRUE(chat().loadAllConversationsFromDB().empty());
    // Once all are loaded, a new conversation is announced to the listeners.
    auto conversation = chat().getConversation("Carol", TQConversation::CHAT, true);
    ASSERT_TRUE(conversation);
    EXPECT_EQ(conversation->conversationId(), "carol");
    ASSERT_TRUE(listener.lists.waitFor(1));
    EXPECT_EQ(chat().getConversations().size(), 1u);

    auto first = textMessage("carol", "one");
    auto second = textMessage("carol", "two");
    EXPECT_TRUE(chat().insertMessages({first, second}));
    EXPECT_EQ(chat().getMessage(second->msgId()), second);
    EXPECT_EQ(chat().getMessage("404"), nullptr);

    chat().removeConversation("carol", true);
    EXPECT_TRUE(chat().getConversations().empty());
    EXPECT_EQ(chat().getConversation("carol", TQConversation::CHAT, false), nullptr);
    EXPECT_TRUE(storedRows().empty());
}

// Reports still queued when the manager goes reach nobody and touch nothing
// of it.
TEST_F(ChatTest, CallbacksQueuedAtDestructionAreSilenced) {
    Signal release;
    Signal blocked;
    alice->session().connection().callbackQueue()->addTask([&] {
        blocked.notify();
        release.wait();
    });
    ASSERT_TRUE(blocked.wait());
    RecordingCallback callback;
    auto message = textMessage("bob", "late", callback.make());
    chat().sendMessage(message);  // not logged in: a failure report is queued
    reportTo(chat(), message);
    alice->destroyChatManager();
    release.notify();
    ASSERT_TRUE(alice->flushCallbacks());
    EXPECT_EQ(callback.failures.size(), 0u);
    EXPECT_TRUE(listener.statuses.snapshot().empty());
}

TEST_F(ChatTest, TwoUsersSideBySide) {
    UserStack bob(service, "bob");
    loginAlice();
    ASSERT_EQ(bob.login(), 0);
    EXPECT_TRUE(sync().isOnline("alice"));
    EXPECT_TRUE(sync().isOnline("bob"));
    RecordingCallback callback;
    auto message = textMessage("bob", "hi bob", callback.make());
    chat().sendMessage(message);
    ASSERT_TRUE(callback.successes.waitFor(1));
    // Bob's session fetched it from his queue.
    ASSERT_TRUE(sync().waitForCounters([](const SyncServerCounters& c) { return c.delivered >= 1; }));
    EXPECT_EQ(sync().queued("bob"), 0u);
    bob.logout();
    EXPECT_FALSE(bob.session().isLoggedIn());
}

}  // namespace
}  // namespace quorlin::test
