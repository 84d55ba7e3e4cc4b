#include "protocol/BaseNode.h"

#include <charconv>

namespace quorlin::protocol {

namespace {

// std::to_chars never looks at a locale: no grouping, "." as decimal point.
template <class... Format>
void appendNumber(std::string& out, Format... format) {
    char text[64];
    auto result = std::to_chars(text, text + sizeof(text), format...);
    out.append(text, result.ptr);
    out.append(", ");
}

} // namespace

std::string BaseNode::toString() {
    trimTrailingComma();
    std::string text;
    text.swap(mDump);
    return text;
}

void BaseNode::beginObject() { mDump.append("{ "); }

void BaseNode::endObject() {
    trimTrailingComma();
    mDump.append(" }, ");
}

void BaseNode::beginArray() { mDump.append("[ "); }

void BaseNode::endArray() {
    trimTrailingComma();
    mDump.append(" ], ");
}

void BaseNode::writeKey(std::string_view key) {
    mDump.append(key);
    mDump.append(" : ");
}

void BaseNode::writeString(std::string_view text) {
    mDump.append(text);
    mDump.append(", ");
}

void BaseNode::writeName(std::string_view name) { writeString(name); }

void BaseNode::writeBool(bool value) { writeString(value ? "true" : "false"); }

void BaseNode::writeInt64(int64_t value) { appendNumber(mDump, value); }

void BaseNode::writeUInt64(uint64_t value) { appendNumber(mDump, value); }

void BaseNode::writeDouble(double value) {
    // The stream default: %g with precision 6 (3.14159, 1e+10, 0.333333).
    appendNumber(mDump, value, std::chars_format::general, 6);
}

void BaseNode::writeStringEntry(std::string_view key, std::string_view text) {
    writeKey(key);
    writeString(text);
}

void BaseNode::writeInt64Entry(std::string_view key, int64_t value) {
    writeKey(key);
    writeInt64(value);
}

void BaseNode::writeUInt64Entry(std::string_view key, uint64_t value) {
    writeKey(key);
    writeUInt64(value);
}

void BaseNode::trimTrailingComma() {
    if (mDump.size() > 2 && mDump[mDump.size() - 2] == ',') mDump.resize(mDump.size() - 2);
}

void BaseNode::writeLabel(int value, const char* const* labels, std::size_t count) {
    if (value >= 0 && static_cast<std::size_t>(value) < count)
        writeName(labels[value]);
    else
        writeInt64(value);
}

} // namespace quorlin::protocol
