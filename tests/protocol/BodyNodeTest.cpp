// Roster, group, statistics and conference nodes, and the payload text that
// the frame traces show for each namespace.
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "conferencebody.pb.h"
#include "foundation/TQConstants.h"
#include "messagebody.pb.h"
#include "msync.pb.h"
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

// Nodes that own children through pointers cannot be copied; the others copy
// deeply (their members are values).
template <class... Node>
constexpr bool copyable = (... && (std::is_copy_constructible_v<Node> && std::is_copy_assignable_v<Node>));
// The fold over && yields true only if no listed type has either a copy constructor or a copy
// assignment.
template <class... Node>
constexpr bool uncopyable = (... && !(std::is_copy_constructible_v<Node> || std::is_copy_assignable_v<Node>));
// These checks fail the build if copying is added to any node that owns children through pointers.
static_assert(uncopyable<MessageBodyContent, MessageBody, Message, RosterMeta, MUCMeta, Statistics, Conference>);
// These value-only bodies must stay copyable.
static_assert(copyable<RosterBody, MUCBody, MUCBody::Setting, StatisticsBody, ConferenceBody>);

// Builds a received item with a namespace and raw payload. ns is an int so tests can pass enum
// values and cast them in one place.
pb::Meta item(int ns, const std::string& payload) {
    pb::Meta meta;
    meta.set_ns(static_cast<pb::Meta_NameSpace>(ns));
    meta.set_payload(payload);
    return meta;
}

// The id a Meta carries varies, so tests splice this prefix into the expected text of toString
// instead of writing a fixed id.
std::string idText(const Meta& meta) { return "{ id : " + std::to_string(meta.id()) + ", "; }

// ---- Roster ----

TEST(RosterMeta, RequestCarriesTargetsInOrderAndGoesToTheRosterService) {
    // The body is handed to the meta as a raw pointer, body() returns that same pointer, and the
    // test never deletes it.
    auto* body = new RosterBody();
    body->setOperation(pb::RosterBody::ADD);
    // An empty reason is still set here, and the check below expects it on the wire.
    body->setReason("");
    body->setBiDirection(true);
    RosterMeta meta({JID("u1", "K", "D", ""), JID("u2", "K", "D", "")}, body);
    EXPECT_EQ(meta.body(), body);

    pb::Meta wire;
    // Serializing and parsing back checks the bytes the meta actually sends.
    ASSERT_TRUE(wire.ParseFromString(meta.serialize()));
    EXPECT_EQ(wire.ns(), pb::Meta::ROSTER);
    // A roster request goes to the service: its to carries only the default chat domain, with no
    // name or app key, and it has no from.
    EXPECT_FALSE(wire.to().has_name());
    EXPECT_FALSE(wire.to().has_app_key());
    EXPECT_EQ(wire.to().domain(), quorlin::DEFAULT_CHAT_DOMAIN);
    EXPECT_FALSE(wire.has_from());

    pb::RosterBody roster;
    ASSERT_TRUE(roster.ParseFromString(wire.payload()));
    EXPECT_EQ(roster.operation(), pb::RosterBody::ADD);
    ASSERT_EQ(roster.tos_size(), 2);
    EXPECT_EQ(roster.tos(0).name(), "u1");
    EXPECT_EQ(roster.tos(1).name(), "u2");
    EXPECT_TRUE(roster.has_reason()) << "an empty reason is still sent";
    EXPECT_TRUE(roster.bi_direction());
    EXPECT_FALSE(roster.has_from());

    // In the dump, JIDs appear as app key, underscore, name, @ and domain, and bi_direction is
    // printed as 1.
    EXPECT_EQ(meta.toString(), idText(meta) + "to : @" + quorlin::DEFAULT_CHAT_DOMAIN +
                                   ", ns : ROSTER, payload : { operation : ADD, tos : [ K_u1@D, K_u2@D ], "
                                   "reason : , bi_direction : 1 } }");

    // Without a body there is nowhere to put the targets, so no payload is written at all.
    RosterMeta empty({JID("u1")}, nullptr);
    EXPECT_EQ(empty.body(), nullptr);
    EXPECT_FALSE(empty.pb()->has_payload()) << "without a body the targets are dropped";
}

