#ifndef QUORLIN_FOUNDATION_TQTIMER_H
#define QUORLIN_FOUNDATION_TQTIMER_H

#include <functional>
#include <memory>
#include <mutex>

#include "foundation/TQTaskQueue.h"

namespace quorlin {

// Calls a function after an interval, once or repeatedly, on a worker thread
// of its own. The callback always runs on that worker.
class TQTimer {
public:
    enum Result {
        TIMEOUT = 0,    // the interval has passed
        CANCELLED = 1,  // stopped while the cycle slept; only clean up
    };
    using Callback = std::function<void(TQTimer::Result)>;

    // intervalMs of 0 or less builds a stopped timer that calls nothing.
    TQTimer(int intervalMs, Callback callback, bool repeat);
    // Cancels, then ends the worker. May be called from the callback itself.
    virtual ~TQTimer();
    TQTimer(const TQTimer&) = delete;
    TQTimer& operator=(const TQTimer&) = delete;

    // Stops the timer. A sleeping cycle calls back CANCELLED first. From
    // another thread it returns once the running cycle has returned; from the
    // callback it returns at once. Nothing is called back after it returned.
    void cancel();
    // cancel(), then arms a new cycle when intervalMs is above 0.
    void restart(int intervalMs, Callback callback, bool repeat);

private:
    struct State;
    static void cycle(const std::shared_ptr<State>& state, unsigned long long generation, int intervalMs,
                      const Callback& callback, bool repeat);
    bool onWorker() const;
    void stop();
    void arm(int intervalMs, Callback callback, bool repeat);

    // Shared with the cycles, which may outlive the timer when it is
    // destroyed from its own callback.
    std::shared_ptr<State> mState;
    // Orders cancel and restart between outside threads. The callback does
    // not take it: an outside cancel holds it while waiting for the callback.
    std::mutex mControl;
    TQTaskQueue::TQTaskQueueThread mWorker;
};

}  // namespace quorlin

#endif
