// What comes again reaches bob's listeners once: a command (never stored)
// whose page the service serves again after a drop or a restart, or that
// its sender resent under the same id; and a page is on the disk before
// bob confirms it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ReceiveTestSupport.h"
#include "fixtures/SyncCountingVfs.h"

namespace quorlin::test {
namespace {

class ReceiveRepeatTest : public ReceiveTest {
protected:
    // How many times bob's listeners heard the id, as a command or a message.
    std::size_t timesHeard(HeardBatch::Kind kind, const std::string& id) {
        std::size_t times = 0;
        for (const auto& message : bobHeard.all(kind)) times += message->msgId() == id ? 1 : 0;
        return times;
    }

    // Puts a command and a text into bob's queue, kept there until a
    // continuation confirms them; bob's connection falls silent right behind
    // their page, so the continuation he sends once he took it goes nowhere.
    // Answers once bob heard both and sent that continuation.
    bool takeAPageLeftUnconfirmed(std::uint64_t command, std::uint64_t text) {
        sync().setDelivery(LoopbackRouter::Delivery::OnConfirm);
        auto silenced = std::make_shared<std::atomic<bool>>(false);
        sync().setPageHook([this, silenced](const std::string& user, const pb::JID&, std::size_t) {
            if (user == "bob" && !silenced->exchange(true)) sync().silenceConnection("bob");
        });
        sync().inject("bob", commandTo("bob", command, "carol", "ring"), std::nullopt, false);
        sync().inject("bob", textTo("bob", text, "carol", "beside it"));
        // Both heard: a text whose announcement still waited when its login
        // ended would never be told, and is then skipped as stored.
        const bool heard = bobHeard.waitForId(HeardBatch::COMMANDS, std::to_string(command)) &&
                           bobHeard.waitForId(HeardBatch::MESSAGES, std::to_string(text));
        const bool continued = sync()
                                   .waitForFrameOf("bob",
                                                   [](const ReceivedFrame& frame) {
                                                       return frame.isQueueRequest() && frame.sync.key() > 0;
                                                   })
                                   .has_value();
        sync().setPageHook(nullptr);
        return heard && continued;
    }

    // Once the service served the page again and bob confirmed it, with
    // every listener call it brought made.
    bool servedAgainAndConfirmed() {
        return sync().waitForCounters(
                   [](const SyncServerCounters& c) { return c.servedAgain >= 2 && c.delivered >= 2; }) &&
               bob->flushCallbacks();
    }
};

TEST_F(ReceiveRepeatTest, ACommandIsHeardOnceWhenItsPageIsServedAgainAfterADrop) {
    ASSERT_TRUE(takeAPageLeftUnconfirmed(7201, 7202));
    // The drop: the page waits in the queue again, and bob's next connection
    // of the same login gets it.
    ASSERT_TRUE(sync().closeConnection("bob"));
    ASSERT_TRUE(servedAgainAndConfirmed());
    EXPECT_EQ(timesHeard(HeardBatch::COMMANDS, "7201"), 1u);
    EXPECT_EQ(timesHeard(HeardBatch::MESSAGES, "7202"), 1u);
}

TEST_F(ReceiveRepeatTest, ACommandIsHeardOnceWhenItsPageIsServedAgainAfterARestart) {
    ASSERT_TRUE(takeAPageLeftUnconfirmed(7301, 7302));
    // Bob's process starts again on the same folder: nothing of the last one
    // is left in memory.
    bob->restart();
    bob->chat().addListener(&bobHeard);
    ASSERT_EQ(bob->login(), 0);
    ASSERT_TRUE(servedAgainAndConfirmed());
    EXPECT_EQ(timesHeard(HeardBatch::COMMANDS, "7301"), 1u);
    EXPECT_EQ(timesHeard(HeardBatch::MESSAGES, "7302"), 1u);
}

// A sender's resend after a late acknowledgement comes as the same id in a
// later page, on a connection that never broke. A debug command is a remote
// action too: it acts once.
TEST_F(ReceiveRepeatTest, ACommandResentUnderItsIdInALaterPageIsTakenOnce) {
    bob->configs().privateConfigs().setTrustedDebugSenders({"Admin"});
    pb::MessageBody debugBody = messageBody(pb::MessageBody::CHAT, user("admin"), user("bob"));
    addCommand(debugBody, "tq_print_user");
    const std::vector<pb::Meta> commands = {commandTo("bob", 7401, "carol", "ring"),
                                            chatItem(7402, debugBody, user("admin"), user("bob"))};
    ASSERT_NO_FATAL_FAILURE(deliverToBob(commands, 990001));
    ASSERT_NO_FATAL_FAILURE(deliverToBob(commands, 990002));
    EXPECT_EQ(timesHeard(HeardBatch::COMMANDS, "7401"), 1u);
    EXPECT_EQ(timesHeard(HeardBatch::COMMANDS, "7402"), 0u);
    EXPECT_EQ(log.count("print user: bob appkey: org#app"), 1u);
}

// The service forgets a page once bob confirms it: by then the page's
// commit must survive a power loss, not only a crash of the process.
TEST_F(ReceiveRepeatTest, APageIsOnTheDiskBeforeBobConfirmsIt) {
    auto vfs = std::make_shared<SyncCountingVfs>();
    // Bob's store opens again, through it.
    bob->logout();
    ASSERT_EQ(bob->login(), 0);
    const std::string wal = std::filesystem::canonical(bob->workPath() + "/quorlinDB/bob.db").string() + "-wal";
    sync().setDelivery(LoopbackRouter::Delivery::OnConfirm);
    const std::size_t before = vfs->syncs(wal);
    // The log's syncs as each continuation confirming a page arrives.
    auto synced = std::make_shared<Recorder<std::size_t>>();
    sync().setContinuationHook([vfs, wal, synced](const std::string& user, const pb::JID&, std::uint64_t,
                                                  const std::vector<pb::Meta>& confirmed) {
        if (user == "bob" && !confirmed.empty()) synced->push(vfs->syncs(wal));
    });
    sync().inject("bob", textTo("bob", 7501, "carol", "kept"));
    ASSERT_TRUE(synced->waitFor(1));
    sync().setContinuationHook(nullptr);
    EXPECT_GT(synced->snapshot().front(), before);
    EXPECT_TRUE(bob->database().messageExists("7501"));
}

}  // namespace
}  // namespace quorlin::test
