/*
 * Builds sync items and their trace text. generateMetaId draws outgoing ids from one process-wide
 * counter under a lock. The constructors either wrap a received wire message or start an outgoing
 * item with a fresh id. toString writes each present field in a fixed order, then the payload's
 * text from bodyToString, which subclasses override.
 */
#include "protocol/Meta.h"

#include <ctime>
#include <utility>

#include "protocol/Mutex.h"

namespace quorlin::protocol {

namespace {

struct MetaIdState {
    Mutex mutex;
    uint64_t counter = 1;
    uint16_t suffix = 0;
};

MetaIdState& metaIdState() {
    static MetaIdState state;
    return state;
}

const char* const kNameSpaceNames[] = {"STATISTIC", "CHAT", "MUC", "ROSTER", "CONFERENCE"};

} // namespace

uint64_t generateMetaId() {
    MetaIdState& state = metaIdState();
    MutexGuard guard(&state.mutex);
    // Once set, suffix is never 0, because 0xB0 is or-ed in, so it is fixed at the first call. For
    // example, a time whose low four bits are 5 gives 0xB5.
    if (state.suffix == 0)
        state.suffix = static_cast<uint16_t>(0xB0 | (static_cast<uint64_t>(std::time(nullptr)) & 0x0F));
    // With counter 1 and suffix 0xB5 the id is 0x1B5 (437). The next id is 0x2B5.
    const uint64_t id = (state.counter << 8) | state.suffix;
    ++state.counter;
    return id;
}

Meta::Meta(const pb::Meta& meta) : mPb(meta) {}

Meta::Meta(pb::Meta&& meta) : mPb(std::move(meta)) {}

Meta::Meta(int ns) {
    // An undeclared ns leaves the field absent, so ns() returns -1 and toString writes no "ns"
    // entry.
    if (pb::Meta_NameSpace_IsValid(ns)) mPb.set_ns(static_cast<pb::Meta_NameSpace>(ns));
    mPb.set_id(generateMetaId());
}

std::string Meta::toString() {
    beginObject();
    if (mPb.has_id()) writeUInt64Entry("id", mPb.id());
    if (mPb.has_from()) writeStringEntry("from", JID::fullText(mPb.from()));
    if (mPb.has_to()) writeStringEntry("to", JID::fullText(mPb.to()));
    if (mPb.has_timestamp()) writeInt64Entry("timestamp", static_cast<int64_t>(mPb.timestamp()));
    if (mPb.has_ns()) {
        writeKey("ns");
        writeLabel(mPb.ns(), kNameSpaceNames);
    }
    if (mPb.has_payload()) writeDumpEntry("payload", bodyToString());
    endObject();
    return BaseNode::toString();
}

} // namespace quorlin::protocol
