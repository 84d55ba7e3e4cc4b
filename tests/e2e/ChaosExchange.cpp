#include "ChaosExchange.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <tuple>
#include <utility>

#include "ChaosModel.h"
#include "chat/TQChatReceiver.h"

namespace quorlin::chaos {

using test::DropPoint;
using test::LoopbackRouter;
using test::LoopbackSyncServer;
using test::ReceivedFrame;

namespace {

// The logins run at this scale: a 10 s login wait, enough for a loaded
// sanitizer build on two cores.
constexpr double kLoginScale = 0.2;
// How often a wait on the servers' state looks again (their changes do not
// wake the exchange's own waits).
constexpr std::chrono::milliseconds kServerLook{50};
// What the other user of a switched client sends and receives.
constexpr std::size_t kGuestMessages = 3;
// Item ids of the correspondent's items, far from the server's own.
constexpr std::uint64_t kInjectedIds = 1000000000;
// Indexes of a lookup per line.
constexpr std::size_t kLookupsPerLine = 100;
// A slow listener's calls take this long each, drawn evenly: real time, as
// an application's own work takes, whatever the time scale.
constexpr int kSlowCallLeastMs = 20;
constexpr int kSlowCallMostMs = 150;
// A flood goes into the slow user's queue kFloodBatch messages at a time,
// more once fewer wait there, until the user's library holds its reading
// back (however fast it reads, what waits for the listener then passed its
// bound); at most kFloodMost messages a stretch.
constexpr std::size_t kFloodBatch = 500;
constexpr std::size_t kFloodMost = 12 * TQChatReceiver::kMaxWaitingMessages;
// A refusal stretch lasts 1 to 8 s, and alone the next begins 20 s after the
// last ended at the earliest: production time, scaled as the library's
// reconnect delays are (5 to 9 s for its first attempts), so that a send's
// tries, spaced by those delays, outlast a stretch.
constexpr std::int64_t kRefusalLeastMs = 1000;
constexpr std::int64_t kRefusalMostMs = 8000;
constexpr std::int64_t kRefusalGapMs = 20000;
// Before the cut the service holds acknowledgements back until it holds a
// sender's window of them, or holds one and kLateMs (production time,
// scaled, well within the library's 30 s acknowledgement wait) passed: late
// acknowledgements, however little traffic is left.
constexpr std::int64_t kLateMs = 5000;
// How often a refusal stretch looks at the service's state: often, beside
// stretches of tens of milliseconds.
constexpr std::chrono::milliseconds kRefusalLook{5};
// The contact listings made during a stretch by each user's client: one
// once the client heard its connection end, one half-way through.
constexpr std::size_t kCallsPerStretch = 2;
// A run of the application's own connection calls: 2 to 5 of them, 0 to
// 30 ms apart in real time, as an application's own pace, whatever the
// time scale.
constexpr std::size_t kAppCallsLeast = 2;
constexpr std::size_t kAppCallsMost = 5;
constexpr int kAppCallGapMostMs = 30;
// A run in a login begins 0 to kLoginCallLeadMostMs into it, its calls 0 to
// kLoginCallGapMostMs apart: a login of the local service takes tens of
// milliseconds, so the first call and often more come while its connection
// is on its way.
constexpr int kLoginCallLeadMostMs = 3;
constexpr int kLoginCallGapMostMs = 10;
// The network types a run reports as the network comes back (0 is none).
constexpr int kNetworkTypesMost = 3;
// Once the client is logged in again, how long (real time) its listener may
// take to hear onConnect: the library posts it as the login is answered, so
// only a loaded machine makes this more than a moment.
constexpr std::chrono::seconds kConnectHeardWithin{10};

static_assert(std::tuple_size_v<decltype(ChaosReport::appCallsMade)> == kAppCallKinds);

const char* const kDropNames[] = {"mid-frame", "before-ack", "after-ack", "during-page"};
const char* const kKillNames[] = {"sending", "page out", "page stored", "command out"};
const char* const kSilenceNames[] = {"login", "acks"};
// The version of the contact lists the service serves.
constexpr const char* kRosterVersion = "v1";

std::string passwordOf(const std::string& user) { return user + "-pw"; }

}  // namespace

// ---- Setting up

Exchange::Exchange(const ChaosOptions& options) : mOptions(options) {
    const char* names[2] = {"alice", "bob"};
    const char* guests[2] = {"carol", "dave"};
    for (int s = 0; s < 2; ++s) {
        Side& side = mSides[s];
        side.name = names[s];
        side.peer = names[1 - s];
        side.guest = guests[s];
        side.work = mOptions.root + "/" + side.name;
        // alice runs the client that pings, bob the plain one.
        side.fullClient = s == 0;
        side.device = static_cast<unsigned int>(s + 1);
        side.count = mOptions.messages / 2 + (s == 0 ? mOptions.messages % 2 : 0);
        side.sent.resize(side.count);
        mGuests[s].name = guests[s];
        mHooks.tries[s].assign(side.count, 0);
        mRosters.putRoster(side.name, {side.peer}, kRosterVersion);
    }
    mReport.seed = mOptions.seed;
    mReport.window = mOptions.window;
    mReport.faultsAsked = mOptions.faults();
}

Exchange::~Exchange() { endProcesses(); }

// ---- Waiting and stopping

template <class Pred>
bool Exchange::waitLocked(std::unique_lock<std::mutex>& lock, Pred pred, const std::string& what,
                          std::chrono::milliseconds look, std::optional<Clock::time_point> wakeAt) {
    for (;;) {
        if (mStopped) return false;
        if (pred()) return true;
        const Clock::time_point now = Clock::now();
        const Clock::time_point deadline = mLastProgress + mOptions.stallLimit;
        if (now >= deadline) {
            stopLocked("stalled: nothing moved for " + std::to_string(mOptions.stallLimit.count()) +
                       " ms while waiting for " + what + "; " + stateLocked());
            return false;
        }
        Clock::time_point until = deadline;
        if (look > std::chrono::milliseconds::zero()) until = std::min(until, now + look);
        if (wakeAt && *wakeAt > now) until = std::min(until, *wakeAt);
        mChanged.wait_until(lock, until);
    }
}

void Exchange::stopLocked(const std::string& why) {
    if (!mStopped) faultLocked(why);
    mStopped = true;
    mChanged.notify_all();
}

std::string Exchange::stateLocked() const {
    std::ostringstream out;
    for (const Side& side : mSides)
        out << side.name << ": issued " << side.next << "/" << side.count << ", outcomes " << side.done
            << ", heard " << side.heardByIndex.size() << ", processes " << side.processes.size()
            << (side.paused ? " (paused)" : "") << "; ";
    out << "faults armed " << mArmed << ", done " << mFired << "/" << mPlan.size();
    return out.str();
}

// ---- The user processes

bool Exchange::startProcess(int s) {
    Side& side = mSides[s];
    int number = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        number = static_cast<int>(side.processes.size());
    }
    char scale[32];
    char loginScale[32];
    std::snprintf(scale, sizeof scale, "%.6g", mOptions.timeScale);
    std::snprintf(loginScale, sizeof loginScale, "%.6g", kLoginScale);
    // Each process its own draws, all of them from the seed.
    const std::uint64_t seed = mOptions.seed * 1000003u + static_cast<std::uint64_t>(s * 100000 + number);
    const std::vector<std::string> arguments{mOptions.userProgram,
                                             "user",
                                             "--work",
                                             side.work,
                                             "--client",
                                             side.fullClient ? "full" : "chat",
                                             "--device",
                                             std::to_string(side.device),
                                             "--resolver",
                                             mService.http().url("/quorlin/server.json"),
                                             "--seed",
                                             std::to_string(seed),
                                             "--scale",
                                             scale,
                                             "--login-scale",
                                             loginScale};
    // Under ThreadSanitizer a user process ends at its first report, so the
    // exchange hears of it even from a process it would kill afterwards.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    const std::vector<std::string> settings{std::string("TSAN_OPTIONS=") + (tsan ? tsan : "") +
                                            (tsan && *tsan ? ":" : "") + "halt_on_error=1"};
    std::string error;
    std::unique_ptr<ChildProcess> child = ChildProcess::start(arguments, settings, error);
    std::unique_lock<std::mutex> lock(mMutex);
    if (!child) {
        stopLocked(side.name + ": no process: " + error);
        return false;
    }
    auto process = std::make_unique<Incarnation>();
    process->number = number;
    process->process = std::move(child);
    Incarnation& started = *process;
    side.processes.push_back(std::move(process));
    started.reader = std::thread([this, s, &started] { readEvents(s, started); });
    return waitLocked(lock, [&] { return started.helloed || started.ended; },
                      side.name + "'s process " + std::to_string(number) + " to start") &&
           started.helloed;
}

