// What a log call costs the thread that makes it, and how many lines the
// logger writes per second, drain included, beside fwrite of the same lines
// (one locked call a line) into one buffered FILE.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/TQCoreLog.h"
#include "platform/Time.h"

namespace {

using quorlin::TQCoreLog;

// Every this many calls a caller waits (untimed) until the logger has
// caught up: four callers stay well inside the logger's queue bound, so no
// line is dropped and every call measured is a line written.
constexpr int kCatchUpEvery = 1 << 13;
// Lines each thread logs between two drains in the written-lines figures.
constexpr int kDrainEvery = 1000;
constexpr std::chrono::milliseconds kFlushLimit{60000};

// A directory for the files of one run. At exit the logger is released
// (its workers stop) and the directory removed.
class BenchDirectory {
public:
    BenchDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorlin-bench-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data())) std::abort();
        mPath = buffer.data();
    }
    ~BenchDirectory() {
        TQCoreLog::releaseInstance();
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

const std::string& benchDirectory() {
    static const BenchDirectory directory;
    return directory.path();
}

TQCoreLog* runningLogger(int level) {
    TQCoreLog* logger = TQCoreLog::getInstance();
    logger->setLogPath(benchDirectory());
    logger->setLogLevel(level);
    return logger;
}

// The logger's line for call i, built the way its stream builds it.
std::string sameLine(long i) {
    const quorlin::platform::LocalTime t = quorlin::platform::toLocalTime(std::chrono::system_clock::now());
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "[%d/%d/%d %d:%d:%d:%d]: ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.millisecond);
    return std::string(stamp) + "benchmark line " + std::to_string(i) + " state " + std::to_string(i % 7) +
           " with some text";
}

void BM_LogCall(benchmark::State& state) {
    TQCoreLog* logger = runningLogger(0);
    long i = 0;
    for (auto _ : state) {
        logger->debug() << "benchmark line " << i << " state " << i % 7 << " with some text";
        if (++i % kCatchUpEvery == 0) {
            state.PauseTiming();
            logger->flush(kFlushLimit);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) logger->flush(kFlushLimit);
}
BENCHMARK(BM_LogCall)->Threads(1)->Threads(4)->UseRealTime();

// Lines written, not only queued: each thread logs kDrainEvery lines, then
// waits until everything logged so far is in the file (flushed).
void BM_LogAndDrain(benchmark::State& state) {
    TQCoreLog* logger = runningLogger(0);
    for (auto _ : state) {
        for (int i = 0; i < kDrainEvery; ++i)
            logger->debug() << "benchmark line " << i << " state " << i % 7 << " with some text";
        logger->flush(kFlushLimit);
    }
    state.SetItemsProcessed(state.iterations() * kDrainEvery);
}
BENCHMARK(BM_LogAndDrain)->Threads(1)->Threads(4)->UseRealTime();

// A line below the level: one atomic load, nothing built.
void BM_FilteredLine(benchmark::State& state) {
    TQCoreLog* logger = runningLogger(2);
    long i = 0;
    for (auto _ : state) {
        logger->debug() << "benchmark line " << i << " state " << i % 7 << " with some text";
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredLine)->Threads(1)->Threads(4)->UseRealTime();

// Baseline: the same lines, stamped the same way, each written with one
// fwrite call (which takes the FILE's lock) into one buffered FILE shared by
// the threads, flushed at the same points as the logger is drained.
// Rewound now and then so it stays small.
std::FILE* gBaseline = nullptr;

void BM_FwriteAndDrain(benchmark::State& state) {
    if (state.thread_index() == 0) gBaseline = std::fopen((benchDirectory() + "/baseline.log").c_str(), "w");
    long rounds = 0;
    for (auto _ : state) {
        for (int i = 0; i < kDrainEvery; ++i) {
            std::string line = sameLine(i);
            line += '\n';
            std::fwrite(line.data(), 1, line.size(), gBaseline);
        }
        std::fflush(gBaseline);
        if (state.thread_index() == 0 && ++rounds % 64 == 0) std::fseek(gBaseline, 0, SEEK_SET);
    }
    state.SetItemsProcessed(state.iterations() * kDrainEvery);
    if (state.thread_index() == 0) {
        std::fclose(gBaseline);
        gBaseline = nullptr;
    }
}
BENCHMARK(BM_FwriteAndDrain)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
