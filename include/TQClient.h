#ifndef QUORLIN_TQCLIENT_H
#define QUORLIN_TQCLIENT_H

#include <memory>
#include <mutex>
#include <string>

#include "QuorlinExport.h"
#include "TQChatClient.h"

namespace quorlin {

class TQTimer;

// A client that keeps its connection alive: it owns a TQChatClient, offers
// the operations most applications need, and while connected sends the
// service a ping every 120 s. Made by create, deleted by the application.
// Deleting the last TQClient of the process releases the library's logger.
class QUORLIN_API TQClient : public TQNetworkListener, public TQConnectionListener {
public:
    static constexpr long kHeartBeatMs = 120000;

    // A new client for the configuration, or null without one.
    static TQClient* create(std::shared_ptr<TQChatConfigs> configs);
    // Stops the heartbeat before anything it uses goes, then deletes the
    // chat client.
    ~TQClient() override;
    TQClient(const TQClient&) = delete;
    TQClient& operator=(const TQClient&) = delete;

    std::shared_ptr<TQError> login(const std::string& user, const std::string& password);
    void logout();
    // The record holds the password in the clear (see TQChatClient).
    const TQLoginInfo& getLoginInfo();
    void addConnectionListener(TQConnectionListener* listener);
    void removeConnectionListener(TQConnectionListener* listener);
    std::shared_ptr<TQError> createAccount(const std::string& user, const std::string& password);
    std::shared_ptr<TQChatConfigs> getChatConfigs();
    TQChatManagerInterface& getChatManager();
    TQContactManagerInterface& getContactManager();
    TQGroupManagerInterface& getGroupManager();
    TQChatroomManagerInterface& getChatroomManager();
    void reconnect();
    void disconnect();

    void onNetworkChanged(TQNetworkType type) override;
    // Connection events of the owned client: a connect starts the
    // heartbeat, a disconnect stops it.
    void onConnect() override;
    void onDisconnect(std::shared_ptr<TQError> error) override;
    void onPong() override;

private:
    explicit TQClient(TQChatClient* client);
    void startHeartBeat();
    void stopHeartBeat();

    TQChatClient* const mClient;
    // Guards the timer pointer and the closing flag; never held while the
    // timer is cancelled or restarted (its callback takes it).
    std::mutex mHeartBeatMutex;
    std::shared_ptr<TQTimer> mHeartBeat;
    bool mClosing = false;
};

}  // namespace quorlin

#endif
