// The frame parser: chunks in, one handler round per frame out.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/LoopbackSyncServer.h"
#include "fixtures/PrefixCompressor.h"
#include "fixtures/ProtocolRecorders.h"
#include "fixtures/SyncSession.h"
#include "msync.pb.h"
#include "protocol/Handlers.h"
#include "Hex.h"
#include "protocol/LogSink.h"
#include "protocol/LogText.h"
#include "protocol/MSync.h"
#include "protocol/Parser.h"
#include "protocol/SyncNodes.h"

using namespace quorlin::protocol;
namespace pb = quorlin::pb;
namespace test = quorlin::test;
using quorlin::test::unhex;

namespace {

// Frames are built with the generated classes, not with the code under test.
// An envelope around payload bytes as they are; compression names the
// algorithm they claim to be compressed with (0: none).
pb::MSync envelope(pb::MSync_Command command, const std::string& payload, uint32_t compression = 0) {
    pb::MSync m;
    m.set_verison(pb::MSync::MSYNC_V1);
    m.set_command(command);
    m.set_payload(payload);
    if (compression) m.set_compress_algorimth(compression);
    return m;
}

std::string syncFrame(uint64_t metaId, uint32_t compression = 0) {
    pb::CommSyncDL body;
    body.set_meta_id(metaId);
    if (compression == 0) return test::frame(pb::MSync::SYNC, body);
    const std::string payload = test::PrefixCompressor::compressed(body.SerializeAsString());
    return test::frame(envelope(pb::MSync::SYNC, payload, compression));
}

// Records one event per frame; "!" marks a command call that no debug text
// preceded.
class RecordingHandler : public CommandHandler {
public:
    Parser* resetOnSync = nullptr;
    // Fed to feedTarget from inside the first sync call.
    Parser* feedTarget = nullptr;
    std::string feedOnSync;
    std::vector<std::string> events;
    std::vector<std::string> debugTexts;
    int lastMetas = -1;

    void handleSync(SyncDL& sync) override {
        record("sync " + std::to_string(sync.metaId()));
        lastMetas = sync.metasSize();
        if (resetOnSync) resetOnSync->reset();
        if (feedTarget && !feedOnSync.empty()) {
            const std::string data = std::move(feedOnSync);
            feedOnSync.clear();
            feedTarget->feed(data, nullptr);
        }
    }
    void handleUnread(UnreadDL& unread) override { record("unread " + std::to_string(unread.unreadSize())); }
    void handleNotice(Notice& notice) override { record("notice " + notice.queue().toString()); }
    void handleProvision(Provision& reply) override {
        record("provision " + std::to_string(reply.status() ? reply.status()->errorCode() : -1));
    }
    void handleParseError() override { events.push_back(mDebugPending ? "!error" : "error"); }
    void handleDebugText(const std::string& text) override {
        debugTexts.push_back(text);
        mDebugPending = true;
    }

private:
    void record(const std::string& event) {
        events.push_back(mDebugPending ? event : "!" + event);
        mDebugPending = false;
    }
    bool mDebugPending = false;
};

std::vector<std::string> bytewise(const std::string& data) {
    std::vector<std::string> chunks;
    for (char c : data) chunks.emplace_back(1, c);
    return chunks;
}

struct ChunkCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> expected;
    std::vector<size_t> countAfterChunk; // empty: not checked
    bool resetInHandler = false;
    bool withDecompressor = false;
    std::string feedInHandler{}; // fed from inside the first sync call
};

