/*
 * Checks that TQAttributeValue keeps each supported type through construction, setValue, copying,
 * text conversion, JSON writing and SQLite binding. One table from allTypes, built by make, gives
 * every type its expected type code and text, plus closures that read the value back and set it
 * again. The round-trip test, jsonValues and both JSON tests all reuse that table, so a case added
 * there is checked in each of them. The SQLite fixture prepares one SELECT ?1 statement and
 * rebinds it for each value, so the result column shows exactly what bind stored.
 */
#include "TQAttributeValue.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sqlite3.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace quorlin {
namespace {

using StrVec = std::vector<std::string>;

// One value of each type: how it is built, and what it must hold.
struct Case {
    // Label passed to SCOPED_TRACE so a failure names the case that broke.
    std::string name;
    TQAttributeValue value;
    // Type code that type() must report for the built value.
    int type;
    // Text that value<std::string>() must give; it is empty for the list case.
    std::string text;
    // value<T>() and is<T>() for the type it was built from.
    std::function<bool(const TQAttributeValue&)> readsBack;
    // setValue with the same value.
    std::function<void(TQAttributeValue&)> set;
};

// Both closures capture v by value, so a Case can be checked long after make returns. readsBack
// requires is<T>() as well as exact equality with v, so a value that reads back as the right
// number under another type code still fails.
template <class T>
Case make(std::string name, const T& v, int type, std::string text) {
    return Case{std::move(name), TQAttributeValue(v), type, std::move(text),
                [v](const TQAttributeValue& a) { return a.is<T>() && a.value<T>() == v; },
                [v](TQAttributeValue& a) { a.setValue(v); }};
}

// Order matters: jsonValues appends to this list and the pretty-writer test reads parsed elements
// by index, so parsed[9] is int64 min, parsed[11] is uint64 max, parsed[22] is the longitude and
// parsed[24] is 0.1 + 0.2. Inserting a case shifts those indices.
std::vector<Case> allTypes() {
    const std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
    const std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
    const std::uint64_t uint64Max = std::numeric_limits<std::uint64_t>::max();
    // The expected texts pin down the number format: whole floats and doubles print with no
    // decimal point (3.0f as "3"), 1.5e10 switches to "1.5e+10", 1e-7 gives "1e-07", 0.1 + 0.2
    // needs seventeen significant digits, and -0.0 keeps its sign.
    return {
        make("bool true", true, TQAttributeValue::BOOL, "1"),
        make("bool false", false, TQAttributeValue::BOOL, "0"),
        make("char", 'a', TQAttributeValue::CHAR, "a"),
        make("uchar", static_cast<unsigned char>('z'), TQAttributeValue::UCHAR, "z"),
        make("short", static_cast<short>(-5), TQAttributeValue::SHORT, "-5"),
        make("ushort", static_cast<unsigned short>(65535), TQAttributeValue::USHORT, "65535"),
        make("int min", INT_MIN, TQAttributeValue::INT, "-2147483648"),
        make("int max", INT_MAX, TQAttributeValue::INT, "2147483647"),
        make("uint max", UINT_MAX, TQAttributeValue::UINT, "4294967295"),
        make("int64 min", int64Min, TQAttributeValue::INT64, "-9223372036854775808"),
        make("int64 max", int64Max, TQAttributeValue::INT64, "9223372036854775807"),
        make("uint64 max", uint64Max, TQAttributeValue::UINT64, "18446744073709551615"),
        make("float half", 0.5f, TQAttributeValue::FLOAT, "0.5"),
        make("float three", 3.0f, TQAttributeValue::FLOAT, "3"),
        make("float tenth", 0.1f, TQAttributeValue::FLOAT, "0.1"),
        make("float eight digits", 16777216.0f, TQAttributeValue::FLOAT, "16777216"),
        make("double half", 0.5, TQAttributeValue::DOUBLE, "0.5"),
        make("double six digits", 100000.0, TQAttributeValue::DOUBLE, "100000"),
        make("double small", 0.0001, TQAttributeValue::DOUBLE, "0.0001"),
        make("double exponent", 1.5e10, TQAttributeValue::DOUBLE, "1.5e+10"),
        make("double tiny", 1e-7, TQAttributeValue::DOUBLE, "1e-07"),
        make("double seven digits", 1234567.0, TQAttributeValue::DOUBLE, "1234567"),
        make("double longitude", 116.407396, TQAttributeValue::DOUBLE, "116.407396"),
        make("double pi", 3.14159265, TQAttributeValue::DOUBLE, "3.14159265"),
        make("double seventeen digits", 0.1 + 0.2, TQAttributeValue::DOUBLE,
             "0.30000000000000004"),
        make("double negative zero", -0.0, TQAttributeValue::DOUBLE, "-0"),
        make("string", std::string("hi \"there\""), TQAttributeValue::STRING, "hi \"there\""),
        make("json string", TQJsonString("{\"a\":[1,2]}"), TQAttributeValue::JSONSTRING,
             "{\"a\":[1,2]}"),
        make("list", StrVec{"a", "b"}, TQAttributeValue::STRVECTOR, ""),
    };
}

// Each case is checked three ways: as built, after setValue over an existing list, and as a copy,
// so construction, setValue and the copy constructor must agree on type, text and read-back.
TEST(TQAttributeValueTest, EachTypeHasItsTextAndReadsBack) {
    for (const Case& c : allTypes()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.type(), c.type);
        EXPECT_EQ(c.value.value<std::string>(), c.text);
        EXPECT_TRUE(c.readsBack(c.value));

        // setValue gives the same value; only the list form touches the list.
        TQAttributeValue set(StrVec{"kept"});
        c.set(set);
        EXPECT_EQ(set.type(), c.type);
        EXPECT_EQ(set.value<std::string>(), c.text);
        EXPECT_TRUE(c.readsBack(set));
        // The list case replaces {"kept"} with {"a","b"}, so only the other cases can still expect
        // the old list.
        if (c.type != TQAttributeValue::STRVECTOR) {
            EXPECT_EQ(set.value<StrVec>(), StrVec{"kept"});
        }

        const TQAttributeValue copied(c.value);
        EXPECT_EQ(copied.type(), c.type);
        EXPECT_TRUE(c.readsBack(copied));
    }
}

