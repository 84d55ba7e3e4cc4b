// Sending against the loopback sync server: acknowledgements, refusals,
// retries, logout and destruction during a wait, the wire form.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChatTestSupport.h"
#include "TQJsonString.h"
#include "chat/TQChatNotifier.h"
#include "chat/TQConversationPrivate.h"
#include "chat/TQConversationTasks.h"
#include "fixtures/LoopbackPeers.h"
#include "protocol/SyncNodes.h"

namespace quorlin::test {
namespace {

using namespace std::chrono_literals;

TEST_F(ChatTest, ThousandSendsEachSucceedOnceWithTheServersIdAndTime) {
    loginAlice();
    constexpr std::uint64_t kServerTime = 1700000000123;
    sync().setClock([] { return kServerTime; });
    RecordingCallback callbacks(true);
    std::vector<std::shared_ptr<TQMessage>> messages;
    std::set<std::string> originalIds;
    for (int i = 0; i < 1000; ++i) {
        auto message = textMessage("bob", "message " + std::to_string(i));
        message->setCallback(callbacks.make());
        originalIds.insert(message->msgId());
        messages.push_back(message);
        chat().sendMessage(message);
    }
    ASSERT_TRUE(callbacks.successes.waitFor(1000, 60s));
    ASSERT_TRUE(alice->flushCallbacks());
    EXPECT_EQ(callbacks.successes.size(), 1000u);
    EXPECT_EQ(callbacks.failures.size(), 0u);
    EXPECT_EQ(listener.statuses.size(), 0u);  // every callback consumed its report

    const std::map<std::string, SqlRow> rows = storedRows();
    std::set<std::string> serverIds;
    for (const auto& message : messages) {
        EXPECT_EQ(message->status(), TQMessage::SUCCESS);
        EXPECT_EQ(originalIds.count(message->msgId()), 0u) << "not re-keyed: " << message->msgId();
        EXPECT_EQ(message->timestamp(), static_cast<std::int64_t>(kServerTime));
        serverIds.insert(message->msgId());
        const auto row = rows.find(message->msgId());
        ASSERT_NE(row, rows.end()) << message->msgId();
        EXPECT_EQ(row->second.at("status"), "2");
        EXPECT_EQ(row->second.at("servertime"), std::to_string(kServerTime));
    }
    EXPECT_EQ(serverIds.size(), 1000u);
    EXPECT_EQ(rows.size(), 1000u);  // no row left under an id the message no longer has
    EXPECT_EQ(sync().queued("bob"), 1000u);
}

// A burst goes out a window at a time, without waiting for each
// acknowledgement, and every send is told once: by its acknowledgement, or
// by the logout that comes while the window is on the wire (201, FAIL in
// memory and in the store).
TEST_F(ChatTest, ABurstGoesOutAWindowAtATimeAndEachSendIsToldOnce) {
    constexpr std::size_t kWindow = TQChatManager::kSendWindow;
    constexpr std::size_t kSends = 3 * kWindow + 7;
    // Slower, so no acknowledgement deadline passes (and nothing goes again)
    // while a window goes out on a loaded machine.
    const quorlin::testing::ScopedTimeScale slower(0.25);
    for (const bool logout : {false, true}) {
        SCOPED_TRACE(logout ? "logout while a window is on the wire" : "acknowledged");
        loginAlice();
        sync().setDefaultAck(AckRule::accept().hold());
        const std::size_t sentBefore = sentItems().size();
        RecordingCallback callbacks(true);
        std::vector<std::shared_ptr<TQMessage>> messages;
        for (std::size_t i = 0; i < kSends; ++i) {
            messages.push_back(textMessage("bob", "burst " + std::to_string(i), callbacks.make()));
            chat().sendMessage(messages.back());
        }
        // A whole window is on the wire with no acknowledgement back.
        ASSERT_TRUE(sync().waitForHeldAcks(kWindow));
        EXPECT_LE(sync().heldAcks(), kWindow);
        if (logout) {
            alice->logout();
            EXPECT_EQ(callbacks.failures.size(), kSends);
            sync().releaseAcks();
        } else {
            sync().setDefaultAck(AckRule::accept());
            EXPECT_EQ(sync().releaseAcks(), kWindow);
            ASSERT_TRUE(callbacks.successes.waitFor(kSends));
        }
        ASSERT_TRUE(alice->flushCallbacks());
        EXPECT_EQ(callbacks.successes.size() + callbacks.failures.size(), kSends);
        for (int code : callbacks.failures.snapshot()) EXPECT_EQ(code, TQError::USER_NOT_LOGIN);
        const std::map<std::string, SqlRow> rows = storedRows();
        for (const auto& message : messages) {
            EXPECT_EQ(message->status(), logout ? TQMessage::FAIL : TQMessage::SUCCESS);
            const auto row = rows.find(message->msgId());
            ASSERT_NE(row, rows.end()) << message->msgId();
            EXPECT_EQ(row->second.at("status"), logout ? "3" : "2");
        }
        // Each left once, in the order of the calls.
        const std::vector<ReceivedFrame> items = sentItems();
        std::vector<std::string> sentTexts;
        for (std::size_t i = sentBefore; i < items.size(); ++i) sentTexts.push_back(items[i].chat.contents(0).text());
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < (logout ? kWindow : kSends); ++i) expected.push_back("burst " + std::to_string(i));
        EXPECT_EQ(sentTexts, expected);
    }
}

// A connection that goes silent is suspect once the first acknowledgement
// deadline passes: a ping checks it, and as that goes unanswered too it is
// dropped (the application hears of it) and a new one made, on which what
// was in flight goes again, in its order, under the same ids. A connection
// the server closes after the first acknowledgement likewise: what was not
// acknowledged goes again in order. Either way the peer gets each message
// once, in the order sent.
TEST_F(ChatTest, WhatWasInFlightOnALostConnectionGoesAgainInOrderOnTheNext) {
    constexpr std::size_t kSends = 5;
    for (const bool silent : {true, false}) {
        SCOPED_TRACE(silent ? "silent connection" : "closed after the first acknowledgement");
        Peer bob(sync(), "bob");
        ASSERT_TRUE(bob.login());
        RecordingConnections connections;
        alice->session().connection().addConnectionListener(&connections);
        loginAlice();
        const std::size_t first = sync().connectionOf("alice");
        const std::size_t sentBefore = sentItems().size();
        const std::size_t timeoutsBefore = log.count("asyncSendMessage wait server ack timeout");
        if (silent) {
            ASSERT_TRUE(sync().silenceConnection("alice"));
        } else {
            sync().setDefaultAck(AckRule::accept().hold());
        }
        RecordingCallback callbacks;
        std::vector<std::shared_ptr<TQMessage>> messages;
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < kSends; ++i) {
            messages.push_back(textMessage("bob", "in order " + std::to_string(i), callbacks.make()));
            ids.push_back(messages.back()->msgId());
            chat().sendMessage(messages.back());
        }
        if (!silent) {
            // All on the wire; the first acknowledgement leaves, then the end.
            ASSERT_TRUE(sync().waitForHeldAcks(kSends));
            sync().setDefaultAck(AckRule::accept());
            sync().armDrop("alice", DropPoint::AfterAck);
            sync().releaseAcks();
        }
        ASSERT_TRUE(callbacks.successes.waitFor(kSends, kThreeTries));
        ASSERT_TRUE(alice->flushCallbacks());
        EXPECT_EQ(callbacks.failures.size(), 0u);
        EXPECT_EQ(connections.disconnects(), 1u);
        for (const auto& message : messages) EXPECT_EQ(message->status(), TQMessage::SUCCESS);

        // The first connection had them all; the next one what was not
        // acknowledged there, in the same order and under the same ids.
        std::vector<std::string> onFirst;
        std::vector<std::string> onNext;
        const std::vector<ReceivedFrame> items = sentItems();
        for (std::size_t i = sentBefore; i < items.size(); ++i)
            (items[i].connection == first ? onFirst : onNext).push_back(std::to_string(items[i].sync.meta().id()));
        EXPECT_EQ(onFirst, ids);
        const std::vector<std::string> unacknowledged(ids.begin() + (silent ? 0 : 1), ids.end());
        EXPECT_EQ(onNext, unacknowledged);
        // Dropped for a deadline that passed, not for the server's close.
        if (silent) {
            EXPECT_GE(log.count("asyncSendMessage wait server ack timeout") - timeoutsBefore, 1u);
        }
        // The end cost a try of the oldest unacknowledged send alone.
        for (std::size_t i = unacknowledged.size(); i > 0; --i) {
            const std::string& id = unacknowledged[i - 1];
            EXPECT_EQ(log.count("asyncSendMessage: " + id + " retry = "), i == 1 ? 2u : 1u) << id;
        }

        ASSERT_TRUE(bob.waitForMessages(kSends));
        std::vector<std::string> heard;
        for (const HeardMessage& message : bob.messages.snapshot()) heard.push_back(message.text);
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < kSends; ++i) expected.push_back("in order " + std::to_string(i));
        EXPECT_EQ(heard, expected);

