// The protocol's log sink: filters by level and area, one delivery per text.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/LoopbackSyncServer.h"
#include "fixtures/ProtocolRecorders.h"
#include "protocol/LogSink.h"
#include "protocol/LogText.h"

using namespace quorlin::protocol;
using quorlin::test::RecordingLogHandler;

namespace {

// The arguments of one registerLogHandler call: the lowest level the handler takes, and the
// bitmask of areas it takes.
struct Registration {
    int level;
    int areas;
};

// Each case makes its registrations in order on a single handler, optionally removes that handler,
// and then lists which of the four texts logged in the loop should arrive.
struct FilterCase {
    const char* name;
    std::vector<Registration> registrations; // all for the same handler, in order
    bool removeAfter;
    // Entries have the form level/area text, as produced by tagged(). For example, a warning in
    // the client area shows as "1/1 w".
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
    // Every case gets a fresh sink and handler, so no registration carries over from one case to
    // the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogSink sink;
        RecordingLogHandler log;
        // Registering the same handler again replaces its filter. In the re-registration case, the
        // second call raises the level to LOG_ERROR, so only "e" arrives.
        for (const auto& r : c.registrations) sink.registerLogHandler(r.level, r.areas, &log);
        if (c.removeAfter) sink.removeLogHandler(&log);
        // The four texts differ in level and area. A handler set to LOG_DEBUG in the connection
        // area takes "e" and "c" but not the two client texts.
        sink.dbg(LOG_AREA_CLIENT, "d");
        sink.warn(LOG_AREA_CLIENT, "w");
        sink.err(LOG_AREA_CONNECTION, "e");
        sink.log(LOG_WARNING, LOG_AREA_CONNECTION, "c");
        EXPECT_EQ(log.tagged(), c.expected);
    }
}

// Records texts made when read as they arrive, without making them.
class KeepingLogHandler : public RecordingLogHandler {
public:
    // Records only the level, the area and the recipe size. Because it never asks for the made
    // text, its inherited lines stay empty, which is checked further down.
    void handleLogText(int level, int area, const LogText& text) override {
        kept.push_back(std::to_string(level) + "/" + std::to_string(area) + " " + std::to_string(text.recipeSize()));
    }
    std::vector<std::string> kept;
};

// A text made when read goes through the same filters, to the same
// handlers, as a text; only a handler that reads it makes it (by default
// handleLog gets it made), and with no handler taking it nobody does. Past
// a few handlers, the sink looks them up under its lock: same deliveries.
TEST(LogSink, TextsMadeWhenReadReachTheHandlersThatTakeThem) {
    const std::string frame = quorlin::test::loginReply();
    // The first four bytes of the frame are dropped before the dump is built, and the dump is then
    // framed with a RECV header and a trailing newline.
    const LogText text = LogText::frameDump(std::string_view(frame).substr(4), {}).framed("RECV:\n", "\n");
    // This is exactly the text a plain handler receives once it is made.
    const std::string made = "RECV:\n{ verison : MSYNC_V1, command : PROVISION, payload : { status : { error_code : 0 } } }\n";
    const std::string size = std::to_string(text.recipeSize());
    struct Case {
        const char* name;
        std::vector<Registration> plain;   // handlers that take the made text
        std::vector<Registration> keeping; // handlers that keep it unmade
        int level;
        int area;
    };
    const std::vector<Case> cases = {
        {"both kinds take it", {{LOG_WARNING, LOG_AREA_CLIENT}}, {{LOG_DEBUG, 0xFFFFFF}}, LOG_WARNING, LOG_AREA_CLIENT},
        {"level filters it out", {{LOG_ERROR, 0xFFFFFF}}, {{LOG_ERROR, 0xFFFFFF}}, LOG_WARNING, LOG_AREA_CLIENT},
        {"area filters it out", {{LOG_DEBUG, LOG_AREA_CONNECTION}}, {{LOG_DEBUG, LOG_AREA_CONNECTION}}, LOG_WARNING,
         LOG_AREA_CLIENT},
        {"more handlers than are looked up without the lock",
         {{LOG_DEBUG, 0xFFFFFF}, {LOG_WARNING, LOG_AREA_CLIENT}, {LOG_ERROR, 0xFFFFFF}},
         {{LOG_DEBUG, 0xFFFFFF}, {LOG_DEBUG, LOG_AREA_CONNECTION}, {LOG_WARNING, 0xFFFFFF}},
         LOG_WARNING,
         LOG_AREA_CLIENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogSink sink;
        // The vectors are sized before any registration, so the handler addresses given to the
        // sink stay valid.
        std::vector<RecordingLogHandler> plain(c.plain.size());
        std::vector<KeepingLogHandler> keeping(c.keeping.size());
        for (size_t i = 0; i < plain.size(); ++i) sink.registerLogHandler(c.plain[i].level, c.plain[i].areas, &plain[i]);
        for (size_t i = 0; i < keeping.size(); ++i)
            sink.registerLogHandler(c.keeping[i].level, c.keeping[i].areas, &keeping[i]);
        // wants is asked before logging, and its answer must match whether any registered filter
        // actually took the text.
        const bool wanted = sink.wants(c.level, c.area);
        sink.log(c.level, c.area, text);
        const std::string tag = std::to_string(c.level) + "/" + std::to_string(c.area) + " ";
        bool anyTook = false;
        for (size_t i = 0; i < plain.size(); ++i) {
            // A handler takes a text when its level is at most the text's level and the area masks
            // overlap. For example, a handler set to LOG_ERROR does not take a LOG_WARNING text.
            const bool takes = c.plain[i].level <= c.level && (c.plain[i].areas & c.area) != 0;
            anyTook = anyTook || takes;
            EXPECT_EQ(plain[i].tagged(), takes ? std::vector<std::string>{tag + made} : std::vector<std::string>{})
                << "plain " << i;
        }
        for (size_t i = 0; i < keeping.size(); ++i) {
            const bool takes = c.keeping[i].level <= c.level && (c.keeping[i].areas & c.area) != 0;
            anyTook = anyTook || takes;
            EXPECT_EQ(keeping[i].kept, takes ? std::vector<std::string>{tag + size} : std::vector<std::string>{})
                << "keeping " << i;
            EXPECT_EQ(keeping[i].lines.size(), 0u) << "made by a handler that keeps it";
        }
        EXPECT_EQ(wanted, anyTook);
    }
}

TEST(LogSink, TextsArriveUnchangedAtEveryMatchingHandler) {
    LogSink sink;
    RecordingLogHandler a, b, stranger;
    sink.registerLogHandler(LOG_DEBUG, 0xFFFFFF, &a);
    sink.registerLogHandler(LOG_WARNING, LOG_AREA_CLIENT, &b);
    // Registering a null handler and removing a handler that was never registered must leave the
    // real deliveries unchanged.
    sink.registerLogHandler(LOG_DEBUG, 0xFFFFFF, nullptr);
    sink.removeLogHandler(&stranger);
    const std::string text = "SEND:\n{ verison : MSYNC_V1 }\n";
    sink.warn(LOG_AREA_CLIENT, text);
    EXPECT_EQ(a.tagged(), std::vector<std::string>{"1/1 " + text});
    // b filters on warnings in the client area and still receives the same text, byte for byte.
    EXPECT_EQ(b.tagged(), a.tagged());
    EXPECT_EQ(stranger.lines.size(), 0u);
}

} // namespace
