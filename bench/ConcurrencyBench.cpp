// Keyed waits and task queues, each beside the bare standard-library hand-off
// it is built from.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "foundation/TQSemaphoreTracker.h"
#include "foundation/TQTaskQueue.h"
#include "fixtures/Wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorlin::test::Signal;

// ---- Keyed waits: a ping-pong between two threads; each round trip is two
// notify-to-wake hand-offs. ----

void TrackerPingPong(benchmark::State& state) {
    quorlin::TQSemaphoreTracker tracker;
    std::atomic<bool> stop{false};
    // The answering side arms its key before each answer it sends, so the
    // next ping is never lost.
    std::thread peer([&tracker, &stop, ping = tracker.expect("ping")]() mutable {
        for (;;) {
            ping.wait(0);
            if (stop.load()) return;
            ping = tracker.expect("ping");
            tracker.notify("pong");
        }
    });
    for (auto _ : state) {
        quorlin::TQSemaphoreTracker::Ticket pong = tracker.expect("pong");
        tracker.notify("ping");
        pong.wait(0);
    }
    stop.store(true);
    tracker.notify("ping");
    peer.join();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
    state.counters["handoff_ns"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same round trip with one mutex, one condition variable and two flags.
void CondVarPingPong(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable changed;
    bool ping = false, pong = false, stop = false;
    std::thread peer([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return ping || stop; });
            if (stop) return;
            ping = false;
            pong = true;
            changed.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(mutex);
        ping = true;
        changed.notify_all();
        changed.wait(lock, [&] { return pong; });
        pong = false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        changed.notify_all();
    }
    peer.join();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
    state.counters["handoff_ns"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(TrackerPingPong)->UseRealTime();
BENCHMARK(CondVarPingPong)->UseRealTime();

// ---- Task queues ----

// A bare worker: one thread, a locked deque, a condition variable.
class BareWorker {
public:
    BareWorker() : mThread([this] { run(); }) {}
    ~BareWorker() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        mWake.notify_one();
        mThread.join();
    }
    void addTask(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mTasks.push_back(std::move(task));
        }
        mWake.notify_one();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            mWake.wait(lock, [&] { return mStop || !mTasks.empty(); });
            if (mStop) return;
            std::function<void()> task = std::move(mTasks.front());
            mTasks.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<std::function<void()>> mTasks;
    bool mStop = false;
    std::thread mThread;
};

struct Pool {
    std::shared_ptr<quorlin::TQTaskQueue> queue = quorlin::TQTaskQueue::create(1, "bench");
    void addTask(std::function<void()> task) { queue->addTask(std::move(task)); }
};

// Time from addTask to the task's first instruction, on an idle worker.
template <class Worker>
void PostToRun(benchmark::State& state) {
    Worker worker;
    for (auto _ : state) {
        Signal done;
        Clock::time_point ran;
        const Clock::time_point posted = Clock::now();
        worker.addTask([&] {
            ran = Clock::now();
            done.notify();
        });
        done.wait();
        state.SetIterationTime(std::chrono::duration<double>(ran - posted).count());
    }
}

// A burst of small tasks posted back to back; timed until the last has run.
template <class Worker>
void TaskThroughput(benchmark::State& state) {
    constexpr int kBurst = 10000;
    Worker worker;
    std::uint64_t counter = 0;
    for (auto _ : state) {
        Signal done;
        for (int i = 0; i < kBurst; ++i) worker.addTask([&counter] { ++counter; });
        worker.addTask([&] { done.notify(); });
        done.wait();
    }
    benchmark::DoNotOptimize(counter);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBurst);
}

BENCHMARK_TEMPLATE(PostToRun, Pool)->Name("TQTaskQueue/PostToRun")->UseManualTime();
BENCHMARK_TEMPLATE(PostToRun, BareWorker)->Name("BareWorker/PostToRun")->UseManualTime();
BENCHMARK_TEMPLATE(TaskThroughput, Pool)->Name("TQTaskQueue/Throughput")->UseRealTime();
BENCHMARK_TEMPLATE(TaskThroughput, BareWorker)->Name("BareWorker/Throughput")->UseRealTime();

} // namespace
