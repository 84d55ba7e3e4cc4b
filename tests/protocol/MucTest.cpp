// Group and chat-room sessions: the requests on the wire, what their
// acknowledgements and pushed results report, and how MUCs, the client's
// registry and the client's lifetime meet.
#include "protocol/MUC.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/SyncSession.h"
#include "protocol/ChatClient.h"

namespace quorlin::protocol {
namespace {

using test::ConnectionEvent;
using test::groupJid;
using test::mucMeta;
using test::ReceivedFrame;
using test::userJid;
using test::wireJid;
using Reply = test::LoopbackSyncServer::Reply;

// The group service used as the MUC's service in every test.
const JID kService = test::groupService();

// One report a MUC made to its owner.
struct Report {
    // Ack comes from handleOperationAck and Result from handleOperationResult. operator== compares
    // all three fields, so vectors of reports compare in order.
    enum Kind { Ack, Result } kind;
    int operation;
    bool success;
    bool operator==(const Report& o) const {
        return kind == o.kind && operation == o.operation && success == o.success;
    }
};

// Lets gtest print the reports when two vectors differ.
std::ostream& operator<<(std::ostream& out, const Report& r) {
    return out << (r.kind == Report::Ack ? "ack(" : "result(") << r.operation << ", " << r.success << ")";
}

// Records every report; answers results with `consume`, and runs `then`
// after each report (a test may destroy the MUC there).
struct Owner : MUCOperationHandler {
    std::vector<Report> reports;
    bool consume = true;
    std::function<void(MUC*)> then;

