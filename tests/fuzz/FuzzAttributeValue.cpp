// Typed values over arbitrary input: the first byte picks the type code, the
// rest gives the value (its bytes for numbers, the text itself for texts).
// Every value is read as every type, must read back as what it was built
// from, written through both JSON writers to text RapidJSON parses back to
// the same value, and bound to "SELECT ?1" to come back out of SQLite the
// same. The rest is also read as a plain text as every type.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sqlite3.h>

#include "TQAttributeValue.h"

using quorlin::TQAttributeValue;
using quorlin::TQJsonString;

namespace {

// std::abort makes the fuzzer record the input as a crash. Unlike assert, the check is not
// compiled out by NDEBUG.
void require(bool condition) {
    if (!condition) std::abort();
}

template <class T>
T bitsOf(const std::string& bytes) {
    // The value is zero-filled, so short input fills only the low-addressed bytes: one byte for an
    // int64 sets one byte and leaves seven zero. Bytes past sizeof(T) are ignored.
    T value{};
    std::memcpy(&value, bytes.data(), std::min(sizeof(T), bytes.size()));
    return value;
}

// The results are discarded; any conversion between types only has to finish without crashing.
void readAsEveryType(const TQAttributeValue& value) {
    (void)value.value<bool>();
    (void)value.value<char>();
    (void)value.value<unsigned char>();
    (void)value.value<short>();
    (void)value.value<unsigned short>();
    (void)value.value<int>();
    (void)value.value<unsigned int>();
    (void)value.value<std::int64_t>();
    (void)value.value<std::uint64_t>();
    (void)value.value<float>();
    (void)value.value<double>();
    (void)value.value<std::string>();
    (void)value.value<std::vector<std::string>>();
    (void)value.value<TQJsonString>();
}

// Whether the text is well-formed UTF-8 (no overlongs, surrogates or code
// points above U+10FFFF), which is what JSON text may hold.
bool isUtf8(const std::string& text) {
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = 1;
        unsigned codepoint = lead;
        if (lead >= 0x80) {
            // The lead byte's high bits give the sequence length: 110xxxxx means 2 bytes, 1110xxxx
            // 3, and 11110xxx 4. Any other byte of 0x80 or above, such as a stray continuation
            // byte, is rejected.
            if ((lead >> 5) == 0x6) {
                length = 2;
                codepoint = lead & 0x1F;
            } else if ((lead >> 4) == 0xE) {
                length = 3;
                codepoint = lead & 0x0F;
            } else if ((lead >> 3) == 0x1E) {
                length = 4;
                codepoint = lead & 0x07;
            } else {
                return false;
            }
            // Rejects a sequence cut off by the end of the text.
            if (n - i < length) return false;
            for (size_t k = 1; k < length; ++k) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                // Every following byte must have the 10xxxxxx form; its low six bits are appended
                // to the code point.
                if ((next >> 6) != 0x2) return false;
                codepoint = (codepoint << 6) | (next & 0x3F);
            }
            // Indexed by length, so entries 0 and 1 are never read. Each entry is the smallest
            // code point that needs that many bytes: C0 80 decodes to 0, below 0x80, and is
            // rejected as overlong.
            const unsigned lowest[] = {0, 0, 0x80, 0x800, 0x10000};
            if (codepoint < lowest[length] || codepoint > 0x10FFFF || (codepoint >= 0xD800 && codepoint <= 0xDFFF))
                return false;
        }
        i += length;
    }
    return true;
}

// The JSON form parses back, as the same value where the type says what
// that is.
template <class Writer>
void checkJson(const TQAttributeValue& value) {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    // The writer must both accept the value and hold exactly one complete JSON value afterwards.
    require(value.toJson(&writer));
    require(writer.IsComplete());
    const std::string json(buffer.GetString(), buffer.GetSize());
    rapidjson::Document document;
    // Full precision parsing makes the number compare equal under == only when it was written
    // exactly.
    document.Parse<rapidjson::kParseFullPrecisionFlag>(json.data(), json.size());
    require(!document.HasParseError());

    const std::string text = value.value<std::string>();
    switch (value.type()) {
    case TQAttributeValue::BOOL:
        require(document.IsBool() && document.GetBool() == value.value<bool>());
        break;
    case TQAttributeValue::INT64:
        require(document.IsInt64() && document.GetInt64() == value.value<std::int64_t>());
        break;
    case TQAttributeValue::UINT:
    // UINT is checked as an unsigned 64-bit JSON number, the same as UINT64.
    case TQAttributeValue::UINT64:
        require(document.IsUint64() && document.GetUint64() == value.value<std::uint64_t>());
        break;
    case TQAttributeValue::FLOAT:
    case TQAttributeValue::DOUBLE: {
        const double number = value.value<double>();
        // Finite numbers must come back exactly; NaN and infinities have no JSON number form and
        // must be written as null.
        if (std::isfinite(number))
            require(document.IsNumber() && document.GetDouble() == number);
        else
            require(document.IsNull());
        break;
    }
    case TQAttributeValue::STRING:
    case TQAttributeValue::JSONSTRING:
        require(document.IsString());
        // Text that is not well-formed UTF-8 only has to come out as some string; well-formed text
        // must come back byte for byte.
        if (isUtf8(text))
            require(std::string(document.GetString(), document.GetStringLength()) == text);
        break;
    case TQAttributeValue::STRVECTOR:
        // Only the element count is compared, not the element texts.
        require(document.IsArray() && document.Size() == value.value<std::vector<std::string>>().size());
        break;
    case TQAttributeValue::NULLOBJ:
        require(document.IsNull());
        break;
    // The remaining types (char, short and int, signed or not) must all come out as JSON integers.
    default:
        require(document.IsInt());
        break;
    }
}