void Exchange::readEvents(int s, Incarnation& process) {
    std::string line;
    while (process.process->link().receive(line)) event([&] { handleLocked(s, process, line); });
    const int status = process.process->wait();
    // Its link ended with it: a long run starts hundreds of processes, and
    // their records (what they told) stay for the checks, not their
    // descriptors.
    process.process->link().close();
    bool killed = false;
    {
        std::lock_guard<std::mutex> lock(mHooks.mutex);
        killed = mHooks.killed.count(process.process->pid()) != 0;
    }
    event([&] {
        process.ended = true;
        process.status = status;
        if (!killed && !process.quitting)
            stopLocked(mSides[s].name + "'s process " + std::to_string(process.number) + " ended by itself (" +
                       ChildProcess::describe(status) + ")");
    });
}

Sent* Exchange::sentLocked(int s, const std::string& owner, const std::string& index, bool& own) {
    const std::size_t i = std::strtoul(index.c_str(), nullptr, 10);
    own = owner == mSides[s].name;
    std::vector<Sent>& list = own ? mSides[s].sent : mGuests[s].sent;
    if ((own || owner == mGuests[s].name) && i < list.size()) return &list[i];
    faultLocked(mSides[s].name + "'s process told of a message it never sent: " + owner + " " + index);
    return nullptr;
}

void Exchange::resolvedLocked(int s, Sent& sent, bool own) {
    if (sent.counted || !sent.resolved()) return;
    sent.counted = true;
    if (own) ++mSides[s].done;
}

void Exchange::handleLocked(int s, Incarnation& process, const std::string& text) {
    Side& side = mSides[s];
    const std::vector<std::string> line = words(text);
    if (line.empty()) return;
    const std::string& what = line[0];
    const auto rest = [&] { return text.size() > what.size() + 1 ? text.substr(what.size() + 1) : std::string(); };
    bool own = false;
    if (what == "hello") {
        process.helloed = true;
    } else if (what == "commandmark" && line.size() == 3) {
        if (line[1] == side.name) side.commandMarks.push_back(std::atol(line[2].c_str()));
    } else if (what == "mark" && line.size() == 3) {
        if (line[1] == side.name) side.marks.emplace_back(std::atol(line[2].c_str()), process.number);
    } else if (what == "login" && line.size() == 5) {
        side.loginUser = line[1];
        side.loginCode = std::atoi(line[2].c_str());
        side.loginTries = std::atoi(line[3].c_str());
        side.loginFirstCode = std::atoi(line[4].c_str());
        ++side.loginAnswers;
        if (side.loginTries > 1) ++mReport.loginsTriedAgain;
    } else if (what == "note") {
        print(side.name + "'s process " + std::to_string(process.number) + ": " + rest());
    } else if (what == "made" && line.size() == 4) {
        if (Sent* sent = sentLocked(s, line[1], line[2], own)) {
            sent->made = true;
            sent->madeId = line[3];
            sent->process = process.number;
        }
    } else if (what == "handed" && line.size() == 3) {
        if (Sent* sent = sentLocked(s, line[1], line[2], own)) sent->handed = true;
    } else if (what == "outcome" && line.size() == 7) {
        if (Sent* sent = sentLocked(s, line[1], line[2], own)) {
            ++sent->callbacks;
            if (line[3] == "ok") ++sent->successes;
            sent->callbackCode = std::atoi(line[4].c_str());
            sent->callbackStatus = std::atoi(line[5].c_str());
            sent->callbackId = line[6];
            resolvedLocked(s, *sent, own);
        }
    } else if (what == "told" && line.size() == 6) {
        if (Sent* sent = sentLocked(s, line[1], line[2], own)) {
            ++sent->told;
            sent->toldCode = std::atoi(line[3].c_str());
            sent->toldStatus = std::atoi(line[4].c_str());
            sent->toldId = line[5];
            resolvedLocked(s, *sent, own);
        }
    } else if (what == "heard" && line.size() == 5) {
        heardLocked(s, process, line);
    } else if (what == "heardcommand" && line.size() == 5) {
        heardCommandLocked(s, process, line);
    } else if (what == "connected") {
        ++side.connects;
        side.connectedLast = true;
    } else if (what == "disconnected") {
        ++side.disconnects;
        side.connectedLast = false;
    } else if (what == "appcalled" && line.size() == 4) {
        ++side.appCallRuns;
        mReport.appCallsInLogin += std::strtoul(line[3].c_str(), nullptr, 10);
    } else if (what == "loggedout") {
        ++side.loggedOut;
    } else if (what == "stored" && line.size() == 6) {
        if (Sent* sent = sentLocked(s, line[1], line[2], own)) {
            sent->looked = true;
            sent->storedId = line[3];
            sent->storedStatus = std::atoi(line[4].c_str());
            sent->storedCount = std::atoi(line[5].c_str());
            resolvedLocked(s, *sent, own);
        }
    } else if (what == "looked") {
        ++side.looked;
    } else if (what == "flushed") {
        ++side.flushed;
    } else if (what == "unread" && line.size() == 3) {
        side.unread = std::atol(line[2].c_str());
        ++side.unreadAnswers;
    } else if (what == "fault") {
        faultLocked(side.name + "'s process " + std::to_string(process.number) + ": " + rest());
    } else if (what == "paced") {
        ++side.paceAnswers;
    } else if ((what == "calling" && line.size() == 3) || (what == "called" && line.size() == 5)) {
        heardCallLocked(s, line);
    } else if (what == "held") {
        ++side.holds;
    } else if (what == "resumed") {
        ++side.resumes;
    } else if (what == "bye") {
        process.byed = true;
    } else {
        faultLocked(side.name + "'s process " + std::to_string(process.number) + " said: " + text);
    }
}

void Exchange::heardLocked(int s, Incarnation& process, const std::vector<std::string>& line) {
    Side& side = mSides[s];
    Guest& guest = mGuests[s];
    const std::string& user = line[1];
    const std::string& from = line[2];
    const std::string& id = line[3];
    const std::string& text = line[4];
    std::string owner;
    std::size_t index = 0;
    const bool tagged = parseTag(text, owner, index);
    const std::string stray = id + " from " + from + ": " + text;
    if (user == side.name) {
        ++side.heardById[id];
        if (from.rfind(kCrowdPrefix, 0) == 0 && heardFloodLocked(s, process, from, text)) return;
        // A command heard as a message was stored as one.
        if (from != side.peer || !tagged || owner != side.peer || index >= mSides[1 - s].count ||
            isCommandIndex(index)) {
            side.strays.push_back(stray);
            return;
        }
        ++side.heardByIndex[index];
        side.heardOrder.push_back({process.number, index});
    } else if (user == guest.name) {
        if (from != kCorrespondent || !tagged || owner != kCorrespondent || index >= guest.injected) {
            guest.strays.push_back(stray);
            return;
        }
        ++guest.heardByIndex[index];
    } else {
        side.strays.push_back(stray + " (heard as " + user + ")");
    }
}

