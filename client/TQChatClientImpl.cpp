/*
 * Owns and wires the client's parts: the database, the config manager, the session manager and
 * four feature managers, built in init and torn down in the destructor in the reverse order. Login
 * normalises the name, refuses a second user, opens that user's database and lets the session
 * manager log in, then runs each manager's onLogin hook. Logout, and a later login after a
 * server-ended session, run the logout hooks and close the database. mUserStateHeld records
 * whether those hooks still owe a logout. Most other public methods forward to the session
 * manager, the config manager or the logger.
 */
#include "client/TQChatClientImpl.h"

#include <utility>
#include <vector>

#include "TQChatroomManagerInterface.h"
#include "TQContactManagerInterface.h"
#include "TQGroupManagerInterface.h"
#include "chat/TQChatManager.h"
#include "client/TQManagerBase.h"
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

std::shared_ptr<TQError> errorOf(int code) { return std::make_shared<TQError>(code); }

}  // namespace

// The managers the client owns, made in this order and destroyed in the
// reverse one.
struct TQChatClientImpl::Managers {
    std::unique_ptr<TQChatManager> chat;
    std::unique_ptr<TQGroupManager> group;
    std::unique_ptr<TQChatroomManager> chatroom;
    std::unique_ptr<TQContactManager> contact;

    // The managers' hooks in their order: chat, group, chat room, contact.
    std::vector<TQManagerBase*> hooks() const {
        // Managers not yet made are left out, so a hook loop run before init, or part-way through
        // it, reaches only the managers that exist.
        std::vector<TQManagerBase*> all;
        if (chat) all.push_back(chat.get());
        if (group) all.push_back(group.get());
        if (chatroom) all.push_back(chatroom.get());
        if (contact) all.push_back(contact.get());
        return all;
    }
};

TQChatClientImpl::TQChatClientImpl() : mManagers(std::make_unique<Managers>()) {}

TQChatClientImpl::~TQChatClientImpl() {
    logger().warn() << "TQChatClientImpl destructor";
    // A user still logged in is logged out first, while every manager and listener is still in
    // place.
    if (mSessionManager && mSessionManager->loginState() != TQSessionManager::NOT_LOGGED_IN)
        mSessionManager->logout();
    // The database drops its link to the config manager before the config manager is released
    // further down.
    if (mDatabase) mDatabase->setConfigManager(nullptr);
    if (mSessionManager) {
        // Pending tasks are cleared and the managers are removed as connection listeners before
        // any manager is destroyed, so the session manager calls none of them once they are gone.
        mSessionManager->clearTasks();
        if (mManagers->chatroom) mSessionManager->removeConnectionListener(mManagers->chatroom.get());
        if (mManagers->group) mSessionManager->removeConnectionListener(mManagers->group.get());
        if (mManagers->chat) mSessionManager->removeConnectionListener(mManagers->chat.get());
    }
    // The callback holds a raw pointer to the chat manager. Clearing it leaves the chat room
    // manager no path into the chat manager during teardown.
    if (mManagers->chatroom) mManagers->chatroom->setJoinedChatroomsCallback(nullptr);
    if (mManagers->group && mManagers->chat) {
        mManagers->group->removeListener(mManagers->chat.get());
        // The chat manager outlives the group manager: it must not reach it.
        mManagers->chat->setGroupManager(nullptr);
    }
    // This is the reverse of construction. The group, chat room and contact managers were made
    // with a raw pointer to the chat manager, so it goes last among them; the session and config
    // managers go after every manager.
    mManagers->contact.reset();
    mManagers->chatroom.reset();
    mManagers->group.reset();
    mManagers->chat.reset();
    mSessionManager.reset();
    mConfigManager.reset();
}

