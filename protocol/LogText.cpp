/*
 * Makes a received frame's trace text on demand from viewed parts: a head, a tail, the envelope's
 * bytes and an optional decompressed body. text decodes the envelope, decodes the body as the type
 * its command names, and wraps the dump between head and tail. recipe flattens the same parts
 * behind a header of their sizes, so textOf can later rebuild the identical text from one copied
 * buffer.
 */
#include "protocol/LogText.h"

#include <cstring>

#include "protocol/MSync.h"
#include "protocol/SyncNodes.h"

namespace quorlin::protocol {

namespace {

template <class Body>
std::string dumpOf(MSync& envelope, const std::string& bytes) {
    return BaseNode::traceText([&] {
        Body body(bytes);
        return envelope.toString(body.toString());
    });
}

// The frame's dump as the parser traced it: the envelope around its body's
// dump, the body decoded from its bytes.
std::string frameDumpOf(std::string_view envelopeBytes, std::string_view decompressedBody) {
    MSync envelope(envelopeBytes.data(), envelopeBytes.size());
    // The decompressed body is used only when the envelope names an algorithm; otherwise the
    // envelope's own payload is decoded.
    const std::string decompressed(envelope.compressAlgorithm() != 0 ? decompressedBody : std::string_view());
    const std::string& bytes = envelope.compressAlgorithm() != 0 ? decompressed : envelope.payload();
    switch (envelope.command()) {
    case pb::MSync::SYNC:
        return dumpOf<SyncDL>(envelope, bytes);
    case pb::MSync::UNREAD:
        return dumpOf<UnreadDL>(envelope, bytes);
    case pb::MSync::NOTICE:
        return dumpOf<Notice>(envelope, bytes);
    case pb::MSync::PROVISION:
        return dumpOf<Provision>(envelope, bytes);
    default:
        // An unknown command, or an envelope that failed to parse, dumps as empty, leaving just
        // head and tail.
        return std::string();
    }
}

std::string frameText(std::string_view head, std::string_view tail, std::string_view envelope,
                      std::string_view body) {
    const std::string dump = frameDumpOf(envelope, body);
    std::string text;
    text.reserve(head.size() + dump.size() + tail.size());
    text.append(head).append(dump).append(tail);
    return text;
}

} // namespace

LogText::LogText(std::string_view head, std::string_view tail, std::string_view envelope, std::string_view body)
    : mSizes{head.size(), tail.size(), envelope.size(), body.size()},
      mHead(head),
      mTail(tail),
      mEnvelope(envelope),
      mBody(body) {}

LogText LogText::frameDump(std::string_view envelope, std::string_view decompressedBody) {
    return LogText({}, {}, envelope, decompressedBody);
}

LogText LogText::framed(std::string_view head, std::string_view tail) const {
    return LogText(head, tail, mEnvelope, mBody);
}

std::string LogText::text() const { return frameText(mHead, mTail, mEnvelope, mBody); }

LogText::Recipe LogText::recipe() const {
    return {std::string_view(reinterpret_cast<const char*>(mSizes), sizeof mSizes), mHead, mTail, mEnvelope, mBody};
}

std::size_t LogText::recipeSize() const {
    return sizeof mSizes + mHead.size() + mTail.size() + mEnvelope.size() + mBody.size();
}

std::string LogText::textOf(std::string_view recipe) {
    std::size_t sizes[4];
    // A buffer too short for the size header yields an empty text.
    if (recipe.size() < sizeof sizes) return std::string();
    std::memcpy(sizes, recipe.data(), sizeof sizes);
    std::string_view parts[4];
    std::size_t at = sizeof sizes;
    for (int i = 0; i < 4; ++i) {
        const std::size_t size = sizes[i];
        // Comparing against the remaining length cannot overflow, since at never exceeds the
        // recipe's size. Example: sizes {0, 0, 10, 0} need exactly ten bytes after the header, and
        // nine make the text empty.
        if (size > recipe.size() - at) return std::string();
        parts[i] = recipe.substr(at, size);
        at += size;
    }
    return frameText(parts[0], parts[1], parts[2], parts[3]);
}

} // namespace quorlin::protocol
