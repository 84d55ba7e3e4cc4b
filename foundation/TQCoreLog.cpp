#include "foundation/TQCoreLog.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <future>
#include <locale>
#include <streambuf>
#include <string_view>
#include <utility>
#include <vector>

#include "TQLogCallbackInterface.h"
#include "foundation/TQConstants.h"
#include "foundation/TQFileCompressor.h"
#include "foundation/TQTaskQueue.h"
#include "foundation/TQUtils.h"
#include "platform/Files.h"
#include "platform/Time.h"
#include "tqstl"

namespace quorlin {

namespace {

const char* const kWriterQueueName = "LogingTaskQueue";
const char* const kCallbackQueueName = "LogCallbackQueue";

// The current file is rotated once this much line text went into it.
constexpr std::int64_t kRotateAt = 0x1FFFFF + 1;
// Rotated files kept after each rotation.
constexpr std::size_t kKeptRotatedFiles = 3;
// Rotations within one second get "_0001" ... "_9999" after the time.
constexpr int kLastSuffix = 9999;

std::atomic<TQCoreLog::NowFunction> gNow{nullptr};

// Does `text` from `pos` on match `pattern`, where '#' stands for a digit?
bool matchesAt(const std::string& text, std::size_t pos, const char* pattern) {
    for (; *pattern; ++pattern, ++pos) {
        if (pos >= text.size()) return false;
        const unsigned char c = static_cast<unsigned char>(text[pos]);
        if (*pattern == '#' ? !std::isdigit(c) : c != static_cast<unsigned char>(*pattern)) return false;
    }
    return true;
}

// Exactly base + "_yyyy-mm-dd_hh-mm-ss" + optional "_nnnn" + ".log". Names
// that merely contain the base name belong to someone else.
bool isRotatedName(const std::string& name, const std::string& base) {
    static const char kStamp[] = "_####-##-##_##-##-##";
    static const char kSuffix[] = "_####";
    const std::size_t stampEnd = base.size() + sizeof kStamp - 1;
    if (name.compare(0, base.size(), base) != 0 || !matchesAt(name, base.size(), kStamp)) return false;
    std::size_t end = stampEnd;
    if (name.size() == stampEnd + sizeof kSuffix - 1 + 4 && matchesAt(name, stampEnd, kSuffix))
        end += sizeof kSuffix - 1;
    return name.size() == end + 4 && name.compare(end, 4, ".log") == 0;
}

// The current file's name and the rotated names in `directory`, regular
// files only, in ascending byte order: the current file, then the rotated
// ones oldest first. Empty when the directory cannot be listed.
std::vector<std::string> listLogFiles(const std::string& directory, const std::string& base) {
    std::vector<platform::DirectoryEntry> entries;
    platform::listDirectory(directory, entries);
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        if (entry.isRegularFile && (entry.name == base + ".log" || isRotatedName(entry.name, base)))
            names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> listRotatedFiles(const std::string& directory, const std::string& base) {
    std::vector<std::string> names = listLogFiles(directory, base);
    names.erase(std::remove(names.begin(), names.end(), base + ".log"), names.end());
    return names;
}

// base + "_yyyy-mm-dd_hh-mm-ss" for the local time of `when`.
std::string rotatedStem(const std::string& base, std::chrono::system_clock::time_point when) {
    const platform::LocalTime t = platform::toLocalTime(when);
    char name[128];
    std::snprintf(name, sizeof name, "%s_%04d-%02d-%02d_%02d-%02d-%02d", base.c_str(), t.year, t.month,
                  t.day, t.hour, t.minute, t.second);
    return name;
}

std::string rotatedName(const std::string& stem, int suffix) {
    if (suffix == 0) return stem + ".log";
    char tail[24];
    std::snprintf(tail, sizeof tail, "_%04d.log", suffix);
    return stem + tail;
}

// The first suffix after every rotated file of the same second, so that a
// later rotation always sorts after an earlier one (0: none of them yet).
int nextSuffix(const std::vector<std::string>& rotated, const std::string& stem) {
    int next = 0;
    for (const auto& name : rotated) {
        if (name.compare(0, stem.size(), stem) != 0) continue;
        if (name.size() == stem.size() + 4)
            next = std::max(next, 1);
        else
            next = std::max(next, std::atoi(name.substr(stem.size() + 1, 4).c_str()) + 1);
    }
    return next;
}

// What one queue of the logger may hold: line text, line breaks and the
// offsets that mark the lines. A line that does not fit is dropped, and so is
// every line after it until the worker next takes the queue, so the dropped
// lines are always the newest ones; the worker then adds one line saying how
// many went. Each queue holds at most this much (or one longer line), the
// batch its worker is on at most as much again: a caller never waits for the
// disk or a slow log callback, and memory stays bounded when either is slow.
constexpr std::size_t kQueueBudget = 8 * 1024 * 1024;
// The writer lets lines gather this long before it writes them, unless a
// flush asks for them or this much is queued: one write and one flush for
// many lines, and a line reaches the file within a few milliseconds.
constexpr std::chrono::milliseconds kGatherFor{2};
constexpr std::size_t kGatherUpTo = 256 * 1024;
// A worker's batch buffers are kept for the next batch up to this size, and
// beyond it while a burst fills them.
constexpr std::size_t kKeptCapacity = 1024 * 1024;

// A line whose text is made on the writer worker: line `line` of its batch
// holds the head, the stamp and the rest come when it is made, from the
// recipe kept in the batch's `recipes`.
struct LaterLine {
    std::size_t line;
    std::chrono::system_clock::time_point when;
    std::string (*make)(std::string_view recipe);
    std::size_t recipeAt;
    std::size_t recipeSize;
};

// Lines one after the other, each followed by a line break: the form they
// are written in. ends[i] is the offset just past line i's break. Lines made
// later are listed in `later`, in line order, until the writer makes them.
struct LineBatch {
    std::string text;
    std::vector<std::size_t> ends;
    std::vector<LaterLine> later;
    std::string recipes;
    std::uint64_t dropped = 0;  // lines dropped after these

    std::size_t size() const { return ends.size(); }
    std::size_t start(std::size_t i) const { return i == 0 ? 0 : ends[i - 1]; }
    // Line i without its break.
    std::string line(std::size_t i) const { return text.substr(start(i), ends[i] - start(i) - 1); }
    void append(std::string_view head, std::string_view tail) {
        text.append(head.data(), head.size()).append(tail.data(), tail.size()).push_back('\n');
        ends.push_back(text.size());
    }
    void clear() {
        text.clear();
        ends.clear();
        later.clear();
        recipes.clear();
        dropped = 0;
    }
    // Called with the batch's lines still in it. Buffers grown past
    // kKeptCapacity by a burst go back to the allocator once the burst is
    // over: after kQuietBatches batches in a row that fill less than a
    // quarter of them. Meanwhile they serve batch after batch, which then
    // neither grow nor touch fresh pages.
    void trim() {
        const bool quiet = isQuiet(text) && isQuiet(ends) && isQuiet(later) && isQuiet(recipes);
        quietBatches = quiet ? quietBatches + 1 : 0;
        if (quietBatches < kQuietBatches) return;
        quietBatches = 0;
        release(text);
        release(ends);
        release(later);
        release(recipes);
    }

private:
    static constexpr unsigned kQuietBatches = 8;

    template <class Buffer>
    static bool isLarge(const Buffer& buffer) {
        return buffer.capacity() * sizeof(buffer[0]) > kKeptCapacity;
    }
    // Small, or large and mostly unused by this batch.
    template <class Buffer>
    static bool isQuiet(const Buffer& buffer) {
        return !isLarge(buffer) || buffer.size() < buffer.capacity() / 4;
    }
    template <class Buffer>
    static void release(Buffer& buffer) {
        if (isLarge(buffer)) Buffer().swap(buffer);
    }

    // Batches in a row that left the large buffers mostly unused; travels
    // with the buffers when batches are swapped.
    unsigned quietBatches = 0;
};

// A bounded list of lines for one worker, taken whole. Guarded by a mutex
// it is given: the writer's queue shares the logger's own, so a caller takes
// one lock per line.
class LineQueue {
public:
    explicit LineQueue(std::mutex& mutex) : mMutex(mutex) {}

    // With the mutex held. Queues head + tail as one line, or counts it
    // dropped. True when no worker task is coming for the queue yet: the
    // caller posts one, which calls take().
    bool add(std::string_view head, std::string_view tail) {
        addLocked(head, tail);
        return taskIsDue();
    }

    // With the mutex held. Queues a line made later: its head and a copy of
    // its recipe, counted as its text.
    bool addLater(std::string_view head, std::chrono::system_clock::time_point when,
                  const TQCoreLog::LaterText& text, std::size_t recipeSize) {
        const std::size_t bytes = head.size() + recipeSize + sizeof(LaterLine) + 1;
        if (mQueued.dropped > 0 || !chargeFits(bytes, 1)) {
            ++mQueued.dropped;
        } else {
            mQueued.append(head, {});
            const std::size_t at = mQueued.recipes.size();
            mQueued.recipes.reserve(at + recipeSize);
            for (std::size_t i = 0; i < text.parts; ++i) mQueued.recipes.append(text.recipe[i]);
            mQueued.later.push_back(LaterLine{mQueued.size() - 1, when, text.make, at, recipeSize});
            charged(bytes, 1);
        }
        return taskIsDue();
    }

    // With the mutex held. Every line of `batch`, in order; none is made
    // later.
    bool addAll(const LineBatch& batch) {
        if (mQueued.dropped == 0 && chargeFits(batch.text.size(), batch.size())) {
            const std::size_t base = mQueued.text.size();
            mQueued.text += batch.text;
            for (std::size_t end : batch.ends) mQueued.ends.push_back(base + end);
            mCharged += charge(batch.text.size(), batch.size());
        } else {
            for (std::size_t i = 0; i < batch.size(); ++i) {
                const std::size_t start = batch.start(i);
                addLocked(std::string_view(batch.text).substr(start, batch.ends[i] - start - 1), {});
            }
        }
        return taskIsDue();
    }

    // Swaps what is queued into `batch` (its old buffers serve the queue
    // next). With `gather`, first waits until kGatherUpTo is queued, hurry()
    // is called or kGatherFor passes.
    void take(LineBatch& batch, bool gather) {
        batch.clear();
        std::unique_lock<std::mutex> lock(mMutex);
        if (gather) mReady.wait_for(lock, kGatherFor, [&] { return mHurry || mCharged >= kGatherUpTo; });
        std::swap(batch, mQueued);
        mCharged = 0;
        mTaskPosted = false;
        mHurry = false;
    }

    // With the mutex held. Ends a gathering wait now: somebody waits for
    // what is queued.
    void hurry() {
        mHurry = true;
        mReady.notify_all();
    }

private:
    static std::size_t charge(std::size_t bytes, std::size_t lines) {
        return bytes + lines * sizeof(std::size_t);
    }
    bool chargeFits(std::size_t bytes, std::size_t lines) const {
        return mQueued.ends.empty() || mCharged + charge(bytes, lines) <= kQueueBudget;
    }

    // A line longer than the whole budget still goes into an empty queue:
    // its caller held it anyway, and it is not lost for being long.
    void addLocked(std::string_view head, std::string_view tail) {
        const std::size_t bytes = head.size() + tail.size() + 1;
        if (mQueued.dropped > 0 || !chargeFits(bytes, 1)) {
            ++mQueued.dropped;
            return;
        }
        mQueued.append(head, tail);
        charged(bytes, 1);
    }

    void charged(std::size_t bytes, std::size_t lines) {
        const std::size_t before = mCharged;
        mCharged += charge(bytes, lines);
        // Woken once when a batch is worth writing, not for every line.
        if (before < kGatherUpTo && mCharged >= kGatherUpTo) mReady.notify_all();
    }

    bool taskIsDue() {
        if (mTaskPosted) return false;
        mTaskPosted = true;
        return true;
    }

    std::mutex& mMutex;
    std::condition_variable mReady;
    LineBatch mQueued;
    std::size_t mCharged = 0;
    bool mTaskPosted = false;
    bool mHurry = false;
};

// "[year/month/day hour:minute:second:ms]: " for `when` (by default the
// logger's clock now). Returns the stamp's length in `out`.
std::size_t writeStamp(char (&out)[96], std::chrono::system_clock::time_point when = TQCoreLog::now()) {
    const platform::LocalTime t = platform::toLocalTime(when);
    const int n = std::snprintf(out, sizeof out, "[%d/%d/%d %d:%d:%d:%d]: ", t.year, t.month, t.day, t.hour,
                                t.minute, t.second, t.millisecond);
    return n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof out - 1);
}

// Adds the line telling how many lines were dropped after the batch's.
void addDroppedLine(LineBatch& batch, const char* where) {
    if (batch.dropped == 0) return;
    char stamp[96];
    const std::size_t length = writeStamp(stamp);
    batch.append(std::string_view(stamp, length),
                 "TQCoreLog: " + std::to_string(batch.dropped) + " lines dropped " + where);
}

}  // namespace

// One running logger: its file, its two workers and its callbacks.
class TQCoreLog::Core {
public:
    // `lineMutex` is TQCoreLog::mCoreMutex, held by every post* call.
    explicit Core(std::mutex& lineMutex)
        : mBaseName(LOG_FILE_BASE_NAME),
          mLineMutex(lineMutex),
          mToWrite(lineMutex),
          mToDeliver(mDeliverMutex),
          mWriterQueue(TQTaskQueue::create(1, kWriterQueueName)),
          mCallbackQueue(TQTaskQueue::create(1, kCallbackQueueName)) {
        std::fputs("TQCoreLog::TQCoreLog()\n", stdout);
        std::fflush(stdout);
    }
    ~Core() { stop(); }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // The post* members are called with TQCoreLog::mCoreMutex held, which
    // keeps lines, path changes and barriers in the order they were posted:
    // a line is either taken by a batch task already queued or running, or
    // its own add posts one, ahead of anything posted after it.
    void postLine(std::string_view head, std::string_view tail) {
        if (mToWrite.add(head, tail)) mWriterQueue->addTask([this] { writeBatch(); });
    }
    // A line made later: made on the writer, in its turn, like the lines
    // around it.
    void postLater(std::string_view head, std::chrono::system_clock::time_point when, const LaterText& text,
                   std::size_t recipeSize) {
        if (mToWrite.addLater(head, when, text, recipeSize)) mWriterQueue->addTask([this] { writeBatch(); });
    }
    void postSetLogPath(const std::string& directory) {
        mToWrite.hurry();
        mWriterQueue->addTask([this, directory] { switchLogPath(directory); });
    }
    // `done` is set once everything posted before has been written and
    // delivered: the writer worker runs in order, then hands on to the
    // callback worker, which also runs in order.
    void postBarrier(std::shared_ptr<std::promise<void>> done) {
        mToWrite.hurry();
        mWriterQueue->addTask([this, done] { mCallbackQueue->addTask([done] { done->set_value(); }); });
    }

