// The REST answers about the user's record and device over arbitrary text,
// read the way the client reads them: the answer to a device token binding,
// and the "error" text of a refused account or device request.
//
// Input: one option byte, then the body. Option bit 1: the body is a
// refusal (account creation, device record) instead of a binding answer.
// A binding answer is accepted with a token only if it is accepted without
// one (the token adds a condition), and reads the same each time; a refusal
// gives 205 for "illegal_argument", 203 for
// "duplicate_unique_property_exists" (which also marks a device record the
// server knows) and 208 for anything else.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzClientSupport.h"
#include "TQError.h"
#include "facade/TQChatClientImpl.h"
#include "client/TQRestError.h"
#include "client/TQAccountRest.h"

using namespace quorlin;
using quorlin::test::require;

namespace {

enum Option : uint8_t {
    kRefusal = 1,
};

void readBinding(const std::string& body) {
    const bool withToken = TQChatClientImpl::readDeviceTokenReply(body, true);
    const bool withoutToken = TQChatClientImpl::readDeviceTokenReply(body, false);
    if (withToken) require(withoutToken);
    require(TQChatClientImpl::readDeviceTokenReply(body, true) == withToken);
}

void readRefusal(const std::string& body) {
    const std::string text = restErrorText(body);
    require(text.size() <= body.size());
    const int code = accountRefusalCode(body);
    if (text == "illegal_argument")
        require(code == TQError::USER_ILLEGAL_ARGUMENT);
    else if (text == "duplicate_unique_property_exists")
        require(code == TQError::USER_ALREADY_EXIST);
    else
        require(code == TQError::USER_REG_FAILED);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    auto& client = test::FuzzClient::instance();
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & kRefusal)
        readRefusal(body);
    else
        readBinding(body);
    client.requireOnlyFiles({"config.json"});
    return 0;
}
