/*
 * Keeps the server list the client connects by. It downloads the list as JSON from a resolver
 * address, parses it into per-type host lists (resolver, IM, REST) with a validity time and
 * serving settings, shuffles each list, and saves the raw text to a file that a later load can
 * read back. getCurrentHost and getNextAvailableHost run checkDNS first, which reads the saved
 * file or downloads when no valid list is loaded, then return the host at the type's position;
 * stepping past the end of a list forces a new download. stateMutex guards the parsed list,
 * positions and download counters, loadMutex lets one thread load at a time, and a process-wide
 * mutex keeps file reads and writes apart.
 */
#include "client/TQDNSManager.h"

#include <rapidjson/document.h>

#include <charconv>
#include <limits>
#include <mutex>
#include <utility>

#include "TQAttributeValue.h"
#include "client/DnsTestSeam.h"
#include "client/TQConfigManager.h"
#include "client/TQUrlEncode.h"
#include "client/TextFiles.h"
#include "client/http/TQHttpRequest.h"
#include "foundation/TQConstants.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQJson.h"
#include "foundation/TQUtils.h"
#include "protocol/Connection.h"
#include "tqstl"

namespace quorlin {

namespace {

// Held around one whole write or one whole read of the saved server-list
// file, by every manager of the process, so the two never overlap.
std::mutex serverListFileMutex;

// Download attempts per getDnsListFromServer, and how long a list that is
// expired (or kept after a failed download) stays in use: three days.
constexpr int kDownloadAttempts = 2;
constexpr std::int64_t kValidityExtension = 259200000;
// Seconds for one download (half of it to connect).
constexpr int kDownloadTimeout = 32;

// Resolver addresses shared by every manager of the process, behind their own mutex because the
// test seam can replace them while managers read.
struct ResolverAddresses {
    std::mutex mutex;
    std::string primary = DEFAULT_RESOLVER_URL;
    std::string backup = BACKUP_RESOLVER_URL;
};

// A function-local static is built on first use, so it exists before any manager reads it,
// whatever order the files' statics are initialized in.
ResolverAddresses& resolverAddresses() {
    static ResolverAddresses addresses;
    return addresses;
}

std::string defaultResolver() {
    ResolverAddresses& addresses = resolverAddresses();
    std::lock_guard<std::mutex> lock(addresses.mutex);
    return addresses.primary;
}

std::string backupResolver() {
    ResolverAddresses& addresses = resolverAddresses();
    std::lock_guard<std::mutex> lock(addresses.mutex);
    return addresses.backup;
}

TQLogStream debugLog() { return TQCoreLog::getInstance()->debug(); }
TQLogStream warnLog() { return TQCoreLog::getInstance()->warn(); }
TQLogStream errorLog() { return TQCoreLog::getInstance()->error(); }

// Every result goes back as a fresh shared TQError; the code NO_ERROR means success.
std::shared_ptr<TQError> error(int code, const std::string& description = std::string()) {
    return std::make_shared<TQError>(code, description);
}

// hosts and hostIndex are arrays indexed by type, so any other value is refused before it can
// index them.
bool validType(TQDNSManager::HostType type) {
    return type == TQDNSManager::RESOLVER || type == TQDNSManager::IM || type == TQDNSManager::REST;
}

// A whole decimal integer (optional "-"), nothing before or after it.
bool parseInteger(const std::string& text, std::int64_t& value) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    // from_chars takes a leading "-" but no "+" or spaces: "80" parses, "80x" stops before the end
    // and fails, and a number too large for int64 fails with result_out_of_range.
    const auto [last, failure] = std::from_chars(text.data(), end, value);
    return failure == std::errc() && last == end;
}

// A port of the list, or -1 when the text is no port number (1-65535).
int parsePort(const std::string& text) {
    std::int64_t value = 0;
    if (!parseInteger(text, value) || !protocol::isUsablePort(value)) return -1;
    return static_cast<int>(value);
}

// A host text from the list, as the sync connection would dial it; hosts
// that end up in an address (resolver and REST) may carry a ":port" as well,
// since addresses built from resolver entries get no port of their own.
bool usableHost(const std::string& text, bool portAllowed) {
    const std::string::size_type colon = text.rfind(':');
    if (portAllowed && colon != std::string::npos)
        return parsePort(text.substr(colon + 1)) > 0 && protocol::isUsableHost(text.substr(0, colon));
    return protocol::isUsableHost(text);
}

// A string member, or nothing when it is absent or holds another type.
bool stringMember(const rapidjson::Value& object, const char* key, std::string& out) {
    const auto member = object.FindMember(key);
    if (member == object.MemberEnd() || !member->value.IsString()) return false;
    out.assign(member->value.GetString(), member->value.GetStringLength());
    return true;
}

bool stringMember(const rapidjson::Value& object, const std::string& key, std::string& out) {
    return stringMember(object, key.c_str(), out);
}

// The hosts of one list member, in order. Entries that are not objects are
// skipped; members that are not strings, and hosts or ports that fail their
// check, read as absent.
std::vector<TQDNSManager::Host> parseHosts(const rapidjson::Value& document, const std::string& key,
                                           TQDNSManager::HostType type, bool usingHttps) {
    std::vector<TQDNSManager::Host> hosts;
    const auto member = document.FindMember(key.c_str());
    if (member == document.MemberEnd() || !member->value.IsObject()) return hosts;
    const auto list = member->value.FindMember(HOSTS_KEY.c_str());
    if (list == member->value.MemberEnd() || !list->value.IsArray()) return hosts;
    // IM hosts are not built into an address, so their host text takes no ":port" and their
    // protocol is not limited to http and https.
    const bool inAddress = type != TQDNSManager::IM;
    for (const rapidjson::Value& entry : list->value.GetArray()) {
        if (!entry.IsObject()) continue;
        TQDNSManager::Host host;
        std::string text;
        if (stringMember(entry, DOMAIN_KEY, text) && usableHost(text, inAddress)) host.domain = text;
        if (stringMember(entry, IP_KEY, text) && usableHost(text, inAddress)) host.ip = text;
        // A port text that fails the check is stored as -1, not left at the Host default.
        if (stringMember(entry, PORT_KEY, text)) host.port = parsePort(text);
        if (stringMember(entry, PROTOCOL_KEY, text)) {
            // The scheme of an address: only the web's own.
            if (!inAddress || text == "http" || text == "https") host.protocol = text;
        }
        // An https address is dropped when the client does not use https, so the list keeps only
        // addresses this client will reach.
        if (inAddress && host.protocol == "https" && !usingHttps) continue;
        hosts.push_back(std::move(host));
    }
    return hosts;
}

// A serving member: a string of decimal digits that fits an int, else the default.
int servingValue(const rapidjson::Value& serving, const std::string& key, int fallback) {
    std::string text;
    std::int64_t value = 0;
    if (!stringMember(serving, key, text) || !parseInteger(text, value)) return fallback;
    // "3000000000" parses as int64 but exceeds INT_MAX, so the fallback is returned; "-5" passes
    // and is returned as it is.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return fallback;
    return static_cast<int>(value);
}

// In place, one draw per host: a list of any length shuffles in linear time
// (erasing picks from the front made a long list take seconds).
void shuffle(std::vector<TQDNSManager::Host>& hosts) {
    debugLog() << "randomServers ";
    // Works from the back: each pass draws a position from getRandomNumber(left) and parks that
    // host at left-1, which then stays fixed. Lists of zero or one host are left unchanged.
    for (std::size_t left = hosts.size(); left > 1; --left) {
        const auto pick = static_cast<std::size_t>(getRandomNumber(static_cast<int>(left)));
        if (pick != left - 1) std::swap(hosts[pick], hosts[left - 1]);
    }
}

// Used only for the before and after log of the IM shuffle.
std::vector<std::string> ips(const std::vector<TQDNSManager::Host>& hosts) {
    std::vector<std::string> out;
    for (const TQDNSManager::Host& host : hosts) out.push_back(host.ip);
    return out;
}

}  // namespace