    // Called once the logger is taken out, so nothing new gets posted:
    // writes and delivers what is queued, then stops.
    void shutdown() {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> delivered = done->get_future();
        {
            std::lock_guard<std::mutex> lock(mLineMutex);
            postBarrier(done);
        }
        delivered.wait();
        stop();
    }

    std::string getLogPath() {
        std::lock_guard<std::mutex> lock(mPathMutex);
        return mLogPath;
    }

    void addCallback(TQLogCallbackInterface* callback) { mCallbacks.insert(callback); }
    // The set's lock waits for a delivery in progress.
    int removeCallback(TQLogCallbackInterface* callback) {
        return static_cast<int>(mCallbacks.erase(callback));
    }

private:
    std::string currentFilePath() { return getLogPath() + "/" + mBaseName + ".log"; }

    // The writer stops first, so nothing reaches the callback worker after
    // it; the callback worker stops before the callbacks set goes away.
    void stop() {
        mWriterQueue.reset();
        mCallbackQueue.reset();
        mFile.close();
    }

    bool hasCallbacks() {
        std::lock_guard<std::recursive_mutex> lock(mCallbacks.getMutex());
        return mCallbacks.size() != 0;
    }

    // On the writer worker.
    void openFile(const std::string& path) {
        mFile.close();
        mFile.clear();
        mFile.open(path, std::ios::out | std::ios::app | std::ios::binary);
    }