TEST(Parser, Chunkings) {
    const std::string one = syncFrame(1), two = syncFrame(2), three = syncFrame(3);
    const pb::JID queue = *JID("N", "K", "D", "").pb();
    const std::string unread = test::unreadReply({{queue, 1}});
    const std::string oversized = unhex("01 00 00 01");
    const std::vector<ChunkCase> cases = {
        {"one frame over three chunks", {one.substr(0, 3), one.substr(3, 4), one.substr(7)}, {"sync 1"}, {0, 0, 1}},
        {"two frames and the start of a third",
         {one + two + three.substr(0, 5), three.substr(5)},
         {"sync 1", "sync 2", "sync 3"},
         {2, 3}},
        {"every command, byte by byte",
         bytewise(one + unread + test::notice(queue) + test::loginReply()),
         {"sync 1", "unread 1", "notice K_N@D", "provision 0"},
         {}},
        {"zero-length frame is refused, the next one parsed", {unhex("00 00 00 00") + two}, {"error", "sync 2"}, {}},
        {"envelope that does not parse", {unhex("00 00 00 03 0A 05 01") + two}, {"error", "sync 2"}, {}},
        {"compressed frame is refused, the next one parsed", {syncFrame(1, 1) + two}, {"error", "sync 2"}, {}},
        {"compressed frame with a decompressor", {syncFrame(7, 1)}, {"sync 7"}, {}, false, true},
        {"compressed frame the decompressor rejects", {test::frame(envelope(pb::MSync::SYNC, "raw", 1))}, {"error"}, {}, false, true},
        {"oversized length drops the buffer",
         {oversized + one, two},
         {"error", "sync 2"},
         {1, 2}},
        {"oversized length split over chunks", {oversized.substr(0, 2), oversized.substr(2) + one}, {"error"}, {0, 1}},
        {"length at the cap waits", {unhex("01 00 00 00") + one}, {}, {0}},
        {"reset from inside a handler",
         {one + two + three.substr(0, 5), unread},
         {"sync 1", "unread 1"},
         {1, 2},
         true},
        // What a handler feeds follows what was fed before it.
        {"fed again from inside a handler",
         {one + two + three.substr(0, 5)},
         {"sync 1", "sync 2", "sync 3", "unread 1"},
         {4},
         false,
         false,
         three.substr(5) + unread},
        {"fed again while a frame is completed from the next chunk",
         {one.substr(0, 5), one.substr(5) + two + three.substr(0, 5), unread},
         {"sync 1", "sync 2", "sync 3", "unread 1"},
         {0, 3, 4},
         false,
         false,
         three.substr(5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHandler handler;
        Parser parser(&handler, nullptr);
        if (c.resetInHandler) handler.resetOnSync = &parser;
        handler.feedTarget = &parser;
        handler.feedOnSync = c.feedInHandler;
        test::PrefixCompressor decompressor;
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            parser.feed(c.chunks[i], c.withDecompressor ? &decompressor : nullptr);
            if (!c.countAfterChunk.empty()) {
                EXPECT_EQ(handler.events.size(), c.countAfterChunk[i]) << "chunk " << i;
            }
        }
        EXPECT_EQ(handler.events, c.expected);
    }
}

TEST(Parser, DebugTextIsTheEnvelopeWithTheBodyDump) {
    RecordingHandler handler;
    Parser parser(&handler, nullptr);
    parser.feed(syncFrame(42) + unhex("00 00 00 00") + test::loginReply(), nullptr);
    EXPECT_EQ(handler.debugTexts,
              (std::vector<std::string>{"{ verison : MSYNC_V1, command : SYNC, payload : { meta_id : 42 } }",
                                        "{ verison : MSYNC_V1, command : PROVISION, payload : { status : { error_code : 0 } } }"}));
}

// A frame's dump as its trace shows it: whole up to the cap; past it, its
// start and how many bytes were left out.
TEST(Parser, DumpOfALargeFrameIsItsStartAndHowMuchWasLeftOut) {
    const size_t cap = BaseNode::kMaxTraceText;
    // A page of n chat items, each a text of length bytes of fill.
    const auto page = [](size_t n, size_t length, char fill) {
        pb::CommSyncDL body;
        for (size_t i = 0; i < n; ++i) {
            pb::MessageBody message;
            message.set_chattype(pb::MessageBody::CHAT);
            pb::MessageBody_Content* content = message.add_contents();
            content->set_contenttype(pb::MessageBody_Content::TEXT);
            content->set_text(std::string(length, fill));
            pb::Meta* meta = body.add_metas();
            meta->set_id(i + 1);
            meta->set_ns(pb::Meta::CHAT);
            meta->set_payload(message.SerializeAsString());
        }
        body.set_is_last(true);
        return test::frame(pb::MSync::SYNC, body);
    };
    // The whole dump, as built outside a trace.
    const auto whole = [](const std::string& frame) {
        MSync envelope(frame.substr(4));
        SyncDL body(envelope.payload());
        return envelope.toString(body.toString());
    };
    std::vector<std::pair<std::string, std::string>> frames;
    // Cuts at every place from within the text through the closing marks of
    // every node around it, the text's own node cut first near the end.
    const size_t around = whole(page(1, 0, 'a')).size();
    for (size_t length = cap - around - 2; length <= cap + 2; ++length)
        frames.emplace_back("a text of " + std::to_string(length), page(1, length, 'a'));
    frames.emplace_back("many items", page(3000, 40, 'b'));
    frames.emplace_back("a long text, escaped", page(1, size_t{1} << 20, '\x01'));
    for (const auto& [what, frame] : frames) {
        SCOPED_TRACE(what);
        RecordingHandler handler;
        Parser parser(&handler, nullptr);
        parser.feed(frame, nullptr);
        ASSERT_EQ(handler.debugTexts.size(), 1u);
        const std::string& text = handler.debugTexts[0];
        const std::string full = whole(frame);
        const std::string expected = full.size() <= cap ? full
                                                        : full.substr(0, cap) + " ... (" +
                                                              std::to_string(full.size() - cap) +
                                                              " more bytes left out)";
        EXPECT_TRUE(text == expected) << "dump of " << full.size() << " shown in " << text.size() << ", ending "
                                      << text.substr(text.size() - std::min<size_t>(text.size(), 60));
    }
}

// A received frame's dump as the receiving thread used to build it: the
// envelope around its body's dump, the body decoded from the payload or from
// what the decompressor made of it, held to the trace's cap.
std::string dumpBuiltAtOnce(const std::string& frame, PayloadCompressor* decompressor) {
    MSync envelope(frame.substr(4));
    std::string decompressed;
    if (envelope.compressAlgorithm() != 0 && !decompressor->decompress(envelope.payload(), decompressed))
        return "not decompressed";
    const std::string& bytes = envelope.compressAlgorithm() != 0 ? decompressed : envelope.payload();
    const auto dump = [&envelope](auto& body) {
        return BaseNode::traceText([&] { return envelope.toString(body.toString()); });
    };
    switch (envelope.command()) {
    case pb::MSync::SYNC: {
        SyncDL body(bytes);
        return dump(body);
    }
    case pb::MSync::UNREAD: {
        UnreadDL body(bytes);
        return dump(body);
    }
    case pb::MSync::NOTICE: {
        Notice body(bytes);
        return dump(body);
    }
    case pb::MSync::PROVISION: {
        Provision body(bytes);
        return dump(body);
    }
    default:
        return "no command";
    }
}

// Keeps every frame's trace the way a log handler that writes its lines
// later does: a copy of its recipe, made into the text once the parser has
// moved on. It also makes the text during the call.
class TraceKeepingHandler : public RecordingHandler {
public:
    void handleFrameTrace(const LogText& dump) override {
        madeInCall.push_back(dump.text());
        const LogText framed = dump.framed("RECV:\n", "\n");
        std::string recipe;
        for (const std::string_view part : framed.recipe()) recipe.append(part);
        EXPECT_EQ(recipe.size(), framed.recipeSize());
        recipes.push_back(recipe);
    }
    std::vector<std::string> madeInCall;
    std::vector<std::string> recipes;
};

// Made on the receiving thread or later from a kept recipe, a frame's trace
// is byte for byte the dump the receiving thread used to build: escaped,
// secrets masked, held to the cap, for every command, compressed or not,
// whether the frame was read where its chunk held it or from the parser's
// buffer.
TEST(Parser, TracesMadeFromTheFramesBytesAreTheDumpsBuiltAtOnce) {
    const auto page = [](const std::vector<pb::Meta>& metas) {
        return test::syncPage(test::wireJid("alice"), metas, 7, false);
    };
    pb::MessageBody attachment;
    attachment.set_chattype(pb::MessageBody::CHAT);
    pb::MessageBody_Content* image = attachment.add_contents();
    image->set_contenttype(pb::MessageBody_Content::IMAGE);
    image->set_remotepath("http://files/chat/1");
    image->set_secretkey("attachment-secret");
    image->set_thumbnailsecretkey("thumbnail-secret");
    pb::MSync withCredential = envelope(pb::MSync::SYNC, pb::CommSyncDL().SerializeAsString());
    withCredential.set_auth("$t$envelope-secret");
    *withCredential.mutable_guid() = test::wireJid("alice", test::kChatDomain, "mobile");
    pb::Provision provision;
    provision.set_encrypt_key("provision-secret");
    provision.mutable_status()->set_error_code(pb::Status::OK);
    pb::Meta undecodable;
    undecodable.set_id(9);
    undecodable.set_ns(pb::Meta::CHAT);
    undecodable.set_payload(unhex("0A 05 01"));
    std::vector<pb::Meta> many;
    for (int i = 0; i < 2000; ++i) many.push_back(test::chatMeta("item " + std::to_string(i)));
    const pb::JID queue = test::wireJid("alice");
    const std::vector<std::pair<std::string, std::string>> frames = {
        {"a text with controls, UTF-8 and a credential", page({test::chatMeta("a\tb\nc \xC3\xA9 $t$text-token")})},
        {"an attachment's secret keys", page({test::wireMeta(pb::Meta::CHAT, attachment)})},
        {"an envelope's credential", test::frame(withCredential)},
        {"a login reply's key", test::frame(pb::MSync::PROVISION, provision)},
        {"an item that does not decode", page({undecodable})},
        {"unread", test::unreadReply({{queue, 3}})},
        {"notice", test::notice(queue)},
        {"compressed", syncFrame(11, 1)},
        {"a page over the cap", page(many)},
        {"a text over the cap, escaped", page({test::chatMeta(std::string(size_t{1} << 17, '\x01'))})},
    };
    std::string stream;
    std::vector<std::string> expected;
    test::PrefixCompressor decompressor;
    for (const auto& [what, frame] : frames) {
        stream += frame;
        expected.push_back(dumpBuiltAtOnce(frame, &decompressor));
    }
    ASSERT_GT(expected[8].size(), BaseNode::kMaxTraceText);
    ASSERT_NE(expected[8].find(" more bytes left out)"), std::string::npos);
    ASSERT_NE(expected[9].find(" more bytes left out)"), std::string::npos);

    const size_t chunkings[] = {stream.size(), 4093};
    for (const size_t chunk : chunkings) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk) + " bytes");
        TraceKeepingHandler handler;
        Parser parser(&handler, nullptr);
        for (size_t at = 0; at < stream.size(); at += chunk) parser.feed(stream.substr(at, chunk), &decompressor);
        ASSERT_EQ(handler.recipes.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(frames[i].first);
            EXPECT_TRUE(handler.madeInCall[i] == expected[i]) << handler.madeInCall[i].substr(0, 200);
            const std::string later = LogText::textOf(handler.recipes[i]);
            EXPECT_TRUE(later == "RECV:\n" + expected[i] + "\n") << later.substr(0, 200);
            for (const char* secret : {"attachment-secret", "thumbnail-secret", "envelope-secret", "provision-secret"})
                EXPECT_EQ(later.find(secret), std::string::npos) << secret;
        }
    }
}