namespace dns::testing {

// Both addresses are written under the lock that defaultResolver and backupResolver take.
void setResolverAddresses(const std::string& defaultAddress, const std::string& backupAddress) {
    ResolverAddresses& addresses = resolverAddresses();
    std::lock_guard<std::mutex> lock(addresses.mutex);
    addresses.primary = defaultAddress;
    addresses.backup = backupAddress;
}

void resetResolverAddresses() { setResolverAddresses(DEFAULT_RESOLVER_URL, BACKUP_RESOLVER_URL); }

}  // namespace dns::testing

// ---- Host, DnsConfig, ServingConfig

std::string TQDNSManager::Host::address() const { return ip.empty() ? domain : ip; }

// A host reached by IP with protocol "https" gets the scheme "http"; a host reached by domain
// keeps its protocol.
std::string TQDNSManager::Host::scheme() const {
    if (!ip.empty() && protocol == "https") return "http";
    return protocol;
}

// validBefore -1 is the "no list loaded" mark that getHost, getNextAvailableHost, checkDNS and
// buildUrl test for.
void TQDNSManager::DnsConfig::reset() {
    deployName.clear();
    fileVersion.clear();
    validBefore = -1;
    for (auto& list : hosts) list.clear();
}

// Each getter locks because set() can run from a parse on another thread.
int TQDNSManager::ServingConfig::servingType() const {
    std::lock_guard<std::mutex> lock(mutex);
    return type;
}

