#include "protocol/DecodeEstimate.h"

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <cstdint>

#include "messagebody.pb.h"
#include "msync.pb.h"
#include "mucbody.pb.h"
#include "protocol/MessageNodes.h"
#include "protocol/MucNodes.h"
#include "protocol/RosterNodes.h"
#include "protocol/StatisticsNodes.h"
#include "rosterbody.pb.h"
#include "statisticsbody.pb.h"

namespace quorlin::protocol {

namespace {

// One heap block of size bytes as the allocator hands it out: an 8-byte
// header, rounded up to 16.
constexpr std::size_t blockCost(std::size_t size) { return (size + 8 + 15) / 16 * 16; }
template <class T>
constexpr std::size_t costOf() {
    return blockCost(sizeof(T));
}
// A list's pointer to an element, with the room the list grows into.
constexpr std::size_t kSlot = 2 * sizeof(void*);
// A number: held inline, or kept with the unknown fields, or one element of
// a packed list of enums (four bytes, doubled by growth, per wire byte).
constexpr std::size_t kScalar = 8;
// A string: its object, and a block of its own past the inline capacity.
std::size_t stringCost(std::size_t length) {
    return costOf<std::string>() + (length > 15 ? blockCost(length + 1) : 0);
}

struct Span {
    const unsigned char* data;
    std::size_t size;
};

// The fields of one encoded message, read as protobuf 3.21 reads them.
class FieldReader {
public:
    explicit FieldReader(Span bytes) : mP(bytes.data), mEnd(bytes.data + bytes.size) {}

    // Reads the next field; false at the end and where the decoder stops
    // reading this message (tag 0, an end-group tag, a tag or a length it
    // refuses, an unterminated group, a truncated number).
    bool next() {
        if (mP >= mEnd) return false;
        const unsigned char* const start = mP;
        if (!readTag(mTag) || mTag == 0) return false;
        const unsigned type = mTag & 7;
        if (type == 2) {
            std::uint32_t size = 0;
            if (!readSize(size)) return false;
            // A length past the end: a message field is still decoded from
            // what is there.
            mValue = Span{mP, std::min<std::size_t>(size, static_cast<std::size_t>(mEnd - mP))};
            mP += mValue.size;
        } else if (type == 3) {
            if (!skipGroup(mTag >> 3, 0)) return false;
        } else if (!skipNumber(type)) {  // an end-group ends this message
            return false;
        }
        mRawSize = static_cast<std::size_t>(mP - start);
        return true;
    }

    std::uint32_t number() const { return mTag >> 3; }
    int wireType() const { return static_cast<int>(mTag & 7); }
    // The bytes of a length-delimited field.
    Span value() const { return mValue; }
    // The whole field, tag included.
    std::size_t rawSize() const { return mRawSize; }
    // The last varint read (wire type 0), truncated to 32 bits as enums are.
    std::int32_t int32Value() const { return static_cast<std::int32_t>(mVarint); }

private:
    // Nesting protobuf follows before it gives up; any deeper is refused.
    static constexpr int kMaxGroupDepth = 100;

    // At most five bytes; the bits past 32 are dropped.
    bool readTag(std::uint32_t& tag) {
        tag = 0;
        for (int i = 0; i < 5; ++i) {
            if (mP >= mEnd) return false;
            const unsigned char b = *mP++;
            tag |= static_cast<std::uint32_t>(b & 0x7Fu) << (7 * i);
            if (b < 0x80) return true;
        }
        return false;
    }

    // At most five bytes and below 2 GiB.
    bool readSize(std::uint32_t& size) {
        size = 0;
        for (int i = 0; i < 5; ++i) {
            if (mP >= mEnd) return false;
            const unsigned char b = *mP++;
            if (i == 4 && b >= 8) return false;
            size |= static_cast<std::uint32_t>(b & 0x7Fu) << (7 * i);
            if (b < 0x80) return size <= static_cast<std::uint32_t>(INT_MAX) - 16;
        }
        return false;
    }

