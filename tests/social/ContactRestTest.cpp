#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ContactTestSupport.h"
#include "client/http/CurlTestSeam.h"

namespace quorlin::test {
namespace {

using Fetch = std::vector<std::string> (TQContactManager::*)(TQError&);

// One of the two REST reads, as the tests drive it.
struct ReadKind {
    const char* name;
    const char* pattern;
    Fetch fetch;
    std::string okBody;  // a 200 answer the read takes
    const char* logName;
};

const std::vector<ReadKind>& readKinds() {
    static const std::vector<ReadKind> kinds = {
        {"roster", RosterRoutes::kRoster, &TQContactManager::getContactsFromServer,
         RosterRoutes::rosterJson({"x"}, "v9"), "getContactsFromServer"},
        {"blacklist", RosterRoutes::kBlocks, &TQContactManager::getBlackListFromServer,
         RosterRoutes::blocksJson({"x"}), "getBlackListFromServer"},
    };
    return kinds;
}

class ContactRestTest : public ContactTest {
protected:
    // The file's data version as the watching connection sees it: it moves
    // with every write another connection commits.
    static std::string dataVersion(RawDatabase& watcher) {
        return watcher.rows("PRAGMA data_version").at(0).begin()->second.value_or("");
    }
    std::pair<int, Names> read(Fetch fetch) {
        TQError error;
        Names names = std::invoke(fetch, *contacts, error);
        return {error.mErrorCode, names};
    }
};

// How the stored and the received roster versions decide what is stored and
// returned. The list before each read is the table's (loaded into memory).
TEST_F(ContactRestTest, RosterVersionsDecideWhatIsStored) {
    loginAlice();
    struct Case {
        const char* name;
        std::string stored;
        std::string body;
        Names before;
        Names result;
        Names table;
        std::string version;
        bool writes;
        std::string query;  // as sent
    };
    const std::vector<Case> cases = {
        {"nothing stored, nothing received", "", R"({"data":{"roster":[],"version":""}})", {"x"}, {"x"}, {"x"}, "",
         false, "version="},
        {"a first version", "", R"({"data":{"roster":["a","",7,"b"],"version":"v1"}})", {"x"}, {"a", "b"},
         {"a", "b"}, "v1", true, "version="},
        {"the same version, roster not read", "a&b", R"({"data":{"roster":5,"version":"a&b"}})", {"x"}, {"x"},
         {"x"}, "a&b", false, "version=a%26b"},
        {"a new version with no names", "v1", R"({"data":{"roster":[],"version":"v2"}})", {"x"}, {}, {}, "v2", true,
         "version=v1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alice->database().replaceContacts(c.before);
        alice->database().saveRosterVersion(c.stored);
        TQError error;
        ASSERT_EQ(contacts->getContactsFromDB(error), c.before);
        http().clearRequests();
        http().script("GET", RosterRoutes::kRoster, HttpReply::json(200, c.body));
        RawDatabase watcher(databaseFile());
        const std::string versionBefore = dataVersion(watcher);

        const auto [code, names] = read(&TQContactManager::getContactsFromServer);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(names, c.result);
        EXPECT_EQ(rows("contact"), c.table);
        EXPECT_EQ(alice->database().loadRosterVersion(), c.version);
        EXPECT_EQ(dataVersion(watcher) != versionBefore, c.writes);
        EXPECT_EQ(contacts->allContacts(error), c.result);
        const auto sent = http().requestsTo(RosterRoutes::kRoster);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].query, c.query);
        EXPECT_EQ(sent[0].path, "/org/app/users/alice/rosters/");
    }
    // The timing line counts every element of the roster read, skipped ones too.
    EXPECT_TRUE(log.waitFor("loading contacts size :4 "));
}

// The blacklist read replaces the table and the list; an empty answer empties
// both.
TEST_F(ContactRestTest, BlacklistReadReplacesTheList) {
    loginAlice();
    alice->database().replaceBlackList({"old"});
    const std::vector<std::pair<std::string, Names>> answers = {{R"({"data":["m","",7,"t"]})", {"m", "t"}},
                                                                {R"({"data":[]})", {}}};
    for (const auto& [body, expected] : answers) {
        SCOPED_TRACE(body);
        http().script("GET", RosterRoutes::kBlocks, HttpReply::json(200, body));
        const auto [code, names] = read(&TQContactManager::getBlackListFromServer);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(names, expected);
        EXPECT_EQ(rows("blacklist"), expected);
        TQError error;
        EXPECT_EQ(contacts->blacklist(error), expected);
    }
    EXPECT_EQ(http().requestsTo(RosterRoutes::kBlocks).at(0).path, "/org/app/users/alice/blocks/users");
}

// The user name is one path segment, whatever it holds.
TEST_F(ContactRestTest, UserNameIsOnePathSegment) {
    loginAlice();
    alice->config().setLoginInfo("al/ice?x=1", "pw");
    for (const ReadKind& kind : readKinds()) {
        SCOPED_TRACE(kind.name);
        http().clearRequests();
        http().script("GET", kind.pattern, HttpReply::json(200, kind.okBody));
        EXPECT_EQ(read(kind.fetch).first, 0);
        const auto sent = http().requestsTo(kind.pattern);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].routeParam("user"), "al/ice?x=1");
        EXPECT_NE(sent[0].target.find("/users/al%2Fice%3Fx%3D1/"), std::string::npos) << sent[0].target;
    }
}

