/*
 * Keeps the listener list and the calls under way, each paired with its thread, under one mutex.
 * round copies the list, then for each listener checks the condition and membership, records the
 * call, runs it unlocked and clears the record in endCall, which wakes waiters. remove and
 * waitForCalls sleep on that wakeup until the calls they wait for by other threads are gone.
 */
#include "client/TQConnectionListenerSet.h"

#include <algorithm>
#include <exception>

#include "foundation/TQCoreLog.h"

namespace quorlin {

bool TQConnectionListenerSet::add(TQConnectionListener* listener) {
    if (!listener) return false;
    std::lock_guard<std::mutex> lock(mMutex);
    if (std::find(mListeners.begin(), mListeners.end(), listener) != mListeners.end()) return false;
    mListeners.push_back(listener);
    return true;
}

bool TQConnectionListenerSet::remove(TQConnectionListener* listener) {
    if (!listener) return false;
    std::unique_lock<std::mutex> lock(mMutex);
    const auto it = std::find(mListeners.begin(), mListeners.end(), listener);
    if (it == mListeners.end()) return false;
    mListeners.erase(it);
    const auto self = std::this_thread::get_id();
    // Calls on this thread are excluded: a listener removing itself from its own call would
    // otherwise wait for itself forever.
    mEnded.wait(lock, [&] {
        return std::none_of(mCalls.begin(), mCalls.end(),
                            [&](const auto& call) { return call.first == listener && call.second != self; });
    });
    return true;
}

bool TQConnectionListenerSet::contains(TQConnectionListener* listener) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return std::find(mListeners.begin(), mListeners.end(), listener) != mListeners.end();
}

void TQConnectionListenerSet::waitForCalls() {
    std::unique_lock<std::mutex> lock(mMutex);
    const auto self = std::this_thread::get_id();
    mEnded.wait(lock, [&] {
        return std::all_of(mCalls.begin(), mCalls.end(), [&](const auto& call) { return call.second == self; });
    });
}

void TQConnectionListenerSet::endCall(TQConnectionListener* listener) {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto self = std::this_thread::get_id();
    // The same pair may be recorded more than once when rounds nest on one thread; only one entry
    // is erased per ended call.
    const auto it = std::find(mCalls.begin(), mCalls.end(), std::make_pair(listener, self));
    if (it != mCalls.end()) mCalls.erase(it);
    // notify_all, since remove and waitForCalls may both be waiting, each on a different
    // predicate.
    mEnded.notify_all();
}

void TQConnectionListenerSet::round(const std::function<bool()>& wanted,
                                    const std::function<void(TQConnectionListener&)>& call) {
    std::vector<TQConnectionListener*> listeners;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The copy lets the loop run unlocked; listeners added during the round are not called in
        // it.
        listeners = mListeners;
    }
    for (TQConnectionListener* listener : listeners) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // The check and the recording of the call share one locked step, so once waitForCalls
            // returns after the condition changed, no new call can start.
            if (wanted && !wanted()) return;
            if (std::find(mListeners.begin(), mListeners.end(), listener) == mListeners.end()) continue;
            mCalls.emplace_back(listener, std::this_thread::get_id());
        }
        try {
            call(*listener);
        } catch (const std::exception& e) {
            TQCoreLog::getInstance()->error() << "a connection listener threw: " << e.what();
        } catch (...) {
            TQCoreLog::getInstance()->error() << "a connection listener threw";
        }
        // Also reached after a throw, as both handlers swallow it, so the record is always
        // cleared.
        endCall(listener);
    }
}

}  // namespace quorlin
