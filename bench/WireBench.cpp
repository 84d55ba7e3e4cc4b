// The wire path: cutting and parsing received frames, and writing frames,
// each beside protobuf doing the same decoding or encoding on its own.
//
// Received traffic is SYNC replies carrying one chat-message item of about
// 200 bytes each (frames of about 280 bytes). The frames_per_chunk:N cases
// feed N whole frames per chunk (300 make about 82 KiB); frames_per_chunk:0
// feeds 64 KiB chunks cut anywhere in a stream where one frame in 50 carries
// a 16 KiB message.
//
// ClientLog* feed the frames with the client's default logging: the session
// connection's protocol log handler, which takes every level and area,
// writing into the process logger at its default level (0) into a file of a
// scratch folder, console off.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/TQConfigManager.h"
#include "client/TQSessionManager.h"
#include "foundation/TQCoreLog.h"
#include "msync.pb.h"
#include "protocol/DecodeEstimate.h"
#include "protocol/Handlers.h"
#include "protocol/LogSink.h"
#include "protocol/MSync.h"
#include "protocol/MessageNodes.h"
#include "protocol/Parser.h"
#include "protocol/SyncNodes.h"

using namespace quorlin::protocol;
namespace pb = quorlin::pb;

namespace {

constexpr size_t kChunkBytes = 64 * 1024;
constexpr int kFramesPerRun = 3000;

const JID& sender() {
    static const JID jid("alice", "org#app", "chat.example", "mobile");
    return jid;
}

const JID& receiver() {
    static const JID jid("bob", "org#app", "chat.example", "");
    return jid;
}

// A chat item as the server delivers it; textLength sets its size.
pb::Meta chatItem(uint64_t id, size_t textLength) {
    auto* content = new MessageBodyContent(0);
    content->setText(std::string(textLength, 't'));
    auto* body = new MessageBody(1, sender(), receiver(), content);
    body->addExt(new KeyValue("priority", 2));
    Message message(receiver(), body, id);
    message.setFrom(sender());
    pb::Meta item = *message.pb();
    item.set_timestamp(1700000000000ULL + id);
    return item;
}

constexpr size_t kSmallText = 40; // makes the item about 200 bytes
constexpr size_t kLargeText = 16 * 1024;

std::string syncEnvelope(uint64_t id, size_t textLength) {
    pb::CommSyncDL reply;
    reply.set_server_id(id);
    reply.set_next_key(id + 1);
    *reply.mutable_queue() = *sender().pb();
    *reply.add_metas() = chatItem(id, textLength);
    pb::MSync envelope;
    envelope.set_verison(pb::MSync::MSYNC_V1);
    envelope.set_command(pb::MSync::SYNC);
    envelope.set_payload(reply.SerializeAsString());
    return envelope.SerializeAsString();
}

std::string frameOf(const std::string& envelope) {
    const auto n = static_cast<uint32_t>(envelope.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           envelope;
}

struct Traffic {
    std::string stream;                         // every frame, back to back
    std::vector<std::string_view> envelopes;    // pre-split views into it, for the baseline
    std::vector<std::string> chunks;            // what the socket hands the parser
    size_t bytes = 0;
};

// framesPerChunk > 0: small frames, that many per chunk. 0: the mixed stream
// cut into 64 KiB chunks.
Traffic traffic(int framesPerChunk) {
    Traffic t;
    std::vector<std::pair<size_t, size_t>> spans;
    for (int i = 0; i < kFramesPerRun; ++i) {
        const bool large = framesPerChunk == 0 && i % 50 == 25;
        const std::string envelope = syncEnvelope(static_cast<uint64_t>(i) + 1, large ? kLargeText : kSmallText);
        spans.emplace_back(t.stream.size() + 4, envelope.size());
        t.stream += frameOf(envelope);
    }
    for (const auto& [at, size] : spans) t.envelopes.emplace_back(t.stream.data() + at, size);
    if (framesPerChunk > 0) {
        for (size_t i = 0; i < spans.size(); i += static_cast<size_t>(framesPerChunk)) {
            const size_t first = spans[i].first - 4;
            const size_t last = std::min(i + static_cast<size_t>(framesPerChunk), spans.size()) - 1;
            t.chunks.push_back(t.stream.substr(first, spans[last].first + spans[last].second - first));
        }
    } else {
        for (size_t at = 0; at < t.stream.size(); at += kChunkBytes) t.chunks.push_back(t.stream.substr(at, kChunkBytes));
    }
    t.bytes = t.stream.size();
    return t;
}

// Does what a client does with each frame: reads the reply and hands the
// trace to its log sink at warning level, as the client's own handler does.
class ClientLikeHandler : public CommandHandler {
public:
    explicit ClientLikeHandler(LogSink& sink) : mSink(sink) {}
    void handleSync(SyncDL& sync) override { benchmark::DoNotOptimize(sync.metasSize()); }
    void handleUnread(UnreadDL&) override {}
    void handleNotice(Notice&) override {}
    void handleProvision(Provision&) override {}
    void handleParseError() override {}
    void handleDebugText(const std::string& text) override { mSink.warn(LOG_AREA_CLIENT, "RECV:\n" + text + "\n"); }
    void handleFrameTrace(const LogText& dump) override { mSink.warn(LOG_AREA_CLIENT, dump.framed("RECV:\n", "\n")); }

private:
    LogSink& mSink;
};

class CountingLog : public LogHandler {
public:
    void handleLog(int, int, const std::string& text) override { bytes += text.size(); }
    size_t bytes = 0;
};

void setCounters(benchmark::State& state, const Traffic& t) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFramesPerRun);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes));
    state.counters["frame_bytes"] = static_cast<double>(t.bytes) / kFramesPerRun;
    state.counters["chunk_bytes"] = static_cast<double>(t.bytes) / static_cast<double>(t.chunks.size());
    state.counters["item_bytes"] = static_cast<double>(chatItem(1, kSmallText).ByteSizeLong());
}

