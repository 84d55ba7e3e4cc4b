// The loopback sync server as a routing service: users and their
// connections, acknowledgement rules, queues delivered by notice, unread
// listing and pages, group fan-out, injection and re-delivery, and the drops
// a chaos test arms. Driven by raw sockets where the exact frames matter and
// by the real protocol client logged in as two users.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "protocol/MUC.h"
#include "protocol/LoopbackPeers.h"

namespace quorlin::test {
namespace {

using Delivery = LoopbackRouter::Delivery;
using platform::SocketResult;
using platform::SocketStatus;
using platform::TcpSocket;

constexpr std::uint64_t kNow = 1700000000000;

pb::Meta textTo(std::uint64_t id, const std::string& from, const std::string& to, const std::string& text) {
    return textItem(id, kNames.user(from), kNames.user(to), text);
}

std::vector<std::string> texts(const std::vector<HeardMessage>& heard) {
    std::vector<std::string> out;
    for (const auto& m : heard) out.push_back(m.text);
    return out;
}

// Connections are numbered in the order the server accepts them, from 1. The anonymous socket
// never logs in, so it is connection 3 with no user.
TEST(LoopbackService, KnowsEachConnectionByItsUserAndActsOnIt) {
    LoopbackSyncServer server;
    RawUser alice(server, "alice");
    RawUser bob(server, "bob");
    TcpSocket anonymous = connectLoopback(server.port());
    // Waiting for all three accepts keeps the numbering checks below from racing the server's
    // accept loop.
    ASSERT_TRUE(server.waitForConnections(3));
    EXPECT_EQ(server.connectionOf("alice"), 1u);
    EXPECT_EQ(server.connectionOf("bob"), 2u);
    EXPECT_FALSE(server.isOnline("carol"));
    EXPECT_EQ(server.loginCount("alice"), 1u);

    // Pushes reach the user they name; the plain push the newest connection.
    ASSERT_TRUE(server.push("alice", notice(kNames.user("q-alice"))));
    ASSERT_TRUE(server.push("bob", notice(kNames.user("q-bob"))));
    // The anonymous socket is the newest connection, so the plain push goes to it; its reader sees
    // the command as UNREAD.
    ASSERT_TRUE(server.push(pong()));
    EXPECT_EQ(bodyOf<pb::CommNotice>(alice.next()).queue().name(), "q-alice");
    EXPECT_EQ(bodyOf<pb::CommNotice>(bob.next()).queue().name(), "q-bob");
    FrameReader anonymousReader;
    auto toAnonymous = readFrame(anonymous, anonymousReader);
    ASSERT_TRUE(toAnonymous);
    EXPECT_EQ(toAnonymous->command(), pb::MSync::UNREAD);

    // Every frame is recorded with its user; a frame before any login has none.
    ASSERT_TRUE(anonymous.sendAll(ping()).ok());
    // The ping is recorded on connection 3 as an unread request. Waiting for that record keeps the
    // frame listings below stable.
    EXPECT_TRUE(server.waitForFrame([](const ReceivedFrame& f) { return f.connection == 3 && f.isUnread(); }));
    // Alice's only recorded frame is her login provision. The anonymous ping is filed under the
    // empty user name.
    const auto ofAlice = server.framesOf("alice");
    ASSERT_EQ(ofAlice.size(), 1u);
    EXPECT_TRUE(ofAlice[0].isProvision());
    EXPECT_EQ(server.framesOf("").size(), 1u);

    // A reset and a close aimed at users; each ends only that user's stream.
    ASSERT_TRUE(server.resetConnection("bob"));
    ASSERT_TRUE(server.closeConnection("alice"));
    EXPECT_FALSE(server.push("alice", pong())) << "closing: no more actions";
    SocketStatus end;
    bob.untilEnd(&end);
    EXPECT_EQ(end.result, SocketResult::Error);
    EXPECT_EQ(end.error, ECONNRESET);
    alice.untilEnd(&end);
    EXPECT_EQ(end.result, SocketResult::Closed);
    EXPECT_FALSE(server.isOnline("alice"));
    EXPECT_FALSE(server.isOnline("bob"));

    // A new login of the same user is its newest connection.
    RawUser again(server, "alice");
    // Connection numbers are not reused. The second login of alice is connection 4, and the login
    // count for her reaches 2.
    EXPECT_TRUE(server.waitForLogins("alice", 2));
    EXPECT_EQ(server.connectionOf("alice"), 4u);
    ASSERT_TRUE(server.push("alice", pong()));
    EXPECT_EQ(again.next().command(), pb::MSync::UNREAD);
}

// Rules apply in a fixed order. The one-shot ackNext rule takes the first item before its per-id
// rule. Per-id rules come next, and the default drop covers any id without a rule, here item 7. So
// the first 5 is accepted at kNow, the second 5 is refused, 6 is accepted as 600 at 1234, and 8 is
// refused with code OK.
TEST(LoopbackService, AcknowledgesChatItemsByRule) {
    LoopbackSyncServer server;
    server.setClock([] { return kNow; });
    server.setDefaultAck(AckRule::drop());
    server.setAck(5, AckRule::refuse(pb::Status::FAILURE, "blocked"));
    server.setAck(6, AckRule::accept(600, 1234));
    server.setAck(8, AckRule::refuse(pb::Status::OK, "blocked by mod_antispam"));
    server.ackNext(AckRule::accept());  // before the rule of item 5
    RawUser alice(server, "alice");
    for (std::uint64_t id : {5, 5, 6, 7, 8}) alice.send(itemFrameOf(textTo(id, "alice", "bob", "m")));

    // One row per acknowledgement, in the order alice reads them.
    struct Expected {
        std::uint64_t metaId;
        int code;
        std::string reason;
        bool serverId;
        std::uint64_t timestamp;
    };
    const std::vector<Expected> expected{
        {5, pb::Status::OK, "", true, kNow},
        {5, pb::Status::FAILURE, "blocked", false, 0},
        {6, pb::Status::OK, "", true, 1234},
        // 7 dropped: no acknowledgement
        {8, pb::Status::OK, "blocked by mod_antispam", false, 0},
    };
    const auto answers = alice.untilUnread();
    ASSERT_EQ(answers.size(), expected.size());
    std::uint64_t firstId = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(i);
        const auto ack = bodyOf<pb::CommSyncDL>(answers[i]);
        EXPECT_EQ(ack.meta_id(), expected[i].metaId);
        EXPECT_EQ(ack.status().error_code(), expected[i].code);
        EXPECT_EQ(ack.status().reason(), expected[i].reason);
        EXPECT_EQ(ack.has_server_id(), expected[i].serverId);
        EXPECT_EQ(ack.timestamp(), expected[i].timestamp);
        // The server id chosen for the first item 5 is kept so the repeat below can be matched
        // against it.
        if (i == 0) firstId = ack.server_id();
    }
    // Row 2 is item 6, whose accept rule fixed its server id at 600.
    EXPECT_EQ(bodyOf<pb::CommSyncDL>(answers[2]).server_id(), 600u);

