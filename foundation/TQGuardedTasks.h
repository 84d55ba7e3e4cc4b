#ifndef QUORLIN_FOUNDATION_TQGUARDEDTASKS_H
#define QUORLIN_FOUNDATION_TQGUARDEDTASKS_H

#include <functional>
#include <memory>
#include <utility>

#include "TQCallback.h"
#include "foundation/TQTaskQueue.h"

namespace quorlin {

// Posts task to the worker; it runs only while guard lives. Destroying the
// guard silences every task still queued and waits for one running on
// another thread, so a task may use its owner without keeping it alive.
inline void postGuarded(const std::shared_ptr<TQTaskQueue::TQTaskQueueThread>& queue,
                        const TQCallbackObserverHandle& guard, std::function<void()> task) {
    if (!queue || !task) return;
    auto guarded = std::make_shared<TQCallback>(
        guard,
        [task = std::move(task)] {
            task();
            return true;
        },
        nullptr, nullptr);
    queue->addTask([guarded] { guarded->onSuccess(); });
}

}  // namespace quorlin

#endif
