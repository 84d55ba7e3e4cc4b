#ifndef QUORLIN_CLIENT_TQCONNECTIONLISTENERSET_H
#define QUORLIN_CLIENT_TQCONNECTIONLISTENERSET_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "TQConnectionListener.h"

namespace quorlin {

// The connection listeners of a session, called in rounds without any lock
// held, so a listener may add or remove listeners, or call the session, from
// its own call.
//
// A round calls the listeners registered when it starts, in the order they
// were added, skipping one removed before its turn. Once remove returns, no
// call to that listener is under way on another thread; a removal from
// inside a call on the same thread does not wait for that call.
//
// A round may be bound to a condition (the session it was posted for still
// being the current one): it makes no call once that no longer holds. The
// owner changes what the condition reads, then calls waitForCalls, after
// which no call of such a round runs or starts. A listener must therefore
// not wait, in its call, for a thread that is waiting for the calls.
class TQConnectionListenerSet {
public:
    // False for null and for a listener already present (kept once).
    bool add(TQConnectionListener* listener);
    // False when absent. Waits for calls to it under way on other threads.
    bool remove(TQConnectionListener* listener);
    bool contains(TQConnectionListener* listener) const;

    // Returns once no thread but the calling one is inside a listener call.
    void waitForCalls();

    // Calls call(listener) for each listener of the round. With a
    // condition, the round stops once it is false (checked before each call,
    // under the set's lock); without one it always runs. An exception thrown
    // by a call is logged and the round goes on.
    void round(const std::function<bool()>& wanted, const std::function<void(TQConnectionListener&)>& call);

private:
    void endCall(TQConnectionListener* listener);

    mutable std::mutex mMutex;
    std::condition_variable mEnded;
    std::vector<TQConnectionListener*> mListeners;
    // The calls under way and the thread of each.
    std::vector<std::pair<TQConnectionListener*, std::thread::id>> mCalls;
};

}  // namespace quorlin

#endif
