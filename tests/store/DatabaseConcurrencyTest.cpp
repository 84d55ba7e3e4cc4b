/*
 * Stress test of one TQDatabase shared by four threads over forty rounds each. Even threads use
 * kUser and odd threads "bob", so opens keep switching files between users. Results of the
 * interleaved calls are not checked; the test passes if every thread finishes and the store still
 * works afterwards.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/StoreFixture.h"
#include "store/TQDatabase.h"

namespace quorlin::test {
namespace {

using DatabaseConcurrencyTest = StoreTest;

// Logins, logouts and profile writes from several threads meet one
// database: every operation runs whole under its lock, so none sees a
// connection another thread is closing or switching.
TEST_F(DatabaseConcurrencyTest, OpenSwitchCloseAndProfileCallsInterleaveSafely) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            const std::string user = t % 2 == 0 ? kUser : "bob";
            for (int i = 0; i < kRounds; ++i) {
                // Offsetting by t makes threads do different operations in the same round: at i =
                // 0, thread 0 opens, 1 saves, 2 loads, 3 takes the default branch.
                switch ((i + t) % 4) {
                case 0:
                    database->open(user);
                    break;
                case 1:
                    database->saveToken(user, "token-" + std::to_string(t), i);
                    break;
                case 2: {
                    std::string token;
                    std::int64_t time = 0;
                    database->loadToken(user, token, time);
                    database->loadRosterVersion();
                    break;
                }
                default:
                    // Only thread 0 ever closes: its default rounds have i % 4 == 3, half of which
                    // have i % 8 == 3. For the other threads, default rounds never meet i % 8 ==
                    // 3.
                    if (i % 8 == 3) database->close();
                    database->saveRosterVersion("v" + std::to_string(i));
                    break;
                }
            }
        });
    }
    // All threads must finish before the final checks, which rely on nothing else touching the
    // connection.
    for (auto& thread : threads) thread.join();

    // The last interleaved call may have left "bob" open or the store closed, so kUser is opened
    // explicitly here.
    database->open(kUser);
    ASSERT_TRUE(database->saveToken(kUser, "final", 1));
    std::string token;
    std::int64_t time = 0;
    ASSERT_TRUE(database->loadToken(kUser, token, time));
    EXPECT_EQ(token, "final");
}

}  // namespace
}  // namespace quorlin::test
