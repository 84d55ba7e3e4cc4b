#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConversationTestSupport.h"

namespace quorlin::test {
namespace {

using ConversationConcurrencyTest = ConversationTest;

// Two threads ask for the same new ids at the same time: each id ends with
// one object, the one cached first, for both.
TEST_F(ConversationConcurrencyTest, TwoThreadsGetOneObjectPerNewId) {
    constexpr int kIds = 100;
    manager->getConversations();
    std::vector<std::vector<std::shared_ptr<TQConversation>>> got(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kIds; ++i) got[t].push_back(get("c" + std::to_string(i)));
        });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < kIds; ++i) {
        ASSERT_TRUE(got[0][i]);
        EXPECT_EQ(got[0][i], got[1][i]) << i;
        EXPECT_EQ(get("c" + std::to_string(i)), got[0][i]) << i;
    }
    EXPECT_EQ(manager->getConversations().size(), static_cast<std::size_t>(kIds));
}

// Writers on several threads, reads, a reload and a clear at the end: the
// counters match what was written, and every write reached the database.
TEST_F(ConversationConcurrencyTest, ConcurrentWritesAreCountedAndAllStored) {
    constexpr int kThreads = 4;
    constexpr int kMessages = 50;
    auto chat = get("bob");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kMessages; ++i) {
                const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
                chat->appendMessage(message(id, "bob", i, i));
                if (i % 10 == 0) chat->markMessageAsRead(id, true);
                chat->unreadMessagesCount();
                chat->latestMessage();
                if (i % 25 == 0) manager->getConversations();
                if (i % 20 == 0) chat->setExtField("t" + std::to_string(t));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(chat->messagesCount(), kThreads * kMessages);
    manager->clear();
    EXPECT_EQ(database->messagesCount("bob"), kThreads * kMessages);
}

}  // namespace
}  // namespace quorlin::test
