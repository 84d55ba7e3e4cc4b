/*
 * Keeps a map from handler to filter under a mutex. After each change it republishes two lock-free
 * summaries: a per-level mask of wanted areas for wants, and a sequence-guarded copy of up to four
 * entries for deliver. Logging threads pick matching handlers from that copy without locking and
 * retry while a writer rewrites it; when the map holds more than four, they scan it under the
 * lock. Handlers are called only after every lock is released.
 */
#include "protocol/LogSink.h"

#include <thread>
#include <vector>

namespace quorlin::protocol {

void LogSink::registerLogHandler(int level, int areas, LogHandler* handler) {
    if (!handler) return;
    std::lock_guard<std::mutex> lock(mMutex);
    // Registering a handler again replaces its filter, so the map never holds it twice.
    mHandlers[handler] = LogInfo{level, areas};
    publishLocked();
}

void LogSink::removeLogHandler(LogHandler* handler) {
    std::lock_guard<std::mutex> lock(mMutex);
    mHandlers.erase(handler);
    publishLocked();
}

void LogSink::publishLocked() {
    updateWantedLocked();
    // Each entry is stored with release: a reader that sees any of them also
    // sees the odd count stored before, and reads again.
    const unsigned sequence = mSequence.load(std::memory_order_relaxed);
    // The odd value marks the copy as being rewritten; writers are serialised by mMutex, so a
    // relaxed read of the current value is enough.
    mSequence.store(sequence + 1, std::memory_order_relaxed);
    unsigned count = 0;
    for (const auto& [handler, info] : mHandlers) {
        if (count == kPublished) break;
        mPublished[count].handler.store(handler, std::memory_order_release);
        mPublished[count].level.store(info.level, std::memory_order_release);
        mPublished[count].areas.store(info.areas, std::memory_order_release);
        ++count;
    }
    // With five handlers the count becomes kTooMany even though four entries were written, which
    // sends every reader to the locked path.
    mPublishedCount.store(mHandlers.size() > kPublished ? kTooMany : count, std::memory_order_release);
    mSequence.store(sequence + 2, std::memory_order_release);
}

void LogSink::updateWantedLocked() {
    for (int level = LOG_DEBUG; level <= LOG_ERROR; ++level) {
        int areas = 0;
        for (const auto& [handler, info] : mHandlers)
            if (info.level <= level) areas |= info.areas;
        mWanted[level].store(areas, std::memory_order_release);
    }
}

bool LogSink::wants(int level, int area) {
    if (level >= LOG_DEBUG && level <= LOG_ERROR)
        return (mWanted[level].load(std::memory_order_acquire) & area) != 0;
    // Levels outside the three have no mask slot, so they are checked against the map under the
    // lock.
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& [handler, info] : mHandlers)
        if (info.level <= level && (info.areas & area) != 0) return true;
    return false;
}

template <class Deliver>
void LogSink::deliver(int level, int area, Deliver call) {
    // The handlers are picked first and called afterwards, outside every
    // lock: from the published copy while it holds them all, else from the
    // map under the lock.
    LogHandler* targets[kPublished];
    std::size_t count = 0;
    for (;;) {
        const unsigned sequence = mSequence.load(std::memory_order_acquire);
        // An odd sequence means a writer is mid-update, so the reader yields and waits for it to
        // finish.
        if (sequence & 1) {
            std::this_thread::yield();
            continue;
        }
        // Acquire loads: the count read last cannot be read before them.
        const unsigned published = mPublishedCount.load(std::memory_order_acquire);
        if (published == kTooMany) break;
        count = 0;
        for (unsigned i = 0; i < published && i < kPublished; ++i) {
            LogHandler* handler = mPublished[i].handler.load(std::memory_order_acquire);
            if (mPublished[i].level.load(std::memory_order_acquire) <= level &&
                (mPublished[i].areas.load(std::memory_order_acquire) & area) != 0)
                targets[count++] = handler;
        }
        // If the sequence moved, the targets may mix old and new entries, so they are gathered
        // again.
        if (mSequence.load(std::memory_order_relaxed) != sequence) continue;
        for (std::size_t i = 0; i < count; ++i) call(*targets[i]);
        return;
    }
    std::vector<LogHandler*> all;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& [handler, info] : mHandlers)
            if (info.level <= level && (info.areas & area) != 0) all.push_back(handler);
    }
    for (LogHandler* handler : all) call(*handler);
}

void LogSink::log(int level, int area, const std::string& text) {
    deliver(level, area, [&](LogHandler& handler) { handler.handleLog(level, area, text); });
}

void LogSink::log(int level, int area, const LogText& text) {
    deliver(level, area, [&](LogHandler& handler) { handler.handleLogText(level, area, text); });
}

} // namespace quorlin::protocol