    // Only accepted items are routed.
    EXPECT_EQ(server.queued("bob"), 2u);
    SyncServerCounters c = server.counters();
    EXPECT_EQ(c.chatItems, 5u);
    EXPECT_EQ(c.accepted, 2u);
    EXPECT_EQ(c.refused, 2u);
    EXPECT_EQ(c.unanswered, 1u);
    EXPECT_EQ(c.routed, 2u);

    // Accepting an item again gives its first server id and timestamp and
    // routes nothing more.
    server.clearAckRules();
    // With every rule cleared, items 6 and 5 are accepted again. They are repeats of accepted
    // items, so each one gets its first server id and timestamp back, and neither is queued a
    // second time.
    alice.send(itemFrameOf(textTo(6, "alice", "bob", "m")) + itemFrameOf(textTo(5, "alice", "bob", "m")));
    const auto repeat = alice.untilUnread();
    ASSERT_EQ(repeat.size(), 2u);
    EXPECT_EQ(bodyOf<pb::CommSyncDL>(repeat[0]).server_id(), 600u);
    EXPECT_EQ(bodyOf<pb::CommSyncDL>(repeat[0]).timestamp(), 1234u);
    EXPECT_EQ(bodyOf<pb::CommSyncDL>(repeat[1]).server_id(), firstId);
    EXPECT_EQ(server.queued("bob"), 2u);
    c = server.counters();
    EXPECT_EQ(c.repeats, 2u);
    EXPECT_EQ(c.routed, 2u);
}

// With resends routed, a repeat is acknowledged under its first server id and also queued again.
// That makes routed 2 for one distinct item, with routedAgain counting the second copy.
TEST(LoopbackService, RoutesAResendAgainUnderItsFirstServerIdWhenAsked) {
    LoopbackSyncServer server;
    server.setRouteResends(true);
    RawUser alice(server, "alice");
    alice.send(itemFrameOf(textTo(7, "alice", "bob", "m")) + itemFrameOf(textTo(7, "alice", "bob", "m")));
    const auto acks = alice.untilUnread();
    ASSERT_EQ(acks.size(), 2u);
    const std::uint64_t serverId = bodyOf<pb::CommSyncDL>(acks[0]).server_id();
    EXPECT_EQ(bodyOf<pb::CommSyncDL>(acks[1]).server_id(), serverId);
    const SyncServerCounters c = server.counters();
    EXPECT_EQ(c.repeats, 1u);
    EXPECT_EQ(c.routedAgain, 1u);
    EXPECT_EQ(c.routed, 2u);

    // bob's page holds both copies under the one server id.
    RawUser bob(server, "bob");
    // A request without a key pages from the start of bob's queue, so both copies come back.
    bob.send(queueRequestOf(kNames.user("bob")));
    const auto page = bob.nextSync();
    ASSERT_EQ(page.metas_size(), 2);
    EXPECT_EQ(page.metas(0).id(), serverId);
    EXPECT_EQ(page.metas(1).id(), serverId);
}

// The hook reads queued(user) while it runs. With OnConfirm delivery the served items are still
// held, so the first page reports 2 queued, not 0.
TEST(LoopbackService, PageHookHearsEveryWholePageWithItems) {
    LoopbackSyncServer server;
    server.setDelivery(Delivery::OnConfirm);
    Recorder<std::string> pages;
    server.setPageHook([&](const std::string& user, const pb::JID& queue, std::size_t items) {
        pages.push(user + " " + queue.name() + " " + std::to_string(items) + " (" +
                   std::to_string(server.queued(user)) + " queued)");
    });
    const pb::JID queue = kNames.user("bob");
    server.inject("bob", textTo(1, "alice", "bob", "m"));
    server.inject("bob", textTo(2, "alice", "bob", "m"));
    {
        RawUser bob(server, "bob");
        bob.send(queueRequestOf(queue));
        EXPECT_EQ(bob.nextSync().metas_size(), 2);
        // Key 3 is the next key after items 1 and 2. Asking from it confirms them and removes them
        // from the queue.
        bob.send(queueRequestOf(queue, 3));  // confirms them; an empty page is not heard
        EXPECT_EQ(bob.nextSync().metas_size(), 0);
        // The final false injects item 3 without a notice to bob.
        server.inject("bob", textTo(3, "alice", "bob", "m"), std::nullopt, false);
        server.armDrop("bob", DropPoint::DuringPage);
        // The drop cuts this page, so the hook does not run for it and item 3 stays queued for the
        // next connection.
        bob.send(queueRequestOf(queue, 3));  // cut: not heard
        SocketStatus end;
        bob.untilEnd(&end);
    }
    RawUser bob(server, "bob");
    bob.send(queueRequestOf(queue, 3));
    EXPECT_EQ(bob.nextSync().metas_size(), 1);
    // The hook runs on the server's side, so the test waits for two records before comparing them.
    ASSERT_TRUE(pages.waitFor(2));
    EXPECT_EQ(pages.snapshot(), (std::vector<std::string>{"bob bob 2 (2 queued)", "bob bob 1 (1 queued)"}));
    // The hook captures pages, which is declared after server and so is destroyed first. Clearing
    // the hook keeps the server from holding a reference to it.
    server.setPageHook(nullptr);
}

TEST(LoopbackService, HeldAndDelayedAcknowledgementsComeLater) {
    LoopbackSyncServer server;
    RawUser alice(server, "alice");
    // hold() keeps this acknowledgement back until releaseAcks. Routing waits for the
    // acknowledgement, so bob's queue stays empty until then.
    server.ackNext(AckRule::accept().hold());
    alice.send(itemFrameOf(textTo(1, "alice", "bob", "held")));
    ASSERT_TRUE(server.waitForHeldAcks(1));
    EXPECT_TRUE(alice.untilUnread().empty()) << "no acknowledgement before the release";
    EXPECT_EQ(server.queued("bob"), 0u) << "routed with its acknowledgement";
    // releaseAcks returns how many held acknowledgements it sent.
    EXPECT_EQ(server.releaseAcks(), 1u);
    EXPECT_EQ(alice.nextSync().meta_id(), 1u);
    EXPECT_EQ(server.queued("bob"), 1u);

    // after(kDelay) makes the refusal arrive no sooner than 60 ms after the item. The steady clock
    // measures that gap from just before the send.
    constexpr std::chrono::milliseconds kDelay{60};
    server.ackNext(AckRule::refuse(pb::Status::NOT_ALLOWED).after(kDelay));
    const auto start = std::chrono::steady_clock::now();
    alice.send(itemFrameOf(textTo(2, "alice", "bob", "late")));
    const auto ack = alice.nextSync();
    EXPECT_GE(std::chrono::steady_clock::now() - start, kDelay);
    EXPECT_EQ(ack.meta_id(), 2u);
    EXPECT_EQ(ack.status().error_code(), pb::Status::NOT_ALLOWED);
}

TEST_F(LoopbackTwoUsers, RoutesBetweenUsersWithNoticesUnreadAndPages) {
    // A page size of 2 splits the five offline items below into pages of 2, 2 and 1.
    server.setPageSize(2);

    // Online: the item reaches bob through a notice, as the server's copy.
    const std::uint64_t id = alice.send(kNames.user("bob"), "hello");
    // While bob is online, the item reaches him through a notice and a page. What he hears carries
    // the server id and timestamp from alice's acknowledgement, not her own id.
    ASSERT_TRUE(alice.waitForAcks(1));
    ASSERT_TRUE(bob.waitForMessages(1));
    const HeardAck ack = alice.acks.snapshot()[0];
    const HeardMessage heard = bob.messages.snapshot()[0];
    EXPECT_EQ(ack.metaId, id);
    EXPECT_EQ(heard.id, ack.serverId);
    EXPECT_EQ(heard.timestamp, ack.timestamp);
    EXPECT_NE(heard.timestamp, 0u);
    EXPECT_EQ(heard.from, "alice");
    EXPECT_EQ(heard.to, "bob");
    EXPECT_EQ(heard.text, "hello");
    EXPECT_EQ(server.counters().notices, 1u);

    // Offline: items wait; the login's unread request lists the queue and
    // the client pages through it, two at a time.
    bob.client.disconnect(protocol::ConnUserDisconnected);
    // The test waits for the server to see bob's connection end, so that the five items below are
    // queued rather than noticed.
    ASSERT_TRUE(server.waitForEnded(1));
    for (int i = 1; i <= 5; ++i) alice.send(kNames.user("bob"), "m" + std::to_string(i));
    ASSERT_TRUE(alice.waitForAcks(6));
    ASSERT_TRUE(server.waitForQueued("bob", 5));
    EXPECT_EQ(server.counters().notices, 1u) << "nobody to notify";

    // On login, bob's unread request lists his queue. The client then pages through it. The
    // earlier "hello" was its own batch of 1, and m1 to m5 come as 2, 2 and 1.
    ASSERT_TRUE(bob.login());
    ASSERT_TRUE(bob.waitForMessages(6));
    EXPECT_EQ(texts(bob.messages.snapshot()), (std::vector<std::string>{"hello", "m1", "m2", "m3", "m4", "m5"}));
    EXPECT_EQ(bob.batches.snapshot(), (std::vector<std::size_t>{1, 2, 2, 1}));
    // The delivered counter can trail the client hearing the messages, so it is waited for.
    ASSERT_TRUE(server.waitForCounters([](const SyncServerCounters& c) { return c.delivered == 6; }));
    EXPECT_EQ(server.queued("bob"), 0u);

    // The pages were asked for from the start, then from each next key.
    std::vector<std::uint64_t> keys;
    // Only frames from bob's current connection count, which leaves out the queue request of his
    // first login.
    for (const auto& f : server.framesOf("bob"))
        if (f.isQueueRequest() && f.connection == server.connectionOf("bob")) keys.push_back(f.sync.key());
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0], 0u);
    EXPECT_LT(keys[0], keys[1]);
    EXPECT_LT(keys[1], keys[2]);
}

