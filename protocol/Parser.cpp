#include "protocol/Parser.h"

#include "protocol/Handlers.h"
#include "protocol/LogSink.h"
#include "protocol/MSync.h"
#include "protocol/SyncNodes.h"

namespace quorlin::protocol {

namespace {

// Decodes the body of one command and makes the handler's calls; the node
// lives only for them. The dump, which decodes every item's body again, is
// built only when traced.
template <class Body, class Handle>
void deliver(CommandHandler& handler, MSync& envelope, const std::string& bytes, bool traced, Handle handle) {
    Body body(bytes);
    if (traced) handler.handleDebugText(envelope.toString(body.toString()));
    (handler.*handle)(body);
}

// Counts the occurrences of one top-level field in an encoded message without
// decoding it, stopping once the count passes limit or the bytes stop making
// sense (where the decoder stops too).
size_t countField(const std::string& bytes, uint32_t field, size_t limit) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    auto varint = [&](uint64_t& value) {
        value = 0;
        for (int shift = 0; p < end && shift < 64; shift += 7) {
            const unsigned char b = *p++;
            value |= uint64_t{b & 0x7Fu} << shift;
            if (!(b & 0x80)) return true;
        }
        return false;
    };
    size_t count = 0;
    int groups = 0; // open groups: their fields are not top-level
    uint64_t key = 0, value = 0;
    while (p < end && count <= limit && varint(key)) {
        const uint64_t number = key >> 3;
        switch (key & 7) {
        case 0:
            if (!varint(value)) return count;
            break;
        case 1:
            if (end - p < 8) return count;
            p += 8;
            break;
        case 5:
            if (end - p < 4) return count;
            p += 4;
            break;
        case 2:
            if (!varint(value) || value > static_cast<uint64_t>(end - p)) return count;
            p += value;
            break;
        case 3:
            ++groups;
            continue;
        case 4:
            if (groups-- == 0) return count;
            continue;
        default:
            return count;
        }
        if (groups == 0 && number == field) ++count;
    }
    return count;
}

// Whether a reply of this command lists more entries than a client takes.
bool tooManyEntries(int command, const std::string& body) {
    // Below this size no reply can hold that many entries.
    if (body.size() <= 2 * Parser::kMaxEntriesPerReply) return false;
    const uint32_t field = command == pb::MSync::SYNC     ? 4  // CommSyncDL.metas
                           : command == pb::MSync::UNREAD ? 2  // CommUnreadDL.unread
                                                          : 0;
    return field != 0 && countField(body, field, Parser::kMaxEntriesPerReply) > Parser::kMaxEntriesPerReply;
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
    if (tooManyEntries(command, body)) {
        if (mLogSink)
            mLogSink->err(LOG_AREA_CLIENT, "Parser::parse() reply lists more than " +
                                               std::to_string(kMaxEntriesPerReply) + " entries");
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
