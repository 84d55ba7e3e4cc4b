#ifndef QUORLIN_CHAT_TQPENDINGARRIVALS_H
#define QUORLIN_CHAT_TQPENDINGARRIVALS_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TQMessage.h"

namespace quorlin {

// Received messages stored whose announcement is still queued, per
// conversation, and how many of each conversation were announced (taken)
// so far in this login.
//
// A conversation's counters stand on one load from the store: what the
// store held then, less what was pending then, plus what was taken since.
// A message is so counted once, wherever the load falls:
//   stored and taken before the load: in the store, not pending, not taken
//     since;
//   stored before the load, taken after it: in the store, left out as
//     pending, counted once taken;
//   stored after the load: not in the store, not pending, counted once
//     taken.
// A page stored but not yet pending (or pending and not yet stored) would
// break this, so a page becomes pending, and a load reads what is pending,
// inside the store's own step (TQDatabase holds its lock through every
// operation and runs the caller's note before it lets go): a load sees a
// page both stored and pending, or neither. Taking a message out of pending
// and counting it are one step here, and every object of the conversation,
// cached or not, reads what was taken: no announcement has to find the one
// a load is about to cache.
//
// Every step runs under a private mutex under which nothing else is called:
// it comes last, after a conversation's mutex and the database's.
class TQPendingArrivals {
public:
    struct Counts {
        int messages = 0;
        int unread = 0;
    };
    // One conversation at one moment: what was pending, what had been taken,
    // and the login it was in (a clear begins another).
    struct Mark {
        Counts pending;
        Counts taken;
        std::uint64_t round = 0;
    };
    // Every conversation at one moment.
    class Marks {
    public:
        Mark of(const std::string& conversationId) const;

    private:
        friend class TQPendingArrivals;
        std::map<std::string, Mark> mMarks;
        std::uint64_t mRound = 0;
    };

    // A received page stored: each message pending in its conversation.
    void add(const std::vector<std::shared_ptr<TQMessage>>& messages);
    // Messages of the conversation announced: no longer pending; with
    // counted, taken (counted in from now), else left out.
    void take(const std::string& conversationId, const std::vector<std::shared_ptr<TQMessage>>& messages,
              bool counted);
    Mark of(const std::string& conversationId) const;
    Marks all() const;
    // What was taken since the mark, in its conversation; nothing once the
    // mark's login was cleared.
    Counts takenSince(const std::string& conversationId, const Mark& mark) const;
    // At logout, with the announcements of the ended login dropped.
    void clear();

private:
    struct Entry {
        Counts pending;
        Counts taken;
    };

    Mark markLocked(const std::string& key) const;

    mutable std::mutex mMutex;
    std::map<std::string, Entry> mEntries;  // by lower-cased conversation id
    std::uint64_t mRound = 0;
};

}  // namespace quorlin

#endif