TEST_F(LoopbackTwoUsers, GroupItemsGoToEveryMemberButTheSender) {
    server.setMucAutoAnswer(true);

    // The members of a group come from the CREATE the server saw...
    protocol::MUC group(&alice.client, protocol::JID(kNames.group("g1")), protocol::JID(kNames.group("")), nullptr);
    // With MUC auto-answer on, the server takes the group's members from this CREATE: the
    // requester plus the invited users.
    const std::vector<protocol::JID> invited{protocol::JID(kNames.user("bob")), protocol::JID(kNames.user("carol"))};
    group.create(protocol::JID(kNames.user("alice")), nullptr, &invited, std::string());
    ASSERT_TRUE(server.waitForItems("alice", pb::Meta::MUC, 1));
    EXPECT_EQ(server.groupMembers("g1"), (std::vector<std::string>{"alice", "bob", "carol"}));
    alice.send(kNames.group("g1"), "to the group", pb::MessageBody::GROUPCHAT);
    // Bob is online, so he hears the item at once. Carol is offline, so hers waits in her queue
    // for g1. Alice, the sender, gets no copy.
    ASSERT_TRUE(bob.waitForMessages(1));
    EXPECT_EQ(bob.messages.snapshot()[0].to, "g1");
    EXPECT_EQ(bob.messages.snapshot()[0].from, "alice");
    EXPECT_EQ(server.queued("carol", "g1"), 1u);
    EXPECT_EQ(server.queued("alice"), 0u);
    // ...and the member asked for the group's queue.
    EXPECT_TRUE(server.waitForFrameOf(
        "bob", [](const ReceivedFrame& f) { return f.isQueueRequest() && f.sync.queue().name() == "g1"; }));

    // ...or from the test; a group item for an unknown group goes nowhere.
    server.setGroupMembers("room", {"bob", "alice"});
    // These members are set by the test rather than by a CREATE. The item to "nowhere" names no
    // known group, so it is counted as unroutable and queued for nobody.
    alice.send(kNames.group("room"), "to the room", pb::MessageBody::CHATROOM);
    alice.send(kNames.group("nowhere"), "lost", pb::MessageBody::GROUPCHAT);
    ASSERT_TRUE(alice.waitForAcks(3));
    ASSERT_TRUE(bob.waitForMessages(2));
    EXPECT_EQ(bob.messages.snapshot()[1].to, "room");
    const SyncServerCounters c = server.counters();
    EXPECT_EQ(c.routed, 3u);
    EXPECT_EQ(c.unroutable, 1u);
}

