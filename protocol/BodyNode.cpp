/*
 * Body-node dump writers built on BaseNode's: each entry writes its key, then its value; a list
 * writes its key, then its elements in brackets.
 */
#include "protocol/BodyNode.h"

namespace quorlin::protocol {

void BodyNode::writeJidEntry(std::string_view key, const pb::JID& jid) {
    writeStringEntry(key, JID::fullText(jid));
}

void BodyNode::writeJidList(std::string_view key, const std::vector<JID>& jids) {
    // An empty list writes no key either, so the field is absent.
    if (jids.empty()) return;
    writeKey(key);
    beginArray();
    for (const JID& jid : jids) writeString(jid.toFullString());
    endArray();
}

void BodyNode::writeDoubleEntry(std::string_view key, double value) {
    writeKey(key);
    writeDouble(value);
}

void BodyNode::writeLabelEntry(std::string_view key, int value, const char* const* labels, std::size_t count) {
    writeKey(key);
    writeLabel(value, labels, count);
}

void BodyNode::writeLabelIfAny(int value, const char* const* labels, std::size_t count) {
    // Out-of-range values, negatives included, write nothing.
    if (value >= 0 && static_cast<std::size_t>(value) < count) writeName(labels[value]);
}

} // namespace quorlin::protocol
