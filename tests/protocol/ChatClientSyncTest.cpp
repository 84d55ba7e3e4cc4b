// The protocol client on a logged-in connection: unread replies, notices and
// pages of queues with their throttle, tracked acknowledgements, and the
// dispatch of chat, roster and statistics items, against the loopback sync
// server and on a clock the test moves.
#include "protocol/ChatClient.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/LoopbackEndpoints.h"
#include "fixtures/SyncSession.h"
#include "protocol/MessageNodes.h"

namespace quorlin::protocol {
namespace {

using test::chatMeta;
using test::ConnectionEvent;
using test::kGroupDomain;
using test::LoopbackSyncServer;
using test::ReceivedFrame;
using test::rosterMeta;
using test::statisticsMeta;
using test::wireJid;
using Reply = LoopbackSyncServer::Reply;

class ChatClientSyncTest : public ::testing::Test, public test::SyncSession {};

// The texts of the messages of a batch, "-" for a taken-over entry.
std::string texts(const std::vector<Message*>& messages) {
    std::string out;
    for (const Message* m : messages) {
        if (!out.empty()) out += ",";
        out += m && m->body() && !m->body()->contents().empty() ? m->body()->contents()[0]->text() : "-";
    }
    return out;
}

TEST_F(ChatClientSyncTest, UnreadReplyAsksForEveryQueueItListsFromItsStart) {
    server.setResponder([](const ReceivedFrame& f) -> Reply {
        if (f.isUnread()) return Reply({test::unreadReply({{wireJid("alice"), 3}, {wireJid("g1", kGroupDomain), 1}})});
        return SyncSession::silentQueues()(f);
    });
    ASSERT_TRUE(login());
    const auto requests = queueRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].queue().name(), "alice");
    EXPECT_EQ(requests[1].queue().name(), "g1");
    EXPECT_EQ(requests[1].queue().domain(), kGroupDomain);
    for (const auto& r : requests) EXPECT_FALSE(r.has_key()) << "from the start";
    EXPECT_EQ(count(ConnectionEvent::Pong), 1u);
}

TEST_F(ChatClientSyncTest, UnreadReplyWhileConnectingAsksNothingAndIsNoPong) {
    test::UnresponsiveEndpoint unresponsive;
    client.setServer(LoopbackSyncServer::kHost, unresponsive.port());
    std::thread connecting([&] { client.connect(false, 10); });
    // The socket is open and the connect under way.
    const bool underWay =
        log.lines.waitUntil([](const auto& line) { return line.text.rfind("getSocket(): ", 0) == 0; });

    pb::CommUnreadDL wire;
    wire.mutable_status()->set_error_code(pb::Status::OK);
    *wire.add_unread()->mutable_queue() = wireJid("alice");
    *wire.add_unread()->mutable_queue() = wireJid("g1", kGroupDomain);
    UnreadDL reply(wire.SerializeAsString());
    client.handleUnread(reply);

    client.disconnect(ConnUserDisconnected);  // ends the connect
    connecting.join();
    ASSERT_TRUE(underWay);
    EXPECT_TRUE(log.find("SEND:\n").empty());
    EXPECT_EQ(count(ConnectionEvent::Pong), 0u);
}

// A service may take the request for the next page as the confirmation of
// the page before it: the page is handed on (and so stored) first.
TEST_F(ChatClientSyncTest, NextPageIsAskedForOnceThePageIsHandedOn) {
    // How many frames the client had sent when each handler ran.
    struct : ChatHandler, RosterEventHandler {
        test::RecordingLogHandler* log = nullptr;
        std::vector<std::size_t> sentSoFar;
        bool handleMessages(std::vector<Message*>&) override {
            sentSoFar.push_back(log->find("SEND:\n").size());
            return true;
        }
        void handleRosterEvent(int, const JID&, std::string, std::string) override {
            sentSoFar.push_back(log->find("SEND:\n").size());
        }
    } handlers;
    handlers.log = &log;
    client.addChatHandler(&handlers);
    client.addRosterEventHandler(&handlers);
    ASSERT_TRUE(login());
    const pb::JID queue = wireJid("alice");
    ASSERT_TRUE(deliver(test::notice(queue)));
    const std::size_t sent = log.find("SEND:\n").size();
    // Within 20 s of the first request: a continuation goes all the same.
    ASSERT_TRUE(deliver(test::syncPage(
        queue, {rosterMeta(pb::RosterBody::ADD, "bob", "hi", "v1"), chatMeta("hello")}, 500, false)));
    EXPECT_EQ(handlers.sentSoFar, (std::vector<std::size_t>{sent, sent}));
    const auto requests = queueRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].queue().name(), "alice");
    EXPECT_EQ(requests[1].key(), 500u);
}

