// Stored message texts over arbitrary input. Any bytes give a message or
// null; a message encodes, with and without the local fields, to a text
// that RapidJSON's strict reader takes and that decodes to a message which
// encodes to exactly the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <rapidjson/document.h>

#include "store/TQMessageJson.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto message = quorlin::messageFromJson(text);
    if (!message) return 0;
    for (const bool withLocalFields : {true, false}) {
        const std::string once = quorlin::messageToJson(*message, withLocalFields);
        rapidjson::Document document;
        document.Parse(once.data(), once.size());
        require(!document.HasParseError() && document.IsObject());
        const auto again = quorlin::messageFromJson(once);
        require(again != nullptr);
        require(quorlin::messageToJson(*again, withLocalFields) == once);
    }
    return 0;
}
