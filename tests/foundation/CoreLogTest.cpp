#include "foundation/TQCoreLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "LogTestSupport.h"
#include "foundation/TQTaskQueue.h"

namespace quorlin::test {
namespace {

using Lines = std::vector<std::string>;

// Bytes of line text after which the current file is moved aside.
constexpr std::size_t kRotateAt = 2097152;

// A line of exactly `length` bytes, stamp included.
std::string textForLineOf(std::size_t length, char fill) {
    return std::string(length - kStamp.size(), fill);
}

// A whole file holding one line of exactly 2 MiB, stamped `stamp`.
std::string bigLineFile(char fill, const std::string& stamp = kStamp) {
    return stamp + textForLineOf(kRotateAt, fill) + "\n";
}

std::string fileOf(const Lines& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// Stamps

TEST_F(LoggerTest, StampsTheLocalTimeOfFinishingWithoutLeadingZeros) {
    struct Case {
        std::chrono::system_clock::time_point when;
        std::string stamp;
    } cases[] = {
        {localTime(2016, 3, 5, 9, 7, 3, 45), "[2016/3/5 9:7:3:45]: "},
        {localTime(2020, 1, 1, 0, 0, 0, 0), "[2020/1/1 0:0:0:0]: "},
        {localTime(2016, 12, 31, 23, 59, 59, 999), "[2016/12/31 23:59:59:999]: "},
    };
    Lines expected;
    for (const auto& c : cases) {
        TQLogStream stream = logger->warn();
        stream << "line";
        // The stamp is taken when the line is finished, not when the stream was got.
        TestClock::set(c.when);
        stream = TQLogStream();
        expected.push_back(c.stamp + "line");
    }
    flush();
    EXPECT_EQ(callback.lines.snapshot(), expected);
    EXPECT_EQ(currentFile(), fileOf(expected));
}

enum class Colour { Red, Green, Blue };
enum Plain { kZero, kOne };

TEST_F(LoggerTest, InsertsValuesWithDefaultFormatting) {
    logger->error() << "lit" << std::string("|str|") << 42 << "|" << -7L << "|" << 8LL << "|" << 9u << "|"
                    << 18446744073709551615ULL << "|" << 1.5 << "|" << 3.14159265 << "|" << true << false << "|"
                    << Colour::Blue << kOne;
    logger->error() << "";
    logger->error() << "two\nlines";
    flush();
    EXPECT_EQ(callback.lines.snapshot(),
              (Lines{kStamp + "lit|str|42|-7|8|9|18446744073709551615|1.5|3.14159|10|21", kStamp,
                     kStamp + "two\nlines"}));
}

// Levels

struct LevelCase {
    int level;
    Lines shown;  // of debug, info, warn, error
};

class LoggerLevels : public LoggerTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LoggerLevels, FilteredLinesProduceNothingAnywhere) {
    logger->setLogLevel(GetParam().level);
    logger->setEnableConsoleLog(true);
    ::testing::internal::CaptureStdout();
    logger->debug() << "debug";
    logger->info() << "info";
    logger->warn() << "warn";
    logger->error() << "error";
    const bool flushed = logger->flush(kWaitLimit);
    const std::string console = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(flushed);
    Lines expected;
    for (const auto& text : GetParam().shown) expected.push_back(kStamp + text);
    EXPECT_EQ(logger->getLogLevel(), GetParam().level);
    EXPECT_EQ(console, fileOf(expected));
    EXPECT_EQ(currentFile(), fileOf(expected));
    EXPECT_EQ(callback.lines.snapshot(), expected);
}

INSTANTIATE_TEST_SUITE_P(Levels, LoggerLevels,
                         ::testing::Values(LevelCase{0, {"debug", "info", "warn", "error"}},
                                           LevelCase{1, {"info", "warn", "error"}},
                                           LevelCase{2, {"warn", "error"}},
                                           LevelCase{3, {"warn", "error"}}),
                         [](const auto& info) { return "Level" + std::to_string(info.param.level); });

// Files and rotation

TEST_F(LoggerTest, CountsTextAlreadyInTheFileAndRotatesAtTheThreshold) {
    const std::string logs = dir.file("logs");
    ASSERT_TRUE(platform::createDirectory(logs));
    const std::string before(kRotateAt - 100, 'o');
    writeFile(logs + "/quorlin.log", before);
    logger->setLogPath(logs);
    const std::string justBelow = kStamp + textForLineOf(99, 'a');  // counter reaches 2,097,151
    logger->warn() << textForLineOf(99, 'a');
    flush();
    EXPECT_EQ(directoryNames(logs), Lines{"quorlin.log"});
    EXPECT_EQ(logger->getLogPath(), logs);

    logger->warn() << "";  // the line that reaches the threshold is written, then the file moves aside
    flush();
    const std::string rotated = kRotatedAtStamp + ".log";
    EXPECT_EQ(directoryNames(logs), (Lines{"quorlin.log", rotated}));
    EXPECT_EQ(readFile(logs + "/" + rotated), before + fileOf({justBelow, kStamp}));
    EXPECT_EQ(readFile(logs + "/quorlin.log"), "");

    logger->warn() << "next";
    flush();
    EXPECT_EQ(readFile(logs + "/quorlin.log"), kStamp + "next\n");
    // Lines logged before the switch stayed below the old directory.
    EXPECT_EQ(currentFile(), "");
}

TEST_F(LoggerTest, KeepsTheThreeNewestRotatedFilesAndTouchesNothingElse) {
    const Lines unrelated = {"myquorlin.log", "quorlin-notes.txt", "quorlin_backup.log",
                             "quorlin_2016-03-05_09-07-03.log.bak", "quorlin_2016-03-05_09-07-03_1.log"};
    for (const auto& name : unrelated) writeFile(dir.file(name), "keep " + name);
    ASSERT_TRUE(platform::createDirectory(dir.file("quorlin_2015-06-01_00-00-00.log")));
    writeFile(dir.file("quorlin_2015-01-01_00-00-00.log"), "oldest");
    for (int i = 0; i < 5; ++i) {
        logger->warn() << textForLineOf(kRotateAt, static_cast<char>('A' + i));
        flush();
        TestClock::advance(std::chrono::seconds(1));
    }
    Lines expected = unrelated;
    expected.insert(expected.end(), {"quorlin.log", "quorlin_2015-06-01_00-00-00.log",
                                     "quorlin_2016-03-05_09-07-05.log", "quorlin_2016-03-05_09-07-06.log",
                                     "quorlin_2016-03-05_09-07-07.log"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(directoryNames(dir.path()), expected);
    for (const auto& name : unrelated) EXPECT_EQ(readFile(dir.file(name)), "keep " + name);
    // Compared without EXPECT_EQ, whose message would print megabytes.
    EXPECT_TRUE(readFile(dir.file("quorlin_2016-03-05_09-07-05.log")) == bigLineFile('C', "[2016/3/5 9:7:5:45]: "));
    EXPECT_TRUE(readFile(dir.file("quorlin_2016-03-05_09-07-07.log")) == bigLineFile('E', "[2016/3/5 9:7:7:45]: "));
}

TEST_F(LoggerTest, RotationsWithinOneSecondNeverOverwriteAndStayInOrder) {
    auto rotateWith = [&](std::initializer_list<char> fills) {
        for (char fill : fills) logger->warn() << textForLineOf(kRotateAt, fill);
        flush();
    };
    // The rotated files there are, by suffix, and the fill of each one's line.
    auto expectRotated = [&](const std::vector<std::pair<std::string, char>>& kept) {
        Lines names{"quorlin.log"};
        for (const auto& [suffix, fill] : kept) {
            names.push_back(kRotatedAtStamp + suffix + ".log");
            EXPECT_TRUE(readFile(dir.file(names.back())) == bigLineFile(fill)) << names.back();
        }
        EXPECT_EQ(directoryNames(dir.path()), names);
    };
    rotateWith({'A', 'B', 'C'});
    expectRotated({{"", 'A'}, {"_0001", 'B'}, {"_0002", 'C'}});
    // Once the first one is pruned its free name must not be reused: the
    // newest file would sort first and be pruned next.
    rotateWith({'D', 'E'});
    expectRotated({{"_0002", 'C'}, {"_0003", 'D'}, {"_0004", 'E'}});
}

TEST_F(LoggerTest, CurrentFileKeepsItsTextWhenNoRotatedNameIsFree) {
    const std::string last = kRotatedAtStamp + "_9999.log";
    writeFile(dir.file(last), "taken");
    logger->warn() << textForLineOf(kRotateAt, 'A');
    logger->warn() << "after";  // counting restarted: no second attempt
    flush();
    EXPECT_EQ(directoryNames(dir.path()), (Lines{"quorlin.log", last}));
    EXPECT_TRUE(currentFile() == bigLineFile('A') + kStamp + "after\n");
    EXPECT_EQ(readFile(dir.file(last)), "taken");
}

TEST_F(LoggerTest, DeletedCurrentFileIsRecreatedAndCountedFromZero) {
    logger->warn() << textForLineOf(kRotateAt - 31, 'a');
    flush();
    ASSERT_EQ(std::remove(dir.file("quorlin.log").c_str()), 0);
    // Counted on from before the deletion this line would cross the threshold.
    logger->warn() << textForLineOf(61, 'b');
    flush();
    EXPECT_EQ(directoryNames(dir.path()), Lines{"quorlin.log"});
    EXPECT_EQ(currentFile(), kStamp + textForLineOf(61, 'b') + "\n");
}

TEST_F(LoggerTest, ReopensAFileThatExistsWhileTheStreamIsClosed) {
    const std::string later = dir.file("later");
    logger->setLogPath(later);  // not there yet: the open fails
    logger->warn() << "lost";
    flush();
    ASSERT_TRUE(platform::createDirectory(later));
    const std::string before(kRotateAt - 22, 'o');
    writeFile(later + "/quorlin.log", before);
    // The existing text counts: this line crosses the threshold.
    logger->warn() << "new";
    flush();
    const std::string rotated = kRotatedAtStamp + ".log";
    EXPECT_EQ(directoryNames(later), (Lines{"quorlin.log", rotated}));
    EXPECT_EQ(readFile(later + "/" + rotated), before + kStamp + "new\n");
    EXPECT_EQ(callback.lines.snapshot(), (Lines{kStamp + "lost", kStamp + "new"}));
}

// Joining for upload

TEST_F(LoggerTest, CompressLogFilesJoinsOnlyTheLogFilesCurrentFirst) {
    logger->warn() << "current";
    flush();
    writeFile(dir.file("quorlin_2016-03-05_09-07-04.log"), "newer\n");
    writeFile(dir.file("quorlin_2016-03-05_09-07-03_0001.log"), "older\n");
    writeFile(dir.file("myquorlin.log"), "not ours\n");
    writeFile(dir.file("quorlin-notes.txt"), "not ours\n");
    const std::string output = logger->compressLogFiles("log1457168823045.gz");
    EXPECT_EQ(output, dir.file("log1457168823045.gz"));
    auto banner = [&](const std::string& name) {
        return "\n\n<<<<<<<<<<File: " + dir.file(name) + " >>>>>>>>>>\n\n";
    };
    EXPECT_EQ(readFile(output), banner("quorlin.log") + kStamp + "current\n" +
                                    banner("quorlin_2016-03-05_09-07-03_0001.log") + "older\n" +
                                    banner("quorlin_2016-03-05_09-07-04.log") + "newer\n");
}

TEST_F(LoggerTest, CompressLogFilesWithoutLogFilesGivesAnEmptyFile) {
    flush();
    ASSERT_EQ(std::remove(dir.file("quorlin.log").c_str()), 0);
    const std::string output = logger->compressLogFiles("log.gz");
    EXPECT_EQ(directoryNames(dir.path()), Lines{"log.gz"});
    EXPECT_EQ(readFile(output), "");
}

// Callbacks

TEST_F(LoggerTest, CallbackAddedTwiceIsCalledOncePerLine) {
    logger->addLogCallback(&callback);
    LineRecorder other;
    EXPECT_EQ(logger->removeLogCallback(&other), 0);
    logger->warn() << "one";
    logger->warn() << "two";
    flush();
    EXPECT_EQ(callback.lines.snapshot(), (Lines{kStamp + "one", kStamp + "two"}));
    EXPECT_EQ(logger->removeLogCallback(&callback), 1);
    EXPECT_EQ(logger->removeLogCallback(&callback), 0);
}

// Counts calls made after it was marked removed.
class RemovalWatcher : public TQLogCallbackInterface {
public:
    void onLogCallback(const std::string&) override {
        if (removed.load()) callsAfterRemoval.fetch_add(1);
        calls.push(1);
    }
    std::atomic<bool> removed{false};
    std::atomic<int> callsAfterRemoval{0};
    Recorder<int> calls;
};

TEST_F(LoggerTest, RemovedCallbackIsNotCalledOnceRemoveReturns) {
    RemovalWatcher watcher;
    logger->addLogCallback(&watcher);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) logger->warn() << "flow " << i;
    });
    ASSERT_TRUE(watcher.calls.waitFor(50));
    EXPECT_EQ(logger->removeLogCallback(&watcher), 1);
    watcher.removed.store(true);
    const std::size_t seen = callback.lines.size();
    EXPECT_TRUE(callback.lines.waitFor(seen + 200));  // lines still flow to the others
    stop.store(true);
    writer.join();
    flush();
    EXPECT_EQ(watcher.callsAfterRemoval.load(), 0);
}

// Holds its first delivery until told to go.
class HoldingCallback : public TQLogCallbackInterface {
public:
    void onLogCallback(const std::string& line) override {
        if (lines.size() == 0) {
            entered.notify();
            go.wait();
        }
        lines.push(line);
    }
    Signal entered, go;
    Recorder<std::string> lines;
};

TEST_F(LoggerTest, ReleaseDeliversEveryQueuedLineAndWaitsForDeliveryInProgress) {
    auto holding = std::make_unique<HoldingCallback>();
    logger->addLogCallback(holding.get());
    logger->warn() << "hold";
    ASSERT_TRUE(holding->entered.wait());
    constexpr int kThreads = 4, kLines = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) logger->warn() << "t" << t << " " << i;
        });
    for (auto& thread : threads) thread.join();
    // Lines racing with the release go to the logger or are dropped, and
    // never touch a logger that is gone.
    LineRecorder passing;
    std::atomic<bool> stop{false};
    std::thread racer([&] {
        while (!stop.load()) {
            logger->debug() << "race";
            logger->addLogCallback(&passing);
            logger->removeLogCallback(&passing);
            logger->getLogPath();
        }
    });
    std::thread releaser([] { TQCoreLog::releaseInstance(); });
    holding->go.notify();
    releaser.join();
    stop.store(true);
    racer.join();
    const Lines delivered = holding->lines.snapshot();
    holding.reset();  // a delivery after release would now read freed memory

    std::vector<int> next(kThreads, 0);
    std::size_t written = 0;
    for (const auto& line : delivered) {
        if (line == kStamp + "race" || line == kStamp + "hold") continue;
        const int t = line[kStamp.size() + 1] - '0';
        EXPECT_EQ(line, kStamp + "t" + std::to_string(t) + " " + std::to_string(next[t]));
        ++next[t];
        ++written;
    }
    EXPECT_EQ(written, static_cast<std::size_t>(kThreads * kLines));
    EXPECT_EQ(delivered.front(), kStamp + "hold");
    EXPECT_EQ(callback.lines.snapshot(), delivered);
    EXPECT_EQ(currentFile(), fileOf(delivered));

    // Members of a released logger do nothing and answer the defaults.
    EXPECT_FALSE(logger->flush(kWaitLimit));
    EXPECT_EQ(logger->getLogPath(), ".");
    EXPECT_EQ(logger->removeLogCallback(&callback), 0);
}

