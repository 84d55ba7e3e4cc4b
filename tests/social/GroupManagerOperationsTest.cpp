/*
 * Checks the group manager's operations against a scripted service. Each operation is wrapped as a
 * Run, which takes the manager and an error and returns the group it gave, so tables of CheckCase
 * rows can drive them through runChecks. The fixture's SetUp gives alice four groups known both
 * locally and to the service. It also describes groups she is not in, with ban lists for the
 * public ones. runChecks starts each error at kUntouched and compares the code, whether a group
 * came back, that no MUC request left and, unless a row allows it, that no details or bans read
 * was made. Other tests run operations with auto-answered or silenced MUC requests and end the
 * waiting ones by a disconnect or a logout.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "social/GroupManagerTestSupport.h"

namespace quorlin::test {
namespace {

using Style = TQGroupSetting::TQGroupStyle;
using Run = std::function<std::shared_ptr<TQGroup>(TQGroupManager&, TQError&)>;

// What an operation returned: the group (null for the operations that give
// none).
Run join(const std::string& id) {
    // Each helper captures its arguments by value, so the returned Run stays usable after the
    // helper's parameters are gone and can sit in a table.
    return [id](TQGroupManager& m, TQError& e) { return m.joinPublicGroup(id, e); };
}
Run apply(const std::string& id) {
    return [id](TQGroupManager& m, TQError& e) { return m.applyJoinPublicGroup(id, "nick", "let me in", e); };
}
Run leave(const std::string& id) {
    return [id](TQGroupManager& m, TQError& e) { return m.leaveGroup(id, e); };
}
Run destroy(const std::string& id) {
    return [id](TQGroupManager& m, TQError& e) { return m.destroyGroup(id, e); };
}
Run add(const std::string& id, Names names) {
    return [id, names](TQGroupManager& m, TQError& e) { return m.addGroupMembers(id, names, "welcome", e); };
}
Run kick(const std::string& id, Names names) {
    return [id, names](TQGroupManager& m, TQError& e) { return m.removeGroupMembers(id, names, e); };
}
Run ban(const std::string& id, Names names) {
    // blockGroupMembers takes the error before the reason, unlike the other member operations
    // wrapped here.
    return [id, names](TQGroupManager& m, TQError& e) { return m.blockGroupMembers(id, names, e, "spam"); };
}
Run allow(const std::string& id, Names names) {
    return [id, names](TQGroupManager& m, TQError& e) { return m.unblockGroupMembers(id, names, e); };
}
Run subject(const std::string& id, const std::string& text) {
    return [id, text](TQGroupManager& m, TQError& e) { return m.changeGroupSubject(id, text, e); };
}
Run description(const std::string& id, const std::string& text) {
    return [id, text](TQGroupManager& m, TQError& e) { return m.changeGroupDescription(id, text, e); };
}
Run details(const std::string& id) {
    // fetchGroupSpecification gives a group even on failure:
    // DetailsWithoutANetworkGive300AndTheObject expects the object back with 300.
    return [id](TQGroupManager& m, TQError& e) { return m.fetchGroupSpecification(id, e, false); };
}
// The banned list stands for the group: non-null is "returned".
Run bans(const std::string& id) {
    return [id](TQGroupManager& m, TQError& e) {
        // The bans result only decides truth here; when it tests true, the object from groupWithId
        // stands in, so runChecks can judge "returned" as for the other operations.
        return m.fetchGroupBans(id, e) ? m.groupWithId(id) : std::shared_ptr<TQGroup>();
    };
}
Run search(const std::string& id) {
    return [id](TQGroupManager& m, TQError& e) { return m.searchPublicGroup(id, e); };
}
Run block(const std::string& id) {
    return [id](TQGroupManager& m, TQError& e) { return m.blockGroupMessage(id, e); };
}
Run unblock(const std::string& id) {
    return [id](TQGroupManager& m, TQError& e) { return m.unblockGroupMessage(id, e); };
}
Run acceptApplication(const std::string& id, const std::string& applicant) {
    return [id, applicant](TQGroupManager& m, TQError& e) { return m.acceptJoinGroupApplication(id, applicant, e); };
}
Run declineApplication(const std::string& id, const std::string& applicant) {
    return [id, applicant](TQGroupManager& m, TQError& e) {
        return m.declineJoinGroupApplication(id, applicant, "no", e);
    };
}
Run acceptInvitation(const std::string& id) {
    return [id](TQGroupManager& m, TQError& e) { return m.acceptInvitationFromGroup(id, "olga", e); };
}
Run declineInvitation(const std::string& id) {
    return [id](TQGroupManager& m, TQError& e) {
        // The decline's own result is dropped and null returned, so rows for it always expect no
        // group and only the error code carries the outcome.
        m.declineInvitationFromGroup(id, "olga", "busy", e);
        return std::shared_ptr<TQGroup>();
    };
}
Run create() {
    return [](TQGroupManager& m, TQError& e) {
        // A public open group of capacity 10 inviting bob; the logged-out table needs it to give
        // 201 before anything is sent.
        return m.createGroup("s", "d", "w", TQGroupSetting(TQGroupSetting::PUBLIC_JOIN_OPEN, 10), {"bob"}, e);
    };
}

// The error a passing check leaves as it was.
constexpr int kUntouched = TQError::GENERAL_ERROR;

struct CheckCase {
    const char* name;
    Run run;
    // Expected error code. kUntouched marks an operation that ended without writing the error,
    // such as one left with no names after filtering, or a subject set to what it already is.
    int code;
    bool returned;
    bool readsRest;  // whether the details and bans reads may come before the answer
};

// Fixture whose SetUp fills the local store and the scripted service before each test. Its held
// vector keeps alice's group objects alive for the whole test.
class GroupManagerOperationsTest : public GroupManagerTest {
protected:
    void SetUp() override {
        GroupManagerTest::SetUp();
        // alice's groups: owned ("Alice" is alice), a member's, full, overfull.
        known("own", "Alice", TQGroupSetting::PRIVATE_OWNER_INVITE);
        known("member", "olga", TQGroupSetting::PRIVATE_OWNER_INVITE);
        // Count 3 of max 3: adding bob makes 4 > 3, so 604. Adding only the own name twice filters
        // to nothing, and 3 + 0 <= 3 passes.
        known("full", "alice", TQGroupSetting::PRIVATE_MEMBER_INVITE, 3, 3);
        // Count 4 above max 3: even a name that filters away leaves 4 + 0 > 3, so the add gives
        // 604 where "full" did not.
        known("overfull", "alice", TQGroupSetting::PRIVATE_MEMBER_INVITE, 4, 3);
        // Groups alice is not in.
        describe("foreign", "olga");
        describe("open", "olga", TQGroupSetting::PUBLIC_JOIN_OPEN);
        describe("approval", "olga", TQGroupSetting::PUBLIC_JOIN_APPROVAL);
        describe("private", "olga", TQGroupSetting::PRIVATE_MEMBER_INVITE);
        // Five of five: a join would make 6 > 5, so 604 after the details and bans reads.
        describe("crowded", "olga", TQGroupSetting::PUBLIC_JOIN_OPEN, 5, 5);
        describe("crowdedApproval", "olga", TQGroupSetting::PUBLIC_JOIN_APPROVAL, 5, 5);
        describe("banning", "olga", TQGroupSetting::PUBLIC_JOIN_OPEN);
        // The ban list of "banning" holds alice's own name, so a join gives 603 once the bans are
        // read.
        routes.putBans("banning", {"x", kUser});
        // Empty ban lists let the other public checks pass the bans read and fail, if at all, for
        // their own reason.
        for (const char* id : {"open", "approval", "private", "crowded", "crowdedApproval"}) routes.putBans(id, {});
        settle();
    }
    // One of alice's groups, described alike locally and by the service.
    void known(const std::string& id, const std::string& owner, Style style, int count = 2, int max = 200) {
        // The object mine returns is kept in held. While it is held, groupWithId gives the same
        // object for the id, and held[0] is the "own" group RemoveSendsOneKickNamingEachMemberOnce
        // compares with.
        held.push_back(mine(id, owner, style, count, max));
        // The same id, owner, style, count and max for the service's details, so a REST read
        // agrees with the local object.
        describe(id, owner, style, count, max);
    }

    void runChecks(const std::vector<CheckCase>& cases) {
        for (const CheckCase& c : cases) {
            SCOPED_TRACE(c.name);
            // Counts taken before each row: a row is judged only by what it added, since SetUp and
            // earlier rows already made requests.
            const std::size_t sent = mucRequests().size();
            const std::size_t reads = detailReads() + banReads();
            // Starting at kUntouched shows whether the operation wrote the error at all; a passing
            // check leaves it.
            TQError error(kUntouched);
            const std::shared_ptr<TQGroup> group = c.run(groups(), error);
            EXPECT_EQ(error.mErrorCode, c.code);
            EXPECT_EQ(group != nullptr, c.returned);
            EXPECT_EQ(mucRequests().size(), sent) << "nothing is sent";
            // Rows whose check needs the service, such as capacity, bans or public style, may read
            // details and bans; MUC requests are never allowed.
            if (!c.readsRest) {
                EXPECT_EQ(detailReads() + banReads(), reads) << "no REST read";
            }
        }
    }

    std::vector<std::shared_ptr<TQGroup>> held;
};

// Each check, in the order of its operation, gives its code before any
// request is sent, and the operation returns the group it looked up.
TEST_F(GroupManagerOperationsTest, ChecksGiveTheirCodesWithoutSending) {
    // Rows follow each operation's own check order. An empty id gives 600 before membership is
    // looked at. A member's join gives 601 and still returns the group it looked up.
    const std::vector<CheckCase> cases = {
        {"join: empty id", join(""), 600, false, false},
        {"join: already a member", join("member"), 601, true, false},
        {"join: banned", join("banning"), 603, false, true},
        {"join: approval needed", join("approval"), 603, false, true},
        {"join: full", join("crowded"), 604, false, true},
        {"apply: empty id", apply(""), 600, false, false},
        {"apply: already a member", apply("member"), 601, true, false},
        {"apply: private", apply("private"), 603, false, true},
        {"apply: full", apply("crowdedApproval"), 604, false, true},
        {"leave: empty id", leave(""), 600, false, false},
        {"leave: not a member", leave("foreign"), 602, false, false},
        {"leave: the owner", leave("own"), 603, true, false},
        {"destroy: not a member", destroy("foreign"), 602, false, false},
        {"destroy: not the owner", destroy("member"), 603, true, false},
        {"add: empty id", add("", {"bob"}), 600, false, false},
        {"add: not a member", add("foreign", {"bob"}), 603, false, false},
        {"add: owner invites only", add("member", {"bob"}), 603, true, true},
        {"add: one more than the capacity", add("full", {"bob"}), 604, true, true},
        {"add: only the own name at capacity", add("full", {kUser, kUser}), kUntouched, true, true},
        {"add: over capacity already", add("overfull", {kUser}), 604, true, true},
        {"remove: not a member", kick("foreign", {"bob"}), 603, false, false},
        {"remove: not the owner", kick("member", {"bob"}), 603, true, false},
        {"remove: only the own name", kick("own", {kUser}), kUntouched, true, false},
        {"block members: not the owner", ban("member", {"bob"}), 603, true, false},
        {"unblock members: not the owner", allow("member", {"bob"}), 603, true, false},
        {"subject: not a member", subject("foreign", "s"), 603, false, false},
        {"subject: not the owner", subject("member", "s"), 603, true, false},
        {"subject: unchanged", subject("own", "subject of own"), kUntouched, true, false},
        {"description: not the owner", description("member", "d"), 603, true, false},
        {"description: unchanged", description("own", "description of own"), kUntouched, true, false},
        {"details: empty id", details(""), 600, false, false},
        {"bans: empty id", bans(""), 600, false, false},
        {"bans: not a member", bans("foreign"), 603, false, false},
        {"bans: not the owner", bans("member"), 603, false, false},
        {"search: empty id", search(""), 600, false, false},
        {"search: not public", search("private"), 605, false, true},
        {"block messages: not a member", block("foreign"), 603, false, false},
        {"block messages: the owner", block("own"), 603, true, false},
        {"unblock messages: the owner", unblock("own"), 603, true, false},
        {"accept application: empty id", acceptApplication("", "dave"), 600, false, false},
        {"accept application: not a member", acceptApplication("foreign", "dave"), 603, false, false},
        {"accept application: no applicant", acceptApplication("own", ""), 101, true, false},
        {"accept application: not the owner", acceptApplication("member", "dave"), 603, true, true},
        {"accept application: full", acceptApplication("full", "dave"), 604, true, true},
        {"decline application: not a member", declineApplication("foreign", "dave"), 603, false, false},
        {"decline application: no applicant", declineApplication("own", ""), 101, true, false},
        {"decline application: not the owner", declineApplication("member", "dave"), 603, true, false},
        {"accept invitation: empty id", acceptInvitation(""), 600, false, false},
        {"accept invitation: already a member", acceptInvitation("member"), kUntouched, true, false},
        {"decline invitation: empty id", declineInvitation(""), 600, false, false},
        {"decline invitation: already a member", declineInvitation("member"), 603, false, false},
    };
    runChecks(cases);
}

// A capacity below zero, from the service's details or the application's
// setting, is no capacity: nothing goes beyond it.
TEST_F(GroupManagerOperationsTest, ACapacityBelowZeroIsRefused) {
    // The service says max -1. It is read as capacity 0, so adding bob to 2 members gives 3 > 0
    // and 604.
    known("unbounded", "alice", TQGroupSetting::PRIVATE_MEMBER_INVITE, 2, -1);
    const test::Run createBelowZero = [](TQGroupManager& m, TQError& e) {
        // A setting of -3 given to createGroup is refused with 604 before any request, and no
        // group is made.
        return m.createGroup("s", "d", "w", TQGroupSetting(TQGroupSetting::PUBLIC_JOIN_OPEN, -3), {}, e);
    };
    runChecks({
        {"add: the service's capacity below zero", add("unbounded", {"bob"}), 604, true, true},
        {"create: a capacity below zero", createBelowZero, 604, false, false},
    });
    // The object's setting shows the -1 stored as 0.
    const TQGroupSetting* setting = groups().groupWithId("unbounded")->groupSetting();
    ASSERT_NE(setting, nullptr);
    EXPECT_EQ(setting->maxUserCount(), 0) << "read as no capacity";
}

// Logged out, every operation gives 201 and none, but for the invitation
// answers, which test the id first.
TEST_F(GroupManagerOperationsTest, LoggedOutEveryOperationGives201) {
    alice->logout();
    // Every row expects 201 with no group, no send and no REST read. Only the invitation answers
    // with an empty id give 600, since they test the id before the login.
    const std::vector<CheckCase> cases = {
        {"create", create(), 201, false, false},
        {"join", join("open"), 201, false, false},
        {"apply", apply("open"), 201, false, false},
        {"leave", leave("member"), 201, false, false},
        {"destroy", destroy("own"), 201, false, false},
        {"add", add("own", {"bob"}), 201, false, false},
        {"remove", kick("own", {"bob"}), 201, false, false},
        {"block members", ban("own", {"bob"}), 201, false, false},
        {"unblock members", allow("own", {"bob"}), 201, false, false},
        {"subject", subject("own", "s"), 201, false, false},
        {"description", description("own", "d"), 201, false, false},
        {"details", details("open"), 201, false, false},
        {"bans", bans("own"), 201, false, false},
        {"search", search("open"), 201, false, false},
        {"block messages", block("member"), 201, false, false},
        {"unblock messages", unblock("member"), 201, false, false},
        {"accept application", acceptApplication("own", "dave"), 201, false, false},
        {"decline application", declineApplication("own", "dave"), 201, false, false},
        {"accept invitation", acceptInvitation("open"), 201, false, false},
        {"accept invitation: empty id", acceptInvitation(""), 600, false, false},
        {"decline invitation", declineInvitation("open"), 201, false, false},
        {"decline invitation: empty id", declineInvitation(""), 600, false, false},
    };
    runChecks(cases);
}

// Without a network the details read gives 300 and the object unchanged.
TEST_F(GroupManagerOperationsTest, DetailsWithoutANetworkGive300AndTheObject) {
    // The network change and the settled connection leave the manager offline before the details
    // reads.
    alice->session().connection().onNetworkChanged(0);
    ASSERT_TRUE(alice->settleConnection());
    const std::vector<CheckCase> cases = {
        {"details of one's group", details("own"), 300, true, false},
        {"details of another group", details("open"), 300, true, false},
    };
    runChecks(cases);
    // The failed read left the object's subject as SetUp described it.
    EXPECT_EQ(groups().groupWithId("own")->groupSubject(), "subject of own");
}

// Member names are filtered: the own name and repeats leave.
TEST_F(GroupManagerOperationsTest, RemoveSendsOneKickNamingEachMemberOnce) {
    // Auto-answer replies to the kick, so removeGroupMembers returns instead of waiting.
    sync().setMucAutoAnswer(true);
    TQError error(kUntouched);
    // bob twice and alice's own name go in. The result is held[0], the very "own" object from
    // SetUp.
    EXPECT_EQ(groups().removeGroupMembers("own", {"bob", "bob", kUser}, error), held[0]);
    EXPECT_EQ(error.mErrorCode, 0);
    const auto requests = mucRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].operation(), pb::MUCBody::KICK);
    // One recipient is left: the repeated bob and kUser were filtered out before sending.
    ASSERT_EQ(requests[0].tos_size(), 1);
    EXPECT_EQ(requests[0].tos(0).name(), "bob");
}

// In auto-answer mode the main operations succeed with their stored effects.
TEST_F(GroupManagerOperationsTest, CreateJoinApplyAndLeaveSucceedWithTheirEffects) {
    sync().setMucAutoAnswer(true);
    // Reused as the map loadAllGroups fills; each call of stored reads the whole table again, so
    // it sees the latest write.
    TQMap<std::string, std::weak_ptr<TQGroup>> objects;
    const auto stored = [&](const std::string& id) {
        for (const auto& group : alice->database().loadAllGroups(objects))
            if (group->groupId() == id) return true;
        return false;
    };

    TQError created(kUntouched);
    const auto group = groups().createGroup("subject", "description", "welcome",
                                            TQGroupSetting(TQGroupSetting::PUBLIC_JOIN_OPEN, 10),
                                            {"bob", kUser, "bob", "carol"}, created);
    ASSERT_NE(group, nullptr);
    // A successful creation leaves the error as it was rather than writing 0.
    EXPECT_EQ(created.mErrorCode, kUntouched);
    EXPECT_EQ(group->groupOwner(), kUser);
    EXPECT_EQ(group->groupSubject(), "subject");
    EXPECT_EQ(groups().myGroupById(group->groupId()), group);
    EXPECT_TRUE(stored(group->groupId()));
    const auto request = waitForRequest(group->groupId(), pb::MUCBody::CREATE);
    ASSERT_TRUE(request);
    // Of bob, alice, bob and carol, only bob and carol are invited: the own name and the repeat
    // are dropped.
    EXPECT_EQ(request->muc.tos_size(), 2) << "bob and carol";
    // The list update names the new group together with the four groups SetUp gave alice.
    EXPECT_TRUE(listener.waitForText("update " + group->groupId() + ",full,member,overfull,own"));

    TQError joined(kUntouched);
    EXPECT_NE(groups().joinPublicGroup("open", joined), nullptr);
    EXPECT_EQ(joined.mErrorCode, 0);
    EXPECT_NE(groups().myGroupById("open"), nullptr);
    EXPECT_TRUE(stored("open"));
    EXPECT_TRUE(waitForRequest("open", pb::MUCBody::JOIN));

    TQError applied(kUntouched);
    EXPECT_NE(groups().applyJoinPublicGroup("approval", "nick", "let me in", applied), nullptr);
    EXPECT_EQ(applied.mErrorCode, 0);
    // An application to an approval group only sends APPLY. The group is neither alice's in memory
    // nor in the table until it is accepted.
    EXPECT_EQ(groups().myGroupById("approval"), nullptr);
    EXPECT_FALSE(stored("approval"));
    const auto application = waitForRequest("approval", pb::MUCBody::APPLY);
    ASSERT_TRUE(application);
    EXPECT_EQ(application->muc.reason(), "let me in");
    ASSERT_EQ(application->muc.tos_size(), 1);
    // olga owns "approval" in SetUp's description, so the application goes to her alone.
    EXPECT_EQ(application->muc.tos(0).name(), "olga") << "to the owner";

    TQError left(kUntouched);
    EXPECT_NE(groups().leaveGroup("open", left), nullptr);
    EXPECT_EQ(left.mErrorCode, 0);
    // Leaving drops the group from memory and from the table.
    EXPECT_EQ(groups().myGroupById("open"), nullptr);
    EXPECT_FALSE(stored("open"));

    // An open group applied to is joined and stored.
    TQError openApplied;
    // "open" needs no approval, so applying acts as a join and the group is stored.
    EXPECT_NE(groups().applyJoinPublicGroup("open", "nick", "hi", openApplied), nullptr);
    EXPECT_EQ(openApplied.mErrorCode, 0);
    EXPECT_TRUE(stored("open"));
}

// Two creations in one millisecond still name two groups.
TEST_F(GroupManagerOperationsTest, CreationsNeverShareAnId) {
    sync().setMucAutoAnswer(true);
    std::vector<std::string> ids;
    // Three creations in a row. std::stoll throws on a non-numeric id and so fails the test, and
    // strict < between neighbours rules out a shared id.
    for (int i = 0; i < 3; ++i) {
        TQError error;
        const auto group = groups().createGroup("s", "d", "", TQGroupSetting(), {}, error);
        ASSERT_NE(group, nullptr);
        ids.push_back(group->groupId());
    }
    EXPECT_LT(std::stoll(ids[0]), std::stoll(ids[1]));
    EXPECT_LT(std::stoll(ids[1]), std::stoll(ids[2]));
}

// A details reply about another group leaves the setting unknown: the join
// and the search fail with 303 and give none.
TEST_F(GroupManagerOperationsTest, DetailsOfAnotherGroupFailJoinAndSearch) {
    // Details of "elsewhere" are served when "stray" is asked for, so the reply's id never matches
    // the group being checked.
    const std::string other = GroupRoutes::detailsJson(describe("elsewhere", "olga", TQGroupSetting::PUBLIC_JOIN_OPEN),
                                                       false);
    // An empty ban list for stray lets the bans read pass, so the details reply decides each row.
    routes.putBans("stray", {});
    // Three scripted replies on the details route, one for each row below.
    for (int i = 0; i < 3; ++i) http().script("GET", GroupRoutes::kGroup, HttpReply::json(200, other));
    const std::vector<CheckCase> cases = {
        {"join", join("stray"), 303, false, true},
        {"apply", apply("stray"), 303, false, true},
        {"search", search("stray"), 303, false, true},
    };
    runChecks(cases);
}

// A dropped connection ends the waiting operations with its code, a
// creation's too; a logout ends them with a non-zero code.
TEST_F(GroupManagerOperationsTest, DisconnectAndLogoutEndWaitingOperations) {
    // Operations wait 10 s: on a loaded machine the drop still comes first.
    quorlin::testing::ScopedTimeScale slower(0.25);
    // Silenced answers keep the kick and the creation waiting at the service until a disconnect or
    // logout ends them.
    sync().setMucAnswer(pb::MUCBody::KICK, MucAnswer::silence());
    sync().setMucAnswer(pb::MUCBody::CREATE, MucAnswer::silence());
    auto kicking = std::async(std::launch::async, [this] {
        TQError error;
        groups().removeGroupMembers("own", {"bob"}, error);
        return error.mErrorCode;
    });
    auto creating = std::async(std::launch::async, [this] {
        TQError error;
        const auto group = groups().createGroup("s", "d", "", TQGroupSetting(), {}, error);
        return std::make_pair(error.mErrorCode, group != nullptr);
    });
    // Both requests must have left before the disconnect; otherwise it could come before they wait
    // and end nothing.
    ASSERT_TRUE(waitForRequest("own", pb::MUCBody::KICK));
    ASSERT_TRUE(sync().waitForFrameOf(
        kUser, [](const ReceivedFrame& f) { return f.isMuc() && f.muc.operation() == pb::MUCBody::CREATE; }));
    // Both waiting operations expect 300 from this disconnect, which carries SERVER_NOT_REACHABLE.
    groups().onDisconnect(std::make_shared<TQError>(TQError::SERVER_NOT_REACHABLE));
    // 300, not the time-out's 301.
    ASSERT_EQ(creating.wait_for(kWaitLimit), std::future_status::ready);
    // The creation fails outright: no group comes back with the disconnect's code.
    EXPECT_EQ(creating.get(), std::make_pair(300, false));
    ASSERT_EQ(kicking.wait_for(kWaitLimit), std::future_status::ready);
    EXPECT_EQ(kicking.get(), 300);

    auto leaving = std::async(std::launch::async, [this] {
        TQError error;
        groups().removeGroupMembers("own", {"carol"}, error);
        return error.mErrorCode;
    });
    // Waits for the kick naming carol, so the logout below finds it waiting at the service.
    ASSERT_TRUE(sync().waitForFrameOf(kUser, [](const ReceivedFrame& f) {
        return f.isMuc() && f.muc.operation() == pb::MUCBody::KICK && f.muc.tos(0).name() == "carol";
    }));
    alice->logout();
    ASSERT_EQ(leaving.wait_for(kWaitLimit), std::future_status::ready);
    const int code = leaving.get();
    EXPECT_NE(code, 0);
    EXPECT_NE(code, 301) << "ended by the logout, not the time-out";
    TQError error;
    // After the logout the manager holds no groups, and allMyGroups refuses with 201.
    EXPECT_TRUE(groups().allMyGroups(error).empty());
    EXPECT_EQ(error.mErrorCode, 201);
    EXPECT_EQ(groups().myGroupById("own"), nullptr);
}

// A logout ends every read of the login held at the service at once: the
// caller gets 201 without waiting for the service.
TEST_F(GroupManagerOperationsTest, LogoutEndsEveryReadHeldAtTheService) {
    // Adapts a Run to give only the error code, so the group operations share the Case table with
    // the two listing reads.
    const auto code = [](const quorlin::test::Run& run) {
        return [run](TQGroupManager& m) {
            TQError error;
            run(m, error);
            return error.mErrorCode;
        };
    };
    struct Case {
        const char* name;
        const char* route;
        std::function<int(TQGroupManager&)> run;
        int code;
    };
    // "bans before a join" stalls the bans route, which join("open") reads before sending; the
    // logout must end the join there with 201.
    const std::vector<Case> cases = {
        {"details", GroupRoutes::kGroup, code(details("foreign")), 201},
        {"bans", GroupRoutes::kGroupBans, code(bans("own")), 201},
        {"bans before a join", GroupRoutes::kGroupBans, code(join("open")), 201},
        {"search", GroupRoutes::kGroup, code(search("foreign")), 201},
        {"one's groups", GroupRoutes::kJoinedGroups,
         [](TQGroupManager& m) {
             TQError error;
             m.fetchAllMyGroups(error);
             return error.mErrorCode;
         },
         201},
        {"public groups", GroupRoutes::kPublicGroups,
         [](TQGroupManager& m) {
             TQError error;
             m.fetchPublicGroupsWithCursor("", 10, error);
             return error.mErrorCode;
         },
         201},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // HeldRoute keeps requests on the route waiting until release, then answers with an empty
        // data array.
        HeldRoute stalled(http(), "GET", c.route, HttpReply::json(200, "{\"data\":[]}"));
        auto reading = std::async(std::launch::async, [&] { return c.run(groups()); });
        // The read must be waiting at the service before the logout, so that it is the logout that
        // ends it.
        ASSERT_TRUE(stalled.waitForArrivals());
        alice->logout();
        // kAbortLimit bounds how long the read may take after the logout; a read that waits for
        // the service's answer misses it.
        const bool ended = reading.wait_for(kAbortLimit) == std::future_status::ready;
        // Released whether or not the read ended, so the held request does not stay blocked into
        // the next round.
        stalled.release();
        EXPECT_TRUE(ended) << "the read waited for the service";
        EXPECT_EQ(reading.get(), c.code);
        // The next round is alice's again, with her groups read back.
        ASSERT_EQ(alice->login(), 0);
        TQError error;
        groups().allMyGroups(error);
        ASSERT_NE(groups().myGroupById("own"), nullptr);
    }
}

}  // namespace
}  // namespace quorlin::test
