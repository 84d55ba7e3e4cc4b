#include "foundation/TQTaskQueue.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "platform/Thread.h"

namespace quorlin {

namespace {

struct ReporterSlot {
    std::mutex mutex;
    TQTaskQueue::ErrorReporter reporter;
};

// Never destroyed: a detached worker may still report while the process exits.
ReporterSlot& reporterSlot() {
    static ReporterSlot* slot = new ReporterSlot;
    return *slot;
}

void reportTaskError(const std::string& workerName, const std::string& what) noexcept {
    try {
        TQTaskQueue::ErrorReporter reporter;
        {
            ReporterSlot& slot = reporterSlot();
            std::lock_guard<std::mutex> lock(slot.mutex);
            reporter = slot.reporter;
        }
        if (reporter)
            reporter(workerName, what);
        else
            TQTaskQueue::writeErrorToStderr(workerName, what);
    } catch (...) {
        // A failing reporter must not end the worker either.
    }
}

// A task's exception is reported and dropped; the worker goes on.
void runGuarded(const std::string& workerName, const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        reportTaskError(workerName, e.what());
    } catch (...) {
        reportTaskError(workerName, "unknown exception");
    }
}

}  // namespace

// Everything the worker's thread reads lives here, so that it stays valid
// when a task destroys the worker object itself.
struct TQTaskQueue::TQTaskQueueThread::State {
    explicit State(std::string workerName) : name(std::move(workerName)) {}

    using Tasks = std::deque<std::function<void()>>;

    const std::string name;
    std::mutex queueMutex;  // guards everything below but execMutex; wakeUp waits on it
    std::condition_variable wakeUp;
    // Held while a task is taken and run, so clearTasks can wait for it.
    // Recursive: a task may clear its own worker.
    std::recursive_mutex execMutex;
    Tasks tasks;
    bool busy = false;
    bool stop = false;
    // clearTasks calls in progress; the worker takes no task meanwhile.
    int clearing = 0;

    bool mayTakeTask() const { return !tasks.empty() && clearing == 0; }
};

TQTaskQueue::TQTaskQueueThread::TQTaskQueueThread(const std::string& name)
    : mName(name), mState(std::make_shared<State>(name)), mThread(&TQTaskQueueThread::run, mState) {}

TQTaskQueue::TQTaskQueueThread::~TQTaskQueueThread() {
    {
        State::Tasks dropped;
        std::lock_guard<std::mutex> lock(mState->queueMutex);
        dropped.swap(mState->tasks);
        mState->stop = true;
        mState->wakeUp.notify_all();
    }
    if (mThread.get_id() == std::this_thread::get_id())
        mThread.detach();
    else if (mThread.joinable())
        mThread.join();
}

void TQTaskQueue::TQTaskQueueThread::addTask(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mState->queueMutex);
    mState->tasks.push_back(std::move(task));
    mState->wakeUp.notify_one();
}

unsigned TQTaskQueue::TQTaskQueueThread::taskCount() {
    std::lock_guard<std::mutex> lock(mState->queueMutex);
    return static_cast<unsigned>(mState->tasks.size()) + (mState->busy ? 1U : 0U);
}

void TQTaskQueue::TQTaskQueueThread::clearTasks() {
    // Queued tasks go at once, before the wait, and nothing is taken until
    // the clearing is over: no task queued before clearTasks returns can run.
    State::Tasks dropped;
    {
        std::lock_guard<std::mutex> lock(mState->queueMutex);
        ++mState->clearing;
        dropped.swap(mState->tasks);
    }
    dropped.clear();  // unlocked: their destructors may post again
    {
        std::lock_guard<std::recursive_mutex> exec(mState->execMutex);
        std::lock_guard<std::mutex> lock(mState->queueMutex);
        // What the running task posted meanwhile goes too.
        dropped.swap(mState->tasks);
        --mState->clearing;
    }
}

