#include "chat/TQConversationTasks.h"

#include <future>
#include <utility>

namespace quorlin {

namespace {

// The queue whose task this thread is running, if any.
thread_local const TQTaskQueue* tRunningQueue = nullptr;

class RunningOn {
public:
    explicit RunningOn(const TQTaskQueue* queue) : previous(tRunningQueue) { tRunningQueue = queue; }
    ~RunningOn() { tRunningQueue = previous; }
    RunningOn(const RunningOn&) = delete;
    RunningOn& operator=(const RunningOn&) = delete;

private:
    const TQTaskQueue* previous;
};

}  // namespace

std::shared_ptr<TQTaskQueue> createConversationTaskQueue() { return TQTaskQueue::create(1, "ConversationTaskQueue"); }

void postConversationTask(const std::shared_ptr<TQTaskQueue>& queue, std::function<void()> task) {
    if (!task) return;
    if (!queue) {
        task();
        return;
    }
    const TQTaskQueue* owner = queue.get();
    queue->addTask([owner, task = std::move(task)] {
        RunningOn marker(owner);
        task();
    });
}

bool isConversationWorker(const TQTaskQueue* queue) { return queue != nullptr && tRunningQueue == queue; }

bool drainConversationTasks(const std::shared_ptr<TQTaskQueue>& queue) {
    if (!queue) return true;
    if (isConversationWorker(queue.get())) return false;
    // The task is the promise's only owner: dropped unrun, it breaks the
    // promise, which ends the wait as well.
    auto barrier = std::make_shared<std::promise<void>>();
    std::future<void> done = barrier->get_future();
    postConversationTask(queue, [barrier = std::move(barrier)] { barrier->set_value(); });
    done.wait();
    return true;
}

}  // namespace quorlin
