// A text sent just after the application closed the connection: its wait
// for a connection comes after the close, so it asks for a connection of its
// own and goes out on it. Run with the connection worker held while the
// close and the send are made (both queue) and with it free.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChatTestSupport.h"

namespace quorlin::test {
namespace {

class ChatSendAfterCloseTest : public ChatTest, public ::testing::WithParamInterface<bool> {};

// A reconnect's connect is taken by the service, which leaves its login
// frame unanswered; disconnect(), and 300 ms later a text: the text
// succeeds once, on the one connect made after the close.
TEST_P(ChatSendAfterCloseTest, ATextSentAfterTheCloseOfAnUnansweredLoginSucceedsOnce) {
    const bool held = GetParam();
    loginAlice();
    TQSessionConnection& connection = alice->session().connection();
    const auto worker = aliceConnectionWorker();
    const std::size_t unanswered = sync().connectionCount() + 1;
    const auto itsLogin = [unanswered](const ReceivedFrame& f) {
        return f.isProvision() && f.connection == unanswered;
    };
    sync().setResponder([itsLogin](const ReceivedFrame& f) -> LoopbackSyncServer::Reply {
        if (itsLogin(f)) return LoopbackSyncServer::Reply(std::vector<std::string>{});
        return std::nullopt;
    });
    connection.reconnect();
    ASSERT_TRUE(ranQueuedTasks(worker));
    ASSERT_TRUE(sync().waitForFrame(itsLogin)) << "the reconnect's login frame";
    const std::size_t items = sentItems().size();
    const std::size_t taken = sync().connectionCount();

    RecordingCallback callback;
    auto text = textMessage("bob", "sent after the close", callback.make());
    const std::string sentAs = text->msgId();
    std::unique_ptr<WorkerHold> hold;
    if (held) {
        hold = std::make_unique<WorkerHold>(worker);
        ASSERT_TRUE(hold->holding());
    }
    connection.disconnect();
    // The row's own timing: the text comes while or after the close runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(scaledMs(300)));
    chat().sendMessage(text);
    if (hold) {
        // Written as its try begins, just before it waits for a connection.
        ASSERT_TRUE(log.waitFor("asyncSendMessage: " + sentAs + " retry = ")) << "the text's try begins";
        hold->release();
    }
    ASSERT_TRUE(callback.outcomes.waitFor(1, kThreeTries)) << "the text sent after the close got no outcome";
    ASSERT_TRUE(alice->flushCallbacks());
    EXPECT_EQ(callback.outcomes.snapshot(), std::vector<int>{0})
        << "the text sent after the close did not end in one success (0: a success, else a failure's code)";
    EXPECT_EQ(text->status(), TQMessage::SUCCESS);
    EXPECT_EQ(sentItems().size(), items + 1) << "the text went out once";
    EXPECT_EQ(sync().connectionCount(), taken + 1) << "connections the service took after the close";
}

INSTANTIATE_TEST_SUITE_P(HeldOrFree, ChatSendAfterCloseTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("WorkerHeld") : std::string("WorkerFree");
                         });

}  // namespace
}  // namespace quorlin::test