TEST(LoopbackService, InjectedItemsUnreadListingAndRedeliveredPages) {
    LoopbackSyncServer server;
    Peer bob(server, "bob");
    ASSERT_TRUE(bob.login());

    // Bob is online, so the injected item comes with a notice. Bob hears it under the id given
    // here, 4242.
    server.inject("bob", textTo(4242, "alice", "bob", "injected"));
    ASSERT_TRUE(bob.waitForMessages(1));
    EXPECT_EQ(bob.messages.snapshot()[0].id, 4242u);
    ASSERT_TRUE(server.waitForCounters([](const SyncServerCounters& c) { return c.delivered == 1; }));

    // The same page again, as it was.
    ASSERT_TRUE(server.redeliverPage("bob"));
    // redeliverPage sends the last page served for bob's queue again, with the same item.
    ASSERT_TRUE(bob.waitForMessages(2));
    EXPECT_EQ(bob.messages.snapshot()[1].id, 4242u);
    // It returns false for a queue with no page served, and for a user who was never served one.
    EXPECT_FALSE(server.redeliverPage("bob", "other")) << "no page served for that queue";
    EXPECT_FALSE(server.redeliverPage("carol"));

    // Without a notice, the next unread request lists the queue.
    server.inject("bob", textTo(4243, "alice", "bob", "silent"), std::nullopt, false);
    // The item was injected without a notice, so bob only fetches it after his unread request
    // lists the queue.
    ASSERT_TRUE(bob.barrier());
    ASSERT_TRUE(bob.waitForMessages(3));
    EXPECT_EQ(bob.messages.snapshot()[2].id, 4243u);
}