// A flood message of the crowd, heard by the side it flooded.
bool Exchange::heardFloodLocked(int s, Incarnation& process, const std::string& from, const std::string& text) {
    Side& side = mSides[s];
    std::string owner;
    std::size_t index = 0;
    if (!parseTag(text, owner, index) || owner != from || index >= side.flooded || crowdMember(index) != from)
        return false;
    ++side.floodHeardByIndex[index];
    side.floodOrder.push_back({process.number, index});
    return true;
}

void Exchange::heardCommandLocked(int s, Incarnation& process, const std::vector<std::string>& line) {
    Side& side = mSides[s];
    const std::string& user = line[1];
    const std::string& from = line[2];
    const std::string& id = line[3];
    const std::string& tag = line[4];
    std::string owner;
    std::size_t index = 0;
    const bool tagged = parseTag(tag, owner, index);
    const std::string stray = "command " + id + " from " + from + ": " + tag;
    if (user != side.name) {
        // Nobody sends the other users commands.
        if (user == mGuests[s].name)
            mGuests[s].strays.push_back(stray);
        else
            side.strays.push_back(stray + " (heard as " + user + ")");
        return;
    }
    ++side.heardById[id];
    if (from != side.peer || !tagged || owner != side.peer || index >= mSides[1 - s].count || !isCommandIndex(index)) {
        side.strays.push_back(stray);
        return;
    }
    ++side.commandsByIndex[index];
    side.commandOrder.push_back({process.number, index});
    side.commandIndexById[id] = index;
}

// A contact listing of a refusal stretch began, or told its outcome.
void Exchange::heardCallLocked(int s, const std::vector<std::string>& line) {
    Side& side = mSides[s];
    const std::string call = side.name + "'s contact listing " + line[2];
    if (line[1] != side.name) faultLocked(call + " was made as " + line[1]);
    if (line[0] == "calling") {
        ++side.callsBegun;
        if (mRefusing)
            ++mReport.calls;
        else
            faultLocked(call + " began after its stretch ended");
        return;
    }
    ++side.callsAnswered;
    ++mReport.callOutcomes[line[3]];
    // Whenever it was answered, a listing that succeeded names the peer.
    if (line[3] == "0" && line[4] != side.peer)
        faultLocked(call + " succeeded with the contacts " + line[4] + ", not " + side.peer);
}

bool Exchange::commandLocked(int s, const std::string& line) {
    Incarnation& process = mSides[s].current();
    // A process that is gone takes nothing; what it was sent is sent again
    // to the one that follows it.
    return !process.ended && process.process->link().send(line);
}

bool Exchange::loginAs(int s, const std::string& user, const std::string& calls) {
    Side& side = mSides[s];
    std::unique_lock<std::mutex> lock(mMutex);
    const std::size_t answers = side.loginAnswers;
    commandLocked(s, "login " + user + " " + passwordOf(user) + (calls.empty() ? "" : " " + calls));
    if (!waitLocked(lock, [&] { return side.loginAnswers > answers; }, side.name + "'s client to log in as " + user))
        return false;
    if (side.loginUser != user || side.loginCode != 0) {
        stopLocked(side.name + "'s client: the login as " + user + " answered " + std::to_string(side.loginCode));
        return false;
    }
    return true;
}

bool Exchange::logout(int s) {
    Side& side = mSides[s];
    std::unique_lock<std::mutex> lock(mMutex);
    const std::size_t done = side.loggedOut;
    commandLocked(s, "logout");
    return waitLocked(lock, [&] { return side.loggedOut > done; }, side.name + "'s client to log out");
}

void Exchange::pause(int s, bool on) {
    // Commands go out under the lock: once paused, no send follows.
    event([&] { mSides[s].paused = on; });
}

void Exchange::killCurrent(int s) {
    Incarnation* process = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        process = &mSides[s].current();
    }
    {
        std::lock_guard<std::mutex> lock(mHooks.mutex);
        mHooks.killed.insert(process->process->pid());
    }
    process->process->kill();
}

// The side's current process was killed: once it is gone, the next one
// starts on the same work folder, logs in, and looks up what the dead one
// left untold; then the stream goes on.
bool Exchange::restart(int s) {
    Side& side = mSides[s];
    pause(s, true);
    Incarnation* dead = nullptr;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        dead = &side.current();
        if (!waitLocked(lock, [&] { return dead->ended; }, side.name + "'s killed process to end")) return false;
    }
    dead->reader.join();
    std::vector<std::size_t> untold;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // What it never made is issued again, in order (it made them in order).
        while (side.next > 0 && !side.sent[side.next - 1].made) side.sent[--side.next].issued = false;
        for (std::size_t i = 0; i < side.next; ++i)
            if (side.sent[i].made && !side.sent[i].resolved()) untold.push_back(i);
    }
    if (!startProcess(s) || !loginAs(s, side.name)) return false;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        const std::size_t looked = side.looked;
        std::size_t lines = 0;
        for (std::size_t first = 0; first < untold.size(); first += kLookupsPerLine, ++lines) {
            std::string command = "lookup " + side.peer;
            for (std::size_t i = first; i < std::min(untold.size(), first + kLookupsPerLine); ++i)
                command += " " + std::to_string(untold[i]);
            commandLocked(s, command);
        }
        if (!waitLocked(lock, [&] { return side.looked >= looked + lines; },
                        side.name + "'s new process to look up what the killed one left untold"))
            return false;
        // A message whose sendMessage the kill cut short, and which the
        // store does not know, was never taken: it is made again (it can
        // only be the last one made). Not a command: no store keeps one, so
        // nothing tells whether the library took it, and it may have gone
        // out before the kill; made again under a new id, it would reach
        // the peer twice. Its outcome stays untold, as of a command the
        // kill caught in flight.
        if (side.next > 0) {
            Sent& last = side.sent[side.next - 1];
            if (last.made && !last.handed && last.looked && last.storedCount == 0) {
                if (isCommandIndex(side.next - 1)) {
                    ++mReport.commandsCutShort;
                } else {
                    if (last.counted) --side.done;
                    last = Sent();
                    --side.next;
                    ++mReport.cutShort;
                }
            }
        }
        ++mReport.restarts;
    }
    pause(s, false);
    return true;
}

// Kills what still runs (a run that stopped early) and waits for every
// reader.
void Exchange::endProcesses() {
    for (Side& side : mSides) {
        std::vector<Incarnation*> processes;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (auto& process : side.processes) processes.push_back(process.get());
        }
        for (Incarnation* process : processes) {
            bool ended = false;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                ended = process->ended;
                process->quitting = true;
            }
            if (!ended) {
                {
                    std::lock_guard<std::mutex> lock(mHooks.mutex);
                    mHooks.killed.insert(process->process->pid());
                }
                process->process->kill();
            }
            if (process->reader.joinable()) process->reader.join();
        }
    }
}

// ---- The plan

namespace {

// A run's calls as its process reads them.
std::string callWords(const std::vector<AppCallStep>& calls) {
    std::string words;
    for (const AppCallStep& step : calls)
        words += std::string(" ") + kAppCallWords[step.call] + " " + std::to_string(step.network) + " " +
                 std::to_string(step.gapMs);
    return words;
}

}  // namespace