TEST(RosterMeta, ReceivedItems) {
    pb::RosterBody wire;
    wire.set_operation(pb::RosterBody::REMOTE_ACCEPT);
    wire.mutable_status()->set_error_code(pb::RosterBody_Status::ERROR_2);
    *wire.mutable_from() = *JID("bob", "K", "D", "").pb();
    *wire.add_tos() = *JID("me").pb();
    wire.set_roster_ver("v3");

    // Building from a received item decodes the payload when the namespace is ROSTER.
    RosterMeta meta(item(pb::Meta::ROSTER, wire.SerializeAsString()));
    ASSERT_NE(meta.body(), nullptr);
    const RosterBody& body = *meta.body();
    EXPECT_EQ(body.operation(), pb::RosterBody::REMOTE_ACCEPT);
    ASSERT_NE(body.status(), nullptr);
    // The status keeps the numeric error code of ERROR_2.
    EXPECT_EQ(body.status()->errorCode(), 2);
    EXPECT_EQ(body.from().name(), "bob");
    ASSERT_EQ(body.tos().size(), 1u);
    EXPECT_EQ(body.tos()[0].name(), "me");
    EXPECT_EQ(body.rosterVer(), "v3");
    EXPECT_EQ(meta.bodyToString(),
              "{ operation : REMOTE_ACCEPT, status : { error_code : 2 }, from : K_bob@D, tos : [ me ], "
              "roster_ver : v3 }");

    // A payload that fails to decode, or a roster body under the MUC namespace, leaves the body
    // null.
    EXPECT_EQ(RosterMeta(item(pb::Meta::ROSTER, unhex("22 09"))).body(), nullptr) << "undecodable payload";
    EXPECT_EQ(RosterMeta(item(pb::Meta::MUC, wire.SerializeAsString())).body(), nullptr);
    RosterBody noStatus;
    // A body parsed without a status field reports a null status rather than an empty one.
    ASSERT_TRUE(noStatus.parse(unhex("08 02")));
    EXPECT_EQ(noStatus.status(), nullptr);
    pb::RosterBody statusWithoutCode;
    statusWithoutCode.mutable_status()->set_description("x");
    // A status that carries no error code reports -1.
    EXPECT_EQ(RosterBody(statusWithoutCode).status()->errorCode(), -1);
}

TEST(RosterBody, ParseReplacesTargetsAndStatusAndCopiesAreDeep) {
    RosterBody body;
    body.addTo(JID("a"));
    body.addTo(JID("b"));
    pb::RosterBody other;
    *other.add_tos() = *JID("c").pb();
    // parse replaces the targets instead of appending, so the two added earlier give way to the
    // single parsed one.
    ASSERT_TRUE(body.parse(other.SerializeAsString()));
    ASSERT_EQ(body.tos().size(), 1u);
    EXPECT_EQ(body.tos()[0].name(), "c");
    EXPECT_EQ(body.status(), nullptr);

    pb::RosterBody withStatus;
    withStatus.mutable_status()->set_error_code(pb::RosterBody_Status::ERROR_1);
    RosterBody original(withStatus);
    original.addTo(JID("x"));
    // The copy is changed and then re-parsed; the original's target list, status and underlying
    // message must all stay as they were, which shows the copy is deep.
    RosterBody copy = original;
    copy.addTo(JID("y"));
    ASSERT_TRUE(copy.parse(""));
    EXPECT_EQ(original.tos().size(), 1u);
    ASSERT_NE(original.status(), nullptr);
    EXPECT_EQ(original.status()->errorCode(), 1);
    EXPECT_EQ(original.pb()->tos_size(), 1);
}

// ---- MUC ----

