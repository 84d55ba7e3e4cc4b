#ifndef QUORLIN_CHAT_TQPENDINGARRIVALS_H
#define QUORLIN_CHAT_TQPENDINGARRIVALS_H

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TQMessage.h"

namespace quorlin {

// Received messages already stored whose announcement is still queued, per
// conversation. A conversation that loads its counters from the store in
// that time must leave them out: the announcement counts them.
//
// The mutex is held across each step that must not interleave: storing a
// page and adding it, loading counters and leaving out what is pending,
// taking a page out and counting it in a conversation. It comes before a
// conversation's mutex, the database's and the conversation map's.
class TQPendingArrivals {
public:
    struct Counts {
        int messages = 0;
        int unread = 0;
    };

    std::recursive_mutex& mutex() { return mMutex; }

    // Caller holds mutex().
    void add(const std::vector<std::shared_ptr<TQMessage>>& messages);
    void remove(const std::vector<std::shared_ptr<TQMessage>>& messages);
    Counts of(const std::string& conversationId) const;
    // At logout, with the announcements of the ended login dropped.
    void clear();

private:
    void change(const std::vector<std::shared_ptr<TQMessage>>& messages, int sign);

    mutable std::recursive_mutex mMutex;
    std::map<std::string, Counts> mPending;  // by lower-cased conversation id
};

}  // namespace quorlin

#endif
