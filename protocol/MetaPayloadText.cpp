#include "protocol/Meta.h"

#include "protocol/MessageNodes.h"
#include "protocol/MucNodes.h"
#include "protocol/RosterNodes.h"
#include "protocol/StatisticsNodes.h"

namespace quorlin::protocol {

namespace {

// A decoding fault is not reported: the text shows what was read before it.
template <class Body>
std::string decodedText(const std::string& payload) {
    Body body;
    (void)body.parse(payload);
    return body.toString();
}

} // namespace

// The text of the payload decoded by namespace, for the frame traces. Call
// signalling is not decoded.
std::string Meta::bodyToString() {
    if (!mPb.has_payload()) return std::string();
    switch (ns()) {
    case pb::Meta::STATISTIC:
        return decodedText<StatisticsBody>(mPb.payload());
    case pb::Meta::CHAT:
        return decodedText<MessageBody>(mPb.payload());
    case pb::Meta::MUC:
        return decodedText<MUCBody>(mPb.payload());
    case pb::Meta::ROSTER:
        return decodedText<RosterBody>(mPb.payload());
    default:
        return std::string();
    }
}

} // namespace quorlin::protocol
