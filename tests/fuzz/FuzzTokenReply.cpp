// The token reply's body over arbitrary text, and the token it names taken
// the way a fetch takes it.
//
// A body reads as a token or as nothing; a token read fits one header line
// (no CR, LF or NUL), becomes the login record's token and the bearer value
// ("Bearer " + token, no new fetch while it is fresh), and never reaches
// "config.json" (the saved settings are the same bytes whatever the token).
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzClientSupport.h"
#include "client/TextFiles.h"
#include "client/http/TQHttpRequest.h"
#include "foundation/TQUtils.h"

using namespace quorlin;
using quorlin::test::require;

namespace {

std::string savedSettings(TQConfigManager& config) {
    config.saveConfigs();
    std::string text;
    require(readTextFile(test::FuzzClient::instance().workPath() + "/config.json", text));
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& client = test::FuzzClient::instance();
    TQConfigManager& config = client.config();
    static const std::string settingsWithoutToken = [&] {
        config.setLoginInfo("alice", "pw");
        return savedSettings(config);
    }();

    const std::string body(reinterpret_cast<const char*>(data), size);
    std::string token = "unchanged";
    if (!TQConfigManager::readTokenReply(body, token)) {
        require(token == "unchanged");
        return 0;
    }
    require(TQHttpRequest::isHeaderValue(token));
    config.setLoginToken(token, getCurrentTimeMs());
    require(config.getLoginToken() == token && config.getLoginInfo().token == token);
    // A fresh, non-empty token is used as it is; an empty one is fetched
    // again, which the closed resolver port refuses without a request.
    if (!token.empty()) require(config.getBearerToken(false) == "Bearer " + token);
    require(savedSettings(config) == settingsWithoutToken);
    client.requireOnlyFiles({"config.json"});
    return 0;
}
