#include "protocol/ChatClient.h"

#include <chrono>
#include <utility>

#include "platform/Random.h"

namespace quorlin::protocol {

namespace {

// The connection kind createConnection makes for the client.
constexpr int kTcpConnection = 0;

// Status codes of login and unread replies.
constexpr int kStatusOk = 0;
constexpr int kStatusUnauthorized = 2;
constexpr int kStatusRedirect = 5;

} // namespace

ChatClient::ChatClient()
    : mConnection(createConnection(kTcpConnection)),
      mCompressor(createCompressor()),
      mParser(this, &mLogSink),
      mClock(&ChatClient::steadySeconds) {
    mConnection->setDataHandler(this);
    mConnection->setLogSink(&mLogSink);
}

ChatClient::~ChatClient() {
    // Closes the socket while the log sink still takes its traces.
    mConnection.reset();
    mCompressor.reset();
}

std::int64_t ChatClient::steadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void ChatClient::setClock(Clock nowSeconds) {
    MutexGuard lock(&mActivityMutex);
    mClock = nowSeconds ? std::move(nowSeconds) : Clock(&ChatClient::steadySeconds);
}

void ChatClient::addConnectionListener(ConnectionListener* listener) {
    if (!listener) return;
    MutexGuard lock(&mHandlerMutex);
    mListeners.push_back(listener);
}

void ChatClient::removeConnectionListener(ConnectionListener* listener) {
    if (!listener) return;
    MutexGuard lock(&mHandlerMutex);
    std::vector<ConnectionListener*> kept;
    for (ConnectionListener* l : mListeners)
        if (l != listener) kept.push_back(l);
    mListeners.swap(kept);
}

void ChatClient::setLoginInfo(const JID& me, const std::string& password) {
    std::lock_guard<std::mutex> lock(mConfigMutex);
    mOwnJid = me;
    mPassword = password;
}

void ChatClient::setServer(const std::string& host, int port) {
    std::lock_guard<std::mutex> lock(mConfigMutex);
    mServerHost = host;
    mServerPort = port;
}

bool ChatClient::connect(bool blocking, int timeout) {
    mLogSink.dbg(LOG_AREA_CLIENT, "ChatClient::connect() ");
    std::string host;
    int port = -1;
    {
        std::lock_guard<std::mutex> lock(mConfigMutex);
        host = mServerHost;
        port = mServerPort;
    }
    if (host.empty()) return false;
    const ConnectionState state = mConnection->state();
    if (state == CONNECTING || state == CONNECTED) return true;
    mBlocking = blocking;
    mConnection->setServer(host, port);
    // The login frame goes out inside the connect (handleConnect), on this thread.
    if (mConnection->connect(timeout) != ConnNoError) return false;
    if (blocking) mConnection->receive();
    return true;
}

int ChatClient::recv(int timeoutMicros) {
    if (!mConnection || mConnection->state() == DISCONNECTED) return ConnNotConnected;
    return mConnection->recv(timeoutMicros);
}

bool ChatClient::isIdle(int seconds) {
    MutexGuard lock(&mActivityMutex);
    if (mLastActive == kNeverActive) return true;
    return mClock() - mLastActive > seconds;
}

void ChatClient::updateActiveTime() {
    MutexGuard lock(&mActivityMutex);
    mLastActive = mClock();
}

void ChatClient::sendPing() {
    mLogSink.dbg(LOG_AREA_CLIENT, "sendPing");
    UnreadUL body;
    MSync envelope(body, compression());
    sendFrame(envelope, body.toString());
}

void ChatClient::disconnect(int reason) {
    mLogSink.dbg(LOG_AREA_CLIENT, "ChatClient::disconnect()");
    if (mConnection) handleDisconnect(mConnection.get(), reason);
}

int ChatClient::compression() {
    std::lock_guard<std::mutex> lock(mConfigMutex);
    return mProvision.compressType();
}

void ChatClient::sendProvision(Provision& body, bool withCredentials) {
    std::unique_ptr<MSync> envelope;
    std::string bodyText;
    {
        // The body may be the client's own, whose compression a login reply changes.
        std::lock_guard<std::mutex> lock(mConfigMutex);
        envelope = withCredentials ? std::make_unique<MSync>(body, mOwnJid, mPassword, 0)
                                   : std::make_unique<MSync>(body, mProvision.compressType());
        bodyText = body.toString();
    }
    sendFrame(*envelope, bodyText);
}

void ChatClient::sendFrame(MSync& envelope, const std::string& bodyText) {
    // The envelope's dump masks the credential.
    mLogSink.warn(LOG_AREA_CLIENT, "SEND:\n" + envelope.toString(bodyText) + "\n");
    mConnection->send(envelope.serialize(mCompressor.get()));
}

template <class Call>
void ChatClient::notifyListeners(Call call) {
    MutexGuard lock(&mHandlerMutex);
    // A copy: a listener may add or remove listeners from inside its call.
    const std::vector<ConnectionListener*> listeners = mListeners;
    for (ConnectionListener* listener : listeners) call(*listener);
}

void ChatClient::notifyConnect() {
    notifyListeners([](ConnectionListener& l) { l.onConnect(); });
}

void ChatClient::notifyDisconnect(int reason) {
    notifyListeners([reason](ConnectionListener& l) { l.onDisConnect(reason); });
}

void ChatClient::notifyPong() {
    notifyListeners([](ConnectionListener& l) { l.onPong(); });
}

// ---- Transport events

void ChatClient::handleReceivedData(ConnectionBase* /*connection*/, const std::string& data) {
    mParser.feed(data, mCompressor.get());
}

void ChatClient::handleConnect(ConnectionBase* /*connection*/) {
    mParser.reset();
    sendProvision(mProvision, true);
}

void ChatClient::handleDisconnect(ConnectionBase* /*connection*/, int reason) {
    mProvisioned = false;
    ++mDrops;
    if (mConnection) {
        mConnection->disconnect();
        mConnection->cleanup();
    }
    if (mCompressor) mCompressor->reset();
    mLogSink.err(LOG_AREA_CLIENT, "handleDisconnect:" + std::to_string(reason));
    if (reason != ConnUserDisconnected) notifyDisconnect(reason);
    MutexGuard lock(&mThrottleMutex);
    mSyncRequestTimes.clear();
}

// ---- Received frames

void ChatClient::handleDebugText(const std::string& text) {
    mLogSink.warn(LOG_AREA_CLIENT, "RECV:\n" + text + "\n");
}

void ChatClient::handleParseError() { handleDisconnect(mConnection.get(), ConnNetworkError); }

void ChatClient::handleProvision(Provision& reply) {
    Status* status = reply.status();
    if (status && status->errorCode() != kStatusOk) {
        if (status->errorCode() == kStatusUnauthorized)
            disconnect(ConnAuthenticationFailed);
        else if (status->errorCode() == kStatusRedirect)
            handleRedirect(*status);
        return;
    }
    if (!mProvisioned) {
        const std::uint64_t drops = mDrops;
        notifyConnect();
        // A listener may have dropped the connection from inside onConnect:
        // then nothing is logged in, and the next connection must report its
        // own login.
        if (mDrops != drops) return;
        mProvisioned = true;
        {
            std::lock_guard<std::mutex> lock(mConfigMutex);
            mProvision.setCompressType(reply.compressType());
        }
        UnreadUL body;
        MSync envelope(body, compression());
        sendFrame(envelope, body.toString());
    }
    updateActiveTime();
}

void ChatClient::handleUnread(UnreadDL& unread) {
    Status* status = unread.status();
    if (status && status->errorCode() != kStatusOk) {
        if (status->errorCode() == kStatusRedirect) {
            if (mProvisioned) notifyPong();
            handleRedirect(*status);
        }
        return;
    }
    if (unread.unreadSize() == 0) mLogSink.dbg(LOG_AREA_CLIENT, "NO unread queue, an response for ping?");
    if (mProvisioned) notifyPong();
}

void ChatClient::handleSync(SyncDL& /*sync*/) {}

void ChatClient::handleNotice(Notice& /*notice*/) {}

// Redirect targets come over an unauthenticated connection: only entries with
// a plausible host and a real port (or none: the default port) are followed.
// Without one the client stays as it is, still receiving.
void ChatClient::handleRedirect(Status& status) {
    std::vector<std::pair<std::string, int>> usable;
    const pb::Status& wire = *status.pb();
    for (const pb::RedirectInfo& entry : wire.redirect_info()) {
        if (!isUsableHost(entry.host())) continue;
        if (entry.has_port() && !isUsablePort(entry.port())) continue;
        usable.emplace_back(entry.host(), entry.has_port() ? static_cast<int>(entry.port()) : -1);
    }
    if (usable.empty()) {
        if (status.redirectInfoSize() > 0)
            mLogSink.warn(LOG_AREA_CLIENT, "handleRedirect: no usable server among " +
                                               std::to_string(status.redirectInfoSize()));
        return;
    }
    const auto& [host, port] = usable[static_cast<size_t>(platform::randomBelow(static_cast<int>(usable.size())))];
    mConnection->disconnect();
    notifyListeners([&host = host, port = port](ConnectionListener& l) { l.onRedirect(host, port); });
}

} // namespace quorlin::protocol
