/*
 * Keeps the client's runtime configuration: the TQChatConfigs, a key-value map loaded from and
 * saved to a JSON file in the work folder, the path utility, the DNS manager, and the login record
 * with its REST token. init reads the work copy or seeds it from the resource copy, loads its
 * members into the map and makes the DNS manager; onLogout writes the map back. For the token,
 * getUserToken reuses a cached or stored token younger than kTokenValidity. Otherwise it calls
 * fetchToken, which posts the credentials and keeps the result only if the same user and login
 * still own the record. mutex guards the record and the shared pointers, while the map has its own
 * recursive lock.
 */
#include "client/TQConfigManager.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <utility>
#include <vector>

#include "client/TQDNSManager.h"
#include "client/TQUrlEncode.h"
#include "client/TextFiles.h"
#include "client/http/TQRestCall.h"
#include "foundation/TQCollector.h"
#include "foundation/TQConstants.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQJson.h"
#include "foundation/TQPathUtil.h"
#include "foundation/TQUtils.h"
#include "store/TQDatabase.h"

namespace quorlin {

namespace {

// "config.json" in a folder; an empty folder is the current one, as for the
// path utility, never the file-system root.
std::string configFilePath(const std::string& folder) {
    // An empty folder gives "./" followed by CONFIG_FILE_NAME, and a folder "/data" gives "/data/"
    // followed by it.
    return (folder.empty() ? std::string(".") : folder) + "/" + CONFIG_FILE_NAME;
}

bool isJsonWritable(const TQAttributeValue& value) {
    // This relies on the TQAttributeValue type enumeration listing the JSON-writable kinds in one
    // run from BOOL to NULLOBJ. A type outside that range is skipped by saveConfigs.
    return value.type() >= TQAttributeValue::BOOL && value.type() <= TQAttributeValue::NULLOBJ;
}

}  // namespace

TQConfigManager::TQConfigManager(std::shared_ptr<TQDatabase> database, std::shared_ptr<TQPathUtil> pathUtil)
    : database(std::move(database)), pathUtil(std::move(pathUtil)) {}

TQConfigManager::~TQConfigManager() = default;

void TQConfigManager::onLogout() { saveConfigs(); }

void TQConfigManager::init(std::shared_ptr<TQChatConfigs> configs) {
    setChatConfigs(std::move(configs));
    TQCoreLog::getInstance()->debug() << "TQConfigManager::init() ";
    std::string text;
    // A missing or unreadable work copy counts as a first start. The text is cleared so that
    // nothing from a failed read is ever parsed.
    if (!readTextFile(configFilePath(getWorkPath()), text)) {
        text.clear();
        // First start: the copy shipped with the application becomes the
        // work copy. A failed write only means the next start copies again.
        if (readTextFile(configFilePath(getResourcePath()), text))
            replaceTextFile(configFilePath(getWorkPath()), text);
        else
            text.clear();
    }
    if (text.empty())
        TQCoreLog::getInstance()->warn() << "No config file, do nothing";
    else
        loadConfigs(text);
    // In every case, so that every later caller finds one. Made outside the
    // lock: it reads the work folder from this manager.
    if (getDNSManager()) return;
    auto made = std::make_shared<TQDNSManager>(this);
    std::lock_guard<std::mutex> lock(mutex);
    if (!dnsManager) dnsManager = std::move(made);
}

void TQConfigManager::loadConfigs(const std::string& text) {
    rapidjson::Document document;
    // Text that is not a JSON object loads nothing, and nothing is dumped.
    if (!parseJson(text, document) || !document.IsObject()) return;
    for (auto member = document.MemberBegin(); member != document.MemberEnd(); ++member) {
        const std::string key(member->name.GetString(), member->name.GetStringLength());
        const rapidjson::Value& value = member->value;
        // Each supported JSON type goes to its own setConfig overload. Arrays, objects, null and
        // numbers that are neither int nor double are logged and skipped.
        if (value.IsString())
            setConfig(key, std::string(value.GetString(), value.GetStringLength()));
        else if (value.IsBool())
            setConfig(key, value.GetBool());
        else if (value.IsInt())
            setConfig(key, value.GetInt());
        else if (value.IsDouble())
            setConfig(key, value.GetDouble());
        else
            TQCoreLog::getInstance()->error() << "Error: not supported type: " << static_cast<int>(value.GetType());
    }
    dumpConfigs();
}

void TQConfigManager::onInit() {
    std::shared_ptr<TQChatConfigs> configs = getChatConfigs();
    if (!configs) return;
    // The path utility is rebuilt from the current configs and swapped in under the lock; holders
    // of the old one keep it.
    auto util = std::make_shared<TQPathUtil>(configs->getWorkPath(), configs->getLogPath(), configs->getDownloadPath());
    TQCoreLog* logger = TQCoreLog::getInstance();
    logger->setEnableConsoleLog(configs->getEnableConsoleLog());
    logger->setLogPath(util->getLogPath());
    logger->warn() << "TQConfigManager::onInit(): logPath: " << util->getLogPath();
    std::lock_guard<std::mutex> lock(mutex);
    pathUtil = std::move(util);
}

void TQConfigManager::setChatConfigs(std::shared_ptr<TQChatConfigs> configs) {
    std::lock_guard<std::mutex> lock(mutex);
    chatConfigs = std::move(configs);
}

std::shared_ptr<TQChatConfigs> TQConfigManager::getChatConfigs() const {
    std::lock_guard<std::mutex> lock(mutex);
    return chatConfigs;
}

bool TQConfigManager::sortMessagesByServerTime() const {
    const auto configs = getChatConfigs();
    // With no configs yet, messages are sorted by server time.
    return !configs || configs->getSortMessageByServerTime();
}

std::shared_ptr<TQPathUtil> TQConfigManager::getPathUtil() const {
    std::lock_guard<std::mutex> lock(mutex);
    return pathUtil;
}

std::shared_ptr<TQDNSManager> TQConfigManager::getDNSManager() const {
    std::lock_guard<std::mutex> lock(mutex);
    return dnsManager;
}

std::string TQConfigManager::getResourcePath() const {
    const auto configs = getChatConfigs();
    return configs ? configs->getResourcePath() : std::string();
}

std::string TQConfigManager::getWorkPath() const {
    const auto configs = getChatConfigs();
    return configs ? configs->getWorkPath() : std::string();
}

std::string TQConfigManager::getAppKey() const {
    const auto configs = getChatConfigs();
    return configs ? configs->getAppKey() : std::string();
}

bool TQConfigManager::isSandboxMode() const {
    const auto configs = getChatConfigs();
    // No configs means not in sandbox mode.
    return configs && configs->getIsSandboxMode();
}

std::string TQConfigManager::getSdkVersion() const {
    const auto configs = getChatConfigs();
    const std::string version = configs ? configs->getSdkVersion() : std::string();
    // An empty version falls back to SDK_VERSION. The resource and both domains below follow the
    // same rule, each with its own default.
    return version.empty() ? SDK_VERSION : version;
}

std::string TQConfigManager::getClientResource() const {
    const auto configs = getChatConfigs();
    const std::string resource = configs ? configs->clientResource() : std::string();
    return resource.empty() ? DEFAULT_RESOURCE : resource;
}

std::string TQConfigManager::getChatDomain() const {
    const auto configs = getChatConfigs();
    const std::string domain = configs ? configs->privateConfigs().chatDomain : std::string();
    return domain.empty() ? DEFAULT_CHAT_DOMAIN : domain;
}

std::string TQConfigManager::getGroupDomain() const {
    const auto configs = getChatConfigs();
    const std::string domain = configs ? configs->privateConfigs().groupDomain : std::string();
    return domain.empty() ? DEFAULT_CONFERENCE_DOMAIN : domain;
}

TQConfigManager::LoginInfo TQConfigManager::getLoginInfo() const {
    std::lock_guard<std::mutex> lock(mutex);
    return loginInfo;
}

// User, password and login are replaced together under the lock, so ownsRecord never sees a user
// paired with another user's login.
void TQConfigManager::setLoginInfo(const std::string& user, const std::string& password, TQLoginRef login) {
    std::lock_guard<std::mutex> lock(mutex);
    loginInfo.user = user;
    loginInfo.password = password;
    this->login = std::move(login);
}

bool TQConfigManager::ownsRecord(const std::string& user, const TQLoginRef& login) const {
    // The caller must hold mutex. A null login matches on the user alone; otherwise the same login
    // object must still be recorded and still be current. For example, a record still naming "a"
    // is not owned by "a"'s login once that login is no longer current.
    return loginInfo.user == user && (!login || (this->login == login && login->isCurrent()));
}

TQLoginRef TQConfigManager::getLogin() const {
    std::lock_guard<std::mutex> lock(mutex);
    return login;
}

std::string TQConfigManager::getLoginUser() const {
    std::lock_guard<std::mutex> lock(mutex);
    return loginInfo.user;
}

std::string TQConfigManager::getLoginPassword() const {
    std::lock_guard<std::mutex> lock(mutex);
    return loginInfo.password;
}

std::string TQConfigManager::getLoginToken() const {
    std::lock_guard<std::mutex> lock(mutex);
    return loginInfo.token;
}

std::int64_t TQConfigManager::getTokenTime() const {
    std::lock_guard<std::mutex> lock(mutex);
    return tokenTime;
}

// The token and its time change together, so no reader pairs a token with another token's time.
void TQConfigManager::setLoginToken(const std::string& token, std::int64_t time) {
    std::lock_guard<std::mutex> lock(mutex);
    loginInfo.token = token;
    tokenTime = time;
}

void TQConfigManager::clearLoginInfo() {
    std::lock_guard<std::mutex> lock(mutex);
    login.reset();
    loginInfo.user.clear();
    loginInfo.password.clear();
    loginInfo.token.clear();
    // A time of zero is not the -1 that loadStoredToken waits for, so the store is not read while
    // the time stays zero.
    tokenTime = 0;
}

std::shared_ptr<TQDatabase> TQConfigManager::getDatabase() const {
    std::lock_guard<std::mutex> lock(mutex);
    return database;
}

template <class T>
void TQConfigManager::putConfig(const std::string& key, const T& value) {
    // An existing entry is changed in place rather than replaced; a missing or null entry gets a
    // new value object.
    std::lock_guard<std::recursive_mutex> lock(configs.getMutex());
    auto found = configs.find(key);
    if (found != configs.end() && found->second)
        found->second->setValue(value);
    else
        configs.getContainer()[key] = std::make_shared<TQAttributeValue>(value);
}

void TQConfigManager::setConfig(const std::string& key, bool value) { putConfig(key, value); }
void TQConfigManager::setConfig(const std::string& key, int value) { putConfig(key, value); }
void TQConfigManager::setConfig(const std::string& key, std::int64_t value) { putConfig(key, value); }
void TQConfigManager::setConfig(const std::string& key, double value) { putConfig(key, value); }
void TQConfigManager::setConfig(const std::string& key, const std::string& value) { putConfig(key, value); }
void TQConfigManager::setConfig(const std::string& key, const char* value) {
    // A null C string is stored as an empty string.
    putConfig(key, std::string(value ? value : ""));
}

std::shared_ptr<TQAttributeValue> TQConfigManager::findConfig(const std::string& key) const {
    // Looked up by readConfig, which already holds the map's lock.
    auto found = configs.find(key);
    return found == configs.end() ? nullptr : found->second;
}

// Reads under the map's lock: setConfig changes entries in place.
template <class T>
bool TQConfigManager::readConfig(const std::string& key, T& value) const {
    std::lock_guard<std::recursive_mutex> lock(configs.getMutex());
    const std::shared_ptr<TQAttributeValue> entry = findConfig(key);
    if (!entry) return false;
    // The entry's value<T> gives the requested type. A missing key leaves value untouched and
    // returns false.
    value = entry->value<T>();
    return true;
}

bool TQConfigManager::getConfig(const std::string& key, bool& value) const { return readConfig(key, value); }
bool TQConfigManager::getConfig(const std::string& key, int& value) const { return readConfig(key, value); }
bool TQConfigManager::getConfig(const std::string& key, std::int64_t& value) const { return readConfig(key, value); }
bool TQConfigManager::getConfig(const std::string& key, double& value) const { return readConfig(key, value); }
bool TQConfigManager::getConfig(const std::string& key, std::string& value) const { return readConfig(key, value); }

// Removal and clearing go through the map's own operations; neither of them writes the file, which
// only saveConfigs does.
void TQConfigManager::removeConfig(const std::string& key) { configs.erase(key); }

void TQConfigManager::clearConfigs() { configs.clear(); }

void TQConfigManager::saveConfigs() {
    TQCoreLog::getInstance()->debug() << "saveConfigs()";
    // The lock covers the walk and the file write, so two saves cannot
    // interleave and an older text never replaces a newer one.
    std::lock_guard<std::recursive_mutex> lock(configs.getMutex());
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 4);
    writer.StartObject();
    for (const auto& [key, value] : configs.getContainer()) {
        // Entries that cannot be written as JSON are logged and left out, and the rest are written
        // under their keys.
        if (!value || !isJsonWritable(*value)) {
            TQCoreLog::getInstance()->error() << "Error: unkown type";
            continue;
        }
        writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        value->toJson(&writer);
    }
    writer.EndObject();
    const std::string text(buffer.GetString(), buffer.GetSize());
    TQCoreLog::getInstance()->debug() << "write to config file: " << text;
    // Without configs there is no work folder to write to, so the text is only logged.
    if (getChatConfigs()) replaceTextFile(configFilePath(getWorkPath()), text);
}