// A callback that cannot keep up: callers go on at once, the lines waiting
// for it stay within the queues' bounds (8 MiB each) instead of piling up,
// and a line tells how many were dropped.
TEST_F(LoggerTest, ASlowCallbackNeitherBlocksCallersNorGrowsMemory) {
    auto holding = std::make_unique<HoldingCallback>();
    logger->addLogCallback(holding.get());
    logger->warn() << "hold";
    ASSERT_TRUE(holding->entered.wait());
    // About 42 MB with the stamps, over twice what both queues may hold.
    constexpr int kLines = 40000;
    const std::string text(1000, 'x');
    Signal logged;
    std::thread caller([&] {
        for (int i = 0; i < kLines; ++i) logger->warn() << i << " " << text;
        logged.notify();
    });
    const bool neverBlocked = logged.wait();
    holding->go.notify();
    caller.join();
    ASSERT_TRUE(neverBlocked);
    flush();

    const Lines delivered = holding->lines.snapshot();
    std::size_t heldBytes = 0;
    bool droppedLine = false;
    int last = -1;
    for (const auto& line : delivered) {
        if (line == kStamp + "hold") continue;
        if (line.find(" lines dropped before the log") != std::string::npos) {
            droppedLine = true;
            continue;
        }
        const int i = std::stoi(line.substr(kStamp.size()));
        EXPECT_GT(i, last);  // in order, whatever was dropped
        last = i;
        heldBytes += line.size();
    }
    EXPECT_TRUE(droppedLine);
    // What waited for the callback fitted in the writer's queue and the
    // callback's: at most two budgets.
    EXPECT_LE(heldBytes, std::size_t{2} * 8 * 1024 * 1024);
    EXPECT_EQ(callback.lines.snapshot(), delivered);
}