// Failed reads, their one repeat, and answers of the wrong shape; nothing is
// stored unless the read succeeds.
TEST_F(ContactRestTest, FailuresAndRepeatsOfBothReads) {
    loginAlice();
    struct Case {
        const char* name;
        std::function<void(const ReadKind&)> arrange;
        int code;
        std::size_t requests;  // that reached the server
        bool newToken;
    };
    const auto script = [this](const ReadKind& k, std::vector<HttpReply> replies) {
        for (HttpReply& reply : replies) http().script("GET", k.pattern, std::move(reply));
    };
    const HttpReply refused = HttpReply::json(401, R"({"error":"unauthorized"})");
    const std::vector<Case> cases = {
        {"refused, then accepted with a new token",
         [&](const ReadKind& k) { script(k, {refused, HttpReply::json(200, k.okBody)}); }, 0, 2, true},
        {"refused twice", [&](const ReadKind& k) { script(k, {refused, refused}); }, 202, 2, true},
        {"try again, then accepted",
         [&](const ReadKind& k) {
             curl::testing::injectCode(CURLE_AGAIN, 1);
             script(k, {HttpReply::json(200, k.okBody)});
         },
         0, 1, false},
        {"unreachable, then the next host",
         [&](const ReadKind& k) {
             curl::testing::injectCode(CURLE_COULDNT_RESOLVE_HOST, 1);
             script(k, {HttpReply::json(200, k.okBody)});
         },
         0, 1, false},
        {"cannot connect", [&](const ReadKind&) { curl::testing::injectCode(CURLE_COULDNT_CONNECT, 1); }, 300, 0,
         false},
        {"unknown user", [&](const ReadKind& k) { script(k, {HttpReply::json(404, "{}")}); }, 204, 1, false},
        {"server error", [&](const ReadKind& k) { script(k, {HttpReply::json(500, "{}")}); }, 303, 1, false},
        {"not JSON", [&](const ReadKind& k) { script(k, {HttpReply::json(200, "{")}); }, 303, 1, false},
        {"not an object", [&](const ReadKind& k) { script(k, {HttpReply::json(200, R"(["x"])")}); }, 303, 1, false},
        {"data of the wrong type",
         [&](const ReadKind& k) { script(k, {HttpReply::json(200, R"({"data":"x"})")}); }, 303, 1, false},
    };
    for (const ReadKind& kind : readKinds()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
            http().clearRequests();
            const std::size_t tokens = http().issuedTokens().size();
            c.arrange(kind);
            const auto [code, names] = read(kind.fetch);
            curl::testing::clearInjectedCode();
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(names.empty(), c.code != 0);
            EXPECT_EQ(http().requestsTo(kind.pattern).size(), c.requests);
            EXPECT_EQ(http().issuedTokens().size(), tokens + (c.newToken ? 1 : 0));
        }
    }
    // Roster answers of the wrong shape inside "data".
    for (const char* body : {R"({"data":{"roster":[],"version":7}})", R"({"data":{"version":"v5"}})",
                             R"({"data":{"roster":{},"version":"v5"}})", R"({"data":[]})"}) {
        SCOPED_TRACE(body);
        http().script("GET", RosterRoutes::kRoster, HttpReply::json(200, body));
        EXPECT_EQ(read(&TQContactManager::getContactsFromServer).first, 303);
        EXPECT_NE(alice->database().loadRosterVersion(), "v5");
    }
}

