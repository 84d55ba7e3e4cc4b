/*
 * Tests TQCollector's timing reports: the text form of a stopwatch's elapsed time, how a copied
 * stopwatch keeps its start, and the tagged line each collect function logs at each log level.
 * lasting builds a stopwatch with a chosen duration without waiting. The parameterized test runs
 * every reporter through the logger fixture, flushes, and compares the captured lines.
 */
#include "foundation/TQCollector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "LogTestSupport.h"

namespace quorlin::test {
namespace {

using Lines = std::vector<std::string>;

// Sets only stopTime relative to startTime, so the duration is exact and does not depend on the
// clock.
TQStopwatch lasting(std::chrono::milliseconds spent) {
    TQStopwatch stopwatch;
    stopwatch.stopTime = stopwatch.startTime + spent;
    return stopwatch;
}

// The text gives minutes, seconds and milliseconds in widths 2, 2 and 3, so 61005 ms shows as " 1:
// 1:  5". Negative time shows as zero. 75 minutes plus 1234 ms shows "59: 1:234": only the minutes
// are capped, and the seconds and milliseconds keep their own values.
TEST(Collector, TimeTextIsClampedToItsPrintableForm) {
    using std::chrono::milliseconds;
    using std::chrono::minutes;
    struct Case {
        milliseconds spent;
        std::string text;
    } cases[] = {
        {milliseconds(0), " 0: 0:  0"},
        {milliseconds(1234), " 0: 1:234"},
        {milliseconds(61005), " 1: 1:  5"},
        {minutes(75), "59: 0:  0"},
        {minutes(75) + milliseconds(1234), "59: 1:234"},
        {milliseconds(-5), " 0: 0:  0"},
        {milliseconds(5000000000LL), "59:23:647"},  // past 2^31 - 1 ms: shown as that limit
    };
    for (const auto& c : cases) EXPECT_EQ(TQCollector::timeSpent(lasting(c.spent)), c.text) << c.spent.count();
}

// A copy taken after start keeps the original start time, so stopping the copy after a 20 ms sleep
// must measure at least 20 ms.
TEST(Collector, StopwatchMeasuresFromItsFirstStartOnTheMonotonicClock) {
    TQStopwatch started;
    started.start();
    TQStopwatch copy = started;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the time being measured
    copy.stop();
    EXPECT_EQ(copy.startTime, started.startTime);
    EXPECT_GE(copy.timeSpent(), 20);
}

struct Reporter {
    std::function<void(TQStopwatch)> report;
    std::string line;
};

// Each entry pairs a collect call with the line it must log for 1234 ms. The two login reporters
// must stay first, because the level test keeps only indices below 2 at levels above 0.
const std::vector<Reporter>& reporters() {
    static const std::vector<Reporter> all = {
        {TQCollector::collectChatLoginTime, "[chat login time] 0: 1:234"},
        {TQCollector::collectImLoginTime, "[im login time] 0: 1:234"},
        {TQCollector::collectRetrieveTokenTime, "[retrieve token time] 0: 1:234"},
        {[](TQStopwatch s) { TQCollector::collectRetrieveGroupsTime(s, 12); },
         "[retrieve groups from server time] time spent on loading groups size :12 with time spent :  0: 1:234"},
        {[](TQStopwatch s) { TQCollector::collectRetrieveContactsTime(s, 3); },
         "[retrieve contacts from server time] time spent on loading contacts size :3 with time spent :  0: 1:234"},
        {[](TQStopwatch s) { TQCollector::collectLoadAllConversationsTime(s, 4, 56); },
         "[load all conversations time] time spent on loading all conversations : conversation size 4 messages "
         "count : 56 with time spent :  0: 1:234"},
        {[](TQStopwatch s) { TQCollector::collectLoadAllLocalGroupsTime(s, 7); },
         "[load all local groups] load all local group with size : 7 with time spent :  0: 1:234"},
        {[](TQStopwatch s) { TQCollector::collectDownloadFileTime(s, 2048L, "/d/a.jpg"); },
         "[download file time] download file : /d/a.jpg size : 2048 time spent :  0: 1:234"},
        {[](TQStopwatch s) { TQCollector::collectUploadFileTime(s, 99L, "b.amr"); },
         "[upload file time] upload file : b.amr size : 99 time spent :  0: 1:234"},
        {[](TQStopwatch s) { TQCollector::collectSyncGroupsTime(s, "g42"); },
         "[retrieve group detail] retrieve group details from server with group id : g42 timeSpent :  0: 1:234"},
    };
    return all;
}

// Runs the same test at log levels 0, 1 and 2 through the logger fixture's callback.
class CollectorLines : public LoggerTest, public ::testing::WithParamInterface<int> {};

TEST_P(CollectorLines, ReportersWriteTheirTaggedLinesAtTheirLevel) {
    logger->setLogLevel(GetParam());
    for (const auto& reporter : reporters()) reporter.report(lasting(std::chrono::milliseconds(1234)));
    // Lines are compared only after flush, and each expected line carries the fixture's kStamp
    // prefix.
    flush();
    Lines expected;
    for (std::size_t i = 0; i < reporters().size(); ++i) {
        // Only the two login times are written above level 0.
        if (GetParam() == 0 || i < 2) expected.push_back(kStamp + reporters()[i].line);
    }
    EXPECT_EQ(callback.lines.snapshot(), expected);
}

INSTANTIATE_TEST_SUITE_P(Levels, CollectorLines, ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace quorlin::test
