// Every body node over arbitrary bytes: decoded, read, dumped and written
// again; and the item classes built from an arbitrary wire item. The first
// byte picks the node.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "msync.pb.h"
#include "protocol/ConferenceNodes.h"
#include "protocol/MessageNodes.h"
#include "protocol/MucNodes.h"
#include "protocol/RosterNodes.h"
#include "protocol/StatisticsNodes.h"

using namespace quorlin::protocol;
namespace pb = quorlin::pb;

namespace {

// What decodes must encode again to bytes that decode the same way.
template <class Body>
void checkReencodes(const Body& body) {
    // A decoded node is serialised, parsed again and serialised once more; both passes must
    // succeed and give identical bytes.
    Body again;
    if (!again.parse(body.serialize())) std::abort();
    if (again.serialize() != body.serialize()) std::abort();
}

void message(const std::string& bytes) {
    MessageBody body;
    const bool decoded = body.parse(bytes);
    // The readers run even when parsing failed, so a partly filled node must still be readable
    // without crashing.
    for (const auto& content : body.contents()) {
        (void)content->type();
        (void)content->size();
        (void)content->thumbnailSize();
        for (const auto& param : content->params()) {
            (void)param->type();
            (void)param->boolValue();
            (void)param->intValue();
            (void)param->uintValue();
            (void)param->int64Value();
            (void)param->floatValue();
            (void)param->doubleValue();
            (void)param->stringValue();
        }
    }
    for (const auto& ext : body.exts()) (void)ext->toString();
    (void)body.type();
    (void)body.from().toFullString();
    (void)body.to().toBareString();
    const std::string text = body.toString();
    // Dumping twice must give the same text, so a dump changes nothing the next dump would show.
    if (body.toString() != text) std::abort(); // a dump leaves the node as it was
    if (decoded) {
        checkReencodes(body);
        // A node built from the decoded node's protobuf must dump the same as the node it came
        // from.
        MessageBody copy(*body.pb());
        if (copy.toString() != text) std::abort();
    }
}

template <class Body>
void targeted(const std::string& bytes) {
    Body body;
    const bool decoded = body.parse(bytes);
    for (const JID& to : body.tos()) (void)to.toFullString();
    if (const auto* status = body.status()) {
        (void)status->errorCode();
        (void)status->description();
    }
    (void)body.operation();
    (void)body.from().toFullString();
    const std::string text = body.toString();
    // A copy must dump identically, whether or not decoding succeeded.
    Body copy(body);
    if (copy.toString() != text) std::abort();
    if (decoded) {
        checkReencodes(body);
        Body fromWire(*body.pb());
        if (fromWire.toString() != text) std::abort();
    }
}

void muc(const std::string& bytes) {
    targeted<MUCBody>(bytes);
    // A fresh body is parsed again here for the MUC-only readers, since targeted does not call
    // them.
    MUCBody body;
    (void)body.parse(bytes);
    (void)body.mucId().toFullString();
    (void)body.isChatroom();
    (void)body.reason();
}

void conference(const std::string& bytes) {
    ConferenceBody body;
    const bool decoded = body.parse(bytes);
    (void)body.operation();
    (void)body.type();
    (void)body.identity();
    (void)body.endReason();
    (void)body.controlType();
    (void)body.routeFlag();
    (void)body.isDirect();
    (void)body.errorCode();
    (void)body.toString();
    if (decoded) checkReencodes(body);
}

void statistics(const std::string& bytes) {
    // Decoding through the constructor is tried alongside parse; only a successful parse has to
    // round-trip.
    StatisticsBody body(bytes);
    (void)body.operation();
    (void)body.imTime();
    (void)body.chatTime();
    (void)body.toString();
    StatisticsBody parsed;
    if (parsed.parse(bytes)) checkReencodes(parsed);
}

// The item classes over a wire item: each decodes the payload when the
// namespace is its own, and dumps.
void items(const std::string& bytes) {
    pb::Meta wire;
    (void)wire.ParseFromString(bytes);
    Message chat(wire);
    (void)chat.toString();
    if (MessageBody* body = chat.body()) (void)body->contents().size();
    RosterMeta roster(wire);
    (void)roster.toString();
    MUCMeta group(wire);
    (void)group.toString();
    Statistics report(wire);
    (void)report.operation();
    (void)report.toString();
    Conference call(wire);
    (void)call.toString();
    // A Conference built from the plain Meta wrapper must dump without crashing, just like one
    // built from the wire item.
    const Meta plain(wire);
    Conference fromMeta(plain);
    (void)fromMeta.toString();
    // Every namespace in turn, whatever the wire said.
    for (int ns = pb::Meta::STATISTIC; ns <= pb::Meta::CONFERENCE; ++ns) {
        wire.set_ns(static_cast<pb::Meta_NameSpace>(ns));
        (void)Message(wire).toString();
        (void)RosterMeta(wire).toString();
        (void)MUCMeta(wire).toString();
        (void)Statistics(wire).toString();
        (void)Conference(wire).toString();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    // Five selector values pick a body node, and the remaining one picks the item classes.
    switch (data[0] % 6) {
    case 0:
        message(bytes);
        break;
    case 1:
        targeted<RosterBody>(bytes);
        break;
    case 2:
        muc(bytes);
        break;
    case 3:
        conference(bytes);
        break;
    case 4:
        statistics(bytes);
        break;
    default:
        items(bytes);
        break;
    }
    return 0;
}
