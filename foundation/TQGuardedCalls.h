#ifndef QUORLIN_FOUNDATION_TQGUARDEDCALLS_H
#define QUORLIN_FOUNDATION_TQGUARDEDCALLS_H

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "TQCallback.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQTaskQueue.h"

namespace quorlin {

// Posts task to the worker; it runs only while guard lives (destroying the
// guard silences every task still queued, and waits for one running on
// another thread).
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

// An application's listeners of one kind, not owned, each added once. Calls
// are made with no lock held, each under a guard of its listener: once
// remove or clear returns, no call to a removed listener runs on another
// thread, and a listener may add or remove listeners from its own call.
template <class Listener>
class TQListenerSet {
public:
    void add(Listener* listener) {
        if (!listener) return;
        std::lock_guard<std::mutex> lock(mMutex);
        for (const Entry& entry : mEntries)
            if (entry.listener == listener) return;
        mEntries.push_back(Entry{listener, std::make_unique<TQCallbackObserverHandle>()});
    }

    void remove(Listener* listener) {
        std::unique_ptr<TQCallbackObserverHandle> gone;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (auto it = mEntries.begin(); it != mEntries.end(); ++it) {
                if (it->listener != listener) continue;
                gone = std::move(it->handle);
                mEntries.erase(it);
                break;
            }
        }
        // Outside the lock: waits for the listener's calls under way.
        gone.reset();
    }

    void clear() {
        std::vector<Entry> gone;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            gone.swap(mEntries);
        }
        gone.clear();
    }

    // Calls call(listener) for each listener present now, in the order they
    // were added. A listener that throws is logged under `owner`; the round
    // goes on.
    void forEach(const std::function<void(Listener&)>& call, const char* owner) {
        std::vector<std::shared_ptr<TQCallback>> round;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (const Entry& entry : mEntries) {
                Listener* listener = entry.listener;
                round.push_back(std::make_shared<TQCallback>(
                    *entry.handle,
                    [listener, &call] {
                        call(*listener);
                        return true;
                    },
                    nullptr, nullptr));
            }
        }
        for (const std::shared_ptr<TQCallback>& each : round) {
            try {
                each->onSuccess();
            } catch (const std::exception& e) {
                TQCoreLog::getInstance()->error() << owner << ": a listener threw: " << e.what();
            } catch (...) {
                TQCoreLog::getInstance()->error() << owner << ": a listener threw";
            }
        }
    }

private:
    struct Entry {
        Listener* listener;
        std::unique_ptr<TQCallbackObserverHandle> handle;
    };

    std::mutex mMutex;
    std::vector<Entry> mEntries;
};

}  // namespace quorlin

#endif