// With standard output stuck (a full pipe), a caller blocks in its echo but
// its line is already queued, and the logger serves everyone else.
TEST_F(LoggerTest, ConsoleEchoRunsOutsideTheLoggersLock) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    std::fflush(stdout);
    const int savedStdout = ::dup(STDOUT_FILENO);
    ASSERT_GE(savedStdout, 0);
    // Fill the pipe, so the next write to standard output blocks.
    ::fcntl(pipeEnds[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'f');
    while (::write(pipeEnds[1], block.data(), block.size()) > 0) {
    }
    while (::write(pipeEnds[1], "f", 1) > 0) {
    }
    ::fcntl(pipeEnds[1], F_SETFL, 0);
    ::dup2(pipeEnds[1], STDOUT_FILENO);

    // Nothing may print to standard output until it is restored: outcomes
    // are kept and checked afterwards.
    logger->setEnableConsoleLog(true);
    std::thread echoing([&] { logger->warn() << "echoed"; });
    const bool queued =
        callback.lines.waitUntil([](const std::string& line) { return line == kStamp + "echoed"; });
    Signal flushed;
    std::thread flusher([&] {
        if (logger->flush(kWaitLimit)) flushed.notify();
    });
    const bool served = flushed.wait();

    // Unstuck, whatever happened.
    std::string drained;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) drained.append(buffer, n);
    });
    echoing.join();
    flusher.join();
    logger->setEnableConsoleLog(false);
    std::fflush(stdout);
    ::dup2(savedStdout, STDOUT_FILENO);
    ::close(savedStdout);
    ::close(pipeEnds[1]);
    reader.join();
    ::close(pipeEnds[0]);

    EXPECT_TRUE(queued);
    EXPECT_TRUE(served);
    EXPECT_NE(drained.find(kStamp + "echoed\n"), std::string::npos);
}