void TQConfigManager::dumpConfigs() {
    std::lock_guard<std::recursive_mutex> lock(configs.getMutex());
    TQCoreLog* logger = TQCoreLog::getInstance();
    logger->debug() << "----------------------begin of config----------------------";
    for (const auto& [key, value] : configs.getContainer()) {
        if (value && value->is<int>())
            logger->debug() << "key: " << key << " value: " << value->value<int>();
        else if (value && value->is<bool>())
            logger->debug() << "key: " << key << " value: " << value->value<bool>();
        else if (value && value->is<double>())
            logger->debug() << "key: " << key << " value: " << value->value<double>();
        else if (value && value->is<std::string>())
            logger->debug() << "key: " << key << " value: " << value->value<std::string>();
        else
            logger->error() << "Error: unkown type";
    }
    logger->debug() << "----------------------end of config----------------------";
}

// ---- REST addressing and the token

std::string TQConfigManager::restBaseUrl(bool appendAppKey, bool nextHost) {
    TQCoreLog::getInstance()->debug() << "restBaseUrl()";
    const std::shared_ptr<TQDNSManager> dns = getDNSManager();
    if (!dns) return std::string();
    TQDNSManager::Host host;
    // With nextHost set, the DNS manager is asked to move to another REST host, and an error from
    // that gives an empty URL. Otherwise the current host is used, but an empty URL comes back
    // when serving is disabled.
    if (nextHost) {
        if (dns->getNextAvailableHost(TQDNSManager::REST, host)->mErrorCode != TQError::NO_ERROR) return std::string();
    } else {
        dns->getCurrentHost(TQDNSManager::REST, host);
        if (dns->servingConfig().servingType() == TQDNSManager::SERVING_DISABLED) return std::string();
    }
    const std::string address = host.address();
    if (address.empty()) {
        // "http:///org/app" would reach a host named like the organisation.
        TQCoreLog::getInstance()->error() << "restAddress is empty";
        return std::string();
    }
    const std::string scheme = host.scheme().empty() ? "http" : host.scheme();
    std::string url = scheme + "://" + address;
    if (host.port > 0) url += ":" + intToString(host.port);
    if (appendAppKey) {
        // "org#app" -> "/org/app"; each part is one path segment.
        const std::string key = getAppKey();
        const std::string::size_type hash = key.find('#');
        // A key without '#' becomes one segment. Only the first '#' splits the key; the rest, any
        // further '#' included, goes through urlEncode as the second segment.
        if (hash == std::string::npos)
            url += "/" + urlEncode(key);
        else
            url += "/" + urlEncode(key.substr(0, hash)) + "/" + urlEncode(key.substr(hash + 1));
    }
    return url;
}

