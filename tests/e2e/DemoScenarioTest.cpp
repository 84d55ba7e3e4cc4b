// Runs the main example's scenario and checks what it reports against what
// bob heard, the file he downloaded and the rows of both users' stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DemoScenario.h"
#include "fixtures/Files.h"
#include "fixtures/StoreFixture.h"
#include "fixtures/TempDir.h"

namespace quorlin::test {
namespace {

TEST(DemoScenarioTest, EveryStepIsHeardAndLeavesItsFacts) {
    TempDir root;
    std::vector<std::string> transcript;
    demo::DemoOptions options;
    options.root = root.path();
    options.print = [&](const std::string& line) { transcript.push_back(line); };
    const demo::DemoResult result = demo::runDemo(options);
    ASSERT_TRUE(result.ok()) << "missing step: " << result.missing;
    const demo::DemoFacts& facts = result.facts;

    // What bob heard, in order.
    ASSERT_GE(facts.bobHeard.size(), 3u);
    EXPECT_EQ(facts.bobHeard[0], "text from alice: hello");
    EXPECT_EQ(facts.bobHeard[1], "image from alice: sunrise.png");
    EXPECT_EQ(facts.bobHeard[2], "group text from alice: welcome to " + facts.groupId);

    // The image landed in bob's download folder with alice's bytes.
    EXPECT_EQ(facts.bobImagePath.rfind(facts.bobDownloadFolder + "/", 0), 0u) << facts.bobImagePath;
    EXPECT_EQ(readFile(facts.bobImagePath), facts.imageBytes);

    // bob's store: the conversation with alice and the group, and both
    // messages from alice, received, in order.
    EXPECT_EQ(facts.bobHistory, (std::vector<std::string>{"text:hello", "image:sunrise.png"}));
    RawDatabase bobDb(facts.bobWork + "/quorlinDB/bob.db");
    EXPECT_EQ(bobDb.rows("SELECT id, type FROM conversation ORDER BY type, id"),
              (std::vector<SqlRow>{{{"id", "alice"}, {"type", "0"}}, {{"id", facts.groupId}, {"type", "1"}}}));
    const std::vector<SqlRow> received = bobDb.rows(
        "SELECT conversation, msgdirection, bodytype FROM message WHERE conversation = 'alice' ORDER BY rowid");
    EXPECT_EQ(received, (std::vector<SqlRow>{{{"conversation", "alice"}, {"msgdirection", "1"}, {"bodytype", "0"}},
                                             {{"conversation", "alice"}, {"msgdirection", "1"}, {"bodytype", "1"}}}));
    // alice's store: her three sends, accepted.
    const auto sent = [&](const std::string& conversation) {
        return SqlRow{{"conversation", conversation}, {"msgdirection", "0"}, {"status", "2"}};
    };
    EXPECT_EQ(RawDatabase(facts.aliceWork + "/quorlinDB/alice.db")
                  .rows("SELECT conversation, msgdirection, status FROM message ORDER BY rowid"),
              (std::vector<SqlRow>{sent("bob"), sent("bob"), sent(facts.groupId)}));

    // The transcript names every step.
    EXPECT_EQ(result.steps.back(), "alice and bob log out");
    EXPECT_NE(std::find(transcript.begin(), transcript.end(), "[bob] text from alice: hello"), transcript.end());
}

}  // namespace
}  // namespace quorlin::test
