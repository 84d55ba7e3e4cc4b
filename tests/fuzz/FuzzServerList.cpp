// The server list ("server.json") over arbitrary text, read as a download
// or from the saved file, then used the way the client uses it.
//
// Input: one option byte, then the list's text. Option bits:
//   1  the configuration uses https
//   2  the text is read back from the saved file instead of given
//   4  the list is shuffled after it is read
// A list that reads must keep only hosts the connection would dial (host
// texts of letters, digits, '.' and '-', a ":port" only where an address is
// built, ports 1-65535, the web's schemes); every address built from it
// names a host; reading it again from the saved file gives the same hosts;
// and nothing is written but "config.json" and "server.json" in the work
// folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzClientSupport.h"
#include "client/TQDNSManager.h"
#include "client/TextFiles.h"
#include "foundation/TQUtils.h"
#include "protocol/Connection.h"

using namespace quorlin;
using quorlin::test::require;

namespace {

enum Option : uint8_t { kHttps = 1, kFromFile = 2, kShuffled = 4 };

// A whole decimal port number 1-65535.
bool isPortText(const std::string& text) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return protocol::isUsablePort(std::stoll(text));
}

bool isHostText(const std::string& text, bool inAddress) {
    if (text.empty()) return true;
    const std::string::size_type colon = text.rfind(':');
    if (inAddress && colon != std::string::npos)
        return isPortText(text.substr(colon + 1)) && protocol::isUsableHost(text.substr(0, colon));
    return protocol::isUsableHost(text);
}

void checkHosts(const TQDNSManager::DnsConfig& list, bool https) {
    for (int type = 0; type < 3; ++type) {
        const bool inAddress = type != TQDNSManager::IM;
        for (const TQDNSManager::Host& host : list.hosts[static_cast<std::size_t>(type)]) {
            require(isHostText(host.domain, inAddress) && isHostText(host.ip, inAddress));
            require(host.port == -1 || protocol::isUsablePort(host.port));
            if (inAddress) {
                require(host.protocol.empty() || host.protocol == "http" || host.protocol == "https");
                require(https || host.protocol != "https");
            }
        }
    }
}

bool sameHosts(const TQDNSManager::DnsConfig& a, const TQDNSManager::DnsConfig& b) {
    for (std::size_t type = 0; type < 3; ++type) {
        if (a.hosts[type].size() != b.hosts[type].size()) return false;
        for (std::size_t i = 0; i < a.hosts[type].size(); ++i) {
            const TQDNSManager::Host& x = a.hosts[type][i];
            const TQDNSManager::Host& y = b.hosts[type][i];
            if (x.domain != y.domain || x.ip != y.ip || x.port != y.port || x.protocol != y.protocol) return false;
        }
    }
    return a.deployName == b.deployName && a.fileVersion == b.fileVersion;
}

// "<scheme>://<host>..." with a host of at least one character.
void checkAddress(const std::string& url) {
    const std::string::size_type colon = url.find("://");
    require(colon != std::string::npos);
    const std::string scheme = url.substr(0, colon);
    require(scheme == "http" || scheme == "https");
    require(url.size() > colon + 3 && url[colon + 3] != '/' && url[colon + 3] != ':');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    auto& client = test::FuzzClient::instance();
    TQDNSManager& dns = *client.config().getDNSManager();
    const uint8_t options = data[0];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const bool https = (options & kHttps) != 0;
    client.configs().setUsingHttps(https);

    if (options & kFromFile) require(replaceTextFile(dns.savedListPath(), text));
    const int code = dns.parseDnsServer(options & kFromFile ? std::string() : text, (options & kFromFile) != 0)->mErrorCode;
    require(code == TQError::NO_ERROR || code == TQError::SERVER_UNKNOWN_ERROR);
    if (code == TQError::NO_ERROR) {
        const TQDNSManager::DnsConfig list = dns.dnsConfigCopy();
        checkHosts(list, https);
        const std::int64_t now = getCurrentTimeMs();
        require(list.validBefore == -1 || list.validBefore > now);

        // The saved file reads as the same list.
        if (!(options & kFromFile)) {
            require(replaceTextFile(dns.savedListPath(), text));
            require(dns.parseDnsServer(std::string(), true)->mErrorCode == TQError::NO_ERROR);
            require(sameHosts(dns.dnsConfigCopy(), list));
        }
        if (options & kShuffled) dns.randomServers();

        for (const auto type : {TQDNSManager::RESOLVER, TQDNSManager::IM, TQDNSManager::REST}) {
            TQDNSManager::Host host;
            const int hostCode = dns.getHost(type, host)->mErrorCode;
            if (hostCode == TQError::NO_ERROR) require(!host.address().empty());
        }
        checkAddress(dns.buildUrl(false));
        checkAddress(dns.buildUrl(true));
        // A loaded, valid list: the addresses come from it, no download.
        if (list.validBefore != -1) {
            const std::size_t restHosts = list.hosts[TQDNSManager::REST].size();
            for (std::size_t i = 0; i < restHosts && i < 4; ++i) {
                const std::string base = client.config().restBaseUrl(true, false);
                if (!base.empty()) checkAddress(base);
                if (i + 1 < restHosts) {
                    TQDNSManager::Host next;
                    dns.getNextAvailableHost(TQDNSManager::REST, next);
                }
            }
        }
    }
    dns.clearDnsConfig();
    client.requireOnlyFiles({"config.json", "server.json"});
    return 0;
}
