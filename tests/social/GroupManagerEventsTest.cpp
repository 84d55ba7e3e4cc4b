#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "social/GroupManagerTestSupport.h"

namespace quorlin::test {
namespace {

using MucOp = pb::MUCBody::Operation;

MucEvent event(const std::string& group, MucOp operation, const std::string& from, Names targets = {},
               const std::string& reason = "") {
    return mucEvent(group, operation, from, std::move(targets), reason);
}

class GroupManagerEventsTest : public GroupManagerTest {
protected:
    // The calls the events cause, in order: an application decline of a
    // marker group follows them, and its call ends the record.
    Names heardFrom(const std::vector<MucEvent>& events) {
        for (const MucEvent& e : events) EXPECT_TRUE(sync().pushMucEvent(kUser, e));
        const std::string marker = "rejected end-" + std::to_string(++markers) + " marker";
        EXPECT_TRUE(sync().pushMucEvent(
            kUser, event("end-" + std::to_string(markers), pb::MUCBody::APPLY_DECLINE, "zed", {}, "marker")));
        EXPECT_TRUE(listener.waitForText(marker));
        const std::thread::id callbacks = callbackThread();
        Names heard;
        for (const HeardCall& call : listener.calls.snapshot()) {
            EXPECT_EQ(call.thread, callbacks) << call.text;
            if (call.text == marker) break;
            heard.push_back(call.text);
        }
        return heard;
    }
    std::string ownerOf(const std::string& id) {
        const auto group = groups().myGroupById(id);
        return group ? group->groupOwner() : "(not one's group)";
    }

