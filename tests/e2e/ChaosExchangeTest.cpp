// The chaos exchange at CI size: alice and bob trade 2,000 texts while their
// connections are dropped 100 times at moments a seeded engine picks. The
// seed is printed with every failure; QUORLIN_CHAOS_SEED replays one.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "ChaosExchange.h"
#include "fixtures/TempDir.h"

namespace quorlin::test {
namespace {

TEST(ChaosExchangeTest, EveryMessageEndsOnceAndSucceededOnesArriveOnceThroughDrops) {
    TempDir root;
    chaos::ChaosOptions options;
    options.root = root.path();
    options.messages = 2000;
    options.drops = 100;
    options.seed = chaos::seedFromEnvironment();
    const chaos::ChaosReport report = chaos::runChaos(options);
    const std::string summary = report.summary();
    std::cout << summary;
    RecordProperty("seed", std::to_string(report.seed));
    SCOPED_TRACE(summary);

    std::string faults;
    for (const std::string& line : report.faults) faults += line + "\n";
    EXPECT_TRUE(report.ok()) << faults;
    EXPECT_EQ(report.messages, options.messages);
    EXPECT_EQ(report.success + report.fail, options.messages);
    // Every kind of drop happened, and each was followed by a reconnect.
    EXPECT_EQ(report.dropsFired(), options.drops);
    for (std::size_t kind = 0; kind < report.drops.size(); ++kind) EXPECT_GT(report.drops[kind], 0u) << kind;
    EXPECT_GE(report.reconnects, report.dropsFired());
}

}  // namespace
}  // namespace quorlin::test
