#ifndef QUORLIN_PROTOCOL_STATISTICSNODES_H
#define QUORLIN_PROTOCOL_STATISTICSNODES_H

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/BodyNode.h"
#include "statisticsbody.pb.h"

// STATISTIC items: the client's presence report, or the server's notice that
// the user was removed or logged in on another device.
namespace quorlin::protocol {

class StatisticsBody : public BodyNode {
public:
    StatisticsBody() = default;
    explicit StatisticsBody(const pb::StatisticsBody& body) : mPb(body) {}
    // Decodes the bytes; a decoding fault leaves what was read before it.
    explicit StatisticsBody(const std::string& bytes) { (void)parse(bytes); }

    // Replaces the content with the decoded bytes; false when they do not
    // decode.
    bool parse(const std::string& bytes) { return mPb.ParseFromString(bytes); }

    // operation, or -1 when absent. The setter takes PRESENCE 0,
    // USER_REMOVED 1 and USER_LOGIN_ANOTHER_DEVICE 2 and ignores others.
    int operation() const { return mPb.has_operation() ? static_cast<int>(mPb.operation()) : -1; }
    void setOperation(int operation);
    // Login times in milliseconds.
    uint32_t imTime() const { return mPb.im_time(); }
    void setImTime(uint32_t milliseconds) { mPb.set_im_time(milliseconds); }
    uint32_t chatTime() const { return mPb.chat_time(); }
    void setChatTime(uint32_t milliseconds) { mPb.set_chat_time(milliseconds); }

    std::string serialize() const { return mPb.SerializeAsString(); }
    std::unique_ptr<pb::StatisticsBody> clonePb() const { return std::make_unique<pb::StatisticsBody>(mPb); }
    const pb::StatisticsBody* pb() const { return &mPb; }
    // "{ operation : 0, im_time : 12, chat_time : 340 }"
    std::string toString() override;

private:
    pb::StatisticsBody mPb;
};

// A STATISTIC item that owns its StatisticsBody.
class Statistics : public MetaWithBody<StatisticsBody> {
public:
    // An item to send: a fresh id, no from or to, body (owned, may be null) as
    // payload.
    explicit Statistics(StatisticsBody* body);
    // A received item: when its namespace is STATISTIC the payload is decoded
    // into a body that is kept even when decoding stops at a fault.
    explicit Statistics(const pb::Meta& meta);

    // The body's operation, or -1 without a body.
    int operation() const { return body() ? body()->operation() : -1; }
};

} // namespace quorlin::protocol

#endif
