#include "foundation/TQJson.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include <rapidjson/reader.h>

namespace quorlin {

namespace {

// Takes the reader's events into the document, with two changes:
// - numbers arrive as their text and are converted here, correctly
//   rounded: RapidJSON 1.1's own conversion gives unrelated values (and
//   overflows its exponent arithmetic) for some valid numbers, such as
//   0e308, 2e308 or 184467440737095516155;
// - objects and arrays nested deeper than kMaxJsonNesting end the parse, so
//   neither the reader nor a later writer recurses without bound.
class ReadingHandler {
public:
    explicit ReadingHandler(rapidjson::Document& document) : mDocument(document) {}

    bool Null() { return mDocument.Null(); }
    bool Bool(bool value) { return mDocument.Bool(value); }
    bool Int(int value) { return mDocument.Int(value); }
    bool Uint(unsigned value) { return mDocument.Uint(value); }
    bool Int64(std::int64_t value) { return mDocument.Int64(value); }
    bool Uint64(std::uint64_t value) { return mDocument.Uint64(value); }
    bool Double(double value) { return mDocument.Double(value); }
    bool String(const char* text, rapidjson::SizeType length, bool copy) {
        return mDocument.String(text, length, copy);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) { return mDocument.Key(text, length, copy); }
    bool StartObject() { return ++mDepth <= kMaxJsonNesting && mDocument.StartObject(); }
    bool EndObject(rapidjson::SizeType members) {
        --mDepth;
        return mDocument.EndObject(members);
    }
    bool StartArray() { return ++mDepth <= kMaxJsonNesting && mDocument.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) {
        --mDepth;
        return mDocument.EndArray(elements);
    }

    // Integers as the reader would give them (Int or Int64 when negative,
    // Uint or Uint64 otherwise, a double beyond 64 bits); everything else
    // as a double. A number beyond the double range fails the parse, as the
    // reader's own check does for most of them; one below it reads as zero.
    bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
        const char* const end = text + length;
        bool integer = true;
        for (const char* p = text; p != end; ++p)
            if (*p == '.' || *p == 'e' || *p == 'E') integer = false;
        if (integer) {
            if (*text == '-') {
                std::int64_t value = 0;
                if (std::from_chars(text, end, value).ec == std::errc()) {
                    if (value >= std::numeric_limits<int>::min()) return Int(static_cast<int>(value));
                    return Int64(value);
                }
            } else {
                std::uint64_t value = 0;
                if (std::from_chars(text, end, value).ec == std::errc()) {
                    if (value <= std::numeric_limits<unsigned>::max()) return Uint(static_cast<unsigned>(value));
                    return Uint64(value);
                }
            }
        }
        double value = 0;
        const auto result = std::from_chars(text, end, value);
        if (result.ec == std::errc()) return Double(value);
        if (result.ec != std::errc::result_out_of_range || !isUnderflow(text, end)) return false;
        return Double(*text == '-' ? -0.0 : 0.0);
    }

private:
    // Whether a number out of the double range is so close to zero rather
    // than so far from it.
    static bool isUnderflow(const char* text, const char* end) {
        long double wide = 0;
        if (std::from_chars(text, end, wide).ec == std::errc()) return std::fabs(wide) < 1;
        for (const char* p = text; p + 1 < end; ++p)
            if ((*p == 'e' || *p == 'E') && p[1] == '-') return true;
        return false;
    }

    rapidjson::Document& mDocument;
    int mDepth = 0;
};

}  // namespace

bool parseJson(const std::string& json, rapidjson::Document& document) {
    bool parsed = false;
    auto generate = [&](rapidjson::Document& target) {
        rapidjson::MemoryStream bytes(json.data(), json.size());
        rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(bytes);
        rapidjson::Reader reader;
        ReadingHandler handler(target);
        parsed = !reader.Parse<rapidjson::kParseNumbersAsStringsFlag>(stream, handler).IsError();
        return parsed;
    };
    document.Populate(generate);
    return parsed;
}

}  // namespace quorlin
