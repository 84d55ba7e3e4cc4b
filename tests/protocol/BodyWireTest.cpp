// Item bodies on the wire: golden bytes of the generated messages, and what
// each node setter puts on the wire (a field is encoded exactly when it was
// set).
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conferencebody.pb.h"
#include "messagebody.pb.h"
#include "mucbody.pb.h"
#include "rosterbody.pb.h"
#include "statisticsbody.pb.h"
#include "Hex.h"
#include "protocol/ConferenceNodes.h"
#include "protocol/MessageNodes.h"
#include "protocol/MucNodes.h"
#include "protocol/RosterNodes.h"
#include "protocol/StatisticsNodes.h"

using namespace quorlin::protocol;
namespace pb = quorlin::pb;
using quorlin::test::hex;
using quorlin::test::unhex;

namespace {

// The expected hex strings can be checked by hand: each field's tag is its number shifted left
// three bits, ORed with its wire type, and written as a varint. For example, 0x28 is field 5 with
// wire type 0.
TEST(BodySchema, GoldenEncodings) {
    pb::StatisticsBody presence;
    presence.set_chat_time(2);
    presence.set_im_time(1);
    presence.set_operation(pb::StatisticsBody::PRESENCE);
    // The bytes come out in field-number order, not in the order the setters ran. Field 1
    // (operation) is written even though PRESENCE is 0, so presence, not a non-zero value, decides
    // what is encoded. Field 5 carries im_time 1 and field 6 carries chat_time 2.
    EXPECT_EQ(hex(presence.SerializeAsString()), "08 00 28 01 30 02");

    pb::MessageBody_Content content;
    content.set_thumbnaildisplayname("a");
    // Field 16 with wire type 2 gives 130, so its tag needs two varint bytes, 82 01. These are
    // followed by the length 01 and the single character.
    EXPECT_EQ(hex(content.SerializeAsString()), "82 01 01 61");
    content.Clear();
    content.set_thumbnailfilelength(5);
    // Field 17 with wire type 0 gives 136, which encodes as the two-byte tag 88 01.
    EXPECT_EQ(hex(content.SerializeAsString()), "88 01 05");
    content.Clear();
    content.mutable_thumbnailsize();
    // Merely asking for the mutable submessage marks field 18 as present. It is then written as a
    // zero-length message, 92 01 00.
    EXPECT_EQ(hex(content.SerializeAsString()), "92 01 00");

    content.Clear();
    content.set_filelength(-1);
    // A negative value is sign-extended to 64 bits as a plain varint, not zigzag-encoded, so -1
    // takes ten bytes after the field-9 tag.
    EXPECT_EQ(hex(content.SerializeAsString()), "48 FF FF FF FF FF FF FF FF FF 01");
    pb::MessageBody_Content decoded;
    // Parsing the ten-byte varint back must yield -1 again, not a large positive number.
    ASSERT_TRUE(decoded.ParseFromString(content.SerializeAsString()));
    EXPECT_EQ(decoded.filelength(), -1);

    content.Clear();
    content.set_latitude(1.5);
    // Wire type 1 (fixed64) carries the double as little-endian IEEE 754. For 1.5 that is
    // 3FF8000000000000, so the bytes read reversed.
    EXPECT_EQ(hex(content.SerializeAsString()), "19 00 00 00 00 00 00 F8 3F");

    // A body with nothing set encodes to nothing at all.
    EXPECT_EQ(pb::MUCBody().SerializeAsString(), "");
    pb::RosterBody empty;
    // Parsing zero bytes succeeds and leaves every checked field absent.
    ASSERT_TRUE(empty.ParseFromString(""));
    EXPECT_FALSE(empty.has_operation() || empty.has_status() || empty.has_bi_direction());
}

TEST(BodySchema, TypeNamesAndEnumRanges) {
    EXPECT_EQ(pb::MessageBody().GetTypeName(), "quorlin.pb.MessageBody");
    EXPECT_EQ(pb::MessageBody_Content().GetTypeName(), "quorlin.pb.MessageBody.Content");
    EXPECT_EQ(pb::MessageBody_Content_Size().GetTypeName(), "quorlin.pb.MessageBody.Content.Size");
    EXPECT_EQ(pb::RosterBody_Status().GetTypeName(), "quorlin.pb.RosterBody.Status");
    EXPECT_EQ(pb::MUCBody_Setting().GetTypeName(), "quorlin.pb.MUCBody.Setting");
    EXPECT_EQ(pb::MUCBody_Status().GetTypeName(), "quorlin.pb.MUCBody.Status");
    EXPECT_EQ(pb::ConferenceBody_Status().GetTypeName(), "quorlin.pb.ConferenceBody.Status");
    EXPECT_EQ(pb::StatisticsBody().GetTypeName(), "quorlin.pb.StatisticsBody");

    // {first invalid above the range, validity test}
    const std::vector<std::pair<int, bool (*)(int)>> ranges = {
        {6, pb::MessageBody_Type_IsValid},
        {7, pb::MessageBody_Content_Type_IsValid},
        {10, pb::RosterBody_Operation_IsValid},
        {4, pb::RosterBody_Status_ErrorCode_IsValid},
        {20, pb::MUCBody_Operation_IsValid},
        {5, pb::MUCBody_Setting_Type_IsValid},
        {6, pb::MUCBody_Status_ErrorCode_IsValid},
        {8, pb::ConferenceBody_Operation_IsValid},
        {2, pb::ConferenceBody_Type_IsValid},
        {2, pb::ConferenceBody_Identity_IsValid},
        {6, pb::ConferenceBody_EndReason_IsValid},
        {4, pb::ConferenceBody_StreamControlType_IsValid},
        {3, pb::StatisticsBody_Operation_IsValid},
        {6, pb::StatisticsBody_NetworkType_IsValid},
    };
    // Only the edges of each range are probed: 0 and end-1 must be accepted, end and -1 rejected.
    // For MessageBody_Type, with end 6, that means 0 and 5 pass while 6 and -1 fail. Values inside
    // the range are not visited.
    for (const auto& [end, valid] : ranges) {
        EXPECT_TRUE(valid(0)) << end;
        EXPECT_TRUE(valid(end - 1)) << end;
        EXPECT_FALSE(valid(end)) << end;
        EXPECT_FALSE(valid(-1)) << end;
    }
    // The OS enum has a gap: 16 is declared while 5 through 15 are not.
    EXPECT_TRUE(pb::StatisticsBody_OsType_IsValid(16));
    for (int os = 5; os <= 15; ++os) EXPECT_FALSE(pb::StatisticsBody_OsType_IsValid(os)) << os;
}

TEST(BodySchema, UndeclaredValuesAndUnknownFieldsTravelOn) {
    pb::StatisticsBody statistics;
    // "10 10" is field 2 carrying 16, a declared OS value, so it is stored as os.
    ASSERT_TRUE(statistics.ParseFromString(unhex("10 10")));
    EXPECT_EQ(statistics.os(), pb::StatisticsBody::OS_16);
    // Here field 2 carries the undeclared value 5. It is not stored as os but kept as an unknown
    // field, which serialization writes after the known field 1.
    ASSERT_TRUE(statistics.ParseFromString(unhex("10 05 08 01")));
    EXPECT_FALSE(statistics.has_os());
    EXPECT_EQ(hex(statistics.SerializeAsString()), "08 01 10 05");

    pb::ConferenceBody conference;
    // Field 11 with value 5 is the last declared end reason, one below the range end of 6, so it
    // is accepted.
    ASSERT_TRUE(conference.ParseFromString(unhex("58 05")));
    EXPECT_EQ(conference.end_reason(), pb::ConferenceBody::END_REASON_5);
}

// Each case builds a node, calls its setters and answers what it encodes.
struct PresenceCase {
    // Printed with a failed comparison to tell the cases apart.
    const char* name;
    // Runs all of a case's setup lazily, inside the loop, so each case starts from a fresh node.
    std::function<std::string()> encode;
    // Expected bytes in the same spaced, upper-case hex form that hex() produces.
    const char* wire;
};

// Builds a content node of the given type, applies the setters and serializes its message. The
// type lands in field 1, so each expected wire starts with "08" and the type, unless the type is
// undeclared and nothing is written.
template <class Set>
std::function<std::string()> content(int type, Set set) {
    return [type, set] {
        MessageBodyContent node(type);
        set(node);
        return node.pb()->SerializeAsString();
    };
}

// The same as content, but for body nodes that default-construct and serialize themselves.
template <class Node, class Set>
std::function<std::string()> body(Set set) {
    return [set] {
        Node node;
        set(node);
        return node.serialize();
    };
}

TEST(BodyNodes, SetterPresenceRules) {
    using C = MessageBodyContent;
    // In several cases the comma operator runs two setters in order, so the second call sees what
    // the first one left behind.
    const std::vector<PresenceCase> cases = {
        // Always stored, also when empty or zero.
        {"empty text", content(0, [](C& c) { c.setText(""); }), "08 00 12 00"},
        {"latitude", content(3, [](C& c) { c.setLatitude(1.5); }), "08 03 19 00 00 00 00 00 00 F8 3F"},
        {"zero longitude", content(3, [](C& c) { c.setLongitude(0); }), "08 03 21 00 00 00 00 00 00 00 00"},
        {"empty address", content(3, [](C& c) { c.setAddress(""); }), "08 03 2A 00"},
        {"display name", content(5, [](C& c) { c.setDisplayName("f"); }), "08 05 32 01 66"},
        {"remote path", content(5, [](C& c) { c.setRemotePath("p"); }), "08 05 3A 01 70"},
        {"empty secret key", content(5, [](C& c) { c.setSecretKey(""); }), "08 05 42 00"},
        {"file length -1", content(5, [](C& c) { c.setFileLength(-1); }),
         "08 05 48 FF FF FF FF FF FF FF FF FF 01"},
        {"empty action", content(6, [](C& c) { c.setAction(""); }), "08 06 52 00"},
        {"zero duration", content(4, [](C& c) { c.setDuration(0); }), "08 04 60 00"},
        {"thumbnail length 5", content(1, [](C& c) { c.setThumbnailFileLength(5); }), "08 01 88 01 05"},
        {"thumbnail length 0", content(1, [](C& c) { c.setThumbnailFileLength(0); }), "08 01 88 01 00"},
        // Sizes only when both sides are above zero; a refused size removes
        // the one before.
        {"size", content(1, [](C& c) { c.setSize({2, 0.5}); }),
         "08 01 6A 12 09 00 00 00 00 00 00 00 40 11 00 00 00 00 00 00 E0 3F"},
        {"size 0x120", content(1, [](C& c) { c.setSize({0, 120}); }), "08 01"},
        {"size -1x5 over a size", content(1, [](C& c) { c.setSize({3, 4}), c.setSize({-1, 5}); }), "08 01"},
        {"thumbnail size 0x0", content(1, [](C& c) { c.setThumbnailSize({0, 0}); }), "08 01"},
        {"thumbnail size", content(1, [](C& c) { c.setThumbnailSize({1, 1}); }),
         "08 01 92 01 12 09 00 00 00 00 00 00 F0 3F 11 00 00 00 00 00 00 F0 3F"},
        // Thumbnail texts only when non-empty; "" removes the one before.
        {"thumbnail name", content(1, [](C& c) { c.setThumbnailDisplayName("a"); }), "08 01 82 01 01 61"},
        {"empty thumbnail name", content(1, [](C& c) { c.setThumbnailDisplayName(""); }), "08 01"},
        {"thumbnail path cleared", content(2, [](C& c) { c.setThumbnailRemotePath("p"), c.setThumbnailRemotePath(""); }),
         "08 02"},
        {"thumbnail key cleared", content(2, [](C& c) { c.setThumbnailSecretKey("k"), c.setThumbnailSecretKey(""); }),
         "08 02"},
        {"thumbnail key", content(2, [](C& c) { c.setThumbnailSecretKey("k"); }), "08 02 7A 01 6B"},
        // Undeclared enum values never reach the wire.
        {"content type 7", content(7, [](C&) {}), ""},
        {"chat type 6", [] { return MessageBody(6).serialize(); }, ""},
        {"chat type 5", [] { return MessageBody(5).serialize(); }, "08 05"},
        {"roster operation 10", body<RosterBody>([](RosterBody& r) { r.setOperation(10); }), ""},
        {"roster operation 0", body<RosterBody>([](RosterBody& r) { r.setOperation(0); }), "08 00"},
        {"roster empty reason and version", body<RosterBody>([](RosterBody& r) { r.setReason(""), r.setRosterVer(""); }),
         "2A 00 32 00"},
        {"roster bi_direction false", body<RosterBody>([](RosterBody& r) { r.setBiDirection(false); }), "38 00"},
        {"muc operation 20", body<MUCBody>([](MUCBody& m) { m.setOperation(20); }), ""},
        {"muc operation 0", body<MUCBody>([](MUCBody& m) { m.setOperation(0); }), "10 00"},
        {"muc empty reason", body<MUCBody>([](MUCBody& m) { m.setReason("r"), m.setReason(""); }), ""},
        {"muc chat room", body<MUCBody>([](MUCBody& m) { m.setIsChatroom(); }), "38 01"},
        {"statistics operation 3", body<StatisticsBody>([](StatisticsBody& s) { s.setOperation(3); }), ""},
        {"statistics zero times", body<StatisticsBody>([](StatisticsBody& s) { s.setImTime(0), s.setChatTime(0); }),
         "28 00 30 00"},
        // A fresh conference body carries route_flag 1.
        {"conference VOICE", body<ConferenceBody>([](ConferenceBody& c) { c.setType(0); }), "78 01"},
        {"conference VIDEO", body<ConferenceBody>([](ConferenceBody& c) { c.setType(1); }), "20 01 78 01"},
        {"conference undeclared enums",
         body<ConferenceBody>([](ConferenceBody& c) {
             // Each value given is exactly the first undeclared one for its enum, matching the
             // range ends in TypeNamesAndEnumRanges. None of them is stored, so only route_flag 1
             // (field 15, "78 01") remains.
             c.setOperation(8), c.setType(2), c.setIdentity(2), c.setEndReason(6), c.setControlType(4);
         }),
         "78 01"},
        {"conference end reason 5", body<ConferenceBody>([](ConferenceBody& c) { c.setEndReason(5); }), "58 05 78 01"},
    };
    // The case name is streamed into the failure message, so a failing entry is identified without
    // stopping the others.
    for (const auto& c : cases) EXPECT_EQ(hex(c.encode()), c.wire) << c.name;
}

TEST(BodyNodes, MaxUsersIsAtLeastOneAndMucTypeMustBeDeclared) {
    // Pairs of given and stored values. Zero and negatives are raised to 1, while 1 and larger
    // values are kept unchanged.
    const std::vector<std::pair<int, int>> cases = {{0, 1}, {-5, 1}, {1, 1}, {500, 500}};
    for (const auto& [given, stored] : cases) {
        MUCBody::Setting setting;
        setting.setMaxUsers(given);
        // Reads the stored value through a copy of the message.
        EXPECT_EQ(setting.clonePb()->max_users(), stored) << given;
    }
    MUCBody::Setting setting;
    // 5 is the range end of MUCBody_Setting_Type, so the call leaves muc_type unset. The 4 that
    // follows is the last accepted value.
    setting.setMucType(5);
    EXPECT_FALSE(setting.pb()->has_muc_type());
    setting.setMucType(4);
    EXPECT_EQ(setting.pb()->muc_type(), pb::MUCBody_Setting::TYPE_4);
}

TEST(BodyNodes, UnknownChatTypeStaysAnUnknownField) {
    MessageBody body;
    // The input is field 1 with the undeclared value 6, then field 3, a three-byte submessage
    // whose field 2 is "b".
    ASSERT_TRUE(body.parse(unhex("08 06 1A 03 12 01 62")));
    // An absent or undeclared type reads as -1.
    EXPECT_EQ(body.type(), -1);
    EXPECT_EQ(body.to().name(), "b");
    // Re-encoding puts the known field 3 first and the unknown chat type after it, so the value is
    // passed on unchanged.
    EXPECT_EQ(hex(body.serialize()), "1A 03 12 01 62 08 06");
    // The dump lists only known fields, so the undeclared type does not appear in it.
    EXPECT_EQ(body.toString(), "{ to : b }");
}

TEST(BodyNodes, MucTargetsAreWrittenInOrderBetweenFromAndSetting) {
    const std::vector<JID> tos = {JID("x"), JID("y"), JID("z")};
    MUCBody::Setting setting;
    setting.setName("n");
    // The targets are passed by pointer. The expected bytes show them as three field-4 entries in
    // vector order (x, y, z), after the operation field (10 07) and before the setting (2A).
    MUCBody body(JID("g1"), pb::MUCBody::INVITE, JID("a"), &tos, "r", &setting);
    EXPECT_EQ(hex(body.serialize()),
              "0A 04 12 02 67 31 10 07 1A 03 12 01 61 22 03 12 01 78 22 03 12 01 79 22 03 12 01 7A "
              "2A 03 0A 01 6E 32 01 72");
}

TEST(BodyNodes, RosterStatusSeenTwiceIsMergedAndUnknownFieldsAreKept) {
    RosterBody body;
    // Field 2 appears twice, once with error_code 1 and once with description "d". Field 20 (tag
    // A2 01) is not declared, and field 7 is bi_direction.
    ASSERT_TRUE(body.parse(unhex("12 02 08 01 12 03 12 01 64 A2 01 01 7A 38 01")));
    // The two occurrences of the singular status submessage are merged, so both values end up in
    // one status.
    ASSERT_NE(body.status(), nullptr);
    EXPECT_EQ(body.status()->errorCode(), 1);
    EXPECT_EQ(body.status()->description(), "d");
    // Field 20 goes out again after field 7.
    EXPECT_EQ(hex(body.serialize()), "12 05 08 01 12 01 64 38 01 A2 01 01 7A");
    EXPECT_EQ(body.toString(), "{ status : { error_code : 1, description : d }, bi_direction : 1 }");

    // An undeclared operation is no entry in the dump and travels on.
    ASSERT_TRUE(body.parse(unhex("08 0C")));
    // 12 is at or above the range end of 10, so operation() reports -1 while the raw value stays
    // an unknown field.
    EXPECT_EQ(body.operation(), -1);
    // With no known field set, the dump is just the braces around an empty list.
    EXPECT_EQ(body.toString(), "{  }");
    // The undeclared operation is written back exactly as it arrived.
    EXPECT_EQ(hex(body.serialize()), "08 0C");
}

} // namespace
