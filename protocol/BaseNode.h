#ifndef QUORLIN_PROTOCOL_BASENODE_H
#define QUORLIN_PROTOCOL_BASENODE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorlin::protocol {

// Common base of the protocol nodes: renders a node as one line of text for
// the frame traces, e.g. "{ key : value, list : [ a, b ], nested : {  } }".
//
// A node's toString override writes its fields with the writers below and
// ends with BaseNode::toString, which hands the text out and empties the
// buffer. Numbers are formatted without any locale, so the text is the same
// whatever locale the application set. One thread at a time per node.
//
// Traces: a frame's dump may run to many times the frame's size, so a trace
// is built through traceText, which holds every dump built inside it on its
// thread to kMaxTraceText characters. What does not fit is counted, not
// written, and the trace ends by saying how much it left out.
class BaseNode {
public:
    // What a dump shows in place of a secret (credentials, attachment and
    // encryption keys); the wire keeps the value.
    static constexpr const char* kMaskedSecret = "***";
    // The most of one dump a trace shows.
    static constexpr std::size_t kMaxTraceText = 64 * 1024;

    // What build returns, every dump built inside it on this thread held to
    // kMaxTraceText characters. A dump that fits is returned as it stands;
    // otherwise its first kMaxTraceText characters followed by
    // " ... (N more bytes left out)".
    template <class Build>
    static std::string traceText(Build build) {
        TraceScope scope;
        return scope.finish(build());
    }

    BaseNode() = default;
    BaseNode(const BaseNode&) : mDump() {}
    BaseNode& operator=(const BaseNode&) { return *this; }
    virtual ~BaseNode() = default;

    // The finished dump: drops a trailing ", ", returns the text and leaves
    // the buffer empty.
    virtual std::string toString();

    // Text from outside as a dump writes it: a backslash, CR, LF, tab and NUL
    // become \\, \r, \n, \t and \0, other control characters \xNN, so a
    // text can neither break a trace line nor forge one. Everything else,
    // UTF-8 included, stays as it is.
    static std::string escapedText(std::string_view text);

protected:
    // Every writer below ends with a separator of two characters or more
    // (", ", " : ", "{ ", "[ "), which trimTrailingComma relies on once a
    // trace has cut the text.
    void beginObject();                    // "{ "
    void endObject();                      // trim, " }, "
    void beginArray();                     // "[ "
    void endArray();                       // trim, " ], "
    void writeKey(std::string_view key);   // key, " : "
    // Text from outside (the wire, the caller), escaped as escapedText does.
    void writeString(std::string_view text);
    // The finished dump of another node, as it stands (its texts are escaped).
    void writeDump(std::string_view dump);
    void writeName(std::string_view name); // an enum label, "true" or "false"
    void writeBool(bool value);
    void writeInt64(int64_t value);
    void writeUInt64(uint64_t value);
    void writeDouble(double value);        // general format, 6 significant digits
    // writeName of the label of an enum value, or the number when the value
    // has no label.
    template <std::size_t N>
    void writeLabel(int value, const char* const (&labels)[N]) {
        writeLabel(value, labels, N);
    }
    void writeLabel(int value, const char* const* labels, std::size_t count);
    // writeKey, then the value: one present field.
    void writeStringEntry(std::string_view key, std::string_view text);
    void writeDumpEntry(std::string_view key, std::string_view dump);
    void writeInt64Entry(std::string_view key, int64_t value);
    void writeUInt64Entry(std::string_view key, uint64_t value);
    // Drops the last two characters when the buffer holds more than two and
    // the second-to-last is ",".
    void trimTrailingComma();

private:
    // While it lives, dumps on this thread are held to kMaxTraceText and
    // count what they leave out.
    class TraceScope {
    public:
        TraceScope();
        ~TraceScope();
        TraceScope(const TraceScope&) = delete;
        TraceScope& operator=(const TraceScope&) = delete;
        std::string finish(std::string text) const;

    private:
        std::size_t mOuterCap;
        std::size_t mOuterLeftOut;
    };

    // Appends text, or as much as the trace in force leaves room for.
    void put(std::string_view text);
    // The same for text from outside, escaped as escapedText does.
    void putEscaped(std::string_view text);
    void putNumber(const char* begin, const char* end);

    std::string mDump;
    // Past the cap of a trace: the characters this dump left out, and the
    // last two characters it would end with.
    std::size_t mLeftOut = 0;
    char mTail[2] = {0, 0};
};

} // namespace quorlin::protocol

#endif
