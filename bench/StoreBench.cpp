// The local store. The stored JSON form of a typical text message (from,
// to, a 100-byte text, two attributes), written and read back, beside bare
// RapidJSON writing the same object with a Writer and parsing and reading
// it with a Document.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "TQMessage.h"
#include "TQMessageBody.h"
#include "store/TQMessageJson.h"

using namespace quorlin;

namespace {

const std::string kFrom = "alice";
const std::string kTo = "bob";
const std::string kText(100, 't');
const std::string kOrigin = "mobile";
constexpr int kPriority = 2;

std::shared_ptr<TQMessage> typicalMessage() {
    auto message = TQMessage::createSendMessage(kFrom, kTo, std::make_shared<TQTextMessageBody>(kText),
                                                TQMessage::SINGLE);
    message->setAttribute("origin", kOrigin);
    message->setAttribute("priority", kPriority);
    return message;
}

// The same object as the message's stored form, from plain values.
std::string bareWrite() {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("from");
    writer.String(kFrom.data(), static_cast<rapidjson::SizeType>(kFrom.size()));
    writer.Key("to");
    writer.String(kTo.data(), static_cast<rapidjson::SizeType>(kTo.size()));
    writer.Key("bodies");
    writer.StartArray();
    writer.StartObject();
    writer.Key("type");
    writer.String("txt");
    writer.Key("msg");
    writer.String(kText.data(), static_cast<rapidjson::SizeType>(kText.size()));
    writer.EndObject();
    writer.EndArray();
    writer.Key("ext");
    writer.StartArray();
    writer.StartObject();
    writer.Key("origin");
    writer.String(kOrigin.data(), static_cast<rapidjson::SizeType>(kOrigin.size()));
    writer.EndObject();
    writer.StartObject();
    writer.Key("priority");
    writer.Int(kPriority);
    writer.EndObject();
    writer.EndArray();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// What a reader of the stored object takes out of it.
struct BareMessage {
    std::string from;
    std::string to;
    std::string text;
    std::string origin;
    int priority = 0;
};

std::string stringOf(const rapidjson::Value& value) { return std::string(value.GetString(), value.GetStringLength()); }

BareMessage bareRead(const std::string& json) {
    rapidjson::Document document;
    document.Parse(json.data(), json.size());
    BareMessage message;
    message.from = stringOf(document["from"]);
    message.to = stringOf(document["to"]);
    const rapidjson::Value& body = document["bodies"][0];
    if (stringOf(body["type"]) == "txt") message.text = stringOf(body["msg"]);
    for (const rapidjson::Value& attribute : document["ext"].GetArray()) {
        for (auto m = attribute.MemberBegin(); m != attribute.MemberEnd(); ++m) {
            if (stringOf(m->name) == "origin") message.origin = stringOf(m->value);
            if (stringOf(m->name) == "priority") message.priority = m->value.GetInt();
        }
    }
    return message;
}

void BM_MessageToJson(benchmark::State& state) {
    const auto message = typicalMessage();
    for (auto _ : state) benchmark::DoNotOptimize(messageToJson(*message, true));
}
BENCHMARK(BM_MessageToJson);

void BM_BareWrite(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bareWrite());
}
BENCHMARK(BM_BareWrite);

void BM_MessageFromJson(benchmark::State& state) {
    const std::string json = messageToJson(*typicalMessage(), true);
    for (auto _ : state) benchmark::DoNotOptimize(messageFromJson(json));
}
BENCHMARK(BM_MessageFromJson);

void BM_BareParseAndRead(benchmark::State& state) {
    const std::string json = bareWrite();
    for (auto _ : state) benchmark::DoNotOptimize(bareRead(json));
}
BENCHMARK(BM_BareParseAndRead);

// Encode, then decode what was encoded: one stored and one loaded row.
void BM_MessageRoundTrip(benchmark::State& state) {
    const auto message = typicalMessage();
    for (auto _ : state) benchmark::DoNotOptimize(messageFromJson(messageToJson(*message, true)));
}
BENCHMARK(BM_MessageRoundTrip);

void BM_BareRoundTrip(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bareRead(bareWrite()));
}
BENCHMARK(BM_BareRoundTrip);

}  // namespace
