/*
 * Sets up and records the group manager's tests. Each test gets a time scale, a local service
 * whose HTTP side serves the group routes, and alice's user stack, logged in, with a recording
 * listener already attached. Groups are seeded in one of two ways: on the service side, through
 * describe and the routes, or locally, through mine, which fills a group's fields under its lock
 * and saves it. Tests read back what alice sent from the sync server's recorded frames or from the
 * HTTP request log. settle flushes the queued callbacks and then empties the record, so later
 * checks see only new calls.
 */
#ifndef QUORLIN_TEST_SOCIAL_GROUPMANAGERTESTSUPPORT_H
#define QUORLIN_TEST_SOCIAL_GROUPMANAGERTESTSUPPORT_H

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TQGroupManagerListener.h"
#include "fixtures/ClientHarness.h"
#include "fixtures/CoreLogCapture.h"
#include "fixtures/LocalHttpGroups.h"
#include "fixtures/LocalHttpHold.h"
#include "fixtures/Wait.h"
#include "foundation/TQTimeScale.h"
#include "social/TQGroupService.h"
#include "store/TQGroupPrivate.h"

// What the group manager's tests share: alice's client stack (with its group
// manager) in front of the local service with the group routes, and a
// listener that records every call as one line of text.
namespace quorlin::test {

using Names = std::vector<std::string>;

// Joins the ids with commas in list order, so g1 and g2 give "g1,g2". An empty list gives an empty
// string, and the listener's text is then "update " with a trailing space.
inline std::string joined(const std::vector<std::shared_ptr<TQGroup>>& groups) {
    std::string text;
    for (const auto& group : groups) text += (text.empty() ? "" : ",") + group->groupId();
    return text;
}

// One listener call: its text ("update g1,g2", "leave g1 0", ...) and thread.
struct HeardCall {
    std::string text;
    std::thread::id thread;
};

// Each override formats its arguments as one line, starting with a verb, and pushes it with the
// calling thread's id. Tests can then compare the texts in order and check which thread the
// manager called from.
class RecordingGroupListener : public TQGroupManagerListener {
public:
    void onReceiveInviteFromGroup(std::string groupId, const std::string& inviter,
                                  const std::string& message) override {
        hear("invite " + groupId + " " + inviter + " " + message);
    }
    void onReceiveInviteAcceptionFromGroup(std::shared_ptr<TQGroup> group, const std::string& invitee) override {
        hear("inviteAccepted " + group->groupId() + " " + invitee);
    }
    void onReceiveInviteDeclineFromGroup(std::shared_ptr<TQGroup> group, const std::string& invitee,
                                         const std::string& reason) override {
        hear("inviteDeclined " + group->groupId() + " " + invitee + " " + reason);
    }
    void onAutoAcceptInvitationFromGroup(std::shared_ptr<TQGroup> group, const std::string& inviter,
                                         const std::string& message) override {
        hear("autoAccepted " + group->groupId() + " " + inviter + " " + message);
    }
    void onLeaveGroup(std::shared_ptr<TQGroup> group, TQGroup::TQGroupLeaveReason reason) override {
        // The leave reason is printed as its underlying integer value.
        hear("leave " + group->groupId() + " " + std::to_string(static_cast<int>(reason)));
    }
    void onReceiveJoinGroupApplication(std::shared_ptr<TQGroup> group, const std::string& applicant,
                                       const std::string& reason) override {
        hear("apply " + group->groupId() + " " + applicant + " " + reason);
    }
    void onReceiveAcceptionFromGroup(std::shared_ptr<TQGroup> group) override {
        hear("accepted " + group->groupId());
    }
    void onReceiveRejectionFromGroup(const std::string& groupId, const std::string& reason) override {
        hear("rejected " + groupId + " " + reason);
    }
    void onUpdateMyGroupList(const std::vector<std::shared_ptr<TQGroup>>& groups) override {
        hear("update " + joined(groups));
    }

    // Copies only the texts, in recorded order, from a snapshot of calls.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const HeardCall& call : calls.snapshot()) out.push_back(call.text);
        return out;
    }
    // Blocks in the recorder's waitUntil until a call with exactly this text has been recorded,
    // and returns waitUntil's result.
    bool waitForText(const std::string& text) {
        return calls.waitUntil([&](const HeardCall& call) { return call.text == text; });
    }

    // Public so that tests and settle can clear it or wait on it directly.
    Recorder<HeardCall> calls;

private:
    void hear(std::string text) { calls.push({std::move(text), std::this_thread::get_id()}); }
};

class GroupManagerTest : public ::testing::Test {
protected:
    // Logins need 0.05 or slower: 40 s waits become 2 s.
    static constexpr double kScale = 0.05;
    static constexpr const char* kUser = "alice";