// A page a handler kept nothing of (its login ended) is not confirmed: no
// next page is asked for, so the service keeps it for the next login.
TEST_F(ChatClientSyncTest, PageAHandlerKeptNothingOfAsksForNoNextPage) {
    struct : ChatHandler {
        bool handleMessages(std::vector<Message*>&) override { return false; }
    } refusing;
    client.addChatHandler(&refusing);
    ASSERT_TRUE(login());
    const pb::JID queue = wireJid("alice");
    ASSERT_TRUE(deliver(test::notice(queue)));
    ASSERT_TRUE(deliver(test::syncPage(queue, {chatMeta("hello")}, 500, false)));
    const auto requests = queueRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].has_key());
}

// The connection a page came on is gone once the page has been handed on:
// no next page is asked for, and the next session's first request for the
// queue is not held back by it.
TEST_F(ChatClientSyncTest, PageThatEndsTheSessionAsksForNoNextPage) {
    ASSERT_TRUE(login());
    const pb::JID queue = wireJid("alice");
    ASSERT_TRUE(server.push(test::syncPage(
        queue, {statisticsMeta(pb::StatisticsBody::USER_LOGIN_ANOTHER_DEVICE, std::nullopt)}, 500, false)));
    ASSERT_TRUE(pumpUntil(ConnectionEvent::DisConnect, 1));
    ASSERT_TRUE(login());
    ASSERT_TRUE(deliver(test::notice(queue)));
    const auto requests = queueRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].has_key());
}

TEST_F(ChatClientSyncTest, RequestsFromTheStartOfAQueueAreThrottledUntilItsLastPage) {
    ASSERT_TRUE(login());
    const pb::JID queue = wireJid("alice");
    const pb::JID other = wireJid("g1", kGroupDomain);
    struct Step {
        const char* what;
        std::int64_t advance;
        std::string frames;
        std::size_t requests;  // requests for queues sent so far
    } steps[] = {
        {"first notice", 0, test::notice(queue), 1},
        {"second within 20 s", 0, test::notice(queue), 1},
        {"another queue", 0, test::notice(other), 2},
        {"19 s after the first", 19, test::notice(queue), 2},
        {"20 s after the first", 1, test::notice(queue), 3},
        {"the last page", 0, test::syncPage(queue, {}, 0, true), 3},
        {"right after the last page", 0, test::notice(queue), 4},
        {"5 s later", 5, test::notice(queue), 4},
        {"a continuation goes and renews the entry", 0, test::syncPage(queue, {}, 700, false), 5},
        {"21 s after the notice, 16 after the continuation", 16, test::notice(queue), 5},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        now += step.advance;
        ASSERT_TRUE(deliver(step.frames));
        EXPECT_EQ(queueRequests().size(), step.requests);
    }
    // A drop forgets every request.
    client.disconnect(ConnUserDisconnected);
    ASSERT_TRUE(login());
    ASSERT_TRUE(deliver(test::notice(queue)));
    EXPECT_EQ(queueRequests().size(), 6u);
}

// A gate the test opens and closes, counting what it was asked: next pages
// and reading each have their own answer.
class TestGate : public PagingGate {
public:
    bool admitsNextPage() override {
        ++asked;
        return open;
    }
    bool admitsReading() override {
        readsAsked.push(1);
        return reading;
    }
    std::atomic<bool> open{true};
    std::atomic<int> asked{0};
    std::atomic<bool> reading{true};
    test::Recorder<int> readsAsked;
};