TEST_F(LoggerTest, ReleaseForgetsTheSettings) {
    logger->setLogLevel(2);
    logger->setEnableConsoleLog(true);
    TQCoreLog::releaseInstance();
    EXPECT_EQ(TQCoreLog::getInstance(), logger);
    EXPECT_EQ(logger->getLogLevel(), 0);
    EXPECT_EQ(logger->getLogPath(), ".");
    EXPECT_EQ(logger->removeLogCallback(&callback), 0);
    ::testing::internal::CaptureStdout();  // console output is off again
    logger->setLogPath(dir.path());
    logger->warn() << "fresh";
    const bool flushed = logger->flush(kWaitLimit);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(flushed);
    EXPECT_EQ(currentFile(), kStamp + "fresh\n");
}

// Lines made later

// Every making of a line made later in these tests, and a way to hold the
// writer inside one.
struct Makings {
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    std::vector<std::string> recipes;
    Signal* entered = nullptr;  // the next making tells it started...
    Signal* go = nullptr;       // ...and waits for this

    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return recipes.size();
    }
};

Makings& makings() {
    static Makings all;
    return all;
}

// "made <recipe>", or "made <n> bytes" for a long recipe; a recipe "throw"
// throws, and "wide <c>" makes 4 KiB of c.
std::string makeRecorded(std::string_view recipe) {
    Makings& m = makings();
    Signal* entered = nullptr;
    Signal* go = nullptr;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.threads.push_back(std::this_thread::get_id());
        m.recipes.emplace_back(recipe);
        std::swap(entered, m.entered);
        std::swap(go, m.go);
    }
    if (entered) {
        entered->notify();
        go->wait();
    }
    if (recipe == "throw") throw std::runtime_error("cannot make");
    if (recipe.rfind("wide ", 0) == 0) return std::string(4096, recipe.back());
    return recipe.size() > 64 ? "made " + std::to_string(recipe.size()) + " bytes" : "made " + std::string(recipe);
}

