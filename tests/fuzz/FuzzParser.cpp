// The frame parser over arbitrary bytes in arbitrary chunkings.
//
// Input: one option byte, a count byte n (low four bits), n chunk-size bytes,
// then the byte stream. The stream is fed once whole and once cut into chunks
// of the given sizes (0 = the rest), cycling. Without resets both runs must
// report the same frames with the same dumps, up to the first oversized
// length (which drops the buffer, so the chunked run may then go on).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "protocol/Handlers.h"
#include "protocol/LogSink.h"
#include "protocol/MSync.h"
#include "protocol/MessageNodes.h"
#include "protocol/Parser.h"
#include "protocol/SyncNodes.h"

using namespace quorlin::protocol;

namespace {

class CountingLog : public LogHandler {
public:
    size_t bytes = 0;
    void handleLog(int, int, const std::string& text) override { bytes += text.size(); }
};

// Records every call and reads what a client would read from the nodes.
// With resetAt > 0 it resets the parser at that call, as a disconnect from
// inside a callback would.
class RecordingHandler : public CommandHandler {
public:
    Parser* parser = nullptr;
    unsigned resetAt = 0;
    std::vector<std::string> events;

    void handleSync(SyncDL& sync) override {
        std::string event = "sync " + std::to_string(sync.metaId()) + " " + std::to_string(sync.metasSize());
        if (const Status* status = sync.status()) {
            event += " status " + std::to_string(status->errorCode());
            for (int i = -1; i <= status->redirectInfoSize(); ++i) event += status->redirectInfo(i).host;
        }
        for (int i = 0; i < sync.metasSize(); ++i) {
            Message message(sync.metas(i));
            if (MessageBody* body = message.body()) event += " " + std::to_string(body->contents().size());
        }
        record(event);
    }
    void handleUnread(UnreadDL& unread) override {
        std::string event = "unread " + std::to_string(unread.unreadSize());
        for (int i = 0; i < unread.unreadSize(); ++i) event += " " + MetaQueue(unread.unread(i)).queue().toString();
        record(event);
    }
    void handleNotice(Notice& notice) override { record("notice " + notice.queue().toString()); }
    void handleProvision(Provision& reply) override {
        record("provision " + std::to_string(reply.status() ? reply.status()->errorCode() : -2) + " " +
               std::to_string(reply.compressType()));
    }
    void handleParseError() override { record("error"); }
    void handleDebugText(const std::string& text) override { record("text " + text); }

private:
    void record(std::string event) {
        events.push_back(std::move(event));
        if (parser && events.size() == resetAt) parser->reset();
    }
};

// Whether walking the stream's length fields meets one above the cap.
bool announcesOversizedFrame(const std::string& stream) {
    size_t at = 0;
    while (stream.size() - at >= 4) {
        const uint32_t length = quorlin::test::frameLength(stream.data() + at);
        if (length > Parser::kMaxFrameLength) return true;
        if (stream.size() - at - 4 < length) return false;
        at += 4 + size_t{length};
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t options = data[0];
    const size_t sizeCount = data[1] & 0x0F;
    if (size < 2 + sizeCount) return 0;
    const std::vector<uint8_t> sizes(data + 2, data + 2 + sizeCount);
    const std::string stream(reinterpret_cast<const char*>(data + 2 + sizeCount), size - 2 - sizeCount);

    quorlin::test::PrefixCompressor decompressor;
    PayloadCompressor* compressor = (options & 1) ? &decompressor : nullptr;
    LogSink sink;
    CountingLog log;
    if (options & 2) sink.registerLogHandler(LOG_DEBUG, LOG_AREA_CLIENT, &log);

    RecordingHandler whole;
    {
        Parser parser(&whole, &sink);
        parser.feed(stream, compressor);
    }

    RecordingHandler chunked;
    Parser parser(&chunked, &sink);
    chunked.parser = &parser;
    chunked.resetAt = (options >> 2) & 0x0F; // 0: never
    size_t at = 0;
    for (size_t i = 0; at < stream.size(); ++i) {
        const size_t want = sizes.empty() || sizes[i % sizes.size()] == 0 ? stream.size() : sizes[i % sizes.size()];
        const size_t take = std::min(want, stream.size() - at);
        parser.feed(stream.substr(at, take), compressor);
        at += take;
    }
    (void)parser.isEnough();
    (void)parser.readLength();

    if (chunked.resetAt != 0) return 0;
    // The whole run stops at an oversized length; the chunked run must agree
    // up to there and, without one, throughout.
    const bool oversized = announcesOversizedFrame(stream);
    if (whole.events.size() > chunked.events.size()) std::abort();
    for (size_t i = 0; i < whole.events.size(); ++i)
        if (whole.events[i] != chunked.events[i]) std::abort();
    if (!oversized && whole.events.size() != chunked.events.size()) std::abort();
    return 0;
}