bool TQConfigManager::readTokenReply(const std::string& body, std::string& token) {
    rapidjson::Document document;
    // An unparsable body, a missing or non-string access token, or a value unfit for a header line
    // gives false and leaves token unchanged.
    if (!parseJson(body, document) || !document.IsObject()) return false;
    const auto member = document.FindMember(KEY_ACCESS_TOKEN.c_str());
    if (member == document.MemberEnd() || !member->value.IsString()) return false;
    const std::string text(member->value.GetString(), member->value.GetStringLength());
    // The token goes into the Authorization line of every later request.
    if (!TQHttpRequest::isHeaderValue(text)) return false;
    token = text;
    return true;
}

namespace {

// The token request's own retry: a refusal of the credentials (400) or an
// unknown user (404) is final; a time-out or an unreachable host moves on to
// the next host; anything else is asked again on the same host. Never a
// new token: this is the request that gets one.
TQRestCall::Retry tokenRetry(int status) {
    // Transport statuses and HTTP codes share one switch. For example, a 503 is asked again on the
    // same host, while a 504 moves on to the next host.
    switch (status) {
    case 400:
    case 404:
        return TQRestCall::Retry::NONE;
    case TQHttpRequest::TIMEOUT:
    case TQHttpRequest::UNREACHABLE:
    case 408:
    case 504:
        return TQRestCall::Retry::NEXT_HOST;
    default:
        return TQRestCall::Retry::SAME_HOST;
    }
}

}  // namespace