int TQDNSManager::ServingConfig::idleSeconds() const {
    std::lock_guard<std::mutex> lock(mutex);
    return idle;
}

int TQDNSManager::ServingConfig::delaySeconds() const {
    std::lock_guard<std::mutex> lock(mutex);
    return delay;
}

// These match ParsedList's defaults, so a cleared config reads like a list without a serving
// member.
void TQDNSManager::ServingConfig::reset() { set(SERVING_NORMAL, 180, 180); }

void TQDNSManager::ServingConfig::set(int servingType, int idleSeconds, int delaySeconds) {
    std::lock_guard<std::mutex> lock(mutex);
    type = servingType;
    idle = idleSeconds;
    delay = delaySeconds;
}

// ---- TQDNSManager

struct TQDNSManager::ParsedList {
    // Everything one parse gathers; it is committed to the manager only once the whole document
    // has been read.
    DnsConfig config;
    bool gcmEnabled = false;
    // Set only when the valid time was present and in range, and only then is the time written to
    // the config.
    bool hasValidBefore = false;
    int servingType = SERVING_NORMAL;
    int idleSeconds = 180;
    int delaySeconds = 180;
};

// Without a config manager the path is SERVER_LIST_PATH alone, with no work directory in front.
TQDNSManager::TQDNSManager(TQConfigManager* configManager)
    : configManager(configManager),
      listPath((configManager ? configManager->getWorkPath() : std::string()) + SERVER_LIST_PATH) {}

TQDNSManager::~TQDNSManager() = default;

std::string TQDNSManager::urlEncode(const std::string& text) { return quorlin::urlEncode(text); }

// Having no configs counts as enabled.
bool TQDNSManager::serverListEnabled() const {
    const auto configs = configManager ? configManager->getChatConfigs() : nullptr;
    return !configs || configs->privateConfigs().enableDnsConfig;
}

// The host comes from the private configs, and only IM sets a port. Without configs the host stays
// as the caller passed it, and an empty address yields SERVER_GET_CONFIGS_FAILED.
std::shared_ptr<TQError> TQDNSManager::fixedHost(HostType type, Host& host) const {
    const auto configs = configManager ? configManager->getChatConfigs() : nullptr;
    if (configs) {
        TQChatPrivateConfigs& fixed = configs->privateConfigs();
        switch (type) {
        case RESOLVER:
            host.ip = fixed.dnsServer;
            host.protocol = "http";
            break;
        case IM:
            host.ip = fixed.chatServer;
            host.port = fixed.chatPort;
            break;
        case REST:
            host.ip = fixed.restServer;
            host.protocol = "http";
            break;
        }
    }
    return error(host.address().empty() ? TQError::SERVER_GET_CONFIGS_FAILED : TQError::NO_ERROR);
}

std::shared_ptr<TQError> TQDNSManager::getCurrentHost(HostType type, Host& host) {
    debugLog() << "TQDNSManager::getCurrentHost: type: " << static_cast<int>(type);
    if (!validType(type)) return error(TQError::SERVER_GET_CONFIGS_FAILED);
    if (!serverListEnabled()) return fixedHost(type, host);
    // Runs before reading, so an expired or absent list is loaded first.
    checkDNS();
    return getHost(type, host);
}