    int markers = 0;
};

// Each pushed event gives exactly its listener calls, on the callback
// worker, in order, and its stored effect.
TEST_F(GroupManagerEventsTest, PushedEventsGiveTheirListenerCalls) {
    alice->configs().setAutoAcceptGroup(false);
    auto failed = event("g12", pb::MUCBody::CREATE, kUser);
    failed.status.emplace();
    failed.status->set_error_code(pb::MUCBody_Status::PERMISSION_DENIED);
    auto room = event("r1", pb::MUCBody::INVITE, "bob", {}, "hello");
    room.chatroom = true;
    const auto none = [] {};
    std::size_t reads = 0;
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::vector<MucEvent> events;
        Names heard;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"room body", none, {room}, {}, none},
        {"invitation", none, {event("g1", pb::MUCBody::INVITE, "bob", {}, "hello")}, {"invite g1 bob hello"},
         [&] { EXPECT_EQ(groups().myGroupById("g1"), nullptr); }},
        {"repeated invitation", none,
         {event("g1", pb::MUCBody::INVITE, "bob", {}, "a"), event("g1", pb::MUCBody::INVITE, "bob", {}, "a")},
         {"invite g1 bob a", "invite g1 bob a"}, none},
        {"invitation without a group", none, {event("", pb::MUCBody::INVITE, "bob")}, {}, none},
        {"application to one's group", [&] { mine("g1", "alice"); },
         {event("g1", pb::MUCBody::APPLY, "carol", {}, "pls")}, {"apply g1 carol pls"}, none},
        {"application to a group one owns, not listed", [&] { describe("g3", "Alice"); },
         {event("g3", pb::MUCBody::APPLY, "carol", {}, "pls")}, {"apply g3 carol pls"}, none},
        {"application to somebody else's group", [&] { describe("g2", "olga"); },
         {event("g2", pb::MUCBody::APPLY, "carol", {}, "pls")}, {}, none},
        {"application accepted", [&] { describe("g4", "olga"); }, {event("g4", pb::MUCBody::APPLY_ACCEPT, "olga")},
         {"update g4", "accepted g4"}, [&] { EXPECT_EQ(ownerOf("g4"), "olga"); }},
        {"application declined", none, {event("g5", pb::MUCBody::APPLY_DECLINE, "olga", {}, "no")},
         {"rejected g5 no"}, none},
        {"invitation accepted", [&] { mine("g1", "alice", TQGroupSetting::PRIVATE_OWNER_INVITE, 2); },
         {event("g1", pb::MUCBody::INVITE_ACCEPT, "bob")}, {"inviteAccepted g1 bob"},
         [&] {
             const auto group = groups().myGroupById("g1");
             EXPECT_EQ(group->groupMembersCount(), 3);
             EXPECT_EQ(*group->groupMembers(), Names{"bob"});
         }},
        {"invitation accepted, not one's group", none, {event("g9", pb::MUCBody::INVITE_ACCEPT, "bob")}, {}, none},
        {"invitation declined", [&] { mine("g1", "alice"); },
         {event("g1", pb::MUCBody::INVITE_DECLINE, "bob", {}, "busy")}, {"inviteDeclined g1 bob busy"}, none},
        {"invitation declined, not one's group", none, {event("g9", pb::MUCBody::INVITE_DECLINE, "bob", {}, "busy")},
         {}, none},
        {"kicked", [&] { mine("g1", "olga"); }, {event("g1", pb::MUCBody::KICK, "olga", {"bob", kUser})},
         {"update ", "leave g1 0"}, [&] { EXPECT_EQ(groups().myGroupById("g1"), nullptr); }},
        {"others kicked", [&] { mine("g1", "olga"); }, {event("g1", pb::MUCBody::KICK, "olga", {"bob", "carol"})},
         {}, [&] { EXPECT_NE(groups().myGroupById("g1"), nullptr); }},
        {"kicked from a group not listed",
         [&] {
             describe("g6", "olga");
             reads = detailReads();
         },
         {event("g6", pb::MUCBody::KICK, "olga", {kUser})}, {"leave g6 0"},
         [&] { EXPECT_EQ(detailReads(), reads + 1) << "its details are read first"; }},
        {"destroyed", [&] { mine("g1", "olga"); }, {event("g1", pb::MUCBody::DESTROY, "olga")},
         {"update ", "leave g1 1"}, none},
        {"destroyed, not listed", none, {event("g7", pb::MUCBody::DESTROY, "olga")}, {"leave g7 1"}, none},
        {"added directly", [&] { describe("g8", "olga"); },
         {event("g8", pb::MUCBody::DIRECT_JOINED, "olga", {}, "welcome")},
         {"update g8", "autoAccepted g8 olga welcome"},
         [&] { EXPECT_EQ(ownerOf("g8"), "olga"); }},
        {"own creation elsewhere", none, {event("g10", pb::MUCBody::CREATE, kUser)}, {"update g10"},
         [&] { EXPECT_EQ(ownerOf("g10"), kUser); }},
        {"own join elsewhere", none, {event("g11", pb::MUCBody::JOIN, kUser)}, {"update g11"},
         [&] { EXPECT_EQ(ownerOf("g11"), "") << "the owner is left as it was"; }},
        {"own invitation accept elsewhere", none,
         {event("g13", pb::MUCBody::INVITE_ACCEPT, kUser)}, {"update g13"},
         [&] { EXPECT_EQ(ownerOf("g13"), ""); }},
        {"own join of one's group", [&] { mine("g1", "olga"); }, {event("g1", pb::MUCBody::JOIN, kUser)}, {},
         [&] { EXPECT_EQ(ownerOf("g1"), "olga"); }},
        {"own leave elsewhere", [&] { mine("g1", "olga"); }, {event("g1", pb::MUCBody::LEAVE, kUser)}, {"update "},
         none},
        {"own failed creation", none, {failed}, {}, [&] { EXPECT_EQ(groups().myGroupById("g12"), nullptr); }},
        {"own direct join", [&] { describe("g14", "olga"); }, {event("g14", pb::MUCBody::DIRECT_JOINED, kUser)},
         {"update g14", "autoAccepted g14 alice "}, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        groups().replaceMyGroups({});
        c.setup();
        settle();
        EXPECT_EQ(heardFrom(c.events), c.heard);
        c.check();
        listener.calls.clear();
    }
}

// An automatic accept runs on the group manager's worker: while it waits
// for the service the callback worker goes on; after a drop it ends
// without a report, and the next one waits for the connection to come
// back, then reports the list update and the accept in that order.
TEST_F(GroupManagerEventsTest, AutomaticAcceptNeverHoldsTheCallbackWorker) {
    alice->configs().setAutoAcceptGroup(true);
    describe("ga", "olga");
    describe("gb", "olga");
    sync().setMucAnswer(pb::MUCBody::INVITE_ACCEPT, MucAnswer::silence());
    // The accept of ga waits 10 s: on a loaded machine the checks below still
    // run inside it.
    std::optional<quorlin::testing::ScopedTimeScale> slower(std::in_place, 0.25);
    ASSERT_TRUE(sync().pushMucEvent(kUser, event("ga", pb::MUCBody::INVITE, "olga", {}, "first")));
    const auto first = waitForRequest("ga", pb::MUCBody::INVITE_ACCEPT);
    ASSERT_TRUE(first);
    // The accept of ga waits for its answer; other notifications still come.
    EXPECT_EQ(heardFrom({event("gz", pb::MUCBody::APPLY_DECLINE, "olga", {}, "no")}), Names{"rejected gz no"});
    EXPECT_TRUE(TQGroupService::of(*groups().groupWithId("ga")).isOperationPending(pb::MUCBody::INVITE_ACCEPT))
        << "heard while the accept still waits";
    slower.reset();  // the reconnect at the usual pace

    // gb's invitation is queued behind ga's accept; then the connection drops.
    sync().clearMucAnswers();
    sync().setMucAutoAnswer(true);
    ASSERT_TRUE(sync().pushMucEvent(kUser, event("gb", pb::MUCBody::INVITE, "olga", {}, "second")));
    ASSERT_TRUE(sync().closeConnection(kUser));

    ASSERT_TRUE(listener.waitForText("autoAccepted gb olga second"));
    const auto second = waitForRequest("gb", pb::MUCBody::INVITE_ACCEPT);
    ASSERT_TRUE(second);
    EXPECT_NE(second->connection, first->connection) << "sent once the connection was back";
    Names heard = listener.texts();
    const auto marker = std::find(heard.begin(), heard.end(), "rejected end-1 marker");
    ASSERT_NE(marker, heard.end());
    heard.erase(heard.begin(), marker + 1);
    EXPECT_EQ(heard, (Names{"update gb", "autoAccepted gb olga second"}));
    EXPECT_EQ(groups().myGroupById("ga"), nullptr) << "the dropped accept stored nothing";
    EXPECT_EQ(ownerOf("gb"), "olga") << "read after the accept";
}

// A group already among the user's is reported without a request.
TEST_F(GroupManagerEventsTest, AutomaticAcceptOfOnesGroupSendsNothing) {
    alice->configs().setAutoAcceptGroup(true);
    mine("g1", "olga");
    settle();
    ASSERT_TRUE(sync().pushMucEvent(kUser, event("g1", pb::MUCBody::INVITE, "olga", {}, "again")));
    ASSERT_TRUE(listener.waitForText("autoAccepted g1 olga again"));
    EXPECT_EQ(listener.texts(), Names{"autoAccepted g1 olga again"});
    EXPECT_TRUE(mucRequests().empty());
}

// Heard message ids, for items that follow a group event.
class MessageIds : public TQChatManagerListener {
public:
    void onReceiveMessages(const std::vector<std::shared_ptr<TQMessage>>& messages) override {
        for (const auto& message : messages) ids.push(message->msgId());
    }
    Recorder<std::string> ids;
};

// An event whose handling reads the group's details never holds the
// receiving thread: a text after it on the same connection is received
// while the read still waits; the event is handled once it is answered.
TEST_F(GroupManagerEventsTest, DetailsReadOfAnEventNeverHoldsTheReceivingThread) {
    const std::string details = GroupRoutes::detailsJson(describe("g4", "olga"), false);
    auto arrived = std::make_shared<Signal>();
    auto release = std::make_shared<Signal>();
    http().route("GET", GroupRoutes::kGroup, [arrived, release, details](const RecordedRequest&) {
        arrived->notify();
        release->wait();
        return HttpReply::json(200, details);
    });
    MessageIds messages;
    alice->chat().addListener(&messages);
    const std::shared_ptr<void> removal(nullptr, [&](std::nullptr_t) { alice->chat().removeListener(&messages); });
    settle();
    const ServiceNames names;
    ASSERT_TRUE(sync().pushMucEvent(kUser, event("g4", pb::MUCBody::APPLY_ACCEPT, "olga")));
    ASSERT_TRUE(sync().pushItems(kUser, {textItem(8001, names.user("olga"), names.user(kUser), "after")}));
    ASSERT_TRUE(arrived->wait());
    EXPECT_TRUE(messages.ids.waitUntil([](const std::string& id) { return id == "8001"; }));
    EXPECT_TRUE(listener.texts().empty()) << "the event waits for its read";
    release->notify();
    EXPECT_TRUE(listener.waitForText("accepted g4"));
    EXPECT_EQ(listener.texts(), (Names{"update g4", "accepted g4"}));
}

// The events waiting for the event worker are bounded by count and by
// bytes. Behind a held details read, a flood keeps what fits and drops the
// rest with a logged count; what was kept is handled in order, and once the
// worker has caught up events are taken again.
TEST_F(GroupManagerEventsTest, EventsWaitingForTheWorkerAreBounded) {
    struct Case {
        const char* what;
        std::size_t events;
        std::size_t reasonBytes;
    };
    const std::vector<Case> cases = {
        {"by count", TQGroupManager::kMaxQueuedEvents + 20, 8},
        {"by bytes", 2 * TQGroupManager::kMaxQueuedEventBytes / 65536, 65536},
    };
    // The flood goes a piece at a time, each received before the next is
    // pushed: on a slow machine the whole of it may take longer than one
    // wait, a piece never does.
    constexpr std::size_t kPieceBytes = 1u << 20;
    MessageIds messages;
    alice->chat().addListener(&messages);
    const std::shared_ptr<void> removal(nullptr, [&](std::nullptr_t) { alice->chat().removeListener(&messages); });
    const ServiceNames names;
    std::uint64_t nextText = 8100;
    // Received once a text that follows them is.
    const auto received = [&] {
        const std::string after = std::to_string(++nextText);
        return sync().pushItems(kUser, {textItem(nextText, names.user("olga"), names.user(kUser), "after")}) &&
               messages.ids.waitUntil([&](const std::string& id) { return id == after; });
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++round;
        const std::string hold = "hold" + std::to_string(round);
        const std::size_t piece = std::min<std::size_t>(100, kPieceBytes / c.reasonBytes);
        const std::size_t pieces = (c.events + piece - 1) / piece;
        // Held until the test lets it go, past every wait for a piece.
        HeldRoute stalled(http(), "GET", GroupRoutes::kGroup,
                          HttpReply::json(200, GroupRoutes::detailsJson(describe(hold, "olga"), false)),
                          kWaitLimit * static_cast<int>(pieces + 2));
        settle();
        ASSERT_TRUE(sync().pushMucEvent(kUser, event(hold, pb::MUCBody::APPLY_ACCEPT, "olga")));
        ASSERT_TRUE(stalled.waitForArrivals());
        const std::string reason(c.reasonBytes, 'r');
        for (std::size_t i = 0; i < c.events; ++i) {
            ASSERT_TRUE(sync().pushMucEvent(
                kUser, event("f" + std::to_string(i), pb::MUCBody::APPLY_DECLINE, "zed", {}, reason)));
            if ((i + 1) % piece == 0 || i + 1 == c.events) {
                ASSERT_TRUE(received()) << "after f" << i;
            }
        }

        // The held event and what fits beside it wait; the rest was dropped.
        const TQGroupManager::EventBacklog backlog = groups().eventBacklog();
        EXPECT_LE(backlog.events, TQGroupManager::kMaxQueuedEvents);
        EXPECT_LE(backlog.bytes, TQGroupManager::kMaxQueuedEventBytes);
        if (c.reasonBytes > 8) {
            EXPECT_GT(backlog.bytes, TQGroupManager::kMaxQueuedEventBytes - 2 * c.reasonBytes) << "full";
        } else {
            EXPECT_EQ(backlog.events, TQGroupManager::kMaxQueuedEvents);
        }
        const std::size_t kept = backlog.events - 1;
        ASSERT_GT(kept, 0u);
        ASSERT_LT(kept, c.events);
        EXPECT_TRUE(listener.texts().empty()) << "the worker is held";

        stalled.release();
        ASSERT_TRUE(listener.waitForText("rejected f" + std::to_string(kept - 1) + " " + reason));
        ASSERT_TRUE(listener.waitForText("accepted " + hold));
        // Taken again: the count of what was dropped is logged with it.
        ASSERT_TRUE(sync().pushMucEvent(kUser, event("end", pb::MUCBody::APPLY_DECLINE, "zed", {}, "marker")));
        ASSERT_TRUE(listener.waitForText("rejected end marker"));
        const std::string dropped = std::to_string(c.events - kept) + " group events dropped";
        ASSERT_TRUE(log.waitFor(dropped));
        EXPECT_EQ(log.count(dropped), 1u);
        Names rejected;
        for (const std::string& text : listener.texts())
            if (text.rfind("rejected ", 0) == 0) rejected.push_back(text.substr(9, text.find(' ', 9) - 9));
        ASSERT_EQ(rejected.size(), kept + 1);
        for (std::size_t i = 0; i < kept; ++i) EXPECT_EQ(rejected[i], "f" + std::to_string(i));
        EXPECT_EQ(rejected.back(), "end");
    }
}

// A logout while an automatic accept reads the accepted group's details
// returns at once: the read of the ended login is cut off, and nothing of
// the accept reaches the next login.
TEST_F(GroupManagerEventsTest, LogoutDuringAnAutomaticAcceptsReadReturnsAtOnce) {
    alice->configs().setAutoAcceptGroup(true);
    sync().setMucAutoAnswer(true);
    HeldRoute stalled(http(), "GET", GroupRoutes::kGroup,
                   HttpReply::json(200, GroupRoutes::detailsJson(describe("ga", "olga"), false)));
    settle();
    ASSERT_TRUE(sync().pushMucEvent(kUser, event("ga", pb::MUCBody::INVITE, "olga", {}, "hi")));
    ASSERT_TRUE(stalled.waitForArrivals());
    ASSERT_TRUE(waitForRequest("ga", pb::MUCBody::INVITE_ACCEPT)) << "the read follows the accept";
    const auto start = std::chrono::steady_clock::now();
    alice->logout();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAbortLimit);
    stalled.release();

    ASSERT_EQ(alice->login(), 0);
    TQError error;
    EXPECT_TRUE(groups().allMyGroups(error).empty());
    ASSERT_TRUE(alice->flushCallbacks());
    EXPECT_TRUE(listener.texts().empty());
}

// The client's destruction while an event reads a group's details returns
// at once: the read of the ended login is cut off.
TEST_F(GroupManagerEventsTest, DestructionDuringAnEventsReadReturnsAtOnce) {
    HeldRoute stalled(http(), "GET", GroupRoutes::kGroup,
                   HttpReply::json(200, GroupRoutes::detailsJson(describe("g4", "olga"), false)));
    ASSERT_TRUE(sync().pushMucEvent(kUser, event("g4", pb::MUCBody::APPLY_ACCEPT, "olga")));
    ASSERT_TRUE(stalled.waitForArrivals());
    const auto start = std::chrono::steady_clock::now();
    alice.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAbortLimit);
}

}  // namespace
}  // namespace quorlin::test