        alice->logout();
        alice->session().connection().removeConnectionListener(&connections);
    }
}

// A connection that ends costs a try of the oldest send in flight alone, the
// one a sender taking a message at a time would have been waiting for; those
// behind it go again on the next connection within their try. Three drops in
// a row use up the oldest's tries, and the others still succeed, each after
// one try, in their order on the last connection.
TEST_F(ChatTest, ALostConnectionCostsATryOfTheOldestSendInFlightAlone) {
    constexpr std::size_t kSends = 5;
    // Slower, so no acknowledgement deadline passes between the drops.
    const quorlin::testing::ScopedTimeScale slower(0.1);
    loginAlice();
    sync().setDefaultAck(AckRule::accept().hold());
    RecordingCallback callbacks;
    std::vector<std::shared_ptr<TQMessage>> messages;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kSends; ++i) {
        messages.push_back(textMessage("bob", "dropped " + std::to_string(i), callbacks.make()));
        ids.push_back(messages.back()->msgId());
        chat().sendMessage(messages.back());
    }
    std::size_t onWire = kSends;
    ASSERT_TRUE(sync().waitForHeldAcks(onWire));
    for (int drop = 1; drop <= 3; ++drop) {
        SCOPED_TRACE("drop " + std::to_string(drop));
        ASSERT_TRUE(sync().closeConnection("alice"));
        // The third ends the oldest; the others go again each time.
        onWire += drop < 3 ? kSends : kSends - 1;
        ASSERT_TRUE(sync().waitForHeldAcks(onWire, kThreeTries));
    }
    sync().setDefaultAck(AckRule::accept());
    sync().releaseAcks();
    ASSERT_TRUE(callbacks.successes.waitFor(kSends - 1, kThreeTries));
    ASSERT_TRUE(alice->flushCallbacks());
    EXPECT_EQ(callbacks.failures.snapshot(), std::vector<int>{TQError::SERVER_NOT_REACHABLE});
    EXPECT_EQ(messages[0]->status(), TQMessage::FAIL);
    EXPECT_EQ(log.count("asyncSendMessage: " + ids[0] + " retry = "), 3u);
    EXPECT_EQ(log.count("asyncSendMessage connect or disconnect, try again: "), 3u);
    for (std::size_t i = 1; i < kSends; ++i) {
        EXPECT_EQ(messages[i]->status(), TQMessage::SUCCESS) << i;
        EXPECT_EQ(log.count("asyncSendMessage: " + ids[i] + " retry = "), 1u) << i;
    }
    std::vector<std::string> onLast;
    const std::size_t last = sync().connectionOf("alice");
    for (const ReceivedFrame& item : sentItems())
        if (item.connection == last) onLast.push_back(std::to_string(item.sync.meta().id()));
    EXPECT_EQ(onLast, std::vector<std::string>(ids.begin() + 1, ids.end()));
}

// A partition: the service accepts every connection and then answers
// nothing, no acknowledgement, pong or login. Each send spends its own tries
// at the same time as the others, so every one fails (300) within three
// tries of its call, none waiting out the tries of those sent before it.
TEST_F(ChatTest, DuringASilentPartitionEverySendFailsWithinItsOwnTries) {
    constexpr std::size_t kSends = 5;
    loginAlice();
    sync().setResponder([](const ReceivedFrame&) { return LoopbackSyncServer::Reply(std::vector<std::string>()); });
    ASSERT_TRUE(sync().silenceConnection("alice"));
    RecordingCallback callbacks;
    std::vector<std::shared_ptr<TQMessage>> messages;
    for (std::size_t i = 0; i < kSends; ++i) {
        messages.push_back(textMessage("bob", "unheard " + std::to_string(i), callbacks.make()));
        chat().sendMessage(messages.back());
    }
    // A try waits for a connection, then for the acknowledgement, and may
    // check the connection with a ping: three of them, with half as much
    // again to spare for a loaded machine. Sends that waited out each
    // other's tries would need several times that.
    constexpr std::int64_t kTryMs = TQChatSender::kConnectionWaitSeconds * 1000LL + TQChatSender::kAckWaitMs +
                                    TQSessionConnection::kCheckAnswerMs;
    const std::chrono::milliseconds threeTries(scaledMs(TQChatSender::kSendTries * kTryMs * 3 / 2));
    ASSERT_TRUE(callbacks.failures.waitFor(kSends, threeTries))
        << callbacks.failures.size() << " of " << kSends << " sends told";
    ASSERT_TRUE(alice->flushCallbacks());
    EXPECT_EQ(callbacks.failures.snapshot(), std::vector<int>(kSends, TQError::SERVER_NOT_REACHABLE));
    EXPECT_EQ(callbacks.successes.size(), 0u);
    for (const auto& message : messages) {
        EXPECT_EQ(message->status(), TQMessage::FAIL);
        EXPECT_EQ(log.count("asyncSendMessage: " + message->msgId() + " retry = "), 3u) << message->msgId();
    }
}

