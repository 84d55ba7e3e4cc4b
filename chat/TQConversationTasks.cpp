#include "chat/TQConversationTasks.h"

#include <atomic>
#include <future>
#include <mutex>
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

// What keeps a write run on the caller's thread in its place: the posted
// writes not yet finished, and a lock each write (posted or not) runs under.
// Shared with the posted tasks, which may outlive the queue's members.
struct WriteOrder {
    std::mutex running;
    std::atomic<unsigned> outstanding{0};
};

class ConversationTaskQueue : public TQTaskQueue {
public:
    ConversationTaskQueue() : TQTaskQueue(1, "ConversationTaskQueue") {}
    const std::shared_ptr<WriteOrder> order = std::make_shared<WriteOrder>();
};

// Counts a posted write from its posting until it ran or was dropped.
class Outstanding {
public:
    explicit Outstanding(std::shared_ptr<WriteOrder> order) : mOrder(std::move(order)) { ++mOrder->outstanding; }
    ~Outstanding() { --mOrder->outstanding; }
    Outstanding(const Outstanding&) = delete;
    Outstanding& operator=(const Outstanding&) = delete;
    WriteOrder& order() const { return *mOrder; }

private:
    std::shared_ptr<WriteOrder> mOrder;
};

}  // namespace

std::shared_ptr<TQTaskQueue> createConversationTaskQueue() {
    return std::shared_ptr<TQTaskQueue>(new ConversationTaskQueue(), [](TQTaskQueue* queue) { queue->release(); });
}

void postConversationTask(const std::shared_ptr<TQTaskQueue>& queue, std::function<void()> task) {
    if (!task) return;
    if (!queue) {
        task();
        return;
    }
    const TQTaskQueue* owner = queue.get();
    const auto* writes = dynamic_cast<const ConversationTaskQueue*>(owner);
    if (!writes) {
        queue->addTask([owner, task = std::move(task)] {
            RunningOn marker(owner);
            task();
        });
        return;
    }
    // Counted until the task is gone, run or dropped unrun.
    auto outstanding = std::make_shared<Outstanding>(writes->order);
    queue->addTask([owner, order = writes->order, outstanding = std::move(outstanding),
                    task = std::move(task)]() mutable {
        {
            // The count drops under the lock; the task's own reference to
            // `order` keeps the mutex alive until the guard has unlocked it,
            // though the queue may be destroyed meanwhile.
            std::lock_guard<std::mutex> running(order->running);
            RunningOn marker(owner);
            task();
            outstanding.reset();
        }
    });
}

bool runConversationTaskNow(const std::shared_ptr<TQTaskQueue>& queue, const std::function<void()>& task) {
    if (!task) return true;
    if (!queue || isConversationWorker(queue.get())) {
        task();
        return true;
    }
    if (const auto* writes = dynamic_cast<const ConversationTaskQueue*>(queue.get())) {
        // Nothing posted is waiting or running: no write can come before
        // this one, and none posted from now on starts before it returned.
        std::unique_lock<std::mutex> running(writes->order->running);
        if (writes->order->outstanding.load() == 0) {
            RunningOn marker(queue.get());
            task();
            return true;
        }
    }
    // Behind the writes posted before it. The task is the promise's only
    // owner: dropped unrun, it breaks the promise, which ends the wait too.
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    postConversationTask(queue, [ran = std::move(ran), &task] {
        task();
        ran->set_value();
    });
    try {
        done.get();
        return true;
    } catch (const std::future_error&) {
        return false;
    }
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
