#ifndef QUORLIN_PROTOCOL_MSYNC_H
#define QUORLIN_PROTOCOL_MSYNC_H

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "msync.pb.h"
#include "protocol/BaseNode.h"
#include "protocol/JID.h"
#include "protocol/SyncNodes.h"

namespace quorlin::protocol {

// Compression hook for frame payloads. The client has none, so frames leave
// uncompressed and received frames that announce compression are refused.
class PayloadCompressor {
public:
    virtual ~PayloadCompressor() = default;
    virtual bool compress(const std::string& in, std::string& out) = 0;
    virtual bool decompress(const std::string& in, std::string& out) = 0;
    // Called whenever the connection is dropped.
    virtual void reset() = 0;
};

// The envelope of one frame. Built per frame and discarded after the send or
// the dispatch; never copied. The device id never goes into a frame.
class MSync : public BaseNode {
public:
    // SYNC envelope carrying the request.
    MSync(const SyncUL& body, int compressAlgorithm);
    // UNREAD envelope: the unread request and the ping.
    MSync(const UnreadUL& body, int compressAlgorithm);
    // PROVISION envelope without credentials.
    MSync(const Provision& body, int compressAlgorithm);
    // The login envelope: guid and auth set; compression is never announced,
    // so compressAlgorithm is not used.
    MSync(const Provision& body, const JID& guid, const std::string& auth, int compressAlgorithm);
    // A received envelope. Bytes that do not parse leave the node without a
    // message: command -1, compressAlgorithm 0, empty payload, empty dump.
    explicit MSync(const std::string& bytes);
    // The same, read in place from size bytes at data.
    MSync(const char* data, size_t size);
    // The same, read into `reused` (cleared first), which must outlive the
    // node: a reader of many envelopes keeps one message, whose buffers then
    // serve envelope after envelope.
    MSync(pb::MSync& reused, const char* data, size_t size);

    MSync(const MSync&) = delete;
    MSync& operator=(const MSync&) = delete;

    // A pb::MSync_Command value, or -1 when absent or unparsed.
    int command() const;
    int compressAlgorithm() const;
    const std::string& payload() const;

    // The frame: a 4-byte big-endian length, then the envelope. The payload is
    // compressed only when a compressor is given, compress_algorimth is above
    // 0 and compression succeeds; otherwise compress_algorimth is left out.
    // Changes the envelope, so serialize once. "" without a message.
    std::string serialize(PayloadCompressor* compressor);

    // One-line dump with payloadText (the body node's dump) as the payload.
    // The credential is masked: "$t$***" when it starts with "$t$", else "***".
    std::string toString(const std::string& payloadText);
    using BaseNode::toString;

private:
    MSync(pb::MSync_Command command, std::string payload);

    // The message: mOwned, a reused one, or null without one. Held in
    // place, an envelope costs no allocation of its own.
    std::optional<pb::MSync> mOwned;
    pb::MSync* mPb = nullptr;
};

} // namespace quorlin::protocol

#endif
