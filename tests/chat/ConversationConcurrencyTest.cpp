#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConversationTestSupport.h"
#include "foundation/TQTaskQueue.h"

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

// Pages of received messages are stored on one thread and announced, in
// order, on another, while a third loads counters again and again: it
// reloads a cached conversation, makes objects it does not cache, and
// caches the others one by one as the pages come, through getConversation
// and through the whole list. A load may fall anywhere between a page's
// store and its announcement; once every page is announced, every object
// counts every message of its conversation once.
TEST_F(ConversationConcurrencyTest, CountersLoadedWhilePagesArriveCountEveryMessageOnce) {
    constexpr int kIds = 8;
    constexpr int kPages = 240;
    constexpr int kPerPage = 2;
    const auto idOf = [](int k) { return "p" + std::to_string(k); };
    const std::shared_ptr<TQConversation> reloaded = get(idOf(0));

    std::atomic<int> announced{0};
    std::atomic<bool> arriving{true};
    TQTaskQueue::TQTaskQueueThread announcer("ArrivalAnnouncer");
    std::thread receiver([&] {
        for (int p = 0; p < kPages; ++p) {
            std::vector<std::shared_ptr<TQMessage>> page;
            for (int i = 0; i < kPerPage; ++i)
                page.push_back(message("m" + std::to_string(p) + "-" + std::to_string(i), idOf(p % kIds), p, p));
            manager->storeReceivedPage(page, {});
            announcer.addTask([&, page] {
                manager->takeArrivals(page, true);
                ++announced;
            });
        }
        announcer.addTask([&] { arriving = false; });
    });

    std::vector<std::shared_ptr<TQConversation>> loaded;
    int cachedUpTo = 0;
    for (int step = 0; arriving || cachedUpTo + 1 < kIds; ++step) {
        TQConversationPrivate::of(*reloaded).refreshInfo();
        loaded.push_back(get(idOf(step % kIds), false));
        // The next conversation is cached once its share of the pages began
        // to come: odd ones by getConversation, even ones by the list (its
        // row written first: the list leaves rowless messages out).
        const int next = cachedUpTo + 1;
        if (next < kIds && announced >= next * kPages / kIds) {
            if (next % 2 == 1) {
                get(idOf(next));
            } else {
                ASSERT_TRUE(database->insertConversation(idOf(next), TQConversation::CHAT, ""));
                manager->loadAllConversationsFromDB();
            }
            cachedUpTo = next;
        }
    }
    receiver.join();

    std::vector<std::string> wrong;
    const auto check = [&](const std::shared_ptr<TQConversation>& conversation, const std::string& what) {
        const int stored = database->messagesCount(conversation->conversationId());
        if (conversation->messagesCount() != stored || conversation->unreadMessagesCount() != stored)
            wrong.push_back(what + " " + conversation->conversationId() + ": " +
                            std::to_string(conversation->messagesCount()) + "/" +
                            std::to_string(conversation->unreadMessagesCount()) + " of " + std::to_string(stored));
    };
    for (int k = 0; k < kIds; ++k) {
        ASSERT_EQ(database->messagesCount(idOf(k)), kPages / kIds * kPerPage);
        const auto cached = manager->getConversation(idOf(k), TQConversation::CHAT, false, false);
        ASSERT_TRUE(cached) << idOf(k);
        check(cached, "cached");
    }
    for (const auto& conversation : loaded) check(conversation, "not cached");
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << loaded.size() + kIds << ", first " << wrong.front();
}

}  // namespace
}  // namespace quorlin::test
