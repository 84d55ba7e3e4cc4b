#include "ChaosExchange.h"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

// The library's exported API: what an application sees.
#include "TQCallback.h"
#include "TQChatClient.h"
#include "TQChatConfigs.h"
#include "TQChatManagerListener.h"
#include "TQClient.h"
#include "TQConnectionListener.h"
#include "TQConversation.h"
#include "TQMessage.h"
#include "TQMessageBody.h"
// The bundled local service, and the two test knobs: the time scale of the
// library's waits and the seed of its engine.
#include "fixtures/ClientHarness.h"
#include "foundation/TQTimeScale.h"
#include "platform/Random.h"

namespace quorlin::chaos {
namespace {

using test::DropPoint;
using test::LocalService;
using test::LoopbackRouter;
using test::SyncServerCounters;
using Clock = std::chrono::steady_clock;

// The logins run at this scale: a 10 s login wait, enough for a loaded
// sanitizer build on two cores.
constexpr double kLoginScale = 0.2;
constexpr std::chrono::milliseconds kLoginLimit{20000};
// How often a wait on the servers' state looks again (their changes do not
// wake the exchange's own waits).
constexpr std::chrono::milliseconds kServerLook{50};
// Broken expectations listed one by one, per kind, before the rest is counted.
constexpr std::size_t kFaultLines = 20;

const char* const kPointNames[] = {"mid-frame", "before-ack", "after-ack", "during-page"};

// The text of message `index` from `sender`, and how it is found again.
std::string tagOf(const std::string& sender, std::size_t index) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%06zu", index);
    return sender + "-" + digits;
}

// Every tag of the sender's inside text (a stored message body holds one).
std::vector<std::size_t> tagsIn(const std::string& text, const std::string& sender) {
    std::vector<std::size_t> found;
    const std::string prefix = sender + "-";
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        const std::size_t digits = at + prefix.size();
        if (digits + 6 > text.size()) break;
        const std::string number = text.substr(digits, 6);
        if (number.find_first_not_of("0123456789") == std::string::npos) found.push_back(std::stoul(number));
    }
    return found;
}

std::string textOf(const std::shared_ptr<TQMessage>& message) {
    for (const auto& body : message->bodies())
        if (auto text = std::dynamic_pointer_cast<TQTextMessageBody>(body)) return text->text();
    return std::string();
}

