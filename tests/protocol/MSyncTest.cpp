// The envelope: frames as they go on the wire and their trace text.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/PrefixCompressor.h"
#include "msync.pb.h"
#include "Hex.h"
#include "protocol/Credential.h"
#include "protocol/MSync.h"

using namespace quorlin::protocol;
namespace pb = quorlin::pb;
using quorlin::test::hex;
using quorlin::test::PrefixCompressor;
using quorlin::test::unhex;

namespace {

// Decodes a frame with the generated class, never with the node under test.
pb::MSync envelopeOf(const std::string& frame) {
    // Reads the first four bytes as the length prefix and the rest as the envelope body.
    EXPECT_GE(frame.size(), 4u);
    const std::string body = frame.substr(4);
    // The prefix check holds only for bodies under 256 bytes: three zero bytes, then the size in
    // one byte.
    EXPECT_EQ(frame.substr(0, 4), unhex("00 00 00") + static_cast<char>(body.size())) << "short frames only";
    pb::MSync m;
    EXPECT_TRUE(m.ParseFromString(body));
    return m;
}

TEST(MSync, PingFrameIsExactlyTenBytes) {
    // Compression 1 gives the same bytes as 0 because no compressor is passed to serialize.
    for (int compression : {0, 1}) {
        MSync ping(UnreadUL(), compression);
        EXPECT_EQ(hex(ping.serialize(nullptr)), "00 00 00 06 08 00 40 01 4A 00") << compression;
    }
    PrefixCompressor compressor;
    // Even with a working compressor, a frame built with compression 0 stays uncompressed.
    MSync zero(UnreadUL(), 0);
    EXPECT_EQ(hex(zero.serialize(&compressor)), "00 00 00 06 08 00 40 01 4A 00") << "value 0 never compresses";
}

TEST(MSync, CompressionIsAnnouncedOnlyWhenItHappened) {
    const SyncUL body(JID("N"), 0);
    const std::string plain = body.serialize();

    // Compression is requested three ways: with no compressor, with a failing one and with a
    // working one. Only the last sets compress_algorimth and replaces the payload.
    MSync noCompressor(body, 1);
    pb::MSync sent = envelopeOf(noCompressor.serialize(nullptr));
    EXPECT_FALSE(sent.has_compress_algorimth());
    EXPECT_EQ(sent.payload(), plain);

    PrefixCompressor failing(false);
    MSync failed(body, 1);
    sent = envelopeOf(failed.serialize(&failing));
    EXPECT_FALSE(sent.has_compress_algorimth());
    EXPECT_EQ(sent.payload(), plain);

    PrefixCompressor working;
    MSync compressed(body, 1);
    sent = envelopeOf(compressed.serialize(&working));
    EXPECT_EQ(sent.compress_algorimth(), 1u);
    EXPECT_EQ(sent.payload(), PrefixCompressor::compressed(plain));
    EXPECT_EQ(sent.command(), pb::MSync::SYNC);
}

TEST(MSync, LoginFrameCarriesCredentialButNeverCompressionAndItsDumpMasksIt) {
    Provision body;
    body.setOsType(1);
    body.setVersion("3.2.0");
    const JID me("alice", "K", "D", "R");
    PrefixCompressor working;
    // The guid and credential constructor. The text masks the token after its $t$ prefix and shows
    // compress_algorimth 0 although 1 was asked.
    MSync login(body, me, "$t$secret-token", 1);
    EXPECT_EQ(login.toString(body.toString()),
              "{ verison : MSYNC_V1, guid : K_alice@D/R, auth : $t$***, compress_algorimth : 0, command : PROVISION, "
              "payload : { os_type : 1, version : 3.2.0 } }");

    // Even with a working compressor the payload stays plain; the version text appears literally
    // in the expected bytes.
    const std::string frame = login.serialize(&working);
    EXPECT_EQ(hex(frame), hex(unhex("00 00 00 32 08 00 12 10 0A 01 4B 12 05") + "alice" + unhex("1A 01 44 22 01 52 1A 0F") +
                              "$t$secret-token" + unhex("40 03 4A 09 08 01 12 05") + "3.2.0"));
    const pb::MSync sent = envelopeOf(frame);
    EXPECT_FALSE(sent.has_compress_algorimth());
    EXPECT_EQ(sent.auth(), "$t$secret-token") << "the wire keeps the credential";
    EXPECT_FALSE(sent.has_device_id());

    // A credential without the $t$ prefix is masked whole.
    MSync other(body, me, "password", 0);
    const std::string text = other.toString("x");
    EXPECT_NE(text.find("auth : ***, "), std::string::npos) << text;
    EXPECT_EQ(text.find("password"), std::string::npos);
}

TEST(MSync, EveryCredentialInALogTextIsRedacted) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Each credential after a $t$ prefix is masked up to a space or quote, already-masked text is
    // left alone, a bare trailing $t$ is kept, and text without a credential, empty text included,
    // passes unchanged.
    const std::vector<Case> cases = {
        {"auth : $t$YWMt-abc.def_1+/= }", "auth : $t$*** }"},
        {"auth : $t$***", "auth : $t$***"},
        {"\"$t$tok\",\"$t$tok2\"\n$t$", "\"$t$***\",\"$t$***\"\n$t$"},
        {"no credential here", "no credential here"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(redactCredential(c.in), c.out) << c.in;
}

TEST(MSync, EnvelopeFieldsPerFrameKind) {
    Provision body;
    // The body-only constructor sets neither guid nor auth. Compression 1 without a compressor
    // shows in the text but never reaches the wire.
    MSync plain(body, 1);
    EXPECT_EQ(plain.toString(""), "{ verison : MSYNC_V1, compress_algorimth : 1, command : PROVISION }")
        << "an empty payload text writes no payload entry";
    const pb::MSync sent = envelopeOf(plain.serialize(nullptr));
    EXPECT_FALSE(sent.has_guid() || sent.has_auth() || sent.has_compress_algorimth());
    EXPECT_TRUE(sent.has_payload());
    EXPECT_EQ(sent.command(), pb::MSync::PROVISION);
}

TEST(MSync, ReceivedEnvelope) {
    pb::MSync wire;
    wire.set_verison(pb::MSync::MSYNC_V2);
    wire.set_command(pb::MSync::NOTICE);
    wire.set_crypto(2);
    wire.set_user_agent("ua");
    wire.set_pov(7);
    wire.set_device_id(9);
    wire.set_compress_algorimth(1);
    wire.set_payload("bytes");
    // Parses received bytes; command() returns the raw enum number.
    MSync received(wire.SerializeAsString());
    EXPECT_EQ(received.command(), 2);
    EXPECT_EQ(received.compressAlgorithm(), 1);
    EXPECT_EQ(received.payload(), "bytes");
    EXPECT_EQ(received.toString("{  }"),
              "{ verison : MSYNC_V2, compress_algorimth : 1, crypto : 2, user_agent : ua, pov : 7, command : NOTICE, "
              "device_id : 9, payload : {  } }");

    // Bytes that fail to parse leave command -1, compression 0, an empty payload, and empty text
    // and serialization.
    MSync garbage(unhex("0A 05 01"));
    EXPECT_EQ(garbage.command(), -1);
    EXPECT_EQ(garbage.compressAlgorithm(), 0);
    EXPECT_EQ(garbage.payload(), "");
    EXPECT_EQ(garbage.toString("text"), "");
    EXPECT_EQ(garbage.serialize(nullptr), "");

    // Empty input parses as an envelope with no fields, unlike the garbage above, so toString
    // still writes braces.
    MSync empty{std::string()};
    EXPECT_EQ(empty.command(), -1) << "an envelope without command";
    EXPECT_EQ(empty.toString(""), "{  }");
}

} // namespace
