#include "protocol/Parser.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "protocol/DecodeEstimate.h"
#include "protocol/Handlers.h"
#include "protocol/LogSink.h"
#include "protocol/LogText.h"
#include "protocol/MSync.h"
#include "protocol/SyncNodes.h"

namespace quorlin::protocol {

namespace {

// Makes the handler's calls for one command. Traced, the handler first gets
// the frame's dump as a text made when it is read, from the frame's bytes:
// the dump decodes the frame again, which costs this thread nothing unless a
// log handler makes the text here, and then before the body is decoded for
// the handler, so the two decodings are never held at once. The body node
// lives only for the handler's call.
template <class Body, class Handle>
void deliver(CommandHandler& handler, const std::string& bytes, const LogText* trace, Handle handle) {
    if (trace) handler.handleFrameTrace(*trace);
    Body body(bytes);
    (handler.*handle)(body);
}

// Counts the dispatches under way for as long as it lives.
class DispatchDepth {
public:
    explicit DispatchDepth(int& depth) : mDepth(depth) { ++mDepth; }
    ~DispatchDepth() { --mDepth; }
    DispatchDepth(const DispatchDepth&) = delete;
    DispatchDepth& operator=(const DispatchDepth&) = delete;

private:
    int& mDepth;
};

} // namespace

Parser::Parser(CommandHandler* handler, LogSink* logSink) : mHandler(handler), mLogSink(logSink) {}

void Parser::feed(const std::string& data, PayloadCompressor* compressor) {
    if (mInPlace) {
        // Fed from inside a handler while a chunk is read in place: what is
        // left of that chunk goes first.
        spillInPlace();
        mBuffer.append(data);
        parse(compressor);
        return;
    }
    InPlace chunk{data.data(), data.size(), 0};
    if (!mBuffer.empty()) {
        // Only the frame the buffer ends with is completed from the chunk;
        // the frames after it are read where they lie.
        chunk.offset = std::min(data.size(), bytesToCompleteBufferedFrame(data));
        mBuffer.append(data, 0, chunk.offset);
        mInPlace = &chunk;
        parse(compressor);
        if (mInPlace != &chunk) return; // reset, or fed again, by a handler
        mInPlace = nullptr;
        if (!mBuffer.empty()) return;    // the chunk ended first
    }
    parseInPlace(chunk, compressor);
}

void Parser::reset() {
    mBuffer.clear();
    mOffset = 0;
    mInPlace = nullptr;
}

size_t Parser::bytesToCompleteBufferedFrame(const std::string& data) const {
    const size_t buffered = available();
    unsigned char head[4];
    for (size_t i = 0; i < 4; ++i) {
        if (i < buffered)
            head[i] = static_cast<unsigned char>(mBuffer[mOffset + i]);
        else if (i - buffered < data.size())
            head[i] = static_cast<unsigned char>(data[i - buffered]);
        else
            return data.size();
    }
    const uint32_t length = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | uint32_t{head[3]};
    // A length over the cap is refused with everything buffered after it.
    if (length > kMaxFrameLength) return data.size();
    return 4 + size_t{length} - buffered;
}

void Parser::parseInPlace(InPlace& chunk, PayloadCompressor* compressor) {
    mInPlace = &chunk;
    // Whole frames are dispatched from the chunk itself; the first one that
    // is incomplete or refused, and all after it, take the buffered path.
    while (mInPlace == &chunk && chunk.size - chunk.offset >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(chunk.data + chunk.offset);
        const uint32_t length = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
        if (length > kMaxFrameLength || length > chunk.size - chunk.offset - 4) break;
        const char* envelope = chunk.data + chunk.offset + 4;
        chunk.offset += 4 + size_t{length};
        dispatch(envelope, length, compressor, true);
        releaseLarge(length);
    }
    if (mInPlace != &chunk) return; // reset, or fed again, by a handler
    mInPlace = nullptr;
    if (chunk.offset == chunk.size) return;
    mBuffer.append(chunk.data + chunk.offset, chunk.size - chunk.offset);
    parse(compressor);
}

void Parser::spillInPlace() {
    mBuffer.append(mInPlace->data + mInPlace->offset, mInPlace->size - mInPlace->offset);
    mInPlace = nullptr;
}

uint32_t Parser::readLength() const {
    if (available() < 4) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(mBuffer.data() + mOffset);
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

bool Parser::isEnough() {
    if (available() < 4) return false;
    const uint32_t length = readLength();
    if (length <= available() - 4) return true;
    if (mLogSink && mLogSink->wants(LOG_WARNING, LOG_AREA_CLIENT))
        mLogSink->warn(LOG_AREA_CLIENT, "Parser::isEnough() current length: " + std::to_string(available()) +
                                            " expect lenght: " + std::to_string(length));
    return false;
}

void Parser::parse(PayloadCompressor* compressor) {
    while (available() >= 4) {
        const uint32_t length = readLength();
        if (length > kMaxFrameLength) {
            if (mLogSink)
                mLogSink->err(LOG_AREA_CLIENT, "Parser::parse() frame length " + std::to_string(length) +
                                                   " exceeds " + std::to_string(kMaxFrameLength));
            reset();
            if (mHandler) mHandler->handleParseError();
            return;
        }
        if (!isEnough()) break;
        // Consume the frame before dispatching: a handler may reset the parser
        // (a disconnect from inside a callback) or feed it again. The envelope
        // is read in place; dispatch is done with the buffer before any
        // handler call.
        const char* envelope = mBuffer.data() + mOffset + 4;
        mOffset += 4 + size_t{length};
        dispatch(envelope, length, compressor, false);
        releaseLarge(length);
    }
    if (mOffset == mBuffer.size()) {
        mBuffer.clear();
        mOffset = 0;
    } else if (mOffset > 0) {
        mBuffer.erase(0, mOffset);
        mOffset = 0;
    }
}

void Parser::releaseLarge(size_t length) {
    if (length <= kKeptFrame || mDispatching > 0) return;
    mEnvelope = pb::MSync();
    std::string().swap(mTraced);
}

void Parser::dispatch(const char* envelope, size_t size, PayloadCompressor* compressor, bool inPlace) {
    // The envelope is read into the parser's own message, and a traced frame
    // in the buffer is copied into its own string; a frame dispatched from
    // inside a handler's call (the parser fed again) takes fresh ones, since
    // the outer frame may still read its own.
    const bool outermost = mDispatching == 0;
    const DispatchDepth depth(mDispatching);
    std::optional<pb::MSync> nestedEnvelope;
    std::string nestedTraced;
    std::string& traced = outermost ? mTraced : nestedTraced;
    MSync message(outermost ? mEnvelope : nestedEnvelope.emplace(), envelope, size);
    const int command = message.command();
    bool usable = command != -1;
    std::string decompressed;
    if (usable && message.compressAlgorithm() != 0)
        usable = compressor && compressor->decompress(message.payload(), decompressed);
    if (!mHandler) return;
    if (!usable) {
        mHandler->handleParseError();
        return;
    }
    const std::string& body = message.compressAlgorithm() != 0 ? decompressed : message.payload();
    // Measured before any node is built: past either bound the frame is
    // refused whole, as an unusable one.
    const DecodeEstimate estimate = body.size() > kUncheckedBody ? estimateDecoding(command, body) : DecodeEstimate{};
    std::string refusal;
    if (estimate.entries > kMaxEntriesPerReply)
        refusal = "reply lists more than " + std::to_string(kMaxEntriesPerReply) + " entries";
    else if (estimate.bytes > decodeAllowance(body.size()))
        refusal = "reply of " + std::to_string(body.size()) + " bytes would decode into " +
                  std::to_string(estimate.bytes);
    if (!refusal.empty()) {
        if (mLogSink) mLogSink->err(LOG_AREA_CLIENT, "Parser::parse() " + refusal);
        mHandler->handleParseError();
        return;
    }
    // The handler logs the dump as a warning of the client area. The text
    // views the frame where the caller's chunk holds it, or a copy of it: the
    // buffer is not to be read once a handler has been called.
    std::optional<LogText> trace;
    if (!mLogSink || mLogSink->wants(LOG_WARNING, LOG_AREA_CLIENT)) {
        std::string_view frame(envelope, size);
        if (!inPlace) frame = traced.assign(envelope, size);
        trace = LogText::frameDump(frame, message.compressAlgorithm() != 0 ? std::string_view(decompressed)
                                                                           : std::string_view());
    }
    const LogText* dump = trace ? &*trace : nullptr;
    switch (command) {
    case pb::MSync::SYNC:
        deliver<SyncDL>(*mHandler, body, dump, &CommandHandler::handleSync);
        break;
    case pb::MSync::UNREAD:
        deliver<UnreadDL>(*mHandler, body, dump, &CommandHandler::handleUnread);
        break;
    case pb::MSync::NOTICE:
        deliver<Notice>(*mHandler, body, dump, &CommandHandler::handleNotice);
        break;
    case pb::MSync::PROVISION:
        deliver<Provision>(*mHandler, body, dump, &CommandHandler::handleProvision);
        break;
    default:
        break;
    }
}

} // namespace quorlin::protocol
