#ifndef QUORLIN_TQCHATCLIENT_H
#define QUORLIN_TQCHATCLIENT_H

#include <map>
#include <memory>
#include <string>

#include "QuorlinExport.h"
#include "TQAttributeValue.h"
#include "TQChatConfigs.h"
#include "TQChatManagerInterface.h"
#include "TQChatroomManagerInterface.h"
#include "TQConnectionListener.h"
#include "TQContactManagerInterface.h"
#include "TQError.h"
#include "TQGroupManagerInterface.h"
#include "TQLogCallbackInterface.h"
#include "TQLoginInfo.h"
#include "TQNetworkListener.h"

namespace quorlin {

class TQChatClientImpl;
class TQConfigManager;
class TQDatabase;

// The application's client: made by create from a configuration, deleted by
// the application. It builds every part of the library, logs a user in and
// out, and hands out the chat, contact, group and chat-room managers.
//
//     auto configs = std::make_shared<TQChatConfigs>(resources, work, "org#app", deviceId);
//     TQChatClient* client = TQChatClient::create(configs);
//     std::shared_ptr<TQError> error = client->login("alice", password);
//     client->getChatManager().addListener(&listener);
//     ...
//     client->logout();
//     delete client;
//
// Operations run on the caller's thread and block as long as the work they
// stand for: a login up to 50 s, each REST attempt up to 40 s. Listener
// calls arrive on the library's callback thread.
class QUORLIN_API TQChatClient : public TQNetworkListener {
public:
    // A new client for the configuration (kept and read from then on), or
    // null without one.
    static TQChatClient* create(std::shared_ptr<TQChatConfigs> configs);
    // Logs out when a user is logged in and takes every part down.
    ~TQChatClient() override;
    TQChatClient(const TQChatClient&) = delete;
    TQChatClient& operator=(const TQChatClient&) = delete;

    // The name is lower-cased and trimmed. NO_ERROR once logged in (also for
    // the user already logged in); INVALID_USER_NAME for a name that cannot
    // be a user's, INVALID_PASSWORD without a password, USER_ALREADY_LOGIN
    // while another user is logged in, USER_AUTHENTICATION_FAILED when the
    // service refuses the credentials, SERVER_NOT_REACHABLE or
    // SERVER_TIMEOUT when it cannot be reached.
    std::shared_ptr<TQError> login(const std::string& user, const std::string& password);
    // Logs in with credentials kept from an earlier login, without asking
    // the service for a token; the connection follows in the background.
    std::shared_ptr<TQError> autoLogin(const std::string& user, const std::string& password);
    // Ends the session, saves the settings and closes the user's database.
    void logout();
    // The logged-in user's name, password and token: the record holds the
    // password in the clear. The reference stays valid while the client
    // lives; its contents follow the session at the next call.
    const TQLoginInfo& getLoginInfo();
    // USER_ALREADY_LOGIN while a user is logged in.
    std::shared_ptr<TQError> changeAppkey(const std::string& appKey);

    // Listeners are not owned; remove one before deleting it.
    void addConnectionListener(TQConnectionListener* listener);
    void removeConnectionListener(TQConnectionListener* listener);
    void addLogCallback(TQLogCallbackInterface* callback);
    void removeLogCallback(TQLogCallbackInterface* callback);

    std::shared_ptr<TQError> createAccount(const std::string& user, const std::string& password);
    std::shared_ptr<TQChatConfigs> getChatConfigs();

    TQChatManagerInterface& getChatManager();
    TQContactManagerInterface& getContactManager();
    TQGroupManagerInterface& getGroupManager();
    TQChatroomManagerInterface& getChatroomManager();
    // The library's own objects, opaque to the application.
    std::shared_ptr<TQDatabase> getDatabase();
    std::shared_ptr<TQConfigManager> getConfigManager();

    // 0: the network went away; above 0: a network is there again.
    void onNetworkChanged(TQNetworkType type) override;

    // The user's record as the service keeps it (JSON text). error:
    // NO_ERROR, USER_NOT_LOGIN, USER_AUTHENTICATION_FAILED when refused,
    // USER_NOT_FOUND, SERVER_NOT_REACHABLE when unreachable, or
    // PUSH_CONFIG_UPDATE_FAILED for any other failure.
    std::string getUserInformation(TQError& error);
    // Updates the named fields of the user's record; with the same codes.
    // Nothing is sent for an empty map.
    std::string updateUserInformation(TQError& error, const std::map<std::string, TQAttributeValue>& info);
    void bindUserDeviceToken(const std::string& deviceToken, const std::string& notifierName, TQError& error);
    // Registers the device with the values given (empty ones are left out).
    void updateDeviceInformation(const std::string& osVersion, const std::string& model,
                                 const std::string& sdkVersion, const std::string& deviceUuid,
                                 const std::string& token, TQError& error);

    bool isConnected();
    bool isLoggedIn();
    void reconnect();
    void disconnect();
    // Closes the connection at once, on the caller's thread.
    void forceDisconnect();
    void sendPing();
    // True when the service answered within timeoutMs.
    bool sendPing(bool wait, long timeoutMs);
    // The user's current token (renewed first with forceRefresh);
    // USER_NOT_LOGIN when nobody is logged in.
    std::shared_ptr<TQError> getUserToken(std::string& token, bool forceRefresh);

private:
    TQChatClient();
    void init(std::shared_ptr<TQChatConfigs> configs);

    TQChatClientImpl* mImpl;
};

}  // namespace quorlin

#endif
