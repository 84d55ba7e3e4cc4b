/*
 * Tests messageToJson and messageFromJson, which store a TQMessage as compact JSON and read that
 * text back into a new message. The stored text holds from and to, a bodies array, and an ext
 * array when the message has attributes. Helpers build one fully populated body of each kind plus
 * the expected text, so tests can compare exact key order with and without the local fields that
 * the second argument of messageToJson adds. Other tests pin down how the decoder treats legacy
 * and malformed input: which fields fall back to defaults, which texts give null, and how numbers,
 * nesting depth and embedded NULs are handled. The file also tests bodyTypeFromName and the
 * private body decode.
 */
#include "store/TQMessageJson.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "TQMessage.h"
#include "TQMessageBody.h"
#include "fixtures/Files.h"
#include "fixtures/TempDir.h"
#include "foundation/TQJson.h"
#include "store/TQMessageBodyPrivate.h"

namespace quorlin {
namespace {

using Body = std::shared_ptr<TQMessageBody>;
using Message = std::shared_ptr<TQMessage>;

// Every message built here goes from alice to bob in a single chat, which is the pair that
// stored() writes.
Message messageWith(const Body& body) { return TQMessage::createSendMessage("alice", "bob", body, TQMessage::SINGLE); }

// The stored text of alice to bob with one body.
std::string stored(const std::string& body, const std::string& ext = "") {
    // body is placed between the brackets as given, so a caller passing several bodies joins them
    // with commas itself. ext must bring its own leading comma, as in ,"ext":[...].
    return R"({"from":"alice","to":"bob","bodies":[)" + body + "]" + ext + "}";
}

template <class T>
std::shared_ptr<T> onlyBody(const Message& message) {
    // Null for a null message, or one with zero or several bodies; the cast below also gives null
    // for a body of another type, so callers need only one ASSERT_NE.
    if (!message || message->bodies().size() != 1) return nullptr;
    return std::dynamic_pointer_cast<T>(message->bodies()[0]);
}

// Parses with RapidJSON's default, strict flags.
bool strictlyValid(const std::string& json) {
    rapidjson::Document document;
    // The text is parsed with its explicit length, so an embedded NUL does not end it early.
    document.Parse(json.data(), json.size());
    return !document.HasParseError();
}

Body file(const std::string& secret) {
    // A generic file body with every field set. The secret is a parameter because an empty secret
    // is left out of the stored text.
    auto body = std::make_shared<TQFileMessageBody>(TQMessageBody::FILE);
    body->setRemotePath("http://h/f");
    body->setDisplayName("f.txt");
    body->setSecretKey(secret);
    body->setFileLength(1234);
    body->setLocalPath("/d/f.txt");
    body->setDownloadStatus(TQFileMessageBody::FAILED);
    return body;
}

Body voice() {
    auto body = std::make_shared<TQVoiceMessageBody>();
    body->setRemotePath("u");
    body->setDisplayName("v.amr");
    body->setDuration(7);
    body->setFileLength(2048);
    body->setLocalPath("/d/v.amr");
    // The expected texts write DOWNLOADING as 0 and FAILED as 2.
    body->setDownloadStatus(TQFileMessageBody::DOWNLOADING);
    return body;
}

std::shared_ptr<TQImageMessageBody> image(bool uploadedThumbnail) {
    auto body = std::make_shared<TQImageMessageBody>();
    body->setRemotePath("u");
    body->setDisplayName("i.jpg");
    body->setSecretKey("s");
    body->setSize({100, 50.5});
    body->setFileLength(10);
    body->setLocalPath("/d/i.jpg");
    body->setDownloadStatus(TQFileMessageBody::FAILED);
    body->setThumbnailLocalPath("/d/t.jpg");
    body->setThumbnailDownloadStatus(TQFileMessageBody::DOWNLOADING);
    // With uploadedThumbnail false, the thumbnail has only a local path and a status, and the
    // expected text has no remote thumbnail keys.
    if (uploadedThumbnail) {
        body->setThumbnailRemotePath("tu");
        body->setThumbnailSecretKey("ts");
        body->setThumbnailDisplayName("t.jpg");
        body->setThumbnailFileLength(5);
        body->setThumbnailSize({10, 5});
    }
    return body;
}

Body video() {
    auto body = std::make_shared<TQVideoMessageBody>();
    body->setRemotePath("u");
    body->setDisplayName("m.mp4");
    body->setSize({640, 480});
    body->setDuration(30);
    body->setFileLength(999);
    body->setLocalPath("/d/m.mp4");
    body->setDownloadStatus(TQFileMessageBody::FAILED);
    // No thumbnail remote path is set, yet the expected video text still holds "thumb":"", unlike
    // an image without an uploaded thumbnail; the unset thumbnail status is written as 3.
    body->setThumbnailLocalPath("/d/mt.jpg");
    return body;
}

TEST(MessageJsonTest, TextMessageIsExactlyTheCompactObject) {
    const auto message = messageWith(std::make_shared<TQTextMessageBody>("hi"));
    // Both modes give the same text, because a text body has no local fields and a message without
    // attributes writes no ext.
    const std::string golden = R"({"from":"alice","to":"bob","bodies":[{"type":"txt","msg":"hi"}]})";
    EXPECT_EQ(messageToJson(*message, true), golden);
    EXPECT_EQ(messageToJson(*message, false), golden);
    const auto empty = TQMessage::createSendMessage("", "", nullptr, TQMessage::SINGLE);
    // A null body gives an empty bodies array, and empty addresses are still written.
    EXPECT_EQ(messageToJson(*empty, true), R"({"from":"","to":"","bodies":[]})");
}

TEST(MessageJsonTest, EveryBodyTypeWritesItsKeysInOrder) {
    struct Case {
        std::string name;
        Body body;
        // The body's own text up to where the local fields start, without its closing brace.
        std::string withoutLocal;
        std::string localTail;  // what the local fields add, inserted before `tail`
        std::string tail;       // keys after the first local block
        std::string secondLocal;
    };
    // Doubles always keep a fraction in the text, so longitude 100 is written as 100.0 and width
    // 10 as 10.0.
    const std::vector<Case> cases = {
        {"location", std::make_shared<TQLocationMessageBody>(39.9, 100, "Beijing"),
         R"({"type":"loc","addr":"Beijing","lat":39.9,"lng":100.0)", "", "}", ""},
        {"command", std::make_shared<TQCmdMessageBody>("refresh"), R"({"type":"cmd","action":"refresh")", "", "}",
         ""},
        {"file with secret", file("s1"),
         R"({"type":"file","url":"http://h/f","filename":"f.txt","secret":"s1","file_length":1234)",
         R"(,"localPath":"/d/f.txt","attachmentDownloadStatus":2)", "}", ""},
        {"file without secret", file(""), R"({"type":"file","url":"http://h/f","filename":"f.txt","file_length":1234)",
         R"(,"localPath":"/d/f.txt","attachmentDownloadStatus":2)", "}", ""},
        {"voice", voice(), R"({"type":"audio","url":"u","filename":"v.amr","length":7,"file_length":2048)",
         R"(,"localPath":"/d/v.amr","attachmentDownloadStatus":0)", "}", ""},
        {"image, thumbnail not uploaded", image(false),
         R"({"type":"img","url":"u","filename":"i.jpg","secret":"s","size":{"width":100.0,"height":50.5},"file_length":10)",
         R"(,"localPath":"/d/i.jpg","attachmentDownloadStatus":2)", "}",
         R"(,"thumbLocalPath":"/d/t.jpg","thumbnailDownloadStatus":0)"},
        {"image with thumbnail", image(true),
         R"({"type":"img","url":"u","filename":"i.jpg","secret":"s","size":{"width":100.0,"height":50.5},"file_length":10)",
         R"(,"localPath":"/d/i.jpg","attachmentDownloadStatus":2)",
         R"(,"thumb":"tu","thumb_secret":"ts","thumbFilename":"t.jpg","thumbFileLength":5,"thumbSize":{"thumbWidth":10.0,"thumbHeight":5.0}})",
         R"(,"thumbLocalPath":"/d/t.jpg","thumbnailDownloadStatus":0)"},
        {"video", video(),
         R"({"type":"video","url":"u","filename":"m.mp4","size":{"width":640.0,"height":480.0},"length":30,"file_length":999)",
         R"(,"localPath":"/d/m.mp4","attachmentDownloadStatus":2)", R"(,"thumb":""})",
         R"(,"thumbLocalPath":"/d/mt.jpg","thumbnailDownloadStatus":3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto message = messageWith(c.body);
        // `tail` closes the object; the second local block goes before its brace.
        const std::string tailOpen = c.tail.substr(0, c.tail.size() - 1);
        // Without local fields, neither local block appears.
        EXPECT_EQ(messageToJson(*message, false), stored(c.withoutLocal + c.tail));
        // With local fields, the first block follows file_length and the thumbnail's local block
        // comes last, just before the body's closing brace.
        EXPECT_EQ(messageToJson(*message, true), stored(c.withoutLocal + c.localTail + tailOpen + c.secondLocal + "}"));
    }
}

TEST(MessageJsonTest, ExtHoldsOneObjectPerAttributeInKeyOrder) {
    const auto message = messageWith(std::make_shared<TQTextMessageBody>("x"));
    // The attributes are set out of key order. The expected ext lists them sorted (b, d, f, i, j,
    // l, s, u) as one single-key object each.
    message->setAttribute("u", 3000000000u);
    message->setAttribute("b", true);
    message->setAttribute("s", std::string("text"));
    message->setAttribute("j", TQJsonString(R"({"k":1})"));
    message->setAttribute("i", -5);
    message->setAttribute("f", 0.5f);
    message->setAttribute("d", 100.0);
    message->setAttribute("l", std::int64_t{-5000000000});
    // A JSON-string attribute is stored as escaped text, with an IsJsonString marker in the same
    // object; 0.5f prints as 0.5, and 100.0 keeps its fraction.
    const std::string ext =
        R"(,"ext":[{"b":true},{"d":100.0},{"f":0.5},{"i":-5},{"j":"{\"k\":1}","IsJsonString":true},)"
        R"({"l":-5000000000},{"s":"text"},{"u":3000000000}])";
    EXPECT_EQ(messageToJson(*message, true), stored(R"({"type":"txt","msg":"x"})", ext));

    // Read back: float as double, the JSON string with its marker.
    const auto back = messageFromJson(messageToJson(*message, true));
    ASSERT_NE(back, nullptr);
    const auto attributes = back->ext();
    ASSERT_EQ(attributes.size(), 8u);
    EXPECT_EQ(attributes.at("b")->type(), TQAttributeValue::BOOL);
    EXPECT_EQ(attributes.at("d")->type(), TQAttributeValue::DOUBLE);
    // The float reads back as a DOUBLE, yet re-encoding still matches because 0.5 prints the same
    // either way.
    EXPECT_EQ(attributes.at("f")->type(), TQAttributeValue::DOUBLE);
    EXPECT_EQ(attributes.at("i")->type(), TQAttributeValue::INT);
    EXPECT_EQ(attributes.at("j")->type(), TQAttributeValue::JSONSTRING);
    EXPECT_EQ(attributes.at("j")->value<std::string>(), R"({"k":1})");
    EXPECT_EQ(attributes.at("l")->type(), TQAttributeValue::INT64);
    EXPECT_EQ(attributes.at("s")->type(), TQAttributeValue::STRING);
    EXPECT_EQ(attributes.at("u")->type(), TQAttributeValue::UINT);
    EXPECT_EQ(messageToJson(*back, true), messageToJson(*message, true));
}

TEST(MessageJsonTest, EveryBodyTypeReadsBackWithAndWithoutLocalFields) {
    const std::vector<Body> bodies = {std::make_shared<TQTextMessageBody>("hello"),
                                      std::make_shared<TQLocationMessageBody>(-33.8688, 151.2093, "Sydney"),
                                      std::make_shared<TQCmdMessageBody>("sync"),
                                      file("s1"),
                                      voice(),
                                      image(true),
                                      image(false),
                                      video()};
    for (const Body& body : bodies) {
        // An image whose thumbnail was never uploaded reads back with its
        // own address as the thumbnail's, which the next write stores.
        const auto picture = std::dynamic_pointer_cast<TQImageMessageBody>(body);
        // false only for image(false), whose decoded copy gains the image's address as its
        // thumbnail address. Its second text therefore differs from the first and is not compared
        // to it.
        const bool writesBackAsIs = !picture || !picture->thumbnailRemotePath().empty();
        for (const bool local : {true, false}) {
            SCOPED_TRACE(std::to_string(body->type()) + (local ? " with local fields" : " without"));
            const auto message = messageWith(body);
            // The attribute puts ext into every round trip.
            message->setAttribute("n", 1);
            const std::string text = messageToJson(*message, local);
            const auto back = messageFromJson(text);
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(back->from(), "alice");
            EXPECT_EQ(back->to(), "bob");
            ASSERT_EQ(back->bodies().size(), 1u);
            EXPECT_EQ(back->bodies()[0]->type(), body->type());
            const std::string again = messageToJson(*back, local);
            if (writesBackAsIs) {
                EXPECT_EQ(again, text);
            }
            // Even when the second text differs from the first, it must be stable: decoding and
            // encoding it again changes nothing.
            const auto third = messageFromJson(again);
            ASSERT_NE(third, nullptr);
            EXPECT_EQ(messageToJson(*third, local), again);
        }
    }
    // Members that only show on a field-by-field look.
    const auto location = onlyBody<TQLocationMessageBody>(
        messageFromJson(messageToJson(*messageWith(bodies[1]), true)));
    ASSERT_NE(location, nullptr);
    EXPECT_EQ(location->latitude(), -33.8688);
    EXPECT_EQ(location->address(), "Sydney");
    const auto withLocal = onlyBody<TQFileMessageBody>(messageFromJson(messageToJson(*messageWith(bodies[3]), true)));
    ASSERT_NE(withLocal, nullptr);
    EXPECT_EQ(withLocal->localPath(), "/d/f.txt");
    EXPECT_EQ(withLocal->downloadStatus(), TQFileMessageBody::FAILED);
    EXPECT_EQ(withLocal->secretKey(), "s1");
    // Without local fields, the path reads back empty and the status as PENDING, while
    // file_length, which is not a local key, survives.
    const auto withoutLocal = onlyBody<TQFileMessageBody>(messageFromJson(messageToJson(*messageWith(bodies[3]), false)));
    ASSERT_NE(withoutLocal, nullptr);
    EXPECT_EQ(withoutLocal->localPath(), "");
    EXPECT_EQ(withoutLocal->downloadStatus(), TQFileMessageBody::PENDING);
    EXPECT_EQ(withoutLocal->fileLength(), 1234);
    // bodies[5] is image(true), so each thumbnail member set by the helper can be checked.
    const auto thumbnail = onlyBody<TQImageMessageBody>(messageFromJson(messageToJson(*messageWith(bodies[5]), true)));
    ASSERT_NE(thumbnail, nullptr);
    EXPECT_EQ(thumbnail->thumbnailSize().width, 10);
    EXPECT_EQ(thumbnail->thumbnailFileLength(), 5);
    EXPECT_EQ(thumbnail->thumbnailDisplayName(), "t.jpg");
    EXPECT_EQ(thumbnail->thumbnailDownloadStatus(), TQFileMessageBody::DOWNLOADING);
    const auto command = std::make_shared<TQCmdMessageBody>("sync");
    // Command parameters are not written to the stored text, so they read back empty.
    command->setParams({{"k", "v"}});
    const auto commandBack = onlyBody<TQCmdMessageBody>(messageFromJson(messageToJson(*messageWith(command), true)));
    ASSERT_NE(commandBack, nullptr);
    EXPECT_EQ(commandBack->action(), "sync");
    EXPECT_TRUE(commandBack->params().empty());
}

TEST(MessageJsonTest, ThumbnailWithoutASecretOfItsOwnKeepsNone) {
    // A missing thumbnail secret reads as the image's own, so an empty one
    // beside an image secret has to be written to read back empty.
    auto picture = image(true);
    picture->setThumbnailSecretKey("");
    const std::string text = messageToJson(*messageWith(picture), true);
    // The empty thumbnail secret is written as an explicit empty string between thumb and
    // thumbFilename.
    EXPECT_NE(text.find(R"("thumb":"tu","thumb_secret":"","thumbFilename")"), std::string::npos) << text;
    const auto back = onlyBody<TQImageMessageBody>(messageFromJson(text));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->thumbnailSecretKey(), "");
    EXPECT_EQ(back->secretKey(), "s");
    EXPECT_EQ(messageToJson(*messageFromJson(text), true), text);