void TQChatClientImpl::init(std::shared_ptr<TQChatConfigs> configs) {
    const auto pathUtil =
        std::make_shared<TQPathUtil>(configs->getWorkPath(), configs->getLogPath(), configs->getDownloadPath());
    logger().setEnableConsoleLog(configs->getEnableConsoleLog());
    logger().setLogPath(pathUtil->getLogPath());
    logger().debug() << "=============TQChatClientImpl::init()==================";

    // Order matters here: the config manager needs the database and the paths, the database then
    // gets its config manager, and every manager is made from these shared pieces.
    mDatabase = std::make_shared<TQDatabase>(pathUtil);
    mConfigManager = std::make_shared<TQConfigManager>(mDatabase, pathUtil);
    mConfigManager->init(configs);
    mDatabase->setConfigManager(mConfigManager);

    mSessionManager = std::make_shared<TQSessionManager>(mConfigManager);

    mManagers->chat = std::make_unique<TQChatManager>(mConfigManager, mSessionManager, mDatabase);
    // The chat, group and chat room managers register as connection listeners in the order they
    // are made.
    mSessionManager->addConnectionListener(mManagers->chat.get());

    mManagers->group =
        std::make_unique<TQGroupManager>(mConfigManager, mSessionManager, mDatabase, mManagers->chat.get());
    mSessionManager->addConnectionListener(mManagers->group.get());
    // The group and chat managers point at each other: group events reach the chat manager as a
    // listener, and the chat manager calls into the group manager.
    mManagers->group->addListener(mManagers->chat.get());
    mManagers->chat->setGroupManager(mManagers->group.get());

    mManagers->chatroom =
        std::make_unique<TQChatroomManager>(mConfigManager, mSessionManager, mDatabase, mManagers->chat.get());
    // The chat manager checks received room items against the joined rooms.
    TQChatManager* chat = mManagers->chat.get();
    mManagers->chatroom->setJoinedChatroomsCallback(
        [chat](const std::vector<std::shared_ptr<TQChatroom>>& rooms) { chat->onUpdateMyChatroomList(rooms); });
    mSessionManager->addConnectionListener(mManagers->chatroom.get());
    // No connection listener: it hears the protocol client directly.
    mManagers->contact =
        std::make_unique<TQContactManager>(mConfigManager, mDatabase, mManagers->chat.get(), mSessionManager);
}

// ---- Login and logout

std::shared_ptr<TQError> TQChatClientImpl::login(const std::string& user, const std::string& password) {
    return loginAs(user, password, false);
}

std::shared_ptr<TQError> TQChatClientImpl::autoLogin(const std::string& user, const std::string& password) {
    return loginAs(user, password, true);
}

std::shared_ptr<TQError> TQChatClientImpl::loginAs(const std::string& user, const std::string& password,
                                                   bool isAutoLogin) {
    // A recursive mutex serialises login and logout; runLogoutHooks is entered while it is held.
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const std::string name = trimString(toLowerCase(user));
    // Logging in again as the current user succeeds without any work, and another user gets
    // USER_ALREADY_LOGIN. If no user is recorded, the login goes ahead whatever the state.
    if (mSessionManager->loginState() != TQSessionManager::NOT_LOGGED_IN) {
        const std::string loginUser = mConfigManager->getLoginUser();
        if (!loginUser.empty())
            return errorOf(name == loginUser ? TQError::NO_ERROR : TQError::USER_ALREADY_LOGIN);
    }
    // The name becomes the database's file name: it is checked before
    // anything is opened.
    if (!isValidUserName(name) || !platform::isSafePathComponent(name)) return errorOf(TQError::INVALID_USER_NAME);
    // The server ended the last session: its user's state goes first.
    if (mUserStateHeld) runLogoutHooks();

    TQStopwatch stopwatch;
    stopwatch.start();
    // The config and session managers are told first, then the database opens, and only then does
    // the session log in.
    mConfigManager->onLogin();
    mSessionManager->onLogin();
    mDatabase->open(name);
    std::shared_ptr<TQError> result =
        isAutoLogin ? mSessionManager->autoLogin(name, password) : mSessionManager->login(name, password);
    // A null result counts as GENERAL_ERROR. Any failure closes the database just opened, and no
    // manager hook runs.
    if (!result) result = errorOf(TQError::GENERAL_ERROR);
    if (result->mErrorCode != TQError::NO_ERROR) {
        mDatabase->close();
        return result;
    }
    // The flag is set before the manager hooks, so from here on a logout, or the next login, runs
    // the logout hooks.
    mUserStateHeld = true;
    for (TQManagerBase* manager : mManagers->hooks()) manager->onLogin();
    // Only an interactive login reports its duration. The elapsed time is also handed to
    // setPresence as an int.
    if (!isAutoLogin) {
        stopwatch.stop();
        TQCollector::collectChatLoginTime(stopwatch);
        mSessionManager->setPresence(static_cast<int>(stopwatch.timeSpent()));
    }
    return result;
}

void TQChatClientImpl::logout() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // The manager hooks run after the session manager's logout has returned.
    mSessionManager->logout();
    runLogoutHooks();
}