void Exchange::plan(std::mt19937_64& engine) {
    // Every fault is brought about by traffic that still follows it: its own
    // side's items (a drop mid-frame: the acknowledgements; before and after
    // an acknowledgement, a silence of the acknowledgements: the items), or
    // the peer's items (a drop during a page, a kill once a page went out or
    // was stored). The others act at the paced side's moment.
    const auto add = [&](FaultKind kind, int variant) {
        PlannedFault fault;
        fault.kind = kind;
        fault.variant = variant;
        fault.user = static_cast<int>(engine() % 2);
        const bool byPeer = (kind == FaultKind::Drop && variant == static_cast<int>(DropPoint::DuringPage)) ||
                            (kind == FaultKind::Kill && (variant == KillPageOut || variant == KillPageStored));
        fault.paced = byPeer ? 1 - fault.user : fault.user;
        const std::size_t count = mSides[fault.paced].count;
        const std::size_t room = count > 4 * mOptions.window ? count - 4 * mOptions.window : 1;
        fault.at = static_cast<std::size_t>(engine() % room);
        mPlan.push_back(fault);
    };
    for (std::size_t k = 0; k < mOptions.drops; ++k) add(FaultKind::Drop, static_cast<int>(k % test::kDropPoints));
    // Kills while sending and while receiving in turn; the receiving ones
    // once a page went out and once a page was stored, in turn.
    for (std::size_t k = 0; k < mOptions.kills; ++k)
        add(FaultKind::Kill, k % 2 == 0 ? KillSending : (k / 2) % 2 == 0 ? KillPageOut : KillPageStored);
    for (std::size_t k = 0; k < mOptions.silences; ++k) add(FaultKind::Silence, static_cast<int>(k % 2));
    for (std::size_t k = 0; k < mOptions.logouts; ++k) add(FaultKind::Logout, 0);
    for (std::size_t k = 0; k < mOptions.switches; ++k) add(FaultKind::Switch, 0);
    for (std::size_t k = 0; k < mOptions.slows; ++k) add(FaultKind::Slow, 0);
    for (std::size_t k = 0; k < mOptions.cutCommands; ++k) add(FaultKind::Kill, KillCommandOut);
    // Drawn after the others, so a seed plans them as it did before there were refusals.
    for (std::size_t k = 0; k < mOptions.refusals; ++k) {
        add(FaultKind::Refusal, 0);
        mPlan.back().stretch = std::chrono::milliseconds(
            kRefusalLeastMs + static_cast<std::int64_t>(engine() % (kRefusalMostMs - kRefusalLeastMs + 1)));
    }
    // Drawn last as well. The first call of a run ends the connection and
    // the last one connects, each kind in turn, so that a few runs make
    // every call; those between are any the client offers. A run begun by
    // forceDisconnect is the plain client's: the full one offers no such
    // call. Amid the streams a send asks for the connection whatever the
    // last call left; in a login nothing else asks, so there the last call
    // is the network back while the run has it gone, else a reconnect.
    const int plain = mSides[0].fullClient ? 1 : 0;
    const auto drawRun = [&](std::size_t k, int moment) {
        static constexpr AppCall kCuts[] = {CallDisconnect, CallForceDisconnect, CallNetworkGone};
        add(FaultKind::AppCalls, moment);
        PlannedFault& fault = mPlan.back();
        const AppCall first = kCuts[k % 3];
        if (first == CallForceDisconnect) fault.user = fault.paced = plain;
        const bool forceOffered = !mSides[fault.user].fullClient;
        const std::size_t length =
            kAppCallsLeast + static_cast<std::size_t>(engine() % (kAppCallsMost - kAppCallsLeast + 1));
        const int gapMost = moment == CallsInLogin ? kLoginCallGapMostMs : kAppCallGapMostMs;
        bool networkGone = false;
        for (std::size_t c = 0; c < length; ++c) {
            AppCallStep step;
            if (c == 0) {
                step.call = first;
            } else if (c + 1 == length && moment == CallsInLogin) {
                step.call = networkGone ? CallNetworkBack : CallReconnect;
            } else if (c + 1 == length) {
                step.call = k % 2 == 0 ? CallReconnect : CallNetworkBack;
            } else {
                std::vector<AppCall> offered{CallReconnect, CallDisconnect, CallNetworkGone, CallNetworkBack};
                if (forceOffered) offered.push_back(CallForceDisconnect);
                step.call = offered[static_cast<std::size_t>(engine() % offered.size())];
            }
            if (step.call == CallNetworkGone) networkGone = true;
            if (step.call == CallNetworkBack) {
                networkGone = false;
                step.network = 1 + static_cast<int>(engine() % kNetworkTypesMost);
            }
            if (c + 1 < length) step.gapMs = static_cast<int>(engine() % (gapMost + 1));
            fault.calls.push_back(step);
        }
        if (moment == CallsInLogin) fault.leadMs = static_cast<int>(engine() % (kLoginCallLeadMostMs + 1));
    };
    for (std::size_t k = 0; k < mOptions.appCalls; ++k) drawRun(k, CallsAmid);
    // Drawn after every other kind, so a seed plans those as it did before.
    for (std::size_t k = 0; k < mOptions.loginCalls; ++k) drawRun(k, CallsInLogin);
    std::stable_sort(mPlan.begin(), mPlan.end(),
                     [](const PlannedFault& a, const PlannedFault& b) { return a.at < b.at; });
}

// How far side s may issue messages at most: one message is kept back for
// every fault it paces that is not armed yet, so each of them finds traffic
// to bring it about (a kill at a command's item as many as hold a command).
// Without this a side that ran ahead of its moments (each armed fault lets
// it go a few windows on) could finish while a fault waited for its
// traffic, and the peer waited for that fault. And one more for as long as
// a fault it paces has not fired: the traffic that follows an arm may bring
// the fault about only after the side's outcomes came (the peer's page
// goes out after the sender's acknowledgement; the service counts a drop
// after the acknowledgement it cut after), and once both streams ended a
// fault still waiting would never fire.
std::size_t Exchange::capLocked(int s) const {
    std::size_t kept = 0;
    for (std::size_t k = mArmed; k < mPlan.size(); ++k)
        if (mPlan[k].paced == s)
            kept += mPlan[k].kind == FaultKind::Kill && mPlan[k].variant == KillCommandOut ? kCommandShare : 1;
    for (std::size_t k = mFired; k < mPlan.size(); ++k)
        if (mPlan[k].paced == s) {
            ++kept;
            break;
        }
    return mSides[s].count > kept ? mSides[s].count - kept : 0;
}

// How far side s may issue messages: up to the moment of its next fault
// until that fault is armed, then a few windows past what it had issued by
// then, so traffic that can bring it about follows the arm.
std::size_t Exchange::gateLocked(int s) const {
    std::size_t gate = std::numeric_limits<std::size_t>::max();
    for (std::size_t k = mFired; k < mPlan.size(); ++k) {
        if (mPlan[k].paced != s) continue;
        gate = k < mArmed ? mPlan[k].handedWhenArmed + 2 * mOptions.window : mPlan[k].at;
        break;
    }
    return std::min(gate, capLocked(s));
}

