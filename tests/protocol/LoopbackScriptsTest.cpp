// The loopback sync server's scripted answers to group and contact requests,
// its auto-answer modes and the events it pushes on demand: the exact frames
// on a raw socket, and what the real protocol client makes of them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/LoopbackPeers.h"
#include "protocol/MUC.h"

namespace quorlin::test {
namespace {

// Builds a KICK body for g1 from alice, targeting bob, with a reason and the chatroom flag set.
// The tests reuse it and change the operation.
pb::MUCBody kickOfBob() {
    pb::MUCBody body;
    *body.mutable_muc_id() = kNames.group("g1");
    body.set_operation(pb::MUCBody::KICK);
    *body.mutable_from() = kNames.user("alice");
    *body.add_tos() = kNames.user("bob");
    body.set_reason("spam");
    body.set_is_chatroom(true);
    return body;
}

// "ack <code>[ <reason>]" ("-" without a status, "none" for a status without a
// code), or "result <operation> <status code or ->" for a pushed MUC item.
std::string describe(const pb::MSync& msync) {
    const auto sync = bodyOf<pb::CommSyncDL>(msync);
    if (sync.has_meta_id()) {
        if (!sync.has_status()) return "ack -";
        std::string out = "ack " + (sync.status().has_error_code() ? std::to_string(sync.status().error_code()) : "none");
        return sync.status().reason().empty() ? out : out + " " + sync.status().reason();
    }
    // A frame with no meta id and other than one item is described by its item count alone.
    if (sync.metas_size() != 1) return "page of " + std::to_string(sync.metas_size());
    pb::MUCBody body;
    // A payload that does not parse fails the test, but a description is still returned.
    EXPECT_TRUE(body.ParseFromString(sync.metas(0).payload()));
    return "result " + std::to_string(body.operation()) + " " +
           (body.has_status() ? std::to_string(body.status().error_code()) : "-");
}

std::vector<std::string> describeAll(const std::vector<pb::MSync>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(describe(f));
    return out;
}

// Gives a status with only a reason, which describe renders as "ack none odd".
pb::Status statusWithoutCode() {
    pb::Status out;
    out.set_reason("odd");
    return out;
}

// Each scripted case sets the answer for the next request only; without one, the server
// acknowledges with code 0. The frames show that KICK prints as operation 10.
TEST(LoopbackScripts, MucRequestsAreDecodedAndAnsweredByScript) {
    LoopbackSyncServer server;
    RawUser alice(server, "alice");
    struct Case {
        const char* what;
        std::optional<MucAnswer> answer;  // none: the default
        std::vector<std::string> frames;
    } cases[] = {
        {"default", std::nullopt, {"ack 0"}},
        {"silence", MucAnswer::silence(), {}},
        {"failing acknowledgement", MucAnswer::acknowledge(status(pb::Status::FAILURE, "muc_not_found")),
         {"ack 1 muc_not_found"}},
        {"acknowledgement without status", MucAnswer::acknowledge(std::nullopt), {"ack -"}},
        {"status without a code", MucAnswer::acknowledge(statusWithoutCode()), {"ack none odd"}},
        {"result with status", MucAnswer::resultOnly(mucStatus(pb::MUCBody_Status::PERMISSION_DENIED)),
         {"result 10 1"}},
        {"both", MucAnswer::both(), {"ack 0", "result 10 -"}},
        {"both failing", MucAnswer::both(mucStatus(pb::MUCBody_Status::NOT_FOUND), status(pb::Status::NOT_ALLOWED)),
         {"ack 7", "result 10 3"}},
    };
    // Request ids start at 101 because of the pre-increment. An acknowledgement must echo its
    // request's id, and a pushed result has no meta id, so it reads as 0.
    std::uint64_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.answer) server.mucAnswerNext(*c.answer);
        alice.send(mucRequestOf(++id, kickOfBob()));
        const auto frames = alice.untilUnread();
        EXPECT_EQ(describeAll(frames), c.frames);
        for (const auto& f : frames) {
            const auto sync = bodyOf<pb::CommSyncDL>(f);
            EXPECT_EQ(sync.meta_id(), sync.has_meta_id() ? id : 0u);
        }
    }