std::shared_ptr<TQError> TQDNSManager::getHost(HostType type, Host& host) {
    debugLog() << "TQDNSManager::getHost: type: " << static_cast<int>(type);
    if (!validType(type)) return error(TQError::SERVER_GET_CONFIGS_FAILED);
    if (!serverListEnabled()) return fixedHost(type, host);
    // The serving type is the one from the list parsed last, or the reset default.
    if (serving.servingType() == SERVING_DISABLED) {
        errorLog() << "TQDNSManager::getCurrentHost: Serving is disabled";
        return error(TQError::SERVER_SERVING_DISABLED);
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (dnsConfig.validBefore == -1) return error(TQError::SERVER_GET_CONFIGS_FAILED);
        const auto& list = dnsConfig.hosts[type];
        // A position past the end leaves host as the caller passed it, and the address check below
        // decides the result.
        if (hostIndex[type] < list.size()) host = list[hostIndex[type]];
    }
    warnLog() << "current host: domain: " << host.address() << " port: " << host.port;
    return error(host.address().empty() ? TQError::SERVER_GET_CONFIGS_FAILED : TQError::NO_ERROR);
}

std::shared_ptr<TQError> TQDNSManager::getNextAvailableHost(HostType type, Host& host) {
    debugLog() << "TQDNSManager::getNextAvailableHost: type: " << static_cast<int>(type);
    if (!validType(type)) return error(TQError::SERVER_GET_CONFIGS_FAILED);
    if (!serverListEnabled()) return fixedHost(type, host);
    checkDNS();
    bool triedAll = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (dnsConfig.validBefore == -1) return error(TQError::SERVER_GET_CONFIGS_FAILED);
        // ">=": an empty list, or one that shrank, never leaves the
        // position past its end.
        if (++hostIndex[type] >= dnsConfig.hosts[type].size()) {
            hostIndex[type] = 0;
            // With the position wrapped to 0, the fresh download below starts from the first host
            // of its shuffled list.
            triedAll = true;
        }
    }
    if (triedAll) {
        warnLog() << "tried all candidates, download again";
        // Goes through getDnsListFromServer, which waits on loadMutex and skips its own download
        // if another thread finished one meanwhile. A successful download shuffles the lists and
        // resets every position to 0.
        std::shared_ptr<TQError> result = getDnsListFromServer();
        if (result->mErrorCode != TQError::NO_ERROR) return result;
    }
    debugLog() << "TQDNSManager::getNextAvailableHost: new index: " << currentIndex(type);
    return getHost(type, host);
}

void TQDNSManager::checkDNS() {
    debugLog() << "TQSessionManager::checkDNS()";
    // In sandbox mode, or with the list disabled, nothing is loaded or downloaded here.
    if (!configManager || configManager->isSandboxMode() || !serverListEnabled()) return;
    auto loadedAndValid = [this] {
        std::lock_guard<std::mutex> lock(stateMutex);
        return dnsConfig.validBefore != -1 && getCurrentTimeMs() < dnsConfig.validBefore;
    };
    // The fast path takes only stateMutex; loadMutex is taken only when a load is due.
    if (loadedAndValid()) return;
    std::lock_guard<std::mutex> load(loadMutex);
    // Another thread may have loaded the list while this one waited.
    if (!loadedAndValid()) {
        std::string dnsTime;
        configManager->getConfig(DNS_TIME_KEY, dnsTime);
        debugLog() << "valid_time: " << dnsTime;
        // DNS_TIME_KEY holds the validBefore stored by the last parse that had one, or "-1" from
        // clearDnsConfig. Empty or "-1" means nothing usable was saved, so the list is downloaded.
        if (dnsTime.empty() || dnsTime == "-1") {
            warnLog() << "no saved dns list, download it";
            downloadLocked();
        } else {
            // With fromFile set, parseDnsServer reads the saved file itself, and listPath only
            // shows in its log.
            if (parseDnsServer(listPath, true)->mErrorCode == TQError::NO_ERROR) shuffleLists();
            const std::int64_t now = getCurrentTimeMs();
            std::int64_t validBefore;
            {
                std::lock_guard<std::mutex> lock(stateMutex);
                validBefore = dnsConfig.validBefore;
            }
            // validBefore is -1 or a time the parse checked: no overflow.
            const std::int64_t passed = now - validBefore;
            // A failed parse leaves validBefore at -1, so passed is now + 1 and counts as expired,
            // which triggers a download.
            const bool expired = passed > 0;
            debugLog() << "passed_time: " << passed;
            debugLog() << "current time: " << now;
            debugLog() << "validBefore: " << validBefore;
            warnLog() << "DNS config expired: " << (expired ? 1 : 0);
            if (expired) downloadLocked();
        }
    }
    debugLog() << "checkDNS finished";
}

