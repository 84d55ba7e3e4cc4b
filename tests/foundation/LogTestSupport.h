#ifndef QUORLIN_TEST_LOGTESTSUPPORT_H
#define QUORLIN_TEST_LOGTESTSUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "TQLogCallbackInterface.h"
#include "fixtures/Files.h"
#include "fixtures/TempDir.h"
#include "fixtures/Wait.h"
#include "foundation/TQCoreLog.h"
#include "platform/Files.h"

// What the logger tests share: a settable clock, a recording callback, and
// a fixture that runs a logger into a temporary directory and releases it.
namespace quorlin::test {

// Sorted names in a directory.
inline std::vector<std::string> directoryNames(const std::string& path) {
    std::vector<platform::DirectoryEntry> entries;
    platform::listDirectory(path, entries);
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
}

// A local calendar time as a clock reading.
inline std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour, int minute,
                                                       int second, int millisecond) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(millisecond);
}

// The clock the logger reads in these tests.
class TestClock {
public:
    static void set(std::chrono::system_clock::time_point when) { reading().store(when.time_since_epoch().count()); }
    static void advance(std::chrono::milliseconds by) {
        reading().fetch_add(std::chrono::duration_cast<std::chrono::system_clock::duration>(by).count());
    }
    static std::chrono::system_clock::time_point now() {
        return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(reading().load()));
    }

private:
    static std::atomic<std::chrono::system_clock::rep>& reading() {
        static std::atomic<std::chrono::system_clock::rep> value{0};
        return value;
    }
};

class LineRecorder : public TQLogCallbackInterface {
public:
    void onLogCallback(const std::string& line) override { lines.push(line); }
    Recorder<std::string> lines;
};

// The stamp of every line logged at the fixture's clock reading.
inline const std::string kStamp = "[2016/3/5 9:7:3:45]: ";
inline const std::string kRotatedAtStamp = "quorlin_2016-03-05_09-07-03";

// A running logger writing into dir at 2016-03-05 09:07:03.045 local time,
// with `callback` registered; released after each test.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestClock::set(localTime(2016, 3, 5, 9, 7, 3, 45));
        TQCoreLog::setNowFunction(&TestClock::now);
        logger = TQCoreLog::getInstance();
        logger->setLogPath(dir.path());
        logger->addLogCallback(&callback);
    }
    void TearDown() override {
        TQCoreLog::releaseInstance();
        TQCoreLog::setNowFunction(nullptr);
    }

    // Everything logged so far is in the file and with the callbacks.
    void flush() { ASSERT_TRUE(logger->flush(kWaitLimit)); }
    std::string currentFile() const { return readFile(dir.file("quorlin.log")); }

    TempDir dir;
    LineRecorder callback;
    TQCoreLog* logger = nullptr;
};

}  // namespace quorlin::test

#endif