class LaterLines : public LoggerTest {
protected:
    void SetUp() override {
        LoggerTest::SetUp();
        Makings& m = makings();
        std::lock_guard<std::mutex> lock(m.mutex);
        m.threads.clear();
        m.recipes.clear();
        m.entered = m.go = nullptr;
    }

    void later(TQCoreLog::Severity severity, std::string_view head, std::vector<std::string_view> parts) {
        TQCoreLog::LaterText text;
        text.recipe = parts.data();
        text.parts = parts.size();
        text.make = &makeRecorded;
        logger->logLater(severity, head, text);
    }
    void later(std::string_view head, std::string_view recipe) { later(TQCoreLog::Severity::Warn, head, {recipe}); }
    // Holds the writer inside the making of a line "hold" until
    // releaseWriter: what is logged meanwhile waits for it as one batch.
    // False if it never got there.
    bool holdWriter() {
        {
            std::lock_guard<std::mutex> lock(makings().mutex);
            makings().entered = &writerHeld;
            makings().go = &writerGo;
        }
        later("", "hold");
        return writerHeld.wait();
    }
    void releaseWriter() { writerGo.notify(); }
    // Let go on every way out, before the logger goes; both outlive the
    // writer's use of them.
    void TearDown() override {
        releaseWriter();
        LoggerTest::TearDown();
    }
    Signal writerHeld;
    Signal writerGo;
};

