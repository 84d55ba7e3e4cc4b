#ifndef QUORLIN_TEST_CHAOSMODEL_H
#define QUORLIN_TEST_CHAOSMODEL_H

// The chaos exchange inside: what it planned, what each user process told
// it, and the steps of a run. ChaosExchange.cpp drives a run,
// ChaosChecks.cpp checks it.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChaosExchange.h"
#include "ChaosSupport.h"
#include "fixtures/ClientHarness.h"
#include "fixtures/LocalHttpRoster.h"

namespace quorlin::chaos {

using Clock = std::chrono::steady_clock;

// The user a switched client's other user trades with: it never logs in;
// its items to them are put into their queue by the exchange.
constexpr const char* kCorrespondent = "erin";

// The users who flood a slow listener (FaultKind::Slow): kCrowdSize of them,
// who never log in; the exchange puts their items into the slow user's
// queue, in runs of kCrowdRun from one of them, so a page holds a few small
// conversations and the listener is called once for each. Flood message j
// of a side comes from crowdMember(j) and says tagOf(crowdMember(j), j).
constexpr const char* kCrowdPrefix = "crowd";
constexpr std::size_t kCrowdSize = 40;
constexpr std::size_t kCrowdRun = 10;
inline std::string crowdMember(std::size_t j) {
    char name[16];
    std::snprintf(name, sizeof name, "%s%02zu", kCrowdPrefix, (j / kCrowdRun) % kCrowdSize);
    return name;
}

// The item id of flood message j to side s, far from the server's own ids
// and the correspondent's.
inline std::uint64_t floodItemId(int s, std::size_t j) {
    return 4000000000u + 1000000000u * static_cast<std::uint64_t>(s) + j;
}

enum class FaultKind { Drop, Kill, Silence, Logout, Switch, Slow, Refusal, AppCalls };

// The kill moments and the silences.
// KillCommandOut: as the service receives the item of a command whose
// process waits after its sendMessage (ChaosOptions::cutCommands).
enum KillMoment { KillSending = 0, KillPageOut = 1, KillPageStored = 2, KillCommandOut = 3 };
enum SilenceMoment { SilentLogin = 0, SilentAcks = 1 };
// The runs of the application's calls: amid the streams, or while a login
// is on its way (ChaosOptions::loginCalls).
enum CallsMoment { CallsAmid = 0, CallsInLogin = 1 };

// A fault the engine planned: whose, which kind at which moment, and when,
// as the index of the message of the side whose traffic brings it about.
struct PlannedFault {
    FaultKind kind = FaultKind::Drop;
    int variant = 0;  // Drop: the DropPoint; Kill: a KillMoment; Silence: a SilenceMoment; AppCalls: a CallsMoment
    int user = 0;
    int paced = 0;
    std::size_t at = 0;
    std::size_t handedWhenArmed = 0;  // the paced side's messages issued when it was armed
    // Refusal: how long the service stays away, in the library's production
    // time (the exchange scales it).
    std::chrono::milliseconds stretch{0};
    // AppCalls: the run of calls the user's client makes, and for one in a
    // login, how far into the login (ms, real time) it begins.
    std::vector<AppCallStep> calls;
    int leadMs = 0;
};

// One message, and what the processes told of it.
struct Sent {
    bool issued = false;  // its send command went to a process
    bool made = false;    // the process made it and called sendMessage
    bool handed = false;  // ... and the call returned
    std::string madeId;
    int process = -1;     // the process (of its side) that made it
    int kind = 0;         // 0: the callback takes the outcome, 1: it declines it, 2: no callback
    int callbacks = 0;
    int successes = 0;
    int callbackCode = 0;
    int callbackStatus = -1;
    std::string callbackId;
    int told = 0;  // statuses the listeners heard
    int toldCode = 0;
    int toldStatus = -1;
    std::string toldId;
    // Looked up in the store once its process was killed and started again.
    bool looked = false;
    std::string storedId;
    int storedStatus = -1;
    int storedCount = 0;
    bool counted = false;  // its outcome is known, and counted

