#ifndef QUORLIN_TQATTRIBUTEVALUE_H
#define QUORLIN_TQATTRIBUTEVALUE_H

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "QuorlinExport.h"
#include "TQJsonString.h"

struct sqlite3_stmt;

namespace quorlin {

// A dynamically typed value kept as its text form plus a type code (a list of
// texts for STRVECTOR). It carries message attributes, configuration
// entries, request parameters and SQL parameters.
//
// Float and double texts have six significant digits when those read back
// exactly ("0.5", "3", "1.5e+10"), and otherwise as many as it takes
// ("1234567", "116.407396"); NaN and infinity are kept as "nan" and "inf"
// and read back. CHAR and UCHAR keep the character itself as their text and
// are written to JSON and bound as the character's code.
class QUORLIN_API TQAttributeValue {
public:
    enum TQAttributeType {
        BOOL = 0,
        CHAR = 1,
        UCHAR = 2,
        SHORT = 3,
        USHORT = 4,
        INT = 5,
        UINT = 6,
        INT64 = 7,
        UINT64 = 8,
        FLOAT = 9,
        DOUBLE = 10,
        STRING = 11,
        STRVECTOR = 12,
        JSONSTRING = 13,
        NULLOBJ = 14
    };

    TQAttributeValue();
    TQAttributeValue(bool value);
    TQAttributeValue(char value);
    TQAttributeValue(unsigned char value);
    TQAttributeValue(short value);
    TQAttributeValue(unsigned short value);
    TQAttributeValue(int value);
    TQAttributeValue(unsigned int value);
    TQAttributeValue(std::int64_t value);
    TQAttributeValue(std::uint64_t value);
    TQAttributeValue(float value);
    TQAttributeValue(double value);
    TQAttributeValue(const std::string& value);
    // A null pointer is taken as the empty text.
    TQAttributeValue(const char* value);
    TQAttributeValue(const std::vector<std::string>& value);
    TQAttributeValue(const TQJsonString& value);

    // Each sets the type code and text form of its type; only the list form
    // replaces the list (and empties the text).
    void setValue(const bool& value);
    void setValue(const char& value);
    void setValue(const unsigned char& value);
    void setValue(const short& value);
    void setValue(const unsigned short& value);
    void setValue(const int& value);
    void setValue(const unsigned int& value);
    void setValue(const std::int64_t& value);
    void setValue(const std::uint64_t& value);
    void setValue(const float& value);
    void setValue(const double& value);
    void setValue(const std::string& value);
    void setValue(const char* const& value);
    void setValue(char* const& value);
    void setValue(const std::vector<std::string>& value);
    void setValue(const TQJsonString& value);

    // True when the type code is T's.
    template <class T>
    bool is() const;

    // The text read as T, whatever the type code; 0 (or an empty value)
    // when nothing of T can be read. The list for std::vector<std::string>.
    template <class T>
    T value() const;

    int type() const;

    // Writes the value into a RapidJSON writer (Writer or PrettyWriter).
    // Float and double values that are NaN or infinite are written as null,
    // which JSON can hold. False for a null writer.
    template <class Writer>
    bool toJson(Writer* writer) const;

    // Binds the value to parameter index (from 1) of statement. UINT and
    // UINT64 bind as 64-bit integers (UINT64 above the signed range as its
    // two's-complement bit pattern, which reads back through a cast). False
    // for a null statement, for STRVECTOR and when SQLite refuses.
    bool bind(sqlite3_stmt* statement, int index) const;

private:
    // Sets type code and text, leaving the list.
    void setText(int type, std::string text);
    // The integer written and bound for the small integer types; the
    // character's code for CHAR and UCHAR.
    int intForm() const;

    std::string mText;
    int mType;
    std::vector<std::string> mList;
};

template <> QUORLIN_API bool TQAttributeValue::is<bool>() const;
template <> QUORLIN_API bool TQAttributeValue::is<char>() const;
template <> QUORLIN_API bool TQAttributeValue::is<unsigned char>() const;
template <> QUORLIN_API bool TQAttributeValue::is<short>() const;
template <> QUORLIN_API bool TQAttributeValue::is<unsigned short>() const;
template <> QUORLIN_API bool TQAttributeValue::is<int>() const;
template <> QUORLIN_API bool TQAttributeValue::is<unsigned int>() const;
template <> QUORLIN_API bool TQAttributeValue::is<std::int64_t>() const;
template <> QUORLIN_API bool TQAttributeValue::is<std::uint64_t>() const;
template <> QUORLIN_API bool TQAttributeValue::is<float>() const;
template <> QUORLIN_API bool TQAttributeValue::is<double>() const;
template <> QUORLIN_API bool TQAttributeValue::is<std::string>() const;
template <> QUORLIN_API bool TQAttributeValue::is<std::vector<std::string>>() const;
template <> QUORLIN_API bool TQAttributeValue::is<TQJsonString>() const;

template <> QUORLIN_API bool TQAttributeValue::value<bool>() const;
template <> QUORLIN_API char TQAttributeValue::value<char>() const;
template <> QUORLIN_API unsigned char TQAttributeValue::value<unsigned char>() const;
template <> QUORLIN_API short TQAttributeValue::value<short>() const;
template <> QUORLIN_API unsigned short TQAttributeValue::value<unsigned short>() const;
template <> QUORLIN_API int TQAttributeValue::value<int>() const;
template <> QUORLIN_API unsigned int TQAttributeValue::value<unsigned int>() const;
template <> QUORLIN_API std::int64_t TQAttributeValue::value<std::int64_t>() const;
template <> QUORLIN_API std::uint64_t TQAttributeValue::value<std::uint64_t>() const;
template <> QUORLIN_API float TQAttributeValue::value<float>() const;
template <> QUORLIN_API double TQAttributeValue::value<double>() const;
template <> QUORLIN_API std::string TQAttributeValue::value<std::string>() const;
template <> QUORLIN_API std::vector<std::string> TQAttributeValue::value<std::vector<std::string>>() const;
template <> QUORLIN_API TQJsonString TQAttributeValue::value<TQJsonString>() const;

template <class Writer>
bool TQAttributeValue::toJson(Writer* writer) const {
    if (writer == nullptr) return false;
    switch (mType) {
    case BOOL:
        writer->Bool(value<bool>());
        break;
    case CHAR:
    case UCHAR:
    case SHORT:
    case USHORT:
    case INT:
        writer->Int(intForm());
        break;
    case UINT:
        writer->Uint(value<unsigned int>());
        break;
    case INT64:
        writer->Int64(value<std::int64_t>());
        break;
    case UINT64:
        writer->Uint64(value<std::uint64_t>());
        break;
    case FLOAT:
    case DOUBLE: {
        const double number = value<double>();
        if (std::isfinite(number))
            writer->Double(number);
        else
            writer->Null();
        break;
    }
    case STRING:
    case JSONSTRING:
        writer->String(mText.data(), static_cast<unsigned>(mText.size()));
        break;
    case STRVECTOR:
        writer->StartArray();
        for (const std::string& text : mList)
            writer->String(text.data(), static_cast<unsigned>(text.size()));
        writer->EndArray();
        break;
    case NULLOBJ:
        writer->Null();
        break;
    default:
        return false;
    }
    return true;
}

}  // namespace quorlin

#endif