    // The request as recorded, every body field decoded.
    const auto requests = server.itemsOf("alice", pb::Meta::MUC);
    // Every request is recorded, including the silenced one, so there is one per case.
    ASSERT_EQ(requests.size(), std::size(cases));
    const ReceivedFrame& f = requests[0];
    ASSERT_TRUE(f.itemParsed);
    EXPECT_EQ(f.muc.muc_id().name(), "g1");
    EXPECT_EQ(f.muc.operation(), pb::MUCBody::KICK);
    ASSERT_EQ(f.muc.tos_size(), 1);
    EXPECT_EQ(f.muc.tos(0).name(), "bob");
    EXPECT_EQ(f.muc.reason(), "spam");
    EXPECT_TRUE(f.muc.is_chatroom());

    // A result: the request's body from the requester's login, on their own queue.
    server.mucAnswerNext(MucAnswer::resultOnly());
    // The result goes back on alice's own queue, without a resource, as a last page of one MUC
    // item. Its body copies the request, except that from names alice's login with resource "raw"
    // and no status is set.
    alice.send(mucRequestOf(++id, kickOfBob()));
    const auto frames = alice.untilUnread();
    ASSERT_EQ(frames.size(), 1u);
    const auto page = bodyOf<pb::CommSyncDL>(frames[0]);
    EXPECT_EQ(page.queue().name(), "alice");
    EXPECT_FALSE(page.queue().has_client_resource());
    EXPECT_TRUE(page.is_last());
    ASSERT_EQ(page.metas_size(), 1);
    EXPECT_EQ(page.metas(0).ns(), pb::Meta::MUC);
    EXPECT_NE(page.metas(0).id(), 0u);
    pb::MUCBody result;
    ASSERT_TRUE(result.ParseFromString(page.metas(0).payload()));
    EXPECT_EQ(result.from().name(), "alice");
    EXPECT_EQ(result.from().client_resource(), "raw");
    EXPECT_EQ(result.muc_id().name(), "g1");
    EXPECT_EQ(result.muc_id().domain(), kNames.groupDomain);
    EXPECT_EQ(result.operation(), pb::MUCBody::KICK);
    EXPECT_TRUE(result.is_chatroom());
    EXPECT_FALSE(result.has_status());
}

// Auto-answer acknowledges every operation with code 0. Operations that confirmedByResult picks
// also get a result. The answer set for BLOCK overrides auto-answer and silences it.
TEST(LoopbackScripts, MucAutoAnswerConfirmsEachRequestByItsOwnPath) {
    LoopbackSyncServer server;
    server.setMucAutoAnswer(true);
    server.setMucAnswer(pb::MUCBody::BLOCK, MucAnswer::silence());  // an operation's answer wins
    RawUser alice(server, "alice");
    // Every integer from CREATE to UNBLOCK is sent as an operation in turn.
    for (int op = pb::MUCBody::CREATE; op <= pb::MUCBody::UNBLOCK; ++op) {
        SCOPED_TRACE(op);
        pb::MUCBody body = kickOfBob();
        body.set_operation(static_cast<pb::MUCBody::Operation>(op));
        // The request id is op plus 1, so it is never 0.
        alice.send(mucRequestOf(static_cast<std::uint64_t>(op) + 1, body));
        std::vector<std::string> expected{"ack 0"};
        if (confirmedByResult(op)) expected.push_back("result " + std::to_string(op) + " -");
        if (op == pb::MUCBody::BLOCK) expected.clear();
        // The blacklist comes with a result, as the client's MUC waits for.
        if (op == pb::MUCBody::GET_BLACKLIST) {
            EXPECT_EQ(expected.size(), 2u);
        }
        EXPECT_EQ(describeAll(alice.untilUnread()), expected);
    }
    // The CREATE named the members: the requester and its tos.
    EXPECT_EQ(server.groupMembers("g1"), (std::vector<std::string>{"alice", "bob"}));
    // The CREATE pass of the loop set g1's members to alice and bob. Clearing the per-operation
    // answers leaves auto-answer alone, so KICK still gets only "ack 0".
    server.clearMucAnswers();
    alice.send(mucRequestOf(99, kickOfBob()));
    EXPECT_EQ(describeAll(alice.untilUnread()), std::vector<std::string>{"ack 0"});
}