    // At most ten bytes.
    bool skipVarint() {
        mVarint = 0;
        for (int i = 0; i < 10; ++i) {
            if (mP >= mEnd) return false;
            const unsigned char b = *mP++;
            mVarint |= static_cast<std::uint64_t>(b & 0x7Fu) << (7 * i);
            if (b < 0x80) return true;
        }
        return false;
    }

    bool skipFixed(std::size_t n) {
        if (static_cast<std::size_t>(mEnd - mP) < n) return false;
        mP += n;
        return true;
    }

    // A number of wire type 0, 1 or 5; false for any other type.
    bool skipNumber(unsigned type) {
        switch (type) {
        case 0:
            return skipVarint();
        case 1:
            return skipFixed(8);
        case 5:
            return skipFixed(4);
        default:
            return false;
        }
    }

    // Up to the end-group tag of the same number.
    bool skipGroup(std::uint32_t number, int depth) {
        if (depth >= kMaxGroupDepth) return false;
        for (;;) {
            std::uint32_t tag = 0;
            if (!readTag(tag) || tag == 0) return false;
            const unsigned type = tag & 7;
            if (type == 4) return (tag >> 3) == number;
            if (type == 2) {
                std::uint32_t size = 0;
                if (!readSize(size) || size > static_cast<std::size_t>(mEnd - mP)) return false;
                mP += size;
            } else if (type == 3) {
                if (!skipGroup(tag >> 3, depth + 1)) return false;
            } else if (!skipNumber(type)) {
                return false;
            }
        }
    }