TEST(TQAttributeValueTest, WhitespaceCharactersReadBack) {
    // A stream read would skip them and answer 0; '\n' was found by fuzzing.
    for (const char c : {'\n', ' ', '\t', '\r', '\v'}) {
        SCOPED_TRACE(static_cast<int>(c));
        const TQAttributeValue character(c);
        EXPECT_EQ(character.value<char>(), c);
        const TQAttributeValue code(static_cast<unsigned char>(c));
        EXPECT_EQ(code.value<unsigned char>(), static_cast<unsigned char>(c));
        // Reading across the two character types must give the same byte: '\t' stored as unsigned
        // char 9 reads back as the char '\t'.
        EXPECT_EQ(code.value<char>(), c);
    }
}

// A default value is NULLOBJ and reads as empty text and an empty list. A C string, whether const
// or mutable, is stored as a string, and a null const char* still gives the string type with empty
// text rather than NULLOBJ.
TEST(TQAttributeValueTest, NullAndCStringValues) {
    const TQAttributeValue none;
    EXPECT_EQ(none.type(), TQAttributeValue::NULLOBJ);
    EXPECT_EQ(none.value<std::string>(), "");
    EXPECT_TRUE(none.value<StrVec>().empty());

    const char* text = "plain";
    const TQAttributeValue fromCString(text);
    EXPECT_TRUE(fromCString.is<std::string>());
    EXPECT_EQ(fromCString.value<std::string>(), "plain");

    TQAttributeValue set;
    char mutableText[] = "mutable";
    char* pointer = mutableText;
    set.setValue(pointer);
    EXPECT_TRUE(set.is<std::string>());
    EXPECT_EQ(set.value<std::string>(), "mutable");
    set.setValue(static_cast<const char*>(nullptr));
    EXPECT_TRUE(set.is<std::string>());
    EXPECT_EQ(set.value<std::string>(), "");
}

