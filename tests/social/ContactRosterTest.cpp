#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ContactTestSupport.h"
#include "fixtures/ConversationBuilder.h"
#include "store/TQConversationRecord.h"

namespace quorlin::test {
namespace {

using RosterOp = pb::RosterBody::Operation;

// One change as the application asks for it; its error as returned.
struct Change {
    const char* name;
    RosterOp op;
    std::function<void(TQContactManager&, TQError&)> run;
    Names targets;
    std::string reason;
    bool biDirection;
};

const std::vector<Change>& allChanges() {
    static const std::vector<Change> changes = {
        {"invite", pb::RosterBody::ADD, [](TQContactManager& m, TQError& e) { m.inviteContact("bob", "hi bob", e); },
         {"bob"}, "hi bob", false},
        {"delete", pb::RosterBody::REMOVE, [](TQContactManager& m, TQError& e) { m.deleteContact("carol", e); },
         {"carol"}, "", false},
        {"accept", pb::RosterBody::ACCEPT, [](TQContactManager& m, TQError& e) { m.acceptInvitation("dave", e); },
         {"dave"}, "", false},
        {"decline", pb::RosterBody::DECLINE, [](TQContactManager& m, TQError& e) { m.declineInvitation("erin", e); },
         {"erin"}, "", false},
        {"save blacklist", pb::RosterBody::BAN,
         [](TQContactManager& m, TQError& e) { m.saveBlackList({"m1", "", "m2"}, e); }, {"m1", "", "m2"}, "", false},
        {"unblock", pb::RosterBody::ALLOW, [](TQContactManager& m, TQError& e) { m.removeFromBlackList("trent", e); },
         {"trent"}, "", false},
        {"block both ways", pb::RosterBody::BAN,
         [](TQContactManager& m, TQError& e) { m.addToBlackList("mallory", true, e); }, {"mallory"}, "", true},
    };
    return changes;
}

class ContactRosterTest : public ContactTest {
protected:
    void SetUp() override {
        ContactTest::SetUp();
        loginAlice();
    }