// The service goes away for less than a reconnect delay (its connection
// closed, every connect refused). A text sent at once spends a try on the
// connect its own ask makes; connection checks made after that failure,
// queued together, make no connect of their own but wait for the delay's.
// The text goes out once, on the service's return, as it does alone.
TEST_F(ChatTest, ChecksMadeWhileTheServiceRefusesLeaveASendItsTries) {
    // Slower: the reconnect delay stays well ahead of the steps below.
    const quorlin::testing::ScopedTimeScale slower(0.25);
    loginAlice();
    TQSessionConnection& connection = alice->session().connection();
    const auto worker = aliceConnectionWorker();
    RecordingConnections connections;
    connection.addConnectionListener(&connections);
    for (const int checkers : {0, 2}) {
        SCOPED_TRACE(std::to_string(checkers) + " connection checks beside the send");
        const std::size_t events = connections.events.size();
        const std::size_t items = sentItems().size();
        const std::size_t waitLines = log.count("asyncSendMessage wait connect timeout or disconnected, try again");
        ASSERT_TRUE(sync().refuseConnections(true));
        ASSERT_TRUE(sync().closeConnection("alice"));
        ASSERT_TRUE(connections.events.waitFor(events + 1));
        RecordingCallback callback;
        auto text = textMessage("bob", "while the service is away", callback.make());
        const std::string sentAs = text->msgId();
        chat().sendMessage(text);
        ASSERT_TRUE(log.waitFor("asyncSendMessage wait connect timeout or disconnected, try again", waitLines + 1));
        std::vector<std::future<bool>> checks;
        {
            WorkerHold hold(worker);
            ASSERT_TRUE(hold.holding());
            for (int i = 0; i < checkers; ++i)
                checks.push_back(std::async(std::launch::async, [&connection] {
                    TQError error;
                    return connection.checkConnection(error);
                }));
            ASSERT_TRUE(log.waitFor("checkConnection(): waiting for the connection",
                                    static_cast<std::size_t>(checkers)));
        }
        ASSERT_TRUE(ranQueuedTasks(worker));
        ASSERT_TRUE(sync().refuseConnections(false));
        ASSERT_TRUE(callback.successes.waitFor(1, kThreeTries));
        for (std::future<bool>& check : checks) EXPECT_TRUE(check.get());
        ASSERT_TRUE(alice->flushCallbacks());
        EXPECT_EQ(callback.failures.size(), 0u);
        EXPECT_EQ(text->status(), TQMessage::SUCCESS);
        EXPECT_EQ(sentItems().size(), items + 1) << "once at the service";
        EXPECT_EQ(log.count("asyncSendMessage: " + sentAs + " retry = "), 2u);
    }
    connection.removeConnectionListener(&connections);
}

// Reconnect delays begun (each logs this line) among the lines from the
// first that contains `from` up to the first after it that contains `to`
// (to the end when there is none).
std::size_t delaysBetween(const std::vector<std::string>& lines, const std::string& from, const std::string& to) {
    std::size_t delays = 0;
    bool inside = false;
    for (const std::string& line : lines) {
        if (!inside) {
            inside = line.find(from) != std::string::npos;
        } else {
            if (line.find(to) != std::string::npos) break;
            delays += line.find("TQSessionManager::doReconnect()") != std::string::npos ? 1 : 0;
        }
    }
    return delays;
}

// A text the service took is cut off in flight: the service closes the
// connection before it answers and refuses every connect for a while, and
// two connection checks made just after the cut connect at once and are
// refused. The cut costs the text a try; the next failed connect it pays
// for is a reconnect delay's, and so is the one after, so its three tries
// span two delays from the cut. Refused for less than that, it goes again
// once the service is back and succeeds; refused for longer, it fails once,
// each try a delay after the one before.
TEST_F(ChatTest, ATextCutOffInFlightPaysItsTriesAReconnectDelayApart) {
    // Slower: the refusal outlasts a delay by a margin a loaded machine keeps.
    const quorlin::testing::ScopedTimeScale slower(0.25);
    loginAlice();
    TQSessionConnection& connection = alice->session().connection();
    RecordingConnections connections;
    connection.addConnectionListener(&connections);
    for (const bool refusedUntilItFails : {false, true}) {
        SCOPED_TRACE(refusedUntilItFails ? "refused until it fails" : "refused for less than two delays");
        const std::size_t events = connections.events.size();
        const std::size_t items = sentItems().size();
        RecordingCallback callback;
        auto text = textMessage("bob", "cut off in flight", callback.make());
        const std::string sentAs = text->msgId();
        const std::size_t held = sync().heldAcks();
        sync().ackNext(AckRule::accept().hold());
        chat().sendMessage(text);
        ASSERT_TRUE(sync().waitForHeldAcks(held + 1));
        const auto cut = std::chrono::steady_clock::now();
        ASSERT_TRUE(sync().refuseConnections(true));
        ASSERT_TRUE(sync().closeConnection("alice"));
        ASSERT_TRUE(connections.events.waitFor(events + 1));
        std::vector<std::future<bool>> checks;
        for (int i = 0; i < 2; ++i)
            checks.push_back(std::async(std::launch::async, [&connection] {
                TQError error;
                return connection.checkConnection(error);
            }));
        if (refusedUntilItFails) {
            ASSERT_TRUE(callback.failures.waitFor(1, kThreeTries));
            EXPECT_GE(std::chrono::steady_clock::now() - cut, 2 * shortestReconnectDelay()) << "its tries span two delays";
            const std::vector<std::string> lines = log.lines();
            const std::string retry = "asyncSendMessage: " + sentAs + " retry = ";
            EXPECT_GE(delaysBetween(lines, retry + "2", retry + "1"), 1u) << "the second failure is a delay's";
            EXPECT_GE(delaysBetween(lines, retry + "1", "no such line"), 1u) << "the third failure is a delay's";
            ASSERT_TRUE(sync().refuseConnections(false));
        } else {
            ASSERT_FALSE(callback.failures.waitFor(1, refusalShortOfTwoDelays(cut)));
            ASSERT_TRUE(sync().refuseConnections(false));
            ASSERT_TRUE(callback.successes.waitFor(1, kThreeTries));
        }
        for (std::future<bool>& check : checks) check.get();
        ASSERT_TRUE(alice->flushCallbacks());
        if (refusedUntilItFails) {
            EXPECT_EQ(callback.failures.snapshot(), std::vector<int>{TQError::SERVER_NOT_REACHABLE});
            EXPECT_EQ(callback.successes.size(), 0u);
            EXPECT_EQ(text->status(), TQMessage::FAIL);
            EXPECT_EQ(sentItems().size(), items + 1) << "it went out before the cut alone";
            ASSERT_TRUE(connections.events.waitFor(connections.events.size() + 1)) << "the service is back";
        } else {
            EXPECT_EQ(callback.successes.size(), 1u);
            EXPECT_EQ(callback.failures.size(), 0u);
            EXPECT_EQ(text->status(), TQMessage::SUCCESS);
            EXPECT_EQ(sentItems().size(), items + 2) << "before the cut, and once again after it";
        }
    }
    connection.removeConnectionListener(&connections);
}