std::shared_ptr<TQError> TQDNSManager::getDnsListFromServer() {
    // The download count before waiting on loadMutex; a change afterwards shows that another
    // thread downloaded meanwhile.
    std::uint64_t seen;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        seen = downloads;
    }
    std::lock_guard<std::mutex> load(loadMutex);
    {
        // A download finished while this caller waited: its list is as new
        // as this one would be.
        std::lock_guard<std::mutex> lock(stateMutex);
        // Returns that download's result, success or failure.
        if (downloads != seen) return std::make_shared<TQError>(lastDownload);
    }
    return downloadLocked();
}

// Both callers hold loadMutex, so only one download or file load runs at a time.
std::shared_ptr<TQError> TQDNSManager::downloadLocked() {
    debugLog() << "getDnsListFromServer()";
    TQError result(TQError::NO_ERROR);
    // The first try uses the resolver at the current position, or the default address when none is
    // usable.
    std::string url = buildUrl(false);
    for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
        TQHttpRequest request(url, TQVector<std::string>(), TQMap<std::string, TQAttributeValue>(), kDownloadTimeout);
        std::string answer;
        const int status = request.perform(answer);
        debugLog() << attempt << " time retry";
        if (status < 200 || status > 299) {
            errorLog() << "getDnsListFromServer code: " << status << " response: " << answer;
            // A status between UNREACHABLE and REQUEST_FAILED switches the next try to the backup
            // URL: the next resolver in the list, or the backup address when no list is loaded.
            if (status <= TQHttpRequest::REQUEST_FAILED && status >= TQHttpRequest::UNREACHABLE) {
                url = buildUrl(true);
                result = TQError(TQError::SERVER_NOT_REACHABLE, request.getErrorDescription());
            } else {
                result = TQError(TQError::SERVER_GET_CONFIGS_FAILED, request.getErrorDescription());
            }
            // A 2xx answer that fails to parse also goes round again, because only a successful
            // parse breaks out of the loop.
            continue;
        }
        debugLog() << "DNS List size: " << answer.size();
        result = *parseDnsServer(answer, false);
        if (result.mErrorCode == TQError::NO_ERROR) {
            shuffleLists();
            // Saved only after it parsed, so the file holds the last download that parsed.
            saveList(answer);
            break;
        }
    }
    // On failure, a list still in memory is kept (extended if expired), but the result turns into
    // success only when all three host lists are non-empty; with no list in memory the saved file
    // is tried.
    if (result.mErrorCode != TQError::NO_ERROR) {
        const std::int64_t now = getCurrentTimeMs();
        bool loaded;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            loaded = dnsConfig.validBefore != -1;
            if (loaded) {
                // A list that expired an hour ago becomes valid until now plus the extension, so
                // checkDNS does not retry the download before then.
                if (now - dnsConfig.validBefore > 0) dnsConfig.validBefore = now + kValidityExtension;
                bool complete = true;
                for (const auto& list : dnsConfig.hosts) complete = complete && !list.empty();
                if (complete) {
                    // The old list stays in use.
                    hostIndex = {{0, 0, 0}};
                    result = TQError(TQError::NO_ERROR, "");
                }
            }
        }
        // A body that failed to parse has reset validBefore to -1, so that case reaches the saved
        // file here too.
        if (!loaded && fileExists(listPath)) {
            result = *parseDnsServer(listPath, true);
            if (result.mErrorCode == TQError::NO_ERROR) {
                shuffleLists();
                std::lock_guard<std::mutex> lock(stateMutex);
                // A file without a valid time leaves validBefore at -1, so now - (-1) > 0 and it
                // is set to now plus the extension.
                if (now - dnsConfig.validBefore > 0) dnsConfig.validBefore = now + kValidityExtension;
            }
        }
    }
    std::lock_guard<std::mutex> lock(stateMutex);
    // Counted on success and on failure, so getDnsListFromServer callers that waited return this
    // result.
    ++downloads;
    lastDownload = result;
    return std::make_shared<TQError>(result);
}

