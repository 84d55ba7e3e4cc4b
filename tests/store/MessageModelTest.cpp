/*
 * Tests the message model: the factories and the private constructor set each member's starting
 * value, bodies and setters store what they are given, attributes keep one typed value per key
 * with convertible reads and independent copies, and generated ids form a decimal number of time,
 * counter and digit. Each test builds its own message, so the only state shared between tests is
 * the id generator's counter, which the id tests see only through the ids it yields.
 */
#include "TQMessage.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/TQUtils.h"
#include "store/TQMessagePrivate.h"

namespace quorlin {
namespace {

// The counter part of an id: the three digits above the random last one.
int counterPart(const std::string& id) { return std::stoi(id.substr(id.size() - 4, 3)); }

// Each case fixes the id (empty means the factory must generate one), the conversation, and the
// starting status, direction and read flag; every other member is checked for the same default in
// all cases.
TEST(MessageFactoryTest, FactoriesSetTheirMembers) {
    const auto body = std::make_shared<TQTextMessageBody>("hi");
    struct Case {
        std::string name;
        std::function<std::shared_ptr<TQMessage>()> make;
        std::string id;  // empty: a generated one
        std::string conversation;
        TQMessage::TQMessageStatus status;
        TQMessage::TQMessageDirection direction;
        bool read;
        size_t bodies;
    };
    // Send messages take the receiver as conversation and start NEW, SEND and read; receive
    // messages take the sender as conversation and start SUCCESS, RECEIVE and unread. A null body
    // leaves the body list empty rather than holding a null.
    const std::vector<Case> cases = {
        {"send", [&] { return TQMessage::createSendMessage("alice", "bob", body, TQMessage::GROUP); }, "",
         "bob", TQMessage::NEW, TQMessage::SEND, true, 1},
        {"send without body",
         [] { return TQMessage::createSendMessage("alice", "bob", nullptr, TQMessage::GROUP); }, "", "bob",
         TQMessage::NEW, TQMessage::SEND, true, 0},
        {"receive with id",
         [&] { return TQMessage::createReceiveMessage("alice", "bob", body, TQMessage::GROUP, "42"); }, "42",
         "alice", TQMessage::SUCCESS, TQMessage::RECEIVE, false, 1},
        {"receive without id",
         [] { return TQMessage::createReceiveMessage("alice", "bob", nullptr, TQMessage::GROUP, ""); }, "",
         "alice", TQMessage::SUCCESS, TQMessage::RECEIVE, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock is read on both sides of the factory call, so the timestamp check allows for
        // the time the call takes without a fixed value.
        const long long before = getCurrentTimeMs();
        const auto message = c.make();
        const long long after = getCurrentTimeMs();
        if (c.id.empty()) {
            // A generated id must be all digits and at least 14 of them; its exact form is pinned
            // in the id tests below.
            EXPECT_GE(message->msgId().size(), 14u);
            EXPECT_EQ(message->msgId().find_first_not_of("0123456789"), std::string::npos);
        } else {
            EXPECT_EQ(message->msgId(), c.id);
        }
        EXPECT_EQ(message->from(), "alice");
        EXPECT_EQ(message->to(), "bob");
        EXPECT_EQ(message->conversationId(), c.conversation);
        EXPECT_EQ(message->chatType(), TQMessage::GROUP);
        EXPECT_EQ(message->status(), c.status);
        EXPECT_EQ(message->msgDirection(), c.direction);
        EXPECT_EQ(message->isRead(), c.read);
        EXPECT_FALSE(message->isReadAcked());
        EXPECT_FALSE(message->isDeliverAcked());
        EXPECT_FALSE(message->isListened());
        EXPECT_FALSE(message->isOffline());
        EXPECT_GE(message->timestamp(), before);
        EXPECT_LE(message->timestamp(), after);
        // Both times start from the same reading of the clock.
        EXPECT_EQ(message->localTime(), message->timestamp());
        EXPECT_EQ(message->getProgress(), 0.0f);
        EXPECT_EQ(message->callback(), nullptr);
        EXPECT_TRUE(message->ext().empty());
        ASSERT_EQ(message->bodies().size(), c.bodies);
        if (c.bodies == 1) {
            // The message holds the very body object passed in, compared by pointer.
            EXPECT_EQ(message->bodies()[0], body);
        }
    }
}

// Unlike the send factory, the private make keeps an empty id as it is and starts unread, though
// it too starts NEW and SEND.
TEST(MessageFactoryTest, PrivateConstructionKeepsTheIdAsGivenAndStartsAsSent) {
    const auto message = TQMessagePrivate::make("", TQMessage::CHATROOM);
    EXPECT_EQ(message->msgId(), "");
    EXPECT_EQ(message->chatType(), TQMessage::CHATROOM);
    EXPECT_EQ(message->status(), TQMessage::NEW);
    EXPECT_EQ(message->msgDirection(), TQMessage::SEND);
    EXPECT_FALSE(message->isRead());
}

TEST(MessageTest, BodiesKeepTheirOrderAndIgnoreNull) {
    // A null body at creation gives a message with no bodies, so the added ones start at index 0.
    const auto message = TQMessage::createSendMessage("a", "b", nullptr, TQMessage::SINGLE);
    const auto first = std::make_shared<TQTextMessageBody>("1");
    const auto second = std::make_shared<TQCmdMessageBody>("2");
    message->addBody(first);
    // The null between the two adds is dropped, so second lands at index 1, not 2.
    message->addBody(nullptr);
    message->addBody(second);
    const auto bodies = message->bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0], first);
    EXPECT_EQ(bodies[1], second);
    message->clearBodies();
    EXPECT_TRUE(message->bodies().empty());
    EXPECT_EQ(bodies.size(), 2u);  // the copy stays
}

TEST(MessageTest, SettersReplaceEveryMember) {
    const auto message = TQMessage::createSendMessage("a", "b", nullptr, TQMessage::SINGLE);
    message->setMsgId("m");
    message->setFrom("f");
    message->setTo("t");
    message->setConversationId("c");
    message->setStatus(TQMessage::FAIL);
    message->setChatType(TQMessage::CHATROOM);
    message->setMsgDirection(TQMessage::RECEIVE);
    message->setIsRead(false);
    message->setIsListened(true);
    message->setIsReadAcked(true);
    message->setIsDeliverAcked(true);
    message->setIsOffline(true);
    // The extreme values -1 and INT64_MAX show the times are stored as given, with no clamping or
    // check against the clock.
    message->setTimestamp(-1);
    message->setLocalTime(INT64_MAX);
    message->setProgress(0.5f);
    // Null arguments are enough here: the test only checks that the same callback pointer comes
    // back.
    TQCallbackObserverHandle handle;
    const auto callback = std::make_shared<TQCallback>(handle, nullptr, nullptr, nullptr);
    message->setCallback(callback);

    EXPECT_EQ(message->msgId(), "m");
    EXPECT_EQ(message->from(), "f");
    EXPECT_EQ(message->to(), "t");
    EXPECT_EQ(message->conversationId(), "c");
    EXPECT_EQ(message->status(), TQMessage::FAIL);
    EXPECT_EQ(message->chatType(), TQMessage::CHATROOM);
    EXPECT_EQ(message->msgDirection(), TQMessage::RECEIVE);
    EXPECT_FALSE(message->isRead());
    EXPECT_TRUE(message->isListened());
    EXPECT_TRUE(message->isReadAcked());
    EXPECT_TRUE(message->isDeliverAcked());
    EXPECT_TRUE(message->isOffline());
    EXPECT_EQ(message->timestamp(), -1);
    EXPECT_EQ(message->localTime(), INT64_MAX);
    EXPECT_EQ(message->getProgress(), 0.5f);
    EXPECT_EQ(message->callback(), callback);
}

TEST(MessageAttributeTest, EachSetterTypeKeepsItsType) {
    const auto message = TQMessage::createSendMessage("a", "b", nullptr, TQMessage::SINGLE);
    // A char array, a const pointer and a literal each reach a different pointer overload of
    // setAttribute.
    char mutableText[] = "m";
    const char* constText = "c";
    message->setAttribute("bool", true);
    message->setAttribute("int", -5);
    message->setAttribute("uint", 5u);
    message->setAttribute("int64", std::int64_t{5000000000});
    message->setAttribute("float", 0.5f);
    message->setAttribute("double", 0.25);
    message->setAttribute("string", std::string("s"));
    message->setAttribute("char*", static_cast<char*>(mutableText));
    message->setAttribute("const char*", constText);
    message->setAttribute("literal", "l");
    message->setAttribute("json", TQJsonString("{}"));
    // ext() is walked in step with this list, so the list follows the keys' sorted order, e.g.
    // "char*" before "const char*"; every form of text ends up STRING.
    const std::vector<std::pair<std::string, int>> expected = {
        {"bool", TQAttributeValue::BOOL},     {"char*", TQAttributeValue::STRING},
        {"const char*", TQAttributeValue::STRING}, {"double", TQAttributeValue::DOUBLE},
        {"float", TQAttributeValue::FLOAT},   {"int", TQAttributeValue::INT},
        {"int64", TQAttributeValue::INT64},   {"json", TQAttributeValue::JSONSTRING},
        {"literal", TQAttributeValue::STRING}, {"string", TQAttributeValue::STRING},
        {"uint", TQAttributeValue::UINT},
    };
    const auto ext = message->ext();
    ASSERT_EQ(ext.size(), expected.size());
    auto entry = ext.begin();
    for (const auto& [key, type] : expected) {
        SCOPED_TRACE(key);
        EXPECT_EQ(entry->first, key);
        EXPECT_EQ(entry->second->type(), type);
        ++entry;
    }
    std::string text;
    EXPECT_TRUE(message->getAttribute("char*", text));
    EXPECT_EQ(text, "m");
    TQJsonString json;
    EXPECT_TRUE(message->getAttribute("json", json));
    EXPECT_EQ(json.get(), "{}");
}

// A copy of the attributes is theirs as they stood when it was taken:
// another thread may read it while the message's attributes change.
TEST(MessageAttributeTest, ChangingTypeKeepsOneAttributeAndCopiesKeepWhatTheyHeld) {
    const auto message = TQMessage::createSendMessage("a", "b", nullptr, TQMessage::SINGLE);
    message->setAttribute("k", 5);
    // The copy is taken while "k" is still an INT.
    const auto copy = message->ext();
    // Setting an existing key with another type replaces that attribute, so the message still has
    // one "k", now STRING.
    message->setAttribute("k", std::string("five"));
    message->setAttribute("added", 1);
    const auto now = message->ext();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now.at("k")->type(), TQAttributeValue::STRING);
    EXPECT_EQ(now.at("k")->value<std::string>(), "five");
    ASSERT_EQ(copy.size(), 1u);  // keys added later do not show
    // The copy holds its own value objects, so the two pointers for "k" differ.
    EXPECT_NE(copy.at("k"), now.at("k"));
    EXPECT_EQ(copy.at("k")->type(), TQAttributeValue::INT);
    EXPECT_EQ(copy.at("k")->value<int>(), 5);
    // Nor does a change through a copy reach the message.
    now.at("k")->setValue(7);
    // The setValue(7) on the value taken from ext() did not reach the message: reading "k" still
    // gives "five".
    std::string text;
    EXPECT_TRUE(message->getAttribute("k", text));
    EXPECT_EQ(text, "five");