TEST(MUCBody, RequestConstructorsAndDump) {
    MUCBody::Setting setting;
    setting.setName("n");
    setting.setDesc("d");
    setting.setMucType(pb::MUCBody_Setting::PUBLIC_OPEN);
    // A maximum of 0 comes out as 1 both on the wire and in the dump, as the checks below show.
    setting.setMaxUsers(0);
    setting.setOwner("o");
    const std::vector<JID> members = {JID("x", "K", "D", ""), JID("y", "K", "D", "")};
    // The targets are passed as a pointer to a vector here, as a pointer to a single JID at 731,
    // and as nullptr at 733.
    auto* body = new MUCBody(JID("g1", "K", "G", ""), pb::MUCBody::CREATE, JID("a", "K", "D", ""), &members, "",
                             &setting);
    MUCMeta meta(JID("svc"), body);

    pb::Meta wire;
    ASSERT_TRUE(wire.ParseFromString(meta.serialize()));
    EXPECT_EQ(wire.ns(), pb::Meta::MUC);
    EXPECT_EQ(wire.to().name(), "svc");
    pb::MUCBody muc;
    ASSERT_TRUE(muc.ParseFromString(wire.payload()));
    EXPECT_EQ(muc.operation(), pb::MUCBody::CREATE);
    EXPECT_TRUE(muc.has_operation());
    // Unlike the roster body, an empty reason is left out of the message.
    EXPECT_FALSE(muc.has_reason()) << "an empty reason is left out";
    EXPECT_FALSE(muc.has_is_chatroom());
    ASSERT_EQ(muc.tos_size(), 2);
    EXPECT_EQ(muc.tos(1).name(), "y");
    EXPECT_EQ(muc.setting().max_users(), 1);
    EXPECT_EQ(muc.setting().owner(), "o");

    // muc_type is printed as a number while operation is printed as its label.
    EXPECT_EQ(meta.toString(), idText(meta) +
                                   "to : svc, ns : MUC, payload : { muc_id : K_g1@G, operation : CREATE, from : K_a@D, "
                                   "tos : [ K_x@D, K_y@D ], setting : { name : n, desc : d, muc_type : 3, "
                                   "max_users : 1, owner : o } } }");

    const JID applicant("p");
    MUCBody single(JID("g1"), pb::MUCBody::APPLY_DECLINE, JID("a"), &applicant, "no");
    EXPECT_EQ(single.toString(), "{ muc_id : g1, operation : APPLY_DECLINE, from : a, tos : [ p ], reason : no }");
    MUCBody join(JID("g1"), pb::MUCBody::JOIN, JID("a"), nullptr, "");
    // The exact bytes of a JOIN with no targets and no reason; this pins the field layout of the
    // serialized message.
    EXPECT_EQ(hex(join.serialize()), "0A 04 12 02 67 31 10 02 1A 03 12 01 61");
}

TEST(MUCBody, DumpKeepsItsLabelsAndWritesFlagsAsWords) {
    struct Case {
        int operation;
        bool chatroom;
        std::string text;
    };
    // The dump prints these operation labels exactly as expected here, spelling included, and
    // writes is_chatroom as true or false, whereas roster prints bi_direction as 1 or 0.
    const std::vector<Case> cases = {
        {9, true, "{ operation : NVITE_DECLINE, is_chatroom : true }"},
        {11, false, "{ operation : GEt_BLACKLIST, is_chatroom : false }"},
        {19, false, "{ operation : DIRECT_JOINED, is_chatroom : false }"},
    };
    for (const Case& c : cases) {
        pb::MUCBody wire;
        wire.set_operation(static_cast<pb::MUCBody_Operation>(c.operation));
        wire.set_is_chatroom(c.chatroom);
        EXPECT_EQ(MUCBody(wire).toString(), c.text);
    }
    MUCBody body;
    // The status decoded from raw bytes must give the error code and description checked below.
    ASSERT_TRUE(body.parse(unhex("10 09 42 08 08 03 12 04 67 6F 6E 65")));
    ASSERT_NE(body.status(), nullptr);
    EXPECT_EQ(body.status()->errorCode(), pb::MUCBody_Status::NOT_FOUND);
    EXPECT_EQ(body.status()->description(), "gone");
    EXPECT_EQ(body.toString(), "{ operation : NVITE_DECLINE, status : { error_code : 3, description : gone } }");
    // Called with no argument, setIsChatroom turns the flag on.
    body.setIsChatroom();
    EXPECT_TRUE(body.isChatroom());
}