// While the gate holds the paging back, next pages wait (one per queue, the
// latest key) and so do requests from the start of those queues; resuming
// asks for them in the order held. A drop forgets them.
TEST_F(ChatClientSyncTest, GateHoldsBackNextPagesUntilResumed) {
    auto gate = std::make_shared<TestGate>();
    client.setPagingGate(gate);
    ASSERT_TRUE(login());
    const pb::JID queue = wireJid("alice");
    const pb::JID other = wireJid("g1", kGroupDomain);
    ASSERT_TRUE(deliver(test::notice(queue) + test::notice(other)));
    ASSERT_TRUE(deliver(test::syncPage(queue, {chatMeta("one")}, 100, false)));
    ASSERT_EQ(queueRequests().size(), 3u);
    EXPECT_EQ(gate->asked, 1);

    gate->open = false;
    now += 60;  // past the throttle: only the hold keeps requests back
    ASSERT_TRUE(deliver(test::syncPage(queue, {chatMeta("two")}, 200, false)));
    ASSERT_TRUE(deliver(test::syncPage(other, {chatMeta("three")}, 300, false)));
    ASSERT_TRUE(deliver(test::notice(queue)));
    EXPECT_EQ(queueRequests().size(), 3u);
    EXPECT_EQ(gate->asked, 3);

    client.resumePaging();
    auto requests = queueRequests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[3].queue().name(), "alice");
    EXPECT_EQ(requests[3].key(), 200u);
    EXPECT_EQ(requests[4].queue().name(), "g1");
    EXPECT_EQ(requests[4].key(), 300u);
    client.resumePaging();  // nothing is held any more
    EXPECT_EQ(queueRequests().size(), 5u);

    // Held at a drop: forgotten; the next connection syncs anew.
    ASSERT_TRUE(deliver(test::syncPage(queue, {chatMeta("four")}, 400, false)));
    client.disconnect(ConnUserDisconnected);
    client.resumePaging();
    ASSERT_TRUE(login());
    requests = queueRequests();
    for (std::size_t i = 5; i < requests.size(); ++i) EXPECT_NE(requests[i].key(), 400u);

    // Without a gate, the pages held go, and every next page goes at once.
    gate->open = false;
    ASSERT_TRUE(deliver(test::syncPage(queue, {chatMeta("five")}, 500, false)));
    const std::size_t before = queueRequests().size();
    client.setPagingGate(nullptr);
    requests = queueRequests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().key(), 500u);
    ASSERT_TRUE(deliver(test::syncPage(queue, {chatMeta("six")}, 600, false)));
    EXPECT_EQ(queueRequests().back().key(), 600u);
}

