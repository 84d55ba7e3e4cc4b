/*
 * Wraps the envelope message that carries each frame. It builds outgoing envelopes around a
 * serialized body, parses incoming bytes into an owned or caller-supplied message, writes the
 * length-prefixed frame, and renders the envelope as a trace. mPb points at the message in use and
 * is null after a failed parse, which every accessor checks before reading.
 */
#include "protocol/MSync.h"

#include <climits>
#include <cstdint>
#include <utility>

#include "foundation/TQConstants.h"
#include "protocol/Credential.h"

namespace quorlin::protocol {

namespace {

const char* const kCommandNames[] = {"SYNC", "UNREAD", "NOTICE", "PROVISION"};

} // namespace

// mOwned is filled first so mPb can point into it; the body arrives already serialized and is
// moved into the payload.
MSync::MSync(pb::MSync_Command command, std::string payload) : mPb(&mOwned.emplace()) {
    mPb->set_verison(pb::MSync::MSYNC_V1);
    mPb->set_command(command);
    mPb->set_payload(std::move(payload));
}

MSync::MSync(const SyncUL& body, int compressAlgorithm) : MSync(pb::MSync::SYNC, body.serialize()) {
    mPb->set_compress_algorimth(static_cast<uint32_t>(compressAlgorithm));
}

MSync::MSync(const UnreadUL& body, int compressAlgorithm) : MSync(pb::MSync::UNREAD, body.serialize()) {
    mPb->set_compress_algorimth(static_cast<uint32_t>(compressAlgorithm));
}

MSync::MSync(const Provision& body, int compressAlgorithm) : MSync(pb::MSync::PROVISION, body.serialize()) {
    mPb->set_compress_algorimth(static_cast<uint32_t>(compressAlgorithm));
}

MSync::MSync(const Provision& body, const JID& guid, const std::string& auth, int /*compressAlgorithm*/)
    : MSync(pb::MSync::PROVISION, body.serialize()) {
    *mPb->mutable_guid() = *guid.pb();
    mPb->set_auth(auth);
    // With credentials attached the payload is never compressed: the algorithm is set to 0
    // whatever is passed.
    mPb->set_compress_algorimth(0);
}

MSync::MSync(const std::string& bytes) : MSync(bytes.data(), bytes.size()) {}

namespace {

bool parsed(pb::MSync& message, const char* data, size_t size) {
    // ParseFromArray takes an int length, so larger inputs are rejected rather than truncated.
    return size <= static_cast<size_t>(INT_MAX) && message.ParseFromArray(data, static_cast<int>(size));
}

} // namespace

MSync::MSync(const char* data, size_t size) : mPb(&mOwned.emplace()) {
    if (!parsed(*mPb, data, size)) mPb = nullptr;
}

// The caller owns reused and must keep it alive for this object's life; parsing replaces its
// previous contents.
MSync::MSync(pb::MSync& reused, const char* data, size_t size) : mPb(&reused) {
    if (!parsed(*mPb, data, size)) mPb = nullptr;
}

int MSync::command() const { return mPb && mPb->has_command() ? static_cast<int>(mPb->command()) : -1; }

int MSync::compressAlgorithm() const { return mPb ? static_cast<int>(mPb->compress_algorimth()) : 0; }

const std::string& MSync::payload() const {
    static const std::string kEmpty;
    return mPb ? mPb->payload() : kEmpty;
}

std::string MSync::serialize(PayloadCompressor* compressor) {
    if (!mPb) return std::string();
    std::string compressed;
    // Compression is kept only if it succeeded; otherwise the algorithm field is cleared, so the
    // frame never announces a compression its payload lacks.
    if (compressor && mPb->compress_algorimth() > 0 && compressor->compress(mPb->payload(), compressed))
        mPb->set_payload(std::move(compressed));
    else
        mPb->clear_compress_algorimth();

    // ByteSizeLong also caches the sizes that SerializeWithCachedSizesToArray relies on, so it
    // must run after the payload is final and before writing.
    const size_t size = mPb->ByteSizeLong();
    std::string frame(4 + size, '\0');
    const auto length = static_cast<uint32_t>(size);
    // The length goes first as four big-endian bytes: a 300-byte message gives 00 00 01 2C.
    frame[0] = static_cast<char>(length >> 24);
    frame[1] = static_cast<char>(length >> 16);
    frame[2] = static_cast<char>(length >> 8);
    frame[3] = static_cast<char>(length);
    mPb->SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(&frame[4]));
    return frame;
}

std::string MSync::toString(const std::string& payloadText) {
    if (!mPb) return std::string();
    const pb::MSync& m = *mPb;
    beginObject();
    if (m.has_verison()) writeStringEntry("verison", m.verison() == pb::MSync::MSYNC_V1 ? "MSYNC_V1" : "MSYNC_V2");
    if (m.has_guid()) writeStringEntry("guid", JID::fullText(m.guid()));
    // The credential is masked before it reaches any trace.
    if (m.has_auth()) writeStringEntry("auth", maskCredential(m.auth()));
    if (m.has_compress_algorimth()) writeInt64Entry("compress_algorimth", m.compress_algorimth());
    if (m.has_crypto()) writeInt64Entry("crypto", m.crypto());
    if (m.has_user_agent()) writeStringEntry("user_agent", m.user_agent());
    if (m.has_pov()) writeInt64Entry("pov", static_cast<int64_t>(m.pov()));
    if (m.has_command()) {
        writeKey("command");
        writeLabel(m.command(), kCommandNames);
    }
    if (m.has_device_id()) writeInt64Entry("device_id", m.device_id());
    if (!payloadText.empty()) writeDumpEntry("payload", payloadText);
    endObject();
    return BaseNode::toString();
}

} // namespace quorlin::protocol
