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

void appendEscaped(std::string& out, std::string_view text) {
    std::size_t run = 0;  // start of the characters not yet appended
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7F && c != '\\') continue;
        out.append(text, run, i - run);
        run = i + 1;
        switch (c) {
        case '\\':
            out.append("\\\\");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '\0':
            out.append("\\0");
            break;
        default: {
            static const char kHex[] = "0123456789ABCDEF";
            const char escape[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0x0F]};
            out.append(escape, sizeof(escape));
            break;
        }
        }
    }
    out.append(text, run, std::string_view::npos);
}

} // namespace

std::string BaseNode::escapedText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text);
    return out;
}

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
    appendEscaped(mDump, text);
    mDump.append(", ");
}

void BaseNode::writeDump(std::string_view dump) {
    mDump.append(dump);
    mDump.append(", ");
}

void BaseNode::writeName(std::string_view name) { writeDump(name); }

void BaseNode::writeBool(bool value) { writeName(value ? "true" : "false"); }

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

void BaseNode::writeDumpEntry(std::string_view key, std::string_view dump) {
    writeKey(key);
    writeDump(dump);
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