// The reports a MUC made to its owner, as "ack|result <operation> <success>".
struct Owner : protocol::MUCOperationHandler {
    // Each report records the operation number and whether it succeeded, in the order the MUC
    // calls its owner.
    void handleOperationAck(protocol::MUC*, int operation, bool success, const protocol::SyncDL&) override {
        reports.push("ack " + std::to_string(operation) + " " + std::to_string(success));
    }
    bool handleOperationResult(protocol::MUC*, int operation, bool success, protocol::MUCBody*) override {
        reports.push("result " + std::to_string(operation) + " " + std::to_string(success));
        return true;
    }
    Recorder<std::string> reports;
};

TEST_F(LoopbackTwoUsers, MucAnswersAndPushedEventsReachTheClient) {
    server.setMucAutoAnswer(true);
    Owner owner;
    protocol::MUC group(&alice.client, protocol::JID(kNames.group("g1")), protocol::JID(kNames.group("")), &owner);
    const protocol::JID me(kNames.user("alice"));
    const std::vector<protocol::JID> bobOnly{protocol::JID(kNames.user("bob"))};

    // The client sends on the caller's thread: answers set up front.
    server.setMucAnswer(pb::MUCBody::JOIN, MucAnswer::resultOnly(mucStatus(pb::MUCBody_Status::PERMISSION_DENIED)));
    // The expected reports follow from these answers. CREATE is confirmed by a result, KICK by an
    // acknowledgement, JOIN by a denied result, and LEAVE by a failing acknowledgement.
    server.setMucAnswer(pb::MUCBody::LEAVE, MucAnswer::acknowledge(status(pb::Status::FAILURE, "muc_not_found")));
    group.create(me, nullptr, &bobOnly, std::string());
    group.kick(me, &bobOnly);
    group.join(me);
    group.leave(me);
    ASSERT_TRUE(owner.reports.waitFor(4));
    EXPECT_EQ(owner.reports.snapshot(),
              (std::vector<std::string>{"result 0 1", "ack 10 1", "result 2 0", "ack 3 0"}));
    EXPECT_EQ(alice.muc.size(), 0u) << "every result went to its MUC";

    MucEvent kick;
    kick.group = "r1";
    kick.operation = pb::MUCBody::KICK;
    kick.from = "alice";
    kick.targets = {"bob"};
    kick.reason = "bye";
    kick.chatroom = true;
    // The server builds a MUC item from the event's fields and pushes it to bob. For a user who is
    // not online it returns false.
    ASSERT_TRUE(server.pushMucEvent("bob", kick));
    EXPECT_FALSE(server.pushMucEvent("carol", kick)) << "not online";
    ASSERT_TRUE(bob.muc.waitFor(1));
    const pb::MUCBody heard = bob.muc.snapshot()[0];
    EXPECT_EQ(heard.muc_id().name(), "r1");
    EXPECT_EQ(heard.operation(), pb::MUCBody::KICK);
    EXPECT_EQ(heard.from().name(), "alice");
    ASSERT_EQ(heard.tos_size(), 1);
    EXPECT_EQ(heard.tos(0).name(), "bob");
    EXPECT_EQ(heard.reason(), "bye");
    EXPECT_TRUE(heard.is_chatroom());
}

