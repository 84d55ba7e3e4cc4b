// The decoded payload text of a traced item, over arbitrary payloads and
// namespaces (declared, undeclared as an unknown field, or absent), and over
// arbitrary wire items.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "msync.pb.h"
#include "protocol/Meta.h"
#include "protocol/SyncNodes.h"

using namespace quorlin::protocol;
namespace pb = quorlin::pb;

namespace {

// A wire item whose namespace field (5) holds any number: protobuf keeps an
// undeclared one as an unknown field.
pb::Meta itemWithNamespace(uint8_t ns, const std::string& payload) {
    pb::Meta wire;
    const std::string field{static_cast<char>(5 << 3), static_cast<char>(ns & 0x7F)};
    if (!wire.ParseFromString(field)) std::abort();
    wire.set_payload(payload);
    return wire;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t selector = data[0];
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    pb::Meta wire;
    if (selector & 0x80) {
        (void)wire.ParseFromString(bytes);
    } else if (selector == 0x7F) {
        wire.set_payload(bytes); // no namespace
    } else {
        wire = itemWithNamespace(selector, bytes);
    }
    Meta item(wire);
    const std::string text = item.bodyToString();
    if (!item.pb()->has_payload() && !text.empty()) std::abort();
    const std::string dump = item.toString();
    if (item.bodyToString() != text) std::abort();

    // The item inside a sync reply dumps the same text inside the reply's.
    SyncDL reply(item);
    const std::string replyDump = reply.toString();
    if (replyDump.find(dump) == std::string::npos) std::abort();
    return 0;
}