// An unreachable host with no other to turn to (the server list read again
// names no REST host): 300 after the one attempt.
TEST_F(ContactRestTest, UnreachableWithoutAnotherHostIsNotRepeated) {
    loginAlice();
    ServerListJson noRest;
    noRest.validFor(std::chrono::hours(24))
        .addResolver(ServerListHost::resolverAt(LocalHttpServer::kHost, http().port()))
        .addIm(ServerListHost::at(LoopbackSyncServer::kHost, sync().port(), "tcp"));
    http().setServerList(noRest);
    for (const ReadKind& kind : readKinds()) {
        SCOPED_TRACE(kind.name);
        http().clearRequests();
        const std::string attemptLine = std::string(kind.logName) + " ret: ";
        const std::size_t attempts = log.count(attemptLine);
        curl::testing::injectCode(CURLE_COULDNT_RESOLVE_HOST, 1);
        EXPECT_EQ(read(kind.fetch).first, 300);
        EXPECT_EQ(http().requestsTo(kind.pattern).size(), 0u);
        EXPECT_EQ(log.count(attemptLine), attempts + 1);
    }
}

// Before login every read answers 201 with nothing; after it, the first read
// takes the table and later ones answer from memory until logout.
TEST_F(ContactRestTest, ReadsNeedALoginAndLoadOnce) {
    for (Fetch fetch : {&TQContactManager::allContacts, &TQContactManager::blacklist,
                        &TQContactManager::getContactsFromDB, &TQContactManager::getBlackListFromDB,
                        &TQContactManager::getContactsFromServer, &TQContactManager::getBlackListFromServer}) {
        const auto [code, names] = read(fetch);
        EXPECT_EQ(code, 201);
        EXPECT_TRUE(names.empty());
    }
    EXPECT_EQ(http().requestsTo(RosterRoutes::kRoster).size() + http().requestsTo(RosterRoutes::kBlocks).size(), 0u);

    loginAlice();
    alice->database().replaceContacts({"a"});
    alice->database().replaceBlackList({"m"});
    EXPECT_EQ(read(&TQContactManager::allContacts).second, Names{"a"});
    EXPECT_EQ(read(&TQContactManager::blacklist).second, Names{"m"});
    alice->database().saveContact("b");
    alice->database().addToBlackList("n");
    EXPECT_EQ(read(&TQContactManager::allContacts).second, Names{"a"});
    EXPECT_EQ(read(&TQContactManager::blacklist).second, Names{"m"});
    EXPECT_EQ(read(&TQContactManager::getContactsFromDB).second, (Names{"a", "b"}));

    logoutAlice();
    loginAlice();
    alice->database().saveContact("c");
    EXPECT_EQ(read(&TQContactManager::allContacts).second, (Names{"a", "b", "c"}));
    EXPECT_EQ(read(&TQContactManager::blacklist).second, (Names{"m", "n"}));
}