TEST(MUCMeta, ReceivedItemsAndParseReplacesTheContent) {
    pb::MUCBody wire;
    *wire.mutable_muc_id() = *JID("g1").pb();
    wire.set_operation(pb::MUCBody::PRESENCE);
    *wire.add_tos() = *JID("a").pb();
    *wire.add_tos() = *JID("b").pb();
    MUCMeta meta(item(pb::Meta::MUC, wire.SerializeAsString()));
    ASSERT_NE(meta.body(), nullptr);
    MUCBody& body = *meta.body();
    EXPECT_EQ(body.mucId().name(), "g1");
    EXPECT_EQ(body.operation(), pb::MUCBody::PRESENCE);
    ASSERT_EQ(body.tos().size(), 2u);
    EXPECT_EQ(body.tos()[1].name(), "b");
    EXPECT_FALSE(body.isChatroom());
    EXPECT_EQ(body.status(), nullptr);

    pb::MUCBody other;
    other.mutable_status()->set_error_code(pb::MUCBody_Status::OK);
    *other.add_tos() = *JID("c").pb();
    // parse replaces the whole content: operation, absent from the new message, falls back to -1,
    // the targets are swapped, and a status with code 0 appears.
    ASSERT_TRUE(body.parse(other.SerializeAsString()));
    ASSERT_EQ(body.tos().size(), 1u);
    EXPECT_EQ(body.tos()[0].name(), "c");
    ASSERT_NE(body.status(), nullptr);
    EXPECT_EQ(body.status()->errorCode(), 0);
    EXPECT_EQ(body.operation(), -1);
    // clearTos empties both the wrapper's list and the underlying message.
    body.clearTos();
    EXPECT_TRUE(body.tos().empty());
    EXPECT_EQ(body.pb()->tos_size(), 0);

    // A payload that fails to decode, or an item in another namespace, leaves no body.
    EXPECT_EQ(MUCMeta(item(pb::Meta::MUC, unhex("0A 05 12"))).body(), nullptr);
    EXPECT_EQ(MUCMeta(item(pb::Meta::CHAT, "")).body(), nullptr);
}

// ---- Statistics and conference ----

TEST(Statistics, PresenceReport) {
    auto* body = new StatisticsBody();
    body->setOperation(pb::StatisticsBody::PRESENCE);
    body->setImTime(12);
    body->setChatTime(340);
    Statistics report(body);
    // The operation is printed as a number, and PRESENCE comes out as 0.
    EXPECT_EQ(hex(report.payload()), "08 00 28 0C 30 D4 02");
    EXPECT_EQ(report.operation(), 0);
    EXPECT_EQ(report.toString(),
              idText(report) + "ns : STATISTIC, payload : { operation : 0, im_time : 12, chat_time : 340 } }");
    // Without a body no payload is written.
    EXPECT_FALSE(Statistics(nullptr).pb()->has_payload());
}

TEST(Statistics, ReceivedItemsKeepWhatDecoded) {
    struct Case {
        const char* name;
        pb::Meta meta;
        int operation;
        std::string text;
    };
    // A payload cut short keeps the fields decoded before the bad byte. An empty payload gives
    // operation -1 and the bare braces, and another namespace gives no body and empty text.
    const std::vector<Case> cases = {
        {"user removed", item(pb::Meta::STATISTIC, unhex("08 01")), 1, "{ operation : 1 }"},
        {"cut short after the operation", item(pb::Meta::STATISTIC, unhex("08 02 FF")), 2, "{ operation : 2 }"},
        {"empty payload", item(pb::Meta::STATISTIC, ""), -1, "{  }"},
        {"another namespace", item(pb::Meta::CHAT, unhex("08 01")), -1, ""},
    };
    for (const Case& c : cases) {
        Statistics statistics(c.meta);
        EXPECT_EQ(statistics.operation(), c.operation) << c.name;
        EXPECT_EQ(statistics.bodyToString(), c.text) << c.name;
    }
}