    // Opens `path` and counts what it already holds toward rotation.
    void openCountingExisting(const std::string& path) {
        openFile(path);
        mBytesWritten = mFile.is_open() ? std::max<std::int64_t>(0, platform::fileSize(path)) : 0;
    }

    void switchLogPath(const std::string& directory) {
        {
            std::lock_guard<std::mutex> lock(mPathMutex);
            mLogPath = directory;
        }
        openCountingExisting(currentFilePath());
    }

    // Writes what the callers queued, then hands it on to the callbacks.
    void writeBatch() {
        mToWrite.take(mWriting, true);
        if (mWriting.later.empty()) {
            addDroppedLine(mWriting, "before the log file");
            writeAndHandOn(mWriting);
        } else {
            makeAndWrite(mWriting);
        }
        for (LineBatch* done : {&mWriting, &mMaking}) {
            done->trim();
            done->clear();
        }
    }

    void writeAndHandOn(const LineBatch& lines) {
        writeLines(lines);
        if (!hasCallbacks()) return;
        bool due = false;
        {
            std::lock_guard<std::mutex> lock(mDeliverMutex);
            due = mToDeliver.addAll(lines);
        }
        if (due) mCallbackQueue->addTask([this] { deliverBatch(); });
    }

    // Writes and hands on a batch that holds lines made later, each made
    // where it stands (stamp, head, made text) into mMaking. A made text may
    // be many times its recipe, so the made lines go out whenever kGatherUpTo
    // of them are ready: the worker holds no more than that (and one line)
    // whatever the batch made. The batch's own buffers, which the callers
    // filled, go back to the queue as they are. A line whose making throws
    // is counted as dropped.
    void makeAndWrite(const LineBatch& batch) {
        LineBatch& made = mMaking;
        made.clear();
        std::uint64_t failed = 0;
        std::size_t next = 0;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (made.text.size() >= kGatherUpTo) {
                writeAndHandOn(made);
                made.clear();
            }
            const std::string_view line =
                std::string_view(batch.text).substr(batch.start(i), batch.ends[i] - batch.start(i) - 1);
            if (next == batch.later.size() || batch.later[next].line != i) {
                made.append(line, {});
                continue;
            }
            const LaterLine& later = batch.later[next++];
            std::string text;
            try {
                text = later.make(std::string_view(batch.recipes).substr(later.recipeAt, later.recipeSize));
            } catch (...) {
                ++failed;
                continue;
            }
            char stamp[96];
            const std::size_t length = writeStamp(stamp, later.when);
            made.text.append(stamp, length);
            made.append(line, text);
        }
        made.dropped = batch.dropped + failed;
        addDroppedLine(made, "before the log file");
        writeAndHandOn(made);
    }