    // then runs after the report is stored, so a test that deletes the MUC there has already
    // captured the report.
    void handleOperationAck(MUC* muc, int operation, bool success, const SyncDL&) override {
        reports.push_back({Report::Ack, operation, success});
        if (then) then(muc);
    }
    bool handleOperationResult(MUC* muc, int operation, bool success, MUCBody*) override {
        reports.push_back({Report::Result, operation, success});
        if (then) then(muc);
        // The return value tells the client whether the result was consumed; false sends it on to
        // the event handlers as well.
        return consume;
    }
};

// The group events the client passed on, as "group:operation:from".
struct Events : MucEventHandler {
    std::vector<std::string> heard;
    void handleMucEvent(MUCBody* body) override {
        // The operation is written as its enum number, so expected strings such as g1:2:bob carry
        // raw values.
        heard.push_back(body->mucId().name() + ":" + std::to_string(body->operation()) + ":" + body->from().name());
    }
};

// An acknowledgement of item 42: no status, a status without a code (-1), or
// a status with code.
std::string ackBytes(std::optional<int> code) {
    // The item is always 42. The three shapes let the tests tell a missing status from a status
    // that has no error code.
    pb::CommSyncDL ack;
    ack.set_meta_id(42);
    if (code) {
        // mutable_status alone creates an empty status, which is how -1 yields a status without a
        // code.
        ack.mutable_status();
        if (*code >= 0) ack.mutable_status()->set_error_code(static_cast<pb::Status::ErrorCode>(*code));
    }
    return ack.SerializeAsString();
}

// ---- Without a connection

TEST(MucReportTest, AcknowledgementsReportFailuresAlwaysAndSuccessOnlyForAckOperations) {
    // Set below -1 so that both markers stay apart from real error codes.
    constexpr int kNoStatus = -2;  // no status at all; -1: a status without a code
    // KICK and UNBLOCK succeed by acknowledgement, so even a clean ack reports success. JOIN and
    // CREATE report only a failure, where a status without a code counts as failure and code 0
    // does not. An event number or a negative context reports nothing.
    struct Case {
        const char* what;
        int context;
        int status;
        std::vector<Report> reports;
    } cases[] = {
        {"KICK without status", pb::MUCBody::KICK, kNoStatus, {{Report::Ack, pb::MUCBody::KICK, true}}},
        {"KICK with code 0", pb::MUCBody::KICK, 0, {{Report::Ack, pb::MUCBody::KICK, true}}},
        {"JOIN clean", pb::MUCBody::JOIN, kNoStatus, {}},
        {"JOIN with code 0", pb::MUCBody::JOIN, 0, {}},
        {"JOIN with a status without code", pb::MUCBody::JOIN, -1, {{Report::Ack, pb::MUCBody::JOIN, false}}},
        {"CREATE refused", pb::MUCBody::CREATE, pb::Status::NOT_ALLOWED, {{Report::Ack, pb::MUCBody::CREATE, false}}},
        {"UNBLOCK refused", pb::MUCBody::UNBLOCK, pb::Status::FAILURE, {{Report::Ack, pb::MUCBody::UNBLOCK, false}}},
        {"an event's number", pb::MUCBody::PRESENCE, pb::Status::FAILURE, {}},
        {"a negative context", -1, pb::Status::FAILURE, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Owner owner;
        // No client is needed, because handleTrack here reports to the owner without sending
        // anything.
        MUC muc(nullptr, groupJid("g1"), kService, &owner);
        muc.handleTrack(SyncDL(ackBytes(c.status == kNoStatus ? std::nullopt : std::optional<int>(c.status))),
                        c.context);
        EXPECT_EQ(owner.reports, c.reports);
    }
}

TEST(MucReportTest, ResultsReportTheirOutcomeAndTrackJoining) {
    struct Step {
        const char* what;
        pb::MUCBody::Operation operation;
        std::optional<int> status;  // -1: a status without a code
        bool clearHandler;
        bool answer;
        std::vector<Report> reports;
        bool joined;
    } steps[] = {
        {"JOIN", pb::MUCBody::JOIN, std::nullopt, false, true, {{Report::Result, pb::MUCBody::JOIN, true}}, true},
        {"a failing LEAVE still leaves", pb::MUCBody::LEAVE, pb::MUCBody_Status::PERMISSION_DENIED, false, true,
         {{Report::Result, pb::MUCBody::LEAVE, false}}, false},
        {"JOIN with code 0", pb::MUCBody::JOIN, 0, false, true, {{Report::Result, pb::MUCBody::JOIN, true}}, true},
        {"UPDATE with a status without code", pb::MUCBody::UPDATE, -1, false, true,
         {{Report::Result, pb::MUCBody::UPDATE, false}}, true},
        {"PRESENCE is an event", pb::MUCBody::PRESENCE, std::nullopt, false, false, {}, true},
        {"without a handler", pb::MUCBody::LEAVE, std::nullopt, true, false, {}, false},
    };
    // One MUC runs through every step in order, so each joined value builds on the steps before
    // it: JOIN sets it, LEAVE clears it even when the LEAVE fails, and UPDATE and PRESENCE leave
    // it alone.
    Owner owner;
    MUC muc(nullptr, groupJid("g1"), kService, &owner);
    EXPECT_FALSE(muc.joined());
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        owner.reports.clear();
        // Once the handler is cleared, handleResult returns false even for the LEAVE, but joined
        // still drops.
        if (s.clearHandler) muc.clearOperationHandler();
        pb::MUCBody wire;
        wire.set_operation(s.operation);
        if (s.status) {
            wire.mutable_status();
            if (*s.status >= 0)
                wire.mutable_status()->set_error_code(static_cast<pb::MUCBody_Status::ErrorCode>(*s.status));
        }
        MUCBody body(wire);
        // handleResult returns whether the owner took the result; an event such as PRESENCE gives
        // false.
        EXPECT_EQ(muc.handleResult(body), s.answer);
        EXPECT_EQ(owner.reports, s.reports);
        EXPECT_EQ(muc.joined(), s.joined);
    }
    MUCBody noOperation;
    // A body with no operation set is not handled.
    EXPECT_FALSE(muc.handleResult(noOperation));
}

// ---- Against the loopback server

class MucTest : public ::testing::Test, public test::SyncSession {
protected:
    // Registers the event handler, then logs in; a failed login ends the test here.
    void SetUp() override {
        client.addMucEventHandler(&events);
        ASSERT_TRUE(login());
    }

