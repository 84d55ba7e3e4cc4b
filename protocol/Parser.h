#ifndef QUORLIN_PROTOCOL_PARSER_H
#define QUORLIN_PROTOCOL_PARSER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "msync.pb.h"

namespace quorlin::protocol {

class CommandHandler;
class LogSink;
class PayloadCompressor;

// Cuts the received byte stream into frames (a 4-byte big-endian length, then
// one envelope), builds the body node the envelope's command names, and hands
// it to the handler. Runs on the receiving thread; one thread at a time.
class Parser {
public:
    // Longest envelope accepted. A peer announcing more is broken or hostile:
    // the frame is refused and the buffer dropped rather than grown.
    static constexpr uint32_t kMaxFrameLength = 16u * 1024u * 1024u;
    // Most items (sync replies) or queues (unread replies) one reply may list,
    // counted as the decoder reads them. Real pages hold far fewer.
    static constexpr size_t kMaxEntriesPerReply = size_t{1} << 18;
    // The decoding budget of one frame. An empty element costs two bytes on
    // the wire but whole objects once decoded (a message, a node, a list
    // slot), so before any node is built the frame's decoding is estimated
    // from its bytes (DecodeEstimate: every object charged, the nested lists
    // of contents, extensions, parameters, targets, items, queues and
    // redirect entries included), and a frame whose estimate exceeds
    // kDecodeFactor times its body's size plus kDecodeFloor is refused whole.
    // Decoded memory therefore stays below 32 times the body's size plus
    // 1 MiB, and the frame's own copies (buffer, envelope, body: 4 times its
    // size) and, traced, the items its dump decodes again come on top; the
    // dump's text is held to BaseNode::kMaxTraceText. Real traffic decodes
    // into 5 to 20 times its size.
    static constexpr size_t kDecodeFactor = 32;
    static constexpr size_t kDecodeFloor = size_t{1} << 20;
    static constexpr size_t decodeAllowance(size_t bodySize) { return kDecodeFactor * bodySize + kDecodeFloor; }
    // The most one wire byte decodes into, at the densest shape (an empty
    // chat item, an empty content: about 160).
    static constexpr size_t kMaxDecodedPerByte = 200;
    // Bodies up to this size are not estimated: whatever they hold, they
    // decode into less than kDecodeFloor and list fewer than
    // kMaxEntriesPerReply entries. Most frames are this small.
    static constexpr size_t kUncheckedBody = 4096;
    static_assert(kUncheckedBody * kMaxDecodedPerByte <= kDecodeFloor && kUncheckedBody / 2 < kMaxEntriesPerReply);

    // Neither pointer is owned; either may be null. The handler logs each
    // frame's dump to logSink as a client-area warning: with a sink that no
    // handler takes such texts from, the dump is skipped (not handed over);
    // without a sink it is always handed over. It is handed over as a text
    // made when it is read (LogText, see handleFrameTrace), from a copy of
    // the frame's bytes; made, it is a trace (BaseNode::traceText): cut past
    // kMaxTraceText.
    Parser(CommandHandler* handler, LogSink* logSink);
    virtual ~Parser() = default;
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Dispatches every complete frame, in order, and keeps the rest. Whole
    // frames are read from the chunk where it lies (which must not change
    // during the call); only a frame cut by a chunk's end is copied into the
    // buffer, and completed there from the next chunk.
    void feed(const std::string& data, PayloadCompressor* compressor);
    // Drops all buffered bytes. Safe from inside a handler call: the frames
    // still buffered are then not dispatched.
    void reset();
    // Dispatches every complete frame in the buffer.
    void parse(PayloadCompressor* compressor);
    // Whether the buffer holds one complete frame; traces an incomplete one.
    bool isEnough();
    // The length field of the frame at the front of the buffer.
    uint32_t readLength() const;

private:
    // A chunk being read where the caller holds it.
    struct InPlace {
        const char* data;
        size_t size;
        size_t offset; // consumed so far
    };

    size_t available() const { return mBuffer.size() - mOffset; }
    // Dispatches the chunk's whole frames from where they lie, from its
    // offset on, and buffers the rest.
    void parseInPlace(InPlace& chunk, PayloadCompressor* compressor);
    // How many of data's first bytes complete the frame the buffer ends with
    // (more than data holds when it does not; all of it when that frame's
    // length is refused).
    size_t bytesToCompleteBufferedFrame(const std::string& data) const;
    // Moves what is left of the chunk read in place into the buffer, which
    // then carries on from there.
    void spillInPlace();
    // inPlace: the envelope lies in the caller's chunk, which stays put for
    // the whole call; else in the buffer.
    void dispatch(const char* envelope, size_t size, PayloadCompressor* compressor, bool inPlace);
    // After a frame of `length`: the message and the copy kept from frame to
    // frame let go of what a large frame made them hold.
    void releaseLarge(size_t length);
    static constexpr size_t kKeptFrame = 64 * 1024;

    CommandHandler* mHandler;
    LogSink* mLogSink;
    // Bytes before mOffset are consumed; they are cut off once per parse, so
    // many frames in one chunk cost no repeated moves of the rest.
    std::string mBuffer;
    size_t mOffset = 0;
    // Set while a chunk is read in place; a reset or a feed from inside a
    // handler clears it, which ends that reading.
    InPlace* mInPlace = nullptr;
    // The frame being traced, copied out of the buffer: its trace views it.
    std::string mTraced;
    // Every envelope is read into this one message, whose buffers (the
    // payload's above all) then serve frame after frame.
    pb::MSync mEnvelope;
    // Dispatches under way: above one while a handler feeds the parser again.
    int mDispatching = 0;
};

} // namespace quorlin::protocol

#endif