    // The file is checked once a batch and flushed once a batch; rotation
    // still happens after the line that reaches the threshold.
    void writeLines(const LineBatch& batch) {
        const std::string path = currentFilePath();
        // Reopened whenever the stream is unusable, not only when the file
        // went missing: a file that exists while the stream is closed would
        // otherwise swallow every line. A deleted file comes back empty.
        if (!mFile.is_open() || !mFile.good() || !fileExists(path)) openCountingExisting(path);
        // Rotation counts line text, not the line breaks.
        const auto lineBytes = static_cast<std::int64_t>(batch.text.size() - batch.size());
        std::size_t written = 0;
        if (mBytesWritten + lineBytes < kRotateAt) {
            mBytesWritten += lineBytes;
        } else {
            for (std::size_t i = 0; i < batch.size(); ++i) {
                mBytesWritten += static_cast<std::int64_t>(batch.ends[i] - batch.start(i) - 1);
                if (mBytesWritten < kRotateAt) continue;
                writeText(batch.text, written, batch.ends[i]);
                written = batch.ends[i];
                rotateLogFile();
            }
        }
        writeText(batch.text, written, batch.text.size());
        if (mFile.is_open()) mFile.flush();
    }

    // Text written while the file cannot be opened is lost; the callbacks
    // still get it.
    void writeText(const std::string& text, std::size_t from, std::size_t to) {
        if (mFile.is_open() && to > from)
            mFile.write(text.data() + from, static_cast<std::streamsize>(to - from));
    }

