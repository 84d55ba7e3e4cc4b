/*
 * Keeps two maps in step: mTimes holds each queue's time and order stamp, and mByOrder maps each
 * stamp back to its mTimes entry, so its first element is the least recently asked queue.
 */
#include "protocol/SyncThrottle.h"

#include <utility>

namespace quorlin::protocol {

bool SyncThrottle::admit(const std::string& queue, std::uint64_t key, std::int64_t now, std::size_t* forgotten) {
    if (forgotten) *forgotten = 0;
    const auto found = mTimes.find(queue);
    if (found != mTimes.end()) {
        // A negative difference, from a clock set back, counts as within.
        if (key == 0 && now - found->second.time < kWindowSeconds) return false;
        // Any nonzero key passes at any time; e.g. last asked at 100, key 0 at 115 is refused (15
        // < 20), and at 120 it is admitted and the time becomes 120.
        renew(found, now);
        return true;
    }
    // Eviction repeats until both bounds leave room; mTimes.empty() ends it even when one name
    // alone exceeds kMaxNameBytes.
    while (!mTimes.empty() && (mTimes.size() >= kMaxQueues || mNameBytes + queue.size() > kMaxNameBytes)) {
        remove(mByOrder.begin()->second);
        ++mForgottenInAll;
        if (forgotten) ++*forgotten;
    }
    // Stamp 0 is a placeholder: renew's erase finds nothing for it, since stamps start at 1.
    const auto added = mTimes.emplace(queue, Entry{now, 0}).first;
    mNameBytes += queue.size();
    renew(added, now);
    return true;
}

void SyncThrottle::erase(const std::string& queue) {
    const auto found = mTimes.find(queue);
    if (found != mTimes.end()) remove(found);
}

void SyncThrottle::clear() {
    mByOrder.clear();
    mTimes.clear();
    mNameBytes = 0;
}

void SyncThrottle::renew(Times::iterator entry, std::int64_t now) {
    mByOrder.erase(entry->second.order);
    entry->second = Entry{now, ++mNextOrder};
    mByOrder.emplace(entry->second.order, entry);
}

void SyncThrottle::remove(Times::iterator entry) {
    mByOrder.erase(entry->second.order);
    mNameBytes -= entry->first.size();
    mTimes.erase(entry);
}

} // namespace quorlin::protocol
