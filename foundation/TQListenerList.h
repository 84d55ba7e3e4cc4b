#ifndef QUORLIN_FOUNDATION_TQLISTENERLIST_H
#define QUORLIN_FOUNDATION_TQLISTENERLIST_H

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "TQCallback.h"
#include "foundation/TQCoreLog.h"

namespace quorlin {

// An application's listeners of one kind, held by pointer and never owned.
// Rounds call them with no lock held, in registration order, so a listener
// may add or remove listeners, or call the library, from its own call. Each
// listener has a guard of its own: once remove (or clear) returns, no call to
// that listener is under way on another thread; a removal from inside a call
// on the same thread does not wait for that call. A listener must therefore
// not wait, in its call, for a thread that is removing it.
template <class Listener>
class TQListenerList {
public:
    TQListenerList() = default;
    // orderedByAddress: rounds go in the order of the listeners' addresses
    // (a set of pointers) instead of registration order.
    explicit TQListenerList(bool orderedByAddress) : mOrderedByAddress(orderedByAddress) {}
    TQListenerList(const TQListenerList&) = delete;
    TQListenerList& operator=(const TQListenerList&) = delete;

    // False for null and for a listener already present (kept once).
    bool add(Listener* listener) {
        if (!listener) return false;
        std::lock_guard<std::mutex> lock(mMutex);
        for (const Entry& entry : mEntries)
            if (entry.listener == listener) return false;
        auto at = mEntries.end();
        if (mOrderedByAddress)
            at = std::find_if(mEntries.begin(), mEntries.end(),
                              [listener](const Entry& entry) { return std::less<Listener*>()(listener, entry.listener); });
        mEntries.insert(at, Entry{listener, std::make_unique<TQCallbackObserverHandle>()});
        return true;
    }

    // False when absent. Waits for the listener's calls on other threads.
    bool remove(Listener* listener) {
        std::unique_ptr<TQCallbackObserverHandle> gone;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            const auto it = std::find_if(mEntries.begin(), mEntries.end(),
                                         [listener](const Entry& entry) { return entry.listener == listener; });
            if (it == mEntries.end()) return false;
            gone = std::move(it->handle);
            mEntries.erase(it);
        }
        // Outside the lock: the wait for the calls under way.
        gone.reset();
        return true;
    }

    void clear() {
        std::vector<Entry> gone;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            gone.swap(mEntries);
        }
    }

    // Calls call(listener) for each listener registered when the round
    // starts, skipping one removed before its turn. An exception thrown by a
    // call is logged under `owner` and the round goes on.
    void forEach(const char* owner, const std::function<void(Listener&)>& call) {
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

    const bool mOrderedByAddress = false;
    std::mutex mMutex;
    std::vector<Entry> mEntries;
};

}  // namespace quorlin

#endif
