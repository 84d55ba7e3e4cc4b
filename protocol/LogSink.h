#ifndef QUORLIN_PROTOCOL_LOGSINK_H
#define QUORLIN_PROTOCOL_LOGSINK_H

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "protocol/LogText.h"

namespace quorlin::protocol {

enum LogLevel {
    LOG_DEBUG = 0,
    LOG_WARNING = 1,
    LOG_ERROR = 2,
};

enum LogArea {
    LOG_AREA_CLIENT = 1,     // the client and the frame parser
    LOG_AREA_CONNECTION = 2, // the TCP connection
};

// Receives the protocol's texts. Called on whatever thread logs, possibly
// several at once.
class LogHandler {
public:
    virtual ~LogHandler() = default;
    virtual void handleLog(int level, int area, const std::string& text) = 0;
    // A text made when it is read (a frame's trace), valid for the call. A
    // handler that writes its lines later, or may drop them, keeps the
    // text's recipe and makes the text then; by default it is made now and
    // handed to handleLog.
    virtual void handleLogText(int level, int area, const LogText& text) { handleLog(level, area, text.text()); }
};

// Fans each protocol text out to the handlers whose filter matches. Handlers
// are not owned. Delivery is synchronous on the logging thread.
class LogSink {
public:
    struct LogInfo {
        int level; // lowest level delivered
        int areas; // bit mask of the areas delivered
    };

    LogSink() = default;
    virtual ~LogSink() = default;
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    // Sets (or replaces) the handler's filter; each text reaches it once.
    void registerLogHandler(int level, int areas, LogHandler* handler);
    // Unknown handlers are ignored. A delivery already under way on another
    // thread may still reach the handler once, so a handler is destroyed only
    // when no other thread can be logging through this sink.
    void removeLogHandler(LogHandler* handler);

    // Whether a text of this level and area would reach any handler; lets a
    // caller skip building a text nobody takes. For the three levels, one
    // atomic load.
    bool wants(int level, int area);

    void log(int level, int area, const std::string& text);
    void dbg(int area, const std::string& text) { log(LOG_DEBUG, area, text); }
    void warn(int area, const std::string& text) { log(LOG_WARNING, area, text); }
    void err(int area, const std::string& text) { log(LOG_ERROR, area, text); }
    // The same for a text made when it is read: each matching handler gets
    // it through handleLogText; with none, it is never made.
    void log(int level, int area, const LogText& text);
    void warn(int area, const LogText& text) { log(LOG_WARNING, area, text); }

private:
    // Handlers published for delivery without the lock (see mPublished).
    static constexpr unsigned kPublished = 4;
    static constexpr unsigned kTooMany = kPublished + 1;
    struct Published {
        std::atomic<LogHandler*> handler{nullptr};
        std::atomic<int> level{0};
        std::atomic<int> areas{0};
    };

    // After each change of the map, with mMutex held.
    void publishLocked();
    void updateWantedLocked();
    // Calls call(handler) for every handler that takes level and area.
    template <class Deliver>
    void deliver(int level, int area, Deliver call);

    // Guards the map only; handlers are called without it, so a handler may
    // log, register or remove without deadlocking.
    std::mutex mMutex;
    std::map<LogHandler*, LogInfo> mHandlers;
    // For each level, the areas some handler takes at that level; set under
    // mMutex whenever the map changes.
    std::atomic<int> mWanted[LOG_ERROR + 1] = {};
    // The map's first entries, in its order, for the logging threads to
    // read without taking the lock: mPublishedCount of them (kTooMany when
    // the map holds more; readers then take the lock). mSequence is odd
    // while they are rewritten; a reader that saw it change reads again.
    Published mPublished[kPublished];
    std::atomic<unsigned> mPublishedCount{0};
    std::atomic<unsigned> mSequence{0};
};

} // namespace quorlin::protocol

#endif
