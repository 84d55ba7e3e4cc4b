/*
 * Checks TQTaskQueue, a pool of named worker threads, and its single worker, TQTaskQueueThread.
 * The pool starts workers on demand up to its maximum and gives each new task to the worker
 * holding the fewest tasks; a worker runs its tasks in posting order and counts the running one.
 * Stopping a worker, by clearTasks or by destruction, drops queued tasks and waits for the running
 * one, except on the worker's own thread, where it must not wait for itself. A task's exception
 * goes to the process-wide error reporter, or to stderr by default, and the worker carries on.
 * Workers name their threads, cut to the 15 bytes pthread allows.
 */
#include "foundation/TQTaskQueue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/Wait.h"

namespace quorlin {
namespace {

using test::Recorder;
using test::Signal;
using test::destroyWitness;
using Worker = TQTaskQueue::TQTaskQueueThread;
using Ran = std::pair<int, std::thread::id>;

// Collects the distinct thread ids among the recorded runs, which gives the number of workers
// used.
std::set<std::thread::id> threadsOf(const std::vector<Ran>& ran) {
    std::set<std::thread::id> ids;
    for (const auto& entry : ran) ids.insert(entry.second);
    return ids;
}

class TaskQueuePoolOfOne : public ::testing::TestWithParam<int> {};

TEST_P(TaskQueuePoolOfOne, RunsTasksInPostingOrderOnOneWorker) {
    Signal gate;
    Recorder<Ran> ran;
    // The parameter is the maximum thread count; 1, 0 and -5 must all give a single worker.
    auto pool = TQTaskQueue::create(GetParam(), "ConnectionTaskQueue");
    // The first task keeps its worker busy: a pool of one still must not grow.
    pool->addTask([&] {
        gate.wait();
        ran.push({0, std::this_thread::get_id()});
    });
    // Nine more tasks queue behind the blocked one, and with one worker they run after it in
    // posting order.
    for (int i = 1; i < 10; ++i) pool->addTask([&ran, i] { ran.push({i, std::this_thread::get_id()}); });
    gate.notify();
    ASSERT_TRUE(ran.waitFor(10));
    pool.reset();
    const auto events = ran.snapshot();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(events[i].first, i);
    // One thread ran all ten tasks.
    EXPECT_EQ(threadsOf(events).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(MaxThreads, TaskQueuePoolOfOne, ::testing::Values(1, 0, -5));

TEST(TaskQueue, GrowsToItsMaximumAndNoFurther) {
    Signal gate;
    Recorder<Ran> started;
    Recorder<Ran> finished;
    // Six tasks each block on the gate, so every worker the pool starts stays busy.
    auto pool = TQTaskQueue::create(3, "SlowMessageQueue");
    for (int i = 0; i < 6; ++i) {
        pool->addTask([&, i] {
            started.push({i, std::this_thread::get_id()});
            gate.wait();
            finished.push({i, std::this_thread::get_id()});
        });
    }
    // Only three tasks start while the gate is closed; the other three queue instead of getting a
    // fourth thread.
    ASSERT_TRUE(started.waitFor(3));
    EXPECT_EQ(threadsOf(started.snapshot()).size(), 3u);
    gate.notify();
    ASSERT_TRUE(finished.waitFor(6));
    pool.reset();
    // After the gate opens, all six tasks finish on those same three threads.
    EXPECT_EQ(threadsOf(finished.snapshot()).size(), 3u);
}

TEST(TaskQueue, PlacesTasksOnTheLeastLoadedWorker) {
    Signal gate;
    Recorder<Ran> ran;
    auto pool = TQTaskQueue::create(2, "DownloadAttachmentsQueue");
    auto blocked = [&](int i) {
        return [&, i] {
            gate.wait();
            ran.push({i, std::this_thread::get_id()});
        };
    };
    pool->addTask(blocked(1));  // starts worker A
    pool->addTask(blocked(2));  // A holds work: starts worker B, placed first
    pool->addTask([&] { ran.push({3, std::this_thread::get_id()}); });  // equal counts: B
    pool->addTask([&] { ran.push({4, std::this_thread::get_id()}); });  // B has two: A
    gate.notify();
    ASSERT_TRUE(ran.waitFor(4));
    pool.reset();
    std::map<int, std::thread::id> where;
    for (const auto& entry : ran.snapshot()) where[entry.first] = entry.second;
    // Tasks 1 and 2 ran on different workers, and tasks 3 and 4 followed the placements traced
    // above.
    EXPECT_NE(where[1], where[2]);
    EXPECT_EQ(where[3], where[2]);
    EXPECT_EQ(where[4], where[1]);
}

TEST(TaskQueue, TaskCountIncludesTheRunningTask) {
    Signal started, gate;
    Recorder<int> ran;
    Worker worker("ChatroomTaskQueue");
    // A new worker holds nothing.
    EXPECT_EQ(worker.taskCount(), 0u);
    worker.addTask([&] {
        started.notify();
        gate.wait();
        ran.push(1);
    });
    ASSERT_TRUE(started.wait());
    // The running task counts even though it has left the queue.
    EXPECT_EQ(worker.taskCount(), 1u);
    worker.addTask([&] { ran.push(2); });
    worker.addTask([&] { ran.push(3); });
    // The count is one running task plus two queued.
    EXPECT_EQ(worker.taskCount(), 3u);
    gate.notify();
    ASSERT_TRUE(ran.waitFor(3));
    worker.clearTasks();  // waits for the last task to return
    // The count is back to 0 once every task has returned.
    EXPECT_EQ(worker.taskCount(), 0u);
}

// Stopping a worker from another thread: clearing it or destroying it.
class TaskQueueStop : public ::testing::TestWithParam<bool> {};

TEST_P(TaskQueueStop, WaitsForTheRunningTaskAndDropsQueuedOnes) {
    // true destroys the worker; false clears it.
    const bool destroy = GetParam();
    Signal started, gate;
    Recorder<std::string> events;
    auto worker = std::make_shared<Worker>("CallbackTaskQueue");
    worker->addTask([&] {
        started.notify();
        gate.wait();
        events.push("running task returned");
    });
    const auto dropped = std::make_shared<Signal>();
    // The witness raises dropped when this task object is destroyed, which shows the task was
    // discarded without running.
    worker->addTask([&events, witness = destroyWitness(dropped)] { events.push("queued task ran"); });
    ASSERT_TRUE(started.wait());

    // Stops the worker from another thread while the first task is still blocked, so stopping has
    // to wait for that task.
    std::thread stopper([&] {
        if (destroy)
            worker.reset();
        else
            worker->clearTasks();
        events.push("stop returned");
    });
    ASSERT_TRUE(dropped->wait());  // the queued task is gone before the running one ends
    gate.notify();
    ASSERT_TRUE(events.waitFor(2));
    stopper.join();
    // "stop returned" comes after the running task returned, so stopping waited; "queued task ran"
    // never appears.
    EXPECT_EQ(events.snapshot(), (std::vector<std::string>{"running task returned", "stop returned"}));

    if (!destroy) {
        // A cleared worker still takes and runs new tasks.
        worker->addTask([&] { events.push("posted after"); });
        ASSERT_TRUE(events.waitFor(3));
        EXPECT_EQ(events.snapshot().back(), "posted after");
    }
}

INSTANTIATE_TEST_SUITE_P(ClearOrDestroy, TaskQueueStop, ::testing::Values(false, true));

TEST(TaskQueue, TaskThatClearsItsOwnWorkerThenPostsRunsTheNewTaskAfter) {
    Signal gate;
    Recorder<std::string> events;
    Worker worker("ConversationTaskQueue");
    worker.addTask([&] {
        gate.wait();
        worker.clearTasks();  // its own worker: must not wait for itself
        // Posted after the clear, so it is queued behind the clearing task instead of being
        // dropped.
        worker.addTask([&] { events.push("posted by the task"); });
        events.push("clearing task returns");
    });
    // Queued before the gate opens, so the clear inside the first task drops it.
    worker.addTask([&] { events.push("queued task ran"); });
    gate.notify();
    ASSERT_TRUE(events.waitFor(2));
    // Waits for the worker to go idle before the recorded events are read.
    worker.clearTasks();
    // The dropped task never ran, and the task posted during the clear ran after the clearing task
    // returned.
    EXPECT_EQ(events.snapshot(),
              (std::vector<std::string>{"clearing task returns", "posted by the task"}));
}

TEST(TaskQueue, TaskThatDestroysItsOwnWorker) {
    Signal gate;
    Recorder<std::string> events;
    const auto taskGone = std::make_shared<Signal>();
    // Held only by this shared_ptr, so resetting it inside the task destroys the worker.
    auto worker = std::make_shared<Worker>("FastMessageQueue");
    worker->addTask([&, witness = destroyWitness(taskGone)] {
        gate.wait();
        worker.reset();  // runs the destructor on this very thread
        events.push("destroying task returns");
    });
    // The worker's destruction drops this task, so it never runs.
    worker->addTask([&] { events.push("queued task ran"); });
    gate.notify();
    // The loop destroys the task after it returned, touching only what it owns.
    ASSERT_TRUE(taskGone->wait());
    // Only the destroying task recorded anything.
    EXPECT_EQ(events.snapshot(), (std::vector<std::string>{"destroying task returns"}));
}

// The pool is destroyed while its running task keeps posting to it: the
// destructor must not hold the pool while it waits for that task.
TEST(TaskQueue, PoolDestroyedWhileItsTaskPostsToItDoesNotHang) {
    Signal posting;
    const auto taskGone = std::make_shared<Signal>();
    // Held by a raw pointer that the task captures, so the task can keep posting to the pool while
    // release runs.
    TQTaskQueue* pool = new TQTaskQueue(1, "ConnectionTaskQueue");
    pool->addTask([pool, &posting, witness = destroyWitness(taskGone)] {
        posting.notify();
        // Keeps posting long enough that release starts while this loop is still running.
        for (int i = 0; i < 200000; ++i) pool->addTask([] {});
    });
    ASSERT_TRUE(posting.wait());
    pool->release();  // joins the worker, which is still posting
    // The task has already been destroyed when release returns, so release waited for it without
    // deadlocking on its posts.
    EXPECT_TRUE(taskGone->raised());
}

struct ThrowCase {
    const char* name;
    std::function<void()> task;
    std::string what;
};

void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }

class TaskQueueThrowingTask : public ::testing::TestWithParam<ThrowCase> {
protected:
    // The reporter is process-wide and this test's reporter captures test locals, so it is cleared
    // before they go out of scope.
    void TearDown() override { TQTaskQueue::setErrorReporter(nullptr); }
};

TEST_P(TaskQueueThrowingTask, IsReportedAndTheWorkerGoesOn) {
    Recorder<std::pair<std::string, std::string>> reports;
    Recorder<int> ran;
    TQTaskQueue::setErrorReporter(
        [&](const std::string& worker, const std::string& what) { reports.push({worker, what}); });
    // A pool of one puts the throwing task and the follow-up task on the same worker.
    auto pool = TQTaskQueue::create(1, "LogingTaskQueue");
    pool->addTask(GetParam().task);
    pool->addTask([&] { ran.push(1); });
    // The follow-up task running shows that the worker survived the exception.
    ASSERT_TRUE(ran.waitFor(1));
    pool.reset();
    using Report = std::pair<std::string, std::string>;
    // Exactly one report arrives, naming the worker and the message: what() for std exceptions,
    // "unknown exception" for other types, and "bad_function_call" for an empty task.
    EXPECT_EQ(reports.snapshot(), (std::vector<Report>{{"LogingTaskQueue", GetParam().what}}));
}

INSTANTIATE_TEST_SUITE_P(
    Exceptions, TaskQueueThrowingTask,
    ::testing::Values(ThrowCase{"StdException", [] { throw std::runtime_error("disk full"); }, "disk full"},
                      ThrowCase{"OtherType", [] { throw 42; }, "unknown exception"},
                      ThrowCase{"EmptyTask", std::function<void()>(), "bad_function_call"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TaskQueue, DefaultReporterWritesOneLineToStderr) {
    Recorder<int> ran;
    Worker worker("LogCallbackQueue");
    ::testing::internal::CaptureStderr();
    worker.addTask([] { throw std::runtime_error("callback failed"); });
    worker.addTask([&] { ran.push(1); });
    // The captured text is read before any ASSERT can leave the test, so capturing always ends.
    const bool done = ran.waitFor(1);
    const std::string written = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done);
    // With no reporter set, the default writes the worker name and the exception message on one
    // line.
    EXPECT_EQ(written, "TQTaskQueue: a task on worker \"LogCallbackQueue\" threw: callback failed\n");
}

TEST(TaskQueue, NamesItsThreadsCutTo15Bytes) {
    Recorder<std::string> names;
    auto readName = [&] {
        char name[32] = {};
        // Reads the name of the thread the task runs on.
        pthread_getname_np(pthread_self(), name, sizeof name);
        names.push(name);
    };
    auto pool = TQTaskQueue::create(1, "DownloadAttachmentsQueue");
    Worker worker("Callback");
    pool->addTask(readName);
    worker.addTask(readName);
    ASSERT_TRUE(names.waitFor(2));
    pool.reset();
    const auto seen = names.snapshot();
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()),
              (std::set<std::string>{"DownloadAttachm", "Callback"}));
    // name() returns the name the worker was given.
    EXPECT_EQ(worker.name(), "Callback");
}

}  // namespace
}  // namespace quorlin