    // On the callback worker. The callbacks' lock is taken for each line, so
    // a removal waits for one delivery, not for a whole batch.
    void deliverBatch() {
        mToDeliver.take(mDelivering, false);
        addDroppedLine(mDelivering, "before the log callbacks");
        for (std::size_t i = 0; i < mDelivering.size(); ++i) {
            const std::string line = mDelivering.line(i);
            std::lock_guard<std::recursive_mutex> lock(mCallbacks.getMutex());
            try {
                for (TQLogCallbackInterface* callback : mCallbacks.getContainer()) callback->onLogCallback(line);
            } catch (const std::exception& e) {
                // What a throwing task on this worker would report; the
                // line's other callbacks are skipped, the next line goes on.
                TQTaskQueue::writeErrorToStderr(kCallbackQueueName, e.what());
            } catch (...) {
                TQTaskQueue::writeErrorToStderr(kCallbackQueueName, "unknown exception");
            }
        }
        mDelivering.trim();
    }

    void rotateLogFile() {
        mFile.close();
        const std::string directory = getLogPath();
        const std::string current = currentFilePath();
        const std::string stem = rotatedStem(mBaseName, TQCoreLog::now());
        // Never onto an existing name: a taken one moves on to the next
        // suffix; any other failure leaves the text in the current file.
        for (int suffix = nextSuffix(listRotatedFiles(directory, mBaseName), stem); suffix <= kLastSuffix;
             ++suffix) {
            const std::string target = directory + "/" + rotatedName(stem, suffix);
            if (platform::renameNoReplace(current, target) || !fileExists(target)) break;
        }
        std::vector<std::string> rotated = listRotatedFiles(directory, mBaseName);
        for (std::size_t i = 0; i + kKeptRotatedFiles < rotated.size(); ++i)
            removePath(directory + "/" + rotated[i]);
        // Counting restarts even when the rename failed, so a file that
        // cannot be moved aside is not retried on every line.
        openFile(current);
        mBytesWritten = 0;
    }