// The limit: protobuf decoding the same envelopes and the replies they carry,
// in place, from a list already cut into envelopes.
void ProtobufEnvelopes(benchmark::State& state) {
    const Traffic t = traffic(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (const std::string_view bytes : t.envelopes) {
            pb::MSync envelope;
            benchmark::DoNotOptimize(envelope.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
            pb::CommSyncDL reply;
            benchmark::DoNotOptimize(reply.ParseFromString(envelope.payload()));
        }
    }
    setCounters(state, t);
}

// The parser with someone listening to the client's traces: every frame is
// also dumped in full, each item's body decoded for the dump.
void ParserTraced(benchmark::State& state) {
    const Traffic t = traffic(static_cast<int>(state.range(0)));
    LogSink sink;
    CountingLog log;
    sink.registerLogHandler(LOG_WARNING, LOG_AREA_CLIENT, &log);
    ClientLikeHandler handler(sink);
    Parser parser(&handler, &sink);
    for (auto _ : state)
        for (const std::string& chunk : t.chunks) parser.feed(chunk, nullptr);
    setCounters(state, t);
}

// The parser when nobody takes the client's warning-level traces.
void ParserUntraced(benchmark::State& state) {
    const Traffic t = traffic(static_cast<int>(state.range(0)));
    LogSink sink;
    CountingLog log;
    sink.registerLogHandler(LOG_ERROR, LOG_AREA_CLIENT | LOG_AREA_CONNECTION, &log);
    ClientLikeHandler handler(sink);
    Parser parser(&handler, &sink);
    for (auto _ : state)
        for (const std::string& chunk : t.chunks) parser.feed(chunk, nullptr);
    setCounters(state, t);
}

// The client's default logging: a session manager's connection (not logged
// in) is the sink's handler, as it is the client's, and the process logger
// writes into a scratch folder. Made once; at exit the logger is released
// (every line written) and the folder removed.
class ClientLogging {
public:
    ClientLogging() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorlin-wire-bench-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data())) std::abort();
        mPath = buffer.data();
        quorlin::TQCoreLog* logger = quorlin::TQCoreLog::getInstance();
        logger->setLogPath(mPath);
        logger->setLogLevel(0);
        logger->setEnableConsoleLog(false);
        mSession = std::make_unique<quorlin::TQSessionManager>(
            std::make_shared<quorlin::TQConfigManager>(nullptr, nullptr));
    }
    ~ClientLogging() {
        mSession.reset();
        quorlin::TQCoreLog::releaseInstance();
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
    LogHandler* handler() { return &mSession->connection(); }
    // Until every line logged so far is in the file.
    static void drain() {
        if (!quorlin::TQCoreLog::getInstance()->flush(std::chrono::minutes(1))) std::abort();
    }

private:
    std::string mPath;
    std::unique_ptr<quorlin::TQSessionManager> mSession;
};

