#include "foundation/TQTimer.h"

#include <atomic>
#include <thread>
#include <utility>

#include "foundation/TQSemaphoreTracker.h"

namespace quorlin {

struct TQTimer::State {
    TQSemaphoreTracker::TQSemaphore slot;
    // Moves on every stop and every arming; a cycle may call back TIMEOUT or
    // go on only while it still holds the value it was posted with.
    std::atomic<unsigned long long> generation{0};
    // The worker's thread, known once a cycle has run: only a callback can
    // call in from it.
    std::atomic<std::thread::id> workerThread{};
};

TQTimer::TQTimer(int intervalMs, Callback callback, bool repeat)
    : mState(std::make_shared<State>()), mWorker(std::string()) {
    if (intervalMs > 0) arm(intervalMs, std::move(callback), repeat);
}

TQTimer::~TQTimer() {
    cancel();
    // mWorker goes next: joined from another thread, detached when this is
    // the timer's own callback, whose cycle then holds the state alone.
}

bool TQTimer::onWorker() const {
    return mState->workerThread.load() == std::this_thread::get_id();
}

void TQTimer::cancel() {
    if (onWorker()) {
        stop();
        return;
    }
    std::lock_guard<std::mutex> lock(mControl);
    stop();
}

void TQTimer::restart(int intervalMs, Callback callback, bool repeat) {
    std::unique_lock<std::mutex> lock(mControl, std::defer_lock);
    if (!onWorker()) lock.lock();
    stop();
    if (intervalMs > 0) arm(intervalMs, std::move(callback), repeat);
}

// Runs in full even when nothing seems armed: a callback may be re-arming the
// timer at this very moment, and that cycle must be dropped too.
void TQTimer::stop() {
    ++mState->generation;
    mState->slot.cancel();
    // Waits for a running cycle (unless this is its callback) and drops the
    // cycles that never started, including any the callback posted meanwhile;
    // their arms are then taken back.
    mWorker.clearTasks();
    while (mState->slot.forget()) {
    }
}

void TQTimer::arm(int intervalMs, Callback callback, bool repeat) {
    const unsigned long long generation = ++mState->generation;
    // Armed before the cycle is posted, so that a cancel coming before the
    // cycle's first wait still wakes it.
    mState->slot.expect();
    mWorker.addTask([state = mState, generation, intervalMs, callback = std::move(callback), repeat] {
        cycle(state, generation, intervalMs, callback, repeat);
    });
}

void TQTimer::cycle(const std::shared_ptr<State>& state, unsigned long long generation, int intervalMs,
                    const Callback& callback, bool repeat) {
    state->workerThread = std::this_thread::get_id();
    for (;;) {
        const int waited = state->slot.wait(intervalMs);
        // A cancel racing with the end of the interval wins: no TIMEOUT then.
        if (waited != TQSemaphoreTracker::TQSemaphore::TIMED_OUT || state->generation != generation) {
            callback(CANCELLED);
            return;
        }
        callback(TIMEOUT);
        if (!repeat) return;
        // Arm before looking: a cancel after this test wakes the next wait at
        // once instead of being lost.
        state->slot.expect();
        if (state->generation != generation) {
            state->slot.forget();
            return;
        }
    }
}

}  // namespace quorlin