// A line made later is made on the writer, once, from a copy of the parts
// its caller gave; in the file and for the callbacks it stands where it was
// logged, stamped when it was logged, not when it was made.
TEST_F(LaterLines, AreMadeOnTheWriterWhereAndWhenTheyWereLogged) {
    logger->warn() << "before";
    TestClock::set(localTime(2016, 3, 5, 9, 7, 4, 500));
    {
        std::string first = "re";
        const std::string second = "ci";
        later(TQCoreLog::Severity::Warn, "head: ", {first, {}, second, "pe"});
        first = "XX";  // the logger kept its own copy
    }
    TestClock::set(localTime(2016, 3, 5, 9, 7, 5, 0));
    logger->warn() << "after";
    flush();
    const Lines expected = {kStamp + "before", "[2016/3/5 9:7:4:500]: head: made recipe", "[2016/3/5 9:7:5:0]: after"};
    EXPECT_EQ(callback.lines.snapshot(), expected);
    EXPECT_EQ(currentFile(), fileOf(expected));
    std::lock_guard<std::mutex> lock(makings().mutex);
    EXPECT_EQ(makings().recipes, Lines{"recipe"});
    ASSERT_EQ(makings().threads.size(), 1u);
    EXPECT_NE(makings().threads[0], std::this_thread::get_id());
}