    // Without an image secret an empty one stays out, as before.
    picture->setSecretKey("");
    // When the image secret is also empty, an omitted thumbnail secret reads back empty anyway, so
    // the key is left out.
    EXPECT_EQ(messageToJson(*messageWith(picture), true).find("thumb_secret"), std::string::npos);
}

TEST(MessageJsonTest, TwoBodiesReadBackInOrder) {
    const auto message = messageWith(std::make_shared<TQTextMessageBody>("first"));
    message->addBody(std::make_shared<TQTextMessageBody>("second"));
    const auto back = messageFromJson(messageToJson(*message, true));
    ASSERT_NE(back, nullptr);
    const auto bodies = back->bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(std::static_pointer_cast<TQTextMessageBody>(bodies[0])->text(), "first");
    EXPECT_EQ(std::static_pointer_cast<TQTextMessageBody>(bodies[1])->text(), "second");
}

TEST(MessageJsonTest, DecodedMessageHasNoIdAndDefaultMembers) {
    // The stored text carries no id, chat type, status or conversation, so each of these comes
    // back as its default.
    const auto message = messageFromJson(stored(R"({"type":"txt","msg":"x"})"));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->msgId(), "");
    EXPECT_EQ(message->chatType(), TQMessage::SINGLE);
    EXPECT_EQ(message->status(), TQMessage::NEW);
    EXPECT_EQ(message->conversationId(), "");
}

