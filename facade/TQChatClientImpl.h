#ifndef QUORLIN_CLIENT_TQCHATCLIENTIMPL_H
#define QUORLIN_CLIENT_TQCHATCLIENTIMPL_H

#include <memory>
#include <mutex>
#include <string>

#include "TQAttributeValue.h"
#include "TQChatConfigs.h"
#include "TQConnectionListener.h"
#include "TQError.h"
#include "TQLogCallbackInterface.h"
#include "TQLoginInfo.h"
#include "client/TQConfigManager.h"
#include "tqstl"

namespace quorlin {

class TQChatManager;
class TQChatManagerInterface;
class TQClientAssembly;
class TQChatroomManagerInterface;
class TQContactManagerInterface;
class TQDatabase;
class TQGroupManagerInterface;
class TQSessionManager;

// What stands behind the exported TQChatClient: init builds every component
// from the application's configuration through the client assembly
// (TQClientAssembly), which owns them, logs users in and out and takes them
// down in its fixed order. This class carries the user-level operations:
// login and auto-login, logout, the change of the application key and the
// REST calls about the user and the device.
//
// Locks: login, autoLogin and logout follow the assembly's rules (a logout
// ends a login under way at once; a call from a listener never waits for
// another thread's logout). changeAppkey and the REST calls take no lock of
// this class; the REST calls block the caller up to 40 s per attempt.
class TQChatClientImpl {
public:
    TQChatClientImpl();
    // Logs out when somebody is logged in (without saving "config.json"),
    // then takes the managers down: contact, chat-room, group, chat manager.
    virtual ~TQChatClientImpl();
    TQChatClientImpl(const TQChatClientImpl&) = delete;
    TQChatClientImpl& operator=(const TQChatClientImpl&) = delete;

    // Builds the components in their order; called once.
    void init(std::shared_ptr<TQChatConfigs> configs);

    // The name is lower-cased and trimmed. NO_ERROR, or INVALID_USER_NAME
    // for a name that is not a valid user name and a single path component
    // (checked before the database is opened), USER_ALREADY_LOGIN while
    // another user is logged in, else the session's code. The same user
    // again gives NO_ERROR without anything sent.
    virtual std::shared_ptr<TQError> login(const std::string& user, const std::string& password);
    // As login with the stored credentials: no token request, no presence.
    virtual std::shared_ptr<TQError> autoLogin(const std::string& user, const std::string& password);
    virtual void logout();
    virtual void addConnectionListener(TQConnectionListener* listener);
    virtual void removeConnectionListener(TQConnectionListener* listener);
    virtual std::shared_ptr<TQError> createAccount(const std::string& user, const std::string& password);
    virtual std::shared_ptr<TQChatConfigs> getChatConfigs();
    virtual void onNetworkChanged(int networkType);

    // The login record (name, password and token) as it is now. The
    // reference stays valid while this lives; its contents change only at a
    // later call made after a login, logout or token renewal.
    const TQLoginInfo& getLoginInfo();
    // USER_ALREADY_LOGIN while a user is logged in or logging in;
    // GENERAL_ERROR without the components.
    std::shared_ptr<TQError> changeAppkey(const std::string& appKey);
    void addLogCallback(TQLogCallbackInterface* callback);
    void removeLogCallback(TQLogCallbackInterface* callback);

    TQChatManagerInterface& getChatManager();
    TQContactManagerInterface& getContactManager();
    TQGroupManagerInterface& getGroupManager();
    TQChatroomManagerInterface& getChatroomManager();
    std::shared_ptr<TQDatabase> getDatabase() { return mDatabase; }
    std::shared_ptr<TQConfigManager> getConfigManager() { return mConfigManager; }
    std::shared_ptr<TQSessionManager> getSessionManager() { return mSessionManager; }

    bool isConnected();
    bool isLoggedIn();
    void reconnect();
    void disconnect();
    // Closes the connection at once, on the caller's thread.
    void forceDisconnect();
    void sendPing();
    bool sendPing(bool wait, long timeoutMs);

    // GET <rest>/users/<user>: NO_ERROR with the server's answer,
    // USER_NOT_LOGIN, USER_AUTHENTICATION_FAILED when refused twice (one
    // forced token renewal between), USER_NOT_FOUND, SERVER_NOT_REACHABLE
    // when unreachable or on a gateway time-out, else
    // PUSH_CONFIG_UPDATE_FAILED.
    int getUserInformation(std::string& response);
    // PUT of the map to the same address, with the same codes; an empty map
    // gives NO_ERROR and sends nothing.
    int updateUserInformation(const TQMap<std::string, TQAttributeValue>& info, std::string& response);
    // Stores the device token and notifier name in the user's record;
    // PUSH_CONFIG_UPDATE_FAILED when the answer does not hold "entities"
    // (and, with a token, a first entity with "device_token").
    void bindUserDeviceToken(const std::string& deviceToken, const std::string& notifierName, TQError& error);
    // Whether the answer to a binding is one bindUserDeviceToken accepts: a
    // JSON object with an "entities" array and, withToken, a first entity
    // naming a "device_token" text.
    static bool readDeviceTokenReply(const std::string& answer, bool withToken);
    // POST <rest>/devices of the non-empty values (the token also as the
    // name); nothing sent without any. A refusal counts as success only when
    // the answer says the device is known; an answer that is no JSON fails.
    void updateDeviceInformation(const std::string& osVersion, const std::string& model,
                                 const std::string& sdkVersion, const std::string& deviceUuid,
                                 const std::string& token, TQError& error);
    // USER_NOT_LOGIN unless logged in; else the configuration manager's
    // token.
    std::shared_ptr<TQError> getUserToken(std::string& token, bool forceRefresh);

private:
    // One REST exchange with the user's record: GET or PUT with the
    // retries of the table of codes.
    int userRecordRequest(const std::string& method, const TQMap<std::string, TQAttributeValue>& params,
                          std::string& response);

    std::unique_ptr<TQClientAssembly> mAssembly;
    // The assembly's, for the calls of this class.
    std::shared_ptr<TQSessionManager> mSessionManager;
    std::shared_ptr<TQDatabase> mDatabase;
    std::shared_ptr<TQConfigManager> mConfigManager;
    // What getLoginInfo hands out.
    std::mutex mLoginInfoMutex;
    TQConfigManager::LoginInfo mLoginInfo;
};

}  // namespace quorlin

#endif