TEST(Parser, IncompleteFrameIsTracedAtWarningLevel) {
    LogSink sink;
    test::RecordingLogHandler log;
    sink.registerLogHandler(LOG_DEBUG, 0xFFFFFF, &log);
    RecordingHandler handler;
    Parser parser(&handler, &sink);
    const std::string ten = unhex("00 00 00 0A 08 00 40 01 4A 04 18 01 18 02");

    parser.feed(ten.substr(0, 3), nullptr);
    EXPECT_EQ(log.lines.size(), 0u);
    EXPECT_FALSE(parser.isEnough());
    parser.feed(ten.substr(3, 1), nullptr);
    EXPECT_EQ(parser.readLength(), 10u);
    EXPECT_EQ(log.tagged(), std::vector<std::string>{"1/1 Parser::isEnough() current length: 4 expect lenght: 10"});
    parser.feed(ten.substr(4), nullptr);
    EXPECT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(handler.events, std::vector<std::string>{"unread 0"});
}

// A reply within the length cap may still list more entries than the client
// decodes. Entries are counted as protobuf reads them: a tag of up to five
// bytes keeps its low 32 bits, so A2 80 80 80 10 is field 4 (an item) and
// 92 80 80 80 10 field 2 (a queue); a truncated last entry is decoded too.
TEST(Parser, RepliesListingTooManyEntriesAreRefused) {
    const auto entries = [](size_t n, const std::string& entry) {
        std::string body;
        body.reserve(n * entry.size() + 16);
        for (size_t i = 0; i < n; ++i) body.append(entry);
        return body;
    };
    const size_t max = Parser::kMaxEntriesPerReply;
    // An item of 16 bytes (an unknown field inside): light enough that a full
    // page stays within the decoding budget, so only the count decides.
    const std::string item = unhex("22 0E 3A 0C") + std::string(12, 'x');
    const std::string emptyItem = unhex("22 00");
    struct Case {
        const char* name;
        pb::MSync_Command command;
        std::string body;
        std::string expected;
        int metas;
    } cases[] = {
        {"sync at the limit", pb::MSync::SYNC, entries(max, item), "sync 0", static_cast<int>(max)},
        {"sync over the limit", pb::MSync::SYNC, entries(max + 1, item), "error", -1},
        {"sync over the limit by a truncated entry", pb::MSync::SYNC, entries(max, item) + unhex("22 05 3A"),
         "error", -1},
        {"sync entries tagged in five bytes", pb::MSync::SYNC, entries(max + 1, unhex("A2 80 80 80 10 00")), "error",
         -1},
        // Other fields, and entries inside a group, do not count.
        {"sync with other fields", pb::MSync::SYNC, entries(max + 1, unhex("10 01")) + emptyItem, "sync 1", 1},
        {"sync entries in a group", pb::MSync::SYNC, "\x2B" + entries(max + 1, emptyItem) + "\x2C", "sync 0", 0},
        {"unread over the limit", pb::MSync::UNREAD, entries(max + 1, unhex("12 00")), "error", -1},
        {"unread entries tagged in five bytes", pb::MSync::UNREAD, entries(max + 1, unhex("92 80 80 80 10 00")),
         "error", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogSink sink;
        test::RecordingLogHandler log;
        sink.registerLogHandler(LOG_DEBUG, LOG_AREA_CLIENT, &log);
        RecordingHandler handler;
        Parser parser(&handler, &sink);
        parser.feed(test::frame(envelope(c.command, c.body)), nullptr);
        ASSERT_EQ(handler.events.size(), 1u);
        EXPECT_EQ(handler.events[0], c.expected);
        EXPECT_EQ(handler.lastMetas, c.metas);
        EXPECT_EQ(log.contains("entries", LOG_ERROR), c.expected == "error") << "refused for its count";
    }
}

TEST(Parser, WithoutHandlerFramesAreConsumed) {
    Parser parser(nullptr, nullptr);
    parser.feed(syncFrame(1) + unhex("00 00 00 00 01 00 00 01"), nullptr);
    EXPECT_FALSE(parser.isEnough());
    EXPECT_EQ(parser.readLength(), 0u) << "the oversized announcement dropped the buffer";
}

} // namespace