// Checks that the one body of a message is a T with this thumbnail address
// and secret.
template <class T>
std::function<void(const Message&)> thumbnailIs(const std::string& remotePath, const std::string& secretKey) {
    // The strings are captured by value because the check runs after the case table is built. The
    // image cases show that a missing, non-string or empty thumb falls back to the image's url and
    // secret; of a repeated thumb key only the first counts. A video never falls back.
    return [=](const Message& m) {
        const auto body = onlyBody<T>(m);
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(body->thumbnailRemotePath(), remotePath);
        EXPECT_EQ(body->thumbnailSecretKey(), secretKey);
    };
}

// Texts written by hand, as older versions and other writers stored them.
TEST(MessageJsonTest, LegacyTextsDecodeByTheirRules) {
    struct Case {
        std::string name;
        std::string json;
        std::function<void(const Message&)> check;
    };
    const auto attribute = [](const Message& m, const std::string& key) {
        // Looks the key up in a copy of ext and returns null when it is absent, so cases can check
        // both presence and type.
        const auto ext = m->ext();
        const auto found = ext.find(key);
        return found == ext.end() ? nullptr : found->second;
    };
    // Used by the root cases: empty text, text cut short, non-JSON, a root that is not an object,
    // and an object without bodies all decode to null.
    const auto isNull = [](const Message& m) { EXPECT_EQ(m, nullptr); };
    // Compares the type and the value read as text; for example a BOOL false reads as "0".
    const auto typeIs = [&](const std::string& key, int type, const std::string& text) {
        return [=](const Message& m) {
            ASSERT_NE(m, nullptr);
            const auto value = attribute(m, key);
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(value->type(), type);
            EXPECT_EQ(value->value<std::string>(), text);
        };
    };
    const auto noAttribute = [&](const std::string& key) {
        return [=](const Message& m) {
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(attribute(m, key), nullptr);
        };
    };
    // Used by the body cases: entries that are not objects or lack a string type are skipped. An
    // unknown or differently cased type name still decodes as a text body, and a msg that is not a
    // string gives empty text.
    const auto texts = [](std::vector<std::string> expected) {
        return [=](const Message& m) {
            ASSERT_NE(m, nullptr);
            const auto bodies = m->bodies();
            ASSERT_EQ(bodies.size(), expected.size());
            for (size_t i = 0; i < bodies.size(); ++i) {
                const auto text = std::dynamic_pointer_cast<TQTextMessageBody>(bodies[i]);
                ASSERT_NE(text, nullptr);
                EXPECT_EQ(text->text(), expected[i]);
            }
        };
    };
    // Used by the coordinate cases: when either lat or lng is written without a fraction, both
    // stay -999.0 and the address is empty as well.
    const auto location = [](double lat, double lng, const std::string& address) {
        return [=](const Message& m) {
            const auto body = onlyBody<TQLocationMessageBody>(m);
            ASSERT_NE(body, nullptr);
            EXPECT_EQ(body->latitude(), lat);
            EXPECT_EQ(body->longitude(), lng);
            EXPECT_EQ(body->address(), address);
        };
    };
    const std::string txt = R"({"type":"txt","msg":"x"})";
    // ext may be an object or an array of objects. Objects, arrays and null become compact
    // JSONSTRING text. An IsJsonString marker of any value, before or after the key, makes its
    // sibling a JSONSTRING and is never an attribute itself. Integers map by range: -5 to INT,
    // 3000000000 to UINT, 5000000000 and -3000000000 to INT64, and 18446744073709551615 is
    // dropped. A later repeat of a key wins, and an ext of any other kind gives no attributes.
    const std::vector<Case> cases = {
        {"ext as object", stored(txt, R"(,"ext":{"n":5})"), typeIs("n", TQAttributeValue::INT, "5")},
        {"ext as array", stored(txt, R"(,"ext":[{"n":5}])"), typeIs("n", TQAttributeValue::INT, "5")},
        {"object value", stored(txt, R"(,"ext":{"o":{ "k" : [1, 2] }})"),
         typeIs("o", TQAttributeValue::JSONSTRING, R"({"k":[1,2]})")},
        {"array value", stored(txt, R"(,"ext":[{"a":[1, "x"]}])"), typeIs("a", TQAttributeValue::JSONSTRING, R"([1,"x"])")},
        {"null value", stored(txt, R"(,"ext":{"z":null})"), typeIs("z", TQAttributeValue::JSONSTRING, "null")},
        {"marker false", stored(txt, R"(,"ext":[{"j":"{}","IsJsonString":false}])"),
         typeIs("j", TQAttributeValue::JSONSTRING, "{}")},
        {"marker first, any value", stored(txt, R"(,"ext":[{"IsJsonString":0,"j":"x"}])"),
         typeIs("j", TQAttributeValue::JSONSTRING, "x")},
        {"marker is no attribute", stored(txt, R"(,"ext":[{"IsJsonString":true}])"), noAttribute("IsJsonString")},
        {"marker is no attribute in the object form", stored(txt, R"(,"ext":{"IsJsonString":true})"),
         noAttribute("IsJsonString")},
        {"string in the object form", stored(txt, R"(,"ext":{"s":"{}"})"), typeIs("s", TQAttributeValue::STRING, "{}")},
        {"bool", stored(txt, R"(,"ext":{"b":false})"), typeIs("b", TQAttributeValue::BOOL, "0")},
        {"int", stored(txt, R"(,"ext":{"n":-5})"), typeIs("n", TQAttributeValue::INT, "-5")},
        {"unsigned", stored(txt, R"(,"ext":{"n":3000000000})"), typeIs("n", TQAttributeValue::UINT, "3000000000")},
        {"double", stored(txt, R"(,"ext":{"n":1.5})"), typeIs("n", TQAttributeValue::DOUBLE, "1.5")},
        {"int64", stored(txt, R"(,"ext":{"n":5000000000})"), typeIs("n", TQAttributeValue::INT64, "5000000000")},
        {"negative int64", stored(txt, R"(,"ext":{"n":-3000000000})"),
         typeIs("n", TQAttributeValue::INT64, "-3000000000")},
        {"above int64", stored(txt, R"(,"ext":{"n":18446744073709551615})"), noAttribute("n")},
        {"repeated key in the object form", stored(txt, R"(,"ext":{"k":1,"k":"two"})"),
         typeIs("k", TQAttributeValue::STRING, "two")},
        {"repeated key in the array form", stored(txt, R"(,"ext":[{"k":1},{"k":2}])"),
         typeIs("k", TQAttributeValue::INT, "2")},
        {"ext of another type", stored(txt, R"(,"ext":"k")"), [](const Message& m) { EXPECT_TRUE(m->ext().empty()); }},
        {"no bodies", R"({"from":"alice","to":"bob"})", isNull},
        {"array root", R"([{"bodies":[]}])", isNull},
        {"string root", R"("bodies")", isNull},
        {"empty text", "", isNull},
        {"cut short", R"({"from":"alice","bodies":[)", isNull},
        {"not json", "bodies", isNull},
        {"bodies not an array", R"({"from":"alice","bodies":{"type":"txt"}})",
         [](const Message& m) {
             // A bodies value that is not an array is ignored rather than refused, unlike a
             // missing bodies key, which gives null.
             ASSERT_NE(m, nullptr);
             EXPECT_EQ(m->from(), "alice");
             EXPECT_TRUE(m->bodies().empty());
         }},
        {"addresses of another type", R"({"from":1,"to":null,"bodies":[]})",
         [](const Message& m) {
             // Addresses that are not strings read as empty.
             ASSERT_NE(m, nullptr);
             EXPECT_EQ(m->from(), "");
             EXPECT_EQ(m->to(), "");
         }},
        {"bad bodies skipped", stored(R"(5,{"msg":"a"},{"type":3,"msg":"b"},{"type":"txt","msg":"kept"},[])"),
         texts({"kept"})},
        {"unknown type", stored(R"({"type":"sticker","msg":"hey"},{"type":"TXT"})"), texts({"hey", ""})},
        {"text of another type", stored(R"({"type":"txt","msg":5})"), texts({""})},
        {"float coordinates", stored(R"({"type":"loc","lat":1.5,"lng":2.0})"), location(1.5, 2.0, "")},
        {"integer coordinates", stored(R"({"type":"loc","addr":"x","lat":1,"lng":2})"), location(-999.0, -999.0, "")},
        {"one integer coordinate", stored(R"({"type":"loc","addr":"x","lat":1.0,"lng":2})"),
         location(-999.0, -999.0, "")},
        {"integer sizes ignored",
         stored(R"({"type":"img","size":{"width":100,"height":50.0},"thumbSize":{"thumbWidth":1,"thumbHeight":2}})"),
         [](const Message& m) {
             // Sizes are read only from numbers with a fraction. Width 100 leaves the whole size
             // at zero, even the height written as 50.0, and the integer thumbnail size is dropped
             // the same way.
             const auto body = onlyBody<TQImageMessageBody>(m);
             ASSERT_NE(body, nullptr);
             EXPECT_EQ(body->size().width, 0.0);
             EXPECT_EQ(body->size().height, 0.0);
             EXPECT_EQ(body->thumbnailSize().width, 0.0);
         }},
        {"image without thumb falls back", stored(R"({"type":"img","url":"u","secret":"s"})"),
         thumbnailIs<TQImageMessageBody>("u", "s")},
        {"image with thumb of another type falls back", stored(R"({"type":"img","url":"u","thumb":1})"),
         thumbnailIs<TQImageMessageBody>("u", "")},
        {"image with an empty thumb falls back", stored(R"({"type":"img","url":"u","secret":"s","thumb":"","thumb":"t"})"),
         thumbnailIs<TQImageMessageBody>("u", "s")},
        {"video without thumb does not", stored(R"({"type":"video","url":"u","secret":"s"})"),
         thumbnailIs<TQVideoMessageBody>("", "")},
        {"numbers of another kind skipped",
         stored(R"({"type":"audio","length":1.5,"file_length":"9","attachmentDownloadStatus":true})"),
         [](const Message& m) {
             // Each field of the wrong JSON kind is skipped and keeps its default: a fractional
             // length, a string file_length and a boolean status.
             const auto body = onlyBody<TQVoiceMessageBody>(m);
             ASSERT_NE(body, nullptr);
             EXPECT_EQ(body->duration(), 0);
             EXPECT_EQ(body->fileLength(), 0);
             EXPECT_EQ(body->downloadStatus(), TQFileMessageBody::PENDING);
         }},
        {"status out of range", stored(R"({"type":"img","attachmentDownloadStatus":7,"thumbnailDownloadStatus":-1})"),
         [](const Message& m) {
             // Statuses outside the enum's range, here 7 and -1, fall back to PENDING.
             const auto body = onlyBody<TQImageMessageBody>(m);
             ASSERT_NE(body, nullptr);
             EXPECT_EQ(body->downloadStatus(), TQFileMessageBody::PENDING);
             EXPECT_EQ(body->thumbnailDownloadStatus(), TQFileMessageBody::PENDING);
         }},
        {"length within 64 bits", stored(R"({"type":"file","file_length":9223372036854775807})"),
         [](const Message& m) {
             // A file length equal to the largest int64 is kept exactly.
             const auto body = onlyBody<TQFileMessageBody>(m);
             ASSERT_NE(body, nullptr);
             EXPECT_EQ(body->fileLength(), std::numeric_limits<std::int64_t>::max());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.json);
        c.check(messageFromJson(c.json));
    }
}

TEST(MessageJsonTest, StoredSuccessWithoutLengthTakesTheLocalFileSize) {
    test::TempDir dir;
    const std::string path = dir.file("pic.jpg");
    const std::string thumb = dir.file("pic_t.jpg");
    test::writeFile(path, std::string(321, 'p'));
    test::writeFile(thumb, std::string(12, 't'));
    // With status 1 and a zero stored length, the decoder takes each length from the size of the
    // file at the local path: 321 bytes for the image and 12 for the thumbnail.
    const auto message = messageFromJson(stored(R"({"type":"img","file_length":0,"localPath":")" + path +
                                                R"(","attachmentDownloadStatus":1,"thumbLocalPath":")" + thumb +
                                                R"(","thumbFileLength":0,"thumbnailDownloadStatus":1})"));
    const auto body = onlyBody<TQImageMessageBody>(message);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->fileLength(), 321);
    EXPECT_EQ(body->thumbnailFileLength(), 12);
    // A stored length stays, also when the file is another size.
    const auto kept = onlyBody<TQFileMessageBody>(messageFromJson(
        stored(R"({"type":"file","file_length":5,"localPath":")" + path + R"(","attachmentDownloadStatus":1})")));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->fileLength(), 5);
}

