// The README's code sample: configure, create, log in, listen, send, log out,
// delete. Compiled with the examples; it needs a service to run against.
#include <TQChatClient.h>
#include <TQChatConfigs.h>
#include <TQChatManagerListener.h>
#include <TQMessage.h>
#include <TQMessageBody.h>

#include <iostream>
#include <memory>
#include <vector>

using namespace quorlin;

// Listener calls arrive on the library's callback thread.
class Printer : public TQConnectionListener, public TQChatManagerListener {
public:
    void onConnect() override { std::cout << "connected\n"; }
    void onDisconnect(std::shared_ptr<TQError> error) override {
        std::cout << "disconnected: " << error->mErrorCode << "\n";
    }
    void onReceiveMessages(const std::vector<std::shared_ptr<TQMessage>>& messages) override {
        for (const auto& message : messages) std::cout << "message from " << message->from() << "\n";
    }
};

int main() {
    // Resource folder, work folder, application key ("<org>#<app>"), device id.
    auto configs = std::make_shared<TQChatConfigs>("/opt/app/resources", "/var/lib/app", "org#app", 1);
    configs->setDownloadPath("/var/lib/app/downloads");

    TQChatClient* client = TQChatClient::create(configs);
    Printer printer;
    client->addConnectionListener(&printer);
    client->getChatManager().addListener(&printer);

    std::shared_ptr<TQError> error = client->login("alice", "secret");
    if (error->mErrorCode == TQError::NO_ERROR) {
        auto body = std::make_shared<TQTextMessageBody>("hello");
        client->getChatManager().sendMessage(TQMessage::createSendMessage("alice", "bob", body, TQMessage::SINGLE));
        // ... the groups, chat rooms and contacts: getGroupManager(),
        // getChatroomManager(), getContactManager().
        client->logout();
    } else {
        std::cout << "login failed: " << error->mErrorCode << " " << error->mDescription << "\n";
    }

    client->getChatManager().removeListener(&printer);
    client->removeConnectionListener(&printer);
    delete client;
    return 0;
}
