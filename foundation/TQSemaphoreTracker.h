#ifndef QUORLIN_FOUNDATION_TQSEMAPHORETRACKER_H
#define QUORLIN_FOUNDATION_TQSEMAPHORETRACKER_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <tqstl>

namespace quorlin {

// Keyed waits for answers from another thread: a caller waits on a text key
// until whoever receives the answer notifies or cancels that key, or time runs
// out. Arm the key with expect() before the request leaves, so that an answer
// that comes back before the caller sleeps is not lost.
class TQSemaphoreTracker {
public:
    // One waitable slot with a result code.
    class TQSemaphore {
    public:
        // What a wait returns.
        static constexpr int NOTIFIED = 0;
        static constexpr int TIMED_OUT = 1;
        static constexpr int CANCELLED = 2;

        TQSemaphore() = default;
        // Cancels first; owners keep the slot alive while anyone waits on it.
        virtual ~TQSemaphore();
        TQSemaphore(const TQSemaphore&) = delete;
        TQSemaphore& operator=(const TQSemaphore&) = delete;

        // Arms the slot for one coming wait: an answer given from now on is
        // kept, and that wait returns it at once. One arm per wait to follow.
        void expect();
        // Takes back one arm (the request was never sent); false when none.
        bool forget();

        // Sleeps until the next answer, or timeoutMs (below 1: no limit).
        // Answers given before the wait began are ignored unless the slot
        // was armed. Returns NOTIFIED, TIMED_OUT or CANCELLED.
        int wait(int timeoutMs);
        // The same, and copies the answer's result code into result.
        int wait(int& result, int timeoutMs);
        // Answers every waiter. A slot that nobody has waited on or armed
        // yet ignores answers.
        void notify();
        void notify(int result);
        void cancel();
        void cancel(int result);

    private:
        friend class TQSemaphoreTracker;

        // Leaves the idle state and returns the answer count from which the
        // wait counts answers (the arm's, when one is taken); armed tells
        // whether an arm was taken.
        std::uint64_t beginWait(bool& armed);
        int waitSince(std::uint64_t since, int* result, int timeoutMs);
        void answer(int state, const int* result);

        std::mutex mMutex;
        std::condition_variable mSignal;
        bool mIdle = true;
        int mState = NOTIFIED;      // of the latest answer
        int mResult = 0;            // of the latest answer that carried one
        std::uint64_t mAnswers = 0; // answers given so far; a wait ends when it moves
        // mAnswers when each pending arm was set, oldest first: each coming
        // wait counts from its own arm, so a key armed again after an answer
        // does not take that answer for the new request.
        std::deque<std::uint64_t> mArmStamps;
        int mUsers = 0;             // waits and arms on this key; under the tracker's table lock
    };

    TQSemaphoreTracker();
    // Cancels every registered key; pending waits return CANCELLED.
    virtual ~TQSemaphoreTracker();
    TQSemaphoreTracker(const TQSemaphoreTracker&) = delete;
    TQSemaphoreTracker& operator=(const TQSemaphoreTracker&) = delete;

    // Registers key before its request is sent: an answer that arrives before
    // the matching wait is kept for it. A caller whose send failed calls
    // forget(key) instead of waiting.
    void expect(const std::string& key);
    // Takes back one expect(key); false when key had none pending.
    bool forget(const std::string& key);

    // Waits for an answer to key (registering it when not expected). The key
    // is removed when its last wait returns. Returns what the slot's wait does.
    int wait(const std::string& key, int timeoutMs);
    int wait(const std::string& key, int& result, int timeoutMs);

    // Whether key is expected or waited for.
    bool contains(const std::string& key);
    // False, and nothing done, when key is not registered.
    bool notify(const std::string& key);
    bool notify(const std::string& key, int result);
    bool cancel(const std::string& key, int result);
    void cancelAll();
    void cancelAll(int result);

private:
    using Table = TQMap<std::string, std::shared_ptr<TQSemaphore>>;

    int waitFor(const std::string& key, int* result, int timeoutMs);
    bool answer(const std::string& key, int state, const int* result);
    void answerAll(const int* result);

    // Shared with every pending wait, which still removes its key after this
    // tracker is gone.
    std::shared_ptr<Table> mTable;
};

}  // namespace quorlin

#endif