TEST(MessageJsonTest, NonFiniteNumbersAreStoredAsNullAndReadBackAsDefaults) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // NaN latitude, infinite image sizes, a NaN thumbnail width and non-finite attributes, all in
    // one message.
    const auto message = messageWith(std::make_shared<TQLocationMessageBody>(nan, 1.5, "x"));
    auto picture = std::make_shared<TQImageMessageBody>();
    picture->setSize({inf, -inf});
    picture->setThumbnailRemotePath("t");
    picture->setThumbnailSize({nan, 2.0});
    message->addBody(picture);
    message->setAttribute("d", nan);
    message->setAttribute("f", -std::numeric_limits<float>::infinity());
    const std::string text = messageToJson(*message, true);
    // Non-finite doubles are written as null, so the text stays strict JSON.
    EXPECT_NE(text.find(R"("lat":null,"lng":1.5)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("size":{"width":null,"height":null})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"d":null})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"f":null})"), std::string::npos) << text;
    ASSERT_TRUE(strictlyValid(text)) << text;

    const auto back = messageFromJson(text);
    ASSERT_NE(back, nullptr);
    const auto bodies = back->bodies();
    ASSERT_EQ(bodies.size(), 2u);
    const auto location = std::static_pointer_cast<TQLocationMessageBody>(bodies[0]);
    // A null coordinate leaves both coordinates at -999.0, even though the longitude 1.5 beside it
    // is finite.
    EXPECT_EQ(location->latitude(), -999.0);
    EXPECT_EQ(location->longitude(), -999.0);
    const auto image = std::static_pointer_cast<TQImageMessageBody>(bodies[1]);
    // A null width leaves the size at zero, like the integer sizes in the legacy cases.
    EXPECT_EQ(image->size().width, 0.0);
    EXPECT_EQ(image->thumbnailSize().height, 0.0);
    // A null attribute reads back as a JSONSTRING, as in the legacy null case.
    EXPECT_EQ(back->ext().at("d")->type(), TQAttributeValue::JSONSTRING);
}