TEST(ConferenceBody, DefaultsAndDumpOrder) {
    // The getters report defaults (-1 for operation, type and identity, isDirect true, route flag
    // 1, error code 0). Yet a body parsed from nothing dumps only fields actually present, while a
    // default-constructed one already has route_flag set.
    EXPECT_EQ(ConferenceBody().toString(), "{ route_flag : 1 }");

    ConferenceBody parsed;
    ASSERT_TRUE(parsed.parse(""));
    EXPECT_EQ(parsed.operation(), -1);
    EXPECT_EQ(parsed.type(), -1);
    EXPECT_EQ(parsed.identity(), -1);
    EXPECT_TRUE(parsed.isDirect());
    EXPECT_EQ(parsed.routeFlag(), 1);
    EXPECT_EQ(parsed.errorCode(), 0);
    EXPECT_EQ(parsed.toString(), "{  }");

    ConferenceBody body(pb::ConferenceBody::STREAM_CONTROL);
    body.setSessionId("s");
    body.setConferenceId("c");
    body.setType(pb::ConferenceBody::VIDEO);
    body.setContent("sdp");
    body.setNetwork("wifi");
    body.setVersion("2");
    body.setIdentity(pb::ConferenceBody::CALLEE);
    body.setDuration("30");
    body.setPeerName("p");
    body.setEndReason(pb::ConferenceBody::BUSY);
    body.setIsDirect(false);
    body.setControlType(pb::ConferenceBody::PAUSE_VIDEO);
    body.setRouteFlag(2);
    body.setRouteKey("rk");
    // The dump uses its own fixed field order, not the order in which the setters were called.
    EXPECT_EQ(body.toString(),
              "{ session_id : s, operation : STREAM_CONTROL, conference_id : c, type : VIDEO, peer_name : p, "
              "network : wifi, version : 2, route_flag : 2, route_key : rk, identity : CALLEE, duration : 30, "
              "content : sdp, end_reason : BUSY, is_direct : false, control_type : PAUSE_VIDEO }");

    pb::ConferenceBody wire;
    ASSERT_TRUE(wire.ParseFromString(body.serialize()));
    EXPECT_EQ(wire.duration(), "30");
    EXPECT_EQ(wire.route_key(), "rk");

    // An end reason without a label writes its key and no value.
    ConferenceBody unlabelled;
    // The value 5 has no label.
    unlabelled.setEndReason(5);
    EXPECT_EQ(unlabelled.toString(), "{ route_flag : 1, end_reason :  }");
    pb::ConferenceBody withStatus;
    withStatus.set_end_reason(pb::ConferenceBody::END_REASON_5);
    withStatus.mutable_status()->set_error_code(4);
    // parse replaces the content, so route_flag disappears from the dump, while the unlabelled end
    // reason and the new status remain.
    ASSERT_TRUE(unlabelled.parse(withStatus.SerializeAsString()));
    EXPECT_EQ(unlabelled.errorCode(), 4);
    EXPECT_EQ(unlabelled.toString(), "{ end_reason : status : { error_code : 4 } }");
}