int TQConfigManager::fetchTokenForUser(const std::string& user, const std::string& password, std::string& token,
                                       const TQLoginRef& login) {
    const std::shared_ptr<TQDNSManager> dns = getDNSManager();
    // Disabled serving refuses before any request is made; without a DNS manager the request is
    // still tried.
    if (dns && dns->servingConfig().servingType() == TQDNSManager::SERVING_DISABLED)
        return TQError::SERVER_SERVING_DISABLED;
    TQCoreLog::getInstance()->debug() << "fetchTokenForUser()";
    TQRestCall call(*this, "POST", {"token"});
    call.withoutToken()
        .body({{"grant_type", TQAttributeValue(std::string("password"))},
               {"password", TQAttributeValue(password)},
               {"username", TQAttributeValue(user)}})
        .retry(&tokenRetry)
        .timeout(kTokenTimeoutSeconds)
        .belongsTo(login)
        .onFailedAttempt([](const TQRestCall::Reply& failed) {
            // Aborted attempts are not logged; any other failed attempt logs its status, body and
            // error text.
            if (failed.status == TQHttpRequest::ABORTED) return;
            TQCoreLog::getInstance()->error() << "fetchTokenForUser return code : " << failed.status
                                              << "  response : " << failed.body
                                              << " and error desc: " << failed.error;
        });
    const TQRestCall::Reply reply = call.run();
    if (reply.ok()) {
        // A successful reply whose body holds no usable token gives SERVER_UNKNOWN_ERROR, and the
        // record is not touched.
        if (!readTokenReply(reply.body, token)) return TQError::SERVER_UNKNOWN_ERROR;
        std::lock_guard<std::mutex> lock(mutex);
        // Only the record of the user (and login) asked for takes it: a
        // renewal that outlived its login is not the next user's token.
        if (ownsRecord(user, login)) loginInfo.token = token;
        return TQError::NO_ERROR;
    }
    // For example, a final 400 becomes USER_AUTHENTICATION_FAILED, ABORTED becomes USER_NOT_LOGIN,
    // and any HTTP code not listed here becomes SERVER_UNKNOWN_ERROR.
    switch (reply.status) {
    case TQHttpRequest::ABORTED:
        return TQError::USER_NOT_LOGIN;
    case 400:
        return TQError::USER_AUTHENTICATION_FAILED;
    case 404:
        return TQError::USER_NOT_FOUND;
    case TQHttpRequest::TIMEOUT:
    case 408:
    case 504:
        return TQError::SERVER_TIMEOUT;
    case TQHttpRequest::INVALID_URL:  // no REST host
    case TQHttpRequest::REQUEST_FAILED:
    case TQHttpRequest::CONNECT_FAILED:
    case TQHttpRequest::UNREACHABLE:
        return TQError::SERVER_NOT_REACHABLE;
    default:
        return TQError::SERVER_UNKNOWN_ERROR;
    }
}