TEST(MessageJsonTest, EmbeddedNulKeepsTheWholeText) {
    // Three characters with a NUL in the middle; the explicit length keeps the NUL in the string.
    const std::string withNul("a\0b", 3);
    const auto message = TQMessage::createSendMessage(withNul, "bob", std::make_shared<TQTextMessageBody>(withNul),
                                                      TQMessage::SINGLE);
    message->setAttribute(withNul, withNul);
    const std::string text = messageToJson(*message, true);
    EXPECT_NE(text.find(R"("from":"a\u0000b")"), std::string::npos) << text;
    ASSERT_TRUE(strictlyValid(text));
    const auto back = messageFromJson(text);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->from(), withNul);
    EXPECT_EQ(std::static_pointer_cast<TQTextMessageBody>(back->bodies().at(0))->text(), withNul);
    std::string value;
    ASSERT_TRUE(back->getAttribute(withNul, value));
    EXPECT_EQ(value, withNul);
    // The key with its NUL is stored and read back as one three-character key.
    EXPECT_EQ(back->ext().size(), 1u);
}

TEST(MessageJsonTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    const auto nested = [](int depth) {
        // For depth D, the deep value is D - 2 nested arrays; for example D = 5 gives [[[]]],
        // which reads back as compact text of 2 × (D - 2) characters.
        return stored(R"({"type":"txt"})", R"(,"ext":{"deep":)" + std::string(depth - 2, '[') +
                                               std::string(depth - 2, ']') + "}");
    };
    // The root and "ext" are two levels.
    const auto within = messageFromJson(nested(kMaxJsonNesting));
    ASSERT_NE(within, nullptr);
    EXPECT_EQ(within->ext().at("deep")->value<std::string>().size(), 2u * (kMaxJsonNesting - 2));
    EXPECT_EQ(messageFromJson(nested(kMaxJsonNesting + 1)), nullptr);
    // A million unclosed brackets or braces must give null, with the parse stopping at the depth
    // limit.
    EXPECT_EQ(messageFromJson(std::string(1000000, '[')), nullptr);
    EXPECT_EQ(messageFromJson(std::string(1000000, '{')), nullptr);
    // Brackets inside strings are text.
    const auto inString = messageFromJson(stored(R"({"type":"txt","msg":")" + std::string(1000, '[') + R"(\""})"));
    ASSERT_NE(inString, nullptr);
    EXPECT_EQ(std::static_pointer_cast<TQTextMessageBody>(inString->bodies().at(0))->text(),
              std::string(1000, '[') + "\"");
}