// Once logged in, recv asks the gate before it reads: while the gate holds
// reading back nothing is read, pages pushed unasked included, and the
// transport holds the service back; the login is read whatever the gate
// says. A resume or a drop from another thread ends a recv that waits on the
// gate at once, however long its turn.
TEST_F(ChatClientSyncTest, GateHoldsBackReadingOnceLoggedIn) {
    struct : ChatHandler {
        test::Recorder<std::string> pages;
        bool handleMessages(std::vector<Message*>& messages) override {
            pages.push(texts(messages));
            return true;
        }
    } chat;
    client.addChatHandler(&chat);
    auto gate = std::make_shared<TestGate>();
    gate->reading = false;
    client.setPagingGate(gate);
    ASSERT_TRUE(client.connect(false, 5));
    ASSERT_TRUE(pumpUntil(ConnectionEvent::Connect, 1));
    const pb::JID queue = wireJid("alice");
    ASSERT_TRUE(server.push(test::syncPage(queue, {chatMeta("pushed")}, 0, true)));
    // The reply to the login's unread request and the page stay unread.
    EXPECT_EQ(client.recv(200000), ConnNoError);
    EXPECT_GE(gate->readsAsked.size(), 1u);
    EXPECT_EQ(count(ConnectionEvent::Pong), 0u);
    EXPECT_EQ(chat.pages.size(), 0u);
    // No silence of the service meanwhile: the listening clock stands still
    // from one turn to the next while the hold lasts.
    const ListeningClock::time_point heldSince = client.listening().now();
    EXPECT_EQ(client.recv(20000), ConnNoError);
    EXPECT_EQ(client.listening().now(), heldSince);

    // Runs recv with a long turn on another thread and acts once it asked
    // the gate; what recv answered, unless it did not return in time.
    const auto recvUntil = [&](const std::function<void()>& act) -> std::optional<int> {
        std::atomic<int> result{INT_MIN};
        test::Signal returned;
        const std::size_t asked = gate->readsAsked.size();
        std::thread receiving([&] {
            result = client.recv(static_cast<int>(6 * test::kWaitLimitMicros));
            returned.notify();
        });
        const bool waiting = gate->readsAsked.waitFor(asked + 1);
        act();
        const bool ended = returned.wait();
        receiving.join();
        if (!waiting || !ended) return std::nullopt;
        return result.load();
    };
    const auto resumed = recvUntil([&] {
        gate->reading = true;
        client.resumePaging();
    });
    EXPECT_EQ(resumed, std::optional<int>(ConnNoError));
    ASSERT_TRUE(test::pumpUntil(client, [&] { return count(ConnectionEvent::Pong) == 1 && chat.pages.size() == 1; }));
    EXPECT_EQ(chat.pages.snapshot(), std::vector<std::string>{"pushed"});

    gate->reading = false;
    ASSERT_TRUE(server.push(test::syncPage(queue, {chatMeta("unread")}, 0, true)));
    const auto dropped = recvUntil([&] { client.disconnect(ConnUserDisconnected); });
    EXPECT_EQ(dropped, std::optional<int>(ConnNotConnected));
    EXPECT_EQ(chat.pages.size(), 1u);
    // Nothing is held of a connection that is gone: the clock runs again.
    const ListeningClock::time_point droppedAt = client.listening().now();
    const auto steadyAt = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < steadyAt + std::chrono::milliseconds(2)) {
    }
    EXPECT_GE(client.listening().now() - droppedAt, std::chrono::milliseconds(2));
    client.setPagingGate(nullptr);
}

// The server names the queues: while the gate is closed, next pages are held
// for a bounded count of queues and bytes of their names, and the rest are
// dropped with a count in the log.
TEST_F(ChatClientSyncTest, NextPagesHeldAreBoundedByCountAndNameBytes) {
    struct Case {
        const char* what;
        std::size_t queues;
        std::size_t nameLength;
    } cases[] = {
        {"more queues than are held", ChatClient::kMaxHeldPages + 10, 8},
        {"longer names than are held", 2 * ChatClient::kMaxHeldNameBytes / (64 * 1024), 64 * 1024},
    };
    auto gate = std::make_shared<TestGate>();
    gate->open = false;
    client.setPagingGate(gate);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        client.disconnect(ConnUserDisconnected);
        ASSERT_TRUE(login());
        const std::string bound = "ChatClient::handleSync: the held next pages are at their bound";
        const std::size_t boundBefore = log.find(bound).size();
        std::string pages;
        for (std::size_t i = 0; i < c.queues; ++i) {
            std::string name = "q" + std::to_string(i) + "-";
            name.resize(c.nameLength, 'x');
            pages += test::syncPage(wireJid(name), {chatMeta("m" + std::to_string(i))}, 100 + i, false);
        }
        const std::size_t before = queueRequests().size();
        ASSERT_TRUE(deliver(pages));
        EXPECT_EQ(queueRequests().size(), before);
        client.resumePaging();
        const std::size_t held = queueRequests().size() - before;
        EXPECT_GT(held, 0u);
        EXPECT_LT(held, c.queues);
        if (c.nameLength < 64) {
            EXPECT_EQ(held, ChatClient::kMaxHeldPages);
        }
        EXPECT_EQ(log.find(bound).size() - boundBefore, c.queues - held);
    }
    client.setPagingGate(nullptr);
}

