/*
 * Turns stopwatch measurements into tagged log lines. TQStopwatch::timeSpent takes stopTime minus
 * startTime in milliseconds, so both start() and stop() should have been called first.
 * TQCollector::timeSpent formats that span as minutes, seconds and milliseconds. Each collect
 * method then writes one line made of the bracketed tag, any counts or file details, and the
 * formatted time.
 */
#include "foundation/TQCollector.h"

#include <climits>
#include <cstdio>

#include "foundation/TQConstants.h"
#include "foundation/TQCoreLog.h"

namespace quorlin {

namespace {

// A line of the stream, begun with its tag in brackets.
TQLogStream tagged(TQLogStream stream, const std::string& tag) {
    // The tag is put in brackets with no space after it, so the callers' own text supplies the
    // leading space.
    stream << "[" << tag << "]";
    return stream;
}

TQLogStream debugLine(const std::string& tag) { return tagged(TQCoreLog::getInstance()->debug(), tag); }

TQLogStream errorLine(const std::string& tag) { return tagged(TQCoreLog::getInstance()->error(), tag); }

}  // namespace

long long TQStopwatch::timeSpent() const {
    // duration_cast truncates toward zero, so a span of 1999 microseconds gives 1.
    return std::chrono::duration_cast<std::chrono::milliseconds>(stopTime - startTime).count();
}

std::string TQCollector::timeSpent(const TQStopwatch& stopwatch) {
    // Clamped to what the format can show: never negative, never wrapped.
    const long long spent = stopwatch.timeSpent();
    // For example, 125432 ms gives 2 minutes, 125 % 60 = 5 seconds and 432 ms, which prints as "
    // 2: 5:432".
    const int ms = spent < 0 ? 0 : spent > INT_MAX ? INT_MAX : static_cast<int>(spent);
    // Only the minutes are capped, the seconds still wrap: 3700000 ms prints as "59:40:  0".
    const int minutes = ms / 60000 > 59 ? 59 : ms / 60000;
    // After clamping, the widest text is "59:59:999", which is 9 characters plus the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%2d:%2d:%3d", minutes, (ms / 1000) % 60, ms % 1000);
    return text;
}

void TQCollector::collectChatLoginTime(TQStopwatch stopwatch) {
    // The error stream is written whatever the log level is, so login times always reach the log.
    errorLine(TAG_CHAT_LOGIN_TIME) << timeSpent(stopwatch);
}

void TQCollector::collectImLoginTime(TQStopwatch stopwatch) {
    errorLine(TAG_IM_LOGIN_TIME) << timeSpent(stopwatch);
}

void TQCollector::collectRetrieveTokenTime(TQStopwatch stopwatch) {
    // The debug stream is enabled only at log level 0, so at any other level this line is not
    // written.
    debugLine(TAG_RETRIEVE_TOKEN_TIME) << timeSpent(stopwatch);
}

void TQCollector::collectRetrieveGroupsTime(TQStopwatch stopwatch, int count) {
    debugLine(TAG_RETRIEVE_GROUPS_TIME) << " time spent on loading groups size :" << count
                                        << " with time spent : " << timeSpent(stopwatch);
}

void TQCollector::collectRetrieveContactsTime(TQStopwatch stopwatch, int count) {
    debugLine(TAG_RETRIEVE_CONTACTS_TIME) << " time spent on loading contacts size :" << count
                                          << " with time spent : " << timeSpent(stopwatch);
}

void TQCollector::collectLoadAllConversationsTime(TQStopwatch stopwatch, int conversations, int messages) {
    debugLine(TAG_LOAD_ALL_CONVERSATIONS_TIME)
        << " time spent on loading all conversations : conversation size " << conversations
        << " messages count : " << messages << " with time spent : " << timeSpent(stopwatch);
}

void TQCollector::collectLoadAllLocalGroupsTime(TQStopwatch stopwatch, int count) {
    debugLine(TAG_LOAD_ALL_LOCAL_GROUPS) << " load all local group with size : " << count
                                         << " with time spent : " << timeSpent(stopwatch);
}

void TQCollector::collectDownloadFileTime(TQStopwatch stopwatch, long size, const std::string& file) {
    debugLine(TAG_DOWNLOAD_FILE_TIME) << " download file : " << file << " size : " << size
                                      << " time spent : " << timeSpent(stopwatch);
}

void TQCollector::collectUploadFileTime(TQStopwatch stopwatch, long size, const std::string& file) {
    debugLine(TAG_UPLOAD_FILE_TIME) << " upload file : " << file << " size : " << size
                                    << " time spent : " << timeSpent(stopwatch);
}

void TQCollector::collectSyncGroupsTime(TQStopwatch stopwatch, const std::string& groupId) {
    debugLine(TAG_RETRIEVE_GROUP_DETAIL) << " retrieve group details from server with group id : " << groupId
                                         << " timeSpent : " << timeSpent(stopwatch);
}

}  // namespace quorlin