std::string Exchange::describe(const PlannedFault& fault, std::size_t k) const {
    std::string what;
    const std::string& user = mSides[fault.user].name;
    switch (fault.kind) {
    case FaultKind::Drop:
        what = std::string("drop ") + kDropNames[fault.variant] + " of " + user + "'s connection";
        break;
    case FaultKind::Kill:
        what = std::string("kill of ") + user + "'s process (" + kKillNames[fault.variant] + ")";
        break;
    case FaultKind::Silence:
        what = std::string("silence of ") + user + "'s connection (" + kSilenceNames[fault.variant] + ")";
        break;
    case FaultKind::Logout:
        what = "logout and login of " + user;
        break;
    case FaultKind::Switch:
        what = "switch of " + user + "'s client to " + mSides[fault.user].guest + " and back";
        break;
    case FaultKind::Slow:
        what = "slow listener of " + user + " under a flood";
        break;
    case FaultKind::Refusal: {
        char length[64];
        std::snprintf(length, sizeof length, "%.3g s (%.3g ms)", static_cast<double>(fault.stretch.count()) / 1000,
                      static_cast<double>(fault.stretch.count()) * mOptions.timeScale);
        what = std::string("the service away for ") + length;
        break;
    }
    case FaultKind::AppCalls:
        what = "connection calls of " + user + "'s application";
        if (fault.variant == CallsInLogin) what += " in a login, from " + std::to_string(fault.leadMs) + " ms in";
        what += ":";
        for (std::size_t c = 0; c < fault.calls.size(); ++c) {
            const AppCallStep& step = fault.calls[c];
            what += std::string(c == 0 ? " " : ", ") + kAppCallWords[step.call];
            if (step.call == CallNetworkBack) what += " " + std::to_string(step.network);
            if (c + 1 < fault.calls.size()) what += " +" + std::to_string(step.gapMs) + " ms";
        }
        break;
    }
    return "fault " + std::to_string(k) + " (" + what + " at " + mSides[fault.paced].name + "'s message " +
           std::to_string(fault.at) + ")";
}

// ---- The run

void Exchange::sendAll(int s) {
    Side& side = mSides[s];
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        const bool go = waitLocked(
            lock,
            [&] {
                return side.done == side.count ||
                       (side.next < side.count && !side.paused && side.next - side.done < mOptions.window &&
                        side.next < gateLocked(s));
            },
            side.name + " to issue message " + std::to_string(side.next));
        if (!go || side.done == side.count) return;
        const std::size_t i = side.next++;
        Sent& sent = side.sent[i];
        sent.issued = true;
        sent.kind = static_cast<int>(i % 3);
        std::string line = "send " + side.peer + " " + std::to_string(i) + " " + std::to_string(sent.kind);
        if (side.cutNextCommand && isCommandIndex(i)) {
            // The process waits once its sendMessage returned, telling
            // nothing, until the kill comes with the command's item.
            side.cutNextCommand = false;
            std::lock_guard<std::mutex> hooks(mHooks.mutex);
            mHooks.killArmed = true;
            mHooks.killFired = false;
            mHooks.killUser = side.name;
            mHooks.killMoment = KillCommandOut;
            mHooks.killPid = side.current().process->pid();
            mHooks.killIndex = i;
            line += " cut";
        }
        commandLocked(s, line);
        mLastProgress = Clock::now();
        mChanged.notify_all();
    }
}

void Exchange::drive() {
    for (std::size_t k = 0; k < mPlan.size(); ++k) {
        const PlannedFault& fault = mPlan[k];
        {
            std::unique_lock<std::mutex> lock(mMutex);
            if (!waitLocked(
                    lock,
                    [&] { return mSides[fault.paced].next >= std::min(fault.at, capLocked(fault.paced)); },
                    "the moment of " + describe(fault, k)))
                return;
        }
        if (mOptions.verbose) {
            std::lock_guard<std::mutex> lock(mMutex);
            print(describe(fault, k) + ": " + stateLocked());
        }
        if (!fire(k)) return;
        event([&] {
            mFired = k + 1;
            if (mFired % std::max<std::size_t>(1, mPlan.size() / 10) == 0) print(stateLocked());
        });
    }
}

// Arms fault k and waits until it did its work; false when the run stopped.
bool Exchange::fire(std::size_t k) {
    const PlannedFault fault = mPlan[k];
    LoopbackSyncServer& sync = mService.sync();
    const int s = fault.user;
    const std::string& user = mSides[s].name;
    const std::string what = describe(fault, k);
    const auto armed = [&] {
        event([&] {
            mPlan[k].handedWhenArmed = mSides[fault.paced].next;
            mArmed = k + 1;
        });
    };
    // Waits for a fault brought about by traffic; once both streams ended
    // none will come.
    const auto waitFired = [&](auto fired) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!waitLocked(lock, [&] { return mSendersDone || fired(); }, what + " to fire", kServerLook)) return false;
        if (fired()) return true;
        faultLocked(what + " never fired: the streams ended first");
        return false;
    };
    switch (fault.kind) {
    case FaultKind::Drop: {
        const std::size_t before = sync.counters().dropCount();
        sync.armDrop(user, static_cast<DropPoint>(fault.variant));
        armed();
        if (!waitFired([&] { return sync.counters().dropCount() > before; })) sync.disarmDrops(user);
        return !mStopped;
    }
    case FaultKind::Kill:
        if (fault.variant == KillSending) {
            armed();
            pause(s, true);
            killCurrent(s);
        } else {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                std::lock_guard<std::mutex> hooks(mHooks.mutex);
                mHooks.killFired = false;
                if (fault.variant == KillCommandOut) {
                    // sendAll arms it as it issues the side's next command.
                    mHooks.killArmed = false;
                    mSides[s].cutNextCommand = true;
                } else {
                    mHooks.killArmed = true;
                    mHooks.killUser = user;
                    mHooks.killMoment = fault.variant;
                    mHooks.killPid = mSides[s].current().process->pid();
                }
            }
            armed();
            const bool fired = waitFired([&] {
                std::lock_guard<std::mutex> hooks(mHooks.mutex);
                return mHooks.killFired;
            });
            if (!fired) {
                std::lock_guard<std::mutex> lock(mMutex);
                mSides[s].cutNextCommand = false;
                std::lock_guard<std::mutex> hooks(mHooks.mutex);
                if (!mHooks.killFired) {
                    mHooks.killArmed = false;
                    return !mStopped;
                }
            }
        }
        // A kill at a command's item is one while sending.
        ++mReport.kills[static_cast<std::size_t>(fault.variant == KillCommandOut ? KillSending : fault.variant)];
        return restart(s);
    case FaultKind::Silence: {
        {
            std::lock_guard<std::mutex> hooks(mHooks.mutex);
            mHooks.silenceArmed = true;
            mHooks.silenceFired = false;
            mHooks.silenceUser = user;
            mHooks.silenceMoment = fault.variant;
        }
        armed();
        // The next login is the client's own, after this end of its connection.
        if (fault.variant == SilentLogin) sync.closeConnection(user);
        if (!waitFired([&] {
                std::lock_guard<std::mutex> hooks(mHooks.mutex);
                return mHooks.silenceFired;
            })) {
            std::lock_guard<std::mutex> hooks(mHooks.mutex);
            mHooks.silenceArmed = false;
        }
        return !mStopped;
    }
    case FaultKind::Logout:
        armed();
        pause(s, true);
        if (!logout(s) || !loginAs(s, user)) return false;
        pause(s, false);
        ++mReport.logouts;
        return true;
    case FaultKind::Switch:
        armed();
        if (!switchUser(s)) return false;
        ++mReport.switches;
        return true;
    case FaultKind::Slow:
        return slowStretch(k);
    case FaultKind::Refusal:
        return refusalStretch(k);
    case FaultKind::AppCalls:
        return fault.variant == CallsInLogin ? loginCallRun(k) : appCallRun(k);
    }
    return false;
}

