// Golden bytes of the generated wire messages: what the server sees.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jid.pb.h"
#include "keyvalue.pb.h"
#include "msync.pb.h"
#include "Hex.h"

namespace pb = quorlin::pb;
using quorlin::test::hex;
using quorlin::test::unhex;

namespace {

// Explicitly set fields have presence, so a value of 0 is still written: tag 08 is field 1 with
// wire type 0 (1<<3|0), tag 40 is field 8 (8<<3|0 = 64), and each tag is followed by the varint 0.
TEST(WireSchema, FieldsSetToTheirDefaultAreOnTheWire) {
    pb::MSync m;
    m.set_verison(pb::MSync::MSYNC_V1);
    m.set_command(pb::MSync::SYNC);
    EXPECT_EQ(hex(m.SerializeAsString()), "08 00 40 00");
}

// The fields are set in reverse here, yet they come out by field number. Payload's tag 4A is
// 9<<3|2 = 74 and device_id's tag 50 is 10<<3|0 = 80, so payload comes first. Guid is field 2 and
// holds a nested three-byte message.
TEST(WireSchema, EnvelopeWritesFieldsInNumberOrderPayloadBeforeDeviceId) {
    pb::MSync m;
    m.set_device_id(7);
    m.set_payload("p");
    m.set_command(pb::MSync::PROVISION);
    m.set_pov(3);
    m.set_user_agent("u");
    m.set_crypto(2);
    m.set_compress_algorimth(1);
    m.set_auth("a");
    m.mutable_guid()->set_name("n");
    m.set_verison(pb::MSync::MSYNC_V2);
    EXPECT_EQ(hex(m.SerializeAsString()),
              "08 01 12 03 12 01 6E 1A 01 61 20 01 28 02 32 01 75 38 03 40 03 4A 01 70 50 07");
    EXPECT_EQ(m.GetTypeName(), "quorlin.pb.MSync");
}

// An empty message writes zero bytes. Empty input parses successfully, with every presence bit
// clear and every repeated field empty.
TEST(WireSchema, EmptyInputDecodesToNoFieldAndEmptyBodyEncodesToNothing) {
    EXPECT_EQ(pb::CommUnreadUL().SerializeAsString(), "");
    pb::CommSyncDL sync;
    ASSERT_TRUE(sync.ParseFromString(""));
    EXPECT_FALSE(sync.has_status() || sync.has_meta_id() || sync.has_is_last());
    pb::Provision provision;
    ASSERT_TRUE(provision.ParseFromString(""));
    EXPECT_EQ(provision.compress_type_size(), 0);
}

// Type reads BOOL when unset but is not written. Clear drops a set type back to that default.
TEST(WireSchema, KeyValueTypeDefaultsToBoolAndValueIsOneOf) {
    pb::KeyValue kv;
    EXPECT_EQ(kv.type(), pb::KeyValue::BOOL);
    kv.set_key("k");
    EXPECT_EQ(hex(kv.SerializeAsString()), "0A 01 6B");
    kv.set_type(pb::KeyValue::STRING);
    kv.Clear();
    EXPECT_EQ(kv.type(), pb::KeyValue::BOOL);

    // 1.0f goes out as a fixed32 in field 4 (tag 4<<3|5 = 0x25), in little-endian order.
    kv.set_float_value(1.0f);
    EXPECT_EQ(hex(kv.SerializeAsString()), "25 00 00 80 3F");
    // The values share a oneof, so setting one clears the one before and only the last member set
    // is written.
    kv.set_string_value("s");
    EXPECT_FALSE(kv.has_float_value());
    EXPECT_EQ(hex(kv.SerializeAsString()), "32 01 73");
    kv.set_double_value(1.0);
    EXPECT_EQ(hex(kv.SerializeAsString()), "29 00 00 00 00 00 00 F0 3F");

    // Tag 18 (field 3, varint) arrives first and the string field after it; the later oneof member
    // replaces the earlier one while parsing.
    ASSERT_TRUE(kv.ParseFromString(unhex("18 05 32 01 73")));
    EXPECT_EQ(kv.value_case(), pb::KeyValue::kStringValue);
    EXPECT_FALSE(kv.has_varint_value());
}

// Decode, then encode again: undeclared enum values and unknown fields are
// kept, byte for byte, after the known fields.
struct RoundTrip {
    const char* name;
    const char* input;
    // This is the hex of the output: known fields first, then the retained unknown ones.
    const char* reencoded;
    std::function<bool(const std::string&, std::string&)> decode; // answers "decoded as expected"
};

// Builds a decoder for message type M. It parses the bytes, stores the re-serialised bytes in out,
// and returns the predicate's verdict on the parsed message.
template <class M, class Has>
std::function<bool(const std::string&, std::string&)> via(Has has) {
    return [has](const std::string& bytes, std::string& out) {
        M m;
        // A failed parse is reported here, but the lambda still re-serialises and runs the
        // predicate.
        EXPECT_TRUE(m.ParseFromString(bytes));
        out = m.SerializeAsString();
        return has(m);
    };
}

// In each case the undeclared or mismatched field moves behind the declared ones. For example,
// input 40 04 08 00 comes back as 08 00 40 04 with has_command false. A message holding only the
// unknown field comes back unchanged.
TEST(WireSchema, UndeclaredValuesAndUnknownFieldsSurviveARoundTrip) {
    const std::vector<RoundTrip> cases = {
        {"command 4", "40 04 08 00", "08 00 40 04", via<pb::MSync>([](auto& m) { return !m.has_command(); })},
        {"verison 2", "08 02 40 00", "40 00 08 02", via<pb::MSync>([](auto& m) { return !m.has_verison(); })},
        {"error_code 11", "08 0B 12 01 78", "12 01 78 08 0B",
         via<pb::Status>([](auto& m) { return !m.has_error_code(); })},
        {"ns 5", "28 05 08 01", "08 01 28 05", via<pb::Meta>([](auto& m) { return !m.has_ns(); })},
        {"Meta field 15", "78 07 08 01 32 01 41", "08 01 32 01 41 78 07",
         via<pb::Meta>([](auto& m) { return m.has_id() && m.payload() == "A"; })},
        {"KeyValue type 0", "10 00 0A 01 6B", "0A 01 6B 10 00",
         via<pb::KeyValue>([](auto& m) { return !m.has_type(); })},
        {"KeyValue type 9", "10 09", "10 09", via<pb::KeyValue>([](auto& m) { return !m.has_type(); })},
        {"os_type 5", "08 05 12 00", "12 00 08 05", via<pb::Provision>([](auto& m) { return !m.has_os_type(); })},
        {"os_type 17", "08 11", "08 11", via<pb::Provision>([](auto& m) { return !m.has_os_type(); })},
        {"encrypt_type 1", "30 01", "30 01",
         via<pb::Provision>([](auto& m) { return m.encrypt_type_size() == 0; })},
        {"compress_type 5", "28 05", "28 05",
         via<pb::Provision>([](auto& m) { return m.compress_type_size() == 0; })},
        {"JID name as varint", "10 05 0A 01 4B", "0A 01 4B 10 05",
         via<pb::JID>([](auto& m) { return !m.has_name(); })},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_TRUE(c.decode(unhex(c.input), out)) << c.name;
        EXPECT_EQ(hex(out), c.reencoded) << c.name;
    }
}

// Parsing 08 10 gives os_type 16, a declared value; the IsValid checks pin the neighbouring
// numbers that the round-trip cases rely on being undeclared.
TEST(WireSchema, DeclaredEnumValuesDecode) {
    pb::Provision p;
    ASSERT_TRUE(p.ParseFromString(unhex("08 10")));
    EXPECT_EQ(p.os_type(), pb::Provision::OS_16);
    EXPECT_FALSE(pb::Provision_OsType_IsValid(5));
    EXPECT_FALSE(pb::Provision_OsType_IsValid(17));
    EXPECT_FALSE(pb::KeyValue_ValueType_IsValid(0));
    EXPECT_TRUE(pb::Status_ErrorCode_IsValid(10));
    EXPECT_FALSE(pb::Status_ErrorCode_IsValid(11));
}

// A repeated enum is written unpacked, one tag 28 (field 5, varint) per element.
TEST(WireSchema, CompressTypeIsWrittenUnpackedAndReadInBothForms) {
    pb::Provision p;
    p.add_compress_type(pb::Provision::COMPRESS_NONE);
    p.add_compress_type(pb::Provision::COMPRESS_ZLIB);
    EXPECT_EQ(hex(p.SerializeAsString()), "28 00 28 01");

    // The packed form is accepted too: tag 2A (field 5, length-delimited), length 2, then the
    // values 0 and 1.
    ASSERT_TRUE(p.ParseFromString(unhex("2A 02 00 01")));
    ASSERT_EQ(p.compress_type_size(), 2);
    EXPECT_EQ(p.compress_type(0), pb::Provision::COMPRESS_NONE);
    EXPECT_EQ(p.compress_type(1), pb::Provision::COMPRESS_ZLIB);

    // This runtime keeps an undeclared value of a packed run as an unknown
    // (unpacked) field instead of dropping it.
    ASSERT_TRUE(p.ParseFromString(unhex("2A 01 05")));
    // So the list stays empty, while serialising writes the 5 back under the unpacked tag.
    EXPECT_EQ(p.compress_type_size(), 0);
    EXPECT_EQ(hex(p.SerializeAsString()), "28 05");
}

} // namespace