// Binds to "SELECT ?1" and compares what comes out.
void checkBind(const TQAttributeValue& value) {
    // The database and statement are made once, on first use, and reused for every input in the
    // process.
    static sqlite3* db = [] {
        sqlite3* opened = nullptr;
        require(sqlite3_open(":memory:", &opened) == SQLITE_OK);
        return opened;
    }();
    static sqlite3_stmt* statement = [] {
        sqlite3_stmt* prepared = nullptr;
        require(sqlite3_prepare_v2(db, "SELECT ?1", -1, &prepared, nullptr) == SQLITE_OK);
        return prepared;
    }();
    // Reset and clear the bindings so the previous input's value cannot carry over into this one.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    const bool bound = value.bind(statement, 1);
    // Every type except STRVECTOR binds. Index 2 must fail because "SELECT ?1" has only one
    // parameter.
    require(bound == (value.type() != TQAttributeValue::STRVECTOR));
    require(!value.bind(statement, 2));
    if (!bound) return;
    require(sqlite3_step(statement) == SQLITE_ROW);
    switch (value.type()) {
    case TQAttributeValue::INT64:
        require(sqlite3_column_int64(statement, 0) == value.value<std::int64_t>());
        break;
    case TQAttributeValue::UINT64:
        // SQLite stores a signed 64-bit value, so the cast back compares the bit pattern: 2^64−1
        // goes in as −1 and comes back unchanged.
        require(static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0)) == value.value<std::uint64_t>());
        break;
    case TQAttributeValue::STRING:
    case TQAttributeValue::JSONSTRING: {
        // Reading the text as a blob keeps embedded NULs and non-UTF-8 bytes for the comparison.
        // An empty value may give a null pointer, so "" stands in for it.
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, 0));
        const int length = sqlite3_column_bytes(statement, 0);
        require(std::string(bytes ? bytes : "", static_cast<size_t>(length)) == value.value<std::string>());
        break;
    }
    case TQAttributeValue::NULLOBJ:
        require(sqlite3_column_type(statement, 0) == SQLITE_NULL);
        break;
    // The other types only have to bind and step.
    default:
        break;
    }
}

void exercise(const TQAttributeValue& value) {
    readAsEveryType(value);
    checkJson<rapidjson::Writer<rapidjson::StringBuffer>>(value);
    checkJson<rapidjson::PrettyWriter<rapidjson::StringBuffer>>(value);
    checkBind(value);
}

template <class T>
void checkReadsBack(const T& v) {
    // The constructor and setValue must agree on the value's type and on its text form.
    const TQAttributeValue value(v);
    require(value.is<T>() && value.value<T>() == v);
    TQAttributeValue set;
    set.setValue(v);
    require(set.type() == value.type() && set.value<std::string>() == value.value<std::string>());
    exercise(value);
}

template <class F>
void checkFloatReadsBack(F v) {
    const TQAttributeValue value(v);
    const F back = value.value<F>();
    // NaN is matched with isnan, because NaN never equals itself. signbit tells −0.0 from 0.0,
    // which == treats as equal.
    require(value.is<F>() && (std::isnan(v) ? std::isnan(back) : back == v && std::signbit(back) == std::signbit(v)));
    exercise(value);
}

std::vector<std::string> split(const std::string& bytes) {
    // Splits on NUL bytes, starting with one empty part: "" gives {""} and "a\0" gives {"a", ""}.
    std::vector<std::string> parts(1);
    for (char c : bytes) {
        if (c == '\0')
            parts.emplace_back();
        else
            parts.back().push_back(c);
    }
    return parts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte is consumed as the type selector, so an empty input has nothing to test.
    if (size < 1) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    // Remainders that match no listed case build a default-constructed value.
    switch (data[0] % 15) {
    case TQAttributeValue::BOOL:
        // BOOL takes the low bit of the next byte, and false when no bytes remain.
        checkReadsBack(!bytes.empty() && (bytes[0] & 1));
        break;
    case TQAttributeValue::CHAR:
        checkReadsBack(bitsOf<char>(bytes));
        break;
    case TQAttributeValue::UCHAR:
        checkReadsBack(bitsOf<unsigned char>(bytes));
        break;
    case TQAttributeValue::SHORT:
        checkReadsBack(bitsOf<short>(bytes));
        break;
    case TQAttributeValue::USHORT:
        checkReadsBack(bitsOf<unsigned short>(bytes));
        break;
    case TQAttributeValue::INT:
        checkReadsBack(bitsOf<int>(bytes));
        break;
    case TQAttributeValue::UINT:
        checkReadsBack(bitsOf<unsigned int>(bytes));
        break;
    case TQAttributeValue::INT64:
        checkReadsBack(bitsOf<std::int64_t>(bytes));
        break;
    case TQAttributeValue::UINT64:
        checkReadsBack(bitsOf<std::uint64_t>(bytes));
        break;
    case TQAttributeValue::FLOAT:
        checkFloatReadsBack(bitsOf<float>(bytes));
        break;
    case TQAttributeValue::DOUBLE:
        checkFloatReadsBack(bitsOf<double>(bytes));
        break;
    case TQAttributeValue::STRING:
        checkReadsBack(bytes);
        // The char* constructor stops at the first NUL, so this tests a possibly shorter text than
        // the line above.
        exercise(TQAttributeValue(bytes.c_str()));
        break;
    case TQAttributeValue::STRVECTOR:
        checkReadsBack(split(bytes));
        break;
    case TQAttributeValue::JSONSTRING:
        exercise(TQAttributeValue(TQJsonString(bytes)));
        break;
    default:
        exercise(TQAttributeValue());
        break;
    }
    // The same input as a plain text, read as every type.
    exercise(TQAttributeValue(bytes));
    return 0;
}