// A message is read into a buffer of the reader's own; one larger than that
// (long texts, many attributes, long nested ones) reads back whole.
TEST(MessageJsonTest, MessagesBeyondTheReadBufferReadBackWhole) {
    // At 70000 the message holds a 70000-character text, a 35000-character second body, 700
    // integer attributes and a nested attribute longer than 70000 characters.
    for (const std::size_t size : {std::size_t{100}, std::size_t{3000}, std::size_t{5000}, std::size_t{70000}}) {
        auto message = TQMessage::createSendMessage("alice", "bob",
                                                    std::make_shared<TQTextMessageBody>(std::string(size, 'x')),
                                                    TQMessage::SINGLE);
        message->addBody(std::make_shared<TQTextMessageBody>(std::string(size / 2, 'y')));
        for (int i = 0; i < static_cast<int>(size / 100); ++i) message->setAttribute("k" + std::to_string(i), i);
        message->setAttribute("nested", TQJsonString("[" + std::string(size / 10, '1') + ",{\"a\":\"" +
                                                     std::string(size, 'z') + "\"}]"));
        const std::string stored = messageToJson(*message, true);
        const auto read = messageFromJson(stored);
        ASSERT_TRUE(read) << size;
        // Comparing the whole re-encoding also checks every attribute and the second body.
        EXPECT_EQ(messageToJson(*read, true), stored) << size;
        ASSERT_EQ(read->bodies().size(), 2u);
        EXPECT_EQ(static_cast<const TQTextMessageBody&>(*read->bodies()[0]).text(), std::string(size, 'x'));
    }
}