// Every queue a notice names takes an entry of the throttle. Past a count of
// queues or a size of their names the least recently asked for are
// forgotten, with a count in the log: a flood of names cannot grow the table
// without bound, and the queues asked for last stay throttled.
TEST_F(ChatClientSyncTest, ThrottleForgetsTheLeastRecentQueuesPastItsBounds) {
    struct Case {
        const char* what;
        std::size_t queues;
        std::size_t nameLength;
    } cases[] = {
        {"more queues than the table holds", SyncThrottle::kMaxQueues + 10, 8},
        {"longer names than the table holds", 2 * SyncThrottle::kMaxNameBytes / (64 * 1024), 64 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new session starts with an empty table.
        client.disconnect(ConnUserDisconnected);
        ASSERT_TRUE(login());
        const std::string full = "ChatClient::sendSyncRequest: throttle table full";
        const std::size_t fullBefore = log.find(full).size();
        const auto queue = [&c](std::size_t i) {
            std::string name = "q" + std::to_string(i) + "-";
            name.resize(c.nameLength, 'x');
            return wireJid(name);
        };
        std::string notices;
        for (std::size_t i = 0; i < c.queues; ++i) notices += test::notice(queue(i));
        std::size_t requests = queueRequests().size();
        ASSERT_TRUE(deliver(notices));
        requests += c.queues;
        EXPECT_EQ(queueRequests().size(), requests);
        EXPECT_GT(log.find(full).size(), fullBefore);
        // The last queue is still throttled; the first was forgotten.
        ASSERT_TRUE(deliver(test::notice(queue(c.queues - 1))));
        EXPECT_EQ(queueRequests().size(), requests);
        ASSERT_TRUE(deliver(test::notice(queue(0))));
        EXPECT_EQ(queueRequests().size(), requests + 1);
    }
}

// A frame's trace shows the start of its dump and says how much it left
// out: one large frame is no large log line, either way.
TEST_F(ChatClientSyncTest, TracesOfLargeFramesAreCut) {
    ASSERT_TRUE(login());
    // Control characters are escaped in four: 16 MiB of dump.
    const std::string text(4u << 20, '\x01');
    ASSERT_TRUE(deliver(test::syncPage(wireJid("alice"), {chatMeta(text)}, 0, true)));
    Message item(chatMeta(text));
    client.sendMeta(item, nullptr, -1, true);
    const std::size_t cap = BaseNode::kMaxTraceText;
    for (const char* start :
         {"RECV:\n{ verison : MSYNC_V1, command : SYNC, payload : { status : { error_code : 0 }, metas : [ { id : ",
          "SEND:\n{ verison : MSYNC_V1, compress_algorimth : 0, command : SYNC, payload : { meta : { id : "}) {
        SCOPED_TRACE(start);
        const auto traces = log.find(start);
        ASSERT_EQ(traces.size(), 1u);
        const std::string& trace = traces[0];
        EXPECT_EQ(trace.find("\\x01\\x01"), trace.find("text : ") + 7);
        const std::size_t shown = trace.find(" ... (");
        ASSERT_NE(shown, std::string::npos);
        EXPECT_EQ(shown, 6 + cap);
        const std::string leftOut = trace.substr(shown + 6);
        EXPECT_GT(std::stoull(leftOut), 4u * text.size() - cap);
        EXPECT_LT(std::stoull(leftOut), 4u * text.size());
        EXPECT_EQ(leftOut.substr(leftOut.find(' ')), " more bytes left out)\n");
    }
}

TEST_F(ChatClientSyncTest, AcknowledgementsReachTheirTrackedHandler) {
    static constexpr int kNoContext = INT_MIN;
    struct Tracker : SyncTrackHandler {
        std::vector<std::pair<int, std::uint64_t>> calls;  // context (or kNoContext), acknowledged id
        void handleTrack(const SyncDL& response, int context) override {
            calls.emplace_back(context, response.metaId());
        }
        void handleTrack(const SyncDL& response) override { calls.emplace_back(kNoContext, response.metaId()); }
    };
    // Every item is acknowledged at once, twice, and a pong follows.
    server.setResponder([](const ReceivedFrame& f) -> Reply {
        if (f.isItem()) {
            const std::uint64_t id = f.sync.meta().id();
            return Reply({test::itemAck(id, 1), test::itemAck(id, 2), test::pong()});
        }
        return SyncSession::silentQueues()(f);
    });
    ASSERT_TRUE(login());
    struct Case {
        const char* what;
        int context;
        bool oneShot;
        std::vector<int> contexts;  // of the calls expected
    } cases[] = {
        {"one-shot with a context", 3, true, {3}},
        {"one-shot without", -1, true, {kNoContext}},
        {"persistent", 4, false, {4, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tracker tracker;
        Message item(test::userJid("bob"), nullptr, 0);
        const std::size_t pongs = count(ConnectionEvent::Pong);
        client.sendMeta(item, &tracker, c.context, c.oneShot);
        ASSERT_TRUE(pumpUntil(ConnectionEvent::Pong, pongs + 1));
        client.removeSyncTrackHandler(&tracker);
        std::vector<std::pair<int, std::uint64_t>> expected;
        for (int context : c.contexts) expected.emplace_back(context, item.id());
        EXPECT_EQ(tracker.calls, expected);
    }
}

TEST_F(ChatClientSyncTest, RosterOperationGoesOutAsOneTrackedItem) {
    struct : SyncTrackHandler {
        std::vector<int> contexts;
        void handleTrack(const SyncDL&, int context) override { contexts.push_back(context); }
    } tracker;
    ASSERT_TRUE(login());
    client.sendRoster({test::userJid("bob"), test::userJid("carol")}, pb::RosterBody::ADD, "hi", &tracker, 2, true,
                      true);
    client.sendPing();  // its pong follows the acknowledgement
    ASSERT_TRUE(pumpUntil(ConnectionEvent::Pong, 2));
    EXPECT_EQ(tracker.contexts, std::vector<int>{2});

    std::optional<ReceivedFrame> item;
    for (const ReceivedFrame& f : received())
        if (f.isItem()) item = f;
    ASSERT_TRUE(item);
    EXPECT_EQ(item->sync.meta().ns(), pb::Meta::ROSTER);
    pb::RosterBody body;
    ASSERT_TRUE(body.ParseFromString(item->sync.meta().payload()));
    EXPECT_EQ(body.operation(), pb::RosterBody::ADD);
    EXPECT_EQ(body.reason(), "hi");
    EXPECT_TRUE(body.bi_direction());
    ASSERT_EQ(body.tos_size(), 2);
    EXPECT_EQ(body.tos(0).name(), "bob");
    EXPECT_EQ(body.tos(1).name(), "carol");
}

TEST_F(ChatClientSyncTest, PageItemsAreDispatchedOneByOneThenChatAsOneBatch) {
    std::vector<std::string> heard;
    struct Chat : ChatHandler {
        std::vector<std::string>* heard = nullptr;
        bool handleMessages(std::vector<Message*>& messages) override {
            heard->push_back("chat:" + texts(messages));
            return true;
        }
    } chat;
    struct Roster : RosterEventHandler {
        std::vector<std::string>* heard = nullptr;
        void handleRosterEvent(int operation, const JID& from, std::string reason, std::string version) override {
            heard->push_back("roster:" + std::to_string(operation) + ":" + from.name() + ":" + reason + ":" + version);
        }
    } roster;
    chat.heard = roster.heard = &heard;
    client.addChatHandler(&chat);
    client.addRosterEventHandler(&roster);
    ASSERT_TRUE(login());

    pb::Meta conference;  // dropped without a trace of its own
    conference.set_ns(pb::Meta::CONFERENCE);
    conference.set_payload("\x0a\x01x");
    pb::Meta noNamespace;  // skipped
    noNamespace.set_payload("junk");
    log.lines.clear();
    const pb::Meta added = rosterMeta(pb::RosterBody::ADD, "bob", "hi", "v7");
    ASSERT_TRUE(deliver(test::syncPage(
        wireJid("alice"), {chatMeta("first"), conference, added, noNamespace, chatMeta("second")}, 0, true)));
    EXPECT_EQ(heard, (std::vector<std::string>{"roster:2:bob:hi:v7", "chat:first,second"}));

    std::vector<std::string> traces;
    for (const auto& line : log.lines.snapshot())
        if (line.text.rfind("ChatClient::", 0) == 0 || line.text.rfind("RosterEvent:", 0) == 0)
            traces.push_back(line.text.substr(0, line.text.find('{')));
    EXPECT_EQ(traces, (std::vector<std::string>{
                          "ChatClient::handleSync begin", "RosterEvent: \n", "ChatClient::notifyRosterEvent complete",
                          "ChatClient::notifyChatEvent begin", "ChatClient::notifyChatEvent complete",
                          "ChatClient::handleSync complete"}));
    EXPECT_EQ(log.find("RosterEvent: \n{ operation : ADD").size(), 1u);
}

// A received text holding a line break and a stamp would forge a line in the
// uploaded log: traces escape it, and the message itself keeps it.
TEST_F(ChatClientSyncTest, LineBreaksInReceivedTextsAreEscapedInTraces) {
    const std::string forged = "hi\n2024-01-01 00:00:00 [ERROR] forged\r";
    struct Chat : ChatHandler {
        std::vector<std::string> texts;
        bool handleMessages(std::vector<Message*>& messages) override {
            for (Message* m : messages) texts.push_back(m->body()->contents()[0]->text());
            return true;
        }
    } chat;
    client.addChatHandler(&chat);
    ASSERT_TRUE(login());
    pb::JID sender = wireJid("eve\n[ERROR] forged");
    ASSERT_TRUE(deliver(test::syncPage(
        wireJid("alice"), {chatMeta(forged), statisticsMeta(pb::StatisticsBody::PRESENCE, sender)}, 0, true)));
    EXPECT_EQ(chat.texts, std::vector<std::string>{forged});

    const auto lines = log.find("forged");
    ASSERT_EQ(lines.size(), 2u) << "the page's trace and the statistics trace";
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("\n2024"), std::string::npos) << line;
        EXPECT_EQ(line.find("\n[ERROR]"), std::string::npos) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
    EXPECT_NE(lines[0].find("text : hi\\n2024-01-01 00:00:00 [ERROR] forged\\r"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("from: org#app_eve\\n[ERROR] forged"), std::string::npos) << lines[1];
}

// The client owns every batch: a handler that throws costs nothing but its
// own call, and one that takes a message over (nulls its entry) keeps it.
TEST_F(ChatClientSyncTest, BatchesAreOwnedAndHandlerExceptionsStopAtTheirCall) {
    struct Thrower : ChatHandler, RosterEventHandler {
        bool handleMessages(std::vector<Message*>&) override { throw std::runtime_error("chat boom"); }
        void handleRosterEvent(int, const JID&, std::string, std::string) override { throw 42; }
    } thrower;
    struct Taker : ChatHandler {
        std::unique_ptr<Message> kept;
        bool handleMessages(std::vector<Message*>& messages) override {
            kept.reset(std::exchange(messages[0], nullptr));
            return true;
        }
    } taker;
    struct Recorder : ChatHandler, RosterEventHandler {
        std::string seen;
        int rosterEvents = 0;
        bool handleMessages(std::vector<Message*>& messages) override { seen = texts(messages); return true; }
        void handleRosterEvent(int, const JID&, std::string, std::string) override { ++rosterEvents; }
    } recorder;
    client.addChatHandler(&thrower);
    client.addChatHandler(&taker);
    client.addChatHandler(&recorder);
    client.addRosterEventHandler(&thrower);
    client.addRosterEventHandler(&recorder);
    ASSERT_TRUE(login());
    ASSERT_TRUE(deliver(test::syncPage(
        wireJid("alice"), {chatMeta("a"), rosterMeta(pb::RosterBody::REMOVE, "bob", "", ""), chatMeta("b")}, 0, true)));
    EXPECT_EQ(recorder.seen, "-,b");
    EXPECT_EQ(recorder.rosterEvents, 1);
    ASSERT_TRUE(taker.kept && taker.kept->body());
    EXPECT_EQ(taker.kept->body()->contents()[0]->text(), "a");
    EXPECT_TRUE(log.contains("ChatClient::notifyChatEvent: a handler threw: chat boom", LOG_ERROR));
    EXPECT_TRUE(log.contains("ChatClient::notifyRosterEvent: a handler threw", LOG_ERROR));
}

// A lone debug command does not keep the connection active; anything else
// does.
TEST_F(ChatClientSyncTest, ChatBatchesAreActivityUnlessALoneDebugCommand) {
    ASSERT_TRUE(login());
    struct Case {
        const char* what;
        std::vector<pb::Meta> metas;
        bool activity;
    } cases[] = {
        {"a lone debug command", {chatMeta("", "tq_upload_log")}, false},
        {"a lone namespaced command", {chatMeta("", "quorlin::connect")}, false},
        {"a bare prefix", {chatMeta("", "tq_")}, true},
        {"two debug commands", {chatMeta("", "tq_upload_log"), chatMeta("", "tq_upload_log")}, true},
        {"a read acknowledgement", {chatMeta("", "tq_upload_log", pb::MessageBody::READ_ACK)}, true},
        {"an ordinary command", {chatMeta("", "refresh")}, true},
        {"a text", {chatMeta("hello")}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        now += 1000;
        ASSERT_TRUE(client.isIdle(60));
        ASSERT_TRUE(deliver(test::syncPage(wireJid("alice"), c.metas, 0, true)));
        EXPECT_EQ(!client.isIdle(60), c.activity);
    }
}

// Only the service or the user's own address may end the session.
TEST_F(ChatClientSyncTest, StatisticsEndTheSessionOnlyWhenSentByTheServiceOrTheUser) {
    struct Listener : test::RecordingConnectionListener {
        ChatClient* client = nullptr;
        bool closedFirst = false;
        void onDisConnect(int reason) override {
            closedFirst = client->recv(0) == ConnNotConnected;
            RecordingConnectionListener::onDisConnect(reason);
        }
    } heard;
    heard.client = &client;
    client.addConnectionListener(&heard);
    struct Case {
        const char* what;
        pb::StatisticsBody::Operation operation;
        std::optional<pb::JID> from;
        int reason;  // 0: the session goes on
        const char* sender;
    } cases[] = {
        {"the service", pb::StatisticsBody::USER_LOGIN_ANOTHER_DEVICE, std::nullopt, ConnUserLoginAnotherDevice, ""},
        {"the service by domain", pb::StatisticsBody::USER_REMOVED, wireJid("", "chat.example"), ConnUserRemoved,
         "org#app@chat.example"},
        {"the user's other device", pb::StatisticsBody::USER_LOGIN_ANOTHER_DEVICE,
         wireJid("alice", "chat.example", "phone"), ConnUserLoginAnotherDevice, "org#app_alice@chat.example/phone"},
        {"another user", pb::StatisticsBody::USER_LOGIN_ANOTHER_DEVICE, wireJid("mallory"), 0,
         "org#app_mallory@chat.example"},
        {"another user removing", pb::StatisticsBody::USER_REMOVED, wireJid("mallory"), 0,
         "org#app_mallory@chat.example"},
        {"a presence report", pb::StatisticsBody::PRESENCE, std::nullopt, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (count(ConnectionEvent::Pong) == 0 || !heard.reasons().empty()) {
            ASSERT_TRUE(login());
        }
        heard.events.clear();
        log.lines.clear();
        const std::string page = test::syncPage(wireJid("alice"), {statisticsMeta(c.operation, c.from)}, 0, true);
        if (c.reason != 0) {
            ASSERT_TRUE(server.push(page));
            ASSERT_TRUE(test::pumpUntil(client, [&] { return !heard.reasons().empty(); }));
            EXPECT_EQ(heard.reasons(), std::vector<int>{c.reason});
            EXPECT_TRUE(heard.closedFirst) << "the connection is closed before the listeners hear of it";
        } else {
            ASSERT_TRUE(deliver(page)) << "still logged in";
            EXPECT_TRUE(heard.reasons().empty());
        }
        EXPECT_TRUE(log.contains("ChatClient::handleStatistic operation: " + std::to_string(c.operation) +
                                 ", from: " + c.sender));
    }
}

} // namespace
} // namespace quorlin::protocol
