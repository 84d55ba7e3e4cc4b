/*
 * Exported client that forwards every call to a TQChatClientImpl made in its constructor and
 * deleted in its destructor. create refuses a null configuration and otherwise runs init on the
 * new object before handing it out, so callers never get one without components, and the caller
 * owns the pointer it gets. Most methods pass straight through. The user-information calls turn
 * the impl's integer code into the caller's TQError, with an empty description.
 */
#include "TQChatClient.h"

#include "facade/TQChatClientImpl.h"
#include "foundation/TQCoreLog.h"

namespace quorlin {

TQChatClient* TQChatClient::create(std::shared_ptr<TQChatConfigs> configs) {
    // A null configuration gives nullptr and allocates nothing, because the impl's init reads the
    // configuration without checking it.
    if (!configs) return nullptr;
    auto* client = new TQChatClient();
    client->init(std::move(configs));
    return client;
}

// mImpl is a raw pointer this object owns, and it lives exactly as long as this object.
TQChatClient::TQChatClient() : mImpl(new TQChatClientImpl()) {}

// Deleting the impl runs its teardown on the caller's thread: it resets the client assembly first,
// which ends any login and takes the managers down.
TQChatClient::~TQChatClient() { delete mImpl; }

void TQChatClient::init(std::shared_ptr<TQChatConfigs> configs) { mImpl->init(std::move(configs)); }

std::shared_ptr<TQError> TQChatClient::login(const std::string& user, const std::string& password) {
    return mImpl->login(user, password);
}

std::shared_ptr<TQError> TQChatClient::autoLogin(const std::string& user, const std::string& password) {
    return mImpl->autoLogin(user, password);
}

void TQChatClient::logout() { mImpl->logout(); }

const TQLoginInfo& TQChatClient::getLoginInfo() { return mImpl->getLoginInfo(); }

std::shared_ptr<TQError> TQChatClient::changeAppkey(const std::string& appKey) { return mImpl->changeAppkey(appKey); }

void TQChatClient::addConnectionListener(TQConnectionListener* listener) { mImpl->addConnectionListener(listener); }

void TQChatClient::removeConnectionListener(TQConnectionListener* listener) {
    mImpl->removeConnectionListener(listener);
}

void TQChatClient::addLogCallback(TQLogCallbackInterface* callback) { mImpl->addLogCallback(callback); }

void TQChatClient::removeLogCallback(TQLogCallbackInterface* callback) { mImpl->removeLogCallback(callback); }

std::shared_ptr<TQError> TQChatClient::createAccount(const std::string& user, const std::string& password) {
    return mImpl->createAccount(user, password);
}

std::shared_ptr<TQChatConfigs> TQChatClient::getChatConfigs() { return mImpl->getChatConfigs(); }

TQChatManagerInterface& TQChatClient::getChatManager() { return mImpl->getChatManager(); }
TQContactManagerInterface& TQChatClient::getContactManager() { return mImpl->getContactManager(); }
TQGroupManagerInterface& TQChatClient::getGroupManager() { return mImpl->getGroupManager(); }
TQChatroomManagerInterface& TQChatClient::getChatroomManager() { return mImpl->getChatroomManager(); }
std::shared_ptr<TQDatabase> TQChatClient::getDatabase() { return mImpl->getDatabase(); }
std::shared_ptr<TQConfigManager> TQChatClient::getConfigManager() { return mImpl->getConfigManager(); }

void TQChatClient::onNetworkChanged(TQNetworkType type) { mImpl->onNetworkChanged(type); }

std::string TQChatClient::getUserInformation(TQError& error) {
    std::string response;
    // The response holds whatever the impl left in it, even on failure. When nobody is logged in,
    // the code is USER_NOT_LOGIN and the response stays empty, because the impl returns before
    // touching it.
    error.setErrorCode(mImpl->getUserInformation(response), "");
    return response;
}

std::string TQChatClient::updateUserInformation(TQError& error, const std::map<std::string, TQAttributeValue>& info) {
    std::string response;
    // An empty map gives NO_ERROR with an empty response and no request. The impl would answer the
    // same way, and checking here also saves the copy below.
    if (info.empty()) {
        error.setErrorCode(TQError::NO_ERROR, "");
        return response;
    }
    // The impl takes a TQMap, so the std::map is copied into one first.
    const TQMap<std::string, TQAttributeValue> copy(info);
    error.setErrorCode(mImpl->updateUserInformation(copy, response), "");
    return response;
}

void TQChatClient::bindUserDeviceToken(const std::string& deviceToken, const std::string& notifierName,
                                       TQError& error) {
    mImpl->bindUserDeviceToken(deviceToken, notifierName, error);
}

void TQChatClient::updateDeviceInformation(const std::string& osVersion, const std::string& model,
                                           const std::string& sdkVersion, const std::string& deviceUuid,
                                           const std::string& token, TQError& error) {
    mImpl->updateDeviceInformation(osVersion, model, sdkVersion, deviceUuid, token, error);
}

bool TQChatClient::isConnected() { return mImpl->isConnected(); }
bool TQChatClient::isLoggedIn() { return mImpl->isLoggedIn(); }
void TQChatClient::reconnect() { mImpl->reconnect(); }
void TQChatClient::disconnect() { mImpl->disconnect(); }
void TQChatClient::forceDisconnect() { mImpl->forceDisconnect(); }
void TQChatClient::sendPing() { mImpl->sendPing(); }
bool TQChatClient::sendPing(bool wait, long timeoutMs) { return mImpl->sendPing(wait, timeoutMs); }

std::shared_ptr<TQError> TQChatClient::getUserToken(std::string& token, bool forceRefresh) {
    return mImpl->getUserToken(token, forceRefresh);
}

}  // namespace quorlin
