// Nodes of the sync commands: what the parser hands to the client and what
// the client sends.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messagebody.pb.h"
#include "msync.pb.h"
#include "Hex.h"
#include "protocol/SyncNodes.h"

using namespace quorlin::protocol;
namespace pb = quorlin::pb;
using quorlin::test::hex;

namespace {

// Builds the wire JID with name N, app key K, domain D and an empty resource; the dumps below
// print it as K_N@D.
pb::JID queueKND() { return *JID("N", "K", "D", "").pb(); }

// Three redirect entries: one complete, one missing its port and one missing its host, to show how
// absent parts read back.
pb::Status redirectStatus() {
    pb::Status status;
    status.set_error_code(pb::Status::REDIRECT);
    auto* entry = status.add_redirect_info();
    entry->set_host("h1");
    entry->set_port(80);
    status.add_redirect_info()->set_host("h2"); // no port
    status.add_redirect_info()->set_port(5222); // no host
    return status;
}

TEST(Status, RedirectEntriesAndOutOfRangeIndexes) {
    Status status(redirectStatus());
    EXPECT_EQ(status.errorCode(), 5);
    ASSERT_EQ(status.redirectInfoSize(), 3);
    struct Expect {
        int index;
        std::string host;
        int port;
    };
    // An absent host reads as an empty string and an absent port as -1. Indexes outside 0..2,
    // including -1 and 1000, give that same empty entry instead of failing.
    for (const Expect& e : std::vector<Expect>{
             {0, "h1", 80}, {1, "h2", -1}, {2, "", 5222}, {-1, "", -1}, {3, "", -1}, {1000, "", -1}}) {
        Status::RedirectInfo info = status.redirectInfo(e.index);
        EXPECT_EQ(info.host, e.host) << e.index;
        EXPECT_EQ(info.port, e.port) << e.index;
    }
    // The dump leaves out absent parts, so the second entry shows only its host and the third only
    // its port.
    EXPECT_EQ(status.toString(),
              "{ error_code : 5, redirect_info : [ { host : h1, port : 80 }, { host : h2 }, { port : 5222 } ] }");

    pb::Status one;
    one.set_error_code(pb::Status::REDIRECT);
    one.add_redirect_info()->set_host("h1");
    one.mutable_redirect_info(0)->set_port(80);
    EXPECT_EQ(Status(one).toString(), "{ error_code : 5, redirect_info : [ { host : h1, port : 80 } ] }");
    // A status with no error code reads -1, which keeps it apart from 0, the OK code seen below.
    EXPECT_EQ(Status(pb::Status()).errorCode(), -1);
}

// Next_key is set to 0 and still appears in the dump, because presence, not value, decides what is
// shown.
TEST(SyncDL, AcknowledgementDump) {
    pb::CommSyncDL wire;
    wire.mutable_status()->set_error_code(pb::Status::OK);
    wire.set_meta_id(433);
    wire.set_server_id(9001);
    wire.set_next_key(0);
    *wire.mutable_queue() = queueKND();
    wire.set_is_last(true);
    wire.set_timestamp(1700);
    SyncDL sync(wire.SerializeAsString());
    EXPECT_EQ(sync.toString(),
              "{ status : { error_code : 0 }, meta_id : 433, server_id : 9001, next_key : 0, queue : K_N@D, "
              "is_last : true, timestamp : 1700 }");
    ASSERT_NE(sync.status(), nullptr);
    EXPECT_EQ(sync.status()->errorCode(), 0);
    EXPECT_EQ(sync.metaId(), 433u);
    EXPECT_EQ(sync.serverId(), 9001u);
    EXPECT_TRUE(sync.isLast());
    EXPECT_EQ(sync.queue().name(), "N");
    // Re-serialising gives back exactly the bytes the node was parsed from.
    EXPECT_EQ(sync.serialize(), wire.SerializeAsString());
}

TEST(SyncDL, EmptyAndUnreadablePayloadsReadAsNothing) {
    // An empty payload and bytes that do not parse both leave the node empty: null status, zero
    // numbers, false flags, no items, and a dump with nothing between the braces.
    for (const std::string& bytes : {std::string(), std::string("\xff\xff")}) {
        SyncDL sync(bytes);
        EXPECT_EQ(sync.status(), nullptr);
        EXPECT_EQ(sync.metaId(), 0u);
        EXPECT_EQ(sync.nextKey(), 0u);
        EXPECT_FALSE(sync.isLast());
        EXPECT_EQ(sync.metasSize(), 0);
        EXPECT_EQ(sync.toString(), "{  }") << hex(bytes);
    }
}

// An item's body is dumped inside the page's dump: its texts are escaped
// once, where they are written.
TEST(SyncDL, TextsOfNestedBodiesAreEscapedOnce) {
    pb::MessageBody body;
    // The text holds a newline and a backslash and the sender's name a carriage return. The body
    // travels as payload bytes, and the dump parses it and prints it two levels deep.
    body.add_contents()->set_text("a\nb\\c");
    body.mutable_from()->set_name("eve\r");
    pb::CommSyncDL wire;
    auto* item = wire.add_metas();
    // Ns is dumped by its enum name.
    item->set_ns(pb::Meta::CHAT);
    item->set_payload(body.SerializeAsString());
    item->mutable_to()->set_name("x\ny");
    EXPECT_EQ(SyncDL(wire.SerializeAsString()).toString(),
              "{ metas : [ { to : x\\ny, ns : CHAT, payload : { from : eve\\r, contents : [ { text : a\\nb\\\\c } ] "
              "} } ] }");
}

TEST(SyncDL, PageOfItemsAndCopies) {
    pb::CommSyncDL wire;
    wire.mutable_status()->set_error_code(pb::Status::FAILURE);
    wire.mutable_status()->set_reason("blocked");
    auto* item = wire.add_metas();
    item->set_id(1);
    item->set_ns(pb::Meta::ROSTER);
    wire.add_metas()->set_id(2);
    wire.set_next_key(500);
    // The original lives on the heap so it can be deleted before the copy is read; the copy must
    // then stand on its own status node and item list.
    auto* original = new SyncDL(wire.SerializeAsString());
    SyncDL copy = *original;
    EXPECT_NE(copy.status(), original->status()) << "the status node is copied, not shared";
    delete original;
    ASSERT_NE(copy.status(), nullptr);
    EXPECT_EQ(copy.status()->reason(), "blocked");
    EXPECT_EQ(copy.metasSize(), 2);
    EXPECT_EQ(copy.metas(1).id(), 2u);
    EXPECT_EQ(copy.toString(),
              "{ status : { error_code : 1, reason : blocked }, metas : [ { id : 1, ns : ROSTER }, { id : 2 } ], "
              "next_key : 500 }");

    // A node built from one Meta holds that item alone and has no status.
    SyncDL fromMeta{Meta(pb::Meta(*item))};
    EXPECT_EQ(fromMeta.status(), nullptr);
    ASSERT_EQ(fromMeta.metasSize(), 1);
    EXPECT_EQ(fromMeta.metas(0).ns(), pb::Meta::ROSTER);
}

TEST(SyncUL, QueueRequestAndItem) {
    SyncUL fromStart(JID("N", "K", "D", ""), 0);
    // Key 0 asks from the start of the queue, so the bytes hold only the queue: tag 1A (field 3,
    // length-delimited) and a 9-byte JID.
    EXPECT_EQ(hex(fromStart.serialize()), "1A 09 0A 01 4B 12 01 4E 1A 01 44") << "no key field for key 0";
    EXPECT_EQ(fromStart.toString(), "{ queue : K_N@D }");

    SyncUL page(JID("N", "K", "D", ""), 500);
    EXPECT_EQ(page.toString(), "{ key : 500, queue : K_N@D }");
    // A nonzero key is both dumped and readable through the wire message.
    EXPECT_EQ(page.pb()->key(), 500u);

    pb::Meta wire;
    wire.set_id(433);
    wire.set_ns(pb::Meta::CHAT);
    Meta item(wire);
    SyncUL send(item);
    item.setId(1); // the request holds its own copy
    // Tag 0A wraps the 5-byte meta. Id 433 = 3*128 + 49 becomes the varint B1 03, since 49 is 0x31
    // and the continuation bit makes it B1. Ns CHAT is 28 01. Seeing 433 here, not 1, shows the
    // request kept its own copy.
    EXPECT_EQ(hex(send.serialize()), "0A 05 08 B1 03 28 01");
    EXPECT_EQ(send.toString(), "{ meta : { id : 433, ns : CHAT } }");
}

TEST(Unread, RequestIsEmptyAndReplyDumps) {
    UnreadUL request;
    // An unread request has no fields, so it serialises to nothing.
    EXPECT_EQ(request.serialize(), "");
    EXPECT_EQ(request.toString(), "{  }");

    pb::CommUnreadDL wire;
    auto* entry = wire.add_unread();
    *entry->mutable_queue() = queueKND();
    entry->set_n(2);
    EXPECT_EQ(UnreadDL(wire.SerializeAsString()).toString(), "{ unread : [ { n : 2, queue : K_N@D } ] }");

    // The wire message is changed and parsed again; the entry now has n 3, next to a status and a
    // timestamp.
    wire.mutable_unread(0)->set_n(3);
    wire.mutable_status()->set_error_code(pb::Status::OK);
    wire.set_timestamp(1700);
    UnreadDL reply(wire.SerializeAsString());
    EXPECT_EQ(reply.toString(), "{ status : { error_code : 0 }, unread : [ { n : 3, queue : K_N@D } ], timestamp : 1700 }");
    ASSERT_EQ(reply.unreadSize(), 1);
    // MetaQueue wraps one entry of the reply to read its queue and count.
    EXPECT_EQ(MetaQueue(reply.unread(0)).queue().toString(), "K_N@D");
    EXPECT_EQ(MetaQueue(reply.unread(0)).n(), 3u);
    EXPECT_EQ(reply.timestamp(), 1700u);
    EXPECT_EQ(UnreadDL("").status(), nullptr);
}

TEST(Notice, QueueAndDump) {
    pb::CommNotice wire;
    *wire.mutable_queue() = queueKND();
    Notice notice(wire.SerializeAsString());
    EXPECT_EQ(notice.queue().toString(), "K_N@D");
    EXPECT_EQ(notice.toString(), "{ queue : K_N@D }");
    // A notice parsed from empty bytes dumps as empty braces.
    EXPECT_EQ(Notice("").toString(), "{  }");
}

TEST(Provision, CompressTypeList) {
    Provision body;
    EXPECT_EQ(body.compressType(), 0) << "an empty list reads as none";

    pb::Provision wire;
    wire.add_compress_type(pb::Provision::COMPRESS_NONE);
    wire.add_compress_type(pb::Provision::COMPRESS_ZLIB);
    Provision reply(wire.SerializeAsString());
    // With NONE and ZLIB both listed, it reads 0.
    EXPECT_EQ(reply.compressType(), 0);
    // Setting a declared value replaces the whole list, leaving only 28 01, ZLIB.
    reply.setCompressType(1);
    EXPECT_EQ(hex(reply.serialize()), "28 01");
    reply.setCompressType(2); // undeclared: ignored
    EXPECT_EQ(hex(reply.serialize()), "28 01");
    EXPECT_EQ(reply.compressType(), 1);
}

TEST(Provision, EnumSettersIgnoreUndeclaredValues) {
    Provision body;
    // Enum fields that were never set read -1.
    EXPECT_EQ(body.osType(), -1);
    EXPECT_EQ(body.networkType(), -1);
    // Every number in this list is undeclared, so each call is ignored and the os type stays
    // unset; 16 below is declared and kept.
    for (int os : {5, 15, 17, -1}) body.setOsType(os);
    EXPECT_EQ(body.osType(), -1);
    body.setOsType(16);
    EXPECT_EQ(body.osType(), 16);
    body.setNetworkType(6);
    EXPECT_EQ(body.networkType(), -1);
    body.setNetworkType(5);
    // Encrypt type 1 is undeclared and leaves the list empty; 0 is declared and is then added.
    body.setEncryptType(1);
    EXPECT_EQ(body.pb()->encrypt_type_size(), 0);
    body.setEncryptType(0);
    body.setVersion("3.2.0");
    body.setAppSign("sig");
    body.setEncryptKey("ek");
    body.setCompressType(1);
    // Compress_type is dumped by name, encrypt_type by number, and the encrypt key is masked while
    // its accessor returns the value as set.
    EXPECT_EQ(body.toString(),
              "{ os_type : 16, version : 3.2.0, network_type : 5, app_sign : sig, compress_type : [ COMPRESS_ZLIB ], "
              "encrypt_type : [ 0 ], encrypt_key : *** }")
        << "a key never reaches a trace";
    EXPECT_EQ(body.encryptKey(), "ek");
}

TEST(Provision, LoginReplyCarriesItsStatus) {
    pb::Provision wire;
    wire.add_compress_type(pb::Provision::COMPRESS_NONE);
    wire.mutable_status()->set_error_code(pb::Status::UNAUTHORIZED);
    Provision reply(wire.SerializeAsString());
    // The login reply's status is read as a node; UNAUTHORIZED reads as error code 2.
    ASSERT_NE(reply.status(), nullptr);
    EXPECT_EQ(reply.status()->errorCode(), 2);
    EXPECT_EQ(reply.toString(), "{ compress_type : [ COMPRESS_NONE ], status : { error_code : 2 } }");
    // Copy construction and then copy assignment each carry the status across.
    Provision copy(reply);
    copy = reply;
    EXPECT_EQ(copy.status()->errorCode(), 2);
    EXPECT_EQ(Provision().status(), nullptr);
}

} // namespace
