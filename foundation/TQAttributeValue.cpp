/*
 * Holds one attribute value as a type tag plus a text form, or a list of strings for STRVECTOR, so
 * every scalar type is stored and read back through text. Constructors and setValue overloads
 * convert the value to text and set the tag together: floats go through floatText, other scalars
 * through toString. is<T> compares the tag. value<T> parses the text into the requested type
 * whatever the tag, and bind passes the value to an SQLite statement parameter chosen by the tag.
 * TQJsonString is a string whose text is kept under its own JSON tag.
 */
#include "TQAttributeValue.h"

#include "foundation/TQUtils.h"

#include <sqlite3.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <iterator>
#include <limits>
#include <locale>
#include <sstream>
#include <system_error>
#include <utility>

namespace quorlin {

namespace {

// The default stream form (six significant digits) when it reads back
// exactly, else the fewest digits that do; "nan"/"inf" for the rest.
template <class F>
std::string floatText(F value) {
    char buffer[64];
    // Non-finite values skip the round-trip loop; to_chars without a format writes "nan", "inf" or
    // "-inf".
    if (!std::isfinite(value)) {
        const auto written = std::to_chars(std::begin(buffer), std::end(buffer), value);
        return std::string(buffer, written.ptr);
    }
    // Precision climbs from 6 until the text reads back as the same value, capped at max_digits10
    // (9 for float, 17 for double). Example: 123456.7 gives "123457" at precision 6, which differs
    // from the value, then "123456.7" at 7, which matches and is returned.
    for (int precision = 6;; ++precision) {
        const auto written = std::to_chars(std::begin(buffer), std::end(buffer), value,
                                           std::chars_format::general, precision);
        F back{};
        std::from_chars(buffer, written.ptr, back);
        if (back == value || precision >= std::numeric_limits<F>::max_digits10)
            return std::string(buffer, written.ptr);
    }
}

template <class F>
F floatRead(const std::string& text) {
    std::istringstream in(text);
    // The classic locale keeps '.' as the decimal point whatever the global locale is, matching
    // what to_chars wrote.
    in.imbue(std::locale::classic());
    F value{};
    if (in >> value) return value;
    // Streams do not read the "nan" and "inf" texts of non-finite values.
    const char* first = text.data();
    // Leading whitespace is skipped by hand, as the stream did, because from_chars does not skip
    // it.
    const char* const last = first + text.size();
    while (first != last && std::isspace(static_cast<unsigned char>(*first))) ++first;
    F parsed{};
    // from_chars accepts "nan", "inf" and "infinity" in any letter case.
    if (std::from_chars(first, last, parsed).ec == std::errc()) return parsed;
    // Text that neither reader accepts gives whatever the stream left in value: zero for empty
    // text or text holding no number.
    return value;
}

}  // namespace

// A null value has empty text and an empty list; bind gives it SQL NULL.
TQAttributeValue::TQAttributeValue() : mType(NULLOBJ) {}

TQAttributeValue::TQAttributeValue(bool value) : mText(toString(value)), mType(BOOL) {}

TQAttributeValue::TQAttributeValue(char value) : mText(toString(value)), mType(CHAR) {}

TQAttributeValue::TQAttributeValue(unsigned char value)
    : mText(toString(value)), mType(UCHAR) {}

TQAttributeValue::TQAttributeValue(short value) : mText(toString(value)), mType(SHORT) {}

TQAttributeValue::TQAttributeValue(unsigned short value)
    : mText(toString(value)), mType(USHORT) {}

TQAttributeValue::TQAttributeValue(int value) : mText(toString(value)), mType(INT) {}

TQAttributeValue::TQAttributeValue(unsigned int value) : mText(toString(value)), mType(UINT) {}

TQAttributeValue::TQAttributeValue(std::int64_t value)
    : mText(toString(value)), mType(INT64) {}

TQAttributeValue::TQAttributeValue(std::uint64_t value)
    : mText(toString(value)), mType(UINT64) {}

TQAttributeValue::TQAttributeValue(float value) : mText(floatText(value)), mType(FLOAT) {}

TQAttributeValue::TQAttributeValue(double value) : mText(floatText(value)), mType(DOUBLE) {}

TQAttributeValue::TQAttributeValue(const std::string& value) : mText(value), mType(STRING) {}

// A null pointer is stored as empty text, still tagged STRING.
TQAttributeValue::TQAttributeValue(const char* value)
    : mText(value != nullptr ? value : ""), mType(STRING) {}

// The text stays empty, so reading a list as std::string gives "".
TQAttributeValue::TQAttributeValue(const std::vector<std::string>& value)
    : mType(STRVECTOR), mList(value) {}

TQAttributeValue::TQAttributeValue(const TQJsonString& value)
    : mText(value.get()), mType(JSONSTRING) {}

// Every scalar setter goes through here, so the tag and text change together; the list is left as
// it is.
void TQAttributeValue::setText(int type, std::string text) {
    mType = type;
    mText = std::move(text);
}

void TQAttributeValue::setValue(const bool& value) { setText(BOOL, toString(value)); }
void TQAttributeValue::setValue(const char& value) { setText(CHAR, toString(value)); }
void TQAttributeValue::setValue(const unsigned char& value) { setText(UCHAR, toString(value)); }
void TQAttributeValue::setValue(const short& value) { setText(SHORT, toString(value)); }
void TQAttributeValue::setValue(const unsigned short& value) { setText(USHORT, toString(value)); }
void TQAttributeValue::setValue(const int& value) { setText(INT, toString(value)); }
void TQAttributeValue::setValue(const unsigned int& value) { setText(UINT, toString(value)); }
void TQAttributeValue::setValue(const std::int64_t& value) { setText(INT64, toString(value)); }
void TQAttributeValue::setValue(const std::uint64_t& value) { setText(UINT64, toString(value)); }
void TQAttributeValue::setValue(const float& value) { setText(FLOAT, floatText(value)); }
void TQAttributeValue::setValue(const double& value) { setText(DOUBLE, floatText(value)); }
void TQAttributeValue::setValue(const std::string& value) { setText(STRING, value); }
void TQAttributeValue::setValue(const char* const& value) {
    setText(STRING, value != nullptr ? value : "");
}
void TQAttributeValue::setValue(char* const& value) {
    // A non-const pointer forwards to the const overload, so the same null-to-empty rule holds.
    setValue(static_cast<const char*>(value));
}
void TQAttributeValue::setValue(const std::vector<std::string>& value) {
    // Empties the text so a string read of the list gives "" rather than the earlier scalar's
    // text.
    setText(STRVECTOR, std::string());
    mList = value;
}
void TQAttributeValue::setValue(const TQJsonString& value) { setText(JSONSTRING, value.get()); }

// Tags must match exactly, with no widening: a value set from an int passes is<int>() but fails
// is<std::int64_t>().
template <> bool TQAttributeValue::is<bool>() const { return mType == BOOL; }
template <> bool TQAttributeValue::is<char>() const { return mType == CHAR; }
template <> bool TQAttributeValue::is<unsigned char>() const { return mType == UCHAR; }
template <> bool TQAttributeValue::is<short>() const { return mType == SHORT; }
template <> bool TQAttributeValue::is<unsigned short>() const { return mType == USHORT; }
template <> bool TQAttributeValue::is<int>() const { return mType == INT; }
template <> bool TQAttributeValue::is<unsigned int>() const { return mType == UINT; }
template <> bool TQAttributeValue::is<std::int64_t>() const { return mType == INT64; }
template <> bool TQAttributeValue::is<std::uint64_t>() const { return mType == UINT64; }
template <> bool TQAttributeValue::is<float>() const { return mType == FLOAT; }
template <> bool TQAttributeValue::is<double>() const { return mType == DOUBLE; }
template <> bool TQAttributeValue::is<std::string>() const { return mType == STRING; }
template <> bool TQAttributeValue::is<std::vector<std::string>>() const {
    return mType == STRVECTOR;
}
template <> bool TQAttributeValue::is<TQJsonString>() const { return mType == JSONSTRING; }

// Each getter parses the text whatever the tag, so asking for a type other than the stored one
// reads that text as the asked type.
template <> bool TQAttributeValue::value<bool>() const { return fromString<bool>(mText); }
// A character value is its text's first character, whitespace included: a
// stream would skip a stored ' ' or '\n' and read nothing.
template <> char TQAttributeValue::value<char>() const {
    if ((mType == CHAR || mType == UCHAR) && !mText.empty()) return mText[0];
    return fromString<char>(mText);
}
// Same first-character rule as for char; the cast turns a stored byte 0xE9 into 233 rather than a
// negative number.
template <> unsigned char TQAttributeValue::value<unsigned char>() const {
    if ((mType == CHAR || mType == UCHAR) && !mText.empty())
        return static_cast<unsigned char>(mText[0]);
    return fromString<unsigned char>(mText);
}
template <> short TQAttributeValue::value<short>() const { return fromString<short>(mText); }
template <> unsigned short TQAttributeValue::value<unsigned short>() const {
    return fromString<unsigned short>(mText);
}
template <> int TQAttributeValue::value<int>() const { return fromString<int>(mText); }
template <> unsigned int TQAttributeValue::value<unsigned int>() const {
    return fromString<unsigned int>(mText);
}
template <> std::int64_t TQAttributeValue::value<std::int64_t>() const {
    return fromString<std::int64_t>(mText);
}
template <> std::uint64_t TQAttributeValue::value<std::uint64_t>() const {
    return fromString<std::uint64_t>(mText);
}
template <> float TQAttributeValue::value<float>() const { return floatRead<float>(mText); }
template <> double TQAttributeValue::value<double>() const { return floatRead<double>(mText); }
// The text is returned for every tag; a STRVECTOR holds empty text.
template <> std::string TQAttributeValue::value<std::string>() const { return mText; }
template <> std::vector<std::string> TQAttributeValue::value<std::vector<std::string>>() const {
    return mList;
}
template <> TQJsonString TQAttributeValue::value<TQJsonString>() const {
    return TQJsonString(mText);
}

int TQAttributeValue::type() const {
    return mType;
}

// Gives the int that bind uses for the CHAR, UCHAR, SHORT, USHORT and INT tags.
int TQAttributeValue::intForm() const {
    if (mType != CHAR && mType != UCHAR) return value<int>();
    if (mText.empty()) return 0;
    // A digit reads as its number; any other character, which would not read
    // as an int at all, stands for its code.
    const unsigned char c = static_cast<unsigned char>(mText[0]);
    // Example: '7' gives 7, while 'A' is no digit and gives its code 65.
    if (std::isdigit(c)) return c - '0';
    // A CHAR byte above 127 comes out negative where char is signed (0xE9 gives -23), while UCHAR
    // gives 233.
    return mType == CHAR ? static_cast<int>(static_cast<char>(c)) : static_cast<int>(c);
}

// Binds at SQLite's one-based parameter index. Returns false for a null statement, a STRVECTOR,
// text longer than INT_MAX bytes, or any result other than SQLITE_OK.
bool TQAttributeValue::bind(sqlite3_stmt* statement, int index) const {
    if (statement == nullptr) return false;
    int result = SQLITE_OK;
    switch (mType) {
    case BOOL:
        // bool is bound as the integer 1 or 0.
        result = sqlite3_bind_int(statement, index, value<bool>() ? 1 : 0);
        break;
    case CHAR:
    case UCHAR:
    case SHORT:
    case USHORT:
    case INT:
        result = sqlite3_bind_int(statement, index, intForm());
        break;
    case UINT:
        // 64 bits keep the values above the int range.
        result = sqlite3_bind_int64(statement, index, value<unsigned int>());
        break;
    case INT64:
        result = sqlite3_bind_int64(statement, index, value<std::int64_t>());
        break;
    case UINT64:
        // Values above the int64 range wrap to negative: 2^64-1 binds as -1.
        result = sqlite3_bind_int64(statement, index,
                                    static_cast<sqlite3_int64>(value<std::uint64_t>()));
        break;
    case FLOAT:
    case DOUBLE:
        // FLOAT text is read as a double, so a float stored as "0.1" binds the double 0.1, not the
        // float's exact binary value.
        result = sqlite3_bind_double(statement, index, value<double>());
        break;
    case STRING:
    case JSONSTRING:
        // The exact length, so that a zero byte inside the text is bound too;
        // SQLite keeps its own copy.
        if (mText.size() > static_cast<std::size_t>(INT_MAX)) return false;
        result = sqlite3_bind_text(statement, index, mText.data(), static_cast<int>(mText.size()),
                                   SQLITE_TRANSIENT);
        break;
    case NULLOBJ:
        result = sqlite3_bind_null(statement, index);
        break;
    default:
        // STRVECTOR has no column form.
        return false;
    }
    return result == SQLITE_OK;
}

TQJsonString::TQJsonString() = default;

// Copies the text. The assignment forms below take a std::string or a C string, and a null C
// string gives empty text.
TQJsonString::TQJsonString(const std::string& text) : std::string(text) {}

TQJsonString::TQJsonString(const TQJsonString& other) = default;

TQJsonString::~TQJsonString() = default;

TQJsonString& TQJsonString::operator=(const TQJsonString& other) = default;

TQJsonString& TQJsonString::operator=(const std::string& text) {
    std::string::operator=(text);
    return *this;
}

TQJsonString& TQJsonString::operator=(const char* text) {
    std::string::operator=(text != nullptr ? text : "");
    return *this;
}

// Returns the object as its base string, which is what the JSONSTRING constructor and setter store
// as text.
const std::string& TQJsonString::get() const {
    return *this;
}

}  // namespace quorlin
