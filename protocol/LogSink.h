#ifndef QUORLIN_PROTOCOL_LOGSINK_H
#define QUORLIN_PROTOCOL_LOGSINK_H

#include <map>
#include <mutex>
#include <string>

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
    // caller skip building a text nobody takes.
    bool wants(int level, int area);

    void log(int level, int area, const std::string& text);
    void dbg(int area, const std::string& text) { log(LOG_DEBUG, area, text); }
    void warn(int area, const std::string& text) { log(LOG_WARNING, area, text); }
    void err(int area, const std::string& text) { log(LOG_ERROR, area, text); }

private:
    // Guards the map only; handlers are called without it, so a handler may
    // log, register or remove without deadlocking.
    std::mutex mMutex;
    std::map<LogHandler*, LogInfo> mHandlers;
};

} // namespace quorlin::protocol

#endif
