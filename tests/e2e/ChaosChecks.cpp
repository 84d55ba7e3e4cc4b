// The chaos exchange's checks, once every user process ended: each message
// against what its callback and the listeners told, both users' stores, the
// order of arrival, the other users of the switched clients, and how each
// process ended.
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "ChaosModel.h"
#include "TQMessage.h"
#include "store/TQDatabase.h"

namespace quorlin::chaos {

// A user's store read back: message rows by the tag of their text.
struct StoredRow {
    std::string id;
    int direction = -1;
    int status = -1;
    std::string conversation;
    int isRead = -1;
    long rowid = 0;
    std::string url;  // a file's remote path ("" for none)
};

struct StoreRows {
    std::map<std::size_t, std::vector<StoredRow>> own;   // the user's sent messages, by index
    std::map<std::size_t, std::vector<StoredRow>> peer;  // the peer's messages, by index
    std::map<std::size_t, std::vector<StoredRow>> crowd; // the crowd's flood messages, by index
    std::vector<std::string> others;                     // rows of none of them (their texts)
    long unreadCount = 0;                                // as the library counts the conversation with the peer
    std::map<std::string, long> commands;                // the ids of the commands taken, and their numbers
};

namespace {

// Each process of the peer hears the side's messages in the order sent: the
// count of those heard after a later one, each listed.
std::size_t heardOutOfOrder(const std::vector<HeardAt>& heard, const std::set<std::size_t>& succeeded,
                            const std::string& sender, const std::string& hearer, FaultList& order) {
    std::size_t reorders = 0;
    std::map<int, std::size_t> lastHeard;
    for (const HeardAt& at : heard) {
        if (succeeded.count(at.index) == 0) continue;
        auto [it, first] = lastHeard.try_emplace(at.process, at.index);
        if (!first && at.index < it->second) {
            ++reorders;
            order.add(tagOf(sender, at.index) + " was heard by " + hearer + " after " + tagOf(sender, it->second));
        }
        it->second = std::max(it->second, at.index);
    }
    return reorders;
}

// The remote path a stored body gives its file ("" for none).
std::string urlOf(const std::string& body) {
    const std::string key = "\"url\":\"";
    const std::size_t at = body.find(key);
    if (at == std::string::npos) return std::string();
    const std::size_t from = at + key.size();
    const std::size_t to = body.find('"', from);
    return to == std::string::npos ? std::string() : body.substr(from, to - from);
}

const char* statusName(int status) {
    switch (status) {
    case TQMessage::NEW:
        return "NEW";
    case TQMessage::DELIVERING:
        return "DELIVERING";
    case TQMessage::SUCCESS:
        return "SUCCESS";
    case TQMessage::FAIL:
        return "FAIL";
    default:
        return "?";
    }
}

StoreRows readStore(const std::string& file, const std::string& owner, const std::string& peer, FaultList& faults) {
    StoreRows store;
    std::string error;
    const auto rows = query(
        file, "SELECT msgid, msgdirection, status, conversation, isread, msgbody, rowid FROM message ORDER BY rowid",
        error);
    if (!error.empty()) faults.add(owner + "'s store: " + error);
    for (const auto& row : rows) {
        StoredRow stored{row[0], std::atoi(row[1].c_str()), std::atoi(row[2].c_str()), row[3],
                         std::atoi(row[4].c_str()), std::atol(row[6].c_str()), urlOf(row[5])};
        const std::vector<std::size_t> own = tagsIn(row[5], owner);
        const std::vector<std::size_t> theirs = tagsIn(row[5], peer);
        if (own.size() + theirs.size() != 1) {
            // A flood message is filed under the member of the crowd who sent it.
            const std::vector<std::size_t> crowd =
                stored.conversation.rfind(kCrowdPrefix, 0) == 0 ? tagsIn(row[5], stored.conversation)
                                                                 : std::vector<std::size_t>{};
            if (own.size() + theirs.size() == 0 && crowd.size() == 1)
                store.crowd[crowd[0]].push_back(stored);
            else
                store.others.push_back(row[5]);
            continue;
        }
        (own.empty() ? store.peer[theirs[0]] : store.own[own[0]]).push_back(stored);
    }
    // Unread as the library counts a conversation from its store: its rows,
    // less the read ones, plus the marks kept on the conversation row.
    long marks = 0;
    for (const auto& row : query(file, "SELECT id, unreadcount FROM conversation", error))
        if (row[0] == peer) marks = std::atol(row[1].c_str());
    long messages = 0;
    long read = 0;
    for (const auto& row : rows)
        if (row[3] == peer) {
            ++messages;
            read += std::atoi(row[4].c_str()) != 0 ? 1 : 0;
        }
    store.unreadCount = std::max(0L, std::min(messages, messages + marks - read));
    for (const auto& row : query(file, "SELECT seq, msgid FROM received_command", error))
        store.commands[row[1]] = std::atol(row[0].c_str());
    if (!error.empty()) faults.add(owner + "'s store: " + error);
    return store;
}

// How a message ended, from what was told of it: by its callback, by the
// listeners (it had no callback), or by its store once its process was
// killed and started again.
struct Ending {
    bool known = false;
    bool success = false;
    std::string reason;  // a FAIL's
    std::string id;      // the id it ended under
    int status = -1;     // the status told with it
};

Ending endingOf(const Sent& sent) {
    Ending ending;
    if (sent.kind != 2 && sent.callbacks > 0) {
        ending.known = true;
        ending.success = sent.successes > 0;
        ending.reason = std::to_string(sent.callbackCode);
        ending.id = sent.callbackId;
        ending.status = sent.callbackStatus;
    } else if (sent.kind == 2 && sent.told > 0) {
        ending.known = true;
        ending.success = sent.toldCode == 0;
        ending.reason = std::to_string(sent.toldCode);
        ending.id = sent.toldId;
        ending.status = sent.toldStatus;
    } else if (sent.looked && sent.storedCount > 0) {
        ending.known = sent.storedStatus == TQMessage::SUCCESS || sent.storedStatus == TQMessage::FAIL;
        ending.success = sent.storedStatus == TQMessage::SUCCESS;
        ending.reason = "killed";
        ending.id = sent.storedId;
        ending.status = sent.storedStatus;
    }
    return ending;
}

}  // namespace

// The login of the side's user that stored the row: the last one whose
// mark (the highest row id as it began) lies below it.
std::size_t Exchange::loginOfRow(const Side& side, long rowid) const {
    std::size_t login = 0;
    for (std::size_t k = 0; k < side.marks.size(); ++k)
        if (side.marks[k].first < rowid) login = k;
    return login;
}

void Exchange::checkSide(int s, const StoreRows& own, const StoreRows& peerStore, FaultList& outcomes,
                         FaultList& rowFaults, FaultList& delivery, FaultList& order) {
    const Side& side = mSides[s];
    const Side& peer = mSides[1 - s];
    // The peer's rows of SUCCESS texts, in the order the peer stored them.
    std::vector<std::pair<long, std::size_t>> arrivals;
    // Every row of this side's messages in the peer's store, and whether its
    // listener heard it.
    struct Received {
        long rowid;
        std::size_t index;
        bool heard;
    };
    std::vector<Received> received;
    std::set<std::size_t> succeeded;
    for (std::size_t i = 0; i < side.count; ++i) {
        const Sent& sent = side.sent[i];
        if (!sent.made) continue;  // never handed: the run stopped early
        const std::string tag = tagOf(side.name, i);
        ++mReport.messages;
        const bool killed = sent.process >= 0 && static_cast<std::size_t>(sent.process) < side.processes.size() &&
                            WIFSIGNALED(side.processes[static_cast<std::size_t>(sent.process)]->status);
        // Told once, the way its kind tells: by the callback, the listeners,
        // or both. A process killed before it told may have told less.
        const int wantCallbacks = sent.kind == 2 ? 0 : 1;
        const int wantTold = sent.kind == 0 ? 0 : 1;
        if (sent.callbacks > wantCallbacks || sent.told > wantTold ||
            (!killed && (sent.callbacks != wantCallbacks || sent.told != wantTold)))
            outcomes.add(tag + " (kind " + std::to_string(sent.kind) + "): its callback fired " +
                         std::to_string(sent.callbacks) + " times, the listeners were told " +
                         std::to_string(sent.told) + " times");
        if (sent.callbacks > 0 && sent.told > 0 && (sent.successes > 0) != (sent.toldCode == 0))
            outcomes.add(tag + ": the callback and the listeners were told different outcomes");
        const Ending ending = endingOf(sent);
        const bool command = isCommandIndex(i);
        const bool attachment = isAttachmentIndex(i);
        if (attachment) ++mReport.attachments;
        // Its outcome came from its process, not from the store after a kill.
        const bool told = ending.known && ending.reason != "killed";
        if (!ending.known && command) {
            // No store keeps it: once its process died, nobody can tell.
            ++mReport.commandsUntold;
            continue;
        }
        if (!ending.known) {
            ++mReport.lost;
            if (sent.looked && sent.storedCount == 0)
                outcomes.add(tag + ": handed to the library (sendMessage returned), then its process was killed, "
                                   "and the next one finds no such message");
            else if (sent.looked)
                outcomes.add(tag + ": its process was killed, and the next one finds it " +
                             statusName(sent.storedStatus));
            else
                outcomes.add(tag + ": no outcome was ever told");
            continue;
        }
        if (ending.status != (ending.success ? TQMessage::SUCCESS : TQMessage::FAIL))
            outcomes.add(tag + ": told " + (ending.success ? "success" : "fail") + ", its status then was " +
                         statusName(ending.status));
        (ending.success ? mReport.success : mReport.fail) += 1;
        if (!ending.success) ++mReport.failReasons[ending.reason];

        // The sender's store: one row, under the id it ended with, with its
        // status; none of a command (checkCommands follows it to the peer).
        const auto mine = own.own.find(i);
        const std::size_t mineRows = mine == own.own.end() ? 0 : mine->second.size();
        if (command) {
            const auto theirs = peerStore.peer.find(i);
            const std::size_t peerRows = theirs == peerStore.peer.end() ? 0 : theirs->second.size();
            if (mineRows + peerRows != 0)
                rowFaults.add(tag + " (a command): " + std::to_string(mineRows) + " rows in " + side.name +
                              "'s store, " + std::to_string(peerRows) + " in " + peer.name + "'s");
            continue;
        }
        if (mineRows != 1) {
            rowFaults.add(tag + ": " + std::to_string(mineRows) + " rows in " + side.name + "'s store");
        } else {
            const StoredRow& row = mine->second.front();
            if (row.id != ending.id || row.status != ending.status || row.direction != TQMessage::SEND ||
                row.conversation != side.peer)
                rowFaults.add(tag + ": " + side.name + "'s store holds id " + row.id + " " + statusName(row.status) +
                              " direction " + std::to_string(row.direction) + " in " + row.conversation +
                              "; it ended as " + ending.id + " " + statusName(ending.status));
            // A file that was sent is stored with the address it went up to
            // by the time its outcome is told (a process killed in between
            // may have stored the acceptance alone).
            if (attachment && told && ending.success && row.url.empty())
                rowFaults.add(tag + " (a file, SUCCESS): " + side.name + "'s store holds no remote path for it");
        }

        // The peer: heard at most once, stored at most once, heard only what
        // it stored; a SUCCESS stored exactly once, and heard unless the
        // process that stored it was killed before its listener ran.
        const auto heardIt = peer.heardByIndex.find(i);
        const int heard = heardIt == peer.heardByIndex.end() ? 0 : heardIt->second;
        const auto theirs = peerStore.peer.find(i);
        const std::size_t peerRows = theirs == peerStore.peer.end() ? 0 : theirs->second.size();
        const std::string outcome = ending.success ? " (SUCCESS)" : " (FAIL " + ending.reason + ")";
        if (heard > 1 || peerRows > 1) ++mReport.duplicated;
        if (ending.success && peerRows == 0) ++mReport.lost;
        if (heard > 1 || peerRows > 1 || (heard == 1 && peerRows == 0) || (ending.success && peerRows != 1)) {
            delivery.add(tag + outcome + ": " + peer.name + " heard it " + std::to_string(heard) +
                         " times, stored it " + std::to_string(peerRows) + " times");
        } else if (peerRows == 1) {
            const StoredRow& row = theirs->second.front();
            received.push_back({row.rowid, i, heard == 1});
            if ((ending.success && row.id != ending.id) || row.direction != TQMessage::RECEIVE ||
                row.conversation != side.name)
                delivery.add(tag + ": " + peer.name + "'s store holds id " + row.id + " direction " +
                             std::to_string(row.direction) + " in " + row.conversation + "; it ended as " +
                             ending.id);
            // The peer got the file's address the sender stored.
            const std::string sentUrl = mineRows == 1 ? mine->second.front().url : std::string();
            if (attachment && (row.url.empty() || (told && ending.success && mineRows == 1 && row.url != sentUrl)))
                delivery.add(tag + " (a file): " + peer.name + "'s store holds the remote path '" + row.url + "', " +
                             side.name + "'s '" + sentUrl + "'");
            if (!ending.success) ++mReport.failDelivered;
            if (ending.success && !attachment) arrivals.emplace_back(row.rowid, i);
        }
        if (ending.success && !attachment) succeeded.insert(i);
    }

    // A login tells its listener of what it stored in the order it stored
    // it, until it ends: a login that ended (logged out or killed) may have
    // left the last of its rows untold, and the login that ran to the end
    // (and was flushed) none.
    std::sort(received.begin(), received.end(),
              [](const Received& a, const Received& b) { return a.rowid < b.rowid; });
    std::map<std::size_t, std::size_t> untoldFrom;  // login -> its first row nobody heard
    for (const Received& row : received) {
        const std::size_t login = loginOfRow(peer, row.rowid);
        const bool last = login + 1 >= peer.marks.size();
        const std::string tag = tagOf(side.name, row.index);
        if (!row.heard) {
            if (last)
                delivery.add(tag + ": " + peer.name + " stored it (row " + std::to_string(row.rowid) +
                             ") in its last login and never heard it");
            else
                ++mReport.storedUnheard;
            untoldFrom.try_emplace(login, row.index);
        } else if (auto it = untoldFrom.find(login); it != untoldFrom.end()) {
            delivery.add(tag + ": " + peer.name + " heard it, but not " + tagOf(side.name, it->second) +
                         " stored before it in the same login");
        }
    }

    // Per conversation, the peer has the SUCCESS texts in the order they were
    // sent: in its store, and as each of its processes heard them. A file
    // keeps no order, with the texts or with other files: it is sent once
    // its upload, one of two at once, is done.
    std::sort(arrivals.begin(), arrivals.end());
    for (std::size_t k = 1; k < arrivals.size(); ++k)
        if (arrivals[k].second < arrivals[k - 1].second) {
            ++mReport.reorders;
            order.add(tagOf(side.name, arrivals[k].second) + " is stored by " + peer.name + " after " +
                      tagOf(side.name, arrivals[k - 1].second));
        }
    mReport.reorders += heardOutOfOrder(peer.heardOrder, succeeded, side.name, peer.name, order);

    // What the peer heard: no id twice, nothing but this side's messages.
    for (const auto& [id, times] : peer.heardById)
        if (times > 1) delivery.add(peer.name + "'s listener heard message id " + id + " " + std::to_string(times) + " times");
    for (const std::string& stray : peer.strays) delivery.add(peer.name + " heard an unexpected message " + stray);
    mReport.received += peer.heardByIndex.size();
}

// The peer takes each of the side's commands once: heard at most once, and
// only what its store took; a SUCCESS taken, and heard unless the login that
// took it ended before its listener ran. The SUCCESS ones in the order they
// were sent, as taken and as each process heard them.
void Exchange::checkCommands(int s, const StoreRows& peerStore, FaultList& delivery, FaultList& order) {
    const Side& side = mSides[s];
    const Side& peer = mSides[1 - s];
    // Past the bound the oldest ids are gone: what was taken is then not
    // known of every command.
    const bool whole = peerStore.commands.size() < TQDatabase::kKeptCommandIds;
    std::map<std::size_t, std::string> heardAs;
    for (const auto& [id, index] : peer.commandIndexById) heardAs[index] = id;
    struct Taken {
        long number;
        std::size_t index;
        bool heard;
    };
    std::vector<Taken> taken;
    std::set<std::size_t> succeeded;
    for (std::size_t i = 0; i < side.count; ++i) {
        const Sent& sent = side.sent[i];
        if (!isCommandIndex(i) || !sent.made) continue;
        ++mReport.commands;
        const std::string tag = tagOf(side.name, i);
        const Ending ending = endingOf(sent);
        const bool success = ending.known && ending.success;
        const auto heardIt = peer.commandsByIndex.find(i);
        const int heard = heardIt == peer.commandsByIndex.end() ? 0 : heardIt->second;
        const auto heardId = heardAs.find(i);
        const std::string id = success ? ending.id : heardId != heardAs.end() ? heardId->second : std::string();
        const auto row = peerStore.commands.find(id);
        const bool recorded = !id.empty() && row != peerStore.commands.end();
        const std::string outcome = !ending.known ? " (outcome untold)"
                                    : success    ? " (SUCCESS)"
                                                 : " (FAIL " + ending.reason + ")";
        if (heard > 1) {
            ++mReport.duplicated;
            delivery.add(tag + outcome + ": " + peer.name + " heard the command " + std::to_string(heard) + " times");
            continue;
        }
        if (heard == 1 && success && heardId->second != ending.id)
            delivery.add(tag + ": " + peer.name + " heard the command as " + heardId->second + "; it ended as " +
                         ending.id);
        if (heard == 1 && !recorded && whole)
            delivery.add(tag + outcome + ": " + peer.name + " heard the command, yet its store did not take it");
        if (success) {
            succeeded.insert(i);
            if (!recorded && heard == 0 && whole) {
                ++mReport.lost;
                delivery.add(tag + " (SUCCESS): " + peer.name + " never took the command");
            }
        } else if (ending.known && (heard == 1 || recorded)) {
            ++mReport.failDelivered;
        }
        if (recorded) taken.push_back({row->second, i, heard == 1});
        mReport.commandsHeard += static_cast<std::size_t>(heard);
    }

    // A login tells its listener of what it took in the order it took it,
    // until it ends (as for the messages it stores).
    std::sort(taken.begin(), taken.end(), [](const Taken& a, const Taken& b) { return a.number < b.number; });
    std::map<std::size_t, std::size_t> untoldFrom;  // login -> its first command nobody heard
    for (const Taken& command : taken) {
        std::size_t login = 0;
        for (std::size_t k = 0; k < peer.commandMarks.size(); ++k)
            if (peer.commandMarks[k] < command.number) login = k;
        const bool last = login + 1 >= peer.commandMarks.size();
        const std::string tag = tagOf(side.name, command.index);
        if (!command.heard) {
            if (last)
                delivery.add(tag + ": " + peer.name + " took the command in its last login and never heard it");
            else
                ++mReport.commandsTakenUnheard;
            untoldFrom.try_emplace(login, command.index);
        } else if (auto it = untoldFrom.find(login); it != untoldFrom.end()) {
            delivery.add(tag + ": " + peer.name + " heard the command, but not " + tagOf(side.name, it->second) +
                         " taken before it in the same login");
        }
    }

    // In the order sent: as taken, and as each process heard them.
    std::size_t lastTaken = 0;
    bool any = false;
    for (const Taken& command : taken) {
        if (succeeded.count(command.index) == 0) continue;
        if (any && command.index < lastTaken) {
            ++mReport.reorders;
            order.add(tagOf(side.name, command.index) + " is taken by " + peer.name + " after " +
                      tagOf(side.name, lastTaken));
        }
        lastTaken = std::max(lastTaken, command.index);
        any = true;
    }
    mReport.reorders += heardOutOfOrder(peer.commandOrder, succeeded, side.name, peer.name, order);
}

// The crowd's flood messages to side s: each stored once, under its sender,
// heard at most once, and heard unless the login that stored it ended first;
// from each member of the crowd in the order sent, as stored and as each
// process heard them.
void Exchange::checkFlood(int s, const StoreRows& own, FaultList& delivery, FaultList& order) {
    const Side& side = mSides[s];
    struct Received {
        long rowid;
        std::size_t index;
        bool heard;
    };
    std::vector<Received> received;
    for (std::size_t j = 0; j < side.flooded; ++j) {
        const std::string from = crowdMember(j);
        const std::string tag = tagOf(from, j);
        const auto heardIt = side.floodHeardByIndex.find(j);
        const int heard = heardIt == side.floodHeardByIndex.end() ? 0 : heardIt->second;
        const auto rowsIt = own.crowd.find(j);
        const std::size_t rows = rowsIt == own.crowd.end() ? 0 : rowsIt->second.size();
        ++mReport.flood;
        mReport.floodHeard += heard > 0 ? 1 : 0;
        if (rows == 0) ++mReport.lost;
        if (heard > 1 || rows > 1) ++mReport.duplicated;
        if (heard > 1 || rows != 1) {
            delivery.add(tag + " (flood): " + side.name + " heard it " + std::to_string(heard) + " times, stored it " +
                         std::to_string(rows) + " times");
            continue;
        }
        const StoredRow& row = rowsIt->second.front();
        if (row.direction != TQMessage::RECEIVE || row.conversation != from ||
            row.id != std::to_string(floodItemId(s, j)))
            delivery.add(tag + " (flood): " + side.name + "'s store holds id " + row.id + " direction " +
                         std::to_string(row.direction) + " in " + row.conversation);
        received.push_back({row.rowid, j, heard == 1});
    }
    // As for the peer's messages, per conversation: a login tells what it
    // stored in the order stored until it ends, and the last one all of it.
    std::sort(received.begin(), received.end(),
              [](const Received& a, const Received& b) { return a.rowid < b.rowid; });
    std::map<std::pair<std::size_t, std::string>, std::size_t> untoldFrom;  // (login, sender) -> first unheard
    std::map<std::string, std::size_t> lastStored;
    for (const Received& row : received) {
        const std::string from = crowdMember(row.index);
        const std::string tag = tagOf(from, row.index);
        auto [last, first] = lastStored.try_emplace(from, row.index);
        if (!first && row.index < last->second)
            order.add(tag + " (flood) is stored by " + side.name + " after " + tagOf(from, last->second));
        last->second = std::max(last->second, row.index);
        const std::size_t login = loginOfRow(side, row.rowid);
        if (!row.heard) {
            if (login + 1 >= side.marks.size())
                delivery.add(tag + " (flood): " + side.name + " stored it (row " + std::to_string(row.rowid) +
                             ") in its last login and never heard it");
            else
                ++mReport.storedUnheard;
            untoldFrom.try_emplace({login, from}, row.index);
        } else if (auto it = untoldFrom.find({login, from}); it != untoldFrom.end()) {
            delivery.add(tag + " (flood): " + side.name + " heard it, but not " + tagOf(from, it->second) +
                         " stored before it in the same login");
        }
    }
    std::map<std::pair<int, std::string>, std::size_t> lastHeard;  // (process, sender) -> index
    for (const HeardAt& at : side.floodOrder) {
        const std::string from = crowdMember(at.index);
        auto [it, first] = lastHeard.try_emplace({at.process, from}, at.index);
        if (!first && at.index < it->second)
            order.add(tagOf(from, at.index) + " (flood) was heard by " + side.name + " after " +
                      tagOf(from, it->second));
        it->second = std::max(it->second, at.index);
    }
}

// With one kind of fault alone (named by `alone`): every message succeeds,
// and its item reaches the service between leastTries and mostTries times.
void Exchange::checkSendsAlone(FaultList& faults, const std::string& alone, unsigned int leastTries,
                               unsigned int mostTries) {
    std::array<std::vector<unsigned int>, 2> tries;
    {
        std::lock_guard<std::mutex> hooks(mHooks.mutex);
        tries = mHooks.tries;
    }
    for (int s = 0; s < 2; ++s) {
        const Side& side = mSides[s];
        for (std::size_t i = 0; i < side.count; ++i) {
            const Sent& sent = side.sent[i];
            if (!sent.made) continue;
            const std::string tag = tagOf(side.name, i);
            const Ending ending = endingOf(sent);
            if (ending.known && !ending.success)
                faults.add(tag + ": told FAIL (" + ending.reason + ") with " + alone + " the only fault");
            if (tries[s][i] < leastTries || tries[s][i] > mostTries)
                faults.add(tag + ": its item reached the service " + std::to_string(tries[s][i]) + " times with " +
                           alone + " the only fault");
        }
    }
}

// With slow listener stretches alone nothing but the listeners' pace
// changed: every message succeeds, its item reaches the service once (a
// second try means a connection was given up), and each user keeps the
// connection of its login.
void Exchange::checkSlowsAlone(FaultList& faults) {
    checkSendsAlone(faults, "slow listeners", 1, 1);
    for (int s = 0; s < 2; ++s) {
        const Side& side = mSides[s];
        const std::size_t logins = mService.sync().loginCount(side.name);
        if (logins != 1 || side.disconnects != 0)
            faults.add(side.name + " logged in to the service " + std::to_string(logins) +
                       " times and its listener heard " + std::to_string(side.disconnects) +
                       " disconnects, with slow listeners the only fault");
    }
}

// With refusal stretches alone the service was away for at most 8 s at a
// time, 20 s apart: a send's tries, spaced by the reconnect delays, outlast
// a stretch, so every message succeeds. An item in flight at a cut goes
// again on the next connection, once; no item meets two cuts.
void Exchange::checkRefusalsAlone(FaultList& faults) { checkSendsAlone(faults, "refusal stretches", 1, 2); }

void Exchange::checkGuests(FaultList& faults) {
    for (int s = 0; s < 2; ++s) {
        const Side& side = mSides[s];
        const Guest& guest = mGuests[s];
        if (guest.sent.empty() && guest.injected == 0) continue;
        // Told once each; the peer it trades with never logs in, so only
        // its queue shows them: not checked beyond the outcome.
        for (std::size_t j = 0; j < guest.sent.size(); ++j) {
            const Sent& sent = guest.sent[j];
            const Ending ending = endingOf(sent);
            const int wantCallbacks = sent.kind == 2 ? 0 : 1;
            const int wantTold = sent.kind == 0 ? 0 : 1;
            if (!ending.known || sent.callbacks != wantCallbacks || sent.told != wantTold)
                faults.add(tagOf(guest.name, j) + ": its callback fired " + std::to_string(sent.callbacks) +
                           " times, the listeners were told " + std::to_string(sent.told) + " times");
            ++mReport.otherUserMessages;
        }
        for (std::size_t j = 0; j < guest.injected; ++j) {
            const auto heard = guest.heardByIndex.find(j);
            if (heard == guest.heardByIndex.end() || heard->second != 1)
                faults.add(guest.name + " heard " + tagOf(kCorrespondent, j) + " " +
                           std::to_string(heard == guest.heardByIndex.end() ? 0 : heard->second) + " times");
            ++mReport.otherUserMessages;
        }
        for (const std::string& stray : guest.strays)
            faults.add(guest.name + " (on " + side.name + "'s client) heard " + stray);
        // Nothing of the side's users in the other user's store.
        const StoreRows store = readStore(storeFile(side.work, guest.name), guest.name, kCorrespondent, faults);
        for (const std::string& text : store.others)
            faults.add(guest.name + "'s store holds a message saying " + text);
        for (const auto& [index, rows] : store.own)
            if (rows.size() != 1) faults.add(guest.name + "'s store holds " + tagOf(guest.name, index) + " " +
                                             std::to_string(rows.size()) + " times");
        for (const auto& [index, rows] : store.peer)
            if (rows.size() != 1) faults.add(guest.name + "'s store holds " + tagOf(kCorrespondent, index) + " " +
                                             std::to_string(rows.size()) + " times");
    }
}

void Exchange::checkProcesses(FaultList& faults) {
    for (const Side& side : mSides)
        for (const auto& process : side.processes) {
            const bool killed = WIFSIGNALED(process->status) && WTERMSIG(process->status) == SIGKILL;
            const bool last = process.get() == side.processes.back().get();
            // A killed one ends by the kill; the last one, asked to quit,
            // says goodbye and exits 0 (a sanitizer's report would not).
            if (last ? !(process->byed && WIFEXITED(process->status) && WEXITSTATUS(process->status) == 0)
                     : !killed)
                faults.add(side.name + "'s process " + std::to_string(process->number) + " ended with " +
                           ChildProcess::describe(process->status) + (process->byed ? "" : ", without goodbye"));
        }
}

void Exchange::checkMessages() {
    std::vector<std::string>& out = mReport.faults;
    FaultList outcomes(out), rows(out), delivery(out), order(out), stores(out), others(out), processes(out);
    if (mStopped) return;  // the first fault says why; the rest would only echo it
    StoreRows stored[2];
    for (int s = 0; s < 2; ++s)
        stored[s] = readStore(storeFile(mSides[s].work, mSides[s].name), mSides[s].name, mSides[s].peer, stores);
    for (int s = 0; s < 2; ++s) checkSide(s, stored[s], stored[1 - s], outcomes, rows, delivery, order);
    for (int s = 0; s < 2; ++s) checkCommands(s, stored[1 - s], delivery, order);
    for (int s = 0; s < 2; ++s) checkFlood(s, stored[s], delivery, order);

    for (int s = 0; s < 2; ++s) {
        const Side& side = mSides[s];
        // Unread: every received row, as the conversation counts it in
        // memory at the end and as its store counts it.
        std::size_t receivedRows = 0;
        for (const auto& [index, list] : stored[s].peer) receivedRows += list.size();
        for (const std::string& text : stored[s].others)
            stores.add(side.name + "'s store holds a row of no message of the exchange: " + text);
        if (stored[s].unreadCount != static_cast<long>(receivedRows))
            stores.add(side.name + "'s store counts " + std::to_string(stored[s].unreadCount) + " unread from " +
                       side.peer + ", it holds " + std::to_string(receivedRows) + " received rows");
        if (side.unread != static_cast<long>(receivedRows))
            stores.add(side.name + ": the conversation with " + side.peer + " counts " + std::to_string(side.unread) +
                       " unread in memory, the store holds " + std::to_string(receivedRows) + " received rows");
    }
    checkGuests(others);
    checkProcesses(processes);
    {
        std::lock_guard<std::mutex> hooks(mHooks.mutex);
        for (const auto& side : mHooks.tries)
            for (const unsigned int tries : side) mReport.triedAgain += tries > 1 ? 1 : 0;
    }
    if (mOptions.slowsAlone()) {
        FaultList slows(out);
        checkSlowsAlone(slows);
    }
    if (mOptions.refusalsAlone()) {
        FaultList refusals(out);
        checkRefusalsAlone(refusals);
    }

    // Every fault planned did its work.
    if (mReport.faultsFired() != mReport.faultsAsked && mReport.faults.empty())
        mReport.faults.push_back(std::to_string(mReport.faultsFired()) + " faults fired, " +
                                 std::to_string(mReport.faultsAsked) + " were planned");
    // FAIL is bounded: a kill fails at most what was in flight (a window),
    // so does a logout (or the logout of a switch, or of a run of calls in
    // a login); anything else (drops, silences, refusals, the application's
    // connection calls) at most 2% of the messages.
    const std::size_t inFlight = mOptions.window;
    const auto reason = [&](const char* name) {
        const auto it = mReport.failReasons.find(name);
        return it == mReport.failReasons.end() ? std::size_t{0} : it->second;
    };
    if (reason("killed") > inFlight * mReport.killsFired())
        out.push_back(std::to_string(reason("killed")) + " messages failed with their process, more than " +
                      std::to_string(inFlight) + " a kill");
    if (reason("201") > inFlight * (mReport.logouts + mReport.switches + mReport.loginCallRuns))
        out.push_back(std::to_string(reason("201")) + " messages failed with their login, more than " +
                      std::to_string(inFlight) + " a logout");
    if (mReport.failOtherwise() * 50 > mReport.messages)
        out.push_back(std::to_string(mReport.failOtherwise()) + " messages failed for other reasons, more than 2% of " +
                      std::to_string(mReport.messages));
}

std::size_t ChaosReport::failOtherwise() const {
    std::size_t n = 0;
    for (const auto& [reason, count] : failReasons)
        if (reason != "killed" && reason != "201") n += count;
    return n;
}

std::string ChaosReport::summary() const {
    static const char* const drop[] = {"mid-frame", "before-ack", "after-ack", "during-page"};
    std::ostringstream out;
    out << "seed " << seed << " (replay: QUORLIN_CHAOS_SEED=" << seed << ")\n"
        << "messages " << messages << ": SUCCESS " << success << ", FAIL " << fail << " (" << failDelivered
        << " of them reached the peer)";
    bool first = true;
    for (const auto& [reason, count] : failReasons) {
        out << (first ? "; reasons " : ", ") << reason << " x" << count;
        first = false;
    }
    out << "\n"
        << "faults " << faultsFired() << " of " << faultsAsked << ": drops " << dropsFired() << " (";
    for (std::size_t p = 0; p < drops.size(); ++p) out << (p ? ", " : "") << drop[p] << " " << drops[p];
    out << "), kills " << killsFired() << " (sending " << kills[0] << ", page out " << kills[1] << ", page stored "
        << kills[2] << "), silences " << silencesFired() << " (login " << silences[0] << ", acks " << silences[1]
        << "), logouts " << logouts << ", user switches " << switches << ", slow listeners " << slows
        << ", refusals " << refusals << ", connection call runs " << appCalls << ", in a login " << loginCallRuns
        << "\n"
        << "slow listeners: " << holds << " held the reading back, " << sentWhileHeld
        << " messages in flight or sent meanwhile; flood " << flood << " messages from " << kCrowdSize << " other users, heard "
        << floodHeard << "\n"
        << "refusals: the service away for " << refusalShortest.count() << " to " << refusalLongest.count()
        << " ms a stretch, " << inFlightAtCut << " items in flight at the cuts; contact listings begun meanwhile "
        << calls;
    first = true;
    for (const auto& [code, count] : callOutcomes) {
        out << (first ? " (answered " : ", ") << code << " x" << count;
        first = false;
    }
    out << (first ? "" : ")") << "\n"
        << "connection calls of the applications: " << appCalls + loginCallRuns << " runs (" << loginCallRuns
        << " in a login), " << appCallsMadeInAll() << " calls (";
    for (std::size_t c = 0; c < appCallsMade.size(); ++c)
        out << (c ? ", " : "") << kAppCallWords[c] << " " << appCallsMade[c];
    out << "), " << appCallsInLogin << " of them begun while the login had not returned\n"
        << "reconnects " << reconnects << ", logins tried again " << loginsTriedAgain << " ("
        << loginsWithCallsTriedAgain << " of them with calls in the login";
    first = true;
    for (const auto& [code, count] : loginsWithCallsFirstTries) {
        out << (first ? ", their first tries answered " : ", ") << code << " x" << count;
        first = false;
    }
    out << "), processes started again " << restarts << " (sends cut short and made again " << cutShort
        << ", commands cut short and left untold " << commandsCutShort << ")\n"
        << "messages whose item reached the service more than once " << triedAgain << "\n"
        << "duplicates suppressed " << resentRepeats + servedAgain << " (" << resentRepeats
        << " resent items the service knew, " << routedAgain << " of them routed again; " << servedAgain
        << " items served again to the receiver)\n"
        << "lost " << lost << ", duplicated " << duplicated << ", reorders " << reorders << "\n"
        << "heard " << received << ", stored by a login that ended before its listener heard them " << storedUnheard
        << "\n"
        << "files " << attachments << " of the messages, each uploaded to the file store before it was sent\n"
        << "commands " << commands << " of the messages: heard " << commandsHeard
        << ", taken by a login that ended before its listener heard them " << commandsTakenUnheard
        << ", outcome untold (their process was killed) " << commandsUntold << "\n"
        << "other users' messages on the switched clients " << otherUserMessages << "\n"
        << "time " << elapsed.count() << " ms\n"
        << "faults " << faults.size() << "\n";
    return out.str();
}

}  // namespace quorlin::chaos