    bool resolved() const { return (kind != 2 && callbacks > 0) || (kind == 2 && told > 0) || looked; }
};

// One process of a user, from its start to its end.
struct Incarnation {
    int number = 0;
    std::unique_ptr<ChildProcess> process;
    std::thread reader;
    bool helloed = false;
    bool quitting = false;  // asked to quit
    bool ended = false;     // its link ended and it was reaped
    bool byed = false;
    int status = 0;
};

struct HeardAt {
    int process = 0;
    std::size_t index = 0;
};

// One user, alice or bob, over every process of theirs.
struct Side {
    std::string name;
    std::string peer;
    std::string guest;  // the other user this side's client logs in as in a switch
    std::string work;
    bool fullClient = false;
    unsigned int device = 0;
    std::size_t count = 0;  // messages it sends
    std::vector<Sent> sent;
    std::size_t next = 0;  // messages issued (in order; a restart takes back those never made)
    std::size_t done = 0;  // outcomes known
    bool paused = false;   // its stream waits (a logout, a switch or a restart is under way)
    bool cutNextCommand = false;  // a KillCommandOut is armed: the next command it issues waits for it
    std::vector<std::unique_ptr<Incarnation>> processes;
    std::size_t loginAnswers = 0;
    std::string loginUser;
    int loginCode = 0;
    int loginTries = 0;      // ... of the last login answered
    int loginFirstCode = 0;  // ... and what its first try answered
    std::size_t loggedOut = 0;
    std::size_t looked = 0;
    std::size_t flushed = 0;
    std::size_t unreadAnswers = 0;
    long unread = -1;
    std::map<std::size_t, int> heardByIndex;  // the peer's messages heard, over every process
    std::vector<HeardAt> heardOrder;
    std::map<std::size_t, int> commandsByIndex;  // the same of the peer's commands
    std::vector<HeardAt> commandOrder;
    std::map<std::string, std::size_t> commandIndexById;  // the ids the peer's commands were heard under
    std::map<std::string, int> heardById;
    std::vector<std::string> strays;  // heard, yet not the peer's tagged message
    // The store's highest row id as each login of this user began, and the
    // process it began in: the rows after it were stored by that login.
    std::vector<std::pair<long, int>> marks;
    // The same of the commands it took (the highest number of the store's
    // received commands), one for each mark.
    std::vector<long> commandMarks;
    std::size_t connects = 0;
    std::size_t disconnects = 0;
    // Slow listener stretches: the process's answers to a change of its
    // listener's pace, and the holds of its reading its library logged,
    // and their ends.
    std::size_t paceAnswers = 0;
    std::size_t holds = 0;
    std::size_t resumes = 0;
    // The crowd's flood messages to this user, over every stretch.
    std::size_t flooded = 0;
    std::map<std::size_t, int> floodHeardByIndex;
    std::vector<HeardAt> floodOrder;
    // Contact listings asked of its process during refusal stretches, those
    // it told it began, and those it told the outcome of.
    std::size_t callsAsked = 0;
    std::size_t callsBegun = 0;
    std::size_t callsAnswered = 0;
    // Runs of the application's connection calls its process told it made,
    // and whether its listener heard onConnect last (rather than
    // onDisconnect, or nothing yet).
    std::size_t appCallRuns = 0;
    bool connectedLast = false;

    Incarnation& current() { return *processes.back(); }
};

// The other user a side's client logs in as during a switch.
struct Guest {
    std::string name;
    std::vector<Sent> sent;    // its messages to the correspondent, over every switch
    std::size_t injected = 0;  // the correspondent's items put into its queue
    std::map<std::size_t, int> heardByIndex;
    std::vector<std::string> strays;
};

// What the service's hooks share with the exchange; they run on the
// server's thread and take only this lock.
struct Hooks {
    std::mutex mutex;
    // A kill armed for the user's next page out or next confirmed page, or
    // for the item of its command killIndex.
    bool killArmed = false;
    std::string killUser;
    int killMoment = 0;
    pid_t killPid = 0;
    std::size_t killIndex = 0;
    bool killFired = false;
    std::set<pid_t> killed;  // every process the exchange killed
    // A silence armed for the user's next login or next item.
    bool silenceArmed = false;
    std::string silenceUser;
    int silenceMoment = 0;
    bool silenceFired = false;
    std::set<std::size_t> silent;  // the connections kept silent
    std::array<std::size_t, 2> silences{};
    // The connections up to this one (as ReceivedFrame::connection) were
    // ended by a refusal stretch: what still arrives on them goes
    // unanswered, as on a closing connection. Answered before the service
    // acted on the close, an item would be routed ahead of the earlier ones
    // whose acknowledgements it held.
    std::size_t cutThrough = 0;
    // Items that went out on a connection of another user than their author.
    std::vector<std::string> wrongSender;
    // The items of each side's messages the service received, every try,
    // by the message's index.
    std::array<std::vector<unsigned int>, 2> tries;
};

// Lines of one kind of broken expectation: the first few in full, then a count.
class FaultList {
public:
    static constexpr std::size_t kLines = 20;
    explicit FaultList(std::vector<std::string>& out) : mOut(out) {}
    ~FaultList() {
        if (mMore > 0) mOut.push_back("... and " + std::to_string(mMore) + " more like the above");
    }
    FaultList(const FaultList&) = delete;
    FaultList& operator=(const FaultList&) = delete;
    void add(const std::string& line) {
        if (mShown < kLines) {
            mOut.push_back(line);
            ++mShown;
        } else {
            ++mMore;
        }
    }

private:
    std::vector<std::string>& mOut;
    std::size_t mShown = 0;
    std::size_t mMore = 0;
};

struct StoreRows;

class Exchange {
public:
    explicit Exchange(const ChaosOptions& options);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    ChaosReport run();

private:
    // ---- Waiting and stopping (ChaosExchange.cpp)
    template <class Change>
    void event(Change change) {
        std::lock_guard<std::mutex> lock(mMutex);
        change();
        mLastProgress = Clock::now();
        mChanged.notify_all();
    }
    void faultLocked(const std::string& line) { mReport.faults.push_back(line); }
    void fault(const std::string& line) {
        std::lock_guard<std::mutex> lock(mMutex);
        faultLocked(line);
    }
    void print(const std::string& line) const {
        if (mOptions.print) mOptions.print(line);
    }
    // Waits for pred; false when the run stopped or nothing moved for the
    // stall limit (then it stops the run, naming what it waited for). With
    // a look, pred is tried again that often (for state no event announces).
    // With a wake time, pred is tried again then too (for a pred that turns
    // true with time).
    template <class Pred>
    bool waitLocked(std::unique_lock<std::mutex>& lock, Pred pred, const std::string& what,
                    std::chrono::milliseconds look = std::chrono::milliseconds::zero(),
                    std::optional<Clock::time_point> wakeAt = std::nullopt);
    template <class Pred>
    bool waitFor(Pred pred, const std::string& what, std::chrono::milliseconds look = std::chrono::milliseconds::zero()) {
        std::unique_lock<std::mutex> lock(mMutex);
        return waitLocked(lock, pred, what, look);
    }
    void stopLocked(const std::string& why);
    std::string stateLocked() const;

