/*
 * Tests the per-group operation layer over the session's chat client and the loopback sync server.
 * Each test logs alice in, builds groups or chat rooms, attaches them to the chat client, and
 * scripts how the server answers each MUC operation: auto, acknowledge, result only, both, or
 * silence. It then runs operations, often on async threads so the test can act while they wait.
 * The checks cover the returned code, the requests the server received, and the group record
 * afterwards. barrier completes a join of a fresh marker group, so checks made after it see every
 * earlier request.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TQChatroom.h"
#include "TQGroup.h"
#include "client/SessionTestSupport.h"
#include "fixtures/ProtocolRecorders.h"
#include "protocol/ChatClient.h"
#include "protocol/JID.h"
#include "protocol/MucNodes.h"
#include "social/TQGroupService.h"
#include "store/TQChatroomPrivate.h"
#include "store/TQGroupPrivate.h"

namespace quorlin::test {
namespace {

using Names = std::vector<std::string>;
using MucOp = pb::MUCBody::Operation;

// Default service names, used for the chat domain and app key in attach and for checking request
// ids.
const ServiceNames kNames;

// Names of the targets of a request.
Names targetsOf(const pb::MUCBody& body) {
    // Target names in request order; a request without targets gives an empty list.
    Names names;
    for (const pb::JID& to : body.tos()) names.push_back(to.name());
    return names;
}

using MucEvents = RecordingMucEvents;

// A logged-in user (alice) over the loopback sync server, and groups and
// rooms attached to the session's protocol client. Operations wait 2 s at
// the session tests' time scale.
class GroupOperationsTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        // The login must return 0, and the server must register the user, before any group is
        // attached.
        ASSERT_EQ(login(), 0);
        ASSERT_TRUE(sync.waitForLogin(kUser));
    }
    void TearDown() override {
        // Attached objects go before the session's client.
        groups.clear();
        rooms.clear();
        SessionTest::TearDown();
    }

    // Binds the group to the session's chat client, with the user, the chat domain and a JID built
    // from the group's id and the app key. It returns the same object so calls can be chained.
    TQGroupService& attach(TQGroupService& data) {
        data.setupMuc(&session->connection().getChatClient(), kUser, kNames.chatDomain,
                      protocol::JID(data.group().id, kNames.appKey, "", ""));
        return data;
    }
    // A group the user owns with members bob and carol, x banned, 5 counted.
    TQGroupService& group(const std::string& id, bool attached = true) {
        // Each call makes a new group kept alive by the groups vector. The returned reference
        // points into the group object, not the vector slot, so later push_backs leave it valid.
        groups.push_back(TQGroupPrivate::makeGroup(id));
        {
            const auto fields = TQGroupPrivate::of(*groups.back()).locked();
            fields->owner = "olga";
            fields->subject = "old subject";
            fields->description = "old description";
            // The count of 5 is independent of the two listed members, so tests can check count
            // and list changes separately.
            fields->memberCount = 5;
            fields->members.assign(Names{"bob", "carol"});
            fields->bans.assign(Names{"x"});
        }
        TQGroupService& data = TQGroupService::of(*groups.back());
        return attached ? attach(data) : data;
    }
    TQGroupService& room(const std::string& id) {
        rooms.push_back(TQChatroomPrivate::makeChatroom(id));
        return attach(TQGroupService::of(*rooms.back()));
    }
    // Finds the public object whose private part is data.group(), matching by address. It throws
    // for anything not made by group(), such as rooms or locally owned groups.
    const TQGroup& groupObject(const TQGroupService& data) {
        for (const auto& g : groups)
            if (&TQGroupPrivate::of(*g) == &data.group()) return *g;
        throw std::logic_error("no such group");
    }
    // One field of the group's record, read under its lock.
    template <class Field>
    static Field fieldOf(const TQGroupService& data, Field TQGroupRecord::*field) {
        return (*data.group().locked()).*field;
    }

    // The requests of the group the server received, in order.
    std::vector<pb::MUCBody> requestsOf(const std::string& id) {
        std::vector<pb::MUCBody> out;
        // Frames of all groups are recorded together, so they are filtered by MUC id name.
        for (const ReceivedFrame& f : sync.itemsOf(kUser, pb::Meta::MUC))
            if (f.muc.muc_id().name() == id) out.push_back(f.muc);
        return out;
    }
    // Same filter, but keeps whole frames so tests can read meta ids.
    std::vector<ReceivedFrame> requestsOfFrames(const std::string& id) {
        std::vector<ReceivedFrame> out;
        for (const ReceivedFrame& f : sync.itemsOf(kUser, pb::Meta::MUC))
            if (f.muc.muc_id().name() == id) out.push_back(f);
        return out;
    }
    std::optional<ReceivedFrame> waitForRequest(const std::string& id, MucOp op) {
        return sync.waitForFrameOf(kUser, [&](const ReceivedFrame& f) {
            return f.isMuc() && f.muc.muc_id().name() == id && f.muc.operation() == op;
        });
    }
    // Every request sent before this call has reached the server: one more,
    // of another group, answered in auto mode, comes after them.
    void barrier() {
        // This sets the JOIN answer for the rest of the test, not only for the marker. Each marker
        // gets its own numbered id, and the join returning 0 shows its round trip finished.
        sync.setMucAnswer(pb::MUCBody::JOIN, MucAnswer::both());
        TQGroupService& marker = group("marker" + std::to_string(++markers));
        ASSERT_EQ(marker.join(), 0);
    }

    std::vector<std::shared_ptr<TQGroup>> groups;
    std::vector<std::shared_ptr<TQChatroom>> rooms;
    int markers = 0;
};

// Every operation in auto-answer mode: its request as the service sees it,
// success, and its effect on the group.
TEST_F(GroupOperationsTest, EveryOperationSendsItsRequestAndAppliesItsEffect) {
    // Every operation is answered automatically, so each run is expected to return 0.
    sync.setMucAutoAnswer(true);
    struct Case {
        const char* name;
        MucOp op;
        // The case's tos and reason are what the request must carry, body checks the rest of the
        // request, and effect checks the group after the call returns.
        std::function<int(TQGroupService&)> run;
        Names tos;
        std::string reason;
        std::function<void(const pb::MUCBody&)> body;  // the rest of the request
        std::function<void(TQGroupService&, const TQGroup&)> effect;
    };
    // Expects the values seeded by group(), left as they were.
    const auto unchanged = [](TQGroupService&, const TQGroup& g) {
        EXPECT_EQ(g.groupSubject(), "old subject");
        EXPECT_EQ(*g.groupMembers(), (Names{"bob", "carol"}));
        EXPECT_EQ(*g.groupBans(), Names{"x"});
        EXPECT_EQ(g.groupMembersCount(), 5);
        EXPECT_FALSE(g.isMessageBlocked());
    };
    const auto noSetting = [](const pb::MUCBody& b) { EXPECT_FALSE(b.has_setting()); };
    // A group whose leave or destroy is done is detached: nothing more is sent.
    const auto detached = [this](TQGroupService& data, const TQGroup&) {
        // The count is taken before the join, so the join's 602 is shown to send nothing.
        const std::size_t sent = requestsOf(data.group().id).size();
        EXPECT_EQ(data.join(), 602);
        EXPECT_EQ(requestsOf(data.group().id).size(), sent);
    };
    const std::vector<Case> cases = {
        {"create", pb::MUCBody::CREATE,
         [](TQGroupService& d) {
             // Create replaces the seeded record: the ban on x is dropped, and the members become
             // the invitees only, without the owner.
             return d.create("subject", "description", TQGroupSetting(TQGroupSetting::PUBLIC_JOIN_APPROVAL, 10),
                             {"bob", "dave"}, "welcome");
         },
         {"bob", "dave"}, "welcome",
         [](const pb::MUCBody& b) {
             ASSERT_TRUE(b.has_setting());
             EXPECT_EQ(b.setting().name(), "subject");
             EXPECT_EQ(b.setting().desc(), "description");
             EXPECT_EQ(b.setting().owner(), kUser);
             EXPECT_EQ(b.setting().max_users(), 10);
             EXPECT_EQ(b.setting().muc_type(), 2);
         },
         [](TQGroupService&, const TQGroup& g) {
             EXPECT_EQ(g.groupSubject(), "subject");
             EXPECT_EQ(g.groupDescription(), "description");
             EXPECT_FALSE(g.isMessageBlocked());
             EXPECT_TRUE(g.isPushEnabled());
             // The owner and the two members.
             EXPECT_EQ(g.groupMembersCount(), 3);
             EXPECT_EQ(g.groupSetting()->style(), TQGroupSetting::PUBLIC_JOIN_APPROVAL);
             EXPECT_EQ(g.groupSetting()->maxUserCount(), 10);
             EXPECT_TRUE(g.groupBans()->empty());
             EXPECT_EQ(*g.groupMembers(), (Names{"bob", "dave"}));
         }},
        {"destroy", pb::MUCBody::DESTROY, [](TQGroupService& d) { return d.destroy(); }, {}, "", noSetting, detached},
        {"join", pb::MUCBody::JOIN, [](TQGroupService& d) { return d.join(); }, {}, "", noSetting, unchanged},
        {"leave", pb::MUCBody::LEAVE, [](TQGroupService& d) { return d.leave(); }, {}, "", noSetting, detached},
        {"apply", pb::MUCBody::APPLY, [](TQGroupService& d) { return d.applyToJoin("let me in"); }, {"olga"},
         "let me in", noSetting, unchanged},
        {"accept application", pb::MUCBody::APPLY_ACCEPT,
         [](TQGroupService& d) { return d.acceptApplication("dave"); }, {"dave"}, "", noSetting,
         [](TQGroupService&, const TQGroup& g) {
             // dave is appended and the count goes from 5 to 6.
             EXPECT_EQ(*g.groupMembers(), (Names{"bob", "carol", "dave"}));
             EXPECT_EQ(g.groupMembersCount(), 6);
         }},
        // One already listed is neither listed nor counted again.
        {"accept application of a member", pb::MUCBody::APPLY_ACCEPT,
         [](TQGroupService& d) { return d.acceptApplication("bob"); }, {"bob"}, "", noSetting, unchanged},
        {"decline application", pb::MUCBody::APPLY_DECLINE,
         [](TQGroupService& d) { return d.declineApplication("dave", "full"); }, {"dave"}, "full", noSetting,
         unchanged},
        {"invite", pb::MUCBody::INVITE, [](TQGroupService& d) { return d.inviteMembers({"dave", "erin"}, "hi"); },
         {"dave", "erin"}, "hi", noSetting, unchanged},
        {"accept invitation", pb::MUCBody::INVITE_ACCEPT,
         [](TQGroupService& d) { return d.acceptInvitation("olga"); }, {"olga"}, "", noSetting, unchanged},
        {"decline invitation", pb::MUCBody::INVITE_DECLINE,
         [](TQGroupService& d) { return d.declineInvitation("olga", "busy"); }, {"olga"}, "busy", noSetting,
         unchanged},
        {"kick", pb::MUCBody::KICK, [](TQGroupService& d) { return d.kickMembers({"bob", "zed"}); }, {"bob", "zed"},
         "", noSetting,
         [](TQGroupService&, const TQGroup& g) {
             // bob is removed, and the count drops by both targets, 5 - 2 = 3, although zed was
             // never listed.
             EXPECT_EQ(*g.groupMembers(), Names{"carol"});
             EXPECT_EQ(g.groupMembersCount(), 3);
         }},
        {"ban", pb::MUCBody::BAN, [](TQGroupService& d) { return d.banMembers({"bob", "zed"}); }, {"bob", "zed"}, "",
         noSetting,
         [](TQGroupService&, const TQGroup& g) {
             // Bans are appended in target order after x. The member list is untouched, yet the
             // count drops by 2, from 5 to 3.
             EXPECT_EQ(*g.groupBans(), (Names{"x", "bob", "zed"}));
             EXPECT_EQ(*g.groupMembers(), (Names{"bob", "carol"}));
             EXPECT_EQ(g.groupMembersCount(), 3);
         }},
        {"allow", pb::MUCBody::ALLOW, [](TQGroupService& d) { return d.allowMembers({"x", "zed"}); }, {"x", "zed"},
         "", noSetting, [](TQGroupService&, const TQGroup& g) { EXPECT_TRUE(g.groupBans()->empty()); }},
        {"change subject", pb::MUCBody::UPDATE, [](TQGroupService& d) { return d.changeSubject("new subject"); }, {},
         "",
         [](const pb::MUCBody& b) {
             ASSERT_TRUE(b.has_setting());
             EXPECT_EQ(b.setting().name(), "new subject");
             EXPECT_FALSE(b.setting().has_desc());
             // A subject change sends only the name in the setting, with no description, owner,
             // size or type.
             EXPECT_FALSE(b.setting().has_owner() || b.setting().has_max_users() || b.setting().has_muc_type());
         },
         [](TQGroupService&, const TQGroup& g) { EXPECT_EQ(g.groupSubject(), "new subject"); }},
        {"change description", pb::MUCBody::UPDATE,
         [](TQGroupService& d) { return d.changeDescription("new description"); }, {}, "",
         [](const pb::MUCBody& b) {
             ASSERT_TRUE(b.has_setting());
             EXPECT_EQ(b.setting().desc(), "new description");
             EXPECT_FALSE(b.setting().has_name());
         },
         [](TQGroupService&, const TQGroup& g) { EXPECT_EQ(g.groupDescription(), "new description"); }},
        {"block", pb::MUCBody::BLOCK, [](TQGroupService& d) { return d.blockMessages(); }, {}, "", noSetting,
         [](TQGroupService&, const TQGroup& g) { EXPECT_TRUE(g.isMessageBlocked()); }},
        {"unblock", pb::MUCBody::UNBLOCK,
         [](TQGroupService& d) {
             // The flag is set under the lock first, so unblock has something to clear.
             d.group().locked()->isMessageBlocked = true;
             return d.unblockMessages();
         },
         {}, "", noSetting, [](TQGroupService&, const TQGroup& g) { EXPECT_FALSE(g.isMessageBlocked()); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh group per case means requestsOf sees only this case's requests.
        TQGroupService& data = group("g" + std::to_string(++n));
        ASSERT_EQ(c.run(data), 0);
        const std::vector<pb::MUCBody> sent = requestsOf(data.group().id);
        // Exactly one request per operation: no extra frames.
        ASSERT_EQ(sent.size(), 1u);
        const pb::MUCBody& body = sent[0];
        EXPECT_EQ(body.operation(), c.op);
        EXPECT_EQ(body.muc_id().name(), data.group().id);
        EXPECT_EQ(body.muc_id().app_key(), kNames.appKey);
        EXPECT_EQ(body.from().name(), kUser);
        // The sender is given by user name only, without a domain.
        EXPECT_FALSE(body.from().has_domain());
        EXPECT_EQ(targetsOf(body), c.tos);
        // The reason field is present only when the reason is non-empty; join, for example, sends
        // none at all.
        EXPECT_EQ(body.has_reason(), !c.reason.empty());
        EXPECT_EQ(body.reason(), c.reason);
        EXPECT_FALSE(body.has_is_chatroom());
        EXPECT_FALSE(body.has_status());
        c.body(body);
        // The effect is checked right after a 0 return, so it must already be applied when the
        // operation returns.
        c.effect(data, groupObject(data));
    }
    // A chat room's request does not say it is one either.
    ASSERT_EQ(room("r1").join(), 0);
    ASSERT_EQ(requestsOf("r1").size(), 1u);
    EXPECT_FALSE(requestsOf("r1")[0].has_is_chatroom());
}

// Each operation ends on its own path only: a clean acknowledgement does not
// end one that waits for a result, nor a result one that waits for the
// acknowledgement (both then time out with 301, no effect); a result nobody
// waits for goes on to the event handlers.
TEST_F(GroupOperationsTest, EachOperationEndsOnItsOwnPath) {
    MucEvents events;
    // Records results that reach the chat client without a waiter. It is removed at the end of the
    // test.
    session->connection().getChatClient().addMucEventHandler(&events);
    // These five receive only an acknowledgement and kick receives only a result, so each waits on
    // the path that never comes.
    for (MucOp op : {pb::MUCBody::CREATE, pb::MUCBody::DESTROY, pb::MUCBody::JOIN, pb::MUCBody::LEAVE,
                  pb::MUCBody::UPDATE})
        sync.setMucAnswer(op, MucAnswer::acknowledge());
    sync.setMucAnswer(pb::MUCBody::KICK, MucAnswer::resultOnly());
    TQGroupService& create = group("create");
    TQGroupService& destroy = group("destroy");
    TQGroupService& join = group("join");
    TQGroupService& leave = group("leave");
    TQGroupService& update = group("update");
    TQGroupService& kick = group("kick");
    std::vector<std::future<int>> waits;
    // Each call runs on its own thread, so the six waits overlap.
    waits.push_back(std::async(std::launch::async, [&] {
        return create.create("s", "d", TQGroupSetting(), {"bob"}, "");
    }));
    waits.push_back(std::async(std::launch::async, [&] { return destroy.destroy(); }));
    waits.push_back(std::async(std::launch::async, [&] { return join.join(); }));
    waits.push_back(std::async(std::launch::async, [&] { return leave.leave(); }));
    waits.push_back(std::async(std::launch::async, [&] { return update.changeSubject("new"); }));
    waits.push_back(std::async(std::launch::async, [&] { return kick.kickMembers({"bob"}); }));
    // get blocks until each operation has timed out.
    for (auto& wait : waits) EXPECT_EQ(wait.get(), 301);
    // groups[0] is the "create" group; its subject is still the seeded one.
    EXPECT_EQ(groups[0]->groupSubject(), "old subject");
    EXPECT_EQ(*kick.group().groupMembers(), (Names{"bob", "carol"}));
    ASSERT_TRUE(events.events.waitFor(1));
    // The unclaimed kick result is reported with its operation's number.
    EXPECT_EQ(events.events.snapshot()[0], "kick " + std::to_string(pb::MUCBody::KICK));

    // Still attached after their time-outs; a result alone ends them.
    sync.setMucAnswer(pb::MUCBody::LEAVE, MucAnswer::resultOnly());
    sync.setMucAnswer(pb::MUCBody::UPDATE, MucAnswer::resultOnly());
    // Leave and update, now answered by a result alone, succeed. The result applies the new
    // subject.
    EXPECT_EQ(update.changeSubject("new"), 0);
    EXPECT_EQ(fieldOf(update, &TQGroupRecord::subject), "new");
    EXPECT_EQ(leave.leave(), 0);
    // A count still at 1 shows the two results went to their waiters, not to the handler.
    EXPECT_EQ(events.events.size(), 1u) << "results taken by their waiters";

    // The own user's result for an operation nobody waits on is an event.
    sync.pushMucEvent(kUser, MucEvent{"join", pb::MUCBody::JOIN, kUser, {}, "", false, std::nullopt, std::nullopt});
    ASSERT_TRUE(events.events.waitFor(2));
    EXPECT_EQ(events.events.snapshot()[1], "join " + std::to_string(pb::MUCBody::JOIN));
    // Removed before the test ends.
    session->connection().getChatClient().removeMucEventHandler(&events);
}

TEST_F(GroupOperationsTest, RefusalsMapToCodes) {
    struct Case {
        const char* what;
        bool chatroom;
        MucOp op;
        MucAnswer answer;
        int code;
    };
    // ack builds an acknowledgement carrying a pb::Status. result builds a result carrying a MUC
    // body status.
    const auto ack = [](pb::Status s) { return MucAnswer::acknowledge(std::move(s)); };
    const auto result = [](pb::MUCBody_Status s) { return MucAnswer::resultOnly(std::move(s)); };
    const std::vector<Case> cases = {
        {"ack: group not found", false, pb::MUCBody::JOIN, ack(status(pb::Status::FAILURE, "muc_not_found")), 605},
        {"ack: room not found", true, pb::MUCBody::JOIN, ack(status(pb::Status::FAILURE, "muc_not_found")), 705},
        {"ack: other failure", false, pb::MUCBody::JOIN, ack(status(pb::Status::FAILURE, "group not found")), 303},
        {"ack: not allowed", false, pb::MUCBody::KICK, ack(status(pb::Status::NOT_ALLOWED)), 603},
        {"ack: no code", false, pb::MUCBody::KICK, ack(pb::Status()), 303},
        {"ack: not found on an ack operation", false, pb::MUCBody::KICK,
         ack(status(pb::Status::FAILURE, "muc_not_found")), 605},
        {"result: permission denied", false, pb::MUCBody::JOIN, result(mucStatus(pb::MUCBody_Status::PERMISSION_DENIED)),
         603},
        {"result: group not found", false, pb::MUCBody::LEAVE, result(mucStatus(pb::MUCBody_Status::NOT_FOUND)), 605},
        {"result: room not found", true, pb::MUCBody::LEAVE, result(mucStatus(pb::MUCBody_Status::NOT_FOUND)), 705},
        {"result: user not found", false, pb::MUCBody::JOIN, result(mucStatus(pb::MUCBody_Status::USER_NOT_FOUND)),
         204},
        {"result: no code", false, pb::MUCBody::JOIN, result(pb::MUCBody_Status()), 303},
        // Accepting an application reports every refusal as a time-out.
        {"accept application refused", false, pb::MUCBody::APPLY_ACCEPT,
         ack(status(pb::Status::NOT_ALLOWED)), 301},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Answers are cleared each round, so only this case's operation is scripted.
        sync.clearMucAnswers();
        sync.setMucAnswer(c.op, c.answer);
        const std::string id = "m" + std::to_string(++n);
        TQGroupService& data = c.chatroom ? room(id) : group(id);
        int code = -1;
        // APPLY_ACCEPT falls to the default branch.
        switch (c.op) {
            case pb::MUCBody::JOIN: code = data.join(); break;
            case pb::MUCBody::LEAVE: code = data.leave(); break;
            case pb::MUCBody::KICK: code = data.kickMembers({"bob"}); break;
            default: code = data.acceptApplication("dave"); break;
        }
        EXPECT_EQ(code, c.code);
        if (!c.chatroom) {
            // A refused operation changes nothing and leaves the group attached.
            EXPECT_EQ(*data.group().groupMembers(), (Names{"bob", "carol"}));
            EXPECT_EQ(fieldOf(data, &TQGroupRecord::memberCount), 5);
        }
        // After the refusal, an auto-answered block returning 0 shows the group is still attached
        // and usable.
        sync.setMucAutoAnswer(true);
        EXPECT_EQ(data.blockMessages(), 0);
    }
}

// The capacity counts the owner; a refused create sends nothing.
TEST_F(GroupOperationsTest, CreateBeyondTheCapacitySendsNothing) {
    sync.setMucAutoAnswer(true);
    TQGroupService& full = group("full");
    // The capacity is 3 and the owner plus three invitees is 4, so create is refused. The owner
    // plus two is exactly 3 and is accepted.
    EXPECT_EQ(full.create("s", "d", TQGroupSetting(TQGroupSetting::PRIVATE_OWNER_INVITE, 3), {"a", "b", "c"}, ""),
              604);
    EXPECT_EQ(full.create("s", "d", TQGroupSetting(TQGroupSetting::PRIVATE_OWNER_INVITE, 3), {"a", "b"}, ""), 0);
    // Only the accepted create reached the server.
    EXPECT_EQ(requestsOf("full").size(), 1u);
    EXPECT_EQ(targetsOf(requestsOf("full")[0]), (Names{"a", "b"}));
}

// A detached group sends nothing and ends every operation with the code of
// its last teardown (201 before any).
TEST_F(GroupOperationsTest, ADetachedGroupSendsNothingAndSaysWhy) {
    sync.setMucAutoAnswer(true);
    TQGroupService& data = group("loose", /*attached*/ false);
    // Never attached: each operation returns 201 and sends nothing.
    EXPECT_EQ(data.join(), 201);
    EXPECT_EQ(data.create("s", "d", TQGroupSetting(), {}, ""), 201);
    EXPECT_EQ(data.blockMessages(), 201);
    // The refused block left the flag unchanged.
    EXPECT_FALSE(fieldOf(data, &TQGroupRecord::isMessageBlocked));

    attach(data);
    // Attached again to the same client: the first session stays, user
    // name included.
    data.setupMuc(&session->connection().getChatClient(), "mallory", kNames.chatDomain, protocol::JID("loose"));
    EXPECT_EQ(data.join(), 0);
    ASSERT_EQ(requestsOf("loose").size(), 1u);
    EXPECT_EQ(requestsOf("loose")[0].from().name(), kUser);

    // Teardown without a code gives 201, teardown with 0 still gives 201, and teardown with 300
    // gives 300. Teardown of an already detached group keeps the earlier code.
    data.teardownMuc();
    EXPECT_EQ(data.join(), 201);
    attach(data);
    data.teardownMuc(0);
    EXPECT_EQ(data.join(), 201) << "a teardown never makes a success";
    attach(data);
    data.teardownMuc(300);
    EXPECT_EQ(data.join(), 300);
    data.teardownMuc(999);  // detached already: nothing changes
    EXPECT_EQ(data.join(), 300);
    // The barrier makes sure any request from the refused joins would already be recorded; the
    // count stays at 1.
    barrier();
    EXPECT_EQ(requestsOf("loose").size(), 1u);
}