// Acknowledgements that never come on a connection that answers pings: the
// deadlines that passed together are settled by one check, each send's try
// ending with it, none waiting for a check of its own. The sends go out
// while the connection worker is held, so that the listening clock stands
// still and their first deadlines are one, however far apart a loaded
// machine admits them.
TEST_F(ChatTest, DeadlinesPassedTogetherOnAnAnsweringConnectionShareOneCheck) {
    constexpr std::size_t kSends = 5;
    loginAlice();
    const auto worker = aliceConnectionWorker();
    sync().setDefaultAck(AckRule::drop());
    const auto pings = [&] {
        std::size_t n = 0;
        for (const ReceivedFrame& frame : sync().framesOf("alice")) n += frame.isUnread() ? 1 : 0;
        return n;
    };
    // The login's own query for unread queues may reach the service after
    // the login returned.
    ASSERT_TRUE(sync().waitForFrameOf("alice", [](const ReceivedFrame& frame) { return frame.isUnread(); }));
    const std::size_t pingsBefore = pings();
    RecordingCallback callbacks;
    const std::size_t items = sentItems().size();
    {
        WorkerHold hold(worker);
        ASSERT_TRUE(hold.holding());
        for (std::size_t i = 0; i < kSends; ++i)
            chat().sendMessage(textMessage("bob", "unacknowledged", callbacks.make()));
        ASSERT_TRUE(sync().waitForItems("alice", pb::Meta::CHAT, items + kSends));
    }
    ASSERT_TRUE(callbacks.failures.waitFor(kSends, kThreeTries));
    EXPECT_EQ(callbacks.failures.snapshot(), std::vector<int>(kSends, TQError::SERVER_NOT_REACHABLE));
    EXPECT_EQ(log.count("asyncSendMessage wait server ack timeout, reconnect and then try again: "),
              kSends * TQChatSender::kSendTries);
    // One check a try, the sends' tries going out together after each. A
    // check for every deadline would be one for each of the fifteen tries.
    EXPECT_EQ(pings() - pingsBefore, static_cast<std::size_t>(TQChatSender::kSendTries));
}

TEST_F(ChatTest, IdsThatAreNotPlainNumbersAreRefusedBeforeAnythingLeaves) {
    loginAlice();
    const std::vector<std::string> bad = {"abc", "007", "+5", "0", "9223372036854775808", "-1", " 5", "12a"};
    RecordingCallback callbacks;
    for (const std::string& id : bad) {
        auto message = textMessage("bob", "x");
        message->setMsgId(id);
        message->setCallback(callbacks.make());
        chat().sendMessage(message);
        chat().resendMessage(message);
    }
    auto bodiless = TQMessage::createSendMessage("", "bob", nullptr, TQMessage::SINGLE);
    bodiless->setCallback(callbacks.make());
    chat().sendMessage(bodiless);
    ASSERT_TRUE(callbacks.failures.waitFor(2 * bad.size() + 1));
    for (int code : callbacks.failures.snapshot()) EXPECT_EQ(code, TQError::MESSAGE_INVALID);

    // The largest id there is goes out as itself.
    auto largest = textMessage("bob", "y");
    largest->setMsgId("9223372036854775807");
    largest->setCallback(callbacks.make());
    chat().sendMessage(largest);
    ASSERT_TRUE(callbacks.successes.waitFor(1));
    const auto items = sentItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].sync.meta().id(), 9223372036854775807ULL);
    EXPECT_TRUE(chat().getConversation("bob", TQConversation::CHAT, false)->messagesCount() == 1);
}

// Messages made back to back, faster than a thousand a millisecond, each get
// an id of their own: every id is above the one before, in the decimal form
// an item is sent under.
// Outcomes told together (acknowledgements read in one go) share a task: a
// callback that throws keeps none after it from its report, and a logout
// that waits for every outcome still returns.
TEST_F(ChatTest, OutcomesToldTogetherReachEveryCallbackThoughOneThrows) {
    loginAlice();
    TQChatNotifier notifier(alice->assembly().contextPtr());
    RecordingCallback callbacks(true);
    TQCallbackObserverHandle throwingHandle;
    auto throwing = std::make_shared<TQCallback>(
        throwingHandle, []() -> bool { throw std::runtime_error("an application callback failed"); },
        [](std::shared_ptr<TQError>) { return true; }, nullptr);
    std::vector<TQChatNotifier::Outcome> outcomes{{throwing, textMessage("bob", "first"), nullptr, false}};
    for (int i = 0; i < 3; ++i) outcomes.push_back({callbacks.make(), textMessage("bob", "next"), nullptr, false});
    notifier.postOutcomes(outcomes);
    ASSERT_TRUE(callbacks.successes.waitFor(3));
    notifier.deliverPendingOutcomes();
    ASSERT_TRUE(alice->flushCallbacks());
    EXPECT_EQ(callbacks.successes.size(), 3u);
}

TEST_F(ChatTest, IdsOfMessagesMadeBackToBackRise) {
    constexpr int kMessages = 100000;
    long long previous = 0;
    int notRising = 0;
    for (int i = 0; i < kMessages; ++i) {
        const std::string id = TQMessage::createSendMessage("", "bob", nullptr, TQMessage::SINGLE)->msgId();
        ASSERT_TRUE(TQChatManager::isSendableMessageId(id)) << id;
        const long long value = std::stoll(id);
        if (value <= previous) ++notRising;
        previous = value;
    }
    EXPECT_EQ(notRising, 0);
}

// A second send under an id that is being sent is refused through its own
// callback (500, MESSAGE_INVALID), not dropped in silence; the first goes on.
TEST_F(ChatTest, SendUnderAnIdBeingSentIsRefusedThroughItsCallback) {
    loginAlice();
    sync().setDefaultAck(AckRule::accept().hold());
    RecordingCallback first;
    auto message = textMessage("bob", "first", first.make());
    const std::string id = message->msgId();
    chat().sendMessage(message);
    ASSERT_TRUE(sync().waitForHeldAcks(1));
    RecordingCallback second;
    auto twin = textMessage("bob", "same id", second.make());
    twin->setMsgId(id);
    chat().sendMessage(twin);
    ASSERT_TRUE(second.failures.waitFor(1));
    EXPECT_EQ(second.failures.snapshot(), std::vector<int>{TQError::MESSAGE_INVALID});
    EXPECT_EQ(sync().releaseAcks(), 1u);
    ASSERT_TRUE(first.successes.waitFor(1));
    ASSERT_TRUE(alice->flushCallbacks());
    EXPECT_EQ(first.failures.size(), 0u);
    EXPECT_EQ(second.successes.size() + second.failures.size(), 1u);
    EXPECT_EQ(message->status(), TQMessage::SUCCESS);
    EXPECT_EQ(sentItems().size(), 1u);
}