// What no line will show is never made: a line the level filters out, and
// one logged while no logger runs.
TEST_F(LaterLines, AreNeverMadeWhenNoLineWillBeWritten) {
    struct Case {
        int level;
        TQCoreLog::Severity severity;
        bool written;
    } cases[] = {
        {1, TQCoreLog::Severity::Debug, false}, {2, TQCoreLog::Severity::Info, false},
        {0, TQCoreLog::Severity::Debug, true},  {1, TQCoreLog::Severity::Info, true},
        {2, TQCoreLog::Severity::Warn, true},   {2, TQCoreLog::Severity::Error, true},
    };
    Lines expected;
    for (const Case& c : cases) {
        logger->setLogLevel(c.level);
        const std::string recipe = "level " + std::to_string(c.level) + " severity " +
                                   std::to_string(static_cast<int>(c.severity));
        later(c.severity, "", {recipe});
        if (c.written) expected.push_back(kStamp + "made " + recipe);
    }
    flush();
    EXPECT_EQ(callback.lines.snapshot(), expected);
    EXPECT_EQ(makings().count(), expected.size());

    TQCoreLog::releaseInstance();
    later("", "released");
    EXPECT_FALSE(logger->flush(kWaitLimit));
    EXPECT_EQ(makings().count(), expected.size());
}

// While the writer is held up, lines made later fill the writer's queue to
// its bound (8 MiB, counting their recipes); those dropped past it are never
// made, and a line counts them.
TEST_F(LaterLines, DroppedAtTheQueuesBoundAreNeverMade) {
    ASSERT_TRUE(holdWriter());
    constexpr int kLines = 300;  // about 18 MB of recipes
    const std::string recipe(60 * 1024, 'r');
    for (int i = 0; i < kLines; ++i) later("line " + std::to_string(i) + ": ", recipe);
    releaseWriter();
    flush();

    const Lines delivered = callback.lines.snapshot();
    ASSERT_GE(delivered.size(), 3u);
    EXPECT_EQ(delivered.front(), kStamp + "made hold");
    const std::size_t kept = delivered.size() - 2;
    for (std::size_t i = 0; i < kept; ++i)
        EXPECT_EQ(delivered[i + 1], kStamp + "line " + std::to_string(i) + ": made 61440 bytes");
    EXPECT_EQ(delivered.back(),
              kStamp + "TQCoreLog: " + std::to_string(kLines - kept) + " lines dropped before the log file");
    EXPECT_LT(kept * recipe.size(), std::size_t{8} * 1024 * 1024);
    EXPECT_EQ(makings().count(), 1 + kept) << "only what was written was made";
}