TEST(MessageJsonTest, NumbersAreReadCorrectlyRounded) {
    // RapidJSON 1.1's own conversion turns each of these into an unrelated
    // value, or overflows on its exponent.
    const double minSubnormal = std::numeric_limits<double>::denorm_min();
    // Each text is read once as a latitude and once as an ext number. The cases include zero with
    // huge exponents, values either side of half the smallest subnormal (2.4e-324 rounds to 0,
    // 2.5e-324 up), more digits than 64 bits hold, and the largest finite double.
    const std::vector<std::pair<std::string, double>> numbers = {
        {"0e308", 0.0},
        {"0.0e-30", 0.0},
        {"-0.00E+100", -0.0},
        {"0." + std::string(25, '0'), 0.0},
        {"0.0000000000e-2147483639", 0.0},
        {"1e-999999999", 0.0},
        {"0.0001e-320", 0.0},
        {"2.4e-324", 0.0},
        {"2.5e-324", minSubnormal},
        {"1e-00000000000000000005", 1e-5},
        {"184467440737095516155", 1.8446744073709551615e20},
        {"-1844674407370955161.59", -1.8446744073709551616e18},
        {"0.000184467440737095516157", 1.84467440737095516157e-4},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"116.407396", 116.407396},
    };
    for (const auto& [number, value] : numbers) {
        SCOPED_TRACE(number);
        // Integer texts get ".0" for the latitude, because coordinates are read only from numbers
        // with a fraction; "0e308" keeps its form, while "184467440737095516155" becomes
        // "184467440737095516155.0".
        const std::string asDouble = number.find_first_of(".eE") == std::string::npos ? number + ".0" : number;
        const auto message = messageFromJson(stored(R"({"type":"loc","lat":)" + asDouble + R"(,"lng":116.407396})",
                                                    R"(,"ext":{"n":)" + number + "}"));
        const auto location = onlyBody<TQLocationMessageBody>(message);
        ASSERT_NE(location, nullptr);
        EXPECT_EQ(location->latitude(), value);
        // Equality does not tell -0.0 from 0.0, so the sign is checked separately for
        // "-0.00E+100".
        EXPECT_EQ(std::signbit(location->latitude()), std::signbit(value));
        EXPECT_EQ(location->longitude(), 116.407396);
        EXPECT_EQ(message->ext().at("n")->value<double>(), value);
    }
    // Beyond the double range a text does not read, as with RapidJSON's own
    // check on most such numbers.
    for (const std::string& number :
         std::vector<std::string>{"2e308", "10e308", "1.8e308", "-1e309", "1" + std::string(400, '0')}) {
        SCOPED_TRACE(number);
        // A number past the largest double makes the whole text unreadable, rather than only
        // dropping the attribute as the too-large integer in the legacy cases does.
        EXPECT_EQ(messageFromJson(stored(R"({"type":"txt"})", R"(,"ext":{"n":)" + number + "}")), nullptr);
    }
}