TEST_F(ChatTest, RefusalsBecomeTheirErrorCodes) {
    loginAlice();
    struct Case {
        pb::Status_ErrorCode code;
        std::string reason;
        TQMessage::TQChatType type;
        int expected;
    };
    const std::vector<Case> cases = {
        {pb::Status::FAILURE, "blocked", TQMessage::SINGLE, TQError::USER_PERMISSION_DENIED},
        {pb::Status::FAILURE, "blocked", TQMessage::GROUP, TQError::GROUP_PERMISSION_DENIED},
        {pb::Status::FAILURE, "blocked", TQMessage::CHATROOM, TQError::CHATROOM_PERMISSION_DENIED},
        {pb::Status::FAILURE, "group not found", TQMessage::GROUP, TQError::GROUP_NOT_EXIST},
        {pb::Status::FAILURE, "blocked!", TQMessage::SINGLE, TQError::SERVER_UNKNOWN_ERROR},
        {pb::Status::NOT_ALLOWED, "sensitive words", TQMessage::SINGLE, TQError::MESSAGE_INCLUDE_ILLEGAL_CONTENT},
        {pb::Status::NOT_ALLOWED, "blocked", TQMessage::SINGLE, TQError::SERVER_UNKNOWN_ERROR},
        {pb::Status::UNAUTHORIZED, "", TQMessage::SINGLE, TQError::SERVER_UNKNOWN_ERROR},
        {pb::Status::ERROR_10, "sensitive words", TQMessage::GROUP, TQError::SERVER_UNKNOWN_ERROR},
        {pb::Status::OK, "blocked by mod_antispam", TQMessage::SINGLE, TQError::NO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason + " / " + std::to_string(c.code) + " / " + std::to_string(c.type));
        RecordingCallback callback;
        auto message = textMessage(c.type == TQMessage::SINGLE ? "bob" : "room7", "x", callback.make(), c.type);
        const std::string original = message->msgId();
        sync().ackNext(c.code == pb::Status::OK ? AckRule::accept().noting(c.reason)
                                                : AckRule::refuse(c.code, c.reason));
        chat().sendMessage(message);
        if (c.expected == TQError::NO_ERROR) {
            ASSERT_TRUE(callback.successes.waitFor(1));
            EXPECT_EQ(message->status(), TQMessage::SUCCESS);
            EXPECT_NE(message->msgId(), original);
        } else {
            ASSERT_TRUE(callback.failures.waitFor(1));
            EXPECT_EQ(callback.failures.snapshot()[0], c.expected);
            EXPECT_EQ(message->status(), TQMessage::FAIL);
            EXPECT_EQ(message->msgId(), original);
            EXPECT_EQ(storedRows()[original].at("status"), "3");
        }
    }
    EXPECT_EQ(log.count("was blocked by anti-spam"), 1u);
    EXPECT_EQ(sentItems().size(), cases.size());  // a refusal is no reason to try again
}

// A refusal of an item no send waits for (its message gone) must not read
// as success: it completes and tells nothing.
TEST_F(ChatTest, BlockedRefusalOfAnUnknownItemTellsNothing) {
    loginAlice();
    pb::CommSyncDL reply;
    reply.set_meta_id(4242);
    *reply.mutable_status() = status(pb::Status::FAILURE, "blocked");
    chat().handleTrack(protocol::SyncDL(reply.SerializeAsString()));
    ASSERT_TRUE(alice->flushCallbacks());
    EXPECT_TRUE(listener.statuses.snapshot().empty());
    EXPECT_TRUE(storedRows().empty());
}

TEST_F(ChatTest, UnansweredItemIsSentThreeTimesUnderOneIdThenFails) {
    loginAlice();
    sync().setDefaultAck(AckRule::drop());
    RecordingCallback callback;
    auto message = textMessage("bob", "lost", callback.make());
    const std::string original = message->msgId();
    chat().sendMessage(message);
    ASSERT_TRUE(callback.failures.waitFor(1, kThreeTries));
    EXPECT_EQ(callback.failures.snapshot()[0], TQError::SERVER_NOT_REACHABLE);
    EXPECT_EQ(message->status(), TQMessage::FAIL);
    // Three tries; on a loaded machine a reconnect can miss its own time
    // limit, and that try ends without sending.
    const auto items = sentItems();
    const std::size_t unconnected = log.count("asyncSendMessage wait connect timeout or disconnected, try again");
    EXPECT_EQ(log.count("asyncSendMessage: " + original + " retry = "), 3u);
    ASSERT_EQ(items.size() + unconnected, 3u);
    ASSERT_GE(items.size(), 1u);
    for (const ReceivedFrame& item : items) EXPECT_EQ(std::to_string(item.sync.meta().id()), original);
    EXPECT_EQ(storedRows()[original].at("status"), "3");
    // Each item that left went unanswered until its time limit.
    EXPECT_EQ(log.count("asyncSendMessage wait server ack timeout, reconnect and then try again: "), items.size());
}

// Connection events reach the manager on the callback thread, possibly after
// the item left on the connection they announce: only an item that left on
// an earlier connection is sent again.
TEST_F(ChatTest, ConnectionEventsResendOnlyItemsOfEarlierConnections) {
    loginAlice();
    sync().ackNext(AckRule::accept(777001, 1700000000001).hold());
    RecordingCallback callback;
    auto message = textMessage("bob", "slow", callback.make());
    chat().sendMessage(message);
    ASSERT_TRUE(sync().waitForHeldAcks(1));
    // Heard late: the connection they tell of is the one the item left on.
    chat().onConnect();
    chat().onDisconnect(std::make_shared<TQError>(TQError::SERVER_NOT_REACHABLE));
    EXPECT_EQ(sync().releaseAcks(), 1u);
    ASSERT_TRUE(callback.successes.waitFor(1));
    EXPECT_EQ(message->msgId(), "777001");
    EXPECT_EQ(message->status(), TQMessage::SUCCESS);
    EXPECT_EQ(storedRows()["777001"].at("status"), "2");
    EXPECT_EQ(sentItems().size(), 1u);
    EXPECT_EQ(log.count("asyncSendMessage connect or disconnect, try again"), 0u);

    // A new connection made without a reported drop: the item still waiting
    // from the old one goes again on the new one.
    sync().ackNext(AckRule::accept().hold());
    RecordingCallback second;
    auto resent = textMessage("bob", "moved", second.make());
    chat().sendMessage(resent);
    ASSERT_TRUE(sync().waitForHeldAcks(1));
    alice->session().connection().reconnect();
    ASSERT_TRUE(sync().waitForItems("alice", pb::Meta::CHAT, 3));
    ASSERT_TRUE(second.successes.waitFor(1, kThreeTries));
    EXPECT_EQ(resent->status(), TQMessage::SUCCESS);
    EXPECT_EQ(storedRows()[resent->msgId()].at("status"), "2");
}