// A run of the application's own connection calls: the user's process
// makes them on a thread of its own while both streams go on (the paced
// side a few windows past the run's moment, as for any armed fault). The
// run is over once the client logged in to the service again since it
// began and its listener heard onConnect last: the run's last call
// connects, and the application is told so.
bool Exchange::appCallRun(std::size_t k) {
    const PlannedFault& fault = mPlan[k];
    Side& side = mSides[fault.user];
    const std::size_t logins = mService.sync().loginCount(side.name);
    const Clock::time_point began = Clock::now();
    std::unique_lock<std::mutex> lock(mMutex);
    mPlan[k].handedWhenArmed = side.next;
    mArmed = k + 1;
    const std::size_t runs = side.appCallRuns;
    commandLocked(fault.user, "appcalls " + std::to_string(k) + callWords(fault.calls));
    mLastProgress = Clock::now();
    mChanged.notify_all();
    return callRunOver(lock, k, runs, logins, began);
}

// A run of the application's connection calls while a login is on its
// way: the user's client logs out (its stream paused, as in a logout) and
// logs in again, its process beginning the run on a thread of its own as
// the login begins, so that its first calls are decided while the login's
// connection is on its way. The stream goes on once the login answered;
// the run is over as one amid the streams is.
bool Exchange::loginCallRun(std::size_t k) {
    const PlannedFault fault = mPlan[k];
    const int s = fault.user;
    Side& side = mSides[s];
    std::size_t runs = 0;
    event([&] {
        mPlan[k].handedWhenArmed = side.next;
        mArmed = k + 1;
        runs = side.appCallRuns;
    });
    pause(s, true);
    if (!logout(s)) return false;
    const std::size_t logins = mService.sync().loginCount(side.name);
    const Clock::time_point began = Clock::now();
    if (!loginAs(s, side.name,
                 "calls " + std::to_string(k) + " " + std::to_string(fault.leadMs) + callWords(fault.calls)))
        return false;
    pause(s, false);
    std::unique_lock<std::mutex> lock(mMutex);
    // A disconnect during the login leaves it to its own wait, and the
    // process tries again: counted, with what the first try answered.
    if (side.loginTries > 1) {
        ++mReport.loginsWithCallsTriedAgain;
        ++mReport.loginsWithCallsFirstTries[std::to_string(side.loginFirstCode)];
    }
    return callRunOver(lock, k, runs, logins, began);
}

// A run is over once its calls were made, the client logged in to the
// service again since it began, and its listener heard onConnect last.
bool Exchange::callRunOver(std::unique_lock<std::mutex>& lock, std::size_t k, std::size_t runs, std::size_t logins,
                           Clock::time_point began) {
    const PlannedFault& fault = mPlan[k];
    Side& side = mSides[fault.user];
    LoopbackSyncServer& sync = mService.sync();
    const std::string what = describe(fault, k);
    if (!waitLocked(lock, [&] { return side.appCallRuns > runs; }, what + ": the calls to be made") ||
        !waitLocked(lock, [&] { return sync.loginCount(side.name) > logins && sync.isOnline(side.name); },
                    what + ": " + side.name + "'s client to log in again", kServerLook))
        return false;
    const Clock::time_point online = Clock::now();
    const Clock::time_point until = online + kConnectHeardWithin;
    if (!waitLocked(lock, [&] { return side.connectedLast || Clock::now() >= until; },
                    what + ": " + side.name + "'s listener to hear onConnect", kServerLook, until))
        return false;
    if (!side.connectedLast)
        faultLocked(what + ": " + side.name + "'s client logged in again, yet " +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kConnectHeardWithin).count()) +
                    " ms on its listener had last heard onDisconnect");
    ++(fault.variant == CallsInLogin ? mReport.loginCallRuns : mReport.appCalls);
    for (const AppCallStep& step : fault.calls) ++mReport.appCallsMade[step.call];
    if (mOptions.verbose)
        print(what + ": logged in again " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(online - began).count()) +
              (fault.variant == CallsInLogin ? " ms after the login began" : " ms after the first call"));
    return true;
}

// A slow listener stretch: the side's listener takes kSlowCallLeastMs to
// kSlowCallMostMs a call, and the crowd floods the side until its library
// holds the reading of its connection back. The side's stream, kept at the
// stretch's moment until then, goes on for a few windows while the reading
// is held, its acknowledgements unread behind the flood; the peer's goes on
// throughout. Once the library reads again (the listener caught up with
// what waited) the listener is quick again, and hears the rest of the
// flood at once.
bool Exchange::slowStretch(std::size_t k) {
    const PlannedFault fault = mPlan[k];
    const int s = fault.user;
    Side& side = mSides[s];
    LoopbackSyncServer& sync = mService.sync();
    const std::string what = describe(fault, k);
    const auto pace = [&](int least, int most) {
        std::unique_lock<std::mutex> lock(mMutex);
        const std::size_t answers = side.paceAnswers;
        commandLocked(s, "pace " + std::to_string(least) + " " + std::to_string(most));
        return waitLocked(lock, [&] { return side.paceAnswers > answers; },
                          side.name + "'s listener to take its pace");
    };
    std::size_t holds = 0;
    std::size_t resumes = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        holds = side.holds;
        resumes = side.resumes;
    }
    const Clock::time_point stretchBegan = Clock::now();
    if (!pace(kSlowCallLeastMs, kSlowCallMostMs)) return false;
    std::size_t flooded = 0;
    bool held = false;
    for (;;) {
        std::size_t first = 0;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            if (!waitLocked(
                    lock, [&] { return side.holds > holds || sync.queued(side.name) < kFloodBatch; },
                    side.name + "'s reading to be held back behind a flood of " + std::to_string(flooded), kServerLook))
                return false;
            held = side.holds > holds;
            if (held) break;
            if (flooded >= kFloodMost) {
                faultLocked(what + ": a flood of " + std::to_string(flooded) + " messages never held " + side.name +
                            "'s reading back");
                break;
            }
            first = side.flooded;
            side.flooded += kFloodBatch;
            flooded += kFloodBatch;
        }
        flood(s, first, kFloodBatch);
    }
    // The side's messages whose acknowledgements the hold keeps unread:
    // those in flight as it was seen, and those sent after.
    std::size_t from = 0;
    std::size_t sent = 0;
    const Clock::time_point heldAt = Clock::now();
    if (mOptions.verbose)
        print(what + ": " + (held ? "the reading held back" : "no hold") + " after " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(heldAt - stretchBegan).count()) +
              " ms");
    event([&] {
        mPlan[k].handedWhenArmed = side.next;
        mArmed = k + 1;
        from = side.next;
        for (std::size_t i = 0; i < from; ++i)
            if (side.sent[i].made && !side.sent[i].counted) ++sent;
    });
    if (held) {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mReport.holds;
        if (!waitLocked(lock, [&] { return side.resumes > resumes; },
                        side.name + "'s library to read again, its listener caught up"))
            return false;
        for (std::size_t i = from; i < side.next; ++i)
            if (side.sent[i].made) ++sent;
        mReport.sentWhileHeld += sent;
        if (sent == 0 && mOptions.slowsAlone())
            faultLocked(what + ": " + side.name + " had nothing in flight while its reading was held back");
        if (mOptions.verbose)
            print(what + ": the reading held back for about " +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - heldAt).count()) +
                  " ms behind a flood of " + std::to_string(flooded) + ", " + std::to_string(sent) +
                  " messages in flight or sent meanwhile");
    }
    if (!pace(0, 0)) return false;
    ++mReport.slows;
    return true;
}