namespace {

TEST(Parser, DumpIsSkippedOnlyWhenTheSinkTakesNoClientWarnings) {
    struct Listener {
        int level;
        int areas;
    };
    struct Case {
        const char* name;
        std::vector<Listener> listeners;
        bool dumped;
    };
    const std::vector<Case> cases = {
        {"nobody listens", {}, false},
        {"errors only", {{LOG_ERROR, LOG_AREA_CLIENT}}, false},
        {"connection area only", {{LOG_DEBUG, LOG_AREA_CONNECTION}}, false},
        {"client warnings", {{LOG_WARNING, LOG_AREA_CLIENT}}, true},
        {"everything", {{LOG_DEBUG, 0xFFFFFF}}, true},
        {"one of two takes them", {{LOG_ERROR, 0xFFFFFF}, {LOG_DEBUG, LOG_AREA_CLIENT}}, true},
    };
    const std::vector<std::string> expectedTexts = {
        "{ verison : MSYNC_V1, command : SYNC, payload : { meta_id : 42 } }",
        "{ verison : MSYNC_V1, command : PROVISION, payload : { status : { error_code : 0 } } }"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogSink sink;
        std::vector<std::unique_ptr<test::RecordingLogHandler>> logs;
        for (const Listener& l : c.listeners) {
            logs.push_back(std::make_unique<test::RecordingLogHandler>());
            sink.registerLogHandler(l.level, l.areas, logs.back().get());
        }
        RecordingHandler handler;
        Parser parser(&handler, &sink);
        parser.feed(syncFrame(42) + test::loginReply(), nullptr);
        // The commands arrive either way; "!" marks one without a dump before it.
        EXPECT_EQ(handler.events, c.dumped ? (std::vector<std::string>{"sync 42", "provision 0"})
                                           : (std::vector<std::string>{"!sync 42", "!provision 0"}));
        EXPECT_EQ(handler.debugTexts, c.dumped ? expectedTexts : std::vector<std::string>{});
    }
}

} // namespace
