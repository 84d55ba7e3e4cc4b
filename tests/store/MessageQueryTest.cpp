/*
 * Tests the store's message queries against a fixture database: paging from a reference message or
 * time in either direction, time ranges, keyword, sender and type searches, newest-message lookups
 * and counts. A SortSetting switches the order between server time and local time, and paging
 * results are checked against a fixed order of ten messages with ties in both times, interleaved
 * with rows of another conversation that must never show. Further tests check that outside texts
 * match literally without breaking a statement, that the reference page uses an index range, and
 * that a closed database or an undecodable row gives empty results instead of failing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "TQConversation.h"
#include "TQMessage.h"
#include "TQMessageBody.h"
#include "fixtures/SortSetting.h"
#include "fixtures/StoreFixture.h"
#include "store/TQDatabase.h"
#include "store/TQMessageQueries.h"

namespace quorlin::test {
namespace {

using Ids = std::vector<std::string>;
constexpr auto UP = TQMessageSearch::UP;
constexpr auto DOWN = TQMessageSearch::DOWN;

// Reduces results to ids so a page compares as one vector, in the order the query returned it.
Ids idsOf(const std::vector<std::shared_ptr<TQMessage>>& messages) {
    Ids ids;
    for (const auto& message : messages) ids.push_back(message->msgId());
    return ids;
}

// The real configuration decides the order; it starts at server time.
class MessageQueryTest : public StoreTest {
protected:
    // sort is built on the fixture's database, path helper and working directory, so switching it
    // changes the order the database's queries use.
    MessageQueryTest() : sort(database, pathUtil, work.path()) {}

    SortSetting sort;
};

// Ten messages of "bob" with ties in both times, and two of "carol" among
// their rows:
//   id      a   b   c   x1  d   e   f   g   h   x2  i   j
//   server  10  20  30  30  30  30  40  50  50  60  60  70
//   local   105 104 103 103 103 102 101 101 100 99  99  98
// By server time: a b c d e f g h i j; by local time: j i h f g e c d b a.
class PagingTest : public MessageQueryTest {
protected:
    // The carol rows share their times with c, d and i, so a query that dropped the conversation
    // filter would pick them up inside the ties.
    PagingTest() {
        ConversationBuilder bob = conversation("bob");
        ConversationBuilder carol = conversation("carol");
        // Ties keep insertion order: c, d, e share server time 30 and come out in that order, and
        // f, g share local time 101 with f first.
        bob.add("a", 10, 105).add("b", 20, 104).add("c", 30, 103);
        carol.add("x1", 30, 103);
        bob.add("d", 30, 103).add("e", 30, 102).add("f", 40, 101).add("g", 50, 101).add("h", 50, 100);
        carol.add("x2", 60, 99);
        bob.add("i", 60, 99).add("j", 70, 98);
    }

    // Every message of "bob", walking pages of `size` from the newest.
    Ids walkUp(int size) {
        // With size 3 by server time, the first page (no reference) is h i j; pages up from the
        // oldest gathered id then give e f g, b c d and a, each prepended, and the empty page
        // after a ends the loop with a to j.
        Ids all = idsOf(database->loadMoreConversationMessages("bob", std::string(), size, UP));
        for (Ids page = all; !page.empty();) {
            page = idsOf(database->loadMoreConversationMessages("bob", all.front(), size, UP));
            all.insert(all.begin(), page.begin(), page.end());
        }
        return all;
    }

    // Every message of "bob" after the reference, walking pages of `size`.
    Ids walkDown(const std::string& from, int size) {
        // The reference itself leads the list, and each page after the last gathered id is
        // appended until a page comes back empty.
        Ids all = {from};
        for (Ids page = all; !page.empty();) {
            page = idsOf(database->loadMoreConversationMessages("bob", all.back(), size, DOWN));
            all.insert(all.end(), page.begin(), page.end());
        }
        return all;
    }
};

// The local order runs from the smallest local time, j at 98, to the largest, a at 105.
const Ids kServerOrder = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
const Ids kLocalOrder = {"j", "i", "h", "f", "g", "e", "c", "d", "b", "a"};

struct PageCase {
    const char* name;
    bool byServerTime;
    std::string reference;
    int count;
    TQMessageSearch::TQMessageSearchDirection direction;
    Ids expected;
};

// gtest prints a parameter through PrintTo, so failures and test listings show the case name
// instead of the struct's bytes.
void PrintTo(const PageCase& c, std::ostream* out) { *out << c.name; }

class ReferencePageTest : public PagingTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(ReferencePageTest, GivesTheMessagesBeforeOrAfterTheReferencesPlace) {
    const PageCase& c = GetParam();
    // By local time the newest is a, so UP from a gives the three before it, c d b, in local
    // order.
    sort.byServerTime(c.byServerTime);
    // The reference is left out of its own page, and UP pages still come back oldest first: f up 3
    // gives c d e.
    EXPECT_EQ(idsOf(database->loadMoreConversationMessages("bob", c.reference, c.count, c.direction)), c.expected);
    // Each query logs its row count once, so the log holds exactly one line with the expected
    // size.
    EXPECT_EQ(log.count(" sql result: " + std::to_string(c.expected.size())), 1u);
}

// A tied reference splits its tie by insertion order, so up from d includes c and down from d
// starts at e; an empty reference gives the newest page going up and nothing going down; an
// unknown reference or a count of 0 gives nothing; a negative count gives every row on that side.
INSTANTIATE_TEST_SUITE_P(
    Pages, ReferencePageTest,
    ::testing::Values(PageCase{"UpFromNewest", true, "j", 3, UP, {"g", "h", "i"}},
                      PageCase{"DownFromNewest", true, "j", 3, DOWN, {}},
                      PageCase{"UpFromOldest", true, "a", 3, UP, {}},
                      PageCase{"DownFromOldest", true, "a", 3, DOWN, {"b", "c", "d"}},
                      PageCase{"UpFromMiddle", true, "f", 3, UP, {"c", "d", "e"}},
                      PageCase{"DownFromMiddle", true, "f", 2, DOWN, {"g", "h"}},
                      PageCase{"UpFromTied", true, "d", 5, UP, {"a", "b", "c"}},
                      PageCase{"DownFromTied", true, "d", 2, DOWN, {"e", "f"}},
                      PageCase{"UpFromSecondOfPair", true, "h", 1, UP, {"g"}},
                      PageCase{"DownFromFirstOfPair", true, "g", 1, DOWN, {"h"}},
                      PageCase{"NoReferenceUpGivesTheNewest", true, "", 3, UP, {"h", "i", "j"}},
                      PageCase{"NoReferenceDownGivesNothing", true, "", 3, DOWN, {}},
                      PageCase{"UnknownReference", true, "zz", 3, UP, {}},
                      PageCase{"CountZero", true, "f", 0, UP, {}},
                      PageCase{"NegativeCountGivesAll", true, "f", -1, UP, {"a", "b", "c", "d", "e"}},
                      PageCase{"LocalUpFromNewest", false, "a", 3, UP, {"c", "d", "b"}},
                      PageCase{"LocalDownFromOldest", false, "j", 3, DOWN, {"i", "h", "f"}},
                      PageCase{"LocalUpFromMiddle", false, "e", 3, UP, {"h", "f", "g"}},
                      PageCase{"LocalUpFromTied", false, "g", 2, UP, {"h", "f"}},
                      PageCase{"LocalDownFromTied", false, "f", 2, DOWN, {"g", "e"}},
                      PageCase{"LocalNoReference", false, "", 2, UP, {"b", "a"}},
                      PageCase{"LocalNegativeCount", false, "e", -1, DOWN, {"c", "d", "b", "a"}}),
    [](const ::testing::TestParamInfo<PageCase>& info) { return std::string(info.param.name); });

TEST_F(PagingTest, WalkingEitherWayGivesEveryMessageOnce) {
    // Sizes 2 to 4 don't divide ten, so the last page is short, and sizes 1 and 2 end pages inside
    // the tie of c d e.
    for (const bool byServerTime : {true, false}) {
        sort.byServerTime(byServerTime);
        const Ids& order = byServerTime ? kServerOrder : kLocalOrder;
        for (const int size : {1, 2, 3, 4}) {
            EXPECT_EQ(walkUp(size), order) << byServerTime << " " << size;
            EXPECT_EQ(walkDown(order.front(), size), order) << byServerTime << " " << size;
        }
    }
}

TEST_F(PagingTest, TimestampPagesAreStrictlyBeforeOrAfterTheTime) {
    // A time reference excludes every row at that exact time: up from 30 stops at b, down from 30
    // skips c d e and starts at f.
    EXPECT_EQ(idsOf(database->loadMoreConversationMessages("bob", std::int64_t{30}, 10, UP)), (Ids{"a", "b"}));
    EXPECT_EQ(idsOf(database->loadMoreConversationMessages("bob", std::int64_t{30}, 2, DOWN)), (Ids{"f", "g"}));
    // An empty conversation id gives nothing here rather than searching all conversations.
    EXPECT_EQ(idsOf(database->loadMoreConversationMessages("", std::int64_t{30}, 2, DOWN)), Ids{});
    sort.byServerTime(false);
    // By local time, up from 101 gives the rows at 98 to 100 and leaves out f and g at 101.
    EXPECT_EQ(idsOf(database->loadMoreConversationMessages("bob", std::int64_t{101}, 10, UP)),
              (Ids{"j", "i", "h"}));
}

TEST_F(PagingTest, TimeRangeIsExclusiveAndGivesTheNewest) {
    // Both bounds are exclusive: 20 to 50 drops b at 20 and g, h at 50, leaving c d e f. When more
    // rows fit than the count, the newest are kept, so 10 to 70 with count 2 gives h and i, not b
    // and c. Equal or reversed bounds give nothing.
    EXPECT_EQ(idsOf(database->loadMoreConversationMessages("bob", std::int64_t{20}, std::int64_t{50}, 10)),
              (Ids{"c", "d", "e", "f"}));
    EXPECT_EQ(idsOf(database->loadMoreConversationMessages("bob", std::int64_t{10}, std::int64_t{70}, 2)),
              (Ids{"h", "i"}));
    EXPECT_EQ(idsOf(database->loadMoreConversationMessages("bob", std::int64_t{30}, std::int64_t{30}, 10)), Ids{});
    EXPECT_EQ(idsOf(database->loadMoreConversationMessages("bob", std::int64_t{70}, std::int64_t{10}, 10)), Ids{});
}

TEST_F(PagingTest, NewestMessageAndCountsFollowTheSortSetting) {
    // The newest by server time is j at 70; by local time it is a at 105. An unknown or empty
    // conversation gives null.
    EXPECT_EQ(database->loadLatestMessage("bob")->msgId(), "j");
    sort.byServerTime(false);
    EXPECT_EQ(database->loadLatestMessage("bob")->msgId(), "a");
    EXPECT_EQ(database->loadLatestMessage("nobody"), nullptr);
    EXPECT_EQ(database->loadLatestMessage(""), nullptr);

    // Counts ignore the sort setting and the carol rows; all ten of bob's rows start unread, so
    // marking c read drops the unread count to 9.
    EXPECT_EQ(database->messagesCount("bob"), 10);
    EXPECT_EQ(database->unreadMessagesCount("bob"), 10);
    ASSERT_TRUE(database->markMessageAsRead("c", true));
    EXPECT_EQ(database->unreadMessagesCount("bob"), 9);
    EXPECT_EQ(database->messagesCount(""), 0);
    EXPECT_EQ(database->unreadMessagesCount("carol"), 2);
}

// The reference page keeps a range on the sort column: the index bounds the
// scan instead of reading the whole conversation.
TEST_F(MessageQueryTest, ReferencePageUsesAnIndexRangeOnServerTime) {
    // Opens the file directly and asks SQLite for the plan of the reference-page statement in each
    // direction; the detail column must name message_index with an equality on conversation and a
    // strict range on servertime.
    RawDatabase file(databaseFile());
    for (const bool up : {true, false}) {
        std::string plan;
        for (const auto& row : file.rows("EXPLAIN QUERY PLAN " + referencePageSql("servertime", up)))
            plan += row.at("detail").value_or("") + "\n";
        const std::string range = up ? "servertime<?" : "servertime>?";
        EXPECT_NE(plan.find("USING INDEX message_index (conversation=? AND " + range + ")"), std::string::npos)
            << plan;
    }
}

// Texts from outside are bound parameters: they match what they say and
// change no statement.
class SearchTest : public MessageQueryTest {
protected:
    SearchTest() {
        // Each text holds a character with a meaning in SQL strings or LIKE patterns; underXscore
        // differs from under_score only where the underscore stands.
        const std::vector<std::pair<std::string, std::string>> texts = {
            {"quote", "it's here"},          {"dquote", "say \"hi\""},   {"slash", "back\\slash"},
            {"under", "under_score"},        {"underx", "underXscore"},  {"percent", "100% sure"},
            {"long", std::string(2000, 'k')}};
        ConversationBuilder bob = conversation("bob");
        // Times rise by one per row from 1, so rows sort in the order added and all lie below the
        // reference time 1000 that keyword() searches from.
        std::int64_t time = 1;
        for (const auto& [id, text] : texts) {
            MessageSpec spec;
            spec.id = id;
            spec.text = text;
            spec.serverTime = spec.localTime = time++;
            bob.add(spec);
        }
        MessageSpec other;
        other.id = "carol's";
        other.text = "it's carol";
        other.serverTime = other.localTime = time++;
        conversation("carol").add(other);
        addFrom("ab1", "a_b", "grp", time++);
        addFrom("ax1", "axb", "grp", time++);
        addFrom("q1", "o'neil", "grp", time++);
        // The image comes from "a_b" in "grp", so type and sender filters can each select it or
        // leave it out.
        auto image = TQMessage::createReceiveMessage("a_b", "alice", std::make_shared<TQImageMessageBody>(),
                                                     TQMessage::SINGLE, "img1");
        image->setConversationId("grp");
        image->setTimestamp(time++);
        database->insertMessage(image, false);
    }

    void addFrom(const std::string& id, const std::string& from, const std::string& conversationId,
                 std::int64_t time) {
        MessageSpec spec;
        spec.id = id;
        spec.from = from;
        spec.text = "from " + from;
        spec.serverTime = spec.localTime = time;
        conversation(conversationId).add(spec);
    }

    // Reference time 1000 and count 100 make each search one page covering every row added in the
    // constructor, oldest first.
    Ids keyword(const std::string& conversationId, const std::string& keywords, const std::string& sender = "") {
        return idsOf(
            database->loadMoreConversationMessages(conversationId, std::int64_t{1000}, keywords, 100, sender, UP));
    }
};

struct KeywordCase {
    const char* name;
    std::string conversationId;
    std::string keywords;
    Ids expected;
};

void PrintTo(const KeywordCase& c, std::ostream* out) { *out << c.name; }

class KeywordTest : public SearchTest, public ::testing::WithParamInterface<KeywordCase> {};

TEST_P(KeywordTest, MatchesExactlyWhatTheTextSays) {
    const KeywordCase& c = GetParam();
    EXPECT_EQ(keyword(c.conversationId, c.keywords), c.expected);
    // No "failed to prepare" in the log shows every keyword, quotes included, still made a valid
    // statement.
    EXPECT_EQ(log.count("failed to prepare"), 0u);
}

// Underscore and percent in a keyword act as wildcards, so under_score matches both under rows and
// 100%sure matches "100% sure"; letters ignore case; the quote attack is matched as plain text and
// finds nothing; an empty conversation id searches every conversation, and an empty keyword leaves
// only the time filter.
INSTANTIATE_TEST_SUITE_P(
    Keywords, KeywordTest,
    ::testing::Values(
        KeywordCase{"SingleQuote", "bob", "'", {"quote"}},
        KeywordCase{"DoubleQuote", "bob", "\"hi\"", {"dquote"}},
        KeywordCase{"Backslash", "bob", "\\", {"slash"}},
        KeywordCase{"UnderscoreIsAWildcard", "bob", "under_score", {"under", "underx"}},
        KeywordCase{"PercentIsAWildcard", "bob", "100%sure", {"percent"}},
        KeywordCase{"LettersIgnoreCase", "bob", "IT'S", {"quote"}},
        KeywordCase{"QuoteAttack", "bob", "x' OR 1=1 OR msgbody LIKE '", {}},
        KeywordCase{"LongKeyword", "bob", std::string(2000, 'k'), {"long"}},
        KeywordCase{"EveryConversation", "", "it's", {"quote", "carol's"}},
        KeywordCase{"EmptyKeywordIsThePageByTime", "carol", "", {"carol's"}}),
    [](const ::testing::TestParamInfo<KeywordCase>& info) { return std::string(info.param.name); });

TEST_F(SearchTest, SenderPatternsMatchTheSenderOnly) {
    // The sender is compared as written, not as a pattern: "a_b" finds its text and image messages
    // but not ax1 from "axb", and "a%" finds nobody. A keyword narrows the sender's rows to texts
    // that contain it, dropping the image.
    EXPECT_EQ(keyword("grp", "", "a_b"), (Ids{"ab1", "img1"}));
    EXPECT_EQ(keyword("grp", "from", "a_b"), (Ids{"ab1"}));
    EXPECT_EQ(keyword("", "", "o'neil"), (Ids{"q1"}));
    EXPECT_EQ(keyword("", "", "a%"), Ids{});
    EXPECT_EQ(log.count("failed to prepare"), 0u);
}

TEST_F(SearchTest, TypeSearchWithAndWithoutConversationAndSender) {
    const auto byType = [this](const std::string& conversationId, TQMessageBody::TQMessageBodyType type,
                               const std::string& sender) {
        return idsOf(database->loadMoreConversationMessages(conversationId, std::int64_t{1000}, type, 100, sender, UP));
    };
    // Type and sender combine: an image from "axb" finds nothing, and text from "a_b" finds ab1
    // only.
    EXPECT_EQ(byType("grp", TQMessageBody::IMAGE, ""), (Ids{"img1"}));
    EXPECT_EQ(byType("", TQMessageBody::IMAGE, "a_b"), (Ids{"img1"}));
    EXPECT_EQ(byType("", TQMessageBody::IMAGE, "axb"), Ids{});
    EXPECT_EQ(byType("grp", TQMessageBody::TEXT, "a_b"), (Ids{"ab1"}));
    // An unknown type searches text messages.
    EXPECT_EQ(byType("grp", static_cast<TQMessageBody::TQMessageBodyType>(9), ""), (Ids{"ab1", "ax1", "q1"}));
    // Eleven text messages: bob's seven, carol's one, and ab1, ax1 and q1 in grp; img1 is the only
    // other type.
    EXPECT_EQ(byType("", TQMessageBody::TEXT, "").size(), 11u);
}

TEST_F(SearchTest, NewestFromOthersLeavesOutOnlyTheOwnName) {
    // The open user is "a_b": "axb" is somebody else.
    database->open("a_b");
    addFrom("own", "a_b", "grp", 1);
    addFrom("other", "axb", "grp", 2);
    addFrom("own2", "a_b", "grp", 3);
    EXPECT_EQ(database->loadLatestMessageFromOthers("grp")->msgId(), "other");
    addFrom("mine", "a_b", "solo", 4);
    // A conversation holding only own messages gives null, as does an empty id.
    EXPECT_EQ(database->loadLatestMessageFromOthers("solo"), nullptr);
    EXPECT_EQ(database->loadLatestMessageFromOthers(""), nullptr);
}

TEST_F(MessageQueryTest, ClosedDatabaseGivesEmptyResultsAndStillLogsTheResult) {
    conversation("bob").add("m1", 1, 1);
    // A row is added first, so the empty results below come from the closed state, not from an
    // empty table.
    database->close();
    EXPECT_EQ(database->loadLatestMessage("bob"), nullptr);
    EXPECT_EQ(database->loadLatestMessageFromOthers("bob"), nullptr);
    EXPECT_TRUE(database->loadMoreConversationMessages("bob", std::string(), 5, UP).empty());
    EXPECT_TRUE(database->loadMoreConversationMessages("bob", std::int64_t{5}, 5, UP).empty());
    EXPECT_TRUE(database->loadMoreConversationMessages("bob", std::int64_t{5}, "x", 5, "", UP).empty());
    EXPECT_TRUE(database->loadMoreConversationMessages("bob", std::int64_t{5}, TQMessageBody::TEXT, 5, "", UP).empty());
    EXPECT_TRUE(database->loadMoreConversationMessages("bob", std::int64_t{0}, std::int64_t{5}, 5).empty());
    EXPECT_EQ(database->messagesCount("bob"), 0);
    EXPECT_EQ(database->unreadMessagesCount("bob"), 0);
    // Across these nine calls, five log lines report a result of 0.
    EXPECT_EQ(log.count(" sql result: 0"), 5u);
}

TEST_F(MessageQueryTest, RowsThatDoNotDecodeAreLeftOutOfPages) {
    conversation("bob").add("m1", 1, 1).add("m2", 2, 2).add("m3", 3, 3);
    // Overwrites m2's body through a separate connection so it no longer decodes; the page skips
    // that row and keeps its neighbours in order.
    RawDatabase(databaseFile()).exec("UPDATE message SET msgbody = 'garbage' WHERE msgid = 'm2'");
    EXPECT_EQ(idsOf(database->loadMoreConversationMessages("bob", std::string(), 10, UP)), (Ids{"m1", "m3"}));
}

}  // namespace
}  // namespace quorlin::test
