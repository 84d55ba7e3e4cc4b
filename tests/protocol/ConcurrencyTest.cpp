// What of the protocol runs on several threads at once: the item id and the log sink.
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/LogSink.h"
#include "protocol/Meta.h"

using namespace quorlin::protocol;

namespace {

TEST(MetaId, ConsecutiveIdsRiseBy256OverAFixedLowByte) {
    const uint64_t first = generateMetaId();
    const uint64_t second = generateMetaId();
    EXPECT_EQ(second - first, 256u);
    EXPECT_EQ(first & 0xFF, second & 0xFF);
    EXPECT_EQ(first & 0xF0, 0xB0u);
    EXPECT_GE(first >> 8, 1u) << "the counter starts at 1";
}

TEST(MetaId, IdsFromSeveralThreadsAreUnique) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    std::vector<std::vector<uint64_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(generateMetaId());
        });
    for (auto& thread : threads) thread.join();

    std::set<uint64_t> unique;
    const uint64_t lowByte = drawn[0][0] & 0xFF;
    for (const auto& ids : drawn)
        for (uint64_t id : ids) {
            unique.insert(id);
            EXPECT_EQ(id & 0xFF, lowByte);
        }
    EXPECT_EQ(unique.size(), size_t{kThreads} * kPerThread);
}

class CountingLog : public LogHandler {
public:
    std::atomic<int> count{0};
    void handleLog(int, int, const std::string&) override { ++count; }
};

// Senders and the receiver log at once while the session layer (un)registers.
TEST(LogSink, LoggingFromSeveralThreadsWhileRegistering) {
    constexpr int kThreads = 4;
    constexpr int kLines = 1000;
    LogSink sink;
    CountingLog steady;
    CountingLog transient[4];
    sink.registerLogHandler(LOG_DEBUG, 0xFFFFFF, &steady);
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kLines; ++i) sink.warn(LOG_AREA_CLIENT, "line");
            --running;
        });
    // One transient handler, then four: five handlers are more than the sink
    // looks up without its lock.
    for (int round = 0; running > 0; ++round) {
        const int n = round % 2 == 0 ? 1 : 4;
        for (int i = 0; i < n; ++i) sink.registerLogHandler(LOG_DEBUG, LOG_AREA_CLIENT, &transient[i]);
        for (int i = 0; i < n; ++i) sink.removeLogHandler(&transient[i]);
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(steady.count, kThreads * kLines);
}

} // namespace