// Reading as another type parses the stored text. 3.5 reads as 3 for int. true, whose text is "1",
// reads as 1 while is<int>() stays false. The leading blank in " x" is skipped to give 'x'. Text
// that is not a number reads as 0, and 2^40 comes back exactly as a double.
TEST(TQAttributeValueTest, ReadingAsAnotherTypeConvertsTheText) {
    EXPECT_EQ(TQAttributeValue(3.5).value<int>(), 3);
    EXPECT_EQ(TQAttributeValue(true).value<int>(), 1);
    EXPECT_FALSE(TQAttributeValue(true).is<int>());
    EXPECT_EQ(TQAttributeValue(7).value<double>(), 7.0);
    EXPECT_EQ(TQAttributeValue(" x").value<char>(), 'x');
    EXPECT_EQ(TQAttributeValue("abc").value<int>(), 0);
    EXPECT_EQ(TQAttributeValue(std::int64_t{1} << 40).value<double>(), 1099511627776.0);

    TQAttributeValue list(StrVec{"a"});
    list.setValue(7);
    EXPECT_EQ(list.type(), TQAttributeValue::INT);
    EXPECT_EQ(list.value<std::string>(), "7");
}

// Infinities print as "inf" and "-inf" and parse back to the same infinities, for float as well as
// double. NaN is checked with isnan because NaN never compares equal to itself.
TEST(TQAttributeValueTest, NonFiniteNumbersKeepAReadableText) {
    const double inf = std::numeric_limits<double>::infinity();
    const TQAttributeValue positive(inf), negative(-inf);
    const TQAttributeValue notANumber(std::numeric_limits<double>::quiet_NaN());
    const TQAttributeValue floatInf(std::numeric_limits<float>::infinity());
    EXPECT_EQ(positive.value<std::string>(), "inf");
    EXPECT_EQ(negative.value<std::string>(), "-inf");
    EXPECT_EQ(positive.value<double>(), inf);
    EXPECT_EQ(negative.value<double>(), -inf);
    EXPECT_EQ(floatInf.value<float>(), std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(notANumber.value<double>()));
}

// The writer type is a template parameter so the same code drives both the compact and the pretty
// writer. toJson must answer true for every element, including null, NaN and infinity, and
// IsComplete confirms that the array was closed.
template <class Writer>
std::string writeAll(const std::vector<TQAttributeValue>& values) {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartArray();
    for (const TQAttributeValue& v : values) EXPECT_TRUE(v.toJson(&writer));
    writer.EndArray();
    EXPECT_TRUE(writer.IsComplete());
    return buffer.GetString();
}

// The table in order, then a default null, a double NaN and a float infinity; the expected JSON
// shows all three as null.
std::vector<TQAttributeValue> jsonValues() {
    std::vector<TQAttributeValue> values;
    for (const Case& c : allTypes()) values.push_back(c.value);
    values.emplace_back();  // null
    values.emplace_back(std::numeric_limits<double>::quiet_NaN());
    values.emplace_back(std::numeric_limits<float>::infinity());
    return values;
}

// Floats and whole doubles appear with a trailing .0 (3.0, 16777216.0), chars and unsigned chars
// as their codes (97, 122), and uint64 max unsigned. The JSON string is written as an escaped
// string, not embedded as JSON, and the list becomes a JSON array.
TEST(TQAttributeValueTest, WritesJsonThroughTheCompactWriter) {
    // The writer's own digits for 0.1 + 0.2 are not the shortest, but they
    // read back as the same double under full-precision parsing.
    const std::string expected =
        "[true,false,97,122,-5,65535,-2147483648,2147483647,4294967295,"
        "-9223372036854775808,9223372036854775807,18446744073709551615,"
        "0.5,3.0,0.1,16777216.0,0.5,100000.0,0.0001,15000000000.0,1e-7,1234567.0,116.407396,"
        "3.14159265,0.30000000000000007,-0.0,"
        "\"hi \\\"there\\\"\",\"{\\\"a\\\":[1,2]}\",[\"a\",\"b\"],null,null,null]";
    EXPECT_EQ(writeAll<rapidjson::Writer<rapidjson::StringBuffer>>(jsonValues()), expected);
}