int TQConfigManager::fetchToken(const std::string& user, const std::string& password, const TQLoginRef& login) {
    TQCoreLog::getInstance()->debug() << "fetchToken()";
    std::string token;
    TQStopwatch stopwatch;
    stopwatch.start();
    const int code = fetchTokenForUser(user, password, token, login);
    stopwatch.stop();
    // The fetch time goes to the collector whether the fetch succeeded or not.
    TQCollector::collectRetrieveTokenTime(stopwatch);
    if (code != TQError::NO_ERROR) {
        TQCoreLog::getInstance()->error() << "fetchToken can't fetch user token: " << code;
        return code;
    }
    // The store write must not outlive the login: the next user's store
    // may be open once it ended.
    const TQLogin::Scope scope(login);
    // A null login has no scope to check, and the fetch goes on.
    if (login && !scope) {
        TQCoreLog::getInstance()->error() << "fetchToken: the login ended meanwhile";
        return TQError::USER_NOT_LOGIN;
    }
    const std::int64_t now = getCurrentTimeMs();
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The record is another login's by now: the token is not its.
        if (!ownsRecord(user, login)) {
            TQCoreLog::getInstance()->error() << "fetchToken: the user changed meanwhile";
            return TQError::USER_NOT_LOGIN;
        }
        loginInfo.token = token;
        tokenTime = now;
    }
    TQCoreLog::getInstance()->debug() << "fetchToken success ";
    // The store write happens outside mutex but still inside the login's scope, and it carries the
    // same time as the record.
    if (const std::shared_ptr<TQDatabase> db = getDatabase()) db->saveToken(user, token, now);
    return code;
}