    // Runs the change on a thread of its own; its error code when done.
    std::future<int> start(const std::function<void(TQContactManager&, TQError&)>& run) {
        return std::async(std::launch::async, [this, run] {
            TQError error;
            run(*contacts, error);
            return error.mErrorCode;
        });
    }
    std::vector<ReceivedFrame> rosterRequests() { return sync().itemsOf("alice", pb::Meta::ROSTER); }
    std::optional<ReceivedFrame> waitForRequest(RosterOp op, const std::string& target) {
        return sync().waitForFrameOf("alice", [&](const ReceivedFrame& f) {
            return f.isRoster() && f.roster.operation() == op && f.roster.tos_size() > 0 &&
                   f.roster.tos(0).name() == target;
        });
    }
    // Every request sent before has reached the server: one more, answered
    // at once, comes after them on the same connection.
    void barrier() {
        sync().rosterAnswerNext(RosterAnswer::acknowledge());
        TQError error;
        contacts->declineInvitation("barrier", error);
        ASSERT_EQ(error.mErrorCode, 0);
    }
    static RosterEvent event(RosterOp op, const std::string& from) {
        RosterEvent made;
        made.operation = op;
        made.from = from;
        return made;
    }
    void push(RosterOp op, const std::string& from, const std::optional<std::string>& version = std::nullopt,
              const std::string& reason = "") {
        RosterEvent made = event(op, from);
        made.version = version;
        made.reason = reason;
        ASSERT_TRUE(sync().pushRosterEvent("alice", made));
    }
    // Every event pushed before has been applied.
    void settle() { ASSERT_TRUE(alice->flushCallbacks()); }
};

// Every change in auto-answer mode: its request as the service sees it, and
// success through its own confirmation.
TEST_F(ContactRosterTest, EveryChangeSendsItsRequestAndSucceeds) {
    sync().setRosterAutoAnswer(true);
    for (const Change& c : allChanges()) {
        SCOPED_TRACE(c.name);
        const std::size_t before = rosterRequests().size();
        TQError error;
        c.run(*contacts, error);
        EXPECT_EQ(error.mErrorCode, 0);
        // A change confirmed by an event may return before its request is
        // recorded.
        ASSERT_TRUE(sync().waitForItems("alice", pb::Meta::ROSTER, before + 1));
        const auto requests = rosterRequests();
        ASSERT_EQ(requests.size(), before + 1);
        const pb::RosterBody& body = requests.back().roster;
        EXPECT_EQ(body.operation(), c.op);
        Names targets;
        for (const pb::JID& to : body.tos()) {
            targets.push_back(to.name());
            EXPECT_EQ(to.app_key(), "org#app");
            EXPECT_FALSE(to.has_domain());
        }
        EXPECT_EQ(targets, c.targets);
        EXPECT_EQ(body.reason(), c.reason);
        EXPECT_EQ(body.bi_direction(), c.biDirection);
    }
    // An empty blacklist is one request without targets.
    TQError error;
    contacts->saveBlackList({}, error);
    EXPECT_EQ(error.mErrorCode, 0);
    ASSERT_TRUE(sync().waitForItems("alice", pb::Meta::ROSTER, allChanges().size() + 1));
    EXPECT_EQ(rosterRequests().back().roster.tos_size(), 0);
}

// Each change answered only by the path that does not confirm it (an
// acknowledgement for those the pushed event confirms, and the event for
// the others), or by an acknowledgement refusing it: 301 once the wait ends.
TEST_F(ContactRosterTest, OnlyTheOwnConfirmationCompletesAChange) {
    for (RosterOp op : {pb::RosterBody::ADD, pb::RosterBody::DECLINE})
        sync().setRosterAnswer(op, RosterAnswer::eventOnly());
    for (RosterOp op : {pb::RosterBody::REMOVE, pb::RosterBody::ACCEPT, pb::RosterBody::BAN, pb::RosterBody::ALLOW})
        sync().setRosterAnswer(op, RosterAnswer::acknowledge());
    std::vector<std::future<int>> running;
    for (const Change& c : allChanges()) running.push_back(start(c.run));
    for (std::size_t i = 0; i < running.size(); ++i) EXPECT_EQ(running[i].get(), 301) << allChanges()[i].name;
    // The pushed invitation reached the listener and completed nothing.
    ASSERT_TRUE(listener.heard.waitFor(1));
    settle();
    EXPECT_EQ(listener.texts(), Names{"invited bob"});

    // Acknowledgements refusing an invitation, or with a status but no code.
    sync().clearRosterAnswers();
    sync().rosterAnswerNext(RosterAnswer::acknowledge(status(pb::Status::FAILURE)));
    sync().rosterAnswerNext(RosterAnswer::acknowledge(pb::Status()));
    std::future<int> refused = start([](TQContactManager& m, TQError& e) { m.inviteContact("bob", "", e); });
    std::future<int> noCode = start([](TQContactManager& m, TQError& e) { m.inviteContact("carol", "", e); });
    EXPECT_EQ(refused.get(), 301);
    EXPECT_EQ(noCode.get(), 301);
}

// Waits are matched by kind: one pushed REMOVE, whoever it names, completes
// every delete waiting at that moment.
TEST_F(ContactRosterTest, OneConfirmationReleasesEveryCallerOfItsKind) {
    sync().setRosterAnswer(pb::RosterBody::REMOVE, RosterAnswer::silence());
    std::future<int> carol = start([](TQContactManager& m, TQError& e) { m.deleteContact("carol", e); });
    std::future<int> dave = start([](TQContactManager& m, TQError& e) { m.deleteContact("dave", e); });
    ASSERT_TRUE(waitForRequest(pb::RosterBody::REMOVE, "carol"));
    ASSERT_TRUE(waitForRequest(pb::RosterBody::REMOVE, "dave"));
    push(pb::RosterBody::REMOVE, "bob");
    EXPECT_EQ(carol.get(), 0);
    EXPECT_EQ(dave.get(), 0);
}

// Invitations and refusals are confirmed by the acknowledgement of their own
// request (its meta id): neither a late one of a request that timed out nor
// that of another caller of the same kind completes a waiting change.
TEST_F(ContactRosterTest, AnAcknowledgementConfirmsOnlyItsOwnRequest) {
    struct Case {
        RosterOp op;
        std::function<void(TQContactManager&, TQError&)> first;
        std::function<void(TQContactManager&, TQError&)> second;
        std::function<void(TQContactManager&, TQError&)> third;
        Names targets;  // of the three requests
    };
    const std::vector<Case> cases = {
        {pb::RosterBody::ADD, [](TQContactManager& m, TQError& e) { m.inviteContact("bob", "", e); },
         [](TQContactManager& m, TQError& e) { m.inviteContact("carol", "", e); },
         [](TQContactManager& m, TQError& e) { m.inviteContact("dave", "", e); }, {"bob", "carol", "dave"}},
        {pb::RosterBody::DECLINE, [](TQContactManager& m, TQError& e) { m.declineInvitation("erin", e); },
         [](TQContactManager& m, TQError& e) { m.declineInvitation("frank", e); },
         [](TQContactManager& m, TQError& e) { m.declineInvitation("gina", e); }, {"erin", "frank", "gina"}},
    };
    for (const Case& c : cases) sync().setRosterAnswer(c.op, RosterAnswer::silence());
    // The first of each kind times out; its acknowledgement is late.
    std::vector<std::future<int>> firsts;
    for (const Case& c : cases) firsts.push_back(start(c.first));
    for (auto& first : firsts) EXPECT_EQ(first.get(), 301);

    // Room for the steps below on a loaded machine: waits of 8 s.
    quorlin::testing::ScopedTimeScale slower(0.2);
    std::vector<std::future<int>> seconds;
    std::vector<std::future<int>> thirds;
    for (const Case& c : cases) {
        seconds.push_back(start(c.second));
        thirds.push_back(start(c.third));
    }
    std::vector<std::vector<std::uint64_t>> ids;
    for (const Case& c : cases) {
        ids.emplace_back();
        for (const std::string& target : c.targets) {
            const auto request = waitForRequest(c.op, target);
            ASSERT_TRUE(request);
            ids.back().push_back(request->sync.meta().id());
        }
    }
    // The late acknowledgements of the first requests, and the own one of
    // each second request.
    for (const auto& of : ids) {
        ASSERT_TRUE(sync().push("alice", itemAck(of[0], 9001)));
        ASSERT_TRUE(sync().push("alice", itemAck(of[1], 9002)));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].targets[2]);
        EXPECT_EQ(seconds[i].get(), 0);
        barrier();  // every acknowledgement pushed has been handled
        ASSERT_EQ(thirds[i].wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
            << "another request's acknowledgement completed it";
        ASSERT_TRUE(sync().push("alice", itemAck(ids[i][2], 9003)));
        EXPECT_EQ(thirds[i].get(), 0);
    }
}

// Repeated events that add a contact or a blocked user list them once, in
// memory and in the store.
TEST_F(ContactRosterTest, RepeatedEventsListAUserOnce) {
    TQError error;
    ASSERT_TRUE(contacts->allContacts(error).empty());
    ASSERT_TRUE(contacts->blacklist(error).empty());
    for (int round = 0; round < 2; ++round) {
        push(pb::RosterBody::ACCEPT, "carol", "v1");
        push(pb::RosterBody::REMOTE_ACCEPT, "carol", "v2");
        push(pb::RosterBody::REMOTE_ACCEPT, "dave", "v3");
        push(pb::RosterBody::ACCEPT, "dave", "v4");
        push(pb::RosterBody::BAN, "mallory");
    }
    // Each event is still told.
    ASSERT_TRUE(listener.heard.waitFor(12));
    settle();
    EXPECT_EQ(listener.heard.size(), 12u);
    EXPECT_EQ(contacts->allContacts(error), (Names{"carol", "dave"}));
    EXPECT_EQ(contacts->blacklist(error), Names{"mallory"});
    EXPECT_EQ(rows("contact"), (Names{"carol", "dave"}));
    EXPECT_EQ(rows("blacklist"), Names{"mallory"});
}

// Refused before anything is sent.
TEST_F(ContactRosterTest, RefusalsSendNothing) {
    struct Case {
        const char* name;
        std::function<void(TQContactManager&, TQError&)> run;
        int code;  // the error held 0 before
    };
    const std::vector<Case> cases = {
        {"invite nobody", [](TQContactManager& m, TQError& e) { m.inviteContact("", "hi", e); }, 101},
        {"invite oneself", [](TQContactManager& m, TQError& e) { m.inviteContact("alice", "hi", e); }, 101},
        {"delete nobody", [](TQContactManager& m, TQError& e) { m.deleteContact("", e); }, 0},
        {"accept nobody", [](TQContactManager& m, TQError& e) { m.acceptInvitation("", e); }, 0},
        {"decline nobody", [](TQContactManager& m, TQError& e) { m.declineInvitation("", e); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TQError error;
        c.run(*contacts, error);
        EXPECT_EQ(error.mErrorCode, c.code);
    }
    barrier();
    ASSERT_EQ(rosterRequests().size(), 1u);  // the barrier's own

    logoutAlice();
    for (const Change& c : allChanges()) {
        SCOPED_TRACE(c.name);
        TQError error;
        c.run(*contacts, error);
        EXPECT_EQ(error.mErrorCode, 201);
    }
}

// Logout ends a waiting change at once with 301 (the wait would last 40 s
// here); a dropped connection does not end it, and the confirmation that
// comes after the reconnect completes it.
TEST_F(ContactRosterTest, LogoutEndsAWaitButADisconnectDoesNot) {
    sync().setRosterAnswer(pb::RosterBody::REMOVE, RosterAnswer::silence());
    {
        // The wait lasts 8 s, a reconnect comes within 2 s.
        quorlin::testing::ScopedTimeScale slower(0.2);
        std::future<int> waiting = start([](TQContactManager& m, TQError& e) { m.deleteContact("carol", e); });
        ASSERT_TRUE(waitForRequest(pb::RosterBody::REMOVE, "carol"));
        ASSERT_TRUE(sync().closeConnection("alice"));
        ASSERT_TRUE(sync().waitForLogins("alice", 2));
        ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        push(pb::RosterBody::REMOVE, "carol");
        EXPECT_EQ(waiting.get(), 0);
    }
    {
        // The wait lasts 40 s: only the logout can end it within the bound.
        quorlin::testing::ScopedTimeScale unscaled(1.0);
        std::future<int> waiting = start([](TQContactManager& m, TQError& e) { m.deleteContact("dave", e); });
        ASSERT_TRUE(waitForRequest(pb::RosterBody::REMOVE, "dave"));
        logoutAlice();
        ASSERT_EQ(waiting.wait_for(kWaitLimit), std::future_status::ready);
        EXPECT_EQ(waiting.get(), 301);
    }
}

// Events the service pushes: what each stores, releases and reports, on the
// callback thread in arrival order.
TEST_F(ContactRosterTest, PushedEventsUpdateTheStoreAndTellTheListeners) {
    TQDatabase& db = alice->database();
    db.replaceContacts({"bob", "carol"});
    db.saveRosterVersion("v1");
    ConversationBuilder(alice->databasePtr(), "bob").add("m1", 10, 10).add("m2", 20, 20);
    db.insertConversation("bob", 0, "");
    TQError error;
    ASSERT_EQ(contacts->allContacts(error), (Names{"bob", "carol"}));

    push(pb::RosterBody::REMOVE, "bob");
    push(pb::RosterBody::ACCEPT, "dave", "v2");
    push(pb::RosterBody::ACCEPT, "carol");  // already listed; no version
    push(pb::RosterBody::REMOTE_ACCEPT, "erin", "v3");
    push(pb::RosterBody::ADD, "frank", std::nullopt, "hello");
    push(pb::RosterBody::REMOTE_DECLINE, "gina");
    push(pb::RosterBody::DECLINE, "hank");
    push(pb::RosterBody::GET_ROSTER, "ivan");
    push(pb::RosterBody::GET_BLACKLIST, "ivan");
    // Without an operation, and with one the schema does not know (10).
    for (const std::string& tail : {std::string(), std::string("\x08\x0a", 2)}) {
        pb::RosterBody body = rosterBody(event(pb::RosterBody::ADD, "judy"), "alice");
        body.clear_operation();
        pb::Meta item = itemMeta(pb::Meta::ROSTER, body, 990000 + tail.size());
        item.set_payload(item.payload() + tail);
        ASSERT_TRUE(sync().pushItems("alice", {item}));
    }
    push(pb::RosterBody::BAN, "mallory");
    push(pb::RosterBody::ALLOW, "oscar");
    push(pb::RosterBody::REMOTE_DECLINE, "last");  // heard once all before it were applied
    ASSERT_TRUE(listener.heard.waitFor(8));

    EXPECT_EQ(listener.texts(), (Names{"deleted bob", "added dave", "added carol", "agreed erin", "added erin",
                                       "invited frank", "refused gina", "refused last"}));
    EXPECT_EQ(listener.heard.snapshot().at(5).reason, "hello");
    const std::thread::id callback = callbackThread();
    for (const HeardContact& h : listener.heard.snapshot()) EXPECT_EQ(h.thread, callback) << h.text();

    // The conversation went with its messages, then the contact.
    TQConversationRecord record;
    EXPECT_FALSE(db.loadConversationInfo("bob", record));
    EXPECT_EQ(db.messagesCount("bob"), 0);
    EXPECT_EQ(rows("contact"), (Names{"carol", "dave", "erin"}));
    // The last accepting event's version is stored, also an empty one.
    EXPECT_EQ(db.loadRosterVersion(), "v3");
    // Carol, accepted again, is listed once.
    EXPECT_EQ(contacts->allContacts(error), (Names{"carol", "dave", "erin"}));
    EXPECT_EQ(rows("blacklist"), Names{"mallory"});
    for (int op : {-1, 0, 1, 5})
        EXPECT_EQ(log.count("doHandleRosterEvent: " + std::to_string(op) + " from user: "), op == -1 ? 2u : 1u);

    push(pb::RosterBody::ACCEPT, "kate");
    ASSERT_TRUE(listener.heard.waitFor(9));
    EXPECT_EQ(db.loadRosterVersion(), "");
}

// With automatic acceptance an invitation reaches no listener: an ACCEPT
// goes out, and the service's pushed ACCEPT adds the contact.
TEST_F(ContactRosterTest, AutomaticAcceptanceAnswersInvitations) {
    alice->configs().setAutoAcceptFriend(true);
    sync().setRosterAutoAnswer(true);
    push(pb::RosterBody::ADD, "frank", std::nullopt, "hello");
    ASSERT_TRUE(waitForRequest(pb::RosterBody::ACCEPT, "frank"));
    ASSERT_TRUE(listener.heard.waitFor(1));
    settle();
    EXPECT_EQ(listener.texts(), Names{"added frank"});
    EXPECT_EQ(rows("contact"), Names{"frank"});
}

// An event from a user of another application, and events still queued on
// the callback thread when the user logs out, are dropped: they reach
// neither her store nor that of bob, logged in on the same client before
// they could run.
TEST_F(ContactRosterTest, ForeignAndStaleEventsAreDropped) {
    pb::RosterBody foreign = rosterBody(event(pb::RosterBody::ACCEPT, "zed"), "alice");
    foreign.mutable_from()->set_app_key("other#app");
    ASSERT_TRUE(sync().pushItems("alice", {itemMeta(pb::Meta::ROSTER, foreign, 990100)}));
    push(pb::RosterBody::REMOTE_DECLINE, "gina");
    ASSERT_TRUE(listener.heard.waitFor(1));
    settle();
    EXPECT_EQ(listener.texts(), Names{"refused gina"});
    EXPECT_TRUE(rows("contact").empty());

    // The callback thread held while an event queues behind it.
    Signal gate;
    alice->session().connection().callbackQueue()->addTask([&gate] { gate.wait(); });
    push(pb::RosterBody::ACCEPT, "yann", "v-alice");
    push(pb::RosterBody::BAN, "walt");
    push(pb::RosterBody::REMOTE_DECLINE, "xena");
    // Events are handed on in order: once the next one is traced, those
    // before it have been queued. They change nothing, whenever they run.
    push(pb::RosterBody::DECLINE, "zoe");
    ASSERT_TRUE(log.waitFor("zoe@"));
    logoutAlice();
    // The client's login, without waiting for the held callback thread.
    ASSERT_EQ(alice->assembly().login("bob", "pw-bob-4k2j", false)->mErrorCode, 0);
    gate.notify();
    settle();
    EXPECT_EQ(listener.texts(), Names{"refused gina"});
    EXPECT_TRUE(rows("contact").empty());
    EXPECT_TRUE(rows("contact", "bob").empty());
    EXPECT_TRUE(rows("blacklist", "bob").empty());
    EXPECT_EQ(alice->database().loadRosterVersion(), "");
    TQError error;
    EXPECT_TRUE(contacts->allContacts(error).empty());
    EXPECT_TRUE(contacts->blacklist(error).empty());
    EXPECT_EQ(error.mErrorCode, 0);
}

}  // namespace
}  // namespace quorlin::test
