#include "protocol/BaseNode.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace quorlin::protocol {

namespace {

// The trace in force on this thread: the cap of every dump, and what the
// dumps finished so far left out.
struct TraceState {
    std::size_t cap = SIZE_MAX;
    std::size_t leftOut = 0;
};
thread_local TraceState tTrace;

// The escaped form of one character: a backslash, CR, LF, tab and NUL as
// \\, \r, \n, \t and \0, other control characters \xNN; empty when the
// character stands as it is.
std::string_view escapeOf(unsigned char c, char (&buffer)[4]) {
    if (c >= 0x20 && c != 0x7F && c != '\\') return {};
    switch (c) {
    case '\\':
        return "\\\\";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    case '\0':
        return "\\0";
    default: {
        static const char kHex[] = "0123456789ABCDEF";
        buffer[0] = '\\';
        buffer[1] = 'x';
        buffer[2] = kHex[c >> 4];
        buffer[3] = kHex[c & 0x0F];
        return {buffer, 4};
    }
    }
}

void appendEscaped(std::string& out, std::string_view text) {
    std::size_t run = 0;  // start of the characters not yet appended
    char buffer[4];
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string_view escape = escapeOf(static_cast<unsigned char>(text[i]), buffer);
        if (escape.empty()) continue;
        out.append(text, run, i - run);
        out.append(escape);
        run = i + 1;
    }
    out.append(text, run, std::string_view::npos);
}

// The length of text once escaped.
std::size_t escapedLength(std::string_view text) {
    std::size_t length = text.size();
    char buffer[4];
    for (const char c : text) {
        const std::size_t escape = escapeOf(static_cast<unsigned char>(c), buffer).size();
        if (escape != 0) length += escape - 1;
    }
    return length;
}

} // namespace

BaseNode::TraceScope::TraceScope() : mOuterCap(tTrace.cap), mOuterLeftOut(tTrace.leftOut) {
    tTrace.cap = kMaxTraceText;
    tTrace.leftOut = 0;
}

BaseNode::TraceScope::~TraceScope() {
    tTrace.cap = mOuterCap;
    tTrace.leftOut = mOuterLeftOut;
}

std::string BaseNode::TraceScope::finish(std::string text) const {
    // Each dump held itself to the cap and counted what it left out; the
    // text built from them is cut once more, in case it was put together
    // from pieces.
    std::size_t leftOut = tTrace.leftOut;
    if (text.size() > kMaxTraceText) {
        leftOut += text.size() - kMaxTraceText;
        text.resize(kMaxTraceText);
    }
    if (leftOut == 0) return text;
    return text + " ... (" + std::to_string(leftOut) + " more bytes left out)";
}

std::string BaseNode::escapedText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text);
    return out;
}

std::string BaseNode::toString() {
    trimTrailingComma();
    tTrace.leftOut += mLeftOut;
    mLeftOut = 0;
    std::string text;
    text.swap(mDump);
    return text;
}

void BaseNode::put(std::string_view text) {
    const std::size_t cap = tTrace.cap;
    if (mLeftOut == 0 && text.size() <= cap - std::min(cap, mDump.size())) {
        mDump.append(text);
        return;
    }
    // The last two characters of the whole text, kept or not.
    if (text.size() >= 2) {
        mTail[0] = text[text.size() - 2];
        mTail[1] = text.back();
    } else if (text.size() == 1) {
        mTail[0] = mLeftOut > 0 ? mTail[1] : (mDump.empty() ? '\0' : mDump.back());
        mTail[1] = text[0];
    }
    const std::size_t kept = mLeftOut > 0 ? 0 : std::min(text.size(), cap - std::min(cap, mDump.size()));
    mDump.append(text.substr(0, kept));
    mLeftOut += text.size() - kept;
}

void BaseNode::putEscaped(std::string_view text) {
    // Escaping at most quadruples a text.
    if (mLeftOut == 0 && text.size() <= (tTrace.cap - std::min(tTrace.cap, mDump.size())) / 4) {
        appendEscaped(mDump, text);
        return;
    }
    // Escaped a block at a time up to the cap, then only counted. Every
    // writer puts its separator next, so the tail is set there.
    constexpr std::size_t kBlock = 4096;
    std::string block;
    std::size_t done = 0;
    while (done < text.size() && mLeftOut == 0) {
        const std::string_view part = text.substr(done, kBlock);
        block.clear();
        appendEscaped(block, part);
        put(block);
        done += part.size();
    }
    mLeftOut += escapedLength(text.substr(done));
}

void BaseNode::putNumber(const char* begin, const char* end) {
    put(std::string_view(begin, static_cast<std::size_t>(end - begin)));
    put(", ");
}

void BaseNode::beginObject() { put("{ "); }

void BaseNode::endObject() {
    trimTrailingComma();
    put(" }, ");
}

void BaseNode::beginArray() { put("[ "); }

void BaseNode::endArray() {
    trimTrailingComma();
    put(" ], ");
}

void BaseNode::writeKey(std::string_view key) {
    put(key);
    put(" : ");
}

void BaseNode::writeString(std::string_view text) {
    putEscaped(text);
    put(", ");
}

void BaseNode::writeDump(std::string_view dump) {
    put(dump);
    put(", ");
}

void BaseNode::writeName(std::string_view name) { writeDump(name); }

void BaseNode::writeBool(bool value) { writeName(value ? "true" : "false"); }

// std::to_chars never looks at a locale: no grouping, "." as decimal point.
void BaseNode::writeInt64(int64_t value) {
    char text[64];
    putNumber(text, std::to_chars(text, text + sizeof(text), value).ptr);
}

void BaseNode::writeUInt64(uint64_t value) {
    char text[64];
    putNumber(text, std::to_chars(text, text + sizeof(text), value).ptr);
}

void BaseNode::writeDouble(double value) {
    // The stream default: %g with precision 6 (3.14159, 1e+10, 0.333333).
    char text[64];
    putNumber(text, std::to_chars(text, text + sizeof(text), value, std::chars_format::general, 6).ptr);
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
    if (mLeftOut == 0) {
        if (mDump.size() > 2 && mDump[mDump.size() - 2] == ',') mDump.resize(mDump.size() - 2);
        return;
    }
    // Cut by a trace: the text would end with the tail; its last two
    // characters come off what was left out first.
    if (mDump.size() + mLeftOut > 2 && mTail[0] == ',') {
        const std::size_t fromLeftOut = std::min<std::size_t>(2, mLeftOut);
        mLeftOut -= fromLeftOut;
        mDump.resize(mDump.size() - (2 - fromLeftOut));
        // Unknown now; the next writer's separator sets it again.
        mTail[0] = mTail[1] = '\0';
    }
}

void BaseNode::writeLabel(int value, const char* const* labels, std::size_t count) {
    if (value >= 0 && static_cast<std::size_t>(value) < count)
        writeName(labels[value]);
    else
        writeInt64(value);
}

} // namespace quorlin::protocol
