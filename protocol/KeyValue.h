#ifndef QUORLIN_PROTOCOL_KEYVALUE_H
#define QUORLIN_PROTOCOL_KEYVALUE_H

#include <cstdint>
#include <memory>
#include <string>

#include "keyvalue.pb.h"
#include "protocol/BaseNode.h"
#include "protocol/NodeWire.h"

namespace quorlin::protocol {

// A typed key/value pair: message extension attributes and content
// parameters. Each typed constructor sets the type code and the one value
// member that goes with it.
class KeyValue : public BaseNode {
public:
    KeyValue(const std::string& key, const bool& value);         // BOOL 1
    KeyValue(const std::string& key, const int& value);          // INT 2
    KeyValue(const std::string& key, const unsigned int& value); // UINT 3
    KeyValue(const std::string& key, const int64_t& value);      // INT64 4
    KeyValue(const std::string& key, const float& value);        // FLOAT 5
    KeyValue(const std::string& key, const double& value);       // DOUBLE 6
    KeyValue(const std::string& key, const std::string& value);  // STRING 7
    KeyValue(const std::string& key, const char* value);         // STRING 7
    explicit KeyValue(const pb::KeyValue& keyValue);

    // The type code, or -1 when the wire message has none.
    int type() const;
    // Sets the code and leaves the value alone. Codes outside 1..8 are
    // ignored (the generated setter would assert on them).
    void setType(int type);
    const std::string& key() const { return mPb->key(); }

    // Each getter looks only at its own value member: another member, or
    // none, reads as 0, false or "".
    bool boolValue() const;
    int intValue() const;
    unsigned int uintValue() const;
    int64_t int64Value() const;
    float floatValue() const;
    double doubleValue() const;
    std::string stringValue() const;

    // "{ key : level, type : 2, value : -3 }"
    std::string toString() override;

    const pb::KeyValue* pb() const { return mPb.get(); }
    pb::KeyValue* pb() { return mPb.get(); }
    std::unique_ptr<pb::KeyValue> clonePb() const { return std::make_unique<pb::KeyValue>(*mPb); }

private:
    friend class MessageBody;
    friend class MessageBodyContent;
    struct ViewTag {};

    KeyValue(const std::string& key, pb::KeyValue_ValueType type);
    // A child of a decoded body: views the parent's element.
    KeyValue(pb::KeyValue* element, ViewTag);

    NodeWire<pb::KeyValue> mPb;
};

} // namespace quorlin::protocol

#endif