TEST(LoopbackService, ConfirmedDeliveryServesAgainWhatAnEndedConnectionLeft) {
    LoopbackSyncServer server;
    server.setDelivery(Delivery::OnConfirm);
    server.setPageSize(2);
    // All three items are queued before bob connects, so his login's unread listing counts 3.
    for (std::uint64_t id : {1, 2, 3}) server.inject("bob", textTo(id, "alice", "bob", "m"));
    const pb::JID queue = kNames.user("bob");
    // Each continuation, as it arrives: what it confirms, still held.
    Recorder<std::string> continuations;
    // The hook runs before a continuation takes effect. heldBefore and queued(user) therefore
    // still include the items it is about to confirm.
    server.setContinuationHook([&](const std::string& user, const pb::JID& named, std::uint64_t key,
                                   const std::vector<pb::Meta>& heldBefore) {
        std::string text = user + " " + named.name() + " " + std::to_string(key) + ":";
        for (const auto& item : heldBefore) text += " " + std::to_string(item.id());
        continuations.push(text + " (" + std::to_string(server.queued(user)) + " queued)");
    });

    std::vector<std::uint64_t> ids;
    // page sends a queue request from key and checks the reply's next key and last flag. It leaves
    // the reply's item ids in ids.
    auto page = [&](RawUser& bob, std::uint64_t key, std::uint64_t nextKey, bool isLast) {
        bob.send(queueRequestOf(queue, key));
        const auto reply = bob.nextSync();
        EXPECT_EQ(reply.queue().name(), "bob");
        EXPECT_EQ(reply.next_key(), nextKey);
        EXPECT_EQ(reply.is_last(), isLast);
        ids.clear();
        for (const auto& m : reply.metas()) ids.push_back(m.id());
    };
    {
        RawUser bob(server, "bob");
        pb::CommUnreadDL unread;
        bob.untilUnread(&unread);
        ASSERT_EQ(unread.unread_size(), 1);
        EXPECT_EQ(unread.unread(0).queue().name(), "bob");
        EXPECT_EQ(unread.unread(0).n(), 3u);

        // From key 0 the first page holds 1 and 2. Its next key is 3, one past the last id served.
        page(bob, 0, 3, false);
        EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2}));
        page(bob, 0, 4, true);  // from the start again: only what is not in flight
        EXPECT_EQ(ids, (std::vector<std::uint64_t>{3}));
        // Key 3 confirms 1 and 2, which leaves only 3. Item 3 is still in flight, so the reply is
        // empty.
        page(bob, 3, 0, true);  // confirms 1 and 2
        EXPECT_TRUE(ids.empty());
        EXPECT_EQ(server.queued("bob"), 1u);
        EXPECT_EQ(continuations.snapshot(), std::vector<std::string>{"bob bob 3: 1 2 (3 queued)"});
    }
    // Bob's first connection ended with item 3 in flight. The server puts it back in his queue and
    // counts it as returned.
    ASSERT_TRUE(server.waitForCounters([](const SyncServerCounters& c) { return c.returned == 1; }));
    RawUser bob(server, "bob");
    page(bob, 0, 4, true);
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{3}));
    // Key 4 confirms item 3, emptying the queue. That brings delivered to all three items.
    page(bob, 4, 0, true);
    EXPECT_EQ(server.queued("bob"), 0u);
    EXPECT_EQ(server.counters().delivered, 3u);
    EXPECT_EQ(continuations.snapshot().back(), "bob bob 4: 3 (1 queued)");
    server.setContinuationHook(nullptr);
}

