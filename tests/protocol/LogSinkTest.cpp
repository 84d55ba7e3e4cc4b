// The protocol's log sink: filters by level and area, one delivery per text.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/ProtocolRecorders.h"
#include "protocol/LogSink.h"

using namespace quorlin::protocol;
using quorlin::test::RecordingLogHandler;

namespace {

struct Registration {
    int level;
    int areas;
};

struct FilterCase {
    const char* name;
    std::vector<Registration> registrations; // all for the same handler, in order
    bool removeAfter;
    std::vector<std::string> expected; // of the texts logged below
};

TEST(LogSink, Filters) {
    const std::vector<FilterCase> cases = {
        {"level 1 drops debug", {{LOG_WARNING, 0xFFFFFF}}, false, {"1/1 w", "2/2 e", "1/2 c"}},
        {"connection area only", {{LOG_DEBUG, LOG_AREA_CONNECTION}}, false, {"2/2 e", "1/2 c"}},
        {"no area receives nothing", {{LOG_DEBUG, 0}}, false, {}},
        {"re-registration replaces the filter", {{LOG_DEBUG, 0xFFFFFF}, {LOG_ERROR, 0xFFFFFF}}, false, {"2/2 e"}},
        {"removal silences", {{LOG_DEBUG, 0xFFFFFF}}, true, {}},
        {"negative level gets all", {{-5, LOG_AREA_CLIENT}}, false, {"0/1 d", "1/1 w"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogSink sink;
        RecordingLogHandler log;
        for (const auto& r : c.registrations) sink.registerLogHandler(r.level, r.areas, &log);
        if (c.removeAfter) sink.removeLogHandler(&log);
        sink.dbg(LOG_AREA_CLIENT, "d");
        sink.warn(LOG_AREA_CLIENT, "w");
        sink.err(LOG_AREA_CONNECTION, "e");
        sink.log(LOG_WARNING, LOG_AREA_CONNECTION, "c");
        EXPECT_EQ(log.tagged(), c.expected);
    }
}

TEST(LogSink, TextsArriveUnchangedAtEveryMatchingHandler) {
    LogSink sink;
    RecordingLogHandler a, b, stranger;
    sink.registerLogHandler(LOG_DEBUG, 0xFFFFFF, &a);
    sink.registerLogHandler(LOG_WARNING, LOG_AREA_CLIENT, &b);
    sink.registerLogHandler(LOG_DEBUG, 0xFFFFFF, nullptr);
    sink.removeLogHandler(&stranger);
    const std::string text = "SEND:\n{ verison : MSYNC_V1 }\n";
    sink.warn(LOG_AREA_CLIENT, text);
    EXPECT_EQ(a.tagged(), std::vector<std::string>{"1/1 " + text});
    EXPECT_EQ(b.tagged(), a.tagged());
    EXPECT_EQ(stranger.lines.size(), 0u);
}

} // namespace