TEST(MessageJsonTest, BodyTypeNamesAreExact) {
    const std::vector<std::pair<std::string, TQMessageBody::TQMessageBodyType>> names = {
        {"txt", TQMessageBody::TEXT},    {"cmd", TQMessageBody::COMMAND}, {"loc", TQMessageBody::LOCATION},
        {"file", TQMessageBody::FILE},   {"audio", TQMessageBody::VOICE}, {"img", TQMessageBody::IMAGE},
        {"video", TQMessageBody::VIDEO}, {"Img", TQMessageBody::TEXT},    {"", TQMessageBody::TEXT},
        {"voice", TQMessageBody::TEXT},  {std::string("img\0", 4), TQMessageBody::TEXT}};
    // Only the exact lower-case names map to their types. A different case, an empty name, an
    // unknown name or a trailing NUL each give TEXT.
    for (const auto& [name, type] : names) EXPECT_EQ(bodyTypeFromName(name), type) << name;
}

TEST(MessageJsonTest, BodyTextThatDoesNotParseChangesNothing) {
    auto body = std::make_shared<TQVoiceMessageBody>();
    body->setDuration(3);
    // A body text cut short leaves the duration at 3; the complete text then sets it to 9, which
    // shows the key itself is read.
    TQMessageBodyPrivate::of(*body).decode(std::string(R"({"length":9)"));
    EXPECT_EQ(body->duration(), 3);
    TQMessageBodyPrivate::of(*body).decode(std::string(R"({"length":9})"));
    EXPECT_EQ(body->duration(), 9);
}

}  // namespace
}  // namespace quorlin
