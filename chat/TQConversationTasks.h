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

// Runs a write that the caller must see done, in its place among the posted
// ones: on the calling thread when no posted write is waiting or running
// (the worker is then held off until it returned), otherwise posted and
// waited for. On the queue's own worker, and without a queue, it runs at
// once. False when it could not run (a queue destroyed meanwhile).
bool runConversationTaskNow(const std::shared_ptr<TQTaskQueue>& queue, const std::function<void()>& task);

// True on the queue's worker while it runs a task posted here, and on a
// thread running a write through runConversationTaskNow.
bool isConversationWorker(const TQTaskQueue* queue);

// Waits until every write posted before the call has run. Never called on
// the queue's worker (it would wait for itself): there it returns false at
// once. A queue destroyed meanwhile ends the wait too.
bool drainConversationTasks(const std::shared_ptr<TQTaskQueue>& queue);

}  // namespace quorlin

#endif
