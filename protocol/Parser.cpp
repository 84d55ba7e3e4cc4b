#include "protocol/Parser.h"

#include "protocol/DecodeEstimate.h"
#include "protocol/Handlers.h"
#include "protocol/LogSink.h"
#include "protocol/MSync.h"
#include "protocol/SyncNodes.h"

namespace quorlin::protocol {

namespace {

// Decodes the body of one command and makes the handler's calls; the node
// lives only for them. The dump, which decodes every item's body again, is
// built only when traced, and only as far as a trace shows it.
template <class Body, class Handle>
void deliver(CommandHandler& handler, MSync& envelope, const std::string& bytes, bool traced, Handle handle) {
    Body body(bytes);
    if (traced) handler.handleDebugText(BaseNode::traceText([&] { return envelope.toString(body.toString()); }));
    (handler.*handle)(body);
}

} // namespace

Parser::Parser(CommandHandler* handler, LogSink* logSink) : mHandler(handler), mLogSink(logSink) {}

void Parser::feed(const std::string& data, PayloadCompressor* compressor) {
    mBuffer.append(data);
    parse(compressor);
}

void Parser::reset() {
    mBuffer.clear();
    mOffset = 0;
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
        dispatch(envelope, length, compressor);
    }
    if (mOffset == mBuffer.size()) {
        mBuffer.clear();
        mOffset = 0;
    } else if (mOffset > 0) {
        mBuffer.erase(0, mOffset);
        mOffset = 0;
    }
}

void Parser::dispatch(const char* envelope, size_t size, PayloadCompressor* compressor) {
    MSync message(envelope, size);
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
    // The handler logs the dump as a warning of the client area.
    const bool traced = !mLogSink || mLogSink->wants(LOG_WARNING, LOG_AREA_CLIENT);
    switch (command) {
    case pb::MSync::SYNC:
        deliver<SyncDL>(*mHandler, message, body, traced, &CommandHandler::handleSync);
        break;
    case pb::MSync::UNREAD:
        deliver<UnreadDL>(*mHandler, message, body, traced, &CommandHandler::handleUnread);
        break;
    case pb::MSync::NOTICE:
        deliver<Notice>(*mHandler, message, body, traced, &CommandHandler::handleNotice);
        break;
    case pb::MSync::PROVISION:
        deliver<Provision>(*mHandler, message, body, traced, &CommandHandler::handleProvision);
        break;
    default:
        break;
    }
}

} // namespace quorlin::protocol