std::shared_ptr<TQError> TQDNSManager::parseDnsServer(const std::string& text, bool fromFile) {
    debugLog() << "TQSessionManager::parseDnsServer: " << text;
    // With fromFile set, text is only the path shown in the log, and the body is the saved file's
    // content.
    const std::string body = fromFile ? readSavedList() : text;
    rapidjson::Document document;
    // A body without an object under MSYNC_IM_KEY drops the whole list: validBefore goes back to
    // -1, so the manager holds no usable list.
    if (!parseJson(body, document) || !document.IsObject() || !document.HasMember(MSYNC_IM_KEY.c_str()) ||
        !document[MSYNC_IM_KEY.c_str()].IsObject()) {
        std::lock_guard<std::mutex> lock(stateMutex);
        dnsConfig.reset();
        return error(TQError::SERVER_UNKNOWN_ERROR);
    }

    ParsedList parsed;
    // reset sets validBefore to -1. A document without a usable valid time commits its hosts with
    // -1, which getHost reads as no list loaded.
    parsed.config.reset();
    stringMember(document, DEPLOY_NAME_KEY, parsed.config.deployName);
    std::string gcm;
    parsed.gcmEnabled = stringMember(document, GCM_ENABLED_KEY, gcm) && gcm == "true";

    std::string validText;
    std::int64_t seconds = 0;
    // Seconds whose milliseconds overflow read as absent.
    if (stringMember(document, VALID_BEFORE_KEY, validText) && parseInteger(validText, seconds) &&
        seconds <= std::numeric_limits<std::int64_t>::max() / 1000 &&
        seconds >= std::numeric_limits<std::int64_t>::min() / 1000) {
        parsed.hasValidBefore = true;
        std::int64_t validBefore = seconds * 1000;
        const std::int64_t now = getCurrentTimeMs();
        // A time of zero or less, or one already past, becomes now plus the extension, and that
        // value is what gets stored.
        if (validBefore <= 0 || now > validBefore) {
            debugLog() << "no valid time or already expired, add 3 days";
            validBefore = now + kValidityExtension;
        }
        debugLog() << "current time: " << now;
        debugLog() << "valid time: " << validBefore;
        parsed.config.validBefore = validBefore;
    }
    stringMember(document, FILE_VERSION_KEY, parsed.config.fileVersion);

    const auto configs = configManager ? configManager->getChatConfigs() : nullptr;
    // Without configs https is off, so https resolver and REST entries are dropped.
    const bool usingHttps = configs && configs->getUsingHttps();
    parsed.config.hosts[RESOLVER] = parseHosts(document, RESOLVER_KEY, RESOLVER, usingHttps);
    parsed.config.hosts[REST] = parseHosts(document, REST_KEY, REST, usingHttps);
    parsed.config.hosts[IM] = parseHosts(document, MSYNC_IM_KEY, IM, usingHttps);

    const auto servingMember = document.FindMember(SERVING_CONFIG_KEY.c_str());
    if (servingMember != document.MemberEnd() && servingMember->value.IsObject()) {
        parsed.servingType = servingValue(servingMember->value, SERVING_TYPE_KEY, parsed.servingType);
        parsed.idleSeconds = servingValue(servingMember->value, IDLE_SECONDS_KEY, parsed.idleSeconds);
        parsed.delaySeconds = servingValue(servingMember->value, DELAY_SECONDS_KEY, parsed.delaySeconds);
    }

    // Read before the move below leaves parsed.config emptied.
    const std::int64_t validBefore = parsed.config.validBefore;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // Positions are not reset here; every caller that gets success calls shuffleLists, which
        // sets them to 0.
        dnsConfig = std::move(parsed.config);
        gcmEnabled = parsed.gcmEnabled;
    }
    // Set after stateMutex is released; ServingConfig takes its own lock.
    serving.set(parsed.servingType, parsed.idleSeconds, parsed.delaySeconds);
    // checkDNS reads this value back from DNS_TIME_KEY to decide between the saved file and a
    // download.
    if (parsed.hasValidBefore) storeValidBefore(validBefore);
    return error(TQError::NO_ERROR);
}

void TQDNSManager::storeValidBefore(std::int64_t validBefore) {
    if (!configManager) return;
    configManager->setConfig(DNS_TIME_KEY, int64ToString(validBefore));
    configManager->saveConfigs();
}