// Both reads answered only once alice has logged out and bob logged in on
// the same client: 201, and nothing lands in bob's store.
TEST_F(ContactRestTest, ReadsAnsweredAfterTheUserChangedStoreNothing) {
    loginAlice();
    // The reads may end before the service answers them: its handlers hold
    // the gate.
    const auto gate = std::make_shared<Signal>();
    Recorder<int> arrived;
    for (const ReadKind& kind : readKinds()) {
        const std::string body = kind.okBody;
        http().route("GET", kind.pattern, [gate, &arrived, body](const RecordedRequest&) {
            arrived.push(1);
            gate->wait();
            return HttpReply::json(200, body);
        });
    }
    std::vector<std::future<std::pair<int, Names>>> reads;
    for (const ReadKind& kind : readKinds())
        reads.push_back(std::async(std::launch::async, [this, &kind] { return read(kind.fetch); }));
    ASSERT_TRUE(arrived.waitFor(2));

    logoutAlice();
    // Bob logs in on the same client.
    ASSERT_EQ(alice->login("bob", "pw-bob-4k2j"), 0);
    gate->notify();

    for (auto& done : reads) {
        const auto [code, names] = done.get();
        EXPECT_EQ(code, 201);
        EXPECT_TRUE(names.empty());
    }
    EXPECT_EQ(log.count("getContactsFromServer but user changed: alice"), 1u);
    EXPECT_EQ(log.count("getBlackListFromServer but user changed: alice"), 1u);
    EXPECT_TRUE(rows("contact", "bob").empty());
    EXPECT_TRUE(rows("blacklist", "bob").empty());
    EXPECT_EQ(alice->database().loadRosterVersion(), "");
}

// The reads the service holds end with their login: a logout, or the
// client's teardown, ends them at once with 201 while the service still
// holds them, and nothing is stored.
TEST_F(ContactRestTest, ReadsInFlightEndWithTheirLogin) {
    // The service holds every read until the round's gate opens, longer
    // than the test waits for the reads to end.
    std::mutex gateMutex;
    std::shared_ptr<Signal> gate;
    Recorder<int> arrived;
    for (const ReadKind& kind : readKinds()) {
        const std::string body = kind.okBody;
        http().route("GET", kind.pattern, [&, body](const RecordedRequest&) {
            std::shared_ptr<Signal> held;
            {
                std::lock_guard<std::mutex> lock(gateMutex);
                held = gate;
            }
            arrived.push(1);
            held->wait(3 * kWaitLimit);
            return HttpReply::json(200, body);
        });
    }
    const std::vector<std::pair<const char*, std::function<void()>>> ends = {
        {"logout", [this] { logoutAlice(); }},
        {"teardown", [this] { destroyAlice(); }},
    };
    std::size_t held = 0;
    for (const auto& [name, end] : ends) {
        SCOPED_TRACE(name);
        const auto round = std::make_shared<Signal>();
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            gate = round;
        }
        loginAlice();
        std::vector<std::future<std::pair<int, Names>>> reads;
        for (const ReadKind& kind : readKinds())
            reads.push_back(std::async(std::launch::async, [this, &kind] { return read(kind.fetch); }));
        held += reads.size();
        ASSERT_TRUE(arrived.waitFor(held));
        std::future<void> ended = std::async(std::launch::async, end);
        const bool prompt = ended.wait_for(kWaitLimit) == std::future_status::ready &&
                            std::all_of(reads.begin(), reads.end(), [](auto& done) {
                                return done.wait_for(kWaitLimit) == std::future_status::ready;
                            });
        EXPECT_TRUE(prompt);
        // The service lets the reads go (if they still wait) before they are
        // awaited below.
        round->notify();
        for (auto& done : reads) {
            const auto [code, names] = done.get();
            EXPECT_EQ(code, 201);
            EXPECT_TRUE(names.empty());
        }
        if (alice) {
            EXPECT_TRUE(rows("contact").empty());
            EXPECT_TRUE(rows("blacklist").empty());
        }
    }
}

// Holds a user's store (its lock) from a thread of its own, until released
// or the wait limit: a conversation listing waits inside its per-row check.
class StoreHold {
public:
    explicit StoreHold(TQDatabase& db) {
        db.insertConversation("store-hold", 0, "");
        mThread = std::thread([this, &db] {
            db.loadAllConversations([this](const std::string&) {
                mHeld.notify();
                mReleased.wait();
                return false;
            });
        });
    }
    ~StoreHold() {
        release();
        mThread.join();
    }
    StoreHold(const StoreHold&) = delete;
    StoreHold& operator=(const StoreHold&) = delete;

