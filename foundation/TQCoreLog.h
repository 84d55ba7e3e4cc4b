#ifndef QUORLIN_FOUNDATION_TQCORELOG_H
#define QUORLIN_FOUNDATION_TQCORELOG_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorlin {

class TQLogCallbackInterface;

// One log line being built. The getters of TQCoreLog hand out an enabled
// stream, or a null one when the level filters the line out; a null stream
// ignores every insertion. The line is finished when the stream goes away at
// the end of the statement: the destructor stamps it with the local time and
// passes it to the logger. Values are formatted in the classic locale,
// whatever the application sets, with the default flags each line.
class TQLogStream {
public:
    // A null stream.
    TQLogStream() = default;
    // An enabled stream when `enabled`, else a null one.
    explicit TQLogStream(bool enabled);
    ~TQLogStream();
    // Moving takes over the text and leaves the source null.
    TQLogStream(TQLogStream&& other) noexcept;
    TQLogStream& operator=(TQLogStream&& other) noexcept;
    TQLogStream(const TQLogStream&) = delete;
    TQLogStream& operator=(const TQLogStream&) = delete;

    // Default stream formatting; enumerations are written as their int value.
    template <class T>
    TQLogStream& operator<<(const T& value) {
        if (mText) {
            if constexpr (std::is_enum_v<T>)
                *mText << static_cast<int>(value);
            else
                *mText << value;
        }
        return *this;
    }

private:
    void finish();

    // The text being built, or null. A stream the calling thread keeps from
    // line to line (so a line costs no stream set-up), or a new one while
    // that one is in use.
    std::ostream* mText = nullptr;
};

// The process-wide logger. Lines go, in the order `log` was called, through
// one writer worker ("LogingTaskQueue") that appends them to
// <log path>/quorlin.log, rotating the file once it holds 2 MiB of text and
// keeping the 3 newest rotated files, and then through one callback worker
// ("LogCallbackQueue") that hands them to the registered callbacks. Each
// worker takes the lines queued for it in batches; the writer checks the
// file and flushes it once a batch. Both queues are bounded (8 MiB of text):
// when one is full the newest lines are dropped, and a line
// "TQCoreLog: <n> lines dropped before the log file" (or "... before the log
// callbacks") follows the last line kept, so a caller never blocks and a
// slow disk or callback cannot make memory grow without limit.
//
// Lifetime: getInstance() always returns the same object, which is never
// freed, so a pointer a thread still holds stays valid whatever another
// thread does. What releaseInstance() destroys is the running logger behind
// it (its workers, file, callbacks and settings); the next getInstance()
// starts a fresh one (level 0, console off, path ".", no callbacks). Lines
// logged before releaseInstance() is called are all written and delivered
// (or counted as dropped) before it returns; a line finished while or after the logger it was meant
// for is released, with no getInstance() in between, is dropped, and the
// other members then do nothing (getters answer the defaults).
// releaseInstance() must not be called from a log callback.
class TQCoreLog {
public:
    static TQCoreLog* getInstance();
    static void releaseInstance();

    // Streams by severity. debug: level 0 only; info: level 0 or 1; warn and
    // error: always.
    TQLogStream debug();
    TQLogStream info();
    TQLogStream warn();
    TQLogStream error();

    // Takes one finished, stamped line: queues it for the file and the
    // callbacks and echoes it to standard output when console output is on
    // (outside every lock of the logger).
    void log(std::string line);

    // The severities of the stream getters, for lines made later.
    enum class Severity { Debug, Info, Warn, Error };
    // What the text of a line made later is made from: a recipe, given as
    // parts that are copied one after the other, and the function that makes
    // the text from that copy.
    struct LaterText {
        const std::string_view* recipe = nullptr;
        std::size_t parts = 0;
        std::string (*make)(std::string_view recipe) = nullptr;
    };
    // Recipes up to this size are kept; a larger one is made at once, so a
    // queued line never holds more than a written line of its text would.
    static constexpr std::size_t kMaxKeptRecipe = 64 * 1024;
    // A line of `severity` (filtered as its getter filters) whose text is
    // head followed by what `text` makes, made when the writer worker comes
    // to write it: for text that costs much to make and that the caller does
    // not need (a received frame's dump). The line is stamped now and keeps
    // its place among the other lines; the file and the callbacks get it as
    // made. A line filtered out, dropped at the queue's bound or logged while
    // no logger runs is never made. It is made at once, on the calling
    // thread, when console output is on (for the echo) or its recipe is over
    // kMaxKeptRecipe. A make that throws loses its line (on the writer,
    // counted as dropped).
    void logLater(Severity severity, std::string_view head, const LaterText& text);

    void setLogLevel(int level);
    int getLogLevel() const;
    void setEnableConsoleLog(bool enabled);

    // Switches the file to directory + "/quorlin.log" on the writer worker;
    // returns at once. Text already in that file counts toward rotation.
    void setLogPath(const std::string& directory);
    std::string getLogPath();

    // A callback added twice is held once; a null one is ignored. removeLogCallback returns the
    // number removed (0 or 1) and waits for a delivery in progress, so the
    // callback is never called once it has returned.
    void addLogCallback(TQLogCallbackInterface* callback);
    int removeLogCallback(TQLogCallbackInterface* callback);

    // Joins the log files (the current one, then the rotated ones oldest
    // first; no other file) into <log path>/fileName (see TQFileCompressor)
    // and returns that path. Runs on the caller's thread.
    std::string compressLogFiles(const std::string& fileName);

    // Waits until every line logged before the call has been written to the
    // file and handed to every callback. False when that did not happen
    // within `limit` or no logger is running. Must not be called from a log
    // callback (it would wait out the limit).
    bool flush(std::chrono::milliseconds limit);

    // The clock for line stamps and rotated file names. Tests install a
    // fixed clock here; nullptr restores std::chrono::system_clock::now.
    using NowFunction = std::chrono::system_clock::time_point (*)();
    static void setNowFunction(NowFunction now);
    static std::chrono::system_clock::time_point now();

    TQCoreLog(const TQCoreLog&) = delete;
    TQCoreLog& operator=(const TQCoreLog&) = delete;

private:
    class Core;
    friend class TQLogStream;

    TQCoreLog() = default;
    ~TQCoreLog() = default;
    // The one object, whether a logger runs or not.
    static TQCoreLog& shared();
    // The running logger, or null when it was released.
    std::shared_ptr<Core> current();
    // log() for a line given as its stamp and its text.
    void logLine(std::string_view stamp, std::string_view text);
    bool enabled(Severity severity) const;

    std::atomic<int> mLogLevel{0};
    std::atomic<bool> mConsoleEnabled{false};
    // Set while a logger runs: lets getInstance skip the lock.
    std::atomic<bool> mRunning{false};
    // Guards mCore. Every task reaches a
    // logger's writer queue while this is held, so once a logger is taken
    // out nothing new can reach its queues.
    std::mutex mCoreMutex;
    std::shared_ptr<Core> mCore;
};

}  // namespace quorlin

#endif
