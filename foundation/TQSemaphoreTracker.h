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
// that comes back before the caller sleeps is not lost, and wait on the
// Ticket it returns: the ticket waits for its own arm's answer only.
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
    };

private:
    // One request's arm; see the .cpp.
    struct Arm;
    // Key -> its arms in the order they were set.
    using Table = TQMap<std::string, std::deque<std::shared_ptr<Arm>>>;

public:
    // One pending request: the arm that expect() set on a key, and the only
    // way to wait for that arm's answer. Answers to a key go to its arms in
    // the order they were set, one answer each, so two requests on one key
    // (two pings) each get their own.
    //
    //     TQSemaphoreTracker::Ticket ticket = tracker.expect(key);
    //     send(request);                       // may throw: the arm goes
    //     int result = 0;
    //     switch (ticket.wait(result, 30000)) { // NOTIFIED, TIMED_OUT, CANCELLED
    //     ...
    //
    // A ticket destroyed (or assigned over) without waiting withdraws its
    // arm, so a request that never left leaves nothing behind. A ticket
    // holds no arm once its wait returns, after forget() or keep(), when
    // default-built or moved from; waiting on it then returns CANCELLED at
    // once, leaving result untouched. It may outlive its tracker: the tracker's destruction cancels
    // the arm. Movable, not copyable; one thread uses it at a time.
    class [[nodiscard]] Ticket {
    public:
        Ticket() = default;
        ~Ticket();
        Ticket(Ticket&& other) noexcept = default;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

        // Sleeps until this arm is answered, or timeoutMs (below 1: no
        // limit). An answer given before the wait began is returned at once.
        // Returns NOTIFIED, TIMED_OUT or CANCELLED; the second form copies
        // the answer's result code (0 when it carried none or none came).
        // The arm is withdrawn when the wait returns.
        int wait(int timeoutMs);
        int wait(int& result, int timeoutMs);
        // Withdraws the arm (the request was never sent); its answer, if one
        // came, is dropped. False when the ticket held none.
        bool forget();
        // Hands the arm to the keyed interface: the next wait(key) takes it
        // and forget(key) withdraws it. For callers that cannot carry the
        // ticket to their wait.
        void keep();

        // Whether the ticket still holds its arm.
        bool pending() const { return mArm != nullptr; }
        const std::string& key() const { return mKey; }

    private:
        friend class TQSemaphoreTracker;
        Ticket(std::shared_ptr<Table> table, std::string key, std::shared_ptr<Arm> arm);

        std::shared_ptr<Table> mTable;
        std::string mKey;
        std::shared_ptr<Arm> mArm;
    };

    TQSemaphoreTracker();
    // Cancels every arm; pending waits return CANCELLED.
    virtual ~TQSemaphoreTracker();
    TQSemaphoreTracker(const TQSemaphoreTracker&) = delete;
    TQSemaphoreTracker& operator=(const TQSemaphoreTracker&) = delete;

    // Arms key before its request is sent: the answer that comes for this
    // arm, even before its wait begins, is kept for the ticket. The key stays
    // registered while any arm on it is pending.
    Ticket expect(const std::string& key);

    // The keyed interface, for callers that wait by key alone.
    //
    // Takes back the newest kept arm on key (Ticket::keep); false when key
    // has none.
    bool forget(const std::string& key);
    // Waits for an answer to key: takes the oldest kept arm on key, or arms
    // key anew (an answer given before this call is then not seen). The arm
    // is withdrawn when the wait returns. Returns what Ticket::wait does.
    int wait(const std::string& key, int timeoutMs);
    int wait(const std::string& key, int& result, int timeoutMs);

    // Whether any arm on key is pending (expected or waited for).
    bool contains(const std::string& key);
    // Gives the answer to the oldest unanswered arm on key. False, and
    // nothing done, when key has no unanswered arm.
    bool notify(const std::string& key);
    bool notify(const std::string& key, int result);
    bool cancel(const std::string& key, int result);
    // Cancels every unanswered arm of every key.
    void cancelAll();
    void cancelAll(int result);

private:
    // Waits for the arm's answer, then withdraws it.
    static int waitArm(const std::shared_ptr<Table>& table, const std::string& key,
                       const std::shared_ptr<Arm>& arm, int& result, int timeoutMs);
    // Under the table's lock: takes the arm off key; false when not there.
    static bool withdraw(Table& table, const std::string& key, const std::shared_ptr<Arm>& arm);
    // Under the table's lock: false when the arm already has its answer.
    static bool giveAnswer(Arm& arm, int state, const int* result);
    bool answer(const std::string& key, int state, const int* result);
    void answerAll(const int* result);

    // Shared with every ticket and pending wait, which still withdraw their
    // arms after this tracker is gone.
    std::shared_ptr<Table> mTable;
};

}  // namespace quorlin

#endif