    const std::string mBaseName;
    // TQCoreLog::mCoreMutex, which guards mToWrite too.
    std::mutex& mLineMutex;
    // Declared first, destroyed last: no delivery can outlive it.
    TQSet<TQLogCallbackInterface*> mCallbacks;
    std::mutex mPathMutex;
    std::string mLogPath = ".";
    std::mutex mDeliverMutex;
    LineQueue mToWrite;
    LineQueue mToDeliver;
    // Touched only on the writer worker (and by stop() once it has ended).
    std::ofstream mFile;
    std::int64_t mBytesWritten = 0;
    LineBatch mWriting;
    LineBatch mMaking;
    // Touched only on the callback worker.
    LineBatch mDelivering;
    std::shared_ptr<TQTaskQueue> mWriterQueue;
    std::shared_ptr<TQTaskQueue> mCallbackQueue;
};

// TQLogStream

namespace {

// The text of one line, written into directly by its stream.
class LineTextBuffer : public std::streambuf {
public:
    std::string text;

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) text.push_back(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        text.append(s, static_cast<std::size_t>(n));
        return n;
    }
};

class LineText : public std::ostream {
public:
    LineText() : std::ostream(nullptr) {
        rdbuf(&mBuffer);
        imbue(std::locale::classic());
    }
    std::string_view text() const { return mBuffer.text; }
    // Ready for the next line: empty, default flags, good state.
    void reset() {
        if (mBuffer.text.capacity() > kKeptLineCapacity)
            std::string().swap(mBuffer.text);
        else
            mBuffer.text.clear();
        clear();
        flags(std::ios_base::skipws | std::ios_base::dec);
        precision(6);
        width(0);
        fill(' ');
    }

private:
    static constexpr std::size_t kKeptLineCapacity = 64 * 1024;
    LineTextBuffer mBuffer;
};

