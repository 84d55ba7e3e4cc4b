/*
 * Stores a typed key/value pair in a wire message reached through mPb, which either holds its own
 * message or views an element of a decoded parent body. Each typed constructor delegates to the
 * private key-and-type constructor, then fills the value member for that type. The getters read
 * one member back and fall back to a zero value, and toString renders whichever member is set.
 */
#include "protocol/KeyValue.h"

namespace quorlin::protocol {

KeyValue::KeyValue(const std::string& key, pb::KeyValue_ValueType type) {
    mPb->set_key(key);
    mPb->set_type(type);
}

KeyValue::KeyValue(const std::string& key, const bool& value) : KeyValue(key, pb::KeyValue::BOOL) {
    mPb->set_varint_value(value ? 1 : 0);
}

KeyValue::KeyValue(const std::string& key, const int& value) : KeyValue(key, pb::KeyValue::INT) {
    mPb->set_varint_value(static_cast<int64_t>(value));
}

KeyValue::KeyValue(const std::string& key, const unsigned int& value)
    : KeyValue(key, pb::KeyValue::UINT) {
    // Casting through uint64_t keeps the value non-negative: 4294967295 is stored as 4294967295,
    // not as -1.
    mPb->set_varint_value(static_cast<int64_t>(static_cast<uint64_t>(value)));
}

KeyValue::KeyValue(const std::string& key, const int64_t& value) : KeyValue(key, pb::KeyValue::INT64) {
    mPb->set_varint_value(value);
}

KeyValue::KeyValue(const std::string& key, const float& value) : KeyValue(key, pb::KeyValue::FLOAT) {
    mPb->set_float_value(value);
}

KeyValue::KeyValue(const std::string& key, const double& value) : KeyValue(key, pb::KeyValue::DOUBLE) {
    mPb->set_double_value(value);
}

KeyValue::KeyValue(const std::string& key, const std::string& value)
    : KeyValue(key, pb::KeyValue::STRING) {
    mPb->set_string_value(value);
}

// A null pointer is stored as an empty string, still typed STRING.
KeyValue::KeyValue(const std::string& key, const char* value) : KeyValue(key, std::string(value ? value : "")) {}

KeyValue::KeyValue(const pb::KeyValue& keyValue) : mPb(keyValue) {}

// This lets MessageBody edit its child in place; the element stays owned by the parent body.
KeyValue::KeyValue(pb::KeyValue* element, ViewTag) : mPb(NodeWire<pb::KeyValue>::view(element)) {}

int KeyValue::type() const { return mPb->has_type() ? static_cast<int>(mPb->type()) : -1; }

void KeyValue::setType(int type) {
    if (pb::KeyValue_ValueType_IsValid(type)) mPb->set_type(static_cast<pb::KeyValue_ValueType>(type));
}

bool KeyValue::boolValue() const { return mPb->has_varint_value() && mPb->varint_value() != 0; }

int KeyValue::intValue() const {
    // Only the low 32 bits are kept: a stored -3 reads back as -3, while 4294967298 reads back as
    // 2.
    return mPb->has_varint_value() ? static_cast<int>(static_cast<uint32_t>(mPb->varint_value())) : 0;
}

unsigned int KeyValue::uintValue() const {
    return mPb->has_varint_value() ? static_cast<uint32_t>(mPb->varint_value()) : 0u;
}

int64_t KeyValue::int64Value() const { return mPb->has_varint_value() ? mPb->varint_value() : 0; }

float KeyValue::floatValue() const { return mPb->has_float_value() ? mPb->float_value() : 0.0f; }

double KeyValue::doubleValue() const { return mPb->has_double_value() ? mPb->double_value() : 0.0; }

std::string KeyValue::stringValue() const { return mPb->has_string_value() ? mPb->string_value() : std::string(); }

std::string KeyValue::toString() {
    beginObject();
    if (mPb->has_key()) writeStringEntry("key", mPb->key());
    // The type is written as its numeric code, so the dump shows 2 rather than INT.
    if (mPb->has_type()) writeInt64Entry("type", mPb->type());
    // Only the member the oneof holds is written; with none set, the object has no value entry.
    switch (mPb->value_case()) {
    case pb::KeyValue::kVarintValue:
        writeKey("value");
        writeInt64(mPb->varint_value());
        break;
    // A float is widened and written through the double writer.
    case pb::KeyValue::kFloatValue:
        writeKey("value");
        writeDouble(mPb->float_value());
        break;
    case pb::KeyValue::kDoubleValue:
        writeKey("value");
        writeDouble(mPb->double_value());
        break;
    case pb::KeyValue::kStringValue:
        writeKey("value");
        writeString(mPb->string_value());
        break;
    case pb::KeyValue::VALUE_NOT_SET:
        break;
    }
    endObject();
    return BaseNode::toString();
}

} // namespace quorlin::protocol