TEST(LoopbackService, DropsAtTheMomentsArmed) {
    // One row per drop point. The victim is the connection the drop is armed on, and the last
    // three fields are what the server holds afterwards.
    struct Case {
        const char* what;
        DropPoint point;
        std::string victim;
        std::size_t framesBeforeEnd;  // whole frames the victim reads before its stream ends
        bool partFrameLeft;           // the victim holds the start of a cut frame
        std::size_t queuedForBob;     // afterwards
        std::size_t unanswered;
        std::size_t returned;
    } cases[] = {
        {"mid-frame", DropPoint::MidFrame, "bob", 0, true, 1, 0, 0},
        {"before the acknowledgement", DropPoint::BeforeAck, "alice", 0, false, 0, 1, 0},
        {"after the acknowledgement", DropPoint::AfterAck, "alice", 1, false, 1, 0, 0},
        {"during a page", DropPoint::DuringPage, "bob", 0, true, 1, 0, 1},
    };
    // Each case runs on a fresh server, so every counter starts from zero.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackSyncServer server;
        RawUser alice(server, "alice");
        RawUser bob(server, "bob");
        server.armDrop(c.victim, c.point);
        // An armed drop fires once. The count goes from 1 to 0 when it does.
        EXPECT_EQ(server.armedDrops(c.victim), 1u);
        alice.send(itemFrameOf(textTo(1, "alice", "bob", "m")));
        // A page drop fires only while a page is being served. Bob must first read his notice and
        // then ask for the queue.
        if (c.point == DropPoint::DuringPage) {
            bob.next();  // the notice
            bob.send(queueRequestOf(kNames.user("bob")));
        }
        RawUser& victim = c.victim == "bob" ? bob : alice;
        SocketStatus end;
        const auto before = victim.untilEnd(&end);
        EXPECT_EQ(end.result, SocketResult::Closed);
        EXPECT_EQ(before.size(), c.framesBeforeEnd);
        // The only whole frame a victim may read before the end is alice's acknowledgement of item
        // 1. That happens in the after-the-acknowledgement case.
        for (const auto& f : before) EXPECT_EQ(bodyOf<pb::CommSyncDL>(f).meta_id(), 1u) << "the acknowledgement";
        EXPECT_EQ(victim.reader.next().has_value(), false);
        EXPECT_EQ(victim.reader.oversized(), false);
        // Bytes are left in the buffer only when the stream was cut inside a frame. That is the
        // notice in the mid-frame case, or the page during one.
        EXPECT_EQ(victim.reader.buffered() > 0, c.partFrameLeft);
        EXPECT_FALSE(server.isOnline(c.victim));
        EXPECT_EQ(server.queued("bob"), c.queuedForBob);
        const SyncServerCounters counters = server.counters();
        // drops is indexed by the DropPoint value. dropCount is expected to add them up to 1.
        EXPECT_EQ(counters.drops[static_cast<std::size_t>(c.point)], 1u);
        EXPECT_EQ(counters.dropCount(), 1u);
        EXPECT_EQ(server.armedDrops(c.victim), 0u);
        EXPECT_EQ(counters.returned, c.returned);
        EXPECT_EQ(counters.unanswered, c.unanswered);
    }
}

