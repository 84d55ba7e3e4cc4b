/*
 * Wraps a TQChatClient and adds a heartbeat. create builds the chat client, registers the wrapper
 * as one of its connection listeners and counts it among the live wrappers. A connect starts a
 * timer whose callback sends a ping and then restarts the same timer. A disconnect cancels it. The
 * destructor unregisters, marks closing under mHeartBeatMutex so that no timer starts again,
 * cancels the timer, deletes the chat client, and releases the shared logger when it was the last
 * live wrapper. The remaining calls forward to the chat client.
 */
#include "TQClient.h"

#include <atomic>

#include "foundation/TQCoreLog.h"
#include "foundation/TQTimeScale.h"
#include "foundation/TQTimer.h"

namespace quorlin {

namespace {

TQCoreLog& logger() { return *TQCoreLog::getInstance(); }

// The TQClient objects alive in the process; the last one releases the logger.
std::atomic<int> liveClients{0};

}  // namespace

TQClient* TQClient::create(std::shared_ptr<TQChatConfigs> configs) {
    TQChatClient* chatClient = TQChatClient::create(std::move(configs));
    // A null configuration gives nullptr, and the live count stays unchanged.
    if (chatClient == nullptr) return nullptr;
    auto* client = new TQClient(chatClient);
    chatClient->addConnectionListener(client);
    // Only a fully made wrapper is counted, so the count matches the destructors that will run.
    ++liveClients;
    return client;
}

TQClient::TQClient(TQChatClient* client) : mClient(client) {}

TQClient::~TQClient() {
    // No connection event reaches this object from here on, and the
    // heartbeat ends before the client its ping goes through.
    mClient->removeConnectionListener(this);
    // The timer is moved out under the lock but cancelled after the lock is released. A ping
    // callback that is waiting for mHeartBeatMutex inside startHeartBeat is therefore not blocked
    // by this thread.
    std::shared_ptr<TQTimer> heartBeat;
    {
        std::lock_guard<std::mutex> lock(mHeartBeatMutex);
        // From now on startHeartBeat returns without touching a timer, including a call made from
        // a ping callback that is already running.
        mClosing = true;
        heartBeat = std::move(mHeartBeat);
    }
    if (heartBeat) {
        logger().debug() << "TQClient::stopHeartBeat()";
        heartBeat->cancel();
        heartBeat.reset();
    }
    // The chat client is deleted only after the heartbeat is cancelled, because its pings go
    // through that client.
    delete mClient;
    // fetch_sub returns the count before the decrement. With two wrappers, the first destroyed
    // sees 2 and the second sees 1, and only the second releases the logger.
    if (liveClients.fetch_sub(1) == 1) TQCoreLog::releaseInstance();
}

void TQClient::startHeartBeat() {
    logger().debug() << "TQClient::startHeartBeat()";
    // The interval is kHeartBeatMs passed through scaledMs.
    const int interval = static_cast<int>(scaledMs(kHeartBeatMs));
    // A cancelled run does nothing. Any other result sends a ping and calls startHeartBeat again
    // to schedule the next one.
    TQTimer::Callback ping = [this](TQTimer::Result result) {
        if (result == TQTimer::CANCELLED) return;
        logger().warn() << "send ping------->";
        mClient->sendPing();
        startHeartBeat();
    };
    std::shared_ptr<TQTimer> timer;
    {
        std::lock_guard<std::mutex> lock(mHeartBeatMutex);
        // Once closing, no timer is made or restarted.
        if (mClosing) return;
        // The first call creates the timer and returns. Later calls reuse that same timer and
        // restart it below.
        if (!mHeartBeat) {
            mHeartBeat = std::make_shared<TQTimer>(interval, std::move(ping), false);
            return;
        }
        timer = mHeartBeat;
    }
    // The restart runs outside the lock, because this path is also reached from the timer's own
    // callback.
    timer->restart(interval, std::move(ping), false);
}

void TQClient::stopHeartBeat() {
    logger().debug() << "TQClient::stopHeartBeat()";
    std::shared_ptr<TQTimer> timer;
    {
        std::lock_guard<std::mutex> lock(mHeartBeatMutex);
        // The timer is copied under the lock and kept, so a later onConnect restarts it instead of
        // making a new one.
        timer = mHeartBeat;
    }
    if (timer) timer->cancel();
}

void TQClient::onConnect() { startHeartBeat(); }

// Every disconnect stops the heartbeat, whatever its error.
void TQClient::onDisconnect(std::shared_ptr<TQError> /*error*/) { stopHeartBeat(); }

void TQClient::onPong() { logger().debug() << "getPong from server"; }

void TQClient::onNetworkChanged(TQNetworkType type) { mClient->onNetworkChanged(type); }

std::shared_ptr<TQError> TQClient::login(const std::string& user, const std::string& password) {
    return mClient->login(user, password);
}

void TQClient::logout() { mClient->logout(); }
const TQLoginInfo& TQClient::getLoginInfo() { return mClient->getLoginInfo(); }
void TQClient::addConnectionListener(TQConnectionListener* listener) { mClient->addConnectionListener(listener); }
void TQClient::removeConnectionListener(TQConnectionListener* listener) {
    mClient->removeConnectionListener(listener);
}
std::shared_ptr<TQError> TQClient::createAccount(const std::string& user, const std::string& password) {
    return mClient->createAccount(user, password);
}
std::shared_ptr<TQChatConfigs> TQClient::getChatConfigs() { return mClient->getChatConfigs(); }
TQChatManagerInterface& TQClient::getChatManager() { return mClient->getChatManager(); }
TQContactManagerInterface& TQClient::getContactManager() { return mClient->getContactManager(); }
TQGroupManagerInterface& TQClient::getGroupManager() { return mClient->getGroupManager(); }
TQChatroomManagerInterface& TQClient::getChatroomManager() { return mClient->getChatroomManager(); }
void TQClient::reconnect() { mClient->reconnect(); }
void TQClient::disconnect() { mClient->disconnect(); }

}  // namespace quorlin
