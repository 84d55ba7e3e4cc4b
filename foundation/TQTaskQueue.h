#ifndef QUORLIN_FOUNDATION_TQTASKQUEUE_H
#define QUORLIN_FOUNDATION_TQTASKQUEUE_H

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quorlin {

// A named pool of workers. Each task goes to the least-loaded worker; a new
// worker starts only when every existing one has work, up to maxThreads.
// Pools are held through std::shared_ptr with a deleter that calls release().
class TQTaskQueue {
public:
    // One worker thread with its own first-in-first-out list of tasks.
    class TQTaskQueueThread {
    public:
        explicit TQTaskQueueThread(const std::string& name);
        // Drops the queued tasks. From another thread it waits for the running
        // task and joins; from the worker's own thread (a task destroying its
        // worker) it detaches, and the loop leaves once that task returns.
        virtual ~TQTaskQueueThread();
        TQTaskQueueThread(const TQTaskQueueThread&) = delete;
        TQTaskQueueThread& operator=(const TQTaskQueueThread&) = delete;

        void addTask(std::function<void()> task);
        // Queued tasks plus the one running, which counts until it returns.
        unsigned taskCount();
        // Waits for the running task (unless called from it) and drops the
        // queued ones; tasks added afterwards run.
        void clearTasks();
        const std::string& name() const { return mName; }
        // Whether the caller runs on this worker (inside one of its tasks).
        bool isCurrentThread() const { return std::this_thread::get_id() == mThread.get_id(); }

    private:
        struct State;
        static void run(std::shared_ptr<State> state);

        const std::string mName;
        // Shared with the thread, so that a worker destroyed by its own task
        // leaves the loop something valid to read.
        std::shared_ptr<State> mState;
        std::thread mThread;
    };

    // Receives every exception that escapes a task: the name of the worker
    // that ran it and the exception's text. The worker drops the task and
    // goes on. Called on that worker's thread.
    using ErrorReporter =
        std::function<void(const std::string& workerName, const std::string& what)>;
    // Installs the process-wide reporter; an empty one restores the default,
    // which writes one line to stderr. Safe from any thread.
    static void setErrorReporter(ErrorReporter reporter);
    // The text of one report, without a line break:
    // TQTaskQueue: a task on worker "<workerName>" threw: <what>
    static std::string errorText(const std::string& workerName, const std::string& what);
    // The default reporter: errorText and a line break in one write to stderr.
    static void writeErrorToStderr(const std::string& workerName, const std::string& what);

    // maxThreads below 1 counts as 1. No worker starts before the first task.
    TQTaskQueue(int maxThreads, const std::string& name);
    // Deletes every worker in list order, each waiting for its running task.
    virtual ~TQTaskQueue();
    TQTaskQueue(const TQTaskQueue&) = delete;
    TQTaskQueue& operator=(const TQTaskQueue&) = delete;

    // A pool owned the way the library holds every pool.
    static std::shared_ptr<TQTaskQueue> create(int maxThreads, const std::string& name);

    void addTask(std::function<void()> task);
    TQTaskQueueThread* selectThread();
    // Clears every worker in list order; each waits for its running task.
    void clearTasks();
    // Deletes the pool; the deleter of every std::shared_ptr<TQTaskQueue>.
    void release();

private:
    const int mMaxThreads;
    const std::string mName;
    std::recursive_mutex mPoolMutex;
    std::list<std::unique_ptr<TQTaskQueueThread>> mWorkers;
    bool mClosing = false;  // under mPoolMutex: the destructor has taken the workers
};

}  // namespace quorlin

#endif
