#ifndef QUORLIN_PROTOCOL_SYNCTHROTTLE_H
#define QUORLIN_PROTOCOL_SYNCTHROTTLE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace quorlin::protocol {

// When each queue was last asked for, by the queue's bare JID text: a request
// from a queue's start goes out at most once in kWindowSeconds, until its last
// page arrives. Continuations always go and renew the time.
//
// Queues are named by what the server sends (notices, unread replies), so the
// table is bounded: past kMaxQueues entries, or kMaxNameBytes of names in all,
// the least recently asked for are forgotten. Those are the oldest, so entries
// past the window (which throttle nothing) go first; a queue forgotten within
// it is merely asked for again at its next notice.
//
// No lock of its own: its owner guards it.
class SyncThrottle {
public:
    static constexpr std::int64_t kWindowSeconds = 20;
    // Far more queues than a user pages at once (one per conversation
    // partner, group and chat room with new items).
    static constexpr std::size_t kMaxQueues = 1000;
    // Real queue names take some tens of bytes.
    static constexpr std::size_t kMaxNameBytes = 256 * 1024;

    // Whether a request for queue from key goes out at now (in seconds); when
    // it does its time is recorded. forgotten, when given, receives how many
    // queues made room for a new one.
    bool admit(const std::string& queue, std::uint64_t key, std::int64_t now, std::size_t* forgotten = nullptr);
    // The queue's last page arrived: its next request from the start goes at once.
    void erase(const std::string& queue);
    void clear();

    std::size_t size() const { return mTimes.size(); }
    std::size_t nameBytes() const { return mNameBytes; }
    // Queues forgotten for room since the table was made.
    std::uint64_t forgottenInAll() const { return mForgottenInAll; }

private:
    struct Entry {
        std::int64_t time;
        std::uint64_t order;  // of its last request
    };
    using Times = std::map<std::string, Entry>;

    void renew(Times::iterator entry, std::int64_t now);
    void remove(Times::iterator entry);

    Times mTimes;
    // The entries by their last request, least recent first.
    std::map<std::uint64_t, Times::iterator> mByOrder;
    std::uint64_t mNextOrder = 0;
    std::size_t mNameBytes = 0;
    std::uint64_t mForgottenInAll = 0;
};

} // namespace quorlin::protocol

#endif
