// Runs the main example's scenario and checks what it reports against what
// bob heard, the file he downloaded and the rows of both users' stores.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DemoScenario.h"
#include "fixtures/Files.h"
#include "fixtures/TempDir.h"

namespace quorlin::test {
namespace {

// The rows a query gives, each as its columns joined by "|".
std::vector<std::string> rows(const std::string& file, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << file;
        return out;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const unsigned char* text = sqlite3_column_text(statement, i);
                row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "");
            }
            out.push_back(row);
        }
    } else {
        ADD_FAILURE() << sqlite3_errmsg(db);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
}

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
    const std::string bobDb = facts.bobWork + "/quorlinDB/bob.db";
    const auto conversations = rows(bobDb, "SELECT id, type FROM conversation ORDER BY type, id");
    EXPECT_EQ(conversations, (std::vector<std::string>{"alice|0", facts.groupId + "|1"}));
    const auto received = rows(bobDb,
                               "SELECT conversation, msgdirection, bodytype FROM message "
                               "WHERE conversation = 'alice' ORDER BY rowid");
    EXPECT_EQ(received, (std::vector<std::string>{"alice|1|0", "alice|1|1"}));
    // alice's store: her three sends, accepted.
    const auto sent = rows(facts.aliceWork + "/quorlinDB/alice.db",
                           "SELECT conversation, msgdirection, status FROM message ORDER BY rowid");
    EXPECT_EQ(sent, (std::vector<std::string>{"bob|0|2", "bob|0|2", facts.groupId + "|0|2"}));

    // The transcript names every step.
    EXPECT_EQ(result.steps.back(), "alice and bob log out");
    EXPECT_NE(std::find(transcript.begin(), transcript.end(), "[bob] text from alice: hello"), transcript.end());
}

}  // namespace
}  // namespace quorlin::test