    // Removing "k" leaves "added" and does not touch the older copy.
    message->removeAttribute("k");
    EXPECT_EQ(message->ext().size(), 1u);
    EXPECT_EQ(copy.at("k")->value<int>(), 5);
    message->clearAttributes();
    EXPECT_TRUE(message->ext().empty());
}

TEST(MessageAttributeTest, GetAttributeConvertsTheStoredText) {
    const auto message = TQMessage::createSendMessage("a", "b", nullptr, TQMessage::SINGLE);
    // Values are read into other types than they were set with: text "12" reads as int and int64
    // 12, 1.5 reads as text "1.5", and a bool reads as a bool.
    message->setAttribute("twelve", std::string("12"));
    message->setAttribute("half", 1.5);
    message->setAttribute("flag", true);

    int number = -1;
    EXPECT_TRUE(message->getAttribute("twelve", number));
    EXPECT_EQ(number, 12);
    std::int64_t wide = -1;
    EXPECT_TRUE(message->getAttribute("twelve", wide));
    EXPECT_EQ(wide, 12);
    double real = 0;
    EXPECT_TRUE(message->getAttribute("half", real));
    EXPECT_EQ(real, 1.5);
    std::string text;
    EXPECT_TRUE(message->getAttribute("half", text));
    EXPECT_EQ(text, "1.5");
    bool flag = false;
    EXPECT_TRUE(message->getAttribute("flag", flag));
    EXPECT_TRUE(flag);

    // The sentinels 77 and "kept" show that a read of a missing key returns false and leaves the
    // output untouched.
    number = 77;
    text = "kept";
    EXPECT_FALSE(message->getAttribute("missing", number));
    EXPECT_FALSE(message->getAttribute("missing", text));
    EXPECT_EQ(number, 77);
    EXPECT_EQ(text, "kept");
}

