// Bob's reading held back for a slow listener is not the service's silence:
// a send whose acknowledgement waits unread behind what the listener has
// not taken yet is accepted once, on the connection it went out on.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ReceiveTestSupport.h"

namespace quorlin::test {
namespace {

// A listener that spends a while on every call, as an application that
// writes each message somewhere slow: the scenario, not a wait.
class PacedListener : public TQChatManagerListener {
public:
    explicit PacedListener(std::chrono::milliseconds perCall) : mPerCall(perCall) {}
    void onReceiveMessages(const std::vector<std::shared_ptr<TQMessage>>& messages) override {
        std::this_thread::sleep_for(mPerCall);
        for (const auto& message : messages) heard.push(message->msgId());
    }
    Recorder<std::string> heard;

private:
    const std::chrono::milliseconds mPerCall;
};

// The flood takes the listener about 10 s; more on a loaded machine.
constexpr std::chrono::milliseconds kHeldLongWait{60000};

// Bob's queue gets a flood of one-message conversations pushed unasked, far
// more than his listener takes in; once his reading is held back he sends a
// text, which the service accepts at once. Its acknowledgement waits unread
// behind the rest of the flood for longer than several acknowledgement
// waits and checks of the connection: still the send is accepted once, goes
// out once, on the connection it left on, and bob hears every pushed item once.
TEST_F(ReceiveTest, ASendWhileReadingIsHeldBackIsAcceptedOnceOnItsConnection) {
    constexpr std::size_t kPageSize = 50;
    constexpr std::size_t kPages = 26;
    constexpr std::size_t kItems = kPageSize * kPages;
    // Reading goes on once half the bound waits: the listener takes at least
    // that many calls meanwhile, each one 8 ms, several times what the
    // acknowledgement wait and the connection's check take at this scale.
    constexpr std::chrono::milliseconds kPerCall{8};
    static_assert(kItems > TQChatManager::kMaxWaitingMessages + 4 * kPageSize, "the bound is passed early");
    static_assert((TQChatManager::kMaxWaitingMessages / 2) * kPerCall.count() >
                      2 * kScale * (TQChatSender::kAckWaitMs + TQSessionConnection::kCheckAnswerMs),
                  "reading is held for longer than a try's wait and check");
    PacedListener paced(kPerCall);
    bob->chat().addListener(&paced);
    const std::shared_ptr<void> removal(nullptr, [&](std::nullptr_t) { bob->chat().removeListener(&paced); });
    const std::size_t loginsBefore = sync().loginCount("bob");
    const std::size_t connectionBefore = sync().connectionOf("bob");

    std::vector<std::string> pushed;
    for (std::size_t page = 0; page < kPages; ++page) {
        std::vector<pb::Meta> items;
        for (std::size_t i = 0; i < kPageSize; ++i) {
            const std::size_t n = page * kPageSize + i;
            pushed.push_back(std::to_string(40001 + n));
            items.push_back(textTo("bob", 40001 + n, "peer" + std::to_string(10000 + n), "flood"));
        }
        ASSERT_TRUE(sync().pushItems("bob", items));
    }
    ASSERT_TRUE(log.waitFor("reading and paging held back", kHeldLongWait));

    RecordingCallback callbacks;
    const std::shared_ptr<TQMessage> sent = textMessage("alice", "while held", callbacks.make());
    const std::string id = sent->msgId();
    bob->chat().sendMessage(sent);

    ASSERT_TRUE(callbacks.successes.waitFor(1, kHeldLongWait)) << "failed with " << callbacks.failures.size();
    ASSERT_TRUE(bob->flushCallbacks());
    EXPECT_EQ(callbacks.successes.size(), 1u);
    EXPECT_EQ(callbacks.failures.size(), 0u);
    EXPECT_EQ(sent->status(), TQMessage::SUCCESS);

    std::size_t copies = 0;
    for (const ReceivedFrame& item : sync().itemsOf("bob", pb::Meta::CHAT))
        copies += std::to_string(item.sync.meta().id()) == id ? 1 : 0;
    EXPECT_EQ(copies, 1u) << "copies of the text on the wire";
    EXPECT_EQ(sync().loginCount("bob"), loginsBefore) << "no new connection";
    EXPECT_EQ(sync().connectionOf("bob"), connectionBefore);
    EXPECT_EQ(log.count("does not answer a ping: dropped"), 0u);

    ASSERT_TRUE(paced.heard.waitFor(kItems, kHeldLongWait)) << paced.heard.size() << " of " << kItems << " heard";
    ASSERT_TRUE(bob->flushCallbacks());

    std::map<std::string, int> times;
    for (const std::string& heard : paced.heard.snapshot()) ++times[heard];
    std::vector<std::string> unheardOrRepeated;
    for (const std::string& item : pushed)
        if (times[item] != 1) unheardOrRepeated.push_back(item + " x" + std::to_string(times[item]));
    EXPECT_TRUE(unheardOrRepeated.empty()) << unheardOrRepeated.size() << " items, the first " << unheardOrRepeated[0];
    EXPECT_EQ(paced.heard.size(), kItems);
}

}  // namespace
}  // namespace quorlin::test