// An acknowledgement that comes after the sending task ended the message
// (stored and reported) leaves its row where the application's id finds it.
TEST_F(ChatTest, AcknowledgementAfterTheOutcomeChangesNothing) {
    loginAlice();
    RecordingCallback callback;
    auto message = textMessage("bob", "too late", callback.make());
    const std::string original = message->msgId();
    sync().ackNext(AckRule::refuse(pb::Status::ERROR_3));
    chat().sendMessage(message);
    ASSERT_TRUE(callback.failures.waitFor(1));
    pb::CommSyncDL reply;
    reply.set_meta_id(std::stoull(original));
    reply.set_server_id(888001);
    *reply.mutable_status() = status(pb::Status::OK, "");
    chat().handleTrack(protocol::SyncDL(reply.SerializeAsString()));
    EXPECT_EQ(message->msgId(), original);
    EXPECT_EQ(message->status(), TQMessage::FAIL);
    const auto rows = storedRows();
    ASSERT_EQ(rows.count(original), 1u);
    EXPECT_EQ(rows.at(original).at("status"), "3");
    EXPECT_EQ(rows.count("888001"), 0u);
}

// A message is in its conversation's store by the time sendMessage returns:
// a process that dies the moment after leaves it there, and the store marks
// it FAIL when it opens again, rather than the message vanishing. Its row
// takes its place behind the conversation's writes queued before the call:
// a clearing queued first does not take the new message with it.
TEST_F(ChatTest, AMessageIsStoredByTheTimeSendMessageReturns) {
    loginAlice();
    sync().setDefaultAck(AckRule::drop());
    const std::shared_ptr<TQConversation> conversation = chat().getConversation("bob", TQConversation::CHAT, true);
    ASSERT_TRUE(conversation);
    // The conversations' writes wait behind this one until the test lets go.
    std::promise<void> letGo;
    std::shared_future<void> held = letGo.get_future().share();
    const std::shared_ptr<TQTaskQueue> writes = TQConversationPrivate::of(*conversation).taskQueue();
    postConversationTask(writes, [held] { held.wait(); });
    conversation->clearAllMessages();
    auto message = textMessage("bob", "kept");
    const std::string original = message->msgId();
    std::promise<bool> storedOnReturn;
    std::future<bool> returned = storedOnReturn.get_future();
    std::thread sender([&] {
        chat().sendMessage(message);
        storedOnReturn.set_value(storedRows().count(original) == 1);
    });
    // It may not return while its row waits; a return before this bound
    // (the row then unwritten) is the fault.
    const bool early = returned.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
    letGo.set_value();
    EXPECT_TRUE(returned.get()) << (early ? "returned before its row was written" : "");
    sender.join();
    ASSERT_TRUE(drainConversationTasks(writes));
    EXPECT_EQ(storedRows().count(original), 1u);
    EXPECT_EQ(conversation->messagesCount(), 1);
}

// An acknowledgement the connection's reader hands on once the login has
// ended, before the logout woke the senders, is a late answer of the ended
// login: it completes nothing. Were it told as a success, the message would
// say SUCCESS under the id the application made, in memory and in the
// store, while the service and the peer know it by the server's id.
TEST_F(ChatTest, AcknowledgementAfterTheLoginEndedCompletesNothing) {
    loginAlice();
    sync().setDefaultAck(AckRule::drop());
    RecordingCallback callback;
    auto message = textMessage("bob", "late", callback.make());
    const std::string original = message->msgId();
    chat().sendMessage(message);
    ASSERT_TRUE(sync().waitForItems("alice", pb::Meta::CHAT, 1));
    // The logout's first step ends the login value; the managers hear of it
    // after, and the acknowledgement comes in between. That step alone here:
    // the connection's end would wake the sender first.
    const TQLoginRef login = alice->session().currentLogin();
    ASSERT_TRUE(login);
    login->end();
    pb::CommSyncDL reply;
    reply.set_meta_id(std::stoull(original));
    reply.set_server_id(888002);
    *reply.mutable_status() = status(pb::Status::OK, "");
    chat().handleTrack(protocol::SyncDL(reply.SerializeAsString()));
    alice->logout();
    EXPECT_EQ(callback.successes.size(), 0u);
    EXPECT_EQ(callback.failures.snapshot(), std::vector<int>{TQError::USER_NOT_LOGIN});
    EXPECT_EQ(message->status(), TQMessage::FAIL);
    EXPECT_EQ(message->msgId(), original);
    const auto rows = storedRows();
    ASSERT_EQ(rows.count(original), 1u);
    EXPECT_EQ(rows.at(original).at("status"), "3");
    EXPECT_EQ(rows.count("888002"), 0u);
}

// The logout ends the send: FAIL in memory and in the store, and its callback
// (and, as it does not take the report, the listeners) hear 201 once, by the
// time the logout returns.
TEST_F(ChatTest, LogoutDuringTheWaitFailsTheMessageAndTellsItOnce) {
    loginAlice();
    sync().setDefaultAck(AckRule::drop());
    RecordingCallback callback;
    auto message = textMessage("bob", "cut", callback.make());
    const std::string original = message->msgId();
    chat().sendMessage(message);
    ASSERT_TRUE(sync().waitForItems("alice", pb::Meta::CHAT, 1));
    alice->logout();
    EXPECT_EQ(message->status(), TQMessage::FAIL);
    EXPECT_EQ(callback.failures.snapshot(), std::vector<int>{TQError::USER_NOT_LOGIN});
    ASSERT_TRUE(log.waitFor("asyncSendMessage failed, user logout"));
    ASSERT_TRUE(alice->flushCallbacks());
    EXPECT_EQ(callback.failures.size() + callback.successes.size(), 1u);
    const auto heard = listener.about(message);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].code, TQError::USER_NOT_LOGIN);
    EXPECT_EQ(storedRows()[original].at("status"), "3");
    EXPECT_EQ(sentItems().size(), 1u);
}

TEST_F(ChatTest, DestroyingTheManagerWhileASenderWaitsReturnsAtOnce) {
    loginAlice();
    sync().setDefaultAck(AckRule::drop());
    quorlin::testing::ScopedTimeScale unscaled(1.0);  // a 30 s acknowledgement wait
    RecordingCallback callback;
    auto message = textMessage("bob", "pending", callback.make());
    chat().sendMessage(message);
    ASSERT_TRUE(sync().waitForItems("alice", pb::Meta::CHAT, 1));
    const auto start = std::chrono::steady_clock::now();
    alice->destroyChatManager();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_TRUE(alice->flushCallbacks());
    EXPECT_EQ(callback.failures.size() + callback.successes.size(), 0u);
}