TEST(MessageIdTest, IdIsTimeCounterAndDigit) {
    const long long before = getCurrentTimeMs();
    const std::string id = generateMessageId();
    const long long after = getCurrentTimeMs();
    // errno is cleared so a range error from strtoll can be seen; end at the terminator means
    // every character was parsed, and the round trip through to_string rules out leading zeros or
    // a sign.
    errno = 0;
    char* end = nullptr;
    const long long number = std::strtoll(id.c_str(), &end, 10);
    ASSERT_EQ(errno, 0);
    ASSERT_EQ(*end, '\0');
    EXPECT_EQ(std::to_string(number), id);
    // Dividing by 10000 drops the counter and digit tail, leaving the millisecond time, which must
    // be no earlier than the clock before the call.
    EXPECT_GE(number / 10000, before);
    // Ids rise strictly: right after a burst (another test's), the time part
    // may run a little ahead of the clock, never far.
    EXPECT_LE(number / 10000, after + 1000);
}

TEST(MessageIdTest, CounterStepsAndWrapsFrom535To000After65536Ids) {
    // Whatever the counter stands at, 65537 ids in a row step the counter
    // part by one each time except once: where the 16-bit counter wraps,
    // from 65535 (part 535) to 0.
    int previous = counterPart(generateMessageId());
    // The first id sets previous; the 65536 ids after it make 65536 steps, so a 16-bit counter
    // passes from 65535 to 0 exactly once wherever it started.
    int wraps = 0;
    for (int i = 0; i < 65536; ++i) {
        const int part = counterPart(generateMessageId());
        // The modulo makes 999 to 000 an ordinary step, since the part holds only three digits;
        // only the wrap, seen as 535 to 000, breaks the rule.
        if (part != (previous + 1) % 1000) {
            ASSERT_EQ(previous, 535) << "at id " << i;
            ASSERT_EQ(part, 0) << "at id " << i;
            ++wraps;
        }
        previous = part;
    }
    EXPECT_EQ(wraps, 1);
}

TEST(MessageIdTest, IdsMadeTogetherDiffer) {
    std::set<std::string> ids;
    // The ids come in quick succession, where the time part can repeat, so the counter must keep
    // them apart; the set collapses any duplicate.
    for (int i = 0; i < 500; ++i) ids.insert(TQMessage::createSendMessage("a", "b", nullptr, TQMessage::SINGLE)->msgId());
    EXPECT_EQ(ids.size(), 500u);
}

}  // namespace
}  // namespace quorlin
