#include "foundation/TQCoreLog.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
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

}  // namespace

// One running logger: its file, its two workers and its callbacks.
class TQCoreLog::Core {
public:
    Core()
        : mBaseName(LOG_FILE_BASE_NAME),
          mWriterQueue(TQTaskQueue::create(1, kWriterQueueName)),
          mCallbackQueue(TQTaskQueue::create(1, kCallbackQueueName)) {
        std::fputs("TQCoreLog::TQCoreLog()\n", stdout);
        std::fflush(stdout);
    }
    ~Core() { stop(); }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // The post* members are called with TQCoreLog::mCoreMutex held.
    void postLine(std::string line) {
        mWriterQueue->addTask([this, line = std::move(line)] { writeLine(line); });
    }
    void postSetLogPath(const std::string& directory) {
        mWriterQueue->addTask([this, directory] { switchLogPath(directory); });
    }
    // `done` is set once everything posted before has been written and
    // delivered: the writer worker runs in order, then hands on to the
    // callback worker, which also runs in order.
    void postBarrier(std::shared_ptr<std::promise<void>> done) {
        mWriterQueue->addTask([this, done] { mCallbackQueue->addTask([done] { done->set_value(); }); });
    }

    // Called once the logger is taken out, so nothing new gets posted:
    // writes and delivers what is queued, then stops.
    void shutdown() {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> delivered = done->get_future();
        postBarrier(done);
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

    void writeLine(const std::string& line) {
        mCallbackQueue->addTask([this, line] { notifyLogCallbacks(line); });
        const std::string path = currentFilePath();
        // Reopened whenever the stream is unusable, not only when the file
        // went missing: a file that exists while the stream is closed would
        // otherwise swallow every line. A deleted file comes back empty.
        if (!mFile.is_open() || !mFile.good() || !fileExists(path)) openCountingExisting(path);
        if (!mFile.is_open()) return;
        mFile.write(line.data(), static_cast<std::streamsize>(line.size()));
        mFile.put('\n');
        mFile.flush();
        mBytesWritten += static_cast<std::int64_t>(line.size());
        if (mBytesWritten >= kRotateAt) rotateLogFile();
    }

    void notifyLogCallbacks(const std::string& line) {
        std::lock_guard<std::recursive_mutex> lock(mCallbacks.getMutex());
        for (TQLogCallbackInterface* callback : mCallbacks.getContainer()) callback->onLogCallback(line);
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
    // Declared first, destroyed last: no delivery can outlive it.
    TQSet<TQLogCallbackInterface*> mCallbacks;
    std::mutex mPathMutex;
    std::string mLogPath = ".";
    // Touched only on the writer worker (and by stop() once it has ended).
    std::ofstream mFile;
    std::int64_t mBytesWritten = 0;
    std::shared_ptr<TQTaskQueue> mWriterQueue;
    std::shared_ptr<TQTaskQueue> mCallbackQueue;
};

// TQLogStream

TQLogStream::TQLogStream(bool enabled) {
    if (enabled) mBuffer = std::make_unique<std::ostringstream>();
}

TQLogStream::~TQLogStream() { finish(); }

TQLogStream& TQLogStream::operator=(TQLogStream&& other) noexcept {
    if (this != &other) {
        finish();
        mBuffer = std::move(other.mBuffer);
    }
    return *this;
}

void TQLogStream::finish() {
    if (!mBuffer) return;
    try {
        const platform::LocalTime t = platform::toLocalTime(TQCoreLog::now());
        char stamp[96];
        std::snprintf(stamp, sizeof stamp, "[%d/%d/%d %d:%d:%d:%d]: ", t.year, t.month, t.day, t.hour,
                      t.minute, t.second, t.millisecond);
        std::string line = stamp;
        line += mBuffer->str();
        mBuffer.reset();
        TQCoreLog::shared().log(std::move(line));
    } catch (...) {
        // Out of memory while finishing: the line is lost, the caller goes on.
    }
    mBuffer.reset();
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
        self.mCore = std::make_shared<Core>();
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

TQLogStream TQCoreLog::debug() { return TQLogStream(mLogLevel.load(std::memory_order_relaxed) == 0); }

TQLogStream TQCoreLog::info() {
    const int level = mLogLevel.load(std::memory_order_relaxed);
    return TQLogStream(level == 0 || level == 1);
}

TQLogStream TQCoreLog::warn() { return TQLogStream(true); }

TQLogStream TQCoreLog::error() { return TQLogStream(true); }

void TQCoreLog::log(std::string line) {
    std::lock_guard<std::mutex> lock(mCoreMutex);
    if (!mCore) return;
    if (mConsoleEnabled.load(std::memory_order_relaxed)) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    mCore->postLine(std::move(line));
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