    // Handles every answer to what was sent so far.
    bool settle() {
        // The pong for this ping is counted against the pongs seen so far, so pumping until one
        // more arrives means every earlier answer has been handled.
        const std::size_t pongs = count(ConnectionEvent::Pong);
        client.sendPing();
        return pumpUntil(ConnectionEvent::Pong, pongs + 1);
    }

    // The item frames the server received, in order.
    std::vector<pb::Meta> items() {
        std::vector<pb::Meta> out;
        for (const ReceivedFrame& f : received())
            if (f.isItem()) out.push_back(f.sync.meta());
        return out;
    }

    Events events;
    Owner owner;
};

TEST_F(MucTest, EveryRequestPutsItsBodyOnTheWireToTheService) {
    const JID me = userJid("alice");
    const JID bob = userJid("bob");
    const std::vector<JID> members{userJid("bob"), userJid("carol")};
    MUCBody::Setting setting;
    setting.setName("Team");
    setting.setDesc("Our team");
    setting.setMucType(pb::MUCBody_Setting::PUBLIC_OPEN);
    setting.setMaxUsers(200);
    setting.setOwner("alice");
    // All 17 requests go through one MUC. reportedByAck marks the operations whose clean
    // acknowledgement is reported as success.
    MUC muc(&client, groupJid("g1"), kService, &owner);

    struct Case {
        pb::MUCBody::Operation operation;
        std::function<void()> send;
        std::vector<std::string> tos;
        std::string reason;
        bool setting;
        bool reportedByAck;
    } cases[] = {
        {pb::MUCBody::CREATE, [&] { muc.create(me, &setting, &members, "welcome"); }, {"bob", "carol"}, "welcome",
         true, false},
        {pb::MUCBody::DESTROY, [&] { muc.destroy(me); }, {}, "", false, false},
        {pb::MUCBody::JOIN, [&] { muc.join(me); }, {}, "", false, false},
        {pb::MUCBody::LEAVE, [&] { muc.leave(me); }, {}, "", false, false},
        {pb::MUCBody::APPLY, [&] { muc.apply(me, bob, "let me in"); }, {"bob"}, "let me in", false, true},
        {pb::MUCBody::APPLY_ACCEPT, [&] { muc.applyAccept(me, bob); }, {"bob"}, "", false, true},
        {pb::MUCBody::APPLY_DECLINE, [&] { muc.applyDecline(me, bob, ""); }, {"bob"}, "", false, true},
        {pb::MUCBody::INVITE, [&] { muc.invite(me, &members, "join us"); }, {"bob", "carol"}, "join us", false,
         true},
        {pb::MUCBody::INVITE_ACCEPT, [&] { muc.inviteAccept(me, bob); }, {"bob"}, "", false, true},
        {pb::MUCBody::INVITE_DECLINE, [&] { muc.inviteDecline(me, bob, "busy"); }, {"bob"}, "busy", false, true},
        {pb::MUCBody::KICK, [&] { muc.kick(me, &members); }, {"bob", "carol"}, "", false, true},
        {pb::MUCBody::GET_BLACKLIST, [&] { muc.getBlacklist(me); }, {}, "", false, false},
        {pb::MUCBody::BAN, [&] { muc.ban(me, &members); }, {"bob", "carol"}, "", false, true},
        {pb::MUCBody::ALLOW, [&] { muc.allow(me, &members); }, {"bob", "carol"}, "", false, true},
        {pb::MUCBody::UPDATE, [&] { muc.update(me, &setting); }, {}, "", true, false},
        {pb::MUCBody::BLOCK, [&] { muc.block(me); }, {}, "", false, true},
        {pb::MUCBody::UNBLOCK, [&] { muc.unblock(me); }, {}, "", false, true},
    };
    ASSERT_EQ(std::size(cases), 17u);
    std::vector<Report> expected;
    for (const Case& c : cases) {
        // Requests go out back to back without waiting, and the expected reports follow the send
        // order.
        c.send();
        if (c.reportedByAck) expected.push_back({Report::Ack, c.operation, true});
    }
    ASSERT_TRUE(settle());  // the server acknowledged every request at once

    const std::vector<pb::Meta> sent = items();
    ASSERT_EQ(sent.size(), std::size(cases));
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("operation " + std::to_string(c.operation));
        EXPECT_EQ(sent[i].ns(), pb::Meta::MUC);
        // The Meta is addressed to the service domain with no name; the group itself goes in the
        // body's muc_id.
        EXPECT_FALSE(sent[i].to().has_name());
        EXPECT_EQ(sent[i].to().domain(), test::kGroupDomain);
        pb::MUCBody body;
        ASSERT_TRUE(body.ParseFromString(sent[i].payload()));
        EXPECT_EQ(body.muc_id().name(), "g1");
        EXPECT_EQ(body.muc_id().domain(), test::kGroupDomain);
        EXPECT_EQ(body.operation(), c.operation);
        EXPECT_EQ(body.from().name(), "alice");
        std::vector<std::string> tos;
        for (const auto& to : body.tos()) tos.push_back(to.name());
        EXPECT_EQ(tos, c.tos);
        // An empty reason stays off the wire, as with applyDecline.
        EXPECT_EQ(body.has_reason(), !c.reason.empty());
        EXPECT_EQ(body.reason(), c.reason);
        EXPECT_EQ(body.has_setting(), c.setting);
        if (c.setting) {
            EXPECT_EQ(body.setting().name(), "Team");
            EXPECT_EQ(body.setting().desc(), "Our team");
            EXPECT_EQ(body.setting().muc_type(), pb::MUCBody_Setting::PUBLIC_OPEN);
            EXPECT_EQ(body.setting().max_users(), 200);
            EXPECT_EQ(body.setting().owner(), "alice");
        }
        // No request sets is_chatroom or a status.
        EXPECT_FALSE(body.has_is_chatroom());
        EXPECT_FALSE(body.has_status());
    }
    // Each request was tracked with its operation; clean acks report only
    // the operations that succeed by acknowledgement.
    EXPECT_EQ(owner.reports, expected);
}

TEST_F(MucTest, OwnResultsGoToTheirMucAndEverythingElseToTheEventHandlers) {
    MUC muc(&client, groupJid("g1"), kService, &owner);
    // Of the five items, only the g1 results sent by alice reach the MUC: the JOIN and the failing
    // UPDATE. Bob's JOIN, the g2 LEAVE and the PRESENCE event go to the event handler.
    ASSERT_TRUE(deliver(test::syncPage(wireJid("alice"),
                                       {mucMeta("g1", pb::MUCBody::JOIN, "alice"),
                                        mucMeta("g1", pb::MUCBody::JOIN, "bob"),
                                        mucMeta("g2", pb::MUCBody::LEAVE, "alice"),
                                        mucMeta("g1", pb::MUCBody::PRESENCE, "alice"),
                                        mucMeta("g1", pb::MUCBody::UPDATE, "alice", pb::MUCBody_Status::NOT_FOUND)},
                                       0, true)));
    EXPECT_EQ(owner.reports, (std::vector<Report>{{Report::Result, pb::MUCBody::JOIN, true},
                                                  {Report::Result, pb::MUCBody::UPDATE, false}}));
    EXPECT_TRUE(muc.joined());
    EXPECT_EQ(events.heard, (std::vector<std::string>{"g1:2:bob", "g2:3:alice", "g1:17:alice"}));
    // Each of the two consumed results logs one completion line.
    EXPECT_EQ(log.find("ChatClient::notifyMucEvent complete: operation result").size(), 2u);

    // A result its owner does not consume is an event after all.
    owner.consume = false;
    // The LEAVE still clears joined even though the owner declines the result.
    ASSERT_TRUE(deliver(test::syncPage(wireJid("alice"), {mucMeta("g1", pb::MUCBody::LEAVE, "alice")}, 0, true)));
    EXPECT_FALSE(muc.joined());
    EXPECT_EQ(events.heard.back(), "g1:3:alice");
}

TEST_F(MucTest, DestroyedMucHearsNothingMore) {
    // Item and queue-request answers are held back, so the kick's ack and the page can be
    // delivered by hand after the MUC is gone.
    server.setResponder([](const ReceivedFrame& f) -> Reply {
        if (f.isItem() || f.isQueueRequest()) return Reply(std::vector<std::string>{});
        return std::nullopt;
    });
    auto muc = std::make_unique<MUC>(&client, groupJid("g1"), kService, &owner);
    muc->kick(userJid("alice"), nullptr);
    const std::vector<pb::Meta> sent = items();
    ASSERT_EQ(sent.size(), 1u);
    // Once the MUC is destroyed, neither the failing ack nor the JOIN result reaches its owner,
    // and the JOIN goes to the event handlers instead.
    muc.reset();
    ASSERT_TRUE(deliver(test::itemAck(sent[0].id(), 9, pb::Status::FAILURE) +
                        test::syncPage(wireJid("alice"), {mucMeta("g1", pb::MUCBody::JOIN, "alice")}, 0, true)));
    EXPECT_TRUE(owner.reports.empty());
    EXPECT_EQ(events.heard, std::vector<std::string>{"g1:2:alice"});
}

TEST_F(MucTest, MucMayDestroyItselfInsideItsOwnCallback) {
    // kick is reported on its ack, which the server sends during settle, so that case pushes
    // nothing. The result case sends nothing and pushes a JOIN result.
    struct Case {
        const char* what;
        std::function<void(MUC&)> request;
        std::function<std::string()> push;
    } cases[] = {
        {"acknowledgement", [](MUC& m) { m.kick(userJid("alice"), nullptr); }, [] { return std::string(); }},
        {"result", [](MUC&) {},
         [] { return test::syncPage(wireJid("alice"), {mucMeta("g1", pb::MUCBody::JOIN, "alice")}, 0, true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Owner deleting;
        // The callback deletes the very MUC it is reporting for.
        deleting.then = [](MUC* muc) { delete muc; };
        auto* muc = new MUC(&client, groupJid("g1"), kService, &deleting);
        c.request(*muc);
        ASSERT_TRUE(settle());
        ASSERT_TRUE(deliver(c.push()));
        // Exactly one report, so the deleted MUC was not called again.
        ASSERT_EQ(deleting.reports.size(), 1u);
        // The client goes on without it: the next result for the group is an event.
        events.heard.clear();
        ASSERT_TRUE(
            deliver(test::syncPage(wireJid("alice"), {mucMeta("g1", pb::MUCBody::LEAVE, "alice")}, 0, true)));
        EXPECT_EQ(events.heard, std::vector<std::string>{"g1:3:alice"});
    }
}

// Two MUCs for g1 in creation order. Destroying the older one must leave the newer one filed,
// which the JOIN reaching owner and not older shows.
TEST_F(MucTest, OlderMucOfTheSameGroupLeavesTheNewerOneFiled) {
    Owner older;
    auto first = std::make_unique<MUC>(&client, groupJid("g1"), kService, &older);
    MUC second(&client, groupJid("g1"), kService, &owner);
    first.reset();
    ASSERT_TRUE(deliver(test::syncPage(wireJid("alice"), {mucMeta("g1", pb::MUCBody::JOIN, "alice")}, 0, true)));
    EXPECT_EQ(owner.reports, (std::vector<Report>{{Report::Result, pb::MUCBody::JOIN, true}}));
    EXPECT_TRUE(older.reports.empty());
    EXPECT_TRUE(events.heard.empty());
}

// Destroying the client detaches every MUC, including the two for the same group, so client()
// turns null and requests have nothing to go through.
TEST(MucLifetimeTest, MucsOutliveTheirClient) {
    Owner owner;
    auto client = std::make_unique<ChatClient>();
    auto replaced = std::make_unique<MUC>(client.get(), groupJid("g1"), kService, &owner);
    auto filed = std::make_unique<MUC>(client.get(), groupJid("g1"), kService, &owner);
    MUC other(client.get(), groupJid("g2"), kService, &owner);
    EXPECT_EQ(filed->client(), client.get());
    client.reset();
    for (MUC* muc : {replaced.get(), filed.get(), &other}) {
        EXPECT_EQ(muc->client(), nullptr);
        muc->join(userJid("alice"));  // nothing to send through
    }
    replaced.reset();
    filed.reset();
    EXPECT_TRUE(owner.reports.empty());
}

// A request under way while its client is destroyed on another thread holds
// the client until the request has gone: the destructor waits for it. A log
// handler holds the request inside its send until the destructor has begun
// (a request that let go of the client early would then touch it freed).
TEST(MucLifetimeTest, RequestUnderWayHoldsTheClientWhileItIsDestroyed) {
    // The gate keys on the client's own log lines: it stops the requester on its SEND line until
    // released, and signals once the destructor logs its name.
    struct Gate : LogHandler {
        test::Signal inRequest;
        test::Signal destroying;
        test::Signal release;
        void handleLog(int, int, const std::string& text) override {
            if (text.rfind("SEND:", 0) == 0) {
                inRequest.notify();
                release.wait();
            } else if (text == "ChatClient::~ChatClient()") {
                destroying.notify();
            }
        }
    } gate;
    Owner owner;
    auto client = std::make_unique<ChatClient>();
    // The gate is registered on the client's log sink at debug level, so the SEND and destructor
    // lines reach it.
    client->logSink().registerLogHandler(LOG_DEBUG, 0xFFFFFF, &gate);
    MUC muc(client.get(), groupJid("g1"), kService, &owner);
    std::thread requester([&] { muc.join(userJid("alice")); });
    EXPECT_TRUE(gate.inRequest.wait());
    // The client is destroyed on a second thread while the requester is still stopped inside its
    // send.
    std::thread destroyer([&] { client.reset(); });
    EXPECT_TRUE(gate.destroying.wait());
    // Released only after the destructor has begun, which must then wait for the request to
    // finish.
    gate.release.notify();
    requester.join();
    destroyer.join();
    // After both threads finish, the MUC is detached.
    EXPECT_EQ(muc.client(), nullptr);
    muc.join(userJid("alice"));  // detached: nothing to send through
    EXPECT_TRUE(owner.reports.empty());
}

// A MUC destroyed on another thread while its client goes: one of the two
// waits for the other, and neither touches what the other freed.
TEST(MucLifetimeTest, MucsAndTheirClientMayGoAtOnceOnTwoThreads) {
    // Repeated rounds let the two destructions interleave in different orders.
    for (int round = 0; round < 20; ++round) {
        auto client = std::make_unique<ChatClient>();
        std::vector<std::unique_ptr<MUC>> mucs;
        // Eight MUCs over four groups, two per group, with no owner.
        for (int i = 0; i < 8; ++i)
            mucs.push_back(std::make_unique<MUC>(client.get(), groupJid("g" + std::to_string(i % 4)), kService,
                                                 nullptr));
        test::Signal go;
        std::thread destroyer([&] {
            go.wait();
            mucs.clear();
        });
        // The signal frees the destroyer just as this thread starts destroying the client, so the
        // MUC destructors and the client destructor overlap.
        go.notify();
        client.reset();
        destroyer.join();
    }
}

} // namespace
} // namespace quorlin::protocol
