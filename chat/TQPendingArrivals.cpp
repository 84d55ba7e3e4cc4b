/*
 * Keeps counts per lower-cased conversation id, all under one mutex: received messages still
 * pending announcement, and those taken. add raises pending; take lowers it and, when counted,
 * raises taken. of and all snapshot these counts as marks tagged with the current round.
 * takenSince subtracts a mark's taken counts from the current ones. clear empties the map and
 * advances the round, so older marks yield nothing.
 */
#include "chat/TQPendingArrivals.h"

#include <algorithm>

#include "foundation/TQUtils.h"

namespace quorlin {

namespace {

// Counted as a conversation counts an arriving message.
int unreadOf(const TQMessage& message) {
    // Only a received message that is unread counts as unread; a sent or read message adds a
    // message but no unread.
    return !message.isRead() && message.msgDirection() == TQMessage::RECEIVE ? 1 : 0;
}

}  // namespace

TQPendingArrivals::Mark TQPendingArrivals::Marks::of(const std::string& conversationId) const {
    const auto found = mMarks.find(toLowerCase(conversationId));
    if (found != mMarks.end()) return found->second;
    // An id absent from the snapshot gets empty counts in the snapshot's round, so takenSince can
    // still compare against it.
    Mark none;
    none.round = mRound;
    return none;
}

void TQPendingArrivals::add(const std::vector<std::shared_ptr<TQMessage>>& messages) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const std::shared_ptr<TQMessage>& message : messages) {
        if (!message) continue;
        Counts& pending = mEntries[toLowerCase(message->conversationId())].pending;
        ++pending.messages;
        pending.unread += unreadOf(*message);
    }
}

void TQPendingArrivals::take(const std::string& conversationId,
                             const std::vector<std::shared_ptr<TQMessage>>& messages, bool counted) {
    std::lock_guard<std::mutex> lock(mMutex);
    Entry& entry = mEntries[toLowerCase(conversationId)];
    for (const std::shared_ptr<TQMessage>& message : messages) {
        if (!message) continue;
        const int unread = unreadOf(*message);
        // Clamped at zero, so a message taken but never added (or added before a clear) cannot
        // drive pending negative.
        entry.pending.messages = std::max(0, entry.pending.messages - 1);
        entry.pending.unread = std::max(0, entry.pending.unread - unread);
        if (!counted) continue;
        ++entry.taken.messages;
        entry.taken.unread += unread;
    }
}

TQPendingArrivals::Mark TQPendingArrivals::markLocked(const std::string& key) const {
    Mark mark;
    mark.round = mRound;
    const auto found = mEntries.find(key);
    if (found == mEntries.end()) return mark;
    mark.pending = found->second.pending;
    mark.taken = found->second.taken;
    return mark;
}

TQPendingArrivals::Mark TQPendingArrivals::of(const std::string& conversationId) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return markLocked(toLowerCase(conversationId));
}

TQPendingArrivals::Marks TQPendingArrivals::all() const {
    std::lock_guard<std::mutex> lock(mMutex);
    Marks marks;
    marks.mRound = mRound;
    for (const auto& [key, entry] : mEntries) marks.mMarks.emplace(key, Mark{entry.pending, entry.taken, mRound});
    return marks;
}

TQPendingArrivals::Counts TQPendingArrivals::takenSince(const std::string& conversationId, const Mark& mark) const {
    std::lock_guard<std::mutex> lock(mMutex);
    // A mark from before a clear belongs to an ended login, so nothing is reported. Within the
    // same round, a mark with taken 3 and a current count of 5 gives 2.
    if (mark.round != mRound) return Counts{};
    const Mark now = markLocked(toLowerCase(conversationId));
    return Counts{now.taken.messages - mark.taken.messages, now.taken.unread - mark.taken.unread};
}

void TQPendingArrivals::clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.clear();
    ++mRound;
}

}  // namespace quorlin
