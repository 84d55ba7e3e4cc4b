#include "store/TQMessageJson.h"

#include <cstddef>
#include <cstdint>
#include <limits>

#include <rapidjson/document.h>

#include "TQAttributeValue.h"
#include "TQJsonString.h"
#include "foundation/TQConstants.h"
#include "foundation/TQJson.h"
#include "store/TQMessageBodyPrivate.h"
#include "store/TQMessagePrivate.h"

namespace quorlin {

namespace {

using Value = rapidjson::Value;

// A stored message parses into a few hundred bytes of values: they go into
// a buffer on the reader's stack. A default document takes a 64 KiB chunk
// from the heap for every message, and the heap grew and shrank with most
// pages read. A larger message goes on in chunks of the heap of this size
// (or of the string that needs more).
constexpr std::size_t kParseBufferBytes = 4096;
constexpr std::size_t kParseChunkBytes = 8192;
// The parser's own stack starts below the allocator's large requests (1 KiB
// and more), each of which first consolidates the small freed blocks: with
// the default 1 KiB, every message read paid for that.
constexpr std::size_t kParseStackBytes = 512;

std::string compactText(const Value& value) {
    rapidjson::StringBuffer buffer;
    TQJsonWriter writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// One attribute from a member of "ext". Array elements that carry
// "IsJsonString" turn their string members into JSON strings.
void readAttribute(TQMessage& message, const std::string& key, const Value& value, bool jsonString) {
    if (value.IsObject() || value.IsArray() || value.IsNull()) {
        message.setAttribute(key, TQJsonString(compactText(value)));
    } else if (value.IsString()) {
        const std::string text(value.GetString(), value.GetStringLength());
        if (jsonString)
            message.setAttribute(key, TQJsonString(text));
        else
            message.setAttribute(key, text);
    } else if (value.IsBool()) {
        message.setAttribute(key, value.GetBool());
    } else if (value.IsInt()) {
        message.setAttribute(key, value.GetInt());
    } else if (value.IsUint()) {
        message.setAttribute(key, value.GetUint());
    } else if (value.IsDouble()) {
        message.setAttribute(key, value.GetDouble());
    } else if (value.IsInt64()) {
        message.setAttribute(key, static_cast<std::int64_t>(value.GetInt64()));
    }
    // An integer above the signed 64-bit range has no attribute type.
}

std::string memberName(const Value::ConstMemberIterator& member) {
    return std::string(member->name.GetString(), member->name.GetStringLength());
}

bool isJsonStringMarker(const Value::ConstMemberIterator& member) {
    return member->name.GetStringLength() == MESSAGE_KEY_IS_JSON_STRING.size() &&
           MESSAGE_KEY_IS_JSON_STRING.compare(0, std::string::npos, member->name.GetString(),
                                              member->name.GetStringLength()) == 0;
}

// "IsJsonString" is the marker of the array form and never an attribute
// name: the writer could store it but not read it back.
void readExt(TQMessage& message, const Value& ext) {
    if (ext.IsObject()) {
        for (auto m = ext.MemberBegin(); m != ext.MemberEnd(); ++m)
            if (!isJsonStringMarker(m)) readAttribute(message, memberName(m), m->value, false);
        return;
    }
    if (!ext.IsArray()) return;
    for (const Value& element : ext.GetArray()) {
        if (!element.IsObject()) continue;
        const bool jsonString = element.FindMember(MESSAGE_KEY_IS_JSON_STRING.c_str()) != element.MemberEnd();
        for (auto m = element.MemberBegin(); m != element.MemberEnd(); ++m)
            if (!isJsonStringMarker(m)) readAttribute(message, memberName(m), m->value, jsonString);
    }
}

}  // namespace

std::string messageToJson(const TQMessage& message, bool withLocalFields) {
    rapidjson::StringBuffer buffer;
    TQJsonWriter writer(buffer);
    writer.StartObject();
    TQMessagePrivate::of(message).encode(writer);
    writeKey(writer, MESSAGE_KEY_BODIES);
    writer.StartArray();
    for (const auto& body : message.bodies()) {
        writer.StartObject();
        TQMessageBodyPrivate::of(*body).encode(writer, withLocalFields);
        writer.EndObject();
    }
    writer.EndArray();
    TQMessagePrivate::of(message).encodeExt(writer);
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::shared_ptr<TQMessage> messageFromJson(const std::string& json) {
    // Each call has its own buffer: pages are read on several threads.
    alignas(std::max_align_t) char buffer[kParseBufferBytes];
    rapidjson::MemoryPoolAllocator<> allocator(buffer, sizeof buffer, kParseChunkBytes);
    rapidjson::Document document(&allocator, kParseStackBytes);
    if (!parseJson(json, document) || !document.IsObject()) return nullptr;
    const auto bodies = document.FindMember(MESSAGE_KEY_BODIES.c_str());
    if (bodies == document.MemberEnd()) return nullptr;

    std::shared_ptr<TQMessage> message = TQMessagePrivate::make(std::string(), TQMessage::SINGLE);
    const auto from = document.FindMember(MESSAGE_KEY_FROM.c_str());
    if (from != document.MemberEnd() && from->value.IsString())
        message->setFrom(std::string(from->value.GetString(), from->value.GetStringLength()));
    const auto to = document.FindMember(MESSAGE_KEY_TO.c_str());
    if (to != document.MemberEnd() && to->value.IsString())
        message->setTo(std::string(to->value.GetString(), to->value.GetStringLength()));

    if (bodies->value.IsArray()) {
        for (const Value& element : bodies->value.GetArray()) {
            if (!element.IsObject()) continue;
            const auto type = element.FindMember(MESSAGE_KEY_TYPE.c_str());
            if (type == element.MemberEnd() || !type->value.IsString()) continue;
            const auto body = TQMessageBodyPrivate::makeBody(
                bodyTypeFromName(std::string(type->value.GetString(), type->value.GetStringLength())));
            TQMessageBodyPrivate::of(*body).decode(element);
            message->addBody(body);
        }
    }

    const auto ext = document.FindMember(MESSAGE_KEY_EXT.c_str());
    if (ext != document.MemberEnd()) readExt(*message, ext->value);
    return message;
}

TQMessageBody::TQMessageBodyType bodyTypeFromName(const std::string& name) {
    if (name == BODY_TYPE_TEXT) return TQMessageBody::TEXT;
    if (name == BODY_TYPE_COMMAND) return TQMessageBody::COMMAND;
    if (name == BODY_TYPE_LOCATION) return TQMessageBody::LOCATION;
    if (name == BODY_TYPE_FILE) return TQMessageBody::FILE;
    if (name == BODY_TYPE_VOICE) return TQMessageBody::VOICE;
    if (name == BODY_TYPE_IMAGE) return TQMessageBody::IMAGE;
    if (name == BODY_TYPE_VIDEO) return TQMessageBody::VIDEO;
    return TQMessageBody::TEXT;
}

}  // namespace quorlin