// The rows of a query, each as its columns; error says why there are none.
std::vector<std::vector<std::string>> query(const std::string& file, const std::string& sql, std::string& error) {
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        error = "cannot open " + file;
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const unsigned char* text = sqlite3_column_text(statement, i);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
            }
            rows.push_back(std::move(row));
        }
    } else {
        error = file + ": " + sqlite3_errmsg(db);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// A user's configuration for the local service: its own folders under root;
// the server list (and with it the sync and REST hosts) comes from the
// service's resolver.
std::shared_ptr<TQChatConfigs> configsFor(const std::string& work, unsigned int device) {
    std::filesystem::create_directories(work + "/resources");
    std::filesystem::create_directories(work + "/downloads");
    auto configs = std::make_shared<TQChatConfigs>(work + "/resources", work, "org#app", device);
    configs->setDownloadPath(work + "/downloads");
    return configs;
}

// One message a side sent, and what its callback said.
struct Sent {
    std::shared_ptr<TQMessage> message;
    int successes = 0;
    int failures = 0;
    int errorCode = 0;
};

// One user: what it sent and heard. Guarded by the exchange's mutex.
struct Side {
    std::string name;
    std::string peer;
    std::string work;
    TQChatManagerInterface* chat = nullptr;
    std::size_t count = 0;  // messages it sends
    std::vector<Sent> sent;
    std::size_t handed = 0;  // messages given to sendMessage
    std::size_t done = 0;    // outcomes heard (each message's first)
    std::map<std::size_t, int> heardByIndex;  // the peer's messages heard, by index
    std::map<std::string, int> heardById;
    std::vector<std::string> strays;  // heard messages that are not the peer's tagged ones
    std::size_t connects = 0;
    std::size_t disconnects = 0;
};

// A drop the engine planned: whose connection, which kind, and the moment,
// as the index of the message of the side whose traffic brings it about.
struct PlannedDrop {
    int user = 0;
    DropPoint point = DropPoint::MidFrame;
    int paced = 0;
    std::size_t at = 0;
    std::size_t handedWhenArmed = 0;  // the paced side's messages handed when it was armed
};

class Exchange;

// Adds (or removes) a user's listener on either kind of client.
template <class Client, class Listener>
void listen(Client& client, Listener& listener, bool on) {
    if (on) {
        client.addConnectionListener(&listener);
        client.getChatManager().addListener(&listener);
    } else {
        client.getChatManager().removeListener(&listener);
        client.removeConnectionListener(&listener);
    }
}

// A user's listener: connection events and received messages.
class SideListener : public TQConnectionListener, public TQChatManagerListener {
public:
    SideListener(Exchange& exchange, int side) : mExchange(exchange), mSide(side) {}
    void onConnect() override;
    void onDisconnect(std::shared_ptr<TQError> error) override;
    void onReceiveMessages(const std::vector<std::shared_ptr<TQMessage>>& messages) override;

private:
    Exchange& mExchange;
    const int mSide;
};

class Exchange {
public:
    explicit Exchange(const ChaosOptions& options) : mOptions(options) {
        mSides[0].name = "alice";
        mSides[1].name = "bob";
        for (int s = 0; s < 2; ++s) {
            Side& side = mSides[s];
            side.peer = mSides[1 - s].name;
            side.work = mOptions.root + "/" + side.name;
            side.count = mOptions.messages / 2 + (s == 0 ? mOptions.messages % 2 : 0);
            side.sent.resize(side.count);
        }
        mReport.seed = mOptions.seed;
        mReport.dropsAsked = mOptions.drops;
    }

    ChaosReport run();

    // ---- Listener and callback events (callback thread)
    void connected(int s) { event([&] { ++mSides[s].connects; }); }
    void disconnected(int s) { event([&] { ++mSides[s].disconnects; }); }
    void heard(int s, const std::vector<std::shared_ptr<TQMessage>>& messages);
    void outcome(int s, std::size_t index, const std::shared_ptr<TQError>& error);

private:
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
    // stall limit (then it stops the run, naming what it waited for).
    template <class Pred>
    bool waitLocked(std::unique_lock<std::mutex>& lock, Pred pred, const std::string& what,
                    std::chrono::milliseconds look = std::chrono::milliseconds::zero());
    void stopLocked(const std::string& why);
    std::string stateLocked() const;

    void plan(std::mt19937_64& engine);
    std::size_t gateLocked(int s) const;
    bool login(int s);
    void sendAll(int s);
    void drive();
    void settle();
    void checkUnreadInMemory();
    void logout();
    void gatherFigures();
    void checkMessages();

    const ChaosOptions& mOptions;
    ChaosReport mReport;
    LocalService mService;

    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    Side mSides[2];
    std::vector<PlannedDrop> mPlan;
    std::size_t mArmed = 0;  // drops armed so far (in plan order)
    std::size_t mFired = 0;  // drops seen fired so far
    bool mSendersDone = false;
    bool mStopped = false;
    Clock::time_point mLastProgress = Clock::now();

    // Declared before the clients: they go first.
    SideListener mAliceHears{*this, 0};
    SideListener mBobHears{*this, 1};
    TQCallbackObserverHandle mHandle;
    std::unique_ptr<TQClient> mAlice;
    std::unique_ptr<TQChatClient> mBob;
};

void SideListener::onConnect() { mExchange.connected(mSide); }
void SideListener::onDisconnect(std::shared_ptr<TQError>) { mExchange.disconnected(mSide); }
void SideListener::onReceiveMessages(const std::vector<std::shared_ptr<TQMessage>>& messages) {
    mExchange.heard(mSide, messages);
}

void Exchange::heard(int s, const std::vector<std::shared_ptr<TQMessage>>& messages) {
    event([&] {
        Side& side = mSides[s];
        for (const auto& message : messages) {
            ++side.heardById[message->msgId()];
            const std::string text = textOf(message);
            const std::vector<std::size_t> tags = tagsIn(text, side.peer);
            if (message->from() != side.peer || tags.size() != 1 || text != tagOf(side.peer, tags[0]) ||
                tags[0] >= mSides[1 - s].count) {
                side.strays.push_back(message->msgId() + " from " + message->from() + ": " + text);
                continue;
            }
            ++side.heardByIndex[tags[0]];
        }
    });
}

void Exchange::outcome(int s, std::size_t index, const std::shared_ptr<TQError>& error) {
    event([&] {
        Sent& sent = mSides[s].sent[index];
        if (sent.successes + sent.failures == 0) ++mSides[s].done;
        if (error) {
            ++sent.failures;
            sent.errorCode = error->mErrorCode;
        } else {
            ++sent.successes;
        }
    });
}

template <class Pred>
bool Exchange::waitLocked(std::unique_lock<std::mutex>& lock, Pred pred, const std::string& what,
                          std::chrono::milliseconds look) {
    for (;;) {
        if (mStopped) return false;
        if (pred()) return true;
        const Clock::time_point deadline = mLastProgress + mOptions.stallLimit;
        if (Clock::now() >= deadline) {
            stopLocked("stalled: nothing moved for " + std::to_string(mOptions.stallLimit.count()) +
                       " ms while waiting for " + what + "; " + stateLocked());
            return false;
        }
        if (look > std::chrono::milliseconds::zero())
            mChanged.wait_until(lock, std::min(deadline, Clock::now() + look));
        else
            mChanged.wait_until(lock, deadline);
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
        out << side.name << ": handed " << side.handed << "/" << side.count << ", outcomes " << side.done
            << ", heard " << side.heardByIndex.size() << ", connects " << side.connects << "; ";
    out << "drops armed " << mArmed << ", fired " << mFired << "/" << mPlan.size();
    return out.str();
}

// ---- The plan of drops

void Exchange::plan(std::mt19937_64& engine) {
    // Every drop is brought about by traffic that still follows it: its own
    // side's items (mid-frame: the acknowledgements; before and after an
    // acknowledgement: the items), or the peer's items (during a page).
    for (std::size_t k = 0; k < mOptions.drops; ++k) {
        PlannedDrop drop;
        drop.user = static_cast<int>(engine() % 2);
        drop.point = static_cast<DropPoint>(engine() % test::kDropPoints);
        drop.paced = drop.point == DropPoint::DuringPage ? 1 - drop.user : drop.user;
        const std::size_t count = mSides[drop.paced].count;
        const std::size_t room = count > 4 * mOptions.window ? count - 4 * mOptions.window : 1;
        drop.at = static_cast<std::size_t>(engine() % room);
        mPlan.push_back(drop);
    }
    std::stable_sort(mPlan.begin(), mPlan.end(),
                     [](const PlannedDrop& a, const PlannedDrop& b) { return a.at < b.at; });
}

// How far side s may hand messages: up to the moment of its next drop until
// that drop is armed, then a few windows past what it had handed by then, so
// traffic that can fire it follows the arm.
std::size_t Exchange::gateLocked(int s) const {
    for (std::size_t k = mFired; k < mPlan.size(); ++k)
        if (mPlan[k].paced == s) return k < mArmed ? mPlan[k].handedWhenArmed + 2 * mOptions.window : mPlan[k].at;
    return std::numeric_limits<std::size_t>::max();
}

// ---- The run

bool Exchange::login(int s) {
    Side& side = mSides[s];
    const std::string password = side.name + "-pw";
    const std::shared_ptr<TQError> error =
        s == 0 ? mAlice->login(side.name, password) : mBob->login(side.name, password);
    if (!error || error->mErrorCode != TQError::NO_ERROR) {
        fault(side.name + ": login answered " + std::to_string(error ? error->mErrorCode : -1));
        return false;
    }
    std::unique_lock<std::mutex> lock(mMutex);
    if (mChanged.wait_for(lock, kLoginLimit, [&] { return side.connects > 0; })) return true;
    faultLocked(side.name + ": logged in, but no connection was heard");
    return false;
}

void Exchange::sendAll(int s) {
    Side& side = mSides[s];
    for (std::size_t i = 0; i < side.count; ++i) {
        auto message = TQMessage::createSendMessage(side.name, side.peer,
                                                    std::make_shared<TQTextMessageBody>(tagOf(side.name, i)),
                                                    TQMessage::SINGLE);
        message->setCallback(std::make_shared<TQCallback>(
            mHandle,
            [this, s, i] {
                outcome(s, i, nullptr);
                return true;
            },
            [this, s, i](std::shared_ptr<TQError> error) {
                outcome(s, i, error ? error : std::make_shared<TQError>(TQError::SERVER_UNKNOWN_ERROR));
                return true;
            },
            nullptr));
        {
            std::unique_lock<std::mutex> lock(mMutex);
            const bool go = waitLocked(
                lock, [&] { return side.handed - side.done < mOptions.window && i < gateLocked(s); },
                side.name + " to hand message " + std::to_string(i));
            if (!go) return;
            side.sent[i].message = message;
            ++side.handed;
            mLastProgress = Clock::now();
            mChanged.notify_all();
        }
        side.chat->sendMessage(message);
    }
    std::unique_lock<std::mutex> lock(mMutex);
    waitLocked(lock, [&] { return side.done == side.count; }, "the outcomes of " + side.name + "'s messages");
}

void Exchange::drive() {
    test::LoopbackSyncServer& sync = mService.sync();
    for (std::size_t k = 0; k < mPlan.size(); ++k) {
        const PlannedDrop& drop = mPlan[k];
        const std::string what = std::string("drop ") + std::to_string(k) + " (" + kPointNames[int(drop.point)] +
                                 " of " + mSides[drop.user].name + "'s connection at " +
                                 mSides[drop.paced].name + "'s message " + std::to_string(drop.at) + ")";
        {
            std::unique_lock<std::mutex> lock(mMutex);
            if (!waitLocked(lock, [&] { return mSides[drop.paced].handed >= drop.at; }, "the moment of " + what))
                return;
        }
        sync.armDrop(mSides[drop.user].name, drop.point);
        event([&] {
            mPlan[k].handedWhenArmed = mSides[drop.paced].handed;
            mArmed = k + 1;
        });
        std::unique_lock<std::mutex> lock(mMutex);
        const bool fired = waitLocked(
            lock,
            [&] {
                // Once both streams ended no traffic will come to fire it.
                if (mSendersDone) return true;
                return sync.counters().dropCount() > k;
            },
            what + " to fire", kServerLook);
        if (!fired) return;
        if (sync.counters().dropCount() <= k) {
            sync.disarmDrops(mSides[drop.user].name);
            faultLocked(what + " never fired: the streams ended first");
            return;
        }
        mFired = k + 1;
        mLastProgress = Clock::now();
        mChanged.notify_all();
        if (mFired % std::max<std::size_t>(1, mPlan.size() / 10) == 0) print(stateLocked());
    }
}

// Waits until the service holds nothing more for either user and every item
// it routed was heard: no repeat or late item can come after that.
void Exchange::settle() {
    test::LoopbackSyncServer& sync = mService.sync();
    std::unique_lock<std::mutex> lock(mMutex);
    waitLocked(
        lock,
        [&] {
            const std::size_t heard = mSides[0].heardByIndex.size() + mSides[1].heardByIndex.size() +
                                      mSides[0].strays.size() + mSides[1].strays.size();
            return sync.queued("alice") == 0 && sync.queued("bob") == 0 && heard >= sync.counters().routed;
        },
        "the service's queues to empty and every routed item to be heard", kServerLook);
}

void Exchange::checkUnreadInMemory() {
    for (Side& side : mSides) {
        const std::shared_ptr<TQConversation> conversation =
            side.chat->getConversation(side.peer, TQConversation::CHAT, false);
        const int unread = conversation ? conversation->unreadMessagesCount() : 0;
        std::lock_guard<std::mutex> lock(mMutex);
        if (static_cast<std::size_t>(unread) != side.heardByIndex.size())
            faultLocked(side.name + ": the conversation with " + side.peer + " counts " + std::to_string(unread) +
                        " unread, " + std::to_string(side.heardByIndex.size()) + " messages were heard");
    }
}

void Exchange::logout() {
    mAlice->logout();
    mBob->logout();
    if (mBob->isLoggedIn()) fault("bob: still logged in after logout");
}

void Exchange::gatherFigures() {
    const SyncServerCounters counters = mService.sync().counters();
    for (std::size_t p = 0; p < test::kDropPoints; ++p) mReport.drops[p] = counters.drops[p];
    mReport.resentRepeats = counters.repeats;
    mReport.servedAgain = counters.servedAgain;
    for (const Side& side : mSides) {
        const std::size_t logins = mService.sync().loginCount(side.name);
        mReport.reconnects += logins > 0 ? logins - 1 : 0;
    }
}

// Lines of one kind of broken expectation: the first few in full, then a count.
class FaultList {
public:
    explicit FaultList(std::vector<std::string>& out) : mOut(out) {}
    ~FaultList() {
        if (mMore > 0) mOut.push_back("... and " + std::to_string(mMore) + " more like the above");
    }
    void add(const std::string& line) {
        if (mShown < kFaultLines) {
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

// A user's store read back: message rows by the sender's tag, and the
// unread count the conversation table keeps for the peer.
struct StoredRow {
    std::string id;
    int direction = -1;
    int status = -1;
    std::string conversation;
    int isRead = -1;
};
struct Store {
    std::map<std::size_t, std::vector<StoredRow>> own;   // the user's sent messages, by index
    std::map<std::size_t, std::vector<StoredRow>> peer;  // the peer's messages, by index
    std::size_t untagged = 0;
    long unreadCount = 0;
};

Store readStore(const Side& side, FaultList& faults) {
    Store store;
    const std::string file = side.work + "/quorlinDB/" + side.name + ".db";
    std::string error;
    const auto rows = query(file, "SELECT msgid, msgdirection, status, conversation, isread, msgbody FROM message",
                            error);
    if (!error.empty()) faults.add(side.name + "'s store: " + error);
    for (const auto& row : rows) {
        StoredRow stored{row[0], std::atoi(row[1].c_str()), std::atoi(row[2].c_str()), row[3],
                         std::atoi(row[4].c_str())};
        const std::vector<std::size_t> own = tagsIn(row[5], side.name);
        const std::vector<std::size_t> peer = tagsIn(row[5], side.peer);
        if (own.size() + peer.size() != 1) {
            ++store.untagged;
            continue;
        }
        (own.empty() ? store.peer[peer[0]] : store.own[own[0]]).push_back(stored);
    }
    // Unread as the library counts a conversation from its store: its rows,
    // less the read ones, plus the marks kept on the conversation row.
    long marks = 0;
    for (const auto& row : query(file, "SELECT id, unreadcount FROM conversation", error))
        if (row[0] == side.peer) marks = std::atol(row[1].c_str());
    long messages = 0;
    long read = 0;
    for (const auto& row : rows)
        if (row[3] == side.peer) {
            ++messages;
            read += std::atoi(row[4].c_str()) != 0 ? 1 : 0;
        }
    store.unreadCount = std::max(0L, std::min(messages, messages + marks - read));
    return store;
}

void Exchange::checkMessages() {
    std::vector<std::string>& out = mReport.faults;
    FaultList outcomes(out), statuses(out), senderRows(out), delivery(out), repeats(out), stores(out);
    Store stored[2];
    for (int s = 0; s < 2; ++s) stored[s] = readStore(mSides[s], stores);

    for (int s = 0; s < 2; ++s) {
        const Side& side = mSides[s];
        const Side& peer = mSides[1 - s];
        for (std::size_t i = 0; i < side.count; ++i) {
            const Sent& sent = side.sent[i];
            if (!sent.message) continue;  // never handed: the run stopped early
            const std::string tag = tagOf(side.name, i);
            ++mReport.messages;
            const int fired = sent.successes + sent.failures;
            if (fired != 1) {
                outcomes.add(tag + ": the callback fired " + std::to_string(fired) + " times (" +
                             std::to_string(sent.successes) + " success, " + std::to_string(sent.failures) +
                             " fail)");
                continue;
            }
            const bool success = sent.successes == 1;
            const int status = sent.message->status();
            (success ? mReport.success : mReport.fail) += 1;
            if (!success) ++mReport.failCodes[sent.errorCode];
            if (status != (success ? TQMessage::SUCCESS : TQMessage::FAIL))
                statuses.add(tag + ": the callback said " + (success ? "success" : "fail") +
                             ", the message's status is " + std::to_string(status));
            const std::string id = sent.message->msgId();

            // The sender's store: one row, under the message's id, with its status.
            const auto own = stored[s].own.find(i);
            const std::size_t ownRows = own == stored[s].own.end() ? 0 : own->second.size();
            if (ownRows != 1) {
                senderRows.add(tag + ": " + std::to_string(ownRows) + " rows in " + side.name + "'s store");
            } else {
                const StoredRow& row = own->second.front();
                if (row.id != id || row.status != status || row.direction != TQMessage::SEND ||
                    row.conversation != side.peer)
                    senderRows.add(tag + ": " + side.name + "'s store holds id " + row.id + " status " +
                                   std::to_string(row.status) + " direction " + std::to_string(row.direction) +
                                   " in " + row.conversation + "; the message is " + id + " status " +
                                   std::to_string(status));
            }

            // The peer: heard once and stored once when it succeeded; a
            // failed one at most once, and stored exactly when heard.
            const auto heardIt = peer.heardByIndex.find(i);
            const int heard = heardIt == peer.heardByIndex.end() ? 0 : heardIt->second;
            const auto rows = stored[1 - s].peer.find(i);
            const std::size_t peerRows = rows == stored[1 - s].peer.end() ? 0 : rows->second.size();
            if (heard > 1) repeats.add(tag + ": " + peer.name + "'s listener heard it " + std::to_string(heard) + " times");
            if (success && (heard != 1 || peerRows != 1)) {
                delivery.add(tag + " (SUCCESS): " + peer.name + " heard it " + std::to_string(heard) +
                             " times, stored it " + std::to_string(peerRows) + " times");
            } else if (!success && static_cast<std::size_t>(std::min(heard, 1)) != peerRows) {
                delivery.add(tag + " (FAIL " + std::to_string(sent.errorCode) + "): " + peer.name + " heard it " +
                             std::to_string(heard) + " times, stored it " + std::to_string(peerRows) + " times");
            }
            if (!success && heard > 0) ++mReport.failDelivered;
            if (peerRows == 1) {
                const StoredRow& row = rows->second.front();
                if ((success && row.id != id) || row.direction != TQMessage::RECEIVE || row.conversation != side.name)
                    delivery.add(tag + ": " + peer.name + "'s store holds id " + row.id + " direction " +
                                 std::to_string(row.direction) + " in " + row.conversation + "; the sender's id is " +
                                 id);
            }
        }

        // What the user heard: no id twice, nothing but the peer's messages.
        for (const auto& [id, times] : side.heardById)
            if (times > 1) repeats.add(side.name + "'s listener heard message id " + id + " " + std::to_string(times) + " times");
        for (const std::string& stray : side.strays) repeats.add(side.name + " heard an unexpected message " + stray);
        mReport.received += side.heardByIndex.size();

        // Unread: every received row, as the conversation counts it.
        std::size_t receivedRows = 0;
        for (const auto& [index, list] : stored[s].peer) receivedRows += list.size();
        if (stored[s].untagged > 0)
            stores.add(side.name + "'s store holds " + std::to_string(stored[s].untagged) + " rows of no message sent");
        if (stored[s].unreadCount != static_cast<long>(receivedRows))
            stores.add(side.name + "'s store counts " + std::to_string(stored[s].unreadCount) + " unread from " +
                       side.peer + ", it holds " + std::to_string(receivedRows) + " received rows");
    }
}

ChaosReport Exchange::run() {
    const Clock::time_point started = Clock::now();
    platform::seedRandom(mOptions.seed);
    std::mt19937_64 engine(mOptions.seed);
    test::LoopbackSyncServer& sync = mService.sync();
    sync.setRecording(false);
    // Items leave the service's queues only once the client's next request
    // confirms them: whatever a drop cut off is served again.
    sync.setDelivery(LoopbackRouter::Delivery::OnConfirm);
    plan(engine);

    testing::ScopedTimeScale loginScale(kLoginScale);
    mAlice.reset(TQClient::create(configsFor(mSides[0].work, 1)));
    mBob.reset(TQChatClient::create(configsFor(mSides[1].work, 2)));
    mSides[0].chat = &mAlice->getChatManager();
    mSides[1].chat = &mBob->getChatManager();
    listen(*mAlice, mAliceHears, true);
    listen(*mBob, mBobHears, true);

    if (login(0) && login(1)) {
        event([] {});  // the exchange's stall clock starts here
        {
            testing::ScopedTimeScale exchangeScale(mOptions.timeScale);
            std::thread driver([this] { drive(); });
            std::thread alice([this] { sendAll(0); });
            std::thread bob([this] { sendAll(1); });
            alice.join();
            bob.join();
            event([&] { mSendersDone = true; });
            driver.join();
            settle();
            checkUnreadInMemory();
        }
        logout();
    } else {
        mAlice->logout();
        mBob->logout();
    }
    gatherFigures();
    listen(*mBob, mBobHears, false);
    listen(*mAlice, mAliceHears, false);
    mBob.reset();
    mAlice.reset();
    // The clients are gone: no callback runs any more.
    checkMessages();
    if (mReport.dropsFired() != mReport.dropsAsked && mReport.faults.empty())
        mReport.faults.push_back(std::to_string(mReport.dropsFired()) + " drops fired, " +
                                 std::to_string(mReport.dropsAsked) + " were planned");
    mReport.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    return mReport;
}

}  // namespace

std::string ChaosReport::summary() const {
    std::ostringstream out;
    out << "seed " << seed << " (replay: QUORLIN_CHAOS_SEED=" << seed << ")\n"
        << "messages " << messages << ": SUCCESS " << success << ", FAIL " << fail << " (" << failDelivered
        << " of them reached the peer)";
    for (const auto& [code, count] : failCodes) out << (code == failCodes.begin()->first ? "; codes " : ", ") << code << " x" << count;
    out << "\n"
        << "drops " << dropsFired() << " of " << dropsAsked << " (";
    for (std::size_t p = 0; p < drops.size(); ++p) out << (p ? ", " : "") << kPointNames[p] << " " << drops[p];
    out << ")\n"
        << "reconnects " << reconnects << "\n"
        << "duplicates suppressed " << resentRepeats + servedAgain << " (" << resentRepeats
        << " resent items the service knew, " << servedAgain << " items served again to the receiver)\n"
        << "heard " << received << "\n"
        << "time " << elapsed.count() << " ms\n"
        << "faults " << faults.size() << "\n";
    return out.str();
}

ChaosReport runChaos(const ChaosOptions& options) { return Exchange(options).run(); }

std::uint64_t seedFromEnvironment() {
    if (const char* text = std::getenv("QUORLIN_CHAOS_SEED"); text && *text)
        return std::strtoull(text, nullptr, 10);
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace quorlin::chaos