TEST(Conference, ItemsKeepOnlyADecodedBody) {
    ConferenceBody source(pb::ConferenceBody::INITIATE);
    const pb::Meta good = item(pb::Meta::CONFERENCE, source.serialize());
    // A body is decoded both from the raw message and from a Meta wrapper.
    Conference fromWire(good);
    ASSERT_NE(fromWire.body(), nullptr);
    EXPECT_EQ(fromWire.body()->operation(), pb::ConferenceBody::INITIATE);
    EXPECT_EQ(Conference(Meta(good)).body()->operation(), pb::ConferenceBody::INITIATE);
    // A payload that fails to decode, or a conference body under another namespace, leaves the
    // body null.
    EXPECT_EQ(Conference(item(pb::Meta::CONFERENCE, unhex("12 04"))).body(), nullptr);
    EXPECT_EQ(Conference(item(pb::Meta::STATISTIC, source.serialize())).body(), nullptr);

    // An outgoing conference takes its target and a body allocated by the caller.
    Conference outgoing(JID("peer"), new ConferenceBody(pb::ConferenceBody::ANSWER));
    pb::Meta wire;
    ASSERT_TRUE(wire.ParseFromString(outgoing.serialize()));
    EXPECT_EQ(wire.ns(), pb::Meta::CONFERENCE);
    EXPECT_EQ(wire.to().name(), "peer");
    // The default route flag is written alongside the operation, which matches the dump below.
    EXPECT_EQ(hex(wire.payload()), "10 03 78 01");
    EXPECT_EQ(outgoing.bodyToString(), "{ operation : ANSWER, route_flag : 1 }");
}

// ---- Payload text of a plain item ----

TEST(MetaPayloadText, DecodesTheBodyOfEachNamespace) {
    pb::MessageBody chat;
    chat.set_chattype(pb::MessageBody::CHATROOM);
    auto* file = chat.add_contents();
    file->set_contenttype(pb::MessageBody_Content::FILE);
    // The secret key must be masked as *** in the trace text.
    file->set_secretkey("never-traced");
    pb::MUCBody muc;
    muc.set_operation(pb::MUCBody::INVITE_DECLINE);
    pb::RosterBody roster;
    roster.set_operation(pb::RosterBody::GET_BLACKLIST);
    roster.set_bi_direction(false);
    pb::StatisticsBody statistics;
    statistics.set_operation(pb::StatisticsBody::USER_LOGIN_ANOTHER_DEVICE);
    ConferenceBody conference(pb::ConferenceBody::JOIN);

    struct Case {
        const char* name;
        int ns; // -1: no namespace
        std::string payload;
        std::string text;
    };
    // A plain Meta prints no text for a conference payload or for an item without a namespace.
    // Garbage or empty chat payloads print the empty braces, and a cut-short one keeps what was
    // decoded before the bad byte.
    const std::vector<Case> cases = {
        {"statistic", pb::Meta::STATISTIC, statistics.SerializeAsString(), "{ operation : 2 }"},
        {"chat", pb::Meta::CHAT, chat.SerializeAsString(),
         "{ chattype : CHATROOM, contents : [ { contenttype : FILE, secretkey : *** } ] }"},
        {"muc", pb::Meta::MUC, muc.SerializeAsString(), "{ operation : NVITE_DECLINE }"},
        {"roster", pb::Meta::ROSTER, roster.SerializeAsString(), "{ operation : GET_BLACKLIST, bi_direction : 0 }"},
        {"conference", pb::Meta::CONFERENCE, conference.serialize(), ""},
        {"no namespace", -1, statistics.SerializeAsString(), ""},
        {"garbage chat", pb::Meta::CHAT, unhex("FF"), "{  }"},
        {"chat cut short", pb::Meta::CHAT, unhex("08 01 FF"), "{ chattype : CHAT }"},
        {"empty chat", pb::Meta::CHAT, "", "{  }"},
    };
    for (const Case& c : cases) {
        pb::Meta wire;
        if (c.ns >= 0) wire.set_ns(static_cast<pb::Meta_NameSpace>(c.ns));
        wire.set_payload(c.payload);
        EXPECT_EQ(Meta(wire).bodyToString(), c.text) << c.name;
    }

    pb::Meta noPayload;
    noPayload.set_ns(pb::Meta::CHAT);
    EXPECT_EQ(Meta(noPayload).bodyToString(), "");
    // Without a payload, the text of a received item omits both the payload and the id.
    EXPECT_EQ(Meta(noPayload).toString(), "{ ns : CHAT }");

    Meta call(pb::Meta::CONFERENCE);
    call.setPayload(conference.serialize());
    // A Meta built from a namespace prints its id, but a conference payload still prints as empty
    // text.
    EXPECT_EQ(call.toString(), idText(call) + "ns : CONFERENCE, payload :  }");
}

} // namespace
