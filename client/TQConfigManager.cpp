#include "client/TQConfigManager.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <fstream>
#include <iterator>
#include <utility>

#include "foundation/TQConstants.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQJson.h"
#include "foundation/TQPathUtil.h"
#include "foundation/TQUtils.h"
#include "platform/Files.h"

namespace quorlin {

namespace {

// "config.json" in a folder; an empty folder is the current one, as for the
// path utility, never the file-system root.
std::string configFilePath(const std::string& folder) {
    return (folder.empty() ? std::string(".") : folder) + "/" + CONFIG_FILE_NAME;
}

// False when the file cannot be opened.
bool readWholeFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Writes a temporary file beside the target and renames it over the target,
// so readers see the old content or the new one, never a truncated file.
bool replaceFile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out || !platform::renamePath(temporary, path)) {
        removePath(temporary);
        return false;
    }
    return true;
}

bool isJsonWritable(const TQAttributeValue& value) {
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
    if (!readWholeFile(configFilePath(getWorkPath()), text)) {
        text.clear();
        // First start: the copy shipped with the application becomes the
        // work copy. A failed write only means the next start copies again.
        if (readWholeFile(configFilePath(getResourcePath()), text))
            replaceFile(configFilePath(getWorkPath()), text);
        else
            text.clear();
    }
    if (text.empty())
        TQCoreLog::getInstance()->warn() << "No config file, do nothing";
    else
        loadConfigs(text);
    // The server-list manager is created here once it exists.
}

void TQConfigManager::loadConfigs(const std::string& text) {
    rapidjson::Document document;
    if (!parseJson(text, document) || !document.IsObject()) return;
    for (auto member = document.MemberBegin(); member != document.MemberEnd(); ++member) {
        const std::string key(member->name.GetString(), member->name.GetStringLength());
        const rapidjson::Value& value = member->value;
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
    return configs && configs->getIsSandboxMode();
}

std::string TQConfigManager::getSdkVersion() const {
    const auto configs = getChatConfigs();
    const std::string version = configs ? configs->getSdkVersion() : std::string();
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

void TQConfigManager::setLoginInfo(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> lock(mutex);
    loginInfo.user = user;
    loginInfo.password = password;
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

void TQConfigManager::setLoginToken(const std::string& token, std::int64_t time) {
    std::lock_guard<std::mutex> lock(mutex);
    loginInfo.token = token;
    tokenTime = time;
}

void TQConfigManager::clearLoginInfo() {
    std::lock_guard<std::mutex> lock(mutex);
    loginInfo.user.clear();
    loginInfo.password.clear();
    loginInfo.token.clear();
    tokenTime = 0;
}

template <class T>
void TQConfigManager::putConfig(const std::string& key, const T& value) {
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
    putConfig(key, std::string(value ? value : ""));
}

std::shared_ptr<TQAttributeValue> TQConfigManager::findConfig(const std::string& key) const {
    auto found = configs.find(key);
    return found == configs.end() ? nullptr : found->second;
}

// Reads under the map's lock: setConfig changes entries in place.
template <class T>
bool TQConfigManager::readConfig(const std::string& key, T& value) const {
    std::lock_guard<std::recursive_mutex> lock(configs.getMutex());
    const std::shared_ptr<TQAttributeValue> entry = findConfig(key);
    if (!entry) return false;
    value = entry->value<T>();
    return true;
}

bool TQConfigManager::getConfig(const std::string& key, bool& value) const { return readConfig(key, value); }
bool TQConfigManager::getConfig(const std::string& key, int& value) const { return readConfig(key, value); }
bool TQConfigManager::getConfig(const std::string& key, std::int64_t& value) const { return readConfig(key, value); }
bool TQConfigManager::getConfig(const std::string& key, double& value) const { return readConfig(key, value); }
bool TQConfigManager::getConfig(const std::string& key, std::string& value) const { return readConfig(key, value); }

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
    if (getChatConfigs()) replaceFile(configFilePath(getWorkPath()), text);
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

}  // namespace quorlin