// The pretty output must contain a newline, parse without error and re-serialize to exactly the
// compact output, so the two writers differ only in layout.
TEST(TQAttributeValueTest, PrettyWriterWritesTheSameDocument) {
    const std::vector<TQAttributeValue> values = jsonValues();
    const std::string pretty = writeAll<rapidjson::PrettyWriter<rapidjson::StringBuffer>>(values);
    EXPECT_NE(pretty.find('\n'), std::string::npos);

    rapidjson::Document parsed;
    parsed.Parse<rapidjson::kParseFullPrecisionFlag>(pretty.c_str());
    ASSERT_FALSE(parsed.HasParseError());
    rapidjson::StringBuffer compact;
    rapidjson::Writer<rapidjson::StringBuffer> writer(compact);
    parsed.Accept(writer);
    EXPECT_EQ(std::string(compact.GetString()),
              writeAll<rapidjson::Writer<rapidjson::StringBuffer>>(values));
    // The extremes read back as the numbers they were.
    EXPECT_EQ(parsed[9].GetInt64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(parsed[11].GetUint64(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(parsed[22].GetDouble(), 116.407396);
    EXPECT_EQ(parsed[24].GetDouble(), 0.1 + 0.2);
}

// With a null writer, toJson answers false instead of writing.
TEST(TQAttributeValueTest, NullWriterIsRefused) {
    rapidjson::Writer<rapidjson::StringBuffer>* writer = nullptr;
    EXPECT_FALSE(TQAttributeValue(1).toJson(writer));
}

// An in-memory database with a single SELECT ?1 echoes whatever is bound to parameter 1, so the
// column's type and bytes show how bind stored each value.
class SqliteSelect : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sqlite3_open(":memory:", &mDb), SQLITE_OK);
        ASSERT_EQ(sqlite3_prepare_v2(mDb, "SELECT ?1", -1, &mStmt, nullptr), SQLITE_OK);
    }
    void TearDown() override {
        sqlite3_finalize(mStmt);
        sqlite3_close(mDb);
    }
    // Binds, steps once and hands the result column to check.
    void select(const TQAttributeValue& value,
                const std::function<void(sqlite3_stmt*)>& check) {
        // Binding to a statement that has been stepped but not reset fails, so reset comes first.
        // Clearing the bindings keeps a previous value from surviving into the next check.
        sqlite3_reset(mStmt);
        sqlite3_clear_bindings(mStmt);
        ASSERT_TRUE(value.bind(mStmt, 1));
        ASSERT_EQ(sqlite3_step(mStmt), SQLITE_ROW);
        check(mStmt);
    }

    sqlite3* mDb = nullptr;
    sqlite3_stmt* mStmt = nullptr;
};