    // The scale is set before the stack is built, so the stack runs at scaled time. The listener
    // is added before login, so calls made while logging in are heard. The second assertion waits
    // until the sync server has registered alice.
    void SetUp() override {
        scale.emplace(kScale);
        alice.emplace(service, kUser);
        groups().addListener(&listener);
        ASSERT_EQ(alice->login(), 0);
        ASSERT_TRUE(sync().waitForLogin(kUser));
    }
    // alice is reset before the scale, so the stack is torn down while time is still scaled and
    // before the remaining members are destroyed.
    void TearDown() override {
        alice.reset();
        scale.reset();
    }

    TQGroupManager& groups() { return alice->groups(); }
    LoopbackSyncServer& sync() { return service.sync(); }
    LocalHttpServer& http() { return service.http(); }

    // A group the service knows (details route) with the given owner and style.
    GroupDetails describe(const std::string& id, const std::string& owner,
                          TQGroupSetting::TQGroupStyle style = TQGroupSetting::PRIVATE_MEMBER_INVITE, int count = 2,
                          int max = 200) {
        GroupDetails details;
        details.id = id;
        details.name = "name of " + id;
        details.owner = owner;
        // Styles are compared by enumerator order: PUBLIC_JOIN_APPROVAL and any style after it
        // count as public. Only PUBLIC_JOIN_APPROVAL sets membersOnly, and only
        // PRIVATE_MEMBER_INVITE sets allowInvites. The default style therefore gives public false,
        // membersOnly false and allowInvites true.
        details.isPublic = style >= TQGroupSetting::PUBLIC_JOIN_APPROVAL;
        details.membersOnly = style == TQGroupSetting::PUBLIC_JOIN_APPROVAL;
        details.allowInvites = style == TQGroupSetting::PRIVATE_MEMBER_INVITE;
        details.maxUsers = max;
        details.affiliationsCount = count;
        // Stored on the routes, so the details route answers with this record. The returned copy
        // lets tests compare against what was served.
        routes.putGroup(details);
        return details;
    }
    // One of alice's groups, known locally with owner, style and size.
    std::shared_ptr<TQGroup> mine(const std::string& id, const std::string& owner,
                                  TQGroupSetting::TQGroupStyle style = TQGroupSetting::PRIVATE_MEMBER_INVITE,
                                  int count = 2, int max = 200) {
        // Takes the manager's own object for the id. All fields are then written under a single
        // lock, and members and bans are reset to empty lists.
        std::shared_ptr<TQGroup> group = groups().groupWithId(id);
        {
            const auto fields = TQGroupPrivate::of(*group).locked();
            fields->owner = owner;
            fields->subject = "subject of " + id;
            fields->description = "description of " + id;
            fields->memberCount = count;
            fields->setting.assign(TQGroupSetting(style, max));
            fields->members.assign(Names());
            fields->bans.assign(Names());
        }
        // Saved only after the lock scope has closed.
        groups().saveMyGroup(group);
        return group;
    }
    // Every listener call queued so far has run; then the record is emptied.
    void settle() {
        ASSERT_TRUE(alice->flushCallbacks());
        listener.calls.clear();
    }
    std::thread::id callbackThread() { return alice->callbackThread(); }
    // The group requests alice sent so far.
    std::vector<pb::MUCBody> mucRequests() {
        std::vector<pb::MUCBody> out;
        // Keeps the MUC frames the sync server recorded from alice, in the order received.
        for (const ReceivedFrame& frame : sync().itemsOf(kUser, pb::Meta::MUC)) out.push_back(frame.muc);
        return out;
    }
    // Waits for the first frame from alice that is a MUC request for this id with this operation.
    std::optional<ReceivedFrame> waitForRequest(const std::string& id, pb::MUCBody::Operation operation) {
        return sync().waitForFrameOf(kUser, [&](const ReceivedFrame& frame) {
            return frame.isMuc() && frame.muc.muc_id().name() == id && frame.muc.operation() == operation;
        });
    }
    // Counts HTTP requests to the group detail route. Tests compare the count before and after a
    // step to tell whether it read from the service.
    std::size_t detailReads() { return http().requestsTo(GroupRoutes::kGroup).size(); }
    // Counts HTTP requests to the group bans route, compared in the same way.
    std::size_t banReads() { return http().requestsTo(GroupRoutes::kGroupBans).size(); }

    // Declared first, so it is destroyed last and captures log output from everything torn down
    // before it.
    CoreLogCapture log;
    std::optional<quorlin::testing::ScopedTimeScale> scale;
    LocalService service;
    GroupRoutes routes{service.http()};
    RecordingGroupListener listener;
    std::optional<UserStack> alice;  // last: goes first
};

}  // namespace quorlin::test

#endif
