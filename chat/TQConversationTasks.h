#ifndef QUORLIN_CHAT_TQCONVERSATIONTASKS_H
#define QUORLIN_CHAT_TQCONVERSATIONTASKS_H

#include <functional>
#include <memory>

#include "foundation/TQTaskQueue.h"

namespace quorlin {

// "ConversationTaskQueue": the one worker on which every conversation of a
// manager writes to the database, in the order the writes were posted.
std::shared_ptr<TQTaskQueue> createConversationTaskQueue();

// Posts a write; without a queue it runs at once on the calling thread.
void postConversationTask(const std::shared_ptr<TQTaskQueue>& queue, std::function<void()> task);

// True on the queue's worker while it runs a task posted here.
bool isConversationWorker(const TQTaskQueue* queue);

// Waits until every write posted before the call has run. Never called on
// the queue's worker (it would wait for itself): there it returns false at
// once. A queue destroyed meanwhile ends the wait too.
bool drainConversationTasks(const std::shared_ptr<TQTaskQueue>& queue);

}  // namespace quorlin

#endif