    const unsigned char* mP;
    const unsigned char* const mEnd;
    std::uint32_t mTag = 0;
    std::uint64_t mVarint = 0;
    Span mValue{nullptr, 0};
    std::size_t mRawSize = 0;
};

// What a length-delimited field of one number costs when it holds a message
// or a list element; every other such field is a string, bytes or unknown.
struct Child {
    std::uint32_t number;
    std::size_t (*cost)(Span value);
};
using Children = std::initializer_list<Child>;

// The cost of one decoded message: its object, then each field. Elements of
// the field numbered entriesField (0: none) are counted into *entries.
template <class Wire>
std::size_t messageCost(Span bytes, Children children, std::uint32_t entriesField = 0,
                        std::size_t* entries = nullptr) {
    std::size_t cost = costOf<Wire>();
    for (FieldReader field(bytes); field.next();) {
        if (field.wireType() != 2) {
            cost += std::max(kScalar, field.rawSize());
            continue;
        }
        if (entries && field.number() == entriesField) ++*entries;
        const auto child = std::find_if(children.begin(), children.end(),
                                        [&field](const Child& c) { return c.number == field.number(); });
        cost += child != children.end() ? child->cost(field.value()) : stringCost(field.value().size);
    }
    return cost;
}

// A message whose fields are numbers and strings only.
template <class Wire>
std::size_t flatCost(Span bytes) {
    return messageCost<Wire>(bytes, {});
}

std::size_t jidCost(Span bytes) { return flatCost<pb::JID>(bytes); }

// A target of a roster or group body: the wire address, and the node that
// copies it into the body's list.
std::size_t targetCost(Span bytes) { return kSlot + jidCost(bytes) + sizeof(JID) + jidCost(bytes); }

// An extension or a parameter, with the node that views it.
std::size_t keyValueCost(Span bytes) { return kSlot + flatCost<pb::KeyValue>(bytes) + kSlot + costOf<KeyValue>(); }

std::size_t contentCost(Span bytes) {
    return kSlot + costOf<MessageBodyContent>() + kSlot +
           messageCost<pb::MessageBody_Content>(bytes, {{11, keyValueCost},  // params
                                                        {13, flatCost<pb::MessageBody_Content_Size>},
                                                        {18, flatCost<pb::MessageBody_Content_Size>}});
}

// from, to, contents, exts.
std::size_t messageBodyCost(Span bytes) {
    return messageCost<pb::MessageBody>(bytes, {{2, jidCost}, {3, jidCost}, {4, contentCost}, {5, keyValueCost}});
}

// muc_id, from, tos, setting, status.
std::size_t mucBodyCost(Span bytes) {
    return messageCost<pb::MUCBody>(bytes, {{1, jidCost},
                                            {3, jidCost},
                                            {4, targetCost},
                                            {5, flatCost<pb::MUCBody_Setting>},
                                            {8, flatCost<pb::MUCBody_Status>}});
}

// status, from, tos.
std::size_t rosterBodyCost(Span bytes) {
    return messageCost<pb::RosterBody>(bytes, {{2, flatCost<pb::RosterBody_Status>}, {3, jidCost}, {4, targetCost}});
}

// The body an item's payload becomes, by namespace, with its item node: chat
// items are all held at once for the chat handlers, with the batch's lists.
std::size_t itemBodyCost(int ns, Span payload) {
    switch (ns) {
    case pb::Meta::STATISTIC:
        return costOf<Statistics>() + costOf<StatisticsBody>() + flatCost<pb::StatisticsBody>(payload);
    case pb::Meta::CHAT:
        return costOf<Message>() + 3 * kSlot + blockCost(4 * sizeof(void*)) + costOf<MessageBody>() +
               messageBodyCost(payload);
    case pb::Meta::MUC:
        return costOf<MUCMeta>() + costOf<MUCBody>() + mucBodyCost(payload);
    case pb::Meta::ROSTER:
        return costOf<RosterMeta>() + costOf<RosterBody>() + rosterBodyCost(payload);
    default:  // call signalling is never decoded
        return 0;
    }
}

// redirect_info.
std::size_t statusCost(Span bytes) {
    return messageCost<pb::Status>(bytes, {{3, [](Span v) { return kSlot + flatCost<pb::RedirectInfo>(v); }}});
}

// One item of a sync reply. Its body is charged by the namespace the decoder
// keeps (the last declared one) and the payload it keeps (the last one).
std::size_t itemCost(Span bytes) {
    int ns = -1;
    Span payload{nullptr, 0};
    for (FieldReader field(bytes); field.next();) {
        if (field.number() == 5 && field.wireType() == 0 && pb::Meta_NameSpace_IsValid(field.int32Value()))
            ns = field.int32Value();
        else if (field.number() == 6 && field.wireType() == 2)
            payload = field.value();
    }
    // A chat item without a payload still gets an (empty) body.
    return kSlot + messageCost<pb::Meta>(bytes, {{2, jidCost}, {3, jidCost}}) + itemBodyCost(ns, payload);
}

std::size_t queueCost(Span bytes) { return kSlot + messageCost<pb::MetaQueue>(bytes, {{1, jidCost}}); }

// A packed list of enums: four bytes, doubled by growth, per wire byte.
std::size_t packedEnumsCost(Span bytes) { return kScalar * bytes.size + costOf<std::string>(); }

} // namespace

DecodeEstimate estimateDecoding(int command, const std::string& body) {
    DecodeEstimate estimate;
    const Span bytes{reinterpret_cast<const unsigned char*>(body.data()), body.size()};
    switch (command) {
    case pb::MSync::SYNC:  // status, metas, queue
        estimate.bytes = messageCost<pb::CommSyncDL>(bytes, {{1, statusCost}, {4, itemCost}, {6, jidCost}}, 4,
                                                     &estimate.entries);
        break;
    case pb::MSync::UNREAD:  // status, unread
        estimate.bytes =
            messageCost<pb::CommUnreadDL>(bytes, {{1, statusCost}, {2, queueCost}}, 2, &estimate.entries);
        break;
    case pb::MSync::NOTICE:  // queue
        estimate.bytes = messageCost<pb::CommNotice>(bytes, {{1, jidCost}});
        break;
    case pb::MSync::PROVISION:  // compress_type, encrypt_type, status
        estimate.bytes =
            messageCost<pb::Provision>(bytes, {{5, packedEnumsCost}, {6, packedEnumsCost}, {8, statusCost}});
        break;
    default:
        break;
    }
    return estimate;
}

} // namespace quorlin::protocol
