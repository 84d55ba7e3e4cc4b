#ifndef QUORLIN_PROTOCOL_LISTENINGCLOCK_H
#define QUORLIN_PROTOCOL_LISTENINGCLOCK_H

#include <chrono>
#include <mutex>

namespace quorlin::protocol {

// The time in which the service could have been heard: the steady clock less
// the stretches in which the client itself did not read its connection
// (reading held back for slow listeners, what was read being handled, the
// reader busy with other work between two reads). Bytes
// the client does not read cannot answer anything, so the service's silence
// is measured on this clock, never on the steady clock alone. It never runs
// faster than the steady clock, and its time points never go back.
// Thread-safe.
class ListeningClock {
public:
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ListeningClock>;
    static constexpr bool is_steady = true;

    time_point now() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return at(std::chrono::steady_clock::now());
    }
    // The steady time at which this clock reaches `when` at the earliest:
    // a wait until then never overshoots; max() stays max().
    std::chrono::steady_clock::time_point earliestSteady(time_point when) const {
        if (when == time_point::max()) return std::chrono::steady_clock::time_point::max();
        const auto steadyNow = std::chrono::steady_clock::now();
        time_point listeningNow;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            listeningNow = at(steadyNow);
        }
        return when <= listeningNow ? steadyNow : steadyNow + (when - listeningNow);
    }

    // Reading is held back from now on, or no longer (a drop ends it too);
    // saying it twice changes nothing.
    void hold(bool held) { set(mHeld, held); }
    // From the end of one read of the connection until the next begins, or
    // no longer (a drop ends it too): what the reader does in between, none
    // of it reading, is not the service's silence. Saying it twice changes
    // nothing.
    void betweenReads(bool between) { set(mBetweenReads, between); }

    // A stretch in which what was read is handled, from its making to its
    // end; stretches may nest.
    class NotReading {
    public:
        explicit NotReading(ListeningClock& clock) : mClock(clock) { mClock.handle(1); }
        ~NotReading() { mClock.handle(-1); }
        NotReading(const NotReading&) = delete;
        NotReading& operator=(const NotReading&) = delete;

    private:
        ListeningClock& mClock;
    };

private:
    bool isStopped() const { return mHeld || mBetweenReads || mHandling > 0; }
    void set(bool& reason, bool on) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (reason == on) return;
        const bool stopped = isStopped();
        reason = on;
        changed(stopped);
    }
    time_point at(std::chrono::steady_clock::time_point steadyNow) const {
        const auto open = isStopped() ? steadyNow - mStoppedSince : duration::zero();
        return time_point(steadyNow.time_since_epoch() - mNotReading - open);
    }
    void handle(int step) {
        std::lock_guard<std::mutex> lock(mMutex);
        const bool stopped = isStopped();
        mHandling += step;
        changed(stopped);
    }
    // Under the lock, once what stops the clock changed.
    void changed(bool wasStopped) {
        const bool stopped = isStopped();
        if (stopped == wasStopped) return;
        const auto steadyNow = std::chrono::steady_clock::now();
        if (stopped)
            mStoppedSince = steadyNow;
        else
            mNotReading += steadyNow - mStoppedSince;
    }

    mutable std::mutex mMutex;
    duration mNotReading{0};  // the stretches that ended
    bool mHeld = false;
    bool mBetweenReads = false;
    int mHandling = 0;
    std::chrono::steady_clock::time_point mStoppedSince;
};

}  // namespace quorlin::protocol

#endif
