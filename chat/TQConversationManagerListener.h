#ifndef QUORLIN_CHAT_TQCONVERSATIONMANAGERLISTENER_H
#define QUORLIN_CHAT_TQCONVERSATIONMANAGERLISTENER_H

#include <memory>
#include <vector>

#include "TQConversation.h"

namespace quorlin {

// Hears that the list of cached conversations changed: a conversation left
// the cache, or a new one joined it after every stored conversation had
// been loaded. Called on the thread that made the change, with no lock of
// the manager held.
class TQConversationManagerListener {
public:
    virtual ~TQConversationManagerListener() = default;
    // Every cached conversation, in id order.
    virtual void onUpdateConversationList(const std::vector<std::shared_ptr<TQConversation>>& conversations) = 0;
};

}  // namespace quorlin

#endif