TEST_F(ChatTest, OwnLogoutDisconnectWakesNoSenderOtherDisconnectsRetry) {
    loginAlice();
    sync().setDefaultAck(AckRule::accept().hold());
    RecordingCallback callback;
    auto message = textMessage("bob", "patience", callback.make());
    chat().sendMessage(message);
    ASSERT_TRUE(sync().waitForHeldAcks(1));
    chat().onDisconnect(std::make_shared<TQError>(TQError::USER_NOT_LOGIN));
    // The connection drops: the woken sender tries again on the next one.
    ASSERT_TRUE(sync().closeConnection("alice"));
    ASSERT_TRUE(sync().waitForHeldAcks(2, kThreeTries));
    EXPECT_EQ(sync().releaseAcks(), 2u);  // the first goes nowhere: its connection is gone
    ASSERT_TRUE(callback.successes.waitFor(1));
    ASSERT_TRUE(alice->flushCallbacks());
    EXPECT_EQ(callback.successes.size(), 1u);
    EXPECT_EQ(sentItems().size(), 2u);
    EXPECT_EQ(log.count("asyncSendMessage connect or disconnect, try again: 2"), 1u);
}

TEST_F(ChatTest, ResendOfAFailedMessageAndOfOneInFlight) {
    loginAlice();
    RecordingCallback callback;
    auto message = textMessage("bob", "again", callback.make());
    sync().ackNext(AckRule::refuse(pb::Status::ERROR_3));
    chat().sendMessage(message);
    ASSERT_TRUE(callback.failures.waitFor(1));
    const auto conversation = chat().getConversation("bob", TQConversation::CHAT, false);
    ASSERT_TRUE(conversation);
    EXPECT_EQ(conversation->messagesCount(), 1);

    sync().setDefaultAck(AckRule::accept().hold());
    chat().resendMessage(message);
    ASSERT_TRUE(sync().waitForHeldAcks(1));
    // Still being sent: each refused (500), the send under way goes on.
    chat().resendMessage(message);
    chat().sendMessage(message);
    ASSERT_TRUE(callback.failures.waitFor(3));
    EXPECT_EQ(message->status(), TQMessage::DELIVERING);
    EXPECT_EQ(sync().releaseAcks(), 1u);
    ASSERT_TRUE(callback.successes.waitFor(1));
    ASSERT_TRUE(alice->flushCallbacks());
    EXPECT_EQ(callback.successes.size(), 1u);
    EXPECT_EQ(callback.failures.snapshot(), (std::vector<int>{TQError::SERVER_UNKNOWN_ERROR, TQError::MESSAGE_INVALID,
                                                              TQError::MESSAGE_INVALID}));
    EXPECT_EQ(sentItems().size(), 2u);
    EXPECT_EQ(conversation->messagesCount(), 1);  // not appended again
    // The refusal, the resend's start (DELIVERING, before its try), the two
    // refused repeats, its success.
    const auto heard = listener.about(message);
    ASSERT_EQ(heard.size(), 5u);
    EXPECT_EQ(heard[0].code, TQError::SERVER_UNKNOWN_ERROR);
    EXPECT_EQ(heard[1].code, TQError::NO_ERROR);
    EXPECT_EQ(heard[2].code, TQError::MESSAGE_INVALID);
    EXPECT_EQ(heard[3].code, TQError::MESSAGE_INVALID);
    EXPECT_EQ(heard[4].code, TQError::NO_ERROR);
}

TEST_F(ChatTest, CallbackAnswerDecidesWhetherListenersHear) {
    loginAlice();
    for (bool consume : {true, false}) {
        SCOPED_TRACE(consume);
        RecordingCallback callback(consume);
        auto message = textMessage("bob", "cb", callback.make());
        chat().sendMessage(message);
        ASSERT_TRUE(callback.successes.waitFor(1));
        ASSERT_TRUE(alice->flushCallbacks());
        const auto heard = listener.about(message);
        if (consume) {
            EXPECT_TRUE(heard.empty());
        } else {
            ASSERT_EQ(heard.size(), 1u);
            EXPECT_EQ(heard[0].code, TQError::NO_ERROR);
        }
    }
    // Without a callback the listeners hear it, on the callback thread.
    auto plain = textMessage("bob", "plain");
    chat().sendMessage(plain);
    ASSERT_TRUE(listener.statuses.waitUntil([&](const HeardStatus& s) { return s.message == plain; }));
    std::thread::id callbackThread;
    Signal read;
    alice->session().connection().callbackQueue()->addTask([&] {
        callbackThread = std::this_thread::get_id();
        read.notify();
    });
    ASSERT_TRUE(read.wait());
    EXPECT_EQ(listener.about(plain)[0].thread, callbackThread);
}

TEST_F(ChatTest, NotLoggedInIsRefusedWithoutSending) {
    RecordingCallback callback;
    auto message = textMessage("bob", "early", callback.make());
    chat().sendMessage(message);
    ASSERT_TRUE(callback.failures.waitFor(1));
    EXPECT_EQ(callback.failures.snapshot()[0], TQError::USER_NOT_LOGIN);
    chat().sendMessage(nullptr);
    chat().resendMessage(nullptr);
    chat().sendReadAckForMessage(nullptr);
}

TEST_F(ChatTest, AToBTheWireFormAndWhatThePeerReceives) {
    Peer bob(sync(), "bob");
    ASSERT_TRUE(bob.login());
    loginAlice();
    auto message = textMessage("bob", "hello bob");
    message->setAttribute("b", true);
    message->setAttribute("i", -7);
    message->setAttribute("u", 7u);
    message->setAttribute("l", static_cast<std::int64_t>(1) << 40);
    message->setAttribute("f", 1.5f);
    message->setAttribute("d", 2.25);
    message->setAttribute("s", std::string("text"));
    message->setAttribute("j", TQJsonString("{\"k\":1}"));
    message->setAttribute("short", static_cast<short>(3));  // no ext of that type
    const std::string original = message->msgId();
    RecordingCallback callback;
    message->setCallback(callback.make());
    chat().sendMessage(message);
    ASSERT_TRUE(callback.successes.waitFor(1));

    const auto items = sentItems();
    ASSERT_EQ(items.size(), 1u);
    const pb::Meta& meta = items[0].sync.meta();
    EXPECT_EQ(meta.ns(), pb::Meta::CHAT);
    EXPECT_EQ(std::to_string(meta.id()), original);
    EXPECT_EQ(meta.to().name(), "bob");
    EXPECT_FALSE(meta.to().has_domain());
    const pb::MessageBody& body = items[0].chat;
    EXPECT_EQ(body.chattype(), pb::MessageBody::CHAT);
    EXPECT_EQ(body.from().name(), "alice");
    EXPECT_EQ(body.to().name(), "bob");
    ASSERT_EQ(body.contents_size(), 1);
    EXPECT_EQ(body.contents(0).contenttype(), pb::MessageBody_Content::TEXT);
    EXPECT_EQ(body.contents(0).text(), "hello bob");
    std::map<std::string, int> extTypes;
    for (const pb::KeyValue& ext : body.exts()) extTypes[ext.key()] = ext.type();
    const std::map<std::string, int> expected = {{"b", 1}, {"d", 6}, {"f", 5}, {"i", 2},
                                                 {"j", 8}, {"l", 4}, {"s", 7}, {"u", 3}};
    EXPECT_EQ(extTypes, expected);

    ASSERT_TRUE(bob.waitForMessages(1));
    const HeardMessage heard = bob.messages.snapshot()[0];
    EXPECT_EQ(heard.from, "alice");
    EXPECT_EQ(heard.text, "hello bob");
    EXPECT_EQ(std::to_string(heard.id), message->msgId());
    EXPECT_NE(message->msgId(), original);
}