TEST(LoopbackScripts, RosterRequestsAnsweredByAutoAnswerScriptAndPushes) {
    LoopbackSyncServer server;
    server.setRosterAutoAnswer(true);
    Peer alice(server, "alice");
    ASSERT_TRUE(alice.login());
    // Targets as the contact manager names them: our application key, no domain.
    const std::vector<protocol::JID> bob{protocol::JID("bob", kNames.appKey, "", "")};
    // Each operation is also passed as its request's context. The contexts read back in the order
    // sent are the operation values 2, 5, 3, 4, 6 and 7.
    const pb::RosterBody::Operation operations[] = {pb::RosterBody::ADD,    pb::RosterBody::DECLINE,
                                                    pb::RosterBody::REMOVE, pb::RosterBody::ACCEPT,
                                                    pb::RosterBody::BAN,    pb::RosterBody::ALLOW};
    for (auto op : operations) alice.client.sendRoster(bob, op, "hi", &alice, op, false, true);
    ASSERT_TRUE(alice.waitForAcks(6));
    ASSERT_TRUE(alice.barrier());
    std::vector<int> contexts;
    for (const auto& a : alice.acks.snapshot()) {
        contexts.push_back(a.context);
        EXPECT_EQ(a.code, 0);
    }
    EXPECT_EQ(contexts, (std::vector<int>{2, 5, 3, 4, 6, 7}));
    std::vector<std::string> events;
    for (const auto& e : alice.roster.snapshot())
        events.push_back(std::to_string(e.operation) + " " + e.from + " " + e.version);
    // Under auto-answer only REMOVE, ACCEPT, BAN and ALLOW come back as roster events. They carry
    // versions v1 to v4 in the order sent.
    EXPECT_EQ(events, (std::vector<std::string>{"3 bob v1", "4 bob v2", "6 bob v3", "7 bob v4"}));

    const auto uplinks = server.itemsOf("alice", pb::Meta::ROSTER);
    ASSERT_EQ(uplinks.size(), 6u);
    ASSERT_TRUE(uplinks[0].itemParsed);
    EXPECT_EQ(uplinks[0].roster.operation(), pb::RosterBody::ADD);
    EXPECT_EQ(uplinks[0].roster.reason(), "hi");
    ASSERT_EQ(uplinks[0].roster.tos_size(), 1);
    EXPECT_EQ(uplinks[0].roster.tos(0).name(), "bob");

    // Scripts: an event alone, silence, a failing acknowledgement.
    server.setRosterAnswer(pb::RosterBody::ADD, RosterAnswer::eventOnly("v9"));
    // ADD now answers with its event alone, REMOVE with nothing, and ACCEPT with a failure. Only
    // one acknowledgement is added, bringing the total from 6 to 7.
    server.setRosterAnswer(pb::RosterBody::REMOVE, RosterAnswer::silence());
    server.setRosterAnswer(pb::RosterBody::ACCEPT, RosterAnswer::acknowledge(status(pb::Status::FAILURE, "full")));
    alice.client.sendRoster(bob, pb::RosterBody::ADD, "", &alice, 2, false, true);
    alice.client.sendRoster(bob, pb::RosterBody::REMOVE, "", &alice, 3, false, true);
    alice.client.sendRoster(bob, pb::RosterBody::ACCEPT, "", &alice, 4, false, true);
    ASSERT_TRUE(alice.barrier());
    EXPECT_EQ(alice.acks.size(), 7u);
    const HeardAck failing = alice.acks.snapshot()[6];
    EXPECT_EQ(failing.context, 4);
    EXPECT_EQ(failing.code, pb::Status::FAILURE);
    EXPECT_EQ(failing.reason, "full");
    // Pushed on demand: from anyone, with any version (empty too).
    RosterEvent agreed;
    // A pushed event needs no request behind it. Here it is from carol with an empty version, and
    // it becomes the sixth roster event after ADD's v9.
    agreed.operation = pb::RosterBody::REMOTE_ACCEPT;
    agreed.from = "carol";
    agreed.version = "";
    ASSERT_TRUE(server.pushRosterEvent("alice", agreed));
    ASSERT_TRUE(alice.roster.waitFor(6));
    const auto roster = alice.roster.snapshot();
    ASSERT_EQ(roster.size(), 6u);
    EXPECT_EQ(roster[4].operation, pb::RosterBody::ADD);
    EXPECT_EQ(roster[4].version, "v9");
    EXPECT_EQ(roster[5].operation, pb::RosterBody::REMOTE_ACCEPT);
    EXPECT_EQ(roster[5].from, "carol");
    EXPECT_EQ(roster[5].version, "");
}

}  // namespace
}  // namespace quorlin::test
