#ifndef QUORLIN_FOUNDATION_TQCOLLECTOR_H
#define QUORLIN_FOUNDATION_TQCOLLECTOR_H

#include <chrono>
#include <string>

namespace quorlin {

// Measures how long an operation takes, on the monotonic clock so that a
// change of the wall clock cannot distort it. A plain value: a copy made
// after start() measures from that same start.
struct TQStopwatch {
    std::chrono::steady_clock::time_point startTime{};
    std::chrono::steady_clock::time_point stopTime{};

    void start() { startTime = std::chrono::steady_clock::now(); }
    void stop() { stopTime = std::chrono::steady_clock::now(); }
    // stopTime - startTime in whole milliseconds, truncated toward zero.
    long long timeSpent() const;
};

// Writes each measurement as one log line with a fixed tag in brackets, so
// uploaded logs can be searched for it. The chat and IM login lines go to
// the error stream (always written), the others to the debug stream.
class TQCollector {
public:
    // "%2d:%2d:%3d" of minutes (at most 59), seconds and milliseconds. A
    // negative time shows as zeros; one past 2^31 - 1 ms as that limit.
    static std::string timeSpent(const TQStopwatch& stopwatch);

    static void collectChatLoginTime(TQStopwatch stopwatch);
    static void collectImLoginTime(TQStopwatch stopwatch);
    static void collectRetrieveTokenTime(TQStopwatch stopwatch);
    static void collectRetrieveGroupsTime(TQStopwatch stopwatch, int count);
    static void collectRetrieveContactsTime(TQStopwatch stopwatch, int count);
    static void collectLoadAllConversationsTime(TQStopwatch stopwatch, int conversations, int messages);
    static void collectLoadAllLocalGroupsTime(TQStopwatch stopwatch, int count);
    static void collectDownloadFileTime(TQStopwatch stopwatch, long size, const std::string& file);
    static void collectUploadFileTime(TQStopwatch stopwatch, long size, const std::string& file);
    static void collectSyncGroupsTime(TQStopwatch stopwatch, const std::string& groupId);
};

}  // namespace quorlin

#endif