TEST_F(GroupOperationsTest, OneRequestPerOperationKeyIsInFlight) {
    // Silence leaves the description update waiting, so its operation stays in flight.
    sync.setMucAnswer(pb::MUCBody::UPDATE, MucAnswer::silence());
    TQGroupService& data = group("busy");
    auto description = std::async(std::launch::async, [&] { return data.changeDescription("new"); });
    // The second attempt waits until the first request has reached the server, so the in-flight
    // state is certain.
    ASSERT_TRUE(waitForRequest("busy", pb::MUCBody::UPDATE));
    // Subject and description share their operation.
    EXPECT_EQ(data.changeSubject("other"), 302);
    // Other operations go ahead.
    sync.setMucAnswer(pb::MUCBody::BLOCK, MucAnswer::acknowledge());
    EXPECT_EQ(data.blockMessages(), 0);
    // Cancelling with 0 ends the waiter with 300, not with success, and the description stays as
    // it was.
    data.cancelPendingOperations(0);
    EXPECT_EQ(description.get(), 300);
    EXPECT_EQ(fieldOf(data, &TQGroupRecord::description), "old description");
    barrier();
    // The description update and the block were sent; the subject change was refused locally.
    EXPECT_EQ(requestsOf("busy").size(), 2u);

    // Threads racing one operation: one request, the others refused at once.
    sync.setMucAnswer(pb::MUCBody::INVITE, MucAnswer::silence());
    constexpr int kThreads = 8;
    // Each thread spins until all eight have started, so their inviteMembers calls overlap.
    std::atomic<int> ready{0};
    Recorder<int> codes;
    std::vector<std::thread> racers;
    for (int i = 0; i < kThreads; ++i)
        racers.emplace_back([&] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            codes.push(data.inviteMembers({"dave"}, ""));
        });
    // Seven refusals come back without waiting. Only then is the one sent request confirmed and
    // cancelled with 206.
    ASSERT_TRUE(codes.waitFor(kThreads - 1));
    ASSERT_TRUE(waitForRequest("busy", pb::MUCBody::INVITE));
    data.cancelPendingOperations(206);
    ASSERT_TRUE(codes.waitFor(kThreads));
    for (std::thread& racer : racers) racer.join();
    std::vector<int> got = codes.snapshot();
    EXPECT_EQ(std::count(got.begin(), got.end(), 302), kThreads - 1);
    EXPECT_EQ(got.back(), 206) << "the sender is the last to return";
    barrier();
    // One more request, the single invite, making three.
    EXPECT_EQ(requestsOf("busy").size(), 3u);

    // Creations are not limited: both go out, and a result, which names no
    // request, completes the one sent first.
    sync.setMucAnswer(pb::MUCBody::CREATE, MucAnswer::silence());
    TQGroupService& created = group("created");
    auto first = std::async(std::launch::async, [&] { return created.create("s1", "d", TQGroupSetting(), {}, ""); });
    ASSERT_TRUE(waitForRequest("created", pb::MUCBody::CREATE));
    auto second = std::async(std::launch::async, [&] { return created.create("s2", "d", TQGroupSetting(), {}, ""); });
    // The second create is seen by its subject, s2, while the first still waits.
    ASSERT_TRUE(sync.waitForFrameOf(kUser, [&](const ReceivedFrame& f) {
        return f.isMuc() && f.muc.muc_id().name() == "created" && f.muc.setting().name() == "s2";
    }));
    // The result names no request and completes the first create, so the subject is s1.
    ASSERT_TRUE(sync.pushMucEvent(kUser, MucEvent{"created", pb::MUCBody::CREATE, kUser, {}, "", false,
                                                  std::nullopt, std::nullopt}));
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(fieldOf(created, &TQGroupRecord::subject), "s1");
    barrier();
    // After the barrier the second create is still waiting; cancelling with 0 ends it with 300.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    created.cancelPendingOperations(0);
    EXPECT_EQ(second.get(), 300);
}

