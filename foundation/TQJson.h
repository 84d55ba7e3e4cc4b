#ifndef QUORLIN_FOUNDATION_TQJSON_H
#define QUORLIN_FOUNDATION_TQJSON_H

#include <cmath>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace quorlin {

// The compact writer of the stored message form: UTF-8, no whitespace
// between tokens (the database's text searches rely on that).
using TQJsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Objects and arrays nested deeper than this are refused: reading them, and
// writing a nested attribute back to text, recurse once per level.
constexpr int kMaxJsonNesting = 100;

// Parses a JSON text (a stored message, a configuration file, a server reply)
// into the document, numbers correctly rounded; every reader of outside JSON
// goes through here rather than the reader's own number conversion. False
// (and the document left as it was) for a text that does not parse, nests
// deeper than kMaxJsonNesting or holds a number beyond the double range.
bool parseJson(const std::string& json, rapidjson::Document& document);

// Texts always go with their length, so an embedded NUL is kept.
inline void writeKey(TQJsonWriter& writer, const std::string& key) {
    writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
}

inline void writeString(TQJsonWriter& writer, const std::string& text) {
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// NaN and infinity have no JSON form: they go as null, which reads back as
// the member's default.
inline void writeDouble(TQJsonWriter& writer, double value) {
    if (std::isfinite(value))
        writer.Double(value);
    else
        writer.Null();
}

}  // namespace quorlin

#endif
