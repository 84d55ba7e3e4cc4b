/*
 * Implements the statistics body's checked operation setter and dump, and the STATISTIC item
 * constructors for sending an owned body and for decoding a received item.
 */
#include "protocol/StatisticsNodes.h"

namespace quorlin::protocol {

void StatisticsBody::setOperation(int operation) {
    // A value outside the declared operations leaves the previous one in place.
    if (pb::StatisticsBody_Operation_IsValid(operation))
        mPb.set_operation(static_cast<pb::StatisticsBody_Operation>(operation));
}

std::string StatisticsBody::toString() {
    beginObject();
    // Enums print as numbers, not names.
    if (mPb.has_operation()) writeInt64Entry("operation", mPb.operation());
    if (mPb.has_os()) writeInt64Entry("os", mPb.os());
    if (mPb.has_version()) writeStringEntry("version", mPb.version());
    if (mPb.has_network()) writeInt64Entry("network", mPb.network());
    if (mPb.has_im_time()) writeInt64Entry("im_time", mPb.im_time());
    if (mPb.has_chat_time()) writeInt64Entry("chat_time", mPb.chat_time());
    endObject();
    return BaseNode::toString();
}

Statistics::Statistics(StatisticsBody* body) : MetaWithBody(pb::Meta::STATISTIC) { setBody(body); }

Statistics::Statistics(const pb::Meta& meta) : MetaWithBody(meta, pb::Meta::STATISTIC, true) {}

} // namespace quorlin::protocol