// An acknowledgement answers the request it names (its meta id) and no
// other: the late one of a request that stopped waiting (here ended by a
// drop) reaches neither the next request of its kind nor its effect, clean
// or failing, on a group or a chat room.
TEST_F(GroupOperationsTest, ALateAcknowledgementAnswersOnlyItsOwnRequest) {
    struct Case {
        const char* what;
        bool chatroom;
        MucOp op;
        std::optional<pb::Status> late;
    };
    const std::vector<Case> cases = {
        {"clean, kick", false, pb::MUCBody::KICK, status(pb::Status::OK)},
        {"without status, kick", false, pb::MUCBody::KICK, std::nullopt},
        {"not allowed, kick", false, pb::MUCBody::KICK, status(pb::Status::NOT_ALLOWED)},
        {"not found, room join", true, pb::MUCBody::JOIN, status(pb::Status::FAILURE, "muc_not_found")},
        {"not allowed, group leave", false, pb::MUCBody::LEAVE, status(pb::Status::NOT_ALLOWED)},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sync.clearMucAnswers();
        sync.setMucAnswer(c.op, MucAnswer::silence());
        const std::string id = "late" + std::to_string(++n);
        TQGroupService& data = c.chatroom ? room(id) : group(id);
        // Maps the case's operation to a call. The member argument is used only by kick.
        const auto run = [&data, op = c.op](const std::string& member) {
            switch (op) {
                case pb::MUCBody::KICK: return data.kickMembers({member});
                case pb::MUCBody::JOIN: return data.join();
                default: return data.leave();
            }
        };
        auto first = std::async(std::launch::async, [&] { return run("bob"); });
        const auto firstRequest = waitForRequest(id, c.op);
        ASSERT_TRUE(firstRequest);
        // The first request's meta id is the one the late acknowledgement will name.
        const std::uint64_t firstId = firstRequest->sync.meta().id();
        // Cancelling ends the first waiter while its request stays unanswered at the server.
        data.cancelPendingOperations(300);
        ASSERT_EQ(first.get(), 300);

        auto second = std::async(std::launch::async, [&] { return run("carol"); });
        // A frame with a different meta id is the second request.
        ASSERT_TRUE(sync.waitForFrameOf(kUser, [&](const ReceivedFrame& f) {
            return f.isMuc() && f.muc.muc_id().name() == id && f.sync.meta().id() != firstId;
        }));
        // The acknowledgement names the first request and carries the case's status, or none.
        ASSERT_TRUE(sync.push(kUser, acknowledgement(firstId, c.late, 7)));
        barrier();  // the late acknowledgement has been handled
        // If the second call has already returned, it consumed the late answer. Otherwise it is
        // cancelled and must end with 206.
        if (second.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
            ADD_FAILURE() << "the next request took the late answer: " << second.get();
        } else {
            data.cancelPendingOperations(206);
            EXPECT_EQ(second.get(), 206);
        }
        if (!c.chatroom) {
            // A late clean kick acknowledgement still leaves bob listed and the count at 5.
            EXPECT_EQ(*data.group().groupMembers(), (Names{"bob", "carol"}));
            EXPECT_EQ(fieldOf(data, &TQGroupRecord::memberCount), 5);
        }
    }
}