ClientLogging& clientLogging() {
    static ClientLogging logging;
    return logging;
}

// The receiving thread's share: frames cut, parsed and handed over with the
// client's logging; the logger catches up (untimed) after each round of 3000
// frames, so every frame's line is written and none is dropped. Read the CPU
// column: the receiving thread's own time.
void ClientLogReceiving(benchmark::State& state) {
    const Traffic t = traffic(static_cast<int>(state.range(0)));
    LogSink sink;
    sink.registerLogHandler(LOG_DEBUG, 0xffffff, clientLogging().handler());
    ClientLikeHandler handler(sink);
    Parser parser(&handler, &sink);
    ClientLogging::drain();
    for (auto _ : state) {
        for (const std::string& chunk : t.chunks) parser.feed(chunk, nullptr);
        state.PauseTiming();
        ClientLogging::drain();
        state.ResumeTiming();
    }
    setCounters(state, t);
}

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The ratio of the two above measured pairwise: each round times protobuf
// alone on the 3000 envelopes, then the parser with the client's logging on
// the same frames, both on this thread's CPU clock, and the logger catches up
// untimed. Both share every disturbance of the machine, whose speed drifts.
// Counters: raw_us and client_us per frame, ratio = raw / client.
void ClientLogPaired(benchmark::State& state) {
    const Traffic t = traffic(static_cast<int>(state.range(0)));
    LogSink sink;
    sink.registerLogHandler(LOG_DEBUG, 0xffffff, clientLogging().handler());
    ClientLikeHandler handler(sink);
    Parser parser(&handler, &sink);
    ClientLogging::drain();
    double raw = 0;
    double client = 0;
    for (auto _ : state) {
        const double start = threadCpuSeconds();
        for (const std::string_view bytes : t.envelopes) {
            pb::MSync envelope;
            benchmark::DoNotOptimize(envelope.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
            pb::CommSyncDL reply;
            benchmark::DoNotOptimize(reply.ParseFromString(envelope.payload()));
        }
        const double parsed = threadCpuSeconds();
        for (const std::string& chunk : t.chunks) parser.feed(chunk, nullptr);
        const double fed = threadCpuSeconds();
        raw += parsed - start;
        client += fed - parsed;
        state.PauseTiming();
        ClientLogging::drain();
        state.ResumeTiming();
    }
    const double frames = static_cast<double>(state.iterations()) * kFramesPerRun;
    state.counters["raw_us"] = raw / frames * 1e6;
    state.counters["client_us"] = client / frames * 1e6;
    state.counters["ratio"] = client > 0 ? raw / client : 0;
}

// What is delivered: the same, timed until every frame's line is in the file
// (wall-clock time).
void ClientLogWritten(benchmark::State& state) {
    const Traffic t = traffic(static_cast<int>(state.range(0)));
    LogSink sink;
    sink.registerLogHandler(LOG_DEBUG, 0xffffff, clientLogging().handler());
    ClientLikeHandler handler(sink);
    Parser parser(&handler, &sink);
    ClientLogging::drain();
    for (auto _ : state) {
        for (const std::string& chunk : t.chunks) parser.feed(chunk, nullptr);
        ClientLogging::drain();
    }
    setCounters(state, t);
}

// The decoding budget's check alone: the estimate the parser reads from each
// reply's bytes before it builds anything (the replies cut out beforehand).
void DecodeEstimateOnly(benchmark::State& state) {
    const Traffic t = traffic(static_cast<int>(state.range(0)));
    std::vector<std::string> replies;
    for (const std::string_view bytes : t.envelopes) {
        pb::MSync envelope;
        envelope.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
        replies.push_back(envelope.payload());
    }
    for (auto _ : state)
        for (const std::string& reply : replies) benchmark::DoNotOptimize(estimateDecoding(pb::MSync::SYNC, reply));
    setCounters(state, t);
}

// Frames per chunk; 0 is the mixed stream in 64 KiB chunks.
void framesPerChunk(benchmark::internal::Benchmark* b) {
    b->ArgName("frames_per_chunk");
    for (int n : {1, 10, 100, 300, 0}) b->Arg(n);
}

BENCHMARK(ProtobufEnvelopes)->Apply(framesPerChunk);
BENCHMARK(ParserTraced)->Apply(framesPerChunk);
BENCHMARK(ParserUntraced)->Apply(framesPerChunk);
BENCHMARK(ClientLogReceiving)->Apply(framesPerChunk);
BENCHMARK(ClientLogWritten)->Apply(framesPerChunk)->UseRealTime();
BENCHMARK(ClientLogPaired)->Apply(framesPerChunk);
BENCHMARK(DecodeEstimateOnly)->Arg(1)->Arg(0);

// ---- Frame writing ----

// A SYNC request carrying one chat item, as the client sends a message.
std::unique_ptr<Message> outgoingMessage() {
    auto* content = new MessageBodyContent(0);
    content->setText(std::string(kSmallText, 't'));
    auto message = std::make_unique<Message>(receiver(), new MessageBody(1, sender(), receiver(), content), 0);
    message->setFrom(sender());
    return message;
}

// The same envelope built with the generated classes alone.
pb::MSync generatedEnvelope(const Message& message) {
    pb::CommSyncUL request;
    *request.mutable_meta() = *message.pb();
    pb::MSync envelope;
    envelope.set_verison(pb::MSync::MSYNC_V1);
    envelope.set_command(pb::MSync::SYNC);
    envelope.set_payload(request.SerializeAsString());
    return envelope;
}

void ProtobufSerialize(benchmark::State& state) {
    const pb::MSync envelope = generatedEnvelope(*outgoingMessage());
    size_t bytes = 0;
    for (auto _ : state) {
        std::string wire = envelope.SerializeAsString();
        bytes += wire.size();
        benchmark::DoNotOptimize(wire);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void MSyncSerialize(benchmark::State& state) {
    MSync envelope(SyncUL(*outgoingMessage()), 0);
    size_t bytes = 0;
    for (auto _ : state) {
        std::string frame = envelope.serialize(nullptr);
        bytes += frame.size();
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Building the request and its envelope as well as writing them.
void ProtobufBuildAndSerialize(benchmark::State& state) {
    const std::unique_ptr<Message> message = outgoingMessage();
    for (auto _ : state) {
        std::string wire = generatedEnvelope(*message).SerializeAsString();
        benchmark::DoNotOptimize(wire);
    }
}

void MSyncBuildAndSerialize(benchmark::State& state) {
    const std::unique_ptr<Message> message = outgoingMessage();
    for (auto _ : state) {
        MSync envelope(SyncUL(*message), 0);
        std::string frame = envelope.serialize(nullptr);
        benchmark::DoNotOptimize(frame);
    }
}

BENCHMARK(ProtobufSerialize);
BENCHMARK(MSyncSerialize);
BENCHMARK(ProtobufBuildAndSerialize);
BENCHMARK(MSyncBuildAndSerialize);

} // namespace