    bool held() { return mHeld.wait(); }
    void release() { mReleased.notify(); }

private:
    Signal mHeld;
    Signal mReleased;
    std::thread mThread;
};

// Store reads held while alice logs out and bob logs in on the same client:
// they answer 201 with nothing, fill nothing, and bob's lists are read from
// his own table.
TEST_F(ContactRestTest, StoreReadsOverlappingAUserSwitchFillNothing) {
    loginAlice();
    alice->database().replaceContacts({"alice-friend"});
    alice->database().replaceBlackList({"alice-foe"});
    const std::vector<std::pair<Fetch, const char*>> storeReads = {
        {&TQContactManager::getContactsFromDB, "getContactsFromDB()"},
        {&TQContactManager::getBlackListFromDB, "getBlackListFromDB()"},
        {&TQContactManager::allContacts, "allContacts()"},
        {&TQContactManager::blacklist, "blacklist()"},
    };
    std::vector<std::future<std::pair<int, Names>>> reads;
    {
        StoreHold hold(alice->database());
        ASSERT_TRUE(hold.held());
        for (const auto& [fetch, line] : storeReads) {
            reads.push_back(std::async(std::launch::async, [this, fetch = fetch] { return read(fetch); }));
            // Under way: the read has taken its login.
            ASSERT_TRUE(log.waitFor(line));
        }
        std::future<int> switched = std::async(std::launch::async, [this] {
            logoutAlice();
            return alice->login("bob", "pw-bob-4k2j");
        });
        // Alice's login has ended before her reads get the store.
        ASSERT_TRUE(log.waitFor("logout complete"));
        hold.release();
        ASSERT_EQ(switched.get(), 0);
    }
    for (std::size_t i = 0; i < reads.size(); ++i) {
        SCOPED_TRACE(storeReads[i].second);
        const auto [code, names] = reads[i].get();
        EXPECT_EQ(code, 201);
        EXPECT_TRUE(names.empty());
    }
    alice->database().replaceContacts({"bob-friend"});
    alice->database().replaceBlackList({"bob-foe"});
    EXPECT_EQ(read(&TQContactManager::allContacts), std::make_pair(0, Names{"bob-friend"}));
    EXPECT_EQ(read(&TQContactManager::blacklist), std::make_pair(0, Names{"bob-foe"}));
}

// Readers never see an empty list while refreshes replace one non-empty list
// by another, over and over.
TEST_F(ContactRestTest, ReadersNeverSeeAnEmptyListDuringRefreshes) {
    loginAlice();
    std::atomic<int> served{0};
    http().route("GET", RosterRoutes::kRoster, [&served](const RecordedRequest&) {
        const int n = ++served;
        return HttpReply::json(200, RosterRoutes::rosterJson(n % 2 ? Names{"a", "b"} : Names{"c"},
                                                             "v" + std::to_string(n)));
    });
    http().route("GET", RosterRoutes::kBlocks, [&served](const RecordedRequest&) {
        return HttpReply::json(200, RosterRoutes::blocksJson(served % 2 ? Names{"m"} : Names{"n", "o"}));
    });
    ASSERT_EQ(read(&TQContactManager::getContactsFromServer).first, 0);
    ASSERT_EQ(read(&TQContactManager::getBlackListFromServer).first, 0);

    std::atomic<bool> done{false};
    std::atomic<int> empty{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (Fetch fetch : {&TQContactManager::allContacts, &TQContactManager::blacklist,
                        &TQContactManager::getContactsFromDB, &TQContactManager::getBlackListFromDB}) {
        readers.emplace_back([&, fetch] {
            while (!done) {
                if (read(fetch).second.empty()) ++empty;
                ++reads;
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(read(&TQContactManager::getContactsFromServer).first, 0);
        EXPECT_EQ(read(&TQContactManager::getBlackListFromServer).first, 0);
    }
    done = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(empty, 0);
    EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace quorlin::test