// Teardown and a dropped connection end a waiting operation at once with
// their code and without its effect; a done leave ends its neighbours with
// 602.
TEST_F(GroupOperationsTest, WaitsEndWithTheCodeOfWhatEndedThem) {
    sync.setMucAnswer(pb::MUCBody::BLOCK, MucAnswer::silence());
    sync.setMucAnswer(pb::MUCBody::INVITE, MucAnswer::silence());
    TQGroupService& data = group("ended");
    // Each wait is bounded, so a waiter that never ends fails the check rather than being awaited
    // unbounded.
    const auto limit = kWaitLimit;

    auto blocked = std::async(std::launch::async, [&] { return data.blockMessages(); });
    ASSERT_TRUE(waitForRequest("ended", pb::MUCBody::BLOCK));
    // Cancelling with 0 gives 300 and leaves the flag unset.
    data.cancelPendingOperations(0);
    ASSERT_EQ(blocked.wait_for(limit), std::future_status::ready);
    EXPECT_EQ(blocked.get(), 300);
    EXPECT_FALSE(fieldOf(data, &TQGroupRecord::isMessageBlocked));

    // The first BLOCK request's id is used to recognise the second.
    const std::uint64_t firstId = requestsOfFrames("ended").at(0).sync.meta().id();
    blocked = std::async(std::launch::async, [&] { return data.blockMessages(); });
    ASSERT_TRUE(sync.waitForFrameOf(kUser, [&](const ReceivedFrame& f) {
        return f.isMuc() && f.muc.muc_id().name() == "ended" && f.sync.meta().id() != firstId;
    }));
    // Teardown ends the second block at once with 201, without its effect.
    data.teardownMuc();
    ASSERT_EQ(blocked.wait_for(limit), std::future_status::ready);
    EXPECT_EQ(blocked.get(), 201);
    EXPECT_FALSE(fieldOf(data, &TQGroupRecord::isMessageBlocked));

    attach(data);
    // With the group reattached, a leave answered both ways completes. It ends the pending invite
    // with 602, and any later operation also gets 602.
    sync.setMucAnswer(pb::MUCBody::LEAVE, MucAnswer::both());
    auto invited = std::async(std::launch::async, [&] { return data.inviteMembers({"dave"}, ""); });
    ASSERT_TRUE(waitForRequest("ended", pb::MUCBody::INVITE));
    EXPECT_EQ(data.leave(), 0);
    ASSERT_EQ(invited.wait_for(limit), std::future_status::ready);
    EXPECT_EQ(invited.get(), 602);
    EXPECT_EQ(data.join(), 602);

    TQGroupService& chatroom = room("ended-room");
    sync.setMucAnswer(pb::MUCBody::DESTROY, MucAnswer::both());
    auto roomInvite = std::async(std::launch::async, [&] { return chatroom.inviteMembers({"dave"}, ""); });
    ASSERT_TRUE(waitForRequest("ended-room", pb::MUCBody::INVITE));
    // For a chat room, a completed destroy ends its pending invite with 702.
    EXPECT_EQ(chatroom.destroy(), 0);
    EXPECT_EQ(roomInvite.get(), 702);
}

