#include "protocol/LogSink.h"

#include <vector>

namespace quorlin::protocol {

void LogSink::registerLogHandler(int level, int areas, LogHandler* handler) {
    if (!handler) return;
    std::lock_guard<std::mutex> lock(mMutex);
    mHandlers[handler] = LogInfo{level, areas};
}

void LogSink::removeLogHandler(LogHandler* handler) {
    std::lock_guard<std::mutex> lock(mMutex);
    mHandlers.erase(handler);
}

bool LogSink::wants(int level, int area) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& [handler, info] : mHandlers)
        if (info.level <= level && (info.areas & area) != 0) return true;
    return false;
}

void LogSink::log(int level, int area, const std::string& text) {
    std::vector<LogHandler*> targets;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& [handler, info] : mHandlers)
            if (info.level <= level && (info.areas & area) != 0) targets.push_back(handler);
    }
    for (LogHandler* handler : targets) handler->handleLog(level, area, text);
}

} // namespace quorlin::protocol
