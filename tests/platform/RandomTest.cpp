/*
 * Checks randomBelow and seedRandom: draws stay in [0, n), a bound below 2 yields 0, one seed
 * reproduces one sequence, and several threads can draw at once. seedRandom changes the state that
 * later draws use, so within a test the order of seeding and drawing matters.
 */
#include "platform/Random.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <thread>
#include <vector>

namespace pf = quorlin::platform;

namespace {

// Collects the draws in call order, so two vectors compare equal only when the engine produced the
// same sequence.
std::vector<int> draws(int count, int n) {
    std::vector<int> out;
    for (int i = 0; i < count; ++i) out.push_back(pf::randomBelow(n));
    return out;
}

TEST(RandomTest, NonPositiveBoundGivesZero) {
    // A bound of 1 belongs here too, since 0 is the only value below 1.
    for (int n : {0, -1, INT_MIN, 1}) EXPECT_EQ(pf::randomBelow(n), 0) << n;
}

// Draws made back to back (the same second) spread over the range, and one
// seed gives one sequence.
TEST(RandomTest, SeededEngineSpreadsAndRepeats) {
    pf::seedRandom(12345);
    const std::vector<int> first = draws(200, 1000);
    for (int v : first) ASSERT_TRUE(v >= 0 && v < 1000) << v;
    // More than 150 distinct values among 200 draws from 1000 catches draws that cluster or repeat
    // when made back to back.
    EXPECT_GT(std::set<int>(first.begin(), first.end()).size(), 150u);

    pf::seedRandom(12345);
    EXPECT_EQ(draws(200, 1000), first);
    pf::seedRandom(54321);
    // A different seed must change at least one of the 200 draws.
    EXPECT_NE(draws(200, 1000), first);
}

TEST(RandomTest, ThreadsShareTheEngineSafely) {
    std::vector<std::thread> threads;
    std::vector<std::vector<int>> results(4);
    for (auto& r : results)
        threads.emplace_back([&r] { r = draws(2000, 7); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
        ASSERT_EQ(r.size(), 2000u);
        // Every draw from every thread must still fall in [0, 7).
        for (int v : r) ASSERT_TRUE(v >= 0 && v < 7) << v;
    }
}

}  // namespace