// The answers touch only the group's tracker: a group locked by another
// thread while its answer comes holds up neither the connection nor other
// groups, and a group released while its acknowledgement is delivered goes
// cleanly.
TEST_F(GroupOperationsTest, AnswersNeverWaitForTheGroup) {
    sync.setMucAnswer(pb::MUCBody::BLOCK, MucAnswer::silence());
    TQGroupService& locked = group("locked");
    auto blocked = std::async(std::launch::async, [&] { return locked.blockMessages(); });
    const auto request = waitForRequest("locked", pb::MUCBody::BLOCK);
    ASSERT_TRUE(request);
    {
        // The record lock is held while the acknowledgement is delivered.
        const auto hold = locked.group().locked();
        ASSERT_TRUE(sync.push(kUser, itemAck(request->sync.meta().id(), 1)));
        // The connection goes on meanwhile: another group's answer arrives.
        barrier();
        // The block has not returned, because its effect needs the lock.
        EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
            << "the effect waits for the lock";
    }
    // Once the lock is released, the block returns 0 with the flag set.
    EXPECT_EQ(blocked.get(), 0);
    EXPECT_TRUE(fieldOf(locked, &TQGroupRecord::isMessageBlocked));

    sync.setMucAnswer(pb::MUCBody::KICK, MucAnswer::silence());
    // The race is repeated 20 times, each on a new group.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::string id = "released" + std::to_string(round);
        // Owned by this loop only, not by groups, and released by reset below.
        auto released = TQGroupPrivate::makeGroup(id);
        TQGroupService& data = attach(TQGroupService::of(*released));
        auto kicked = std::async(std::launch::async, [&data] { return data.kickMembers({"bob"}); });
        const auto sent = waitForRequest(id, pb::MUCBody::KICK);
        ASSERT_TRUE(sent);
        // The acknowledgement and the group's end race each other.
        std::thread acknowledge([&] { sync.push(kUser, itemAck(sent->sync.meta().id(), 1)); });
        data.cancelPendingOperations(300);
        const int code = kicked.get();
        EXPECT_TRUE(code == 0 || code == 300) << code;
        // The group is dropped before the acknowledgement thread is joined, so delivery can
        // overlap the release.
        released.reset();
        acknowledge.join();
    }
    // A final round trip shows the connection still works after all rounds.
    barrier();
}

}  // namespace
}  // namespace quorlin::test
