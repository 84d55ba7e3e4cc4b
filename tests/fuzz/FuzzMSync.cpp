// A received envelope from arbitrary bytes: read, dumped with the dump of the
// body its command names, and written again as a frame that must carry a
// length matching an envelope protobuf reads back. The outgoing envelopes are
// built from the same bytes read as their bodies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "msync.pb.h"
#include "protocol/JID.h"
#include "protocol/MSync.h"
#include "protocol/Meta.h"
#include "protocol/SyncNodes.h"

using namespace quorlin::protocol;
namespace pb = quorlin::pb;

namespace {

std::string bodyText(int command, const std::string& payload) {
    switch (command) {
    case pb::MSync::SYNC:
        return SyncDL(payload).toString();
    case pb::MSync::UNREAD:
        return UnreadDL(payload).toString();
    case pb::MSync::NOTICE:
        return Notice(payload).toString();
    case pb::MSync::PROVISION:
        return Provision(payload).toString();
    default:
        return std::string();
    }
}

// The frame's length prefix matches the envelope, which reads back.
void checkFrame(const std::string& frame) {
    if (frame.size() < 4) std::abort();
    if (quorlin::test::frameLength(frame.data()) != frame.size() - 4) std::abort();
    pb::MSync back;
    if (!back.ParseFromString(frame.substr(4))) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t options = data[0];
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    quorlin::test::PrefixCompressor compressor((options & 2) != 0);
    PayloadCompressor* maybeCompressor = (options & 1) ? &compressor : nullptr;

    MSync received(bytes);
    const int command = received.command();
    (void)received.compressAlgorithm();
    const std::string text = received.toString(bodyText(command, received.payload()));
    const std::string frame = received.serialize(maybeCompressor);
    // No frame exactly when the bytes are no envelope.
    pb::MSync check;
    if (frame.empty() == check.ParseFromString(bytes)) std::abort();
    if (!frame.empty()) checkFrame(frame);
    (void)received.toString();

    // The same bytes as the bodies of outgoing envelopes.
    const int compression = options >> 4;
    Meta item(pb::Meta::CHAT);
    (void)item.pb()->ParseFromString(bytes);
    MSync sync(SyncUL(item), compression);
    checkFrame(sync.serialize(maybeCompressor));
    MSync unread(UnreadUL(), compression);
    checkFrame(unread.serialize(maybeCompressor));
    const Provision provision(bytes);
    MSync login(provision, JID("user", "key", "domain", "resource"), bytes, compression);
    (void)login.toString(Provision(provision).toString());
    checkFrame(login.serialize(maybeCompressor));
    MSync plain(provision, compression);
    checkFrame(plain.serialize(maybeCompressor));
    return 0;
}