void TQDNSManager::clearDnsConfig() {
    debugLog() << "clearDnsConfig()";
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // Host lists stay in memory but go unused while validBefore is -1; a failed download then
        // falls back to the saved file rather than to them.
        dnsConfig.validBefore = -1;
        hostIndex = {{0, 0, 0}};
    }
    serving.reset();
    // "-1" makes the next checkDNS download instead of reading the file.
    if (configManager) configManager->setConfig(DNS_TIME_KEY, std::string("-1"));
}

void TQDNSManager::randomServers() {
    debugLog() << "ranomOffer";
    shuffleLists();
}

void TQDNSManager::shuffleLists() {
    std::vector<std::string> before, after;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // Positions go to 0 under the same lock as the shuffle, so no reader sees an old position
        // applied to the new order.
        hostIndex = {{0, 0, 0}};
        before = ips(dnsConfig.hosts[IM]);
        for (auto& list : dnsConfig.hosts) shuffle(list);
        after = ips(dnsConfig.hosts[IM]);
    }
    debugLog() << "imServer before random: ";
    for (const std::string& ip : before) debugLog() << ip;
    debugLog() << "imServer after random: ";
    for (const std::string& ip : after) debugLog() << ip;
}

std::string TQDNSManager::buildUrl(bool useBackup) {
    std::string address = defaultResolver();
    const std::string backup = backupResolver();
    const std::string sdkVersion = configManager ? configManager->getSdkVersion() : SDK_VERSION;
    const std::string appKey = configManager ? configManager->getAppKey() : std::string();
    std::string fileVersion;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (dnsConfig.validBefore != -1) {
            const auto& resolvers = dnsConfig.hosts[RESOLVER];
            unsigned& index = hostIndex[RESOLVER];
            // Backup steps the resolver position: with two resolvers at position 0 it uses
            // resolver 1. At position 1 it moves past the end, keeps the default address and wraps
            // to 0 below.
            if (useBackup) ++index;
            if (!useBackup || index < resolvers.size()) {
                // A list without a usable resolver keeps the default.
                if (index < resolvers.size() && !resolvers[index].address().empty()) {
                    const Host& host = resolvers[index];
                    const std::string scheme = host.scheme().empty() ? "http" : host.scheme();
                    address = scheme + "://" + host.address() + "/" + SERVER_LIST_URL_DIR + SERVER_LIST_PATH;
                }
            }
            // Past the last resolver the rotation starts over.
            if (index >= resolvers.size()) index = 0;
        } else if (useBackup && !backup.empty()) {
            address = backup;
        }
        fileVersion = dnsConfig.fileVersion;
    }
    // Each parameter value is URL-encoded; fileVersion is empty when no list was parsed.
    address += "?" + SDK_VERSION_PARAM + "=" + urlEncode(sdkVersion) + "&" + APP_KEY_PARAM + "=" + urlEncode(appKey) +
               "&" + FILE_VERSION_PARAM + "=" + urlEncode(fileVersion);
    warnLog() << "buildUrl(): " << address;
    return address;
}

// Runs checkDNS first, so the flag comes from whatever list that loads; it stays false until a
// parsed list sets it.
bool TQDNSManager::isEnabledGCM() {
    checkDNS();
    bool enabled;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        enabled = gcmEnabled;
    }
    debugLog() << "isEnabledGCM: " << enabled;
    return enabled;
}

// Copied under the lock, so the caller gets one consistent snapshot.
TQDNSManager::DnsConfig TQDNSManager::dnsConfigCopy() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return dnsConfig;
}

unsigned TQDNSManager::currentIndex(HostType type) const {
    if (!validType(type)) return 0;
    std::lock_guard<std::mutex> lock(stateMutex);
    return hostIndex[type];
}

bool TQDNSManager::saveList(const std::string& text) {
    // The lock is process-wide because several managers can share the same listPath.
    std::lock_guard<std::mutex> lock(serverListFileMutex);
    return replaceTextFile(listPath, text);
}

std::string TQDNSManager::readSavedList() const {
    std::lock_guard<std::mutex> lock(serverListFileMutex);
    std::string text;
    // A failed read yields empty text, never a partial file.
    if (!readTextFile(listPath, text)) text.clear();
    return text;
}

}  // namespace quorlin