void TQTaskQueue::TQTaskQueueThread::run(std::shared_ptr<State> state) {
    platform::setCurrentThreadName(state->name);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(state->queueMutex);
            state->wakeUp.wait(lock, [&] { return state->stop || state->mayTakeTask(); });
            if (state->stop) return;
        }
        std::function<void()> task;
        {
            // The task is taken under the execution lock: once clearTasks has
            // it, no task it meant to drop can still start.
            std::lock_guard<std::recursive_mutex> exec(state->execMutex);
            {
                std::lock_guard<std::mutex> lock(state->queueMutex);
                if (state->stop) return;
                if (!state->mayTakeTask()) continue;
                task = std::move(state->tasks.front());
                state->tasks.pop_front();
                state->busy = true;
            }
            runGuarded(state->name, task);
            std::lock_guard<std::mutex> lock(state->queueMutex);
            state->busy = false;
        }
        // Destroyed unlocked: it may own this very worker.
        task = nullptr;
    }
}

void TQTaskQueue::setErrorReporter(ErrorReporter reporter) {
    ReporterSlot& slot = reporterSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.reporter = std::move(reporter);
}

std::string TQTaskQueue::errorText(const std::string& workerName, const std::string& what) {
    return "TQTaskQueue: a task on worker \"" + workerName + "\" threw: " + what;
}

void TQTaskQueue::writeErrorToStderr(const std::string& workerName, const std::string& what) {
    // One write per line, so that lines of two workers do not interleave.
    const std::string line = errorText(workerName, what) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

TQTaskQueue::TQTaskQueue(int maxThreads, const std::string& name)
    : mMaxThreads(maxThreads < 1 ? 1 : maxThreads), mName(name) {}

TQTaskQueue::~TQTaskQueue() {
    // The workers are joined without the pool lock: a running task that posts
    // to this pool meanwhile finds it closing and its task is dropped, instead
    // of waiting for the lock while we wait for it.
    std::list<std::unique_ptr<TQTaskQueueThread>> workers;
    {
        std::lock_guard<std::recursive_mutex> lock(mPoolMutex);
        mClosing = true;
        workers.swap(mWorkers);
    }
    while (!workers.empty()) workers.pop_front();
}

std::shared_ptr<TQTaskQueue> TQTaskQueue::create(int maxThreads, const std::string& name) {
    return std::shared_ptr<TQTaskQueue>(new TQTaskQueue(maxThreads, name),
                                        [](TQTaskQueue* queue) { queue->release(); });
}

void TQTaskQueue::addTask(std::function<void()> task) {
    // The pool lock spans choice and append, so that two posters never both
    // see the same worker as idle.
    std::lock_guard<std::recursive_mutex> lock(mPoolMutex);
    if (mClosing) return;
    selectThread()->addTask(std::move(task));
}

TQTaskQueue::TQTaskQueueThread* TQTaskQueue::selectThread() {
    std::lock_guard<std::recursive_mutex> lock(mPoolMutex);
    // A pool of one (most of them) has nothing to choose once it has its worker.
    if (mMaxThreads == 1 && !mWorkers.empty()) return mWorkers.front().get();
    // Each count is read once; list::sort is stable, so equal counts keep
    // their order and the one that stood first is chosen.
    std::map<const TQTaskQueueThread*, unsigned> counts;
    for (const auto& worker : mWorkers) counts[worker.get()] = worker->taskCount();
    if (mWorkers.size() > 1) {
        mWorkers.sort([&](const std::unique_ptr<TQTaskQueueThread>& a,
                          const std::unique_ptr<TQTaskQueueThread>& b) {
            return counts[a.get()] < counts[b.get()];
        });
    }
    TQTaskQueueThread* candidate = mWorkers.empty() ? nullptr : mWorkers.front().get();
    const bool candidateBusy = candidate == nullptr || counts[candidate] != 0;
    if (candidateBusy && static_cast<int>(mWorkers.size()) < mMaxThreads) {
        mWorkers.push_front(std::make_unique<TQTaskQueueThread>(mName));
        return mWorkers.front().get();
    }
    return candidate;
}

void TQTaskQueue::clearTasks() {
    // The workers are cleared without the pool lock, so a task of this pool
    // that posts to it while we wait for it does not deadlock with us.
    std::vector<TQTaskQueueThread*> workers;
    {
        std::lock_guard<std::recursive_mutex> lock(mPoolMutex);
        for (const auto& worker : mWorkers) workers.push_back(worker.get());
    }
    for (TQTaskQueueThread* worker : workers) worker->clearTasks();
}

void TQTaskQueue::release() {
    delete this;
}

}  // namespace quorlin
