// The roster reply and the blacklist reply over arbitrary text, read the way
// a list refresh reads them.
//
// Input: one option byte, then the body. Option bits:
//   1  the blacklist reply instead of the roster reply
//   2  a roster version "v1" is already stored
// A reply of another shape is 303 and yields no names; a read reply yields
// only non-empty names, in the reply's order; a roster whose version is the
// stored one is not read at all.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzClientSupport.h"
#include "TQError.h"
#include "social/TQContactManager.h"

using namespace quorlin;
using quorlin::test::require;

namespace {

enum Option : uint8_t {
    kBlackList = 1,
    kStoredVersion = 2,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    auto& client = test::FuzzClient::instance();
    const uint8_t options = data[0];
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::vector<std::string> names;
    TQError error;
    bool read = false;
    if (options & kBlackList) {
        read = TQContactManager::readBlackList(body, names, error);
    } else {
        const std::string stored = options & kStoredVersion ? "v1" : "";
        std::string version;
        int count = 0;
        read = TQContactManager::readRoster(body, stored, names, version, count, error);
        if (read && version == stored && !stored.empty()) require(names.empty() && count == 0);
        if (read) require(count >= 0 && names.size() <= static_cast<size_t>(count));
    }
    require(read == (error.mErrorCode == TQError::NO_ERROR));
    if (!read) require(error.mErrorCode == TQError::SERVER_UNKNOWN_ERROR && names.empty());
    for (const std::string& name : names) require(!name.empty());
    client.requireOnlyFiles({"config.json"});
    return 0;
}
