/*
 * Checks that the message cache keeps one object per id while many threads use the database at
 * once. A message loaded at the start is held for the whole run, and every later load of its id on
 * any thread must return that same shared pointer. Meanwhile each thread renames its own message,
 * inserts messages for two conversations, marks one conversation read and clears the other.
 * Threads only count mismatches in an atomic, which is checked after all of them join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TQMessage.h"
#include "fixtures/StoreFixture.h"
#include "store/TQDatabase.h"

namespace quorlin::test {
namespace {

using MessageCacheConcurrencyTest = StoreTest;

// While one holder keeps a message, every thread loading its id gets that
// object, whatever else the cache goes through meanwhile.
TEST_F(MessageCacheConcurrencyTest, LoadsOfAHeldIdGiveOneObjectUnderConcurrentChurn) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 150;
    ConversationBuilder chat = conversation("bob");
    chat.add("anchor", 1, 1);
    for (int i = 0; i < kThreads; ++i) chat.add("s" + std::to_string(i), 2, 2);
    // The comparisons against this pointer use != on shared pointers, so they test identity, not
    // equal contents.
    const auto anchor = database->loadMessage("anchor");
    ASSERT_TRUE(anchor);

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string own = "s" + std::to_string(t);
            std::string current = own;
            for (int i = 0; i < kRounds; ++i) {
                if (database->loadMessage("anchor") != anchor) ++mismatches;
                auto mine = database->loadMessage(current);
                // Two loads of the same id back to back must also agree, while the thread's own
                // message is being renamed between rounds.
                if (!mine || database->loadMessage(current) != mine) ++mismatches;
                // Each thread moves its own message between two ids.
                const std::string next = (i % 2 == 0) ? own + "-moved" : own;
                // current moves only when the rename succeeds, so each round loads the id the
                // message really has.
                if (database->updateMessageId(current, next)) current = next;
                MessageSpec spec;
                spec.id = "t" + std::to_string(t) + "-" + std::to_string(i);
                database->insertMessage(makeTextMessage(spec, t % 2 == 0 ? "bob" : "carol"), true);
                if (i % 10 == 0) database->markAllMessagesAsRead("bob", i % 20 == 0);
                if (i % 25 == 0) database->removeConversationMessages("carol");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(database->loadMessage("anchor"), anchor);
}

}  // namespace
}  // namespace quorlin::test
