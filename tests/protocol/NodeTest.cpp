// The node model: ownership, text forms and the one-line dump.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommaLocale.h"
#include "protocol/BaseNode.h"
#include "protocol/JID.h"
#include "protocol/KeyValue.h"
#include "protocol/Meta.h"

using namespace quorlin::protocol;
namespace pb = quorlin::pb;

namespace {

// A node with no field present.
class EmptyNode : public BaseNode {
public:
    // Writes only an object's opening and closing marks into the base buffer, then returns the
    // buffered text through BaseNode::toString, which the test below shows also empties the
    // buffer.
    std::string toString() override {
        beginObject();
        endObject();
        return BaseNode::toString();
    }
};

// Shows the separators the writers use: a key and its value are joined by " : " and entries by ",
// ", and objects and arrays get one space of padding inside, so empty ones read "{  }" and "[  ]".
TEST(BaseNode, WritersProduceTheOneLineShape) {
    EmptyNode empty;
    EXPECT_EQ(empty.toString(), "{  }");
    EXPECT_EQ(empty.BaseNode::toString(), "") << "a dump leaves the buffer empty";

    class Shape : public BaseNode {
    public:
        std::string toString() override {
            beginObject();
            writeKey("s");
            writeString("text");
            writeKey("list");
            beginArray();
            writeInt64(-3);
            // The largest uint64 value prints in full rather than as a negative number, so
            // unsigned values go through their own writer.
            writeUInt64(18446744073709551615u);
            // writeName adds a bare token; in the expected text it reads just like a string,
            // because strings are not quoted either.
            writeName("true");
            endArray();
            writeKey("empty");
            beginArray();
            endArray();
            writeKey("records");
            beginArray();
            beginObject();
            writeKey("host");
            writeString("h1");
            writeKey("port");
            writeInt64(5222);
            endObject();
            beginObject();
            writeKey("flag");
            writeBool(false);
            endObject();
            endArray();
            writeKey("big");
            // Doubles print with six significant digits, so 1e10 becomes 1e+10 and 3.14159265
            // becomes 3.14159.
            writeDouble(1e10);
            writeKey("pi");
            writeDouble(3.14159265);
            writeKey("nested");
            // A string that looks like an object is written as plain text, so in the dump it
            // cannot be told apart from a nested empty object.
            writeString("{  }");
            endObject();
            return BaseNode::toString();
        }
    } shape;
    const std::string expected =
        "{ s : text, list : [ -3, 18446744073709551615, true ], empty : [  ], "
        "records : [ { host : h1, port : 5222 }, { flag : false } ], big : 1e+10, pi : 3.14159, "
        "nested : {  } }";
    EXPECT_EQ(shape.toString(), expected);
    // Each call starts with beginObject on the buffer that the previous toString emptied, so no
    // earlier output is carried into the second dump.
    EXPECT_EQ(shape.toString(), expected) << "dumping twice gives the same text";
}

// Holds one JID's four parts as passed to the constructor, with the bare and full text forms
// expected from them.
struct JidCase {
    std::string name, appKey, domain, resource;
    std::string bare, full;
};

// Texts from outside can neither break a trace line nor forge one.
TEST(BaseNode, TextsFromOutsideAreEscapedInDumps) {
    // Pairs each input text with its form in a dump: control characters and backslashes become
    // escapes, while multi-byte UTF-8 sequences pass through unchanged.
    const struct {
        std::string text;
        std::string dumped;
    } cases[] = {
        {"plain text", "plain text"},
        {"hi\n2024-01-01 00:00:00 [ERROR] forged", "hi\\n2024-01-01 00:00:00 [ERROR] forged"},
        {"\r\n", "\\r\\n"},
        {std::string("nul\0inside", 10), "nul\\0inside"},
        {"tab\t", "tab\\t"},
        {"\x1B[31mred\x7F", "\\x1B[31mred\\x7F"},
        {"back\\slash\\n", "back\\\\slash\\\\n"},
        {"na\xC3\xAFve \xE2\x80\xA8", "na\xC3\xAFve \xE2\x80\xA8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dumped);
        EXPECT_EQ(BaseNode::escapedText(c.text), c.dumped);
        // A KeyValue built from a string gets type 7, and both its key and its value go through
        // the same escaping.
        EXPECT_EQ(KeyValue(c.text, c.text).toString(), "{ key : " + c.dumped + ", type : 7, value : " + c.dumped + " }");
        EXPECT_EQ(JID(c.text).toString(), c.text) << "only dumps escape; the text itself is unchanged";
    }
}

TEST(JID, TextForms) {
    // The app key is joined to the name by an underscore only when a name is present, "@D" follows
    // only for a non-empty domain, and "/R" appears only in the full form; a lone resource gives
    // an empty bare form and "R" as the full form.
    const std::vector<JidCase> cases = {
        {"N", "K", "D", "R", "K_N@D", "K_N@D/R"},
        {"N", "", "", "", "N", "N"},
        {"", "K", "D", "", "K@D", "K@D"},
        {"", "", "", "R", "", "R"},
        {"N", "", "D", "R", "N@D", "N@D/R"},
        {"N", "K", "", "", "K_N", "K_N"},
        {"", "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        JID jid(c.name, c.appKey, c.domain, c.resource);
        EXPECT_EQ(jid.toBareString(), c.bare) << c.full;
        EXPECT_EQ(jid.toFullString(), c.full);
        EXPECT_EQ(jid.toString(), c.full);
        EXPECT_EQ(jid.pb()->has_app_key(), !c.appKey.empty()) << "only non-empty parts are set";
    }
}

TEST(JID, EmptyNameSetsNothingAndSettersMarkPresence) {
    // The braces keep this a variable definition; with parentheses, JID jid(std::string()) would
    // declare a function.
    JID jid{std::string()};
    EXPECT_FALSE(jid.pb()->has_name());
    EXPECT_EQ(jid.toString(), "");
    EXPECT_EQ(jid.name(), "");

    JID withDomain("N");
    // The setter marks the field present even for an empty value, but the text form still leaves
    // out an empty domain, so the result is "N".
    withDomain.setDomain("");
    EXPECT_TRUE(withDomain.pb()->has_domain());
    EXPECT_EQ(withDomain.toString(), "N");
}

TEST(JID, CopiesAreDeep) {
    JID a("alice", "K", "D", "R");
    JID b = a;
    b.setName("bob");
    EXPECT_EQ(a.name(), "alice");
    a = b;
    a = *&a; // self-assignment keeps the content
    EXPECT_EQ(a.toString(), "K_bob@D/R");
    // clonePb returns a separate message, so renaming the clone leaves the JID's own name as
    // "bob".
    auto clone = a.clonePb();
    clone->set_name("carol");
    EXPECT_EQ(a.name(), "bob");
}

struct KeyValueCase {
    KeyValue kv;
    int type;
    std::string dump;
};

TEST(KeyValue, ConstructorsSetTypeAndValueAndDump) {
    // Typed constants steer overload resolution: int, unsigned int and int64_t each pick their own
    // constructor, giving type codes 2, 3 and 4.
    const int minusThree = -3;
    const unsigned int maxUint = 4294967295u;
    const int64_t big = int64_t{1} << 40;
    std::vector<KeyValueCase> cases = {
        {KeyValue("k", true), 1, "{ key : k, type : 1, value : 1 }"},
        {KeyValue("level", minusThree), 2, "{ key : level, type : 2, value : -3 }"},
        {KeyValue("k", maxUint), 3, "{ key : k, type : 3, value : 4294967295 }"},
        {KeyValue("k", big), 4, "{ key : k, type : 4, value : 1099511627776 }"},
        {KeyValue("k", 1.5f), 5, "{ key : k, type : 5, value : 1.5 }"},
        {KeyValue("k", 0.1), 6, "{ key : k, type : 6, value : 0.1 }"},
        {KeyValue("k", 1.0 / 3), 6, "{ key : k, type : 6, value : 0.333333 }"},
        {KeyValue("k", std::string("v")), 7, "{ key : k, type : 7, value : v }"},
        {KeyValue("k", "c"), 7, "{ key : k, type : 7, value : c }"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.kv.type(), c.type) << c.dump;
        EXPECT_EQ(c.kv.toString(), c.dump);
    }
    EXPECT_EQ(cases[1].kv.intValue(), -3);
    EXPECT_EQ(cases[1].kv.pb()->varint_value(), -3) << "INT is sign-extended";
    EXPECT_EQ(cases[2].kv.uintValue(), maxUint);
    EXPECT_EQ(cases[2].kv.int64Value(), 4294967295) << "UINT is zero-extended";
    // boolValue reads true for the 2^40 case, so it reads the same integer member that the integer
    // types fill.
    EXPECT_TRUE(cases[3].kv.boolValue());
    EXPECT_EQ(cases[4].kv.floatValue(), 1.5f);
    EXPECT_EQ(cases[7].kv.stringValue(), "v");
}

TEST(KeyValue, GettersReadOnlyTheirOwnMember) {
    // A double fills only the double member; the integer, bool, string and float getters return
    // their members' defaults and do not convert 2.5.
    KeyValue d("k", 2.5);
    EXPECT_EQ(d.intValue(), 0);
    EXPECT_FALSE(d.boolValue());
    EXPECT_EQ(d.stringValue(), "");
    EXPECT_EQ(d.floatValue(), 0.0f);
    EXPECT_EQ(d.doubleValue(), 2.5);
    KeyValue s("k", "text");
    EXPECT_EQ(s.doubleValue(), 0.0);
    EXPECT_EQ(s.int64Value(), 0);
}

TEST(KeyValue, SetTypeAcceptsOnlyDeclaredCodes) {
    // setType(8) changes only the code and keeps the string value; the codes 0, 9, -1 and 100
    // below are ignored and the type stays 8.
    KeyValue kv("k", "{\"a\":1}");
    kv.setType(8);
    EXPECT_EQ(kv.type(), 8);
    EXPECT_EQ(kv.stringValue(), "{\"a\":1}");
    EXPECT_EQ(kv.toString(), "{ key : k, type : 8, value : {\"a\":1} }");
    for (int invalid : {0, 9, -1, 100}) {
        kv.setType(invalid);
        EXPECT_EQ(kv.type(), 8) << invalid;
    }
}

TEST(KeyValue, AbsentTypeReadsMinusOneAndNoValueNoEntry) {
    // The wire message carries only a key, so type() reports -1 even though the protobuf getter
    // returns its default, and the dump shows only the key.
    pb::KeyValue wire;
    wire.set_key("k");
    KeyValue kv(wire);
    EXPECT_EQ(kv.type(), -1);
    EXPECT_EQ(kv.pb()->type(), pb::KeyValue::BOOL) << "the wire default is BOOL";
    EXPECT_EQ(kv.toString(), "{ key : k }");
}

// Dumps must not follow an application's locale (grouping, decimal comma).
TEST(BaseNode, DumpsIgnoreTheGlobalLocale) {
    // The texts are built inside the scope, while the comma locale is in force, and compared after
    // it has been restored.
    std::string doubleText, intText;
    {
        quorlin::test::ScopedCommaLocale commas;
        // Under a locale with grouping and a decimal comma, 1234.5 must still print with a point,
        // and 1234567 must print without separators.
        doubleText = KeyValue("k", 1234.5).toString();
        intText = KeyValue("k", int64_t{1234567}).toString();
    }
    EXPECT_EQ(doubleText, "{ key : k, type : 6, value : 1234.5 }");
    EXPECT_EQ(intText, "{ key : k, type : 4, value : 1234567 }");
}

TEST(Meta, DumpListsPresentFieldsAndNamesTheNamespace) {
    pb::Meta wire;
    wire.set_id(433);
    *wire.mutable_from() = *JID("A", "K", "D", "").pb();
    *wire.mutable_to() = *JID("B", "K", "D", "R").pb();
    wire.set_timestamp(1700);
    wire.set_ns(pb::Meta::CHAT);
    Meta meta(wire);
    // from and to are dumped in their JID text forms, and ns is dumped by its enum name, not its
    // number.
    EXPECT_EQ(meta.toString(), "{ id : 433, from : K_A@D, to : K_B@D/R, timestamp : 1700, ns : CHAT }");

    // The payload renders as its decoded body; these bytes hold no field a
    // chat body knows.
    meta.setPayload("\x0a\x01x");
    // The payload is dumped as a decoded chat body; a body that sets no known field shows as "{
    // }" after ns.
    EXPECT_EQ(meta.toString(), "{ id : 433, from : K_A@D, to : K_B@D/R, timestamp : 1700, ns : CHAT, payload : {  } }");
    meta.clearPayload();
    EXPECT_EQ(meta.toString().find("payload"), std::string::npos);
}

TEST(Meta, BuiltForSendingHasAFreshIdAndTheNamespace) {
    // Each Meta built for sending takes a fresh id; two consecutive constructions differ by 256,
    // and the dump lists only id and ns.
    Meta a(pb::Meta::ROSTER);
    Meta b(pb::Meta::CONFERENCE);
    EXPECT_EQ(a.ns(), 3);
    EXPECT_EQ(b.id() - a.id(), 256u);
    EXPECT_EQ(b.toString(), "{ id : " + std::to_string(b.id()) + ", ns : CONFERENCE }");

    Meta undeclared(5);
    EXPECT_EQ(undeclared.ns(), -1) << "an undeclared namespace is left absent";
    // A default wire message with no namespace also reads -1.
    EXPECT_EQ(Meta(pb::Meta()).ns(), -1);
}

TEST(Meta, AddressesAreCopiesAndAbsentOnesAreEmpty) {
    Meta meta(pb::Meta::CHAT);
    // A Meta with no from address returns an empty JID, whose text is "".
    EXPECT_EQ(meta.from().toString(), "");
    JID to("bob", "K", "D", "");
    meta.setTo(to);
    to.setName("carol");
    meta.setTo(JID("dave"));
    EXPECT_EQ(meta.to().toString(), "dave");
    EXPECT_FALSE(meta.to().pb()->has_domain()) << "setTo replaces the previous address";
    // The copy is deep: giving the copy id 1 leaves the original's id unchanged.
    Meta copy = meta;
    copy.setId(1);
    EXPECT_NE(meta.id(), 1u);
    // serialize gives the same bytes as serializing a cloned message.
    EXPECT_EQ(meta.serialize(), meta.clonePb()->SerializeAsString());
}

} // namespace
