#ifndef QUORLIN_FOUNDATION_TQCALLGUARD_H
#define QUORLIN_FOUNDATION_TQCALLGUARD_H

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace quorlin {

// The blocking calls under way on an object (a login, a wait, an operation
// waiting for the service), so that its teardown can end them and wait for
// them to return before anything they use goes.
//
//     const TQCallGuard::Call call(guard);   // counted for its scope
//     if (guard.closing()) return ...;       // checked once counted
//
// close() raises the closing flag; the owner then wakes the waits it knows
// of, and waitForCalls() returns once every counted call has returned.
class TQCallGuard {
public:
    class Call {
    public:
        explicit Call(TQCallGuard& guard) : mGuard(guard) { mGuard.enter(); }
        ~Call() { mGuard.leave(); }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        TQCallGuard& mGuard;
    };

    TQCallGuard() = default;
    TQCallGuard(const TQCallGuard&) = delete;
    TQCallGuard& operator=(const TQCallGuard&) = delete;

    bool closing() const { return mClosing.load(); }
    // From here on closing() is true; calls that count themselves after it
    // see it and return.
    void close() { mClosing = true; }
    // Returns once no call is counted.
    void waitForCalls() {
        std::unique_lock<std::mutex> lock(mMutex);
        mEnded.wait(lock, [this] { return mCalls == 0; });
    }

private:
    void enter() {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mCalls;
    }
    void leave() {
        std::lock_guard<std::mutex> lock(mMutex);
        if (--mCalls == 0) mEnded.notify_all();
    }

    std::atomic<bool> mClosing{false};
    std::mutex mMutex;
    std::condition_variable mEnded;
    int mCalls = 0;
};

}  // namespace quorlin

#endif
