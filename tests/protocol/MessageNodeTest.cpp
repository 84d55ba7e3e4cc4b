// Chat message nodes: what an outgoing message and an acknowledgement put on
// the wire (read back with the generated classes), what a received item
// turns into, and the trace text.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messagebody.pb.h"
#include "msync.pb.h"
#include "CommaLocale.h"
#include "Hex.h"
#include "protocol/MessageNodes.h"
#include "protocol/SyncNodes.h"

using namespace quorlin::protocol;
namespace pb = quorlin::pb;
using quorlin::test::unhex;

namespace {

// The resource is empty, so the traces show these users as K_name@D with no slash part.
const JID kAlice("alice", "K", "D", "");
const JID kBob("bob", "K", "D", "");

// Built in the order the chat layer uses for an outgoing message.
std::unique_ptr<Message> outgoingMessage() {
    // The recipient, no body yet, and id 123.
    auto message = std::make_unique<Message>(kBob, nullptr, 123);
    auto* body = new MessageBody(pb::MessageBody::CHAT, kAlice, kBob, nullptr);

    auto* text = new MessageBodyContent(pb::MessageBody_Content::TEXT);
    text->setText("hi");
    body->addContent(text);

    auto* image = new MessageBodyContent(pb::MessageBody_Content::IMAGE);
    image->setDisplayName("a.jpg");
    image->setRemotePath("/f/1");
    // The secret keys go on the wire as given, but every trace masks them as ***.
    image->setSecretKey("s3cret-main");
    image->setFileLength(2048);
    image->setSize({640, 480});
    image->setThumbnailRemotePath("/t/1");
    image->setThumbnailSecretKey("s3cret-thumb");
    image->setThumbnailDisplayName("t.jpg");
    image->setThumbnailFileLength(99);
    image->setThumbnailSize({64, 48});
    body->addContent(image);

    auto* location = new MessageBodyContent(pb::MessageBody_Content::LOCATION);
    location->setLatitude(1.5);
    location->setLongitude(-0.25);
    location->setAddress("here");
    body->addContent(location);

    auto* command = new MessageBodyContent(pb::MessageBody_Content::COMMAND);
    command->setAction("act");
    // The type on the wire follows the constructor argument; in the expected trace an int gives
    // type 2, a string 7 and a bool 1.
    command->addParam(new KeyValue("p", 7));
    command->addParam(new KeyValue("q", "v"));
    body->addContent(command);

    body->addExt(new KeyValue("e1", true));
    body->addExt(new KeyValue("e2", std::string("x")));
    // setBody serializes the body into the payload at this moment, so every content and extension
    // must be added first. The message then owns the body.
    message->setBody(body);
    return message;
}

// Shared by the message's own trace and the sync-frame traces. It shows the masked keys and the
// type each KeyValue carries.
const char* const kOutgoingBodyText =
    "{ chattype : CHAT, from : K_alice@D, to : K_bob@D, contents : [ "
    "{ contenttype : TEXT, text : hi }, "
    "{ contenttype : IMAGE, displayname : a.jpg, remotepath : /f/1, secretkey : ***, filelength : 2048, "
    "size : { width : 640, height : 480 }, thumbnailremotepath : /t/1, thumbnailsecretkey : ***, "
    "thumbnaildisplayname : t.jpg, thumbnailfilelength : 99, thumbnailsize : { width : 64, height : 48 } }, "
    "{ contenttype : LOCATION, latitude : 1.5, longitude : -0.25, address : here }, "
    "{ contenttype : COMMAND, action : act, params : [ { key : p, type : 2, value : 7 }, "
    "{ key : q, type : 7, value : v } ] } ], "
    "exts : [ { key : e1, type : 1, value : 1 }, { key : e2, type : 7, value : x } ] }";

TEST(Message, OutgoingMessageCarriesItsContentsAndExtensionsInOrder) {
    const auto message = outgoingMessage();

    pb::Meta meta;
    // The message serializes as a pb::Meta whose payload holds the body bytes. The Meta has no
    // from; the sender travels only in the body.
    ASSERT_TRUE(meta.ParseFromString(message->serialize()));
    EXPECT_EQ(meta.id(), 123u);
    EXPECT_EQ(meta.ns(), pb::Meta::CHAT);
    EXPECT_EQ(meta.to().name(), "bob");
    EXPECT_FALSE(meta.has_from());

    pb::MessageBody body;
    ASSERT_TRUE(body.ParseFromString(meta.payload()));
    EXPECT_EQ(body.chattype(), pb::MessageBody::CHAT);
    EXPECT_EQ(body.from().name(), "alice");
    EXPECT_EQ(body.to().app_key(), "K");
    EXPECT_FALSE(body.has_ack_message_id());
    ASSERT_EQ(body.contents_size(), 4);
    EXPECT_EQ(body.contents(0).contenttype(), pb::MessageBody_Content::TEXT);
    EXPECT_EQ(body.contents(0).text(), "hi");

    const pb::MessageBody_Content& image = body.contents(1);
    EXPECT_EQ(image.contenttype(), pb::MessageBody_Content::IMAGE);
    EXPECT_EQ(image.secretkey(), "s3cret-main") << "the wire keeps the key";
    EXPECT_EQ(image.thumbnailsecretkey(), "s3cret-thumb");
    EXPECT_EQ(image.filelength(), 2048);
    EXPECT_EQ(image.size().width(), 640);
    EXPECT_EQ(image.thumbnailsize().height(), 48);
    EXPECT_EQ(image.thumbnailfilelength(), 99);
    EXPECT_FALSE(image.has_text());

    EXPECT_EQ(body.contents(2).latitude(), 1.5);
    EXPECT_EQ(body.contents(2).longitude(), -0.25);
    const pb::MessageBody_Content& command = body.contents(3);
    EXPECT_EQ(command.action(), "act");
    ASSERT_EQ(command.params_size(), 2);
    EXPECT_EQ(command.params(0).key(), "p");
    EXPECT_EQ(command.params(0).varint_value(), 7);
    EXPECT_EQ(command.params(1).string_value(), "v");
    ASSERT_EQ(body.exts_size(), 2);
    EXPECT_EQ(body.exts(0).key(), "e1");
    EXPECT_EQ(body.exts(1).key(), "e2");

    // The node lists mirror the wire.
    MessageBody* node = message->body();
    ASSERT_EQ(node->contents().size(), 4u);
    EXPECT_EQ(node->contents()[3]->params().size(), 2u);
    EXPECT_EQ(node->exts()[1]->stringValue(), "x");
    EXPECT_EQ(node->contents()[1]->size().width, 640);
}

TEST(Message, TracesMaskAttachmentKeysWhateverTheLocale) {
    std::string own, sent, received;
    {
        // A comma-decimal locale is in force while tracing, yet the expected text shows 1.5 and
        // -0.25, so the trace number format does not follow the global locale.
        quorlin::test::ScopedCommaLocale commas;
        const auto message = outgoingMessage();
        own = message->toString();
        // The frame traces rebuild plain items from the wire, both ways.
        sent = SyncUL(*message).toString();
        received = SyncDL(*message).toString();
    }

    // The sync traces nest the same item text under meta or inside metas.
    EXPECT_EQ(own, std::string("{ id : 123, to : K_bob@D, ns : CHAT, payload : ") + kOutgoingBodyText + " }");
    EXPECT_EQ(sent, "{ meta : " + own + " }");
    EXPECT_EQ(received, "{ metas : [ " + own + " ] }");
}

TEST(Message, AcknowledgementBodies) {
    struct Case {
        int type;
        uint64_t ackId;
    };
    // READ_ACK carries ack id 42 and DELIVER_ACK carries 0. An ack id of 0 leaves the field off
    // the wire.
    for (const Case& c : {Case{pb::MessageBody::READ_ACK, 42}, Case{pb::MessageBody::DELIVER_ACK, 0}}) {
        auto* ack = new MessageBody(c.type, kAlice, kBob, c.ackId);
        EXPECT_EQ(ack->ackMessageId(), c.ackId);
        Message message(kBob, ack, 0);
        EXPECT_EQ(message.id() & 0xF0, 0xB0u) << "a fresh id";

        pb::Meta meta;
        ASSERT_TRUE(meta.ParseFromString(message.serialize()));
        pb::MessageBody wire;
        ASSERT_TRUE(wire.ParseFromString(meta.payload()));
        EXPECT_EQ(wire.chattype(), c.type);
        EXPECT_EQ(wire.from().name(), "alice");
        EXPECT_EQ(wire.to().name(), "bob");
        EXPECT_EQ(wire.contents_size(), 0);
        EXPECT_EQ(wire.has_ack_message_id(), c.ackId != 0);
        EXPECT_EQ(wire.ack_message_id(), c.ackId);
    }
    EXPECT_EQ(MessageBody(pb::MessageBody::READ_ACK, kAlice, kBob, uint64_t{42}).toString(),
              "{ chattype : READ_ACK, from : K_alice@D, to : K_bob@D, ack_message_id : 42 }");
}

// A body that reports its own destruction.
class TrackedBody : public MessageBody {
public:
    // Passes only the chat type to the base, so from and to stay empty.
    explicit TrackedBody(bool* destroyed) : MessageBody(pb::MessageBody::CHAT), mDestroyed(destroyed) {}
    ~TrackedBody() override { *mDestroyed = true; }

private:
    bool* mDestroyed;
};

TEST(Message, SetBodyOwnsReplacesRefreshesAndClears) {
    bool firstDestroyed = false;
    // The constructor serializes the body into the payload at once.
    Message message(kBob, new TrackedBody(&firstDestroyed), 0);
    EXPECT_EQ(message.payload(), unhex("08 01"));

    auto* second = new MessageBody(pb::MessageBody::GROUPCHAT);
    // Setting a new body deletes the old one.
    message.setBody(second);
    EXPECT_TRUE(firstDestroyed);
    EXPECT_EQ(message.payload(), unhex("08 02"));

    // The payload is a snapshot until the body is set again.
    second->addExt(new KeyValue("k", true));
    EXPECT_EQ(message.payload(), unhex("08 02"));
    // Setting the same pointer again re-serializes it without deleting it; body() still returns
    // second afterwards.
    message.setBody(second);
    EXPECT_EQ(message.body(), second);
    EXPECT_EQ(message.payload(), unhex("08 02 2A 07 0A 01 6B 10 01 18 01"));

    // A null body removes the payload field instead of leaving it empty.
    message.setBody(nullptr);
    EXPECT_EQ(message.body(), nullptr);
    EXPECT_FALSE(message.pb()->has_payload());

    // A received item whose payload did not decode has no body, and null
    // clears its payload as well.
    pb::Meta wire;
    wire.set_ns(pb::Meta::CHAT);
    wire.set_payload(unhex("FF"));
    // Building from a received Meta decodes a chat body. A payload that does not decode leaves
    // body null.
    Message received(wire);
    EXPECT_EQ(received.body(), nullptr);
    received.setBody(nullptr);
    EXPECT_FALSE(received.pb()->has_payload());
}

TEST(Message, ReceivedItems) {
    pb::MessageBody body;
    body.set_chattype(pb::MessageBody::GROUPCHAT);
    body.add_contents()->set_text("one");
    body.add_contents()->set_text("two");
    body.add_exts()->set_key("e");
    pb::Meta wire;
    wire.set_id(77);
    wire.set_ns(pb::Meta::CHAT);
    wire.set_payload(body.SerializeAsString());

    Message message(wire);
    EXPECT_EQ(message.id(), 77u);
    ASSERT_NE(message.body(), nullptr);
    EXPECT_EQ(message.body()->type(), pb::MessageBody::GROUPCHAT);
    ASSERT_EQ(message.body()->contents().size(), 2u);
    EXPECT_EQ(message.body()->contents()[0]->text(), "one");
    EXPECT_EQ(message.body()->contents()[1]->text(), "two");
    // The second content has no type on the wire, so type() reports -1.
    EXPECT_EQ(message.body()->contents()[1]->type(), -1);
    ASSERT_EQ(message.body()->exts().size(), 1u);
    EXPECT_EQ(message.body()->exts()[0]->key(), "e");

    // A body is decoded only in the CHAT namespace.
    wire.set_ns(pb::Meta::ROSTER);
    EXPECT_EQ(Message(wire).body(), nullptr) << "another namespace has no chat body";
    // Without a body, the body trace is empty.
    EXPECT_EQ(Message(kBob, nullptr, 0).bodyToString(), "");
}

TEST(MessageBody, ParseReplacesTheContent) {
    // The body starts with two contents and an ext. parse then discards them all and takes
    // everything from the bytes, the chat type included, which becomes -1 because the bytes carry
    // none.
    MessageBody body(pb::MessageBody::CHAT, kAlice, kBob, new MessageBodyContent(0));
    body.addContent(new MessageBodyContent(1));
    body.addExt(new KeyValue("k", 1));

    pb::MessageBody other;
    other.add_contents()->set_contenttype(pb::MessageBody_Content::FILE);
    ASSERT_TRUE(body.parse(other.SerializeAsString()));
    ASSERT_EQ(body.contents().size(), 1u);
    EXPECT_EQ(body.contents()[0]->type(), pb::MessageBody_Content::FILE);
    EXPECT_TRUE(body.exts().empty());
    EXPECT_EQ(body.type(), -1);
    // Serializing again gives back exactly the parsed bytes.
    EXPECT_EQ(body.serialize(), other.SerializeAsString());

    // A failed parse still leaves the contents cleared.
    EXPECT_FALSE(body.parse(unhex("22 05 08")));
    EXPECT_TRUE(body.contents().empty());

    body.addContent(nullptr);
    body.addExt(nullptr);
    EXPECT_TRUE(body.contents().empty() && body.exts().empty()) << "null children are ignored";
}

TEST(MessageBody, ChildrenChangedAfterAddingDoNotReachTheWire) {
    MessageBody body(pb::MessageBody::CHAT);
    auto* content = new MessageBodyContent(pb::MessageBody_Content::TEXT);
    content->setText("before");
    // addContent takes the content's state at the time of adding, so the text and param set
    // afterwards never reach the body's wire message.
    body.addContent(content);
    content->setText("after");
    content->addParam(new KeyValue("late", 1));

    pb::MessageBody wire;
    ASSERT_TRUE(wire.ParseFromString(body.serialize()));
    EXPECT_EQ(wire.contents(0).text(), "before");
    EXPECT_EQ(wire.contents(0).params_size(), 0);

    // Clearing both lists leaves only the chat type on the wire.
    body.clearContents();
    body.clearExts();
    EXPECT_EQ(body.serialize(), unhex("08 01"));
    // A body built from a type alone has an empty from, shown as empty text.
    EXPECT_EQ(body.from().toString(), "");
    EXPECT_EQ(MessageBodyContent(0).size().width, 0);
}

// The children of a decoded body are its wire items, not copies of them.
TEST(MessageBody, ChildrenOfADecodedBodyAreItsWireItems) {
    pb::MessageBody wire;
    wire.add_contents()->add_params()->set_key("p");
    wire.add_exts()->set_key("e");
    MessageBody body;
    ASSERT_TRUE(body.parse(wire.SerializeAsString()));
    // Each child node points into the body's own pb message, so edits made through the node change
    // what serialize produces.
    EXPECT_EQ(body.contents()[0]->pb(), &body.pb()->contents(0));
    EXPECT_EQ(body.contents()[0]->params()[0]->pb(), &body.pb()->contents(0).params(0));
    EXPECT_EQ(body.exts()[0]->pb(), &body.pb()->exts(0));

    body.contents()[0]->setText("changed");
    body.exts()[0]->setType(pb::KeyValue::INT);
    ASSERT_TRUE(wire.ParseFromString(body.serialize()));
    EXPECT_EQ(wire.contents(0).text(), "changed");
    EXPECT_EQ(wire.exts(0).type(), pb::KeyValue::INT);

    // A copy of a child owns its wire message.
    const KeyValue copy(*body.exts()[0]);
    // The copy gets a separate wire message and still reads the same key.
    EXPECT_NE(copy.pb(), body.exts()[0]->pb());
    EXPECT_EQ(copy.key(), "e");
}

} // namespace