void TQChatClientImpl::runLogoutHooks() {
    // The config manager goes first, which saves its settings. The session manager and then the
    // managers follow in hook order, and the database closes last.
    mConfigManager->onLogout();
    mSessionManager->onLogout();
    for (TQManagerBase* manager : mManagers->hooks()) manager->onLogout();
    mDatabase->close();
    mUserStateHeld = false;
}

std::shared_ptr<TQError> TQChatClientImpl::changeAppkey(const std::string& appKey) {
    // The app key can change only while logged out. onInit rebuilds the path utility from the
    // configs, and the new one is handed to the database.
    if (mSessionManager && mSessionManager->loginState() != TQSessionManager::NOT_LOGGED_IN)
        return errorOf(TQError::USER_ALREADY_LOGIN);
    const std::shared_ptr<TQChatConfigs> configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
    if (!configs || !mDatabase) return errorOf(TQError::GENERAL_ERROR);
    configs->setAppKey(appKey);
    mConfigManager->onInit();
    mDatabase->setPathUtil(mConfigManager->getPathUtil());
    return errorOf(TQError::NO_ERROR);
}

const TQLoginInfo& TQChatClientImpl::getLoginInfo() {
    // The config manager's record is read before mLoginInfoMutex is taken, so the two locks are
    // never held together here.
    const TQConfigManager::LoginInfo now = mConfigManager->getLoginInfo();
    std::lock_guard<std::mutex> lock(mLoginInfoMutex);
    // Written only when it changed, so readers of an unchanged record are
    // never raced.
    if (now.user != mLoginInfo.user) mLoginInfo.user = now.user;
    if (now.password != mLoginInfo.password) mLoginInfo.password = now.password;
    if (now.token != mLoginInfo.token) mLoginInfo.token = now.token;
    return mLoginInfo;
}

// ---- Forwarded operations

void TQChatClientImpl::addConnectionListener(TQConnectionListener* listener) {
    mSessionManager->addConnectionListener(listener);
}

void TQChatClientImpl::removeConnectionListener(TQConnectionListener* listener) {
    mSessionManager->removeConnectionListener(listener);
}

std::shared_ptr<TQError> TQChatClientImpl::createAccount(const std::string& user, const std::string& password) {
    return mSessionManager->createAccount(user, password);
}

std::shared_ptr<TQChatConfigs> TQChatClientImpl::getChatConfigs() { return mConfigManager->getChatConfigs(); }

void TQChatClientImpl::onNetworkChanged(int networkType) { mSessionManager->onNetworkChanged(networkType); }

void TQChatClientImpl::addLogCallback(TQLogCallbackInterface* callback) { logger().addLogCallback(callback); }

void TQChatClientImpl::removeLogCallback(TQLogCallbackInterface* callback) { logger().removeLogCallback(callback); }

TQChatManagerInterface& TQChatClientImpl::getChatManager() { return *mManagers->chat; }
TQContactManagerInterface& TQChatClientImpl::getContactManager() { return *mManagers->contact; }
TQGroupManagerInterface& TQChatClientImpl::getGroupManager() { return *mManagers->group; }
TQChatroomManagerInterface& TQChatClientImpl::getChatroomManager() { return *mManagers->chatroom; }

bool TQChatClientImpl::isConnected() { return mSessionManager->isConnected(); }
bool TQChatClientImpl::isLoggedIn() { return mSessionManager->isLoggedIn(); }
void TQChatClientImpl::reconnect() { mSessionManager->reconnect(); }
void TQChatClientImpl::disconnect() { mSessionManager->disconnect(); }
void TQChatClientImpl::forceDisconnect() { mSessionManager->forceDisconnect(false); }
void TQChatClientImpl::sendPing() { mSessionManager->sendPing(); }
bool TQChatClientImpl::sendPing(bool wait, long timeoutMs) { return mSessionManager->sendPing(wait, timeoutMs); }

std::shared_ptr<TQError> TQChatClientImpl::getUserToken(std::string& token, bool forceRefresh) {
    // When not logged in, the result is USER_NOT_LOGIN and the caller's token string is left as it
    // was passed.
    if (!mSessionManager->isLoggedIn()) return errorOf(TQError::USER_NOT_LOGIN);
    return mConfigManager->getUserToken(token, forceRefresh);
}

}  // namespace quorlin
