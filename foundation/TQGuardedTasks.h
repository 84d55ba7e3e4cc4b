#ifndef QUORLIN_FOUNDATION_TQGUARDEDTASKS_H
#define QUORLIN_FOUNDATION_TQGUARDEDTASKS_H

#include <functional>
#include <memory>
#include <utility>

#include "TQCallback.h"
#include "foundation/TQTaskQueue.h"

namespace quorlin {

// The task as one that runs only while guard lives: destroying the guard
// silences it, and waits for it when it runs on another thread, so a task
// may use its owner without keeping it alive.
inline std::function<void()> guardedTask(const TQCallbackObserverHandle& guard, std::function<void()> task) {
    auto guarded = std::make_shared<TQCallback>(
        guard,
        [task = std::move(task)] {
            task();
            return true;
        },
        nullptr, nullptr);
    return [guarded] { guarded->onSuccess(); };
}

// Posts task to the worker, guarded as above: destroying the guard silences
// every task still queued.
inline void postGuarded(const std::shared_ptr<TQTaskQueue::TQTaskQueueThread>& queue,
                        const TQCallbackObserverHandle& guard, std::function<void()> task) {
    if (!queue || !task) return;
    queue->addTask(guardedTask(guard, std::move(task)));
}

}  // namespace quorlin

#endif