// Each thread keeps one line text for its next line. Set once the thread's
// spare is destroyed at its exit: a line logged later gets a text of its own.
thread_local bool tSpareGone = false;
struct SpareText {
    ~SpareText() { tSpareGone = true; }
    std::unique_ptr<LineText> text;
};
thread_local SpareText tSpare;

LineText* borrowLineText() {
    if (!tSpareGone && tSpare.text) return tSpare.text.release();
    return new LineText;
}

void returnLineText(LineText* text) {
    std::unique_ptr<LineText> owned(text);
    if (tSpareGone || tSpare.text) return;
    owned->reset();
    tSpare.text = std::move(owned);
}

}  // namespace

TQLogStream::TQLogStream(bool enabled) {
    if (enabled) mText = borrowLineText();
}

TQLogStream::~TQLogStream() { finish(); }

TQLogStream::TQLogStream(TQLogStream&& other) noexcept : mText(other.mText) {
    other.mText = nullptr;
}

TQLogStream& TQLogStream::operator=(TQLogStream&& other) noexcept {
    if (this != &other) {
        finish();
        mText = other.mText;
        other.mText = nullptr;
    }
    return *this;
}

void TQLogStream::finish() {
    if (!mText) return;
    auto* text = static_cast<LineText*>(mText);
    mText = nullptr;
    try {
        char stamp[96];
        const std::size_t length = writeStamp(stamp);
        TQCoreLog::shared().logLine(std::string_view(stamp, length), text->text());
    } catch (...) {
        // Out of memory while finishing: the line is lost, the caller goes on.
    }
    returnLineText(text);
}

// TQCoreLog

TQCoreLog& TQCoreLog::shared() {
    // Never destroyed: pointers handed out stay valid for the whole process.
    static TQCoreLog* const instance = new TQCoreLog;
    return *instance;
}

TQCoreLog* TQCoreLog::getInstance() {
    TQCoreLog& self = shared();
    if (self.mRunning.load(std::memory_order_acquire)) return &self;
    std::lock_guard<std::mutex> lock(self.mCoreMutex);
    if (!self.mCore) {
        self.mCore = std::make_shared<Core>(self.mCoreMutex);
        // A task that throws on any other queue is logged. The logger's own
        // workers keep the stderr line: logging their failure could feed it.
        TQTaskQueue::setErrorReporter([](const std::string& worker, const std::string& what) {
            if (worker == kWriterQueueName || worker == kCallbackQueueName)
                TQTaskQueue::writeErrorToStderr(worker, what);
            else
                shared().error() << TQTaskQueue::errorText(worker, what);
        });
        self.mRunning.store(true, std::memory_order_release);
    }
    return &self;
}

void TQCoreLog::releaseInstance() {
    TQCoreLog& self = shared();
    std::shared_ptr<Core> core;
    {
        std::lock_guard<std::mutex> lock(self.mCoreMutex);
        core.swap(self.mCore);
        if (!core) return;
        self.mRunning.store(false, std::memory_order_release);
        self.mLogLevel.store(0);
        self.mConsoleEnabled.store(false);
        TQTaskQueue::setErrorReporter(nullptr);
    }
    // Outside the lock: a callback that logs while the queues drain must
    // not wait for us.
    core->shutdown();
}

std::shared_ptr<TQCoreLog::Core> TQCoreLog::current() {
    std::lock_guard<std::mutex> lock(mCoreMutex);
    return mCore;
}

bool TQCoreLog::enabled(Severity severity) const {
    const int level = mLogLevel.load(std::memory_order_relaxed);
    switch (severity) {
    case Severity::Debug:
        return level == 0;
    case Severity::Info:
        return level == 0 || level == 1;
    default:
        return true;
    }
}

TQLogStream TQCoreLog::debug() { return TQLogStream(enabled(Severity::Debug)); }