// A line is made at once, on the calling thread, when console output is on
// (the echo needs it) and when its recipe is too long to keep; it is the
// same line, in its place.
TEST_F(LaterLines, AreMadeAtOnceForTheConsoleOrWhenTooLongToKeep) {
    const std::string longRecipe(TQCoreLog::kMaxKeptRecipe + 1, 'l');
    later("", "kept");
    later("long: ", longRecipe);
    logger->setEnableConsoleLog(true);
    ::testing::internal::CaptureStdout();
    later("echoed: ", "console");
    const std::string console = ::testing::internal::GetCapturedStdout();
    logger->setEnableConsoleLog(false);
    flush();
    const Lines expected = {kStamp + "made kept", kStamp + "long: made " + std::to_string(longRecipe.size()) + " bytes",
                            kStamp + "echoed: made console"};
    EXPECT_EQ(callback.lines.snapshot(), expected);
    EXPECT_EQ(console, expected.back() + "\n");
    std::lock_guard<std::mutex> lock(makings().mutex);
    ASSERT_EQ(makings().threads.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const bool atOnce = makings().recipes[i] != "kept";
        EXPECT_EQ(makings().threads[i] == std::this_thread::get_id(), atOnce) << makings().recipes[i].substr(0, 8);
    }
}

// Short recipes that make long texts: one batch makes far more text than it
// queued, and goes out in parts; every line in its place, once.
TEST_F(LaterLines, ThatMakeMuchMoreThanTheyKeepAreAllWrittenInOrder) {
    ASSERT_TRUE(holdWriter());
    constexpr int kLines = 400;  // 1.6 MB made from a few kB kept
    Lines expected = {kStamp + "made hold"};
    for (int i = 0; i < kLines; ++i) {
        const char c = static_cast<char>('a' + i % 26);
        if (i % 3 == 0) {
            logger->warn() << "plain " << i;
            expected.push_back(kStamp + "plain " + std::to_string(i));
        }
        later(std::to_string(i) + ": ", std::string("wide ") + c);
        expected.push_back(kStamp + std::to_string(i) + ": " + std::string(4096, c));
    }
    releaseWriter();
    flush();
    EXPECT_TRUE(callback.lines.snapshot() == expected);
    EXPECT_TRUE(currentFile() == fileOf(expected));
}

// The count closes the batch the drop was in: the writer is held until the
// three lines wait together, so they are one batch.
TEST_F(LaterLines, WhoseMakingThrowsIsCountedAsDropped) {
    ASSERT_TRUE(holdWriter());
    later("", "one");
    later("", "throw");
    logger->warn() << "two";
    releaseWriter();
    flush();
    EXPECT_EQ(callback.lines.snapshot(), (Lines{kStamp + "made hold", kStamp + "made one", kStamp + "two",
                                                 kStamp + "TQCoreLog: 1 lines dropped before the log file"}));
}

// Task errors

TEST_F(LoggerTest, TaskThatThrowsOnAnotherQueueIsLogged) {
    auto pool = TQTaskQueue::create(1, "FastMessageQueue");
    pool->addTask([] { throw std::runtime_error("disk full"); });
    const std::string reported = kStamp + "TQTaskQueue: a task on worker \"FastMessageQueue\" threw: disk full";
    EXPECT_TRUE(callback.lines.waitUntil([&](const std::string& line) { return line == reported; }));

    // A failing log callback keeps the stderr line: logging it could feed itself.
    class Throwing : public TQLogCallbackInterface {
        void onLogCallback(const std::string&) override { throw std::runtime_error("callback failed"); }
    } throwing;
    logger->addLogCallback(&throwing);
    ::testing::internal::CaptureStderr();
    logger->warn() << "x";
    const bool flushed = logger->flush(kWaitLimit);
    logger->removeLogCallback(&throwing);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "TQTaskQueue: a task on worker \"LogCallbackQueue\" threw: callback failed\n");
    ASSERT_TRUE(flushed);
    EXPECT_EQ(currentFile(), fileOf({reported, kStamp + "x"}));

    // Released, the logger hands reports back to stderr.
    TQCoreLog::releaseInstance();
    Signal ran;
    ::testing::internal::CaptureStderr();
    pool->addTask([] { throw std::runtime_error("after"); });
    pool->addTask([&] { ran.notify(); });
    const bool done = ran.wait();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "TQTaskQueue: a task on worker \"FastMessageQueue\" threw: after\n");
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace quorlin::test
