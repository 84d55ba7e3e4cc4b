/*
 * Implementation behind TQChatClient. init points the shared logger at the configured console
 * setting and log path, then builds a TQClientAssembly that owns the database, configuration
 * manager, session manager and the managers. It keeps its own shared pointers to the first three.
 * Login, logout and the manager getters go through the assembly. Connection operations go to the
 * session manager's connection, and changeAppkey, getLoginInfo and the token go through the
 * configuration manager. Most methods dereference the assembly or the kept pointers without
 * checking them, so init must run first.
 */
#include "facade/TQChatClientImpl.h"

#include <utility>
#include <vector>

#include "TQChatroomManagerInterface.h"
#include "TQContactManagerInterface.h"
#include "TQGroupManagerInterface.h"
#include "chat/TQChatManager.h"
#include "facade/TQClientAssembly.h"
#include "client/TQAccountRest.h"
#include "client/TQSessionManager.h"
#include "foundation/TQCollector.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQPathUtil.h"
#include "foundation/TQUtils.h"
#include "platform/Files.h"
#include "social/TQChatroomManager.h"
#include "social/TQContactManager.h"
#include "social/TQGroupManager.h"
#include "store/TQDatabase.h"

namespace quorlin {

namespace {

TQCoreLog& logger() { return *TQCoreLog::getInstance(); }

// Even success comes back as a non-null TQError holding NO_ERROR, so callers can always read
// mErrorCode.
std::shared_ptr<TQError> errorOf(int code) { return std::make_shared<TQError>(code); }

}  // namespace

TQChatClientImpl::TQChatClientImpl() = default;

// The assembly is reset before the members go, so its teardown (ending a login, taking the
// managers down) runs while this object is still whole. The database, configuration and session
// objects survive it through the kept pointers until those members are destroyed.
TQChatClientImpl::~TQChatClientImpl() {
    logger().warn() << "TQChatClientImpl destructor";
    mAssembly.reset();
}

// configs must be non-null; TQChatClient::create checks this before calling. The path helper is
// built here only to get the log path.
void TQChatClientImpl::init(std::shared_ptr<TQChatConfigs> configs) {
    const auto pathUtil =
        std::make_shared<TQPathUtil>(configs->getWorkPath(), configs->getLogPath(), configs->getDownloadPath());
    // Logging is configured before the assembly is built, so whatever its construction logs
    // follows these settings.
    logger().setEnableConsoleLog(configs->getEnableConsoleLog());
    logger().setLogPath(pathUtil->getLogPath());
    logger().debug() << "=============TQChatClientImpl::init()==================";
    mAssembly = std::make_unique<TQClientAssembly>(configs);
    // These are copies of the assembly's pointers, so the objects stay alive as long as this
    // object holds them.
    mDatabase = mAssembly->databasePtr();
    mConfigManager = mAssembly->configPtr();
    mSessionManager = mAssembly->sessionPtr();
}

// ---- Login and logout

std::shared_ptr<TQError> TQChatClientImpl::login(const std::string& user, const std::string& password) {
    // login and autoLogin differ only in this flag. With it set, the assembly calls the session's
    // autoLogin and skips the login-time collection and the presence.
    return mAssembly->login(user, password, false);
}

std::shared_ptr<TQError> TQChatClientImpl::autoLogin(const std::string& user, const std::string& password) {
    return mAssembly->login(user, password, true);
}

void TQChatClientImpl::logout() { mAssembly->logout(); }

std::shared_ptr<TQError> TQChatClientImpl::changeAppkey(const std::string& appKey) {
    // Any state other than NOT_LOGGED_IN refuses, and that includes a login still under way.
    // Without a session manager the check is skipped and the next check decides.
    if (mSessionManager && mSessionManager->loginState() != TQSessionManager::NOT_LOGGED_IN)
        return errorOf(TQError::USER_ALREADY_LOGIN);
    const std::shared_ptr<TQChatConfigs> configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
    if (!configs || !mDatabase) return errorOf(TQError::GENERAL_ERROR);
    // The order matters. The key is stored first, then onInit re-initialises the configuration
    // manager from it, and only then is the database handed the configuration manager's path
    // helper as it stands after onInit.
    configs->setAppKey(appKey);
    mConfigManager->onInit();
    mDatabase->setPathUtil(mConfigManager->getPathUtil());
    // Success is an object carrying NO_ERROR, not a null pointer.
    return errorOf(TQError::NO_ERROR);
}

const TQLoginInfo& TQChatClientImpl::getLoginInfo() {
    // The configuration manager's record is read before the lock, so the lock covers only the
    // comparison and the copy into mLoginInfo.
    const TQConfigManager::LoginInfo now = mConfigManager->getLoginInfo();
    std::lock_guard<std::mutex> lock(mLoginInfoMutex);
    // Written only when it changed, so readers of an unchanged record are
    // never raced.
    if (now.user != mLoginInfo.user) mLoginInfo.user = now.user;
    if (now.password != mLoginInfo.password) mLoginInfo.password = now.password;
    if (now.token != mLoginInfo.token) mLoginInfo.token = now.token;
    // The reference points at the member itself. A holder sees what later calls write into it, and
    // reads through it are not covered by the lock.
    return mLoginInfo;
}

// ---- Forwarded operations

void TQChatClientImpl::addConnectionListener(TQConnectionListener* listener) {
    // Listeners join the same connection list the assembly registers its chat, group and chat-room
    // managers on.
    mSessionManager->connection().addConnectionListener(listener);
}

void TQChatClientImpl::removeConnectionListener(TQConnectionListener* listener) {
    mSessionManager->connection().removeConnectionListener(listener);
}

std::shared_ptr<TQError> TQChatClientImpl::createAccount(const std::string& user, const std::string& password) {
    // Account creation goes through the configuration manager alone and checks no login state
    // here.
    return quorlin::createAccount(*mConfigManager, user, password);
}

std::shared_ptr<TQChatConfigs> TQChatClientImpl::getChatConfigs() { return mConfigManager->getChatConfigs(); }

void TQChatClientImpl::onNetworkChanged(int networkType) {
    mSessionManager->connection().onNetworkChanged(networkType);
}

void TQChatClientImpl::addLogCallback(TQLogCallbackInterface* callback) { logger().addLogCallback(callback); }

void TQChatClientImpl::removeLogCallback(TQLogCallbackInterface* callback) { logger().removeLogCallback(callback); }

TQChatManagerInterface& TQChatClientImpl::getChatManager() { return mAssembly->chat(); }
TQContactManagerInterface& TQChatClientImpl::getContactManager() { return mAssembly->contacts(); }
TQGroupManagerInterface& TQChatClientImpl::getGroupManager() { return mAssembly->groups(); }
TQChatroomManagerInterface& TQChatClientImpl::getChatroomManager() { return mAssembly->chatrooms(); }

bool TQChatClientImpl::isConnected() { return mSessionManager->connection().isConnected(); }
bool TQChatClientImpl::isLoggedIn() { return mSessionManager->isLoggedIn(); }
void TQChatClientImpl::reconnect() { mSessionManager->connection().reconnect(); }
void TQChatClientImpl::disconnect() { mSessionManager->connection().disconnect(); }
void TQChatClientImpl::forceDisconnect() { mSessionManager->connection().forceDisconnect(false); }
void TQChatClientImpl::sendPing() { mSessionManager->connection().sendPing(); }
bool TQChatClientImpl::sendPing(bool wait, long timeoutMs) {
    return mSessionManager->connection().sendPing(wait, timeoutMs);
}

std::shared_ptr<TQError> TQChatClientImpl::getUserToken(std::string& token, bool forceRefresh) {
    // The session manager decides the login state. When logged in, the configuration manager's
    // result, error or not, is returned as it is.
    if (!mSessionManager->isLoggedIn()) return errorOf(TQError::USER_NOT_LOGIN);
    return mConfigManager->getUserToken(token, forceRefresh);
}

}  // namespace quorlin
