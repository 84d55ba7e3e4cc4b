#include "chat/TQPendingArrivals.h"

#include "foundation/TQUtils.h"

namespace quorlin {

void TQPendingArrivals::change(const std::vector<std::shared_ptr<TQMessage>>& messages, int sign) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    for (const std::shared_ptr<TQMessage>& message : messages) {
        if (!message) continue;
        const std::string key = toLowerCase(message->conversationId());
        Counts& counts = mPending[key];
        counts.messages += sign;
        // Counted as a conversation counts an arriving message.
        if (!message->isRead() && message->msgDirection() == TQMessage::RECEIVE) counts.unread += sign;
        if (counts.messages <= 0) mPending.erase(key);
    }
}

void TQPendingArrivals::add(const std::vector<std::shared_ptr<TQMessage>>& messages) { change(messages, 1); }

void TQPendingArrivals::remove(const std::vector<std::shared_ptr<TQMessage>>& messages) { change(messages, -1); }

TQPendingArrivals::Counts TQPendingArrivals::of(const std::string& conversationId) const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const auto found = mPending.find(toLowerCase(conversationId));
    return found == mPending.end() ? Counts{} : found->second;
}

void TQPendingArrivals::clear() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mPending.clear();
}

}  // namespace quorlin
