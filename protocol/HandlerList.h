#ifndef QUORLIN_PROTOCOL_HANDLERLIST_H
#define QUORLIN_PROTOCOL_HANDLERLIST_H

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quorlin::protocol {

// The calls to handlers under way, so that a removal can wait for them. The
// owner guards its registrations with its own mutex and holds it for begin,
// end and waitForOthers; no call is ever made with it held.
class CallsUnderWay {
public:
    // The calling thread is about to call target.
    void begin(const void* target);
    // Its call returned; wakes the removals waiting for it.
    void end(const void* target);
    // Waits, releasing lock meanwhile, until no thread but the calling one is
    // inside a call to target. A removal made from inside a call on this
    // thread would otherwise wait for itself.
    void waitForOthers(std::unique_lock<std::mutex>& lock, const void* target);

private:
    std::multimap<const void*, std::thread::id> mCalls;
    std::condition_variable mEnded;
};

// Marks a call under way for its scope (a handler that throws ends it too).
class CallScope {
public:
    CallScope(std::mutex& mutex, CallsUnderWay& calls, const void* target)
        : mMutex(mutex), mCalls(calls), mTarget(target) {}
    ~CallScope() {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.end(mTarget);
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    std::mutex& mMutex;
    CallsUnderWay& mCalls;
    const void* mTarget;
};

// A list of handlers called in rounds without any lock held, so a handler may
// call its owner, add or remove handlers, or destroy itself, on any thread.
// A round calls the handlers registered when it starts, in order, skipping
// those removed before their turn; a handler added twice is called twice.
// Once remove returns, no call to that handler is under way on another
// thread (see CallsUnderWay).
template <class Handler>
class HandlerList {
public:
    // Null is ignored; no duplicate check.
    void add(Handler* handler) {
        if (!handler) return;
        std::lock_guard<std::mutex> lock(mMutex);
        mHandlers.push_back(handler);
    }

    // Drops every occurrence, then waits for the calls under way on other
    // threads. Null is ignored.
    void remove(Handler* handler) {
        if (!handler) return;
        std::unique_lock<std::mutex> lock(mMutex);
        mHandlers.erase(std::remove(mHandlers.begin(), mHandlers.end(), handler), mHandlers.end());
        mCalls.waitForOthers(lock, handler);
    }

    // Calls call(handler&) for each handler of the round.
    template <class Call>
    void forEach(Call call) {
        std::vector<Handler*> round;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            round = mHandlers;
        }
        for (Handler* handler : round) {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                if (std::find(mHandlers.begin(), mHandlers.end(), handler) == mHandlers.end()) continue;
                mCalls.begin(handler);
            }
            CallScope scope(mMutex, mCalls, handler);
            call(*handler);
        }
    }

private:
    std::mutex mMutex;
    std::vector<Handler*> mHandlers;
    CallsUnderWay mCalls;
};

} // namespace quorlin::protocol

#endif