bool TQConfigManager::loadStoredToken() {
    const std::shared_ptr<TQDatabase> db = getDatabase();
    const std::string user = getLoginUser();
    // The store is read only while tokenTime is -1; any other time means a fetch or an earlier
    // load already set the record.
    if (!db || getTokenTime() != -1) return false;
    std::string token;
    std::int64_t savedTime = 0;
    // An empty stored token counts as no token at all.
    if (!db->loadToken(user, token, savedTime) || token.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex);
    // A fetch that finished meanwhile wins.
    if (tokenTime != -1) return false;
    loginInfo.token = token;
    tokenTime = savedTime;
    return true;
}

namespace {

// Whether a token obtained at `tokenTime` is still used at `now`; written so
// that no time read from the database can overflow the comparison.
bool tokenStillValid(std::int64_t tokenTime, std::int64_t now) {
    // With a validity V, a token obtained at now - V + 1 is still valid, but one obtained at now -
    // V is not.
    return tokenTime > now - TQConfigManager::kTokenValidity;
}

}  // namespace

std::string TQConfigManager::getToken(bool forceRefresh) {
    std::string token;
    // The result code is dropped, so on failure whatever token the record holds is returned.
    getUserToken(token, forceRefresh);
    return getLoginToken();
}

std::shared_ptr<TQError> TQConfigManager::getUserToken(std::string& token, bool forceRefresh) {
    auto result = std::make_shared<TQError>(TQError::NO_ERROR);
    // The token is cleared first. After a failed fetch it holds only what a store load put there.
    token.clear();
    if (!forceRefresh) {
        const bool fromDatabase = loadStoredToken();
        LoginInfo info;
        std::int64_t time;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Record and time are copied together under the lock, so the validity check uses a
            // matching pair.
            info = loginInfo;
            time = tokenTime;
        }
        if (fromDatabase) token = info.token;
        // A cached token with a recent time returns at once with no request. An empty or expired
        // token falls through to a fetch.
        if (!info.token.empty() && tokenStillValid(time, getCurrentTimeMs())) {
            // The token itself never goes to the log.
            TQCoreLog::getInstance()->debug() << "token is valid:  " << (fromDatabase ? "stored" : "cached")
                                              << " time: " << time;
            token = info.token;
            return result;
        }
    }
    LoginInfo info;
    TQLoginRef owner;
    {
        std::lock_guard<std::mutex> lock(mutex);
        info = loginInfo;
        owner = login;
    }
    const int code = fetchToken(info.user, info.password, owner);
    if (code != TQError::NO_ERROR)
        result->setErrorCode(code, "");
    else
        token = getLoginToken();
    return result;
}

// A forced refresh here also goes to the token endpoint. If it fails, the result is "Bearer "
// followed by whatever token the record holds.
std::string TQConfigManager::getBearerToken(bool forceRefresh) { return "Bearer " + getToken(forceRefresh); }

}  // namespace quorlin