TQLogStream TQCoreLog::info() { return TQLogStream(enabled(Severity::Info)); }

TQLogStream TQCoreLog::warn() { return TQLogStream(true); }

TQLogStream TQCoreLog::error() { return TQLogStream(true); }

void TQCoreLog::log(std::string line) {
    logLine({}, line);
}

void TQCoreLog::logLine(std::string_view stamp, std::string_view text) {
    std::string echo;
    if (mConsoleEnabled.load(std::memory_order_relaxed)) {
        echo.reserve(stamp.size() + text.size() + 1);
        echo.append(stamp.data(), stamp.size()).append(text.data(), text.size()).push_back('\n');
    }
    {
        std::lock_guard<std::mutex> lock(mCoreMutex);
        if (!mCore) return;
        mCore->postLine(stamp, text);
    }
    // Outside the lock: a slow or blocked standard output must not hold up
    // the other callers. One write per line, so lines do not interleave.
    if (!echo.empty()) {
        std::fwrite(echo.data(), 1, echo.size(), stdout);
        std::fflush(stdout);
    }
}

void TQCoreLog::logLater(Severity severity, std::string_view head, const LaterText& text) {
    if (!text.make || !enabled(severity) || !mRunning.load(std::memory_order_acquire)) return;
    std::size_t recipeSize = 0;
    for (std::size_t i = 0; i < text.parts; ++i) recipeSize += text.recipe[i].size();
    if (mConsoleEnabled.load(std::memory_order_relaxed) || recipeSize > kMaxKeptRecipe) {
        std::string recipe;
        recipe.reserve(recipeSize);
        for (std::size_t i = 0; i < text.parts; ++i) recipe.append(text.recipe[i]);
        std::string line(head);
        try {
            line += text.make(recipe);
        } catch (...) {
            return;
        }
        char stamp[96];
        const std::size_t length = writeStamp(stamp);
        logLine(std::string_view(stamp, length), line);
        return;
    }
    const std::chrono::system_clock::time_point when = now();
    std::lock_guard<std::mutex> lock(mCoreMutex);
    if (mCore) mCore->postLater(head, when, text, recipeSize);
}

void TQCoreLog::setLogLevel(int level) { mLogLevel.store(level); }

int TQCoreLog::getLogLevel() const { return mLogLevel.load(); }

void TQCoreLog::setEnableConsoleLog(bool enabled) { mConsoleEnabled.store(enabled); }

void TQCoreLog::setLogPath(const std::string& directory) {
    std::lock_guard<std::mutex> lock(mCoreMutex);
    if (mCore) mCore->postSetLogPath(directory);
}

std::string TQCoreLog::getLogPath() {
    const std::shared_ptr<Core> core = current();
    return core ? core->getLogPath() : ".";
}

void TQCoreLog::addLogCallback(TQLogCallbackInterface* callback) {
    if (!callback) return;  // would end the callback worker at the next line
    if (const std::shared_ptr<Core> core = current()) core->addCallback(callback);
}

int TQCoreLog::removeLogCallback(TQLogCallbackInterface* callback) {
    const std::shared_ptr<Core> core = current();
    return core ? core->removeCallback(callback) : 0;
}

std::string TQCoreLog::compressLogFiles(const std::string& fileName) {
    const std::string directory = getLogPath();
    const std::string output = directory + "/" + fileName;
    TQFileCompressor compressor;
    compressor.open(output);
    for (const auto& name : listLogFiles(directory, LOG_FILE_BASE_NAME)) compressor.addFile(directory + "/" + name);
    compressor.close();
    return output;
}

bool TQCoreLog::flush(std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> delivered = done->get_future();
    {
        std::lock_guard<std::mutex> lock(mCoreMutex);
        if (!mCore) return false;
        mCore->postBarrier(done);
    }
    return delivered.wait_for(limit) == std::future_status::ready;
}

void TQCoreLog::setNowFunction(NowFunction now) { gNow.store(now); }

std::chrono::system_clock::time_point TQCoreLog::now() {
    const NowFunction now = gNow.load();
    return now ? now() : std::chrono::system_clock::now();
}

}  // namespace quorlin