    // ---- The user processes
    bool startProcess(int s);
    void readEvents(int s, Incarnation& process);
    void handleLocked(int s, Incarnation& process, const std::string& text);
    void heardLocked(int s, Incarnation& process, const std::vector<std::string>& line);
    void heardCommandLocked(int s, Incarnation& process, const std::vector<std::string>& line);
    bool heardFloodLocked(int s, Incarnation& process, const std::string& from, const std::string& text);
    Sent* sentLocked(int s, const std::string& owner, const std::string& index, bool& own);
    void resolvedLocked(int s, Sent& sent, bool own);
    bool commandLocked(int s, const std::string& line);
    // With calls, the login begins a run of the application's calls (the
    // words after the login's own on the process's link).
    bool loginAs(int s, const std::string& user, const std::string& calls = std::string());
    bool logout(int s);
    void pause(int s, bool on);
    void killCurrent(int s);
    bool restart(int s);
    void endProcesses();

    // ---- The plan and the run
    void plan(std::mt19937_64& engine);
    std::size_t capLocked(int s) const;
    std::size_t gateLocked(int s) const;
    std::string describe(const PlannedFault& fault, std::size_t k) const;
    void sendAll(int s);
    void drive();
    bool fire(std::size_t k);
    bool switchUser(int s);
    bool slowStretch(std::size_t k);
    bool refusalStretch(std::size_t k);
    bool appCallRun(std::size_t k);
    bool loginCallRun(std::size_t k);
    bool callRunOver(std::unique_lock<std::mutex>& lock, std::size_t k, std::size_t runs, std::size_t logins,
                     Clock::time_point began);
    void heardCallLocked(int s, const std::vector<std::string>& line);
    void flood(int s, std::size_t first, std::size_t count);
    test::LoopbackSyncServer::Reply respond(const test::ReceivedFrame& frame);
    void killAtPage(const std::string& user, int moment);
    void settle();
    void gatherFigures();

    // ---- The checks (ChaosChecks.cpp)
    void checkMessages();
    void checkSide(int s, const StoreRows& own, const StoreRows& peer, FaultList& outcomes, FaultList& rows,
                   FaultList& delivery, FaultList& order);
    void checkGuests(FaultList& faults);
    void checkProcesses(FaultList& faults);
    std::size_t loginOfRow(const Side& side, long rowid) const;
    void checkCommands(int s, const StoreRows& peer, FaultList& delivery, FaultList& order);
    void checkFlood(int s, const StoreRows& own, FaultList& delivery, FaultList& order);
    void checkSendsAlone(FaultList& faults, const std::string& alone, unsigned int leastTries, unsigned int mostTries);
    void checkSlowsAlone(FaultList& faults);
    void checkRefusalsAlone(FaultList& faults);

    const ChaosOptions& mOptions;
    ChaosReport mReport;
    test::LocalService mService;
    // Each user's contacts, for the listings made during refusal stretches.
    test::RosterRoutes mRosters{mService.http()};
    Hooks mHooks;

    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    Side mSides[2];
    Guest mGuests[2];
    std::vector<PlannedFault> mPlan;
    std::size_t mArmed = 0;  // faults armed so far (in plan order)
    std::size_t mFired = 0;  // faults done so far
    bool mSendersDone = false;
    bool mRefusing = false;  // a refusal stretch is under way
    std::optional<Clock::time_point> mRefusalEnded;  // when the last one ended
    bool mStopped = false;
    Clock::time_point mLastProgress = Clock::now();
};

}  // namespace quorlin::chaos

#endif
