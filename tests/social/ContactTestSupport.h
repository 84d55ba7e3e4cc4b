#ifndef QUORLIN_TEST_SOCIAL_CONTACTTESTSUPPORT_H
#define QUORLIN_TEST_SOCIAL_CONTACTTESTSUPPORT_H

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TQContactListener.h"
#include "fixtures/ClientHarness.h"
#include "fixtures/CoreLogCapture.h"
#include "fixtures/LocalHttpRoster.h"
#include "fixtures/StoreFixture.h"
#include "fixtures/Wait.h"
#include "foundation/TQTimeScale.h"
#include "social/TQContactManager.h"

// What the contact manager's tests share: alice's client stack in front of
// the local service (roster and blocks routes included), her contact manager
// wired as the client wires it, and a recording contact listener.
namespace quorlin::test {

using Names = std::vector<std::string>;

// One listener call: its kind ("added", "deleted", "invited", "agreed",
// "refused"), the user, the reason and the thread it came on.
struct HeardContact {
    std::string kind;
    std::string user;
    std::string reason;
    std::thread::id thread;

    std::string text() const { return kind + " " + user; }
};

class RecordingContactListener : public TQContactListener {
public:
    void onContactAdded(const std::string& user) override { record("added", user); }
    void onContactDeleted(const std::string& user) override { record("deleted", user); }
    void onContactInvited(const std::string& user, const std::string& reason) override {
        record("invited", user, reason);
    }
    void onContactAgreed(const std::string& user) override { record("agreed", user); }
    void onContactRefused(const std::string& user) override { record("refused", user); }

    // The calls so far as "kind user" texts.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const HeardContact& h : heard.snapshot()) out.push_back(h.text());
        return out;
    }

    Recorder<HeardContact> heard;

private:
    void record(const std::string& kind, const std::string& user, const std::string& reason = "") {
        heard.push({kind, user, reason, std::this_thread::get_id()});
    }
};

class ContactTest : public ::testing::Test {
protected:
    // Logins need 0.05 or slower: the 40 s roster wait becomes 2 s.
    static constexpr double kScale = 0.05;

    void SetUp() override {
        scale.emplace(kScale);
        routes.emplace(service.http());
        alice.emplace(service, "alice");
        contacts = &alice->contacts();
        contacts->registerContactListener(&listener);
    }
    void TearDown() override {
        destroyAlice();
        scale.reset();
    }

    // As the client's teardown: alice's whole stack goes (her manager with
    // it).
    void destroyAlice() {
        if (!alice) return;
        contacts->removeContactListener(&listener);
        contacts = nullptr;
        alice.reset();
    }

    // The client's login and logout.
    void loginAlice() {
        ASSERT_EQ(alice->login(), 0);
        ASSERT_TRUE(sync().waitForLogin("alice"));
    }
    void logoutAlice() { alice->logout(); }

    LoopbackSyncServer& sync() { return service.sync(); }
    LocalHttpServer& http() { return service.http(); }
    std::string databaseFile(const std::string& user = "alice") const {
        return alice->workPath() + "/quorlinDB/" + user + ".db";
    }
    // The rows of a table as the file holds them, in name order.
    Names rows(const std::string& table, const std::string& user = "alice") const {
        Names names;
        RawDatabase raw(databaseFile(user));
        for (SqlRow& row : raw.rows("SELECT username FROM " + table + " ORDER BY username"))
            names.push_back(row["username"].value_or("<null>"));
        return names;
    }
    // The thread every listener call must come on.
    std::thread::id callbackThread() { return alice->callbackThread(); }

    std::optional<quorlin::testing::ScopedTimeScale> scale;
    CoreLogCapture log;
    LocalService service;
    std::optional<RosterRoutes> routes;
    std::optional<UserStack> alice;
    RecordingContactListener listener;
    TQContactManager* contacts = nullptr;  // alice's
};

}  // namespace quorlin::test

#endif