// The conversation is the case-folded id: a message sent to "Bob" is in
// conversation "bob", in memory, in its pages and in the store.
TEST_F(ChatTest, MessageSentToBobInCapitalsIsInConversationBob) {
    loginAlice();
    RecordingCallback callback;
    auto message = textMessage("Bob", "to Bob", callback.make());
    chat().sendMessage(message);
    ASSERT_TRUE(callback.successes.waitFor(1));
    EXPECT_EQ(message->conversationId(), "bob");
    EXPECT_EQ(message->to(), "Bob");
    const auto conversation = chat().getConversation("bob", TQConversation::CHAT, false);
    ASSERT_TRUE(conversation);
    EXPECT_EQ(conversation->messagesCount(), 1);
    ASSERT_TRUE(conversation->latestMessage());
    EXPECT_EQ(conversation->latestMessage()->msgId(), message->msgId());
    const auto page = conversation->loadMoreMessages(std::string(), 10, TQConversation::UP);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0]->msgId(), message->msgId());
    EXPECT_EQ(storedRows()[message->msgId()].at("conversation"), "bob");
    const auto all = chat().loadAllConversationsFromDB();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->conversationId(), "bob");
    EXPECT_EQ(all[0]->messagesCount(), 1);
}

TEST_F(ChatTest, GroupItemsAreAddressedToTheGroupDomainAndSentAsTheUser) {
    loginAlice();
    auto message = textMessage("team", "hi all", TQMessage::GROUP);
    message->setFrom("mallory");  // the item still goes out as alice
    auto location = std::make_shared<TQLocationMessageBody>(48.5, 9.25, "Market 1");
    message->addBody(location);
    auto command = std::make_shared<TQCmdMessageBody>("refresh");
    command->setParams({{"scope", "all"}, {"n", "2"}});
    message->addBody(command);
    RecordingCallback callback;
    message->setCallback(callback.make());
    chat().sendMessage(message);
    ASSERT_TRUE(callback.successes.waitFor(1));
    const auto items = sentItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].sync.meta().to().name(), "team");
    EXPECT_EQ(items[0].sync.meta().to().domain(), alice->config().getGroupDomain());
    const pb::MessageBody& body = items[0].chat;
    EXPECT_EQ(body.chattype(), pb::MessageBody::GROUPCHAT);
    EXPECT_EQ(body.from().name(), "alice");
    EXPECT_EQ(body.to().name(), "team");
    ASSERT_EQ(body.contents_size(), 3);
    EXPECT_EQ(body.contents(1).contenttype(), pb::MessageBody_Content::LOCATION);
    EXPECT_EQ(body.contents(1).latitude(), 48.5);
    EXPECT_EQ(body.contents(1).longitude(), 9.25);
    EXPECT_EQ(body.contents(1).address(), "Market 1");
    EXPECT_EQ(body.contents(2).contenttype(), pb::MessageBody_Content::COMMAND);
    EXPECT_EQ(body.contents(2).action(), "refresh");
    ASSERT_EQ(body.contents(2).params_size(), 2);
    EXPECT_EQ(body.contents(2).params(0).key(), "scope");
    EXPECT_EQ(body.contents(2).params(0).type(), 7);
    EXPECT_EQ(body.contents(2).params(0).string_value(), "all");
}

TEST_F(ChatTest, ReadAcknowledgementsGoOnlyForReceivedOneToOneMessages) {
    loginAlice();
    auto received = TQMessage::createReceiveMessage("bob", "alice", std::make_shared<TQTextMessageBody>("hi"),
                                                    TQMessage::SINGLE, "123456789");
    chat().sendReadAckForMessage(received);
    ASSERT_TRUE(sync().waitForItems("alice", pb::Meta::CHAT, 1));
    const ReceivedFrame ack = sentItems()[0];
    EXPECT_EQ(ack.chat.chattype(), pb::MessageBody::READ_ACK);
    EXPECT_EQ(ack.chat.ack_message_id(), 123456789u);
    EXPECT_EQ(ack.chat.from().name(), "bob");  // as the acknowledged item has them
    EXPECT_EQ(ack.chat.to().name(), "alice");
    EXPECT_EQ(ack.sync.meta().to().name(), "bob");
    EXPECT_NE(ack.sync.meta().id(), 123456789u);

    auto group = TQMessage::createReceiveMessage("team", "alice", std::make_shared<TQTextMessageBody>("g"),
                                                 TQMessage::GROUP, "55");
    auto sent = textMessage("bob", "mine");
    EXPECT_FALSE(chat().sendAck(group, 0));
    EXPECT_FALSE(chat().sendAck(sent, 0));
    EXPECT_FALSE(group->isReadAcked());
    auto delivered = TQMessage::createReceiveMessage("bob", "alice", std::make_shared<TQTextMessageBody>("d"),
                                                     TQMessage::SINGLE, "66");
    EXPECT_TRUE(chat().sendAck(delivered, 1));
    EXPECT_TRUE(delivered->isDeliverAcked());
    EXPECT_FALSE(chat().sendAck(delivered, 1));  // once
    ASSERT_TRUE(sync().waitForItems("alice", pb::Meta::CHAT, 2));
    EXPECT_EQ(sentItems()[1].chat.chattype(), pb::MessageBody::DELIVER_ACK);
    EXPECT_TRUE(received->isReadAcked());
    EXPECT_FALSE(chat().sendAck(received, 0));
}

// A wait armed before a reconnect keeps the connection that follows, however
// fast it comes.
TEST_F(ChatTest, ConnectionTicketArmedBeforeAReconnectSeesItsOutcome) {
    loginAlice();
    for (int i = 0; i < 3; ++i) {
        TQSemaphoreTracker::Ticket ticket = alice->session().connection().expectConnection();
        alice->session().connection().reconnect();
        EXPECT_EQ(alice->session().connection().waitForConnection(ticket, 30),
                  TQSessionConnection::ConnectionWaitResult::CONNECTED);
    }
}

}  // namespace
}  // namespace quorlin::test