// A refusal stretch: once both users are online (and, with refusals alone,
// the last stretch is far enough behind), the service holds its
// acknowledgements back for a moment (up to kLateMs), so that items it
// took are in flight; then it stops listening, ends every connection and lets the held
// acknowledgements go (their items are taken and routed, but no
// acknowledgement reaches the ended connections). While it refuses, each
// user's client is asked for its contact listing, a call that waits for the
// connection: once the client heard its connection end (else it would find
// it up and ask for nothing), and again half-way through. The service
// listens again once the stretch's time is up and every listing began;
// the stretch is over once both users logged in again and every listing
// told its outcome.
bool Exchange::refusalStretch(std::size_t k) {
    const PlannedFault fault = mPlan[k];
    LoopbackSyncServer& sync = mService.sync();
    const std::string what = describe(fault, k);
    const auto scaled = [&](std::int64_t productionMs) {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, std::milli>(static_cast<double>(productionMs) * mOptions.timeScale));
    };
    {
        std::unique_lock<std::mutex> lock(mMutex);
        std::optional<Clock::time_point> earliest;
        if (mOptions.refusalsAlone() && mRefusalEnded) earliest = *mRefusalEnded + scaled(kRefusalGapMs);
        if (!waitLocked(
                lock,
                [&] {
                    return (!earliest || Clock::now() >= *earliest) && sync.isOnline(mSides[0].name) &&
                           sync.isOnline(mSides[1].name);
                },
                what + ": both users online" + (earliest ? " and the last stretch far enough behind" : ""),
                kRefusalLook, earliest))
            return false;
    }
    sync.setDefaultAck(test::AckRule::accept().hold());
    const Clock::time_point late = Clock::now() + scaled(kLateMs);
    event([&] {
        mPlan[k].handedWhenArmed = mSides[fault.paced].next;
        mArmed = k + 1;
    });
    bool held = false;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        held = waitLocked(
                   lock,
                   [&] {
                       const std::size_t acks = sync.heldAcks();
                       return mSendersDone || acks >= mOptions.window || (acks > 0 && Clock::now() >= late);
                   },
                   what + ": acknowledgements to hold back", kRefusalLook, late) &&
               sync.heldAcks() > 0;
        if (!held && !mStopped) faultLocked(what + " never fired: the streams ended first");
    }
    if (!held) {
        sync.setDefaultAck(test::AckRule::accept());
        sync.releaseAcks();
        return !mStopped;
    }

    std::size_t disconnects[2];
    std::size_t asked[2];
    std::size_t logins[2];
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (int s = 0; s < 2; ++s) {
            disconnects[s] = mSides[s].disconnects;
            asked[s] = mSides[s].callsAsked;
        }
        mRefusing = true;
    }
    for (int s = 0; s < 2; ++s) logins[s] = sync.loginCount(mSides[s].name);
    const Clock::time_point cut = Clock::now();
    const bool refusing = sync.refuseConnections(true);
    const std::size_t connections = sync.connectionCount();
    {
        std::lock_guard<std::mutex> hooks(mHooks.mutex);
        mHooks.cutThrough = connections;
    }
    // Ended before the held acknowledgements go: none of them is written.
    // The ended connections answer nothing from here on, so no item the
    // service is taking meanwhile meets the accept rule below and goes
    // ahead of those held before it.
    sync.closeConnections();
    sync.setDefaultAck(test::AckRule::accept());
    const std::size_t inFlight = sync.releaseAcks();
    const Clock::time_point middle = cut + scaled(fault.stretch.count()) / 2;
    const Clock::time_point end = cut + scaled(fault.stretch.count());
    bool calls = refusing;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!refusing) stopLocked(what + ": the service would not stop listening");
        const auto ask = [&](int s) { commandLocked(s, "list " + std::to_string(mSides[s].callsAsked++)); };
        for (int s = 0; s < 2 && calls; ++s) {
            calls = waitLocked(
                lock, [&] { return mSides[s].disconnects > disconnects[s] || Clock::now() >= middle; },
                what + ": " + mSides[s].name + "'s client to hear its connection end", kRefusalLook, middle);
            if (calls) ask(s);
        }
        for (int s = 0; s < 2 && calls; ++s) {
            calls = waitLocked(
                lock, [&] { return Clock::now() >= middle && mSides[s].callsBegun > asked[s]; },
                what + ": " + mSides[s].name + "'s first contact listing to begin", kRefusalLook, middle);
            if (calls) ask(s);
        }
        calls = calls && waitLocked(
                             lock,
                             [&] {
                                 return Clock::now() >= end &&
                                        mSides[0].callsBegun >= asked[0] + kCallsPerStretch &&
                                        mSides[1].callsBegun >= asked[1] + kCallsPerStretch;
                             },
                             what + ": its time to be up and every contact listing to begin", kRefusalLook, end);
        mRefusing = false;
    }
    if (refusing) sync.refuseConnections(false);
    const Clock::time_point lifted = Clock::now();
    if (!calls) return false;
    std::unique_lock<std::mutex> lock(mMutex);
    if (!waitLocked(
            lock,
            [&] {
                for (int s = 0; s < 2; ++s)
                    if (sync.loginCount(mSides[s].name) <= logins[s] ||
                        mSides[s].callsAnswered < mSides[s].callsAsked)
                        return false;
                return true;
            },
            what + ": both users to log in again and every contact listing to tell its outcome", kServerLook))
        return false;
    const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(lifted - cut);
    mRefusalEnded = lifted;
    mReport.refusalShortest = mReport.refusals == 0 ? length : std::min(mReport.refusalShortest, length);
    mReport.refusalLongest = std::max(mReport.refusalLongest, length);
    mReport.inFlightAtCut += inFlight;
    ++mReport.refusals;
    if (mOptions.verbose)
        print(what + ": away for " + std::to_string(length.count()) + " ms, " + std::to_string(inFlight) +
              " items in flight at the cut");
    return true;
}

// Puts flood messages [first, first + count) of side s into its queue, as
// the crowd sent them; the side hears of them once they are all there.
void Exchange::flood(int s, std::size_t first, std::size_t count) {
    LoopbackSyncServer& sync = mService.sync();
    const test::ServiceNames names = sync.names();
    const std::string& user = mSides[s].name;
    for (std::size_t j = first; j < first + count; ++j)
        sync.inject(user,
                    test::textItem(floodItemId(s, j),
                                   names.user(crowdMember(j)), names.user(user), tagOf(crowdMember(j), j)),
                    std::nullopt, j + 1 == first + count);
}

// The side's client logs out, logs in as its other user, sends the
// correspondent a few messages and hears a few from them, logs out, and
// logs in as the side's user again.
bool Exchange::switchUser(int s) {
    Side& side = mSides[s];
    Guest& guest = mGuests[s];
    LoopbackSyncServer& sync = mService.sync();
    pause(s, true);
    if (!logout(s) || !loginAs(s, guest.name)) return false;
    const test::ServiceNames names = sync.names();
    std::size_t first = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        first = guest.injected;
        guest.injected += kGuestMessages;
    }
    for (std::size_t j = first; j < first + kGuestMessages; ++j)
        sync.inject(guest.name, test::textItem(kInjectedIds * static_cast<std::uint64_t>(s + 1) + j,
                                               names.user(kCorrespondent), names.user(guest.name),
                                               tagOf(kCorrespondent, j)));
    {
        std::unique_lock<std::mutex> lock(mMutex);
        for (std::size_t t = 0; t < kGuestMessages; ++t) {
            const std::size_t j = guest.sent.size();
            guest.sent.emplace_back();
            guest.sent[j].issued = true;
            guest.sent[j].kind = static_cast<int>(j % 3);
            commandLocked(s, std::string("send ") + kCorrespondent + " " + std::to_string(j) + " " +
                                 std::to_string(guest.sent[j].kind));
        }
        const bool done = waitLocked(
            lock,
            [&] {
                for (const Sent& sent : guest.sent)
                    if (!sent.resolved()) return false;
                return guest.heardByIndex.size() >= guest.injected;
            },
            guest.name + " (on " + side.name + "'s client) to hear and be told of " + std::to_string(kGuestMessages) +
                " messages each way");
        if (!done) return false;
    }
    if (!logout(s) || !loginAs(s, side.name)) return false;
    pause(s, false);
    return true;
}