TEST_F(LoopbackTwoUsers, DroppedUsersCatchUpWithNothingLostOrDoubled) {
    // With OnConfirm delivery, a page cut before confirmation leaves its items queued. Bob can
    // therefore get them again after he logs back in.
    server.setDelivery(Delivery::OnConfirm);

    // bob's first page is cut: he hears nothing until he is back.
    server.armDrop("bob", DropPoint::DuringPage);
    // The drop cuts bob's page of "one", and he disconnects. "two" then arrives while he is
    // offline.
    alice.send(kNames.user("bob"), "one");
    ASSERT_TRUE(bob.waitForCount(ConnectionEvent::DisConnect, 1));
    alice.send(kNames.user("bob"), "two");
    ASSERT_TRUE(alice.waitForAcks(2));
    EXPECT_EQ(bob.messages.size(), 0u);
    ASSERT_TRUE(bob.login());
    // After his login, both items come through in order, and each is heard once.
    ASSERT_TRUE(bob.waitForMessages(2));
    EXPECT_EQ(texts(bob.messages.snapshot()), (std::vector<std::string>{"one", "two"}));

    // alice's acknowledgement is cut: she sends the item again after her
    // reconnect and gets the same server id; bob hears it once.
    server.armDrop("alice", DropPoint::MidFrame);
    // The mid-frame drop cuts alice's acknowledgement of "three". The item was routed before that,
    // so bob still hears it.
    const std::uint64_t id = alice.send(kNames.user("bob"), "three");
    ASSERT_TRUE(alice.waitForCount(ConnectionEvent::DisConnect, 1));
    ASSERT_TRUE(bob.waitForMessages(3));
    ASSERT_TRUE(alice.login());
    // The resend reuses the item's first meta id. The server treats it as a repeat and
    // acknowledges it under the first server id.
    alice.send(kNames.user("bob"), "three", pb::MessageBody::CHAT, id);
    ASSERT_TRUE(alice.waitForAcks(3));
    EXPECT_EQ(alice.acks.snapshot()[2].serverId, bob.messages.snapshot()[2].id);
    // The barrier comes before counting, and the count is still 3. So the repeat was not delivered
    // to bob a second time.
    ASSERT_TRUE(bob.barrier());
    EXPECT_EQ(bob.messages.size(), 3u);
    std::set<std::uint64_t> ids;
    for (const auto& m : bob.messages.snapshot()) ids.insert(m.id);
    EXPECT_EQ(ids.size(), 3u);
    const SyncServerCounters c = server.counters();
    EXPECT_EQ(c.repeats, 1u);
    EXPECT_EQ(c.routed, 3u);
    EXPECT_EQ(c.dropCount(), 2u);
}

}  // namespace
}  // namespace quorlin::test