// Every integer-like type binds as INTEGER. A digit char binds as its number ('5' gives 5) while
// 'a' gives its code 97, and uint64 max is stored as the signed 64-bit pattern, which reads as -1.
TEST_F(SqliteSelect, EachTypeBindsAndReadsBack) {
    struct IntCase {
        TQAttributeValue value;
        std::int64_t column;
    };
    const IntCase ints[] = {
        {TQAttributeValue(true), 1},
        {TQAttributeValue(false), 0},
        {TQAttributeValue('a'), 97},
        {TQAttributeValue('5'), 5},
        {TQAttributeValue(static_cast<unsigned char>(200)), 200},
        {TQAttributeValue(static_cast<short>(-5)), -5},
        {TQAttributeValue(static_cast<unsigned short>(65535)), 65535},
        {TQAttributeValue(INT_MIN), INT_MIN},
        {TQAttributeValue(UINT_MAX), 4294967295LL},
        {TQAttributeValue(std::numeric_limits<std::int64_t>::min()),
         std::numeric_limits<std::int64_t>::min()},
        {TQAttributeValue(std::numeric_limits<std::int64_t>::max()),
         std::numeric_limits<std::int64_t>::max()},
        {TQAttributeValue(std::numeric_limits<std::uint64_t>::max()), -1},
    };
    for (const IntCase& c : ints) {
        SCOPED_TRACE(c.value.value<std::string>());
        select(c.value, [&](sqlite3_stmt* s) {
            EXPECT_EQ(sqlite3_column_type(s, 0), SQLITE_INTEGER);
            EXPECT_EQ(sqlite3_column_int64(s, 0), c.column);
        });
    }
    // Casting the signed column back to unsigned recovers uint64 max, so the -1 above is the same
    // bit pattern and no value is lost.
    select(TQAttributeValue(std::numeric_limits<std::uint64_t>::max()), [](sqlite3_stmt* s) {
        EXPECT_EQ(static_cast<std::uint64_t>(sqlite3_column_int64(s, 0)),
                  std::numeric_limits<std::uint64_t>::max());
    });

    // Doubles bind as FLOAT and must come back exactly, including the seventeen-digit 0.1 + 0.2
    // and a magnitude as small as 1e-300.
    for (double d : {116.407396, 1234567.0, 3.14159265, 0.30000000000000004, -1e-300}) {
        SCOPED_TRACE(d);
        select(TQAttributeValue(d), [&](sqlite3_stmt* s) {
            EXPECT_EQ(sqlite3_column_type(s, 0), SQLITE_FLOAT);
            EXPECT_EQ(sqlite3_column_double(s, 0), d);
        });
    }
    // The column's double is narrowed back to float before comparing, so 0.1f must come back as
    // exactly 0.1f.
    for (float f : {0.1f, 1234567.0f, 16777216.0f}) {
        SCOPED_TRACE(f);
        select(TQAttributeValue(f), [&](sqlite3_stmt* s) {
            EXPECT_EQ(static_cast<float>(sqlite3_column_double(s, 0)), f);
        });
    }

    // The embedded zero byte shows that bind passes the full length: the column must report 3
    // bytes and match byte for byte.
    const std::string withZero("a\0b", 3);
    // The empty string must bind as TEXT with 0 bytes, not as NULL.
    for (const TQAttributeValue& text :
         {TQAttributeValue(withZero), TQAttributeValue(TQJsonString("{\"k\":\"v\"}")),
          TQAttributeValue("")}) {
        const std::string expected = text.value<std::string>();
        select(text, [&](sqlite3_stmt* s) {
            EXPECT_EQ(sqlite3_column_type(s, 0), SQLITE_TEXT);
            ASSERT_EQ(sqlite3_column_bytes(s, 0), static_cast<int>(expected.size()));
            EXPECT_EQ(std::memcmp(sqlite3_column_text(s, 0), expected.data(), expected.size()),
                      0);
        });
    }

    // A default value binds as SQL NULL.
    select(TQAttributeValue(), [](sqlite3_stmt* s) {
        EXPECT_EQ(sqlite3_column_type(s, 0), SQLITE_NULL);
    });
}

// bind answers false for a list, for a null statement, and for a parameter index the statement
// lacks.
TEST_F(SqliteSelect, RefusalsAnswerFalse) {
    EXPECT_FALSE(TQAttributeValue(StrVec{"a", "b"}).bind(mStmt, 1));
    EXPECT_FALSE(TQAttributeValue(1).bind(nullptr, 1));
    EXPECT_FALSE(TQAttributeValue(1).bind(mStmt, 2));  // no such parameter
}

}  // namespace
}  // namespace quorlin