// The service's responder: it answers nothing itself (the default answers
// stand) but keeps silent connections silent, and sees every item go out.
LoopbackSyncServer::Reply Exchange::respond(const ReceivedFrame& frame) {
    std::lock_guard<std::mutex> hooks(mHooks.mutex);
    if (frame.isChat() && frame.itemParsed) {
        // Every item leaves on a connection of its author.
        std::string text;
        for (const auto& content : frame.chat.contents()) {
            text += content.text() + content.displayname();
            for (const auto& param : content.params())
                if (param.key() == kCommandTagParam) text += param.string_value();
        }
        std::string owner;
        std::size_t index = 0;
        const bool tagged = parseTag(text, owner, index);
        if (!tagged || owner != frame.user || frame.chat.from().name() != frame.user)
            if (mHooks.wrongSender.size() < FaultList::kLines)
                mHooks.wrongSender.push_back("an item from " + frame.chat.from().name() + " saying " + text +
                                             " went out on " + frame.user + "'s connection");
        for (int s = 0; s < 2; ++s)
            if (tagged && owner == mSides[s].name && index < mHooks.tries[s].size()) ++mHooks.tries[s][index];
        // The command cut short: its process dies before any answer to it.
        if (mHooks.killArmed && mHooks.killMoment == KillCommandOut && tagged && owner == mHooks.killUser &&
            frame.user == mHooks.killUser && index == mHooks.killIndex) {
            mHooks.killArmed = false;
            mHooks.killFired = true;
            mHooks.killed.insert(mHooks.killPid);
            ::kill(mHooks.killPid, SIGKILL);
        }
    }
    if (mHooks.silent.count(frame.connection) != 0 || frame.connection <= mHooks.cutThrough)
        return std::vector<std::string>{};
    if (mHooks.silenceArmed && frame.user == mHooks.silenceUser &&
        (mHooks.silenceMoment == SilentLogin ? frame.isProvision() : frame.isChat())) {
        mHooks.silenceArmed = false;
        mHooks.silenceFired = true;
        mHooks.silent.insert(frame.connection);
        ++mHooks.silences[static_cast<std::size_t>(mHooks.silenceMoment)];
        return std::vector<std::string>{};
    }
    return std::nullopt;
}

void Exchange::killAtPage(const std::string& user, int moment) {
    std::lock_guard<std::mutex> hooks(mHooks.mutex);
    if (!mHooks.killArmed || mHooks.killUser != user || mHooks.killMoment != moment) return;
    mHooks.killArmed = false;
    mHooks.killFired = true;
    mHooks.killed.insert(mHooks.killPid);
    ::kill(mHooks.killPid, SIGKILL);
}

// Waits until the service holds nothing more for either user (what they
// stored they confirmed), then until each process told everything the
// listeners heard.
void Exchange::settle() {
    LoopbackSyncServer& sync = mService.sync();
    std::unique_lock<std::mutex> lock(mMutex);
    if (!waitLocked(lock, [&] { return sync.queued("alice") == 0 && sync.queued("bob") == 0; },
                    "the service's queues to empty", kServerLook))
        return;
    std::size_t flushed[2];
    std::size_t unread[2];
    for (int s = 0; s < 2; ++s) {
        flushed[s] = mSides[s].flushed;
        commandLocked(s, "flush");
    }
    if (!waitLocked(lock, [&] { return mSides[0].flushed > flushed[0] && mSides[1].flushed > flushed[1]; },
                    "the processes to tell what their listeners heard"))
        return;
    // Counted in memory as the listeners heard them: read once they did.
    for (int s = 0; s < 2; ++s) {
        unread[s] = mSides[s].unreadAnswers;
        commandLocked(s, "unread " + mSides[s].peer);
    }
    waitLocked(lock, [&] { return mSides[0].unreadAnswers > unread[0] && mSides[1].unreadAnswers > unread[1]; },
               "the processes to tell their unread counts");
}

void Exchange::gatherFigures() {
    const test::SyncServerCounters counters = mService.sync().counters();
    for (std::size_t p = 0; p < test::kDropPoints; ++p) mReport.drops[p] = counters.drops[p];
    mReport.resentRepeats = counters.repeats;
    mReport.routedAgain = counters.routedAgain;
    mReport.servedAgain = counters.servedAgain;
    for (const Side& side : mSides) {
        const std::size_t logins = mService.sync().loginCount(side.name);
        mReport.reconnects += logins > 0 ? logins - 1 : 0;
    }
    std::lock_guard<std::mutex> hooks(mHooks.mutex);
    mReport.silences = mHooks.silences;
    for (const std::string& line : mHooks.wrongSender) mReport.faults.push_back(line);
}

ChaosReport Exchange::run() {
    const Clock::time_point started = Clock::now();
    std::mt19937_64 engine(mOptions.seed);
    LoopbackSyncServer& sync = mService.sync();
    sync.setRecording(false);
    // Items leave the service's queues only once the client's next request
    // confirms them: whatever a drop or a kill cut off is served again. A
    // resend of an accepted item reaches the peer again: the receiver alone
    // keeps it from being a duplicate.
    sync.setDelivery(LoopbackRouter::Delivery::OnConfirm);
    sync.setRouteResends(true);
    sync.setResponder([this](const ReceivedFrame& frame) { return respond(frame); });
    sync.setPageHook([this](const std::string& user, const pb::JID&, std::size_t) { killAtPage(user, KillPageOut); });
    sync.setContinuationHook([this](const std::string& user, const pb::JID&, std::uint64_t,
                                    const std::vector<pb::Meta>& heldBefore) {
        if (!heldBefore.empty()) killAtPage(user, KillPageStored);
    });
    plan(engine);

    if (startProcess(0) && startProcess(1) && loginAs(0, mSides[0].name) && loginAs(1, mSides[1].name)) {
        event([] {});  // the exchange's stall clock starts here
        std::thread driver([this] { drive(); });
        std::thread alice([this] { sendAll(0); });
        std::thread bob([this] { sendAll(1); });
        alice.join();
        bob.join();
        event([&] { mSendersDone = true; });
        driver.join();
        settle();
        std::unique_lock<std::mutex> lock(mMutex);
        for (int s = 0; s < 2; ++s) {
            mSides[s].current().quitting = true;
            commandLocked(s, "quit");
        }
        waitLocked(lock, [&] { return mSides[0].current().ended && mSides[1].current().ended; },
                   "the processes to log out and end");
    }
    endProcesses();
    sync.setResponder(nullptr);
    sync.setPageHook(nullptr);
    sync.setContinuationHook(nullptr);
    gatherFigures();
    // Every process is gone: nothing more is told.
    checkMessages();
    mReport.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    return mReport;
}

ChaosReport runChaos(const ChaosOptions& options) { return Exchange(options).run(); }

std::uint64_t seedFromEnvironment() {
    if (const char* text = std::getenv("QUORLIN_CHAOS_SEED"); text && *text)
        return std::strtoull(text, nullptr, 10);
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace quorlin::chaos
